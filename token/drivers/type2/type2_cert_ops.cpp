// Certificates and public keys of a container's two key halves.
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_keys_internal.h"

using namespace kv::type2;

namespace kv {
namespace type2 {

// Sends the certificate to the card first and touches the container record and the object cache
// only once the card has accepted it, so a failed import marks nothing as cached here. Key type 1
// is the exchange half and 2 the signing half.
KvResult DrvCntWriteCert(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, const uint8_t *cert,
                         uint32_t len)
{
    if ((keyType != 1 && keyType != 2) || !cert || len == 0)
        return KV_T2_ERR_ARG;
    // A certificate the card could not be given whole has no room.
    if (len > KV_T2_CERT_MAX)
        return KV_T2_ERR_TABLE_FULL;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc == 0)
        rc = SettleBeforeAdding(slot, &s);
    // Each step runs only while rc is still 0, so the import is not sent when settling or the
    // creation step failed.
    if (rc == 0)
        rc = Type2CreationStep(s.ctx, s.app, s.cnt->name, s.cnt, 0);
    if (rc == 0)
        rc = Type2CmdImportCert(slot, s.AppId(), s.CntId(), keyType, cert, len);
    if (rc != 0)
        return rc;
    Type2CntHalf &h = HalfOf(s.cnt, keyType);
    h.certPresent = 1;
    h.certLen = len;
    s.cnt->loadFlags |= CertCachedBit(keyType);
    Type2ObjStoreCert(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, cert, len);
    return 0;
}

KvResult DrvCntReadCert(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint8_t *cert,
                        uint32_t *len)
{
    if ((keyType != 1 && keyType != 2) || !len)
        return KV_T2_ERR_ARG;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    Type2CntHalf &h = HalfOf(s.cnt, keyType);
    // Both the presence mark and the cached bit must be set before the object cache is asked.
    // KV_T2_ERR_NOT_OPEN falls through to the card; any other result, including an error, goes
    // straight to the caller.
    if (h.certPresent && (s.cnt->loadFlags & CertCachedBit(keyType))) {
        rc = Type2ObjReadCert(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, cert, len);
        if (rc != KV_T2_ERR_NOT_OPEN) // anything but "not in the object cache"
            return rc;
    }
    // With a null cert only the length is wanted, so there are no bytes to keep and the record
    // stays unmarked. Past this point cert holds the bytes and *len their count, which the lines
    // below rely on.
    if ((rc = Type2CmdExportCert(slot, s.AppId(), s.CntId(), keyType, cert, len)) != 0 || !cert)
        return rc;
    h.certPresent = 1;
    h.certLen = *len;
    s.cnt->loadFlags |= CertCachedBit(keyType);
    Type2ObjStoreCert(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, cert, *len);
    return 0;
}

KvResult DrvCntReadPubKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, BlkAsymKeyTag *key)
{
    if ((keyType != 1 && keyType != 2) || !key)
        return KV_T2_ERR_ARG;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    // The reader gets the caller's two handles as well as the record resolved from them, and its
    // result is returned unchanged.
    return Type2CntReadPubKey(s.ctx, app, cnt, s.cnt, keyType, key);
}

} // namespace type2
} // namespace kv
