// Certificates of a container's two key pairs.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"

#include "kvslotclient.h"

#include <vector>

namespace {

constexpr uint32_t kDeleteExchangeCert = 0x11;
constexpr uint32_t kDeleteSignCert = 0x12;

// The certificate stored for spec, empty when there is none.
KvResult ReadCert(uint32_t slotCnt, uint32_t spec, std::vector<uint8_t> *cert)
{
    uint32_t len = 0;
    KvResult rc = XSlotCntReadCert(slotCnt, spec, nullptr, &len);
    if (rc == KV_ERR_SLOT_NO_CERT || (rc == 0 && len == 0)) {
        cert->clear();
        return 0;
    }
    if (rc)
        return rc;
    cert->resize(len);
    rc = XSlotCntReadCert(slotCnt, spec, cert->data(), &len);
    if (rc == 0)
        cert->resize(len);
    return rc;
}

} // namespace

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
    // Kind-1 tokens replace a certificate by removing the old one first; it
    // is kept here and written back if the new one cannot be written.
    std::vector<uint8_t> previous;
    if (kind == kSkfTokenKind1) {
        rc = ReadCert(cnt->slotCnt, spec, &previous);
        if (rc == 0)
            rc = XSlotCntDelete(cnt->slotCnt, spec == kSkfSpecSign ? kDeleteSignCert : kDeleteExchangeCert);
        if (rc)
            return SkfExit(kOp, rc, &callLock);
    }
    rc = XSlotCntWriteCert(cnt->slotCnt, spec, pbCert, ulCertLen);
    if (rc && !previous.empty())
        XSlotCntWriteCert(cnt->slotCnt, spec, previous.data(), uint32_t(previous.size()));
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
