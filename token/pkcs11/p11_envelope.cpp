// The layout check of a type-2 key envelope: version, session-key
// algorithm, symmetric algorithm, the enciphered session key and the
// enciphered key block (for SM2 ending in the public point).
#include "kvpkcs11.h"

#include <string.h>

namespace {

constexpr uint64_t kHeader = 14;      // version, two algorithms, L1
constexpr uint64_t kSecondLength = 4; // L2
constexpr uint32_t kSm2PointBytes = 64;
constexpr uint32_t kSm2SizeCode = 0x80;

uint32_t ReadU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Key-size code of an RSA session key: its length gives the key size.
bool RsaSizeCode(uint32_t sessionKeyLen, uint32_t *code)
{
    switch (sessionKeyLen) {
    case 128:
        *code = 0;
        return true;
    case 256:
        *code = 1;
        return true;
    case 512:
        *code = 2;
        return true;
    default:
        return false;
    }
}

} // namespace

CK_RV p11_parse_envelope(const uint8_t *envelope, uint64_t length, P11Envelope *out)
{
    memset(out, 0, sizeof(*out));
    if (!envelope || length <= kHeader + kSecondLength)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    if ((uint32_t(envelope[0]) | uint32_t(envelope[1]) << 8) != 1)
        return CKR_WRAPPED_KEY_INVALID;
    uint32_t sessionAlg = ReadU32(envelope + 2);
    uint32_t symmetricAlg = ReadU32(envelope + 6);
    // Lengths in 64 bits: 14 + L1 and 18 + L1 + L2 wrap in 32.
    uint64_t l1 = ReadU32(envelope + 10);
    if (kHeader + l1 + kSecondLength > length)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    uint64_t l2 = ReadU32(envelope + kHeader + l1);
    if (kHeader + l1 + kSecondLength + l2 != length)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    bool rsa = sessionAlg == 1;
    bool sm2 = sessionAlg == g_p11Vendor.CKM_SM2_ENCRYPT;
    if ((!rsa && !sm2) || symmetricAlg != g_p11Vendor.CKA_VENDOR_ENVELOPE_ALG)
        return CKR_WRAPPED_KEY_INVALID;
    out->sessionKeyAlg = sessionAlg;
    out->sessionKey = envelope + kHeader;
    out->sessionKeyLen = uint32_t(l1);
    out->keyBlock = envelope + kHeader + l1 + kSecondLength;
    out->keyBlockLen = uint32_t(l2);
    if (rsa) {
        if (!RsaSizeCode(uint32_t(l1), &out->sizeCode))
            return CKR_WRAPPED_KEY_INVALID;
        return CKR_OK;
    }
    if (l2 < kSm2PointBytes)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    out->keyBlockLen = uint32_t(l2 - kSm2PointBytes);
    out->publicPoint = out->keyBlock + out->keyBlockLen;
    out->sizeCode = kSm2SizeCode;
    return CKR_OK;
}
