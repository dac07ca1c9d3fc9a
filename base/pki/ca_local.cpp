// X.509 version-3 certificates issued by the local CA or by a given key pair.
#include "pki/ca_local.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pki/cert_der.h"

using kv::certder::Bytes;
namespace der = kv::certder;

namespace {

// Assembles a certificate as DER byte strings from the inside out, signs the inner part and wraps
// it with the algorithm and signature. The entry points differ in where the issuer comes from:
// KvCertConstruct uses the key and name stored by KvCaSetParam, which has to be called first,
// CertConstruct takes both from the caller, and KvCertConstructEx takes the name from an issuer
// certificate. Each ends in Issue, after an issuer key identifier has been worked out. The stored
// CA and the replaceable clock are the only state shared between calls.
constexpr uint32_t kDnArea = 4096;
constexpr uint32_t kCaDnSize = 256;

// A zero u4IssuerDnLen, as in the fresh static object, means that no CA is set.
struct BlkCaInfoTag {
    BlkAsymKeyTag blkKey;
    char szIssuerDn[kCaDnSize];
    uint32_t u4IssuerDnLen;
};

// The local CA: one per process, replaced whole by each KvCaSetParam.
BlkCaInfoTag g_blkCaInfo;

// Null stands for the system time from KvTimeGm. It is atomic, so the clock can be exchanged while
// another thread is issuing.
std::atomic<kv::ca::ClockFn> g_clock{nullptr};

bool CaIsSet()
{
    const uint32_t len = g_blkCaInfo.u4IssuerDnLen;
    // A recorded length that disagrees with the stored text counts as no CA, just like a missing
    // key algorithm.
    return len != 0 && len == std::strlen(g_blkCaInfo.szIssuerDn) && g_blkCaInfo.blkKey.algorithm != 0;
}

// Century years are leap years only when divisible by 400: 2000 is one, 2100 is not.
bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

KvResult Validity(Bytes *out)
{
    BlkSysTimeTag now;
    std::memset(&now, 0, sizeof(now));
    const kv::ca::ClockFn clock = g_clock.load();
    KvResult rv = clock != nullptr ? clock(&now) : KvTimeGm(&now);
    if (rv != KV_OK)
        return rv;
    BlkSysTimeTag after = now;
    after.u2Year = static_cast<uint16_t>(now.u2Year + 30);
    // 29 February 2024 plus 30 years would be 29 February 2054, a day that does not exist, so the
    // end moves to 1 March 2054.
    if (after.u2Month == 2 && after.u2Day == 29 && !IsLeap(after.u2Year)) {
        after.u2Month = 3;
        after.u2Day = 1;
    }
    // RFC 5280 4.1.2.5: UTCTime for years before 2050, GeneralizedTime from
    // 2050 on, each time by its own year.
    Bytes times[2];
    const BlkSysTimeTag *both[2] = {&now, &after};
    for (int i = 0; i < 2; ++i) {
        const BlkSysTimeTag &t = *both[i];
        // A start in 2025 is written with two year digits and tag 0x17, its end in 2055 with four
        // digits and tag 0x18.
        const bool generalized = t.u2Year > 2049;
        char text[40];
        const int n = generalized
                          ? std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02uZ", t.u2Year,
                                          t.u2Month, t.u2Day, t.u2Hour, t.u2Minute, t.u2Second)
                          : std::snprintf(text, sizeof(text), "%02u%02u%02u%02u%02u%02uZ", t.u2Year % 100u,
                                          t.u2Month, t.u2Day, t.u2Hour, t.u2Minute, t.u2Second);
        // The widths are minimums, so an out-of-range field such as a month of 100 lengthens the
        // text and is caught here. Years before 1950 are refused because two digits cannot express
        // them: 49 would be read as 2049.
        if (n != (generalized ? 15 : 13) || t.u2Year < 1950)
            return KV_ERR_INVALID_DATA;
        times[i] = der::Tlv(generalized ? 0x18 : 0x17, reinterpret_cast<const uint8_t *>(text), n);
    }
    *out = der::Wrap(0x30, {&times[0], &times[1]});
    return KV_OK;
}

// The hash has to be the one the oid names, since a verifier picks its hash from the oid in the
// certificate.
struct SignRule {
    const char *oid;
    uint32_t hash;
};

KvResult RuleFor(uint32_t keyAlg, SignRule *rule)
{
    // The exact algorithms are tested first; the flag test then takes the remaining curves, which
    // share one rule whatever their size.
    if (keyAlg == KV_ASYM_RSA)
        *rule = {"1.2.840.113549.1.1.11", KV_HASH_SHA256};
    else if (keyAlg == KV_ASYM_SM2)
        *rule = {"1.2.156.10197.1.501", KV_HASH_SM3};
    else if ((keyAlg & KV_ASYM_CURVE_FLAG) != 0)
        *rule = {"1.2.840.10045.4.3.2", KV_HASH_SHA256};
    else
        return KV_ERR_PARAM;
    return KV_OK;
}

// Longest key identifier taken over from an issuer certificate. A longer one is ignored, and the
// identifier is made from the key instead.
constexpr uint32_t kKeyIdMax = 64;

// SHA-1 of the public key's BIT STRING value: the key identifier of RFC 5280
// 4.2.1.2, method (1), as the subject key identifier below is made.
KvResult KeyIdOf(const BlkAsymKeyTag *key, Bytes *id)
{
    std::unique_ptr<uint8_t[]> value(new uint8_t[1100]);
    uint32_t len = 1100;
    KvResult rv = KvDerEncodePubKey(key, value.get(), &len);
    if (rv != KV_OK)
        return rv;
    if (len == 0)
        return KV_ERR_PARAM;
    uint8_t digest[20];
    // KvHashData returns the digest length, so anything but 20 means failure.
    if (KvHashData(KV_HASH_SHA1, value.get(), len, digest) != 20)
        return KV_ERR_GENERAL;
    id->assign(digest, digest + sizeof(digest));
    return KV_OK;
}

// The subjectKeyIdentifier of a certificate's extensions ([3] element), if
// it carries one of a sound length.
bool SubjectKeyIdOf(const uint8_t *extensions, uint32_t len, Bytes *id)
{
    if (extensions == nullptr || len == 0)
        return false;
    BlkBerNodeTag *tree = nullptr;
    if (KvBerTreeDeflat(extensions, len, &tree) != KV_OK)
        return false;
    bool found = false;
    // The root is the [3] wrapper, its child is the list, and the children of that are the single
    // extensions.
    const BlkBerNodeTag *list = tree->pChild;
    for (const BlkBerNodeTag *ext = list != nullptr ? list->pChild : nullptr; ext != nullptr && !found;
         ext = ext->pNext) {
        const BlkBerNodeTag *oid = ext->pChild;
        char text[32];
        // An entry whose OID is missing or cannot be turned into text is passed over, so it does
        // not hide a later match.
        if (oid == nullptr || oid->u2Tag != 0x06 || KvDerOid2Str(oid, text, sizeof(text)) != KV_OK ||
            std::strcmp(text, "2.5.29.14") != 0)
            continue;
        const BlkBerNodeTag *value = oid->pNext;
        if (value != nullptr && value->u2Tag == 0x01)
            value = value->pNext; // critical
        // The value is an OCTET STRING inside another one. For 04 14 and 20 bytes, head is 2 and
        // total 22, which leaves a 20-byte identifier. A malformed value ends the search with
        // found still false, so the caller falls back to hashing the key.
        uint32_t head = 0, total = 0;
        if (value == nullptr || value->u2Tag != 0x04 || value->pu1Content == nullptr ||
            !der::ElementAt(value->pu1Content, value->u4Length, &head, &total) || total != value->u4Length ||
            value->pu1Content[0] != 0x04 || total - head == 0 || total - head > kKeyIdMax)
            break;
        id->assign(value->pu1Content + head, value->pu1Content + total);
        found = true;
    }
    // Reached by the break as well, so the tree is freed on each path; id holds its own copy.
    KvBerTreeFree(tree);
    return found;
}

KvResult Extensions(const Bytes &spki, uint32_t usage, const Bytes &authorityKeyId, Bytes *out)
{
    // The top four bits are digitalSignature, nonRepudiation, keyEncipherment and
    // dataEncipherment. Usage 1 sets the last two (0x30), 2 the first two (0xC0), and any other
    // value all four.
    const uint8_t bits = usage == 1 ? 0x30 : usage == 2 ? 0xC0 : 0xF0;
    // A BIT STRING of two content octets, the first saying that the low four bits of the second
    // are unused.
    const uint8_t keyUsage[] = {0x03, 0x02, 0x04, bits};
    // The key identifier hashes the public value without its unused-bits byte.
    uint32_t head = 0, total = 0, bitsHead = 0, bitsTotal = 0, algHead = 0, algTotal = 0;
    // Steps into the SubjectPublicKeyInfo: past its header, over the algorithm element, then to
    // the BIT STRING. The last test guarantees the unused-bits octet, without which the length
    // passed to the hash would wrap.
    if (!der::ElementAt(spki.data(), static_cast<uint32_t>(spki.size()), &head, &total) ||
        !der::ElementAt(spki.data() + head, total - head, &algHead, &algTotal) ||
        !der::ElementAt(spki.data() + head + algTotal, total - head - algTotal, &bitsHead, &bitsTotal) ||
        bitsTotal - bitsHead < 1)
        return KV_ERR_INVALID_DATA;
    const uint8_t *value = spki.data() + head + algTotal + bitsHead + 1;
    // 04 14 is the header of the inner OCTET STRING of 20 bytes; the digest is written right
    // behind it.
    uint8_t ski[22] = {0x04, 0x14};
    if (KvHashData(KV_HASH_SHA1, value, bitsTotal - bitsHead - 1, ski + 2) != 20)
        return KV_ERR_GENERAL;
    Bytes kuOid, skiOid;
    KvResult rv = der::Oid("2.5.29.15", &kuOid);
    if (rv == KV_OK)
        rv = der::Oid("2.5.29.14", &skiOid);
    if (rv != KV_OK)
        return rv;
    // Each extension value is wrapped in an OCTET STRING. No critical flag is written, which in
    // X.509 means not critical.
    const Bytes kuValue = der::Tlv(0x04, keyUsage, sizeof(keyUsage));
    const Bytes skiValue = der::Tlv(0x04, ski, sizeof(ski));
    const Bytes ku = der::Wrap(0x30, {&kuOid, &kuValue});
    const Bytes sk = der::Wrap(0x30, {&skiOid, &skiValue});
    // authorityKeyIdentifier: SEQUENCE { [0] keyIdentifier } naming the
    // issuer's key, so that a verifier finds the issuer among several.
    Bytes akiOid;
    if ((rv = der::Oid("2.5.29.35", &akiOid)) != KV_OK)
        return rv;
    // Tag 0x80 replaces the OCTET STRING tag, so the raw identifier follows it directly.
    const Bytes keyId = der::Tlv(0x80, authorityKeyId);
    const Bytes akiSeq = der::Wrap(0x30, {&keyId});
    const Bytes akiValue = der::Tlv(0x04, akiSeq);
    const Bytes ak = der::Wrap(0x30, {&akiOid, &akiValue});
    const Bytes list = der::Wrap(0x30, {&ku, &sk, &ak});
    *out = der::Tlv(0xA3, list);
    return KV_OK;
}

// The certificate builder; the authority key identifier names the issuer's key.
KvResult Issue(const BlkAsymKeyTag *pIssuerKey, const uint8_t *pu1IssuerName, uint32_t u4IssuerNameLen,
               const Bytes &issuerKeyId, const BlkAsymKeyTag *pSubjectKey, const uint8_t *pu1SubjectName,
               uint32_t u4SubjectNameLen, uint32_t u4Usage, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (pIssuerKey == nullptr || pu1IssuerName == nullptr || u4IssuerNameLen == 0 || pSubjectKey == nullptr ||
        pu1SubjectName == nullptr || u4SubjectNameLen == 0 || pu4OutLen == nullptr ||
        pIssuerKey->algorithm == 0 || issuerKeyId.empty())
        return KV_ERR_PARAM;
    SignRule rule;
    KvResult rv = RuleFor(pIssuerKey->algorithm, &rule);
    if (rv != KV_OK)
        return rv;
    // Serial number: the first four bytes of MD5(subject Name) read little-endian.
    uint8_t digest[16];
    if (KvHashData(KV_HASH_MD5, pu1SubjectName, u4SubjectNameLen, digest) != 16)
        return KV_ERR_GENERAL;
    // The casts matter: a uint8_t would be promoted to int, and shifting a large digest[3] by 24
    // could overflow it. Digest bytes 01 02 03 04 give 0x04030201.
    const uint32_t serialValue = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                                 static_cast<uint32_t>(digest[2]) << 16 |
                                 static_cast<uint32_t>(digest[3]) << 24;
    // [0] holding INTEGER 2, the encoding of version 3.
    const Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x02};
    const Bytes serial = der::SmallInt(serialValue);
    Bytes sigAlg, validity, spki, extensions;
    // The order counts: Extensions reads the spki made just before it. The first failure ends the
    // chain and its code is returned.
    if ((rv = der::SignatureAlg(rule.oid, &sigAlg)) != KV_OK || (rv = Validity(&validity)) != KV_OK ||
        (rv = der::Spki(pSubjectKey, &spki)) != KV_OK ||
        (rv = Extensions(spki, u4Usage, issuerKeyId, &extensions)) != KV_OK)
        return rv;
    // The names go in as given, after a check that each is one element.
    uint32_t head = 0, total = 0;
    if (!der::ElementAt(pu1IssuerName, u4IssuerNameLen, &head, &total) || total != u4IssuerNameLen ||
        !der::ElementAt(pu1SubjectName, u4SubjectNameLen, &head, &total) || total != u4SubjectNameLen)
        return KV_ERR_INVALID_DATA;
    const Bytes issuer(pu1IssuerName, pu1IssuerName + u4IssuerNameLen);
    const Bytes subject(pu1SubjectName, pu1SubjectName + u4SubjectNameLen);
    // sigAlg appears here and again in the outer sequence, because X.509 requires both to be the
    // same. These exact bytes are signed, so tbs must not change afterwards.
    const Bytes tbs =
        der::Wrap(0x30, {&version, &serial, &sigAlg, &issuer, &validity, &subject, &spki, &extensions});
    uint8_t signature[1024];
    uint32_t sigLen = sizeof(signature);
    rv = KvAsymSignMsg(pIssuerKey, rule.hash, tbs.data(), static_cast<uint32_t>(tbs.size()), signature,
                       &sigLen);
    if (rv != KV_OK)
        return rv;
    Bytes sigValue(signature, signature + sigLen);
    // Signatures other than RSA go through KvDerEncodeEccSignature before they are stored; the RSA
    // value is used as it comes.
    if (pIssuerKey->algorithm != KV_ASYM_RSA) {
        uint8_t encoded[528];
        uint32_t encodedLen = sizeof(encoded);
        if ((rv = KvDerEncodeEccSignature(signature, sigLen, encoded, &encodedLen)) != KV_OK)
            return rv;
        sigValue.assign(encoded, encoded + encodedLen);
    }
    const Bytes bits = der::BitString(sigValue.data(), sigValue.size());
    const Bytes cert = der::Wrap(0x30, {&tbs, &sigAlg, &bits});
    // The caller's buffer and length are touched only here, so an earlier failure leaves both
    // unchanged.
    return KvGetReturnData(cert.data(), static_cast<uint32_t>(cert.size()), pu1Out, pu4OutLen);
}

} // namespace

namespace kv {
namespace ca {

// A null clock switches back to the system time.
void SetClock(ClockFn clock) { g_clock.store(clock); }

} // namespace ca
} // namespace kv

extern "C" {

KvResult CertConstruct(const BlkAsymKeyTag *pIssuerKey, const uint8_t *pu1IssuerName,
                       uint32_t u4IssuerNameLen, const BlkAsymKeyTag *pSubjectKey,
                       const uint8_t *pu1SubjectName, uint32_t u4SubjectNameLen, uint32_t u4Usage,
                       uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    // Tested ahead of Issue, which checks it too, because KeyIdOf uses the key first.
    if (pIssuerKey == nullptr || pIssuerKey->algorithm == 0)
        return KV_ERR_PARAM;
    // Without the issuer's certificate its key identifier is made from its key.
    Bytes issuerKeyId;
    KvResult rv = KeyIdOf(pIssuerKey, &issuerKeyId);
    if (rv != KV_OK)
        return rv;
    return Issue(pIssuerKey, pu1IssuerName, u4IssuerNameLen, issuerKeyId, pSubjectKey, pu1SubjectName,
                 u4SubjectNameLen, u4Usage, pu1Out, pu4OutLen);
}

KvResult KvCaSetParam(const BlkAsymKeyTag *pKey, const char *szDn, uint32_t u4Len)
{
    if (pKey == nullptr || szDn == nullptr)
        return KV_ERR_PARAM;
    // szDn has to be NUL-terminated whatever u4Len says; the smaller of the two lengths is
    // recorded.
    const size_t textLen = std::strlen(szDn);
    const uint32_t len = textLen < u4Len ? static_cast<uint32_t>(textLen) : u4Len;
    if (len > kCaDnSize)
        return KV_ERR_PARAM;
    // The key being replaced does not stay behind in memory.
    KvMemSafeClear(&g_blkCaInfo, sizeof(g_blkCaInfo));
    g_blkCaInfo.blkKey = *pKey;
    KvStrCopy(g_blkCaInfo.szIssuerDn, kCaDnSize, szDn);
    g_blkCaInfo.u4IssuerDnLen = len;
    return KV_OK;
}

KvResult KvCertEncodeDn(const char *szDn, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (szDn == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    Bytes name;
    // The size of the text is not limited here; only the encoded result is measured against the
    // caller's buffer.
    KvResult rv = der::Name(szDn, static_cast<uint32_t>(std::strlen(szDn)), &name);
    return rv == KV_OK ? der::CopyOut(name, pu1Out, pu4Size) : rv;
}

KvResult KvCertConstruct(const BlkAsymKeyTag *pSubjectKey, const char *szSubjectDn, uint32_t u4DnLen,
                         uint32_t u4Usage, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    (void)u4DnLen; // the text is read up to its NUL
    if (szSubjectDn == nullptr)
        return KV_ERR_PARAM;
    if (!CaIsSet())
        return KV_ERR_INCOMPLETE;
    std::unique_ptr<uint8_t[]> issuer(new uint8_t[kDnArea]);
    std::unique_ptr<uint8_t[]> subject(new uint8_t[kDnArea]);
    // The lengths go in as capacities and come back as the sizes of the encoded names.
    uint32_t issuerLen = kDnArea, subjectLen = kDnArea;
    KvResult rv = KvCertEncodeDn(g_blkCaInfo.szIssuerDn, issuer.get(), &issuerLen);
    if (rv == KV_OK)
        rv = KvCertEncodeDn(szSubjectDn, subject.get(), &subjectLen);
    if (rv != KV_OK)
        return rv;
    return CertConstruct(&g_blkCaInfo.blkKey, issuer.get(), issuerLen, pSubjectKey, subject.get(), subjectLen,
                         u4Usage, pu1Out, pu4OutLen);
}

KvResult KvCertConstructEx(const BlkAsymKeyTag *pIssuerKey, const uint8_t *pu1IssuerCert,
                           uint32_t u4IssuerCertLen, const BlkAsymKeyTag *pSubjectKey,
                           const uint8_t *pu1SubjectName, uint32_t u4SubjectNameLen, uint32_t u4Usage,
                           uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    std::unique_ptr<BlkCertInfoTag> info(new BlkCertInfoTag());
    std::memset(info.get(), 0, sizeof(BlkCertInfoTag));
    info->u4ParseLevel = 2;
    KvResult rv = KvCertParse(pu1IssuerCert, u4IssuerCertLen, nullptr, 1, info.get());
    if (rv != KV_OK)
        return rv;
    // The issuer certificate's subject key identifier, or else SHA-1 of its key.
    Bytes issuerKeyId;
    // The certificate's own identifier is preferred, so that the new authority key identifier
    // matches what the issuer carries, even if it was not made with SHA-1.
    if (!SubjectKeyIdOf(info->pu1Extensions, info->u4ExtensionsLen, &issuerKeyId) &&
        (rv = KeyIdOf(&info->blkPubKey, &issuerKeyId)) != KV_OK)
        return rv;
    // The issuer certificate's subject is passed on in its encoded form, so the new issuer field
    // matches it byte for byte and chains can be built by comparing names.
    return Issue(pIssuerKey, info->pu1Subject, info->u4SubjectLen, issuerKeyId, pSubjectKey, pu1SubjectName,
                 u4SubjectNameLen, u4Usage, pu1Out, pu4OutLen);
}

} // extern "C"
