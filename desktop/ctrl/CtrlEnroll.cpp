// The first steps of enrolment: a key pair generated in a new container on
// the token, and the PKCS#10 request built around its public key in two
// steps, so that the token can sign the request info in between.
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kPinUser = 1;
constexpr uint32_t kUuidRoom = 37;
// Public keys as DER: RSA SEQUENCE {n, e} up to 4096 bits, or an SM2 point.
constexpr uint32_t kPubKeyDerRoom = 600;

// Generates the key pair of the row in the new container and encodes its
// public key.
KvResult GenerateInContainer(uint32_t u4Slot, uint32_t u4Cnt, const BlkKeyPairParamTag &row,
                             uint32_t u4KeyLimit, uint8_t *pu1Der, uint32_t *pu4DerLen)
{
    KvResult rv = XSlotCachePinVerifyEx(u4Slot, kPinUser);
    if (rv != KV_OK)
        return rv;
    rv = XSlotCntGenKey(u4Cnt, row.u4KeySpec, row.u4Alg, row.u4Bits, u4KeyLimit, nullptr);
    if (rv != KV_OK)
        return rv;
    BlkAsymKeyTag *key = nullptr;
    rv = KvMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof(*key));
    if (rv != KV_OK)
        return rv;
    rv = XSlotCntReadPubKey2(u4Cnt, row.u4KeySpec, key);
    if (rv == KV_OK)
        rv = KvDerEncodePubKey(key, pu1Der, pu4DerLen);
    KvMemFree(reinterpret_cast<void **>(&key));
    return rv;
}

} // namespace

KvResult KvCtrlGenKeyPair(const char *szSn, uint32_t u4CertType, uint32_t u4KeyLimit, uint8_t *pu1SignPubKey,
                          uint32_t *pu4SignPubKeyLen, uint8_t *pu1WrapPubKey, uint32_t *pu4WrapPubKeyLen)
{
    const BlkKeyPairParamTag *row = CtrlFindKeyPairParam(u4CertType);
    if (row == nullptr || u4KeyLimit == 0 || szSn == nullptr || pu4SignPubKeyLen == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    char name[kUuidRoom];
    if (KvGenUuid(name, sizeof(name)) != 1)
        return KV_ERR_RANDOM;
    uint32_t cnt = 0;
    rv = XSlotCntCreate(slot, name, &cnt);
    if (rv != KV_OK)
        return rv;
    uint8_t der[kPubKeyDerRoom];
    uint32_t derLen = sizeof(der);
    rv = GenerateInContainer(slot, cnt, *row, u4KeyLimit, der, &derLen);
    if (rv == KV_OK)
        rv = KvGetReturnData(der, derLen, pu1SignPubKey, pu4SignPubKeyLen);
    if (rv == KV_OK && pu4WrapPubKeyLen != nullptr) {
        // The wrapping key of a double certificate is the signature key itself.
        if (row->u4Double)
            rv = KvGetReturnData(der, derLen, pu1WrapPubKey, pu4WrapPubKeyLen);
        else
            *pu4WrapPubKeyLen = 0;
    }
    if (rv != KV_OK) {
        // No empty or unreachable containers are left behind.
        XSlotCntDelete(cnt, KV_CTRL_DELETE_CONTAINER);
        return rv;
    }
    s_u4SlotIdGenKey = slot;
    s_u4CntIdGenKey = cnt;
    s_u4KeySpecGenKey = row->u4KeySpec;
    return KV_OK;
}

KvResult KvCtrlConstructCertRequestInfo(uint32_t u4CertType, const char *szDn, const uint8_t *pu1SignPubKey,
                                        uint32_t u4SignPubKeyLen, const uint8_t *pu1WrapPubKey,
                                        uint32_t u4WrapPubKeyLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    const bool isDouble = IsDoubleCert(u4CertType);
    if (szDn == nullptr || pu1SignPubKey == nullptr || pu4OutLen == nullptr ||
        (isDouble && pu1WrapPubKey == nullptr))
        return KV_ERR_PARAM;
    BlkAsymKeyTag *keys = nullptr; // the signature key, then the wrapping key
    KvResult rv = KvMemAlloc(reinterpret_cast<void **>(&keys), nullptr, 2 * sizeof(*keys));
    if (rv != KV_OK)
        return rv;
    rv = KvDerDecodePubKey(pu1SignPubKey, u4SignPubKeyLen, &keys[0]);
    if (rv == KV_OK && isDouble)
        rv = KvDerDecodePubKey(pu1WrapPubKey, u4WrapPubKeyLen, &keys[1]);
    if (rv == KV_OK)
        rv = KvP10GenRequestInfo(&keys[0], isDouble ? &keys[1] : nullptr, szDn, pu1Out, pu4OutLen);
    KvMemFree(reinterpret_cast<void **>(&keys));
    return rv;
}

KvResult KvCtrlConstructP10(const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, const uint8_t *pu1Sig,
                            uint32_t u4SigLen, uint32_t u4HashAlg, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (pu1ReqInfo == nullptr || pu1Sig == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    // The request builder reads as many signature bytes as the request's key
    // signs; a signature of any other length is refused before it is read.
    uint32_t keySigLen = 0;
    KvResult rv = KvP10GetSignatureLen(pu1ReqInfo, u4ReqInfoLen, &keySigLen);
    if (rv != KV_OK)
        return rv;
    if (u4SigLen != keySigLen)
        return KV_ERR_PARAM;
    return KvP10GenRequest(pu1ReqInfo, u4ReqInfoLen, pu1Sig, u4HashAlg, pu1Out, pu4OutLen);
}
