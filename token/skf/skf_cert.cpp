// Certificates of a container's two key pairs.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"

#include "kvslotclient.h"

ULONG KvSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen)
{
    static const char kOp[] = "KvSKF_ImportCertificate";
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    if (rc == 0 && (!pbCert || ulCertLen == 0))
        rc = KV_SAR_INVALID_PARAM;
    uint32_t kind = 0;
    if (rc == 0)
        rc = SkfTokenKind(cnt->slotId, &kind);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t spec = (bSignFlag & 0xFF) ? kSkfSpecSign : kSkfSpecExchange;
    // Kind-1 tokens refuse a plain write over a certificate: the replace
    // keeps the old one until the new one is written whole.
    if (kind == kSkfTokenKind1)
        spec |= KV_CNT_CERT_REPLACE;
    rc = XSlotCntWriteCert(cnt->slotCnt, spec, pbCert, ulCertLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen)
{
    static const char kOp[] = "KvSKF_ExportCertificate";
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntHandle(SkfHandleValue(hContainer), true, &cnt, &callLock);
    if (rc == 0 && !pulCertLen)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        rc = XSlotCntReadCert(cnt->slotCnt, (bSignFlag & 0xFF) ? kSkfSpecSign : kSkfSpecExchange, pbCert,
                              pulCertLen);
    // A missing certificate fails plainly; a short buffer is answered with
    // the certificate's length (the common exit's mapping).
    if (rc == KV_ERR_SLOT_NO_CERT)
        rc = KV_SAR_FAIL;
    return SkfExit(kOp, rc, &callLock);
}
