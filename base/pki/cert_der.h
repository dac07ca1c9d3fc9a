// Small DER writer over byte vectors for the certificate, request and PKCS#7
// builders: elements are assembled bottom-up and wrapped once their content
// is known, so no length ever has to be patched.
#ifndef KV_PKI_CERT_DER_H
#define KV_PKI_CERT_DER_H

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kvbase.h"

namespace kv {
namespace certder {

using Bytes = std::vector<uint8_t>;

// tag || length || content (tag is one identifier octet).
Bytes Tlv(uint8_t tag, const uint8_t *content, size_t len);
Bytes Tlv(uint8_t tag, const Bytes &content);
// The concatenation of the parts, in order.
Bytes Cat(std::initializer_list<const Bytes *> parts);
// tag || length || concatenation of the parts.
Bytes Wrap(uint8_t tag, std::initializer_list<const Bytes *> parts);
// BIT STRING with 0 unused bits.
Bytes BitString(const uint8_t *data, size_t len);
// INTEGER of an unsigned big-endian number (leading zeros dropped, 00 put in
// front of a set top bit).
Bytes UnsignedInt(const uint8_t *data, size_t len);
Bytes SmallInt(uint32_t value);

KvResult Oid(const char *dotted, Bytes *out);
// SEQUENCE { OID, NULL }.
KvResult AlgNull(const char *dotted, Bytes *out);
// A signature AlgorithmIdentifier: ecdsa-with-SHAx without parameters (RFC
// 5758), every other signature OID with NULL.
KvResult SignatureAlg(const char *dotted, Bytes *out);
// DER of a tree; the tree is freed in every case.
KvResult FlatTree(BlkBerNodeTag *node, Bytes *out);
// DER Name of a DN text.
KvResult Name(const char *text, uint32_t len, Bytes *out);
// SubjectPublicKeyInfo: the key algorithm's identifier and the public value.
KvResult Spki(const BlkAsymKeyTag *key, Bytes *out);

// Copies bytes to out[0..*size) and sets *size to their count; without out,
// only the count. Too small a buffer gives KV_ERR_BUFFER_TOO_SMALL and leaves
// *size as it was.
KvResult CopyOut(const Bytes &bytes, uint8_t *out, uint32_t *size);

// Header and total size of the element at data (exact input offsets).
bool ElementAt(const uint8_t *data, uint32_t avail, uint32_t *headLen, uint32_t *total);

} // namespace certder
} // namespace kv

#endif
