// The key-blob layer below the byte-level RSA interface: a whole key in one
// record (BlkRsaKeyBlobTag) and the PKCS#1 v1.5 operations on it.
//
// Blob layout: u8 type 7, u8 version 2, u16 0, u32 algorithm tag 0x1234,
// u64 magic "RSA2", u64 modulus bits, u64 public exponent, then n (bits/8
// bytes), p, q, dp, dq, qinv (bits/16 each) and d (bits/8), every number
// least significant byte first. Results are 1 for success and 0 for failure.
#ifndef KV_CRYPTO_RSA_BLOB_H
#define KV_CRYPTO_RSA_BLOB_H

#include <cstddef>
#include <cstdint>

namespace kv::crypto::rsa {

constexpr size_t kBlobHeaderLen = 32;

// Bytes a blob of a key of this many bits takes.
constexpr size_t BlobSize(uint32_t bits) { return kBlobHeaderLen + bits / 16 * 9; }

// Hash types of mrRsaSign.
enum BlobHash : uint32_t { kBlobMd5 = 0, kBlobSha1 = 1, kBlobSha256 = 2 };

// Generates a key of 1024, 2048 or 4096 bits with exponent e into blob.
int mrRsaGenKeyPair(uint32_t bits, uint32_t e, uint8_t *blob);

// Copies the numbers out big-endian; byteLen receives bits / 8.
int mrParseRsaKeyStruct(const uint8_t *blob, uint32_t *byteLen, uint8_t *n, uint8_t *d, uint8_t *p,
                        uint8_t *q, uint8_t *dp, uint8_t *dq, uint8_t *qinv);

// PKCS#1 v1.5 signature over DigestInfo || digest. A NULL signature asks
// for the length; a shorter buffer gets the length stored and 0.
int mrRsaSign(const uint8_t *blob, uint32_t hashType, const uint8_t *digest, uint8_t *signature,
              uint32_t *ioLen);

// Private operation and removal of the type-2 padding. Every malformed
// block fails alike and the padding is examined in constant time.
int mrRsaDecrypt(const uint8_t *blob, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *ioLen);

// Type-2 padding with random non-zero bytes and the public operation.
int mrRsaEncrypt(const uint8_t *blob, const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *ioLen);

} // namespace kv::crypto::rsa

#endif
