// Certificate validity times as 14-digit text, and the one-question reader of
// a whole certificate.
#include "kvbase.h"

#include <cstdio>
#include <cstring>

#include "pki/ber_read.h"

namespace {

// Turns certificate validity times into 14-digit text, in local time or in UTC. TimeDigits checks
// a time node and normalises it to UTC digits, ConvertTime optionally shifts them to local time,
// and ParseValidity applies this to the two children of a Validity SEQUENCE. X509ParseTime and
// KvCertParseValidity ask for local time. KvCertGetParam instead starts from a whole certificate,
// runs KvCertParse on it and returns one value, with dates left in UTC.
constexpr uint16_t kUtcTime = 23;
constexpr uint16_t kGeneralizedTime = 24;
constexpr uint32_t kDigits = 14;
// A certificate read by its own header is never larger than this.
constexpr uint32_t kCertGetParamMax = 65536;

// 14 UTC digits YYYYMMDDhhmmss from a UTCTime or GeneralizedTime node.
KvResult TimeDigits(const BlkBerNodeTag *node, char digits[kDigits + 1])
{
    const uint8_t *c = node->pu1Content;
    const uint32_t n = node->u4Length;
    if (n == 0 || c == nullptr)
        return KV_ERR_INVALID_DATA;
    char text[17];
    // Prefilling with '0' supplies the seconds when a UTCTime leaves them out.
    std::memset(text, '0', 16);
    text[16] = 0;
    if (node->u2Tag == kUtcTime) {
        // Accepts YYMMDDhhmmssZ (13 characters) or YYMMDDhhmmZ (11); numeric zone offsets are
        // refused.
        if ((n != 13 && n != 11) || c[n - 1] != 'Z')
            return KV_ERR_INVALID_DATA;
        // Two-digit years from 50 to 99 belong to 19xx and 00 to 49 to 20xx. So 4912312359Z
        // becomes 20491231235900, and 500101000000Z becomes 19500101000000.
        const bool nineteen = c[0] >= '5' && c[0] <= '9';
        text[0] = nineteen ? '1' : '2';
        text[1] = nineteen ? '9' : '0';
        std::memcpy(text + 2, c, n - 1);
    } else if (node->u2Tag == kGeneralizedTime) {
        // Exactly 14 digits and Z, which rules out fractional seconds and zone offsets.
        if (n != 15 || c[14] != 'Z')
            return KV_ERR_INVALID_DATA;
        std::memcpy(text, c, kDigits);
    } else {
        return KV_ERR_INVALID_DATA;
    }
    // Runs after both forms are copied, so a stray character anywhere in the text is caught here.
    // Field relies on this, because it subtracts '0' without checking.
    for (uint32_t i = 0; i < kDigits; ++i)
        if (text[i] < '0' || text[i] > '9')
            return KV_ERR_INVALID_DATA;
    std::memcpy(digits, text, kDigits);
    digits[kDigits] = 0;
    return KV_OK;
}

uint16_t Field(const char *p, int width)
{
    uint16_t v = 0;
    for (int i = 0; i < width; ++i)
        v = static_cast<uint16_t>(v * 10 + (p[i] - '0'));
    return v;
}

KvResult ConvertTime(const BlkBerNodeTag *node, bool local, char *szOut, uint32_t *pu4Size)
{
    if (node == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    char digits[kDigits + 1];
    KvResult rv = TimeDigits(node, digits);
    if (rv != KV_OK)
        return rv;
    if (local) {
        BlkSysTimeTag t;
        std::memset(&t, 0, sizeof(t));
        t.u2Year = Field(digits, 4);
        t.u2Month = Field(digits + 4, 2);
        t.u2Day = Field(digits + 6, 2);
        t.u2Hour = Field(digits + 8, 2);
        t.u2Minute = Field(digits + 10, 2);
        t.u2Second = Field(digits + 12, 2);
        // An impossible date keeps its UTC digits.
        char text[48];
        // The conversion changes t in place. The digits are replaced only if it succeeds and the
        // result prints as exactly 14 characters, so a year of five digits would also leave the
        // UTC text standing.
        if (KvSysTimeToLocal(&t) == KV_OK &&
            std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02u", t.u2Year, t.u2Month, t.u2Day,
                          t.u2Hour, t.u2Minute, t.u2Second) == static_cast<int>(kDigits))
            std::memcpy(digits, text, kDigits);
    }
    return KvGetReturnString(digits, kDigits, szOut, pu4Size);
}

KvResult ParseValidity(const uint8_t *data, uint32_t len, bool local, char *szNotBefore,
                       uint32_t *pu4NotBeforeSize, char *szNotAfter, uint32_t *pu4NotAfterSize)
{
    if (data == nullptr || len == 0)
        return KV_ERR_PARAM;
    return kv::pki::WithTree(data, len, [&](const BlkBerNodeTag *root) -> KvResult {
        // The root must be a SEQUENCE with at least one child; the first child is notBefore and
        // its sibling is notAfter.
        const BlkBerNodeTag *first = root->u2Tag == 0x30 ? root->pChild : nullptr;
        if (first == nullptr)
            return KV_ERR_INVALID_DATA;
        KvResult rv = KV_OK;
        // A null size pointer means that time is not wanted and is skipped. notAfter is converted
        // only if notBefore went well, so a failure there can come after szNotBefore has been
        // filled.
        if (pu4NotBeforeSize != nullptr)
            rv = ConvertTime(first, local, szNotBefore, pu4NotBeforeSize);
        if (rv == KV_OK && pu4NotAfterSize != nullptr)
            rv = first->pNext == nullptr ? KV_ERR_PARAM
                                         : ConvertTime(first->pNext, local, szNotAfter, pu4NotAfterSize);
        return rv;
    });
}

} // namespace

extern "C" {

KvResult X509ParseTime(const BlkBerNodeTag *pNode, char *szOut, uint32_t *pu4Size)
{
    return ConvertTime(pNode, true, szOut, pu4Size);
}

KvResult KvCertParseValidity(const uint8_t *pu1Data, uint32_t u4Len, char *szNotBefore,
                             uint32_t *pu4NotBeforeSize, char *szNotAfter, uint32_t *pu4NotAfterSize)
{
    return ParseValidity(pu1Data, u4Len, true, szNotBefore, pu4NotBeforeSize, szNotAfter, pu4NotAfterSize);
}

KvResult KvCertGetParam(const uint8_t *pu1Cert, EnCertParamTag u4Param, uint8_t *pu1Out, uint32_t *pu4Size)
{
    // No input length is passed in, so pu1Cert must be readable for as many bytes as its own
    // header declares.
    if (pu1Cert == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // Only the header is trusted for the length: a SEQUENCE with at most
    // three length bytes, so nothing beyond a plausible certificate is read.
    if (pu1Cert[0] != 0x30 || (pu1Cert[1] & 0x80) == 0 || (pu1Cert[1] & 0x7F) == 0 || (pu1Cert[1] & 0x7F) > 3)
        return KV_ERR_INVALID_DATA;
    const uint32_t lenBytes = pu1Cert[1] & 0x7F;
    uint32_t content = 0;
    // For a header of 30 82 03 10 there are two length bytes, content becomes 0x310 = 784 and
    // total is 2 + 2 + 784 = 788. Three bytes give at most 0xFFFFFF, so the sum cannot overflow.
    for (uint32_t i = 0; i < lenBytes; ++i)
        content = content << 8 | pu1Cert[2 + i];
    const uint32_t total = 2 + lenBytes + content;
    if (total > kCertGetParamMax)
        return KV_ERR_INVALID_DATA;
    BlkCertInfoTag *info = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof(*info)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // Level 2 is needed because KvCertParse fills u4SignAlg only from that level on. The null
    // issuer key passed below means the signature is not verified.
    info->u4ParseLevel = 2;
    KvResult rv = KvCertParse(pu1Cert, total, nullptr, 1, info);
    if (rv == KV_OK) {
        // The driver that asks wants UTC dates.
        switch (u4Param) {
        case KV_CERT_PARAM_NOT_BEFORE:
            // pu1Validity points into pu1Cert, not into info. The null size pointer makes
            // ParseValidity leave out the other date.
            rv = ParseValidity(info->pu1Validity, info->u4ValidityLen, false,
                               reinterpret_cast<char *>(pu1Out), pu4Size, nullptr, nullptr);
            break;
        case KV_CERT_PARAM_NOT_AFTER:
            rv = ParseValidity(info->pu1Validity, info->u4ValidityLen, false, nullptr, nullptr,
                               reinterpret_cast<char *>(pu1Out), pu4Size);
            break;
        case KV_CERT_PARAM_SIGN_ALG:
            // Hands out the number as it lies in memory, in the machine's byte order. As no issuer
            // key was given, an ECDSA signature whose OID maps to algorithm 0 is reported as
            // KV_ASYM_ECDSA_NOCURVE.
            rv = KvGetReturnData(&info->u4SignAlg, sizeof(info->u4SignAlg), pu1Out, pu4Size);
            break;
        default:
            rv = KV_ERR_PARAM;
        }
    }
    KvMemFree(reinterpret_cast<void **>(&info));
    return rv;
}

} // extern "C"
