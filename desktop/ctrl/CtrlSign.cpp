// Signing a message with a key pair on the token (the hashing done by the
// token library's hash objects) and verifying a signature in software
// against a certificate.
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kMd5Len = 16;
constexpr uint32_t kSha1Len = 20;
constexpr uint32_t kPinUser = 1;
// A hash object whose data type is 2 needs no PIN for signing.
constexpr uint32_t kDataTypeNoPin = 2;

KvResult MatchDn(uint32_t u4Cnt, uint32_t u4KeySpec, void *pContext)
{
    return CtrlKeyPairCmpDn(u4Cnt, u4KeySpec, static_cast<const char *>(pContext));
}

// The whole message hashed by a hash object of its own; its digest of exactly
// u4Len bytes into pu1Out.
KvResult HashOnce(uint32_t u4Slot, uint32_t u4Alg, const uint8_t *pu1Data, uint32_t u4DataLen,
                  uint8_t *pu1Out, uint32_t u4Len)
{
    uint32_t hash = 0;
    KvResult rv = XSlotHashInit(u4Slot, u4Alg, &hash);
    if (rv != KV_OK)
        return rv;
    rv = XSlotHashData(hash, pu1Data, u4DataLen, 1);
    uint32_t len = u4Len;
    if (rv == KV_OK)
        rv = XSlotHashGetValue(hash, pu1Out, &len);
    if (rv == KV_OK && len != u4Len)
        rv = KV_ERR_INVALID_DATA;
    XSlotHashRelease(hash);
    return rv;
}

// Feeds the message into the hash object; for MD5 and SHA-1 together the
// 36-byte value is made from two hash objects of its own and set.
KvResult FillHash(uint32_t u4Slot, uint32_t u4Hash, uint32_t u4Alg, const uint8_t *pu1Data,
                  uint32_t u4DataLen)
{
    if (u4Alg != KV_HASH_MD5_SHA1)
        return XSlotHashData(u4Hash, pu1Data, u4DataLen, 1);
    uint8_t value[kMd5Len + kSha1Len];
    KvResult rv = HashOnce(u4Slot, KV_HASH_MD5, pu1Data, u4DataLen, value, kMd5Len);
    if (rv == KV_OK)
        rv = HashOnce(u4Slot, KV_HASH_SHA1, pu1Data, u4DataLen, value + kMd5Len, kSha1Len);
    if (rv == KV_OK)
        rv = XSlotHashSetValue(u4Hash, value);
    return rv;
}

} // namespace

KvResult KvCtrlSignData(const char *szDn, uint32_t u4HashAlg, const uint8_t *pu1Data, uint32_t u4DataLen,
                        uint8_t *pu1Sig, uint32_t *pu4SigLen)
{
    if (pu1Data == nullptr || pu4SigLen == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = s_u4SlotIdGenKey, cnt = s_u4CntIdGenKey, spec = s_u4KeySpecGenKey;
    if (szDn != nullptr) {
        KvResult rv = CtrlCheckDn(szDn);
        if (rv != KV_OK)
            return rv;
        rv = CtrlKeyPairTraverse(MatchDn, const_cast<char *>(szDn), &slot, &cnt, &spec);
        if (rv != KV_OK)
            return rv;
    }
    // Without a generated key the slot is 0, which the token library refuses.
    uint32_t hash = 0;
    KvResult rv = XSlotHashInit(slot, u4HashAlg, &hash);
    if (rv != KV_OK)
        return rv;
    rv = FillHash(slot, hash, u4HashAlg, pu1Data, u4DataLen);
    uint32_t needed = 0;
    if (rv == KV_OK)
        rv = XSlotCntSignHash(cnt, spec, hash, nullptr, &needed);
    if (rv == KV_OK && pu1Sig == nullptr) {
        *pu4SigLen = needed;
    } else if (rv == KV_OK) {
        uint32_t dataType = kDataTypeNoPin;
        XSlotHashGetDataType(hash, &dataType);
        if (dataType != kDataTypeNoPin)
            rv = XSlotCachePinVerifyEx(slot, kPinUser);
        if (rv == KV_OK)
            rv = XSlotCntSignHash(cnt, spec, hash, pu1Sig, pu4SigLen);
    }
    XSlotHashRelease(hash);
    return rv;
}

KvResult KvCtrlVerifySignature(const uint8_t *pu1Cert, uint32_t u4CertLen, uint32_t u4HashAlg,
                               const uint8_t *pu1Data, uint32_t u4DataLen, const uint8_t *pu1Sig,
                               uint32_t u4SigLen)
{
    if (pu1Cert == nullptr || pu1Data == nullptr || pu1Sig == nullptr)
        return KV_ERR_PARAM;
    BlkCertInfoTag *info = nullptr;
    KvResult rv = KvMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof(*info));
    if (rv != KV_OK)
        return rv;
    rv = KvCertParse(pu1Cert, u4CertLen, nullptr, 1, info);
    // SM2 with SM3 hashes Z of the default identity before the message.
    if (rv == KV_OK && KvAsymVerifySignatureMsg(&info->blkPubKey, 1, u4HashAlg, pu1Data, u4DataLen, pu1Sig,
                                                u4SigLen) != KV_OK)
        rv = KV_ERR_VERIFY;
    KvMemFree(reinterpret_cast<void **>(&info));
    return rv;
}
