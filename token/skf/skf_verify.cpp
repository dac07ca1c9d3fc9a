// Verification of RSA and SM2 signatures with a given public key in the token.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_sign.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Length of r, of s and of an SM3 digest alike.
constexpr uint32_t kSm2Half = 32;

// A hash object of the client released when it goes out of scope.
class ClientHash {
public:
    // An object whose Init failed or was never called releases nothing, so the verify functions
    // can return at any step without a clean-up of their own.
    ~ClientHash()
    {
        if (made_)
            XSlotHashRelease(hash_);
    }
    // Call it once per object: a second call would overwrite the first handle, which would then
    // not be released. Copies must not be made either, since each would release the same handle.
    KvResult Init(uint32_t slotId, uint32_t hashId)
    {
        KvResult rc = XSlotHashInit(slotId, hashId, &hash_);
        made_ = rc == 0;
        return rc;
    }
    uint32_t Handle() const { return hash_; }

private:
    bool made_ = false;
    uint32_t hash_ = 0;
};

} // namespace

// The caller supplies the digest, bare or inside a DigestInfo, so nothing is hashed here: a client
// hash object is made, given the finished value and passed to the verification.
ULONG KvSKF_RSAVerify(DEVHANDLE hDev, SkfRsaPublicBlob *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                      BYTE *pbSignature, ULONG ulSignLen)
{
    static const char kOp[] = "KvSKF_RSAVerify";
    // The upper limit on ulDataLen protects the copy into the fixed array data below.
    if (!pbData || !pRSAPubKeyBlob || ulDataLen == 0 || ulDataLen > kSkfSignDataMax || !pbSignature ||
        ulSignLen == 0)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // SkfDigestInfoStrip gets a writable buffer and length, so it works on a copy and the caller's
    // data stays as it was.
    uint8_t data[kSkfSignDataMax];
    memcpy(data, pbData, ulDataLen);
    uint32_t dataLen = ulDataLen;
    uint32_t hashId = SkfDigestInfoStrip(data, &dataLen);
    uint8_t record[kSkfHashRecordSize];
    rc = SkfHashValueRecord(hashId, data, dataLen, record);
    ClientHash hash;
    if (rc == 0)
        rc = hash.Init(dev->slotId, hashId);
    if (rc == 0)
        rc = XSlotHashSetValue(hash.Handle(), record);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    if (rc == 0)
        rc = SkfBlobToKey(pRSAPubKeyBlob, KV_SKF_BLOB_RSA, 0, &key);
    if (rc == 0)
        rc = XSlotVerifySignHash2(dev->slotId, &key, hash.Handle(), pbSignature, ulSignLen);
    return SkfExit(kOp, rc, &callLock);
}

// pbData must already be the 32-byte SM3 digest that was signed. Any Z value of the signer has to
// be in it, because none is added here.
ULONG KvSKF_ECCVerify(DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                      SkfEccSignatureBlob *pSignature)
{
    static const char kOp[] = "KvSKF_ECCVerify";
    if (!pbData || !pECCPubKeyBlob || !pSignature || ulDataLen != kSm2Half)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    // A failure does not return at once as in the RSA function. Every later use of dev is guarded
    // by rc, and the single SkfExit at the end receives the lock.
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    if (rc == 0)
        rc = SkfBlobToKey(pECCPubKeyBlob, KV_SKF_BLOB_SM2, 0, &key);
    ClientHash hash;
    if (rc == 0)
        rc = hash.Init(dev->slotId, KV_HASH_SM3);
    if (rc == 0)
        rc = XSlotHashSetValue(hash.Handle(), pbData);
    uint8_t rs[2 * kSm2Half];
    // The numbers stand right-aligned in their blob fields, so the last 32 bytes are taken: bytes
    // 32 to 63 of a 64-byte field. The token gets r and s joined without a gap.
    memcpy(rs, pSignature->r + sizeof(pSignature->r) - kSm2Half, kSm2Half);
    memcpy(rs + kSm2Half, pSignature->s + sizeof(pSignature->s) - kSm2Half, kSm2Half);
    if (rc == 0)
        rc = XSlotVerifySignHash2(dev->slotId, &key, hash.Handle(), rs, sizeof(rs));
    return SkfExit(kOp, rc, &callLock);
}
