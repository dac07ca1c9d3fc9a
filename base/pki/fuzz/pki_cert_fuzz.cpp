// Hostile bytes as X.509 certificates.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvbase.h"

namespace {

// Feeds bytes to the certificate parser and, once they are accepted, on to the field readers,
// trapping when a promise about the result is broken. Results of the later readers are ignored,
// since an accepted certificate may still hold fields they refuse.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The parser returns pointers into the caller's buffer, not copies, so each must be non-empty and
// end within the input.
void InInput(const uint8_t *p, uint32_t len, const uint8_t *data, size_t size)
{
    Check(p >= data && len > 0 && p + len <= data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    BlkCertInfoTag info;
    // KvCertParse takes settings through this record as well as filling it, so it is zeroed before
    // the level is set.
    std::memset(&info, 0, sizeof(info));
    info.u4ParseLevel = 2;
    if (KvCertParse(data, n, nullptr, 1, &info) != KV_OK)
        return 0;
    InInput(info.pu1Issuer, info.u4IssuerLen, data, size);
    InInput(info.pu1Subject, info.u4SubjectLen, data, size);
    InInput(info.pu1SerialNumber, info.u4SerialNumberLen, data, size);
    InInput(info.pu1Validity, info.u4ValidityLen, data, size);
    Check(info.u4SignatureLen <= sizeof(info.pu1Signature));
    char text[1024];
    uint32_t textSize = sizeof(text);
    KvCertParseDn(info.pu1Subject, info.u4SubjectLen, text, &textSize);
    uint8_t sn[64];
    uint32_t snSize = sizeof(sn);
    KvCertParseSn(info.pu1SerialNumber, info.u4SerialNumberLen, sn, &snSize);
    char nb[16], na[16];
    uint32_t nbSize = sizeof(nb), naSize = sizeof(na);
    KvCertParseValidity(info.pu1Validity, info.u4ValidityLen, nb, &nbSize, na, &naSize);
    // Extensions are optional in a certificate; a null pointer means there are none to check.
    if (info.pu1Extensions != nullptr) {
        InInput(info.pu1Extensions, info.u4ExtensionsLen, data, size);
        uint32_t usage = 0;
        KvCertParseKeyUsage(info.pu1Extensions, info.u4ExtensionsLen, &usage);
    }
    // The one-question reader trusts the header: only give it a whole input.
    uint8_t answer[16];
    uint32_t answerSize = sizeof(answer);
    KvCertGetParam(data, KV_CERT_PARAM_NOT_AFTER, answer, &answerSize);
    // Self-signed check with the certificate's own key.
    const BlkAsymKeyTag issuer = info.blkPubKey;
    BlkCertInfoTag again;
    std::memset(&again, 0, sizeof(again));
    KvCertParse(data, n, &issuer, 1, &again);
    return 0;
}
