// Lengths and families of the symmetric identifiers, and the lengths of an
// open hash context.
#include "crypto/alg_info.h"

#include "crypto/hash_table.h"

namespace kv {
namespace crypto {

namespace {

// Answers length and family questions about algorithms. Symmetric identifiers are looked up in one
// constant table by _CheckAlgId, and KvSymmGetInfo is a thin exported layer over it. The hash
// calls work on an open context instead: its stored identifier leads through FindHashAlg to the
// lengths, except for a held state, whose length depends on the context itself.
struct SymmAlg {
    uint32_t u4Id;
    uint32_t u4Block;
    uint32_t u4Key;
    uint32_t u4Family;
};

// Family kFamilyByIdentifier is 0, the same value a failed lookup reports, so the status and not
// the family tells whether an identifier is known.
const SymmAlg kSymmAlgs[] = {
    {KV_SYMM_DES, 8, 8, kFamilyDes},
    {KV_SYMM_3DES_2KEY, 8, 16, kFamilyDes2Key},
    {KV_SYMM_3DES_3KEY, 8, 24, kFamilyDes3Key},
    {KV_SYMM_AES128, 16, 16, kFamilyAes128},
    {KV_SYMM_AES192, 16, 24, kFamilyAes192},
    {KV_SYMM_AES256, 16, 32, kFamilyAes256},
    {KV_SYMM_SSF33, 16, 16, kFamilyByIdentifier},
    {KV_SYMM_SM1, 16, 16, kFamilyByIdentifier},
    {KV_SYMM_SM4, 16, 16, kFamilySm4},
    {KV_SYMM_RC4, 1, 16, kFamilyRc4},
    {KV_SYMM_RC4_40, 1, 5, kFamilyByIdentifier},
    {KV_SYMM_RC2_128, 8, 16, kFamilyByIdentifier},
    {KV_SYMM_RC2_64, 8, 8, kFamilyByIdentifier},
    {KV_SYMM_RC2_40, 8, 5, kFamilyByIdentifier},
};

void Put(uint32_t *p, uint32_t v)
{
    if (p != nullptr)
        *p = v;
}

} // namespace

KvResult _CheckAlgId(uint32_t u4AlgId, uint32_t *pu4Family, uint32_t *pu4BlockLen, uint32_t *pu4KeyLen)
{
    for (const SymmAlg &alg : kSymmAlgs) {
        // KV_SYMM_AES192, for example, yields block 16, key 24 and kFamilyAes192.
        if (alg.u4Id == u4AlgId) {
            Put(pu4Family, alg.u4Family);
            Put(pu4BlockLen, alg.u4Block);
            Put(pu4KeyLen, alg.u4Key);
            return KV_OK;
        }
    }
    Put(pu4Family, 0);
    Put(pu4BlockLen, 0);
    Put(pu4KeyLen, 0);
    return KV_ERR_PARAM;
}

} // namespace crypto
} // namespace kv

extern "C" {

KvResult KvSymmGetInfo(uint32_t u4AlgId, uint32_t *pu4BlockLen, uint32_t *pu4KeyLen)
{
    uint32_t block = 0, key = 0;
    // Works through locals, so an unknown identifier leaves the caller's outputs untouched instead
    // of zeroed.
    if (kv::crypto::_CheckAlgId(u4AlgId, nullptr, &block, &key) != KV_OK)
        return KV_ERR_PARAM;
    if (pu4BlockLen != nullptr)
        *pu4BlockLen = block;
    if (pu4KeyLen != nullptr)
        *pu4KeyLen = key;
    return KV_OK;
}

KvResult KvHashGetInfo(const BlkHashCtxTag *pCtx, uint32_t *pu4BlockLen, uint32_t *pu4StateLen,
                       uint32_t *pu4DigestLen)
{
    if (pCtx == nullptr)
        return KV_ERR_PARAM;
    const kv::crypto::HashAlg *alg = kv::crypto::FindHashAlg(pCtx->u4AlgId);
    if (alg == nullptr)
        return KV_ERR_PARAM;
    uint32_t state = alg->u4State, digest = alg->u4Digest;
    // The table has no fixed length for a held state, so both lengths come from the context.
    if (pCtx->u4AlgId == KV_HASH_HELD_STATE)
        state = digest = kv::crypto::HeldStateLength(pCtx);
    if (pu4BlockLen != nullptr)
        *pu4BlockLen = alg->u4Block;
    if (pu4StateLen != nullptr)
        *pu4StateLen = state;
    if (pu4DigestLen != nullptr)
        *pu4DigestLen = digest;
    return KV_OK;
}

// Returns the stored identifier as it is, without looking it up.
KvResult KvHashGetAlgId(const BlkHashCtxTag *pCtx, uint32_t *pu4AlgId)
{
    if (pCtx == nullptr || pu4AlgId == nullptr)
        return KV_ERR_PARAM;
    *pu4AlgId = pCtx->u4AlgId;
    return KV_OK;
}

} // extern "C"
