// Object identifier content encoding shared by the OID and element writers.
#ifndef KV_PKI_DER_OID_H
#define KV_PKI_DER_OID_H

#include <stddef.h>
#include <stdint.h>

#include "kvbase/kv_types.h"

namespace kv {
namespace pki {

// Encodes the dotted text (at most maxChars characters are read) as OID
// content into out[0..cap). The first two arcs follow X.690: the first is 0,
// 1 or 2, the second below 40 unless the first is 2, and their combined
// subidentifier may take several bytes. Arcs are decimal, at most 2^32 - 1.
KvResult EncodeOidContent(const char *text, size_t maxChars, uint8_t *out, uint32_t cap, uint32_t *len);

} // namespace pki
} // namespace kv

#endif
