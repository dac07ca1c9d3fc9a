// Digests computed by the token's hash objects, with the SM2 Z value of a
// signer's public key and identity fed before the first data when asked.
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

#include <vector>

namespace {

constexpr uint32_t kGmtSm3 = 1;
constexpr uint32_t kZLen = 32;
// Z carries the identity's length in bits in 16 bits.
constexpr uint32_t kMaxIdLen = 0x1FFF;
// The SM2 coordinates sit in the last 32 bytes of their 64-byte fields.
constexpr uint32_t kEccFieldOffset = 32;

struct HashRow {
    uint32_t gmt;
    uint32_t system;
};
constexpr HashRow kHashes[] = {
    {kGmtSm3, KV_HASH_SM3}, {0x02, KV_HASH_SHA1},   {0x04, KV_HASH_SHA256},
    {0x10, KV_HASH_SHA384}, {0x20, KV_HASH_SHA512},
};

KvResult CheckHash(HANDLE hHash, SkfHashRec **hash, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hHash), kSkfHash, true, &found, callLock);
    if (rc == 0)
        *hash = static_cast<SkfHashRec *>(found);
    return rc;
}

// Feeds a pending Z value as the first input (as the last one with last set).
KvResult FeedZ(SkfHashRec *hash, uint32_t last)
{
    if (!hash->zPending)
        return 0;
    KvResult rc = XSlotHashData(hash->slotHash, hash->z, kZLen, last);
    if (rc == 0)
        hash->zPending = 0;
    return rc;
}

// Whether *hashLen holds the digest; when not, the digest length in
// *hashLen and KV_SAR_BUFFER_TOO_SMALL, the hash left as it was.
KvResult CheckDigestRoom(SkfHashRec *hash, ULONG *hashLen)
{
    uint32_t need = 0;
    KvResult rc = XSlotHashGetValue(hash->slotHash, nullptr, &need);
    if (rc == 0 && *hashLen < need) {
        *hashLen = need;
        rc = KV_SAR_BUFFER_TOO_SMALL;
    }
    return rc;
}

} // namespace

ULONG KvSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, SkfEccPublicBlob *pPubKey, BYTE *pucID, ULONG ulIDLen,
                       HANDLE *phHash)
{
    static const char kOp[] = "KvSKF_DigestInit";
    if (!phHash)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    uint64_t device = SkfHandleValue(hDev);
    KvResult rc = SkfCheckDevHandle(device, true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    SkfHashRec rec;
    memset(&rec, 0, sizeof(rec));
    for (const HashRow &row : kHashes)
        if (row.gmt == ulAlgID)
            rec.hashAlg = row.system;
    if (!rec.hashAlg)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    if (ulAlgID == kGmtSm3 && pPubKey) {
        if (!pucID || ulIDLen > kMaxIdLen)
            return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
        // The identity counts up to its first NUL; an empty one is the
        // default identity.
        std::vector<char> id(size_t(ulIDLen) + 1, '\0');
        memcpy(id.data(), pucID, ulIDLen);
        rc = KvSm2GetZa(id.data(), pPubKey->x + kEccFieldOffset, pPubKey->y + kEccFieldOffset, rec.z);
        if (rc)
            return SkfExit(kOp, rc, &callLock);
        rec.zPending = 1;
        rec.withZ = 1;
    }
    rec.device = device;
    rec.slotId = dev->slotId;
    rc = XSlotHashInit(dev->slotId, rec.hashAlg, &rec.slotHash);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint64_t handle = 0;
    rc = SkfRegisterHandle(kSkfHash, &rec, &handle);
    if (rc)
        XSlotHashRelease(rec.slotHash);
    else
        *phHash = SkfHandleOf(handle);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen)
{
    static const char kOp[] = "KvSKF_Digest";
    uint32_t callLock = 0;
    SkfHashRec *hash = nullptr;
    KvResult rc = CheckHash(hHash, &hash, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pbData || !pulHashLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    // A short buffer is answered before the data is hashed: the same call
    // with the length given back hashes it once.
    if (pbHashData)
        rc = CheckDigestRoom(hash, pulHashLen);
    if (rc == 0)
        rc = FeedZ(hash, 0);
    // Without an output only the length is reported; the data waits.
    if (rc == 0 && pbHashData)
        rc = XSlotHashData(hash->slotHash, pbData, ulDataLen, 1);
    if (rc == 0)
        rc = XSlotHashGetValue(hash->slotHash, pbHashData, pulHashLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen)
{
    static const char kOp[] = "KvSKF_DigestUpdate";
    uint32_t callLock = 0;
    SkfHashRec *hash = nullptr;
    KvResult rc = CheckHash(hHash, &hash, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pbData && ulDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    rc = FeedZ(hash, 0);
    if (rc == 0)
        rc = XSlotHashData(hash->slotHash, pbData, ulDataLen, 0);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen)
{
    static const char kOp[] = "KvSKF_DigestFinal";
    uint32_t callLock = 0;
    SkfHashRec *hash = nullptr;
    KvResult rc = CheckHash(hHash, &hash, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pulHashLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    if (pHashData)
        rc = CheckDigestRoom(hash, pulHashLen);
    if (rc == 0 && pHashData)
        rc = hash->zPending ? FeedZ(hash, 1) : XSlotHashData(hash->slotHash, nullptr, 0, 1);
    if (rc == 0)
        rc = XSlotHashGetValue(hash->slotHash, pHashData, pulHashLen);
    return SkfExit(kOp, rc, &callLock);
}
