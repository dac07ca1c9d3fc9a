// Copies of public-key records and the key lengths of symmetric algorithms.
#include "kvslot.h"

#include <cstring>

namespace {

// Field offsets of the public part of a key record.
constexpr size_t kRsaExpLen = 8, kRsaExp = 12, kRsaModulus = 524, kRsaFieldSize = 512;
// X fills bytes 8 to 39 and Y bytes 40 to 71, with no gap between them.
constexpr size_t kSm2X = 8, kSm2Y = 40, kSm2FieldSize = 32;
constexpr size_t kCurveX = 8, kCurveY = 264, kCurveFieldSize = 256;

// One offset serves both sides, so source and target must share the same record layout.
void CopyAt(const uint8_t *from, uint8_t *to, size_t offset, size_t n)
{
    std::memcpy(to + offset, from + offset, n);
}

// Copies header and public fields; the target is zero already.
void CopyPublic(const uint8_t *from, uint8_t *to)
{
    CopyAt(from, to, 0, 8);
    uint32_t algorithm;
    // Read through memcpy because a byte pointer promises no alignment for a 32-bit load.
    std::memcpy(&algorithm, from, sizeof(algorithm));
    if (algorithm == KV_ASYM_ALG_RSA) {
        CopyAt(from, to, kRsaExpLen, 4);
        CopyAt(from, to, kRsaExp, kRsaFieldSize);
        // The furthest write of the three layouts: it ends at byte 524 + 512 = 1036, so a target
        // must hold at least that much.
        CopyAt(from, to, kRsaModulus, kRsaFieldSize);
    } else if (algorithm == KV_ASYM_ALG_SM2) {
        CopyAt(from, to, kSm2X, kSm2FieldSize);
        CopyAt(from, to, kSm2Y, kSm2FieldSize);
    } else {
        // Any algorithm id other than RSA and SM2 lands here; none is rejected.
        CopyAt(from, to, kCurveX, kCurveFieldSize);
        CopyAt(from, to, kCurveY, kCurveFieldSize);
    }
}

} // namespace

KvResult SlotPubKeyCopy(const void *from, void *to)
{
    if (!from || !to)
        return KV_ERR_PARAM;
    // Zeroing first clears what CopyPublic skips, such as everything past byte 72 for SM2. It also
    // runs before the source is read, so the two records must not overlap.
    std::memset(to, 0, KV_ASYM_PUBLIC_PART_SIZE);
    CopyPublic(static_cast<const uint8_t *>(from), static_cast<uint8_t *>(to));
    return KV_OK;
}

KvResult SlotPubKeyCopyToPair(const void *from, BlkAsymKeyTag *to)
{
    if (!from || !to)
        return KV_ERR_PARAM;
    // Clears the whole pair record, so nothing old remains beyond the public part.
    std::memset(to, 0, sizeof(*to));
    CopyPublic(static_cast<const uint8_t *>(from), reinterpret_cast<uint8_t *>(to));
    return KV_OK;
}

// A null length just tests whether the algorithm is known. An unknown id leaves *length untouched.
KvResult SlotSymmKeyLen(uint32_t algorithm, uint32_t *length)
{
    uint32_t n = 0;
    switch (algorithm) {
    case KV_SYMM_DES:
        n = 8;
        break;
    case KV_SYMM_3DES_2KEY:
    case KV_SYMM_AES128:
    case KV_SYMM_SSF33:
    case KV_SYMM_SM1:
    case KV_SYMM_SM4:
        n = 16;
        break;
    case KV_SYMM_3DES_3KEY:
    case KV_SYMM_AES192:
        n = 24;
        break;
    case KV_SYMM_AES256:
        n = 32;
        break;
    default:
        return KV_ERR_SLOT_PARAM;
    }
    if (length)
        *length = n;
    return KV_OK;
}
