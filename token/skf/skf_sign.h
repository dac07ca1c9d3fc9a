// The DigestInfo detection of the RSA signing and verification functions.
#pragma once

#include <stdint.h>

#include "kvbase.h"

// Data of 1-512 bytes: a known DigestInfo prefix (MD5, SHA-1, SHA-256,
// SHA-384, SHA-512, SM3 in this order) is removed in place and its hash id
// returned; otherwise 36 bytes are MD5 || SHA-1, 32 bytes SM3 and any other
// length a raw value. *len is the data's length on entry and the rest's on
// return.
uint32_t SkfDigestInfoStrip(uint8_t *data, uint32_t *len);

// The hash value record of SlotHashSetValue for hashId: a raw value is its
// u32 length and the bytes, any other the digest bytes. record holds 4 + 512
// bytes. A digest whose length is not the hash's gives 0x0A000006.
KvResult SkfHashValueRecord(uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *record);
constexpr uint32_t kSkfSignDataMax = 512;
constexpr uint32_t kSkfHashRecordSize = 4 + kSkfSignDataMax;
