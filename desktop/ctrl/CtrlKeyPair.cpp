// Finding the target of an operation: the token by its serial number and the
// key pair by the subject DN of its certificate or by its public key.
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

// Rooms of the id arrays on the stack. Each goes in as the size of its array and comes back as a
// count; the loops test both the count and the room, so a returned count above 32 cannot index
// past the array.
constexpr uint32_t kSlotRoom = 32;
constexpr uint32_t kContainerRoom = 32;
constexpr uint32_t kPresentOnly = 1;

// A Name with no attributes: the DN parser has no text for it, its text is empty.
bool IsEmptyName(const uint8_t *pu1Name, uint32_t u4Len)
{
    // An empty SEQUENCE, bytes 30 00, has a header of 2 bytes and contentLen 0, so it counts as
    // empty. A name whose header cannot be decoded does not: it goes on to the DN parser, whose
    // result then stands.
    uint16_t tag = 0;
    uint32_t contentLen = 0, headerLen = 0;
    return KvDerGetTagAndLen(pu1Name, u4Len, &tag, &contentLen, &headerLen) == KV_OK && contentLen == 0;
}

} // namespace

// Compares the serial number of each listed token with szSn and stops at the first equal one. A
// token that cannot be read is passed over, so it does not hide a match in a later slot.
KvResult CtrlFindSlotBySn(const char *szSn, uint32_t *pu4Slot)
{
    if (szSn == nullptr)
        return KV_ERR_PARAM;
    uint32_t slots[kSlotRoom];
    uint32_t count = kSlotRoom;
    KvResult rv = XSlotList(kPresentOnly, slots, &count);
    if (rv != KV_OK)
        return rv;
    size_t snLen = strlen(szSn);
    KvResult lastRead = KV_OK;
    for (uint32_t i = 0; i < count && i < kSlotRoom; ++i) {
        BlkTokenInfoTag info;
        // Cleared and stamped with size and version again for each slot, so nothing of the
        // previous token's serial is left to compare.
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        info.u4Version = KV_TOKEN_INFO_VERSION;
        lastRead = XSlotGetTokenInfo(slots[i], &info);
        if (lastRead != KV_OK)
            continue;
        // The serial is compared by its stored length, not as a C string. The bound on u4SerialLen
        // comes first because it keeps memcmp inside au1Serial; equal lengths rule out a match on
        // a mere prefix.
        if (info.u4SerialLen <= sizeof(info.au1Serial) && info.u4SerialLen == snLen &&
            memcmp(info.au1Serial, szSn, snLen) == 0) {
            if (pu4Slot != nullptr)
                *pu4Slot = slots[i];
            return KV_OK;
        }
    }
    // With no slot listed, lastRead is still KV_OK and the result is KV_ERR_NOT_FOUND.
    return lastRead != KV_OK ? lastRead : KV_ERR_NOT_FOUND;
}

// Offers each container to match, first with the signature spec and then with the exchange spec,
// and ends at the first KV_OK. Any other result, a read error included, means "go on". The output
// pointers may be null and are written only on a match.
KvResult CtrlKeyPairTraverse(PFN_CtrlKeyPairMatch match, void *pContext, uint32_t *pu4Slot, uint32_t *pu4Cnt,
                             uint32_t *pu4KeySpec)
{
    if (match == nullptr)
        return KV_ERR_PARAM;
    uint32_t slots[kSlotRoom];
    uint32_t slotCount = kSlotRoom;
    KvResult rv = XSlotList(kPresentOnly, slots, &slotCount);
    if (rv != KV_OK)
        return rv;
    static const uint32_t kSpecOrder[] = {KV_CTRL_SPEC_SIGN, KV_CTRL_SPEC_EXCHANGE};
    for (uint32_t s = 0; s < slotCount && s < kSlotRoom; ++s) {
        uint32_t containers[kContainerRoom];
        uint32_t cntCount = kContainerRoom;
        if (XSlotCntList(slots[s], containers, &cntCount) != KV_OK)
            continue;
        for (uint32_t c = 0; c < cntCount && c < kContainerRoom; ++c) {
            for (uint32_t spec : kSpecOrder) {
                if (match(containers[c], spec, pContext) != KV_OK)
                    continue;
                if (pu4Slot != nullptr)
                    *pu4Slot = slots[s];
                if (pu4Cnt != nullptr)
                    *pu4Cnt = containers[c];
                if (pu4KeySpec != nullptr)
                    *pu4KeySpec = spec;
                return KV_OK;
            }
        }
    }
    return KV_ERR_NOT_FOUND;
}

// Reads the certificate in two calls, the first for its length and the second for its bytes, then
// turns its subject into text. Failures fall through to the two frees at the end; info is still
// null there if the certificate could not be read.
KvResult CtrlGetKeyPairDn(uint32_t u4Cnt, uint32_t u4KeySpec, char *szDn, uint32_t *pu4Size)
{
    if (pu4Size == nullptr)
        return KV_ERR_PARAM;
    uint32_t certLen = 0;
    KvResult rv = XSlotCntReadCert(u4Cnt, u4KeySpec, nullptr, &certLen);
    if (rv != KV_OK)
        return rv;
    if (certLen == 0)
        return KV_ERR_INVALID_DATA;
    uint8_t *cert = nullptr;
    rv = KvMemAlloc(reinterpret_cast<void **>(&cert), nullptr, certLen);
    if (rv != KV_OK)
        return rv;
    rv = XSlotCntReadCert(u4Cnt, u4KeySpec, cert, &certLen);
    BlkCertInfoTag *info = nullptr;
    if (rv == KV_OK)
        rv = KvMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof(*info));
    if (rv == KV_OK) {
        info->u4ParseLevel = 2;
        rv = KvCertParse(cert, certLen, nullptr, 1, info);
    }
    if (rv == KV_OK) {
        if (IsEmptyName(info->pu1Subject, info->u4SubjectLen))
            rv = KvGetReturnString("", 0, szDn, pu4Size);
        else
            rv = KvCertParseDn(info->pu1Subject, info->u4SubjectLen, szDn, pu4Size);
    }
    KvMemFree(reinterpret_cast<void **>(&info));
    KvMemFree(reinterpret_cast<void **>(&cert));
    return rv;
}

// An unreadable certificate returns its error, which CtrlKeyPairTraverse takes as no match.
KvResult CtrlKeyPairCmpDn(uint32_t u4Cnt, uint32_t u4KeySpec, const char *szDn)
{
    if (szDn == nullptr)
        return KV_ERR_PARAM;
    char certDn[KV_CTRL_DN_SIZE];
    uint32_t size = sizeof(certDn);
    KvResult rv = CtrlGetKeyPairDn(u4Cnt, u4KeySpec, certDn, &size);
    if (rv != KV_OK)
        return rv;
    return CtrlDnMatch(szDn, certDn);
}

// Compares public parts only, so ReEnvelope can pass a decrypted private key as pTokenKey. The
// order of arguments matters: only the first key's exponent is brought to the short form.
KvResult KvAsymPublicPkeyCmp(const BlkAsymKeyTag *pTokenKey, const BlkAsymKeyTag *pOther)
{
    if (pTokenKey == nullptr || pOther == nullptr)
        return KV_ERR_NOT_FOUND;
    if (pTokenKey->algorithm != pOther->algorithm || pTokenKey->byteLen != pOther->byteLen)
        return KV_ERR_NOT_FOUND;
    uint32_t len = pTokenKey->byteLen;
    if (pTokenKey->algorithm != KV_ASYM_ALG_RSA) {
        // byteLen comes with the key data, so it is held against the field size before it serves
        // as a memcmp length.
        if (len > sizeof(pTokenKey->body.sm2.x))
            return KV_ERR_NOT_FOUND;
        bool same = memcmp(pTokenKey->body.sm2.x, pOther->body.sm2.x, len) == 0 &&
                    memcmp(pTokenKey->body.sm2.y, pOther->body.sm2.y, len) == 0;
        return same ? KV_OK : KV_ERR_NOT_FOUND;
    }
    const BlkAsymRsaBody &token = pTokenKey->body.rsa;
    const BlkAsymRsaBody &other = pOther->body.rsa;
    if (len > sizeof(token.modulus) || memcmp(token.modulus, other.modulus, len) != 0)
        return KV_ERR_NOT_FOUND;
    // A token may hand out e as 4 bytes with a leading zero.
    const uint8_t *exp = token.pubExp;
    uint32_t expLen = token.pubExpLen;
    // For example, 00 01 00 01 becomes 01 00 01 with length 3, which equals the 3-byte exponent of
    // a certificate.
    if (expLen == 4) {
        ++exp;
        expLen = 3;
    }
    if (expLen != other.pubExpLen || expLen > sizeof(token.pubExp) || memcmp(exp, other.pubExp, expLen) != 0)
        return KV_ERR_NOT_FOUND;
    return KV_OK;
}

// Allocates a temporary key, fills it from the container and frees it on both outcomes. The
// token's key goes first, as KvAsymPublicPkeyCmp needs.
KvResult CtrlKeyPairCmpPubKey(uint32_t u4Cnt, uint32_t u4KeySpec, const BlkAsymKeyTag *pKey)
{
    if (pKey == nullptr)
        return KV_ERR_PARAM;
    BlkAsymKeyTag *tokenKey = nullptr;
    KvResult rv = KvMemAlloc(reinterpret_cast<void **>(&tokenKey), nullptr, sizeof(*tokenKey));
    if (rv != KV_OK)
        return rv;
    rv = XSlotCntReadPubKey2(u4Cnt, u4KeySpec, tokenKey);
    if (rv == KV_OK)
        rv = KvAsymPublicPkeyCmp(tokenKey, pKey);
    KvMemFree(reinterpret_cast<void **>(&tokenKey));
    return rv;
}

// Has the shape of a match callback but collects DNs into pArray. A traversal with it therefore
// ends in KV_ERR_NOT_FOUND even when DNs were gathered.
KvResult CtrlDnTraverse(uint32_t u4Cnt, uint32_t u4KeySpec, void *pArray)
{
    char dn[KV_CTRL_DN_SIZE];
    uint32_t size = sizeof(dn);
    if (CtrlGetKeyPairDn(u4Cnt, u4KeySpec, dn, &size) == KV_OK && size > 0)
        KvArrayAppend(static_cast<BlkArrayTag *>(pArray), dn, size);
    // Never a match, so that every key pair is visited.
    return KV_ERR_NOT_FOUND;
}

// ---- Key-pair parameters and the last generated key ---------------------------------

const BlkKeyPairParamTag pblkKeyPairParams[KV_CTRL_KEY_PAIR_PARAM_COUNT] = {
    {0, KV_ASYM_ALG_RSA, 1024, KV_CTRL_SPEC_SIGN, 0}, {1, KV_ASYM_ALG_RSA, 2048, KV_CTRL_SPEC_SIGN, 0},
    {2, KV_ASYM_ALG_SM2, 256, KV_CTRL_SPEC_SIGN, 0},  {3, KV_ASYM_ALG_RSA, 1024, KV_CTRL_SPEC_SIGN, 1},
    {4, KV_ASYM_ALG_RSA, 2048, KV_CTRL_SPEC_SIGN, 1}, {5, KV_ASYM_ALG_SM2, 256, KV_CTRL_SPEC_SIGN, 1},
};

// Type 4, for example, gives the RSA 2048 row with the double flag set; a type without a row gives
// null, which KvCtrlGenKeyPair refuses. The result points into the constant table and must not be
// freed.
const BlkKeyPairParamTag *CtrlFindKeyPairParam(uint32_t u4CertType)
{
    for (const BlkKeyPairParamTag &row : pblkKeyPairParams)
        if (row.u4CertType == u4CertType)
            return &row;
    return nullptr;
}

// These three describe one key pair and change together: KvCtrlGenKeyPair sets them only after the
// key exists and its public key has been returned, so a failed generation leaves the earlier
// values in place.
uint32_t s_u4SlotIdGenKey = 0;
uint32_t s_u4CntIdGenKey = 0;
uint32_t s_u4KeySpecGenKey = 0;
