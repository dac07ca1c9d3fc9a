// Byte-vector DER writer shared by the certificate and message builders.
#include "pki/cert_der.h"

#include <cstring>

#include "pki/ber_read.h"

namespace kv {
namespace certder {

namespace {

// Builds DER elements from the inside out: a helper produces finished bytes, and the next one
// wraps them. Wrap, BitString and UnsignedInt all end in Tlv, which puts the tag and the length in
// front of the content. Oid, Name and Spki get their encodings from the platform's DER functions,
// with FlatTree turning node trees into bytes. The functions share no state, so the only order to
// keep is content before wrapper.
void PutLength(Bytes &out, size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
        return;
    }
    uint8_t tmp[4];
    int n = 0;
    // Octets come out lowest first and are then written back in reverse. A length of 300 (0x12C)
    // fills tmp with 2C 01 and is written as 82 01 2C.
    for (size_t v = len; v != 0; v >>= 8)
        tmp[n++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0)
        out.push_back(tmp[--n]);
}

} // namespace

Bytes Tlv(uint8_t tag, const uint8_t *content, size_t len)
{
    Bytes out;
    // Six spare bytes cover the tag plus the longest length field PutLength has room for, 84 and
    // four octets, so the vector need not grow again.
    out.reserve(len + 6);
    out.push_back(tag);
    PutLength(out, len);
    if (len > 0)
        out.insert(out.end(), content, content + len);
    return out;
}

Bytes Tlv(uint8_t tag, const Bytes &content) { return Tlv(tag, content.data(), content.size()); }

Bytes Cat(std::initializer_list<const Bytes *> parts)
{
    Bytes out;
    for (const Bytes *p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

Bytes Wrap(uint8_t tag, std::initializer_list<const Bytes *> parts) { return Tlv(tag, Cat(parts)); }

Bytes BitString(const uint8_t *data, size_t len)
{
    Bytes content(1, 0);
    content.insert(content.end(), data, data + len);
    return Tlv(0x03, content);
}

Bytes UnsignedInt(const uint8_t *data, size_t len)
{
    // The last byte is kept even when it is zero, so the number 0 still has a content octet. 00 00
    // 80 shrinks to 80, gets its 00 back and ends as 02 02 00 80; empty input becomes 02 01 00.
    while (len > 1 && data[0] == 0)
        ++data, --len;
    Bytes content;
    if (len == 0 || (data[0] & 0x80) != 0)
        content.push_back(0);
    content.insert(content.end(), data, data + len);
    return Tlv(0x02, content);
}

Bytes SmallInt(uint32_t value)
{
    const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return UnsignedInt(be, 4);
}

KvResult Oid(const char *dotted, Bytes *out)
{
    uint8_t der[KV_DER_OID_MAX + 8];
    uint32_t len = sizeof(der);
    KvResult rv = KvDerOidStr2Hex(dotted, der, &len);
    if (rv != KV_OK)
        return rv;
    // The callers place this result directly inside a SEQUENCE, so it has to be the whole element
    // with tag and length. *out is assigned only on success.
    out->assign(der, der + len);
    return KV_OK;
}

KvResult AlgNull(const char *dotted, Bytes *out)
{
    Bytes oid;
    KvResult rv = Oid(dotted, &oid);
    if (rv != KV_OK)
        return rv;
    const Bytes null = {0x05, 0x00};
    *out = Wrap(0x30, {&oid, &null});
    return KV_OK;
}

KvResult SignatureAlg(const char *dotted, Bytes *out)
{
    // The closing dot keeps the match to whole arcs: 1.2.840.10045.4.3.2 matches, while the key
    // OID 1.2.840.10045.2.1 falls through to AlgNull.
    static const char kEcdsaArc[] = "1.2.840.10045.4.";
    if (std::strncmp(dotted, kEcdsaArc, sizeof(kEcdsaArc) - 1) != 0)
        return AlgNull(dotted, out);
    Bytes oid;
    KvResult rv = Oid(dotted, &oid);
    if (rv != KV_OK)
        return rv;
    *out = Wrap(0x30, {&oid});
    return KV_OK;
}

KvResult FlatTree(BlkBerNodeTag *node, Bytes *out)
{
    uint32_t len = 0;
    // The first pass only measures, the second fills the buffer. Both outcomes reach the free
    // below, so a caller must not touch node afterwards.
    KvResult rv = KvBerTreeFlat(node, nullptr, &len);
    if (rv == KV_OK) {
        out->assign(len, 0);
        rv = KvBerTreeFlat(node, out->data(), &len);
        out->resize(len);
    }
    KvBerTreeFree(node);
    return rv;
}

KvResult Name(const char *text, uint32_t len, Bytes *out)
{
    BlkBerNodeTag *node = nullptr;
    KvResult rv = KvDerTreeNewSubjectSequence(text, len, &node);
    if (rv != KV_OK)
        return rv;
    return FlatTree(node, out);
}

KvResult Spki(const BlkAsymKeyTag *key, Bytes *out)
{
    BlkBerNodeTag *alg = nullptr;
    KvResult rv = KvDerTreeNewSignOid(key->algorithm, 0, &alg);
    if (rv != KV_OK)
        return rv;
    Bytes algDer;
    // FlatTree has already released alg here, even on failure, so the error returns have nothing
    // to clean up.
    if ((rv = FlatTree(alg, &algDer)) != KV_OK)
        return rv;
    uint8_t value[1100];
    uint32_t valueLen = sizeof(value);
    if ((rv = KvDerEncodePubKey(key, value, &valueLen)) != KV_OK)
        return rv;
    const Bytes bits = BitString(value, valueLen);
    *out = Wrap(0x30, {&algDer, &bits});
    return KV_OK;
}

KvResult CopyOut(const Bytes &bytes, uint8_t *out, uint32_t *size)
{
    if (out == nullptr) {
        *size = static_cast<uint32_t>(bytes.size());
        return KV_OK;
    }
    if (*size < bytes.size())
        return KV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
    return KV_OK;
}

bool ElementAt(const uint8_t *data, uint32_t avail, uint32_t *headLen, uint32_t *total)
{
    BlkBerElemTag head;
    // An element needs at least a tag octet and a length octet, so shorter input is refused before
    // its header is read.
    if (avail < 2 || kv::pki::ReadHead(data, avail, &head) != KV_OK)
        return false;
    *headLen = head.u1HeadLen;
    *total = head.u1HeadLen + head.u4Length;
    return true;
}

} // namespace certder
} // namespace kv
