// GM/T 0016 algorithm identifiers and capability words turned into this
// system's values: tables from one list each.
#include "skf/skf_convert.h"

namespace {

struct FamilyRow {
    uint32_t family;
    uint32_t value;
};

// Symmetric families and the Slot API's algorithm. GM/T's SM1 and SSF33 use
// the opposite bits of this system's numbering.
constexpr FamilyRow kSymmFamilies[] = {
    {0x00000000u, KV_SYMM_3DES_2KEY}, {0x00000100u, KV_SYMM_SM1}, {0x00000200u, KV_SYMM_SSF33},
    {0x00000400u, KV_SYMM_SM4},       {0x80000100u, KV_SYMM_DES}, {0x80000200u, KV_SYMM_3DES_2KEY},
    {0x80000400u, KV_SYMM_3DES_3KEY}, {0xF1000000u, KV_SYMM_DES}, {0xF2000000u, KV_SYMM_3DES_3KEY},
};

// Mode byte and the Slot API's mode value.
constexpr FamilyRow kSymmModes[] = {
    {0x01u, 0}, {0x02u, 1}, {0x04u, 2}, {0x08u, 8}, {0x10u, 4},
};

// Families of an enveloped key import and their algorithm code.
constexpr FamilyRow kEnvFamilies[] = {
    {0x00000100u, 4}, {0x00000200u, 3}, {0x00000400u, 8}, {0x80000200u, 2},
    {0x80000400u, 1}, {0x80000800u, 5}, {0x80001000u, 6}, {0x80002000u, 7},
};

constexpr FamilyRow kSignFamilies[] = {{0x00010000u, KV_ASYM_RSA}, {0x00020200u, KV_ASYM_SM2}};
constexpr FamilyRow kSignHashes[] = {{0x01u, KV_HASH_SM3}, {0x02u, KV_HASH_SHA1}, {0x04u, KV_HASH_SHA256}};

// Token capability bit and the GM/T bits it adds.
constexpr FamilyRow kSymCapBits[] = {
    {8, 0x8000011Fu},  {9, 0x8000021Fu},  {10, 0x8000041Fu},
    {17, 0x0000011Fu}, {16, 0x0000021Fu}, {18, 0x0000041Fu},
};
// Token mode bit and the GM/T mode bit removed when the token lacks it.
constexpr FamilyRow kSymCapModes[] = {{0, 0x02u}, {1, 0x04u}, {3, 0x08u}, {2, 0x10u}};
constexpr FamilyRow kAsymCapBits[] = {{0, 0x00010000u}, {1, 0x00020300u}, {2, 0x00020400u}, {3, 0x00020800u}};
constexpr FamilyRow kHashCapBits[] = {{1, 0x02u}, {2, 0x04u}, {3, 0x10u}, {4, 0x20u}, {5, 0x01u}};

template <size_t N> bool Lookup(const FamilyRow (&table)[N], uint32_t key, uint32_t *value)
{
    for (const FamilyRow &row : table)
        if (row.family == key) {
            *value = row.value;
            return true;
        }
    return false;
}

template <size_t N> uint32_t OrBits(const FamilyRow (&table)[N], uint32_t tokenBits)
{
    uint32_t out = 0;
    for (const FamilyRow &row : table)
        if (tokenBits >> row.family & 1)
            out |= row.value;
    return out;
}

} // namespace

KvResult SkfSgdSymmToSlot(uint32_t sgdAlgId, uint32_t *slotAlg, uint32_t *slotMode)
{
    uint32_t alg = 0, mode = 0;
    if (!Lookup(kSymmFamilies, sgdAlgId & ~0xFFu, &alg) || !Lookup(kSymmModes, sgdAlgId & 0xFFu, &mode))
        return KV_SAR_NOT_SUPPORTED;
    if (slotAlg)
        *slotAlg = alg;
    if (slotMode)
        *slotMode = mode;
    return 0;
}

KvResult SkfSgdSymmToKeyAlg(uint32_t sgdAlgId, uint32_t *slotAlg)
{
    return SkfSgdSymmToSlot(sgdAlgId, slotAlg, nullptr);
}

KvResult SkfSgdSymmToEnvAlg(uint32_t sgdAlgId, uint32_t *envAlg)
{
    uint32_t code = 0;
    if (!Lookup(kEnvFamilies, sgdAlgId & ~0xFFu, &code))
        return KV_SAR_NOT_SUPPORTED;
    switch (sgdAlgId & 0xFFu) {
    case 0x01:
        break;
    case 0x02:
        code |= 0x80000000u;
        break;
    default:
        return KV_SAR_NOT_SUPPORTED;
    }
    if (envAlg)
        *envAlg = code;
    return 0;
}

KvResult SkfSgdSignAlgToSlot(uint32_t sgdSignAlgId, uint32_t *keyType, uint32_t *hashId)
{
    uint32_t type = 0, hash = 0;
    if (!Lookup(kSignFamilies, sgdSignAlgId & ~0xFFu, &type) ||
        !Lookup(kSignHashes, sgdSignAlgId & 0xFFu, &hash))
        return KV_SAR_NOT_SUPPORTED;
    if (keyType)
        *keyType = type;
    if (hashId)
        *hashId = hash;
    return 0;
}

uint32_t SkfSymCapToSgd(uint32_t tokenBits)
{
    uint32_t out = OrBits(kSymCapBits, tokenBits);
    for (const FamilyRow &row : kSymCapModes)
        if (!(tokenBits >> row.family & 1))
            out &= ~row.value;
    return out;
}

uint32_t SkfAsymCapToSgd(uint32_t tokenBits) { return OrBits(kAsymCapBits, tokenBits); }

uint32_t SkfHashCapToSgd(uint32_t tokenBits) { return OrBits(kHashCapBits, tokenBits); }
