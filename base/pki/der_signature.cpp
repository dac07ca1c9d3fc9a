// Curve signatures between raw r||s and DER, and the key-usage extension.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"

namespace {

// Converts elliptic-curve signatures between two equal big-endian halves, r||s, and a DER SEQUENCE
// of two INTEGERs, and reads the key-usage bits from a parsed tree of certificate extensions.
// Decoding goes through DecodeRaw, which has ReadComponent take r and then s and levels both to
// the longer one; innerPaddingEccSignature widens them further when the component size is known.
// KvDerTreeGetSignature chooses between these paths by key algorithm. Decoding works in local
// buffers first, so a signature that fails to parse leaves the caller's output untouched.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kInteger = 0x02;
constexpr uint32_t kSm2Component = 32;
constexpr uint32_t kMaxIntegerContent = 257;
constexpr uint32_t kMaxSignatureValue = 1024;

// Reads one INTEGER of a signature; returns its magnitude without one 00.
KvResult ReadComponent(const uint8_t **cursor, uint32_t *remaining, const uint8_t **value, uint32_t *len)
{
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHead(*cursor, *remaining, &head);
    if (rv != KV_OK)
        return rv;
    if (head.u2Tag != kInteger || head.u4Length == 0 || head.u4Length > kMaxIntegerContent)
        return KV_ERR_INVALID_DATA;
    // Taken before SkipElement moves *cursor. The pointer handed back points into the input, so it
    // is good only as long as that buffer is.
    const uint8_t *content = *cursor + head.u1HeadLen;
    uint32_t n = head.u4Length;
    // DER puts a 00 before a positive number whose top bit is set, so a 32-byte r can arrive as 33
    // bytes and leaves here as 32. A lone 00 is kept, so zero stays one byte long.
    if (n > 1 && content[0] == 0)
        ++content, --n;
    if (n > KV_DER_ECC_MAX_COMPONENT)
        return KV_ERR_INVALID_DATA;
    kv::pki::SkipElement(cursor, remaining, head);
    *value = content;
    *len = n;
    return KV_OK;
}

// r||s with both halves at the length of the longer, into raw[0..2*66).
KvResult DecodeRaw(const uint8_t *der, uint32_t len, uint8_t *raw, uint32_t *rawLen)
{
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHeadTagged(der, len, kSequence, &head);
    if (rv != KV_OK)
        return rv;
    const uint8_t *cursor = der + head.u1HeadLen;
    // From here on the limit is the SEQUENCE content, not the whole input.
    uint32_t remaining = head.u4Length;
    const uint8_t *r = nullptr;
    const uint8_t *s = nullptr;
    uint32_t rLen = 0;
    uint32_t sLen = 0;
    rv = ReadComponent(&cursor, &remaining, &r, &rLen);
    if (rv == KV_OK)
        rv = ReadComponent(&cursor, &remaining, &s, &sLen);
    if (rv != KV_OK)
        return rv;
    // DER drops leading zeros, so r and s may differ in length. With r of 32 bytes and s of 31,
    // half is 32, s is copied to raw + 33, and the cleared raw[32] serves as its leading zero.
    const uint32_t half = rLen > sLen ? rLen : sLen;
    std::memset(raw, 0, 2 * half);
    std::memcpy(raw + half - rLen, r, rLen);
    std::memcpy(raw + 2 * half - sLen, s, sLen);
    *rawLen = 2 * half;
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvDerEncodeEccSignature(const uint8_t *pu1Raw, uint32_t u4RawLen, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pu1Raw == nullptr || u4RawLen == 0 || u4RawLen % 2 != 0)
        return KV_ERR_INVALID_DATA;
    if (pu4Size == nullptr)
        return KV_ERR_PARAM;
    const uint32_t half = u4RawLen / 2;
    if (half > KV_DER_ECC_MAX_COMPONENT)
        return KV_ERR_INVALID_DATA;
    uint8_t work[2 * (KV_DER_ECC_MAX_COMPONENT + 4) + 8];
    const uint32_t header = 4; // room for the SEQUENCE header in front
    uint32_t used = KvDerEncode(kInteger, pu1Raw, half, work + header);
    used += KvDerEncode(kInteger, pu1Raw + half, half, work + header + used);
    // Content below 128 bytes needs a header of only two bytes, so it moves down into the
    // four-byte gap. KvDerEncode therefore has to cope with a source that overlaps its
    // destination.
    const uint32_t total = KvDerEncode(kSequence, work + header, used, work);
    return KvGetReturnData(work, total, pu1Out, pu4Size);
}

KvResult KvDerEncodeSm2Signature(const uint8_t *pu1Raw, uint32_t u4RawLen, uint8_t *pu1Out, uint32_t *pu4Size)
{
    return KvDerEncodeEccSignature(pu1Raw, u4RawLen, pu1Out, pu4Size);
}

// The output length follows the numbers, not the curve: if r and s both fit in 31 bytes, the
// result is 62 bytes even for a 256-bit curve. Use KvDerDecodeEccSignatureEx where a fixed width
// is needed.
KvResult KvDerDecodeEccSignature(const uint8_t *pu1Der, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pu1Der == nullptr || u4Len == 0 || pu4Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t raw[2 * KV_DER_ECC_MAX_COMPONENT];
    uint32_t rawLen = 0;
    KvResult rv = DecodeRaw(pu1Der, u4Len, raw, &rawLen);
    if (rv != KV_OK)
        return rv;
    return KvGetReturnData(raw, rawLen, pu1Out, pu4Size);
}

KvResult innerPaddingEccSignature(uint32_t u4CompLen, const uint8_t *pu1Raw, uint32_t u4RawLen,
                                  uint8_t *pu1Out, uint32_t *pu4Size)
{
    // The upper bound on u4CompLen keeps 2 * u4CompLen within 32 bits.
    if (pu1Raw == nullptr || pu4Size == nullptr || u4CompLen == 0 || u4CompLen > 0x7FFFFFFFu)
        return KV_ERR_PARAM;
    if (u4RawLen == 0 || u4RawLen % 2 != 0 || u4RawLen / 2 > u4CompLen)
        return KV_ERR_INVALID_DATA;
    const uint32_t needed = 2 * u4CompLen;
    if (pu1Out == nullptr) {
        *pu4Size = needed;
        return KV_OK;
    }
    if (*pu4Size < needed) {
        *pu4Size = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    const uint32_t half = u4RawLen / 2;
    uint8_t r[KV_DER_ECC_MAX_COMPONENT];
    uint8_t s[KV_DER_ECC_MAX_COMPONENT];
    if (half > KV_DER_ECC_MAX_COMPONENT)
        return KV_ERR_INVALID_DATA;
    // Copies first: the output may be the raw buffer itself.
    std::memcpy(r, pu1Raw, half);
    std::memcpy(s, pu1Raw + half, half);
    std::memset(pu1Out, 0, needed);
    // Each half is right-aligned in its field: 62 raw bytes with u4CompLen 32 give 64 bytes, with
    // r starting at offset 1 and s at offset 33.
    std::memcpy(pu1Out + u4CompLen - half, r, half);
    std::memcpy(pu1Out + needed - half, s, half);
    *pu4Size = needed;
    return KV_OK;
}

KvResult KvDerDecodeEccSignatureEx(const uint8_t *pu1Der, uint32_t u4Len, uint32_t u4CompLen, uint8_t *pu1Out,
                                   uint32_t *pu4Size)
{
    if (pu1Der == nullptr || u4Len == 0 || pu4Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t raw[2 * KV_DER_ECC_MAX_COMPONENT];
    uint32_t rawLen = 0;
    KvResult rv = DecodeRaw(pu1Der, u4Len, raw, &rawLen);
    if (rv != KV_OK)
        return rv;
    return innerPaddingEccSignature(u4CompLen, raw, rawLen, pu1Out, pu4Size);
}

// Success yields 64 bytes; an r or s longer than 32 bytes is refused by the padding step as
// KV_ERR_INVALID_DATA.
KvResult KvDerDecodeSm2Signature(const uint8_t *pu1Der, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size)
{
    return KvDerDecodeEccSignatureEx(pu1Der, u4Len, kSm2Component, pu1Out, pu4Size);
}

KvResult KvDerTreeGetSignature(const BlkBerNodeTag *pNode, uint32_t u4KeyAlg, uint8_t *pu1Out,
                               uint32_t *pu4Size)
{
    if (pNode == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t value[kMaxSignatureValue];
    uint32_t valueLen = sizeof(value);
    KvResult rv = KvDerGetBitString(pNode, value, &valueLen);
    // The buffer that was too small is the local one, so passing that code on would make the
    // caller retry with more room to no effect.
    if (rv != KV_OK)
        return rv == KV_ERR_BUFFER_TOO_SMALL ? KV_ERR_INVALID_DATA : rv;
    if (u4KeyAlg == KV_ASYM_ALG_RSA)
        return KvGetReturnData(value, valueLen, pu1Out, pu4Size);
    // The decoders below answer a zero length with KV_ERR_PARAM, but here the fault lies in the
    // data.
    if (valueLen == 0)
        return KV_ERR_INVALID_DATA;
    const uint32_t compLen = KvEccGetModLen(u4KeyAlg);
    // With no component length for the algorithm, the halves keep the length of the longer number.
    if (compLen != 0)
        return KvDerDecodeEccSignatureEx(value, valueLen, compLen, pu1Out, pu4Size);
    return KvDerDecodeEccSignature(value, valueLen, pu1Out, pu4Size);
}

// Finding no key-usage extension also returns KV_OK, with *pu4Usage left as it was, so the caller
// sets a starting value first.
KvResult KvDerTreeGetKeyUsage(const BlkBerNodeTag *pNode, uint32_t *pu4Usage)
{
    if (pNode == nullptr || pu4Usage == nullptr)
        return KV_ERR_PARAM;
    // 0xA3 is the explicit [3] wrapper of the extensions in an X.509 certificate; its child is the
    // SEQUENCE that lists them.
    if (pNode->u2Tag != 0xA3)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *extensions = pNode->pChild;
    if (extensions == nullptr)
        return KV_OK;
    if (extensions->u2Tag != kSequence || extensions->pChild == nullptr ||
        extensions->pChild->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    for (const BlkBerNodeTag *ext = extensions->pChild; ext != nullptr; ext = ext->pNext) {
        if (ext->u2Tag != kSequence)
            return KV_ERR_INVALID_DATA;
        BlkBerNodeTag *parts[3] = {nullptr, nullptr, nullptr};
        uint32_t count = 3;
        KvResult rv = KvBerTreeGetChildren(ext, parts, &count);
        if (rv != KV_OK)
            return rv;
        // An extension is an OID, an optional BOOLEAN for critical, and an OCTET STRING, so the
        // value is the last part whether there are two or three.
        if (count < 2 || parts[0]->u2Tag != 0x06)
            return KV_ERR_INVALID_DATA;
        if (count == 3 && parts[1]->u2Tag != 0x01)
            return KV_ERR_INVALID_DATA;
        const BlkBerNodeTag *value = parts[count - 1];
        if (value->u2Tag != 0x04)
            return KV_ERR_INVALID_DATA;
        char oid[64];
        // An OID whose text does not fit in 64 characters cannot be this short one, so a failed
        // conversion just moves on to the next extension.
        if (KvDerOid2Str(parts[0], oid, sizeof(oid)) != KV_OK || std::strcmp(oid, "2.5.29.15") != 0)
            continue;
        uint8_t bits[2] = {0, 0};
        uint32_t bitsLen = sizeof(bits);
        rv = KvDerGetBitString2(value->pu1Content, value->u4Length, bits, &bitsLen);
        if (rv != KV_OK)
            return rv;
        uint32_t usage = 0;
        for (uint32_t i = 0; i < bitsLen; ++i) {
            // BIT STRING numbers bits from the top of each byte, while usage has bit 0 lowest, so
            // each byte is mirrored. A byte 0x06 (bits 5 and 6, keyCertSign and cRLSign) becomes
            // 0x60, and a second byte 0x80 (bit 8) becomes 0x100.
            uint32_t reversed = 0;
            for (uint32_t b = 0; b < 8; ++b)
                reversed |= ((bits[i] >> b) & 1u) << (7 - b);
            usage |= reversed << (8 * i);
        }
        *pu4Usage = usage;
        return KV_OK;
    }
    return KV_OK;
}

} // extern "C"
