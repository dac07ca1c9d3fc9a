// The last step of enrolment: the issued certificates and the encryption key
// pair, which the issuer sent enveloped to the new signature key, stored into
// the container that holds the signature key. A type-1 token cannot open the
// issuer's envelope, so the host opens it with the token's help and builds a
// new one the token reads; a type-2 token takes the envelope as it is.
#include "ctrl_internal.h"
#include "ctrl_secret.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kPinUser = 1;
constexpr uint32_t kNoFingerprint = 0;
constexpr uint32_t kUnwrapSpec = KV_CTRL_SPEC_SIGN;
constexpr uint32_t kPadding = 1;
constexpr uint32_t kImportMode = 2;
constexpr uint32_t kSessionKeyRoom = 32;
constexpr uint32_t kSm4KeyLen = 16;
constexpr uint32_t kSm2Part = 32;
constexpr uint32_t kSm2EnvelopeLen = 3 * kSm2Part;
constexpr uint32_t kRsaPriKeyRoom = 4096;
// Import record kinds: type-1 tokens name the key algorithm, type-2 tokens
// the session cipher (SM4 in ECB mode).
constexpr uint32_t kKindType1Rsa = 1;
constexpr uint32_t kKindType1Sm2 = 0;
constexpr uint32_t kKindType2Sm4Ecb = 8;
constexpr uint32_t kTokenType1 = 1;
constexpr uint32_t kTokenType2 = 2;

KvResult MatchPubKey(uint32_t u4Cnt, uint32_t u4KeySpec, void *pContext)
{
    return CtrlKeyPairCmpPubKey(u4Cnt, u4KeySpec, static_cast<const BlkAsymKeyTag *>(pContext));
}

// The key-size code of the import record: RSA 1024 bits 0, longer 1; SM2 0x80.
uint32_t KeyCode(const BlkAsymKeyTag &certKey)
{
    if (certKey.algorithm == KV_ASYM_ALG_SM2)
        return KV_ENVELOPE_KIND_SM2;
    return certKey.byteLen == 128 ? 0 : 1;
}

// A certificate parsed, with its subject DN text.
struct ParsedCert {
    Secret<BlkCertInfoTag> info;
    char dn[KV_CTRL_DN_SIZE];
};

KvResult ParseCert(const uint8_t *pu1Cert, uint32_t u4Len, ParsedCert *out)
{
    KvResult rv = out->info.Alloc();
    if (rv != KV_OK)
        return rv;
    rv = KvCertParse(pu1Cert, u4Len, nullptr, 1, out->info.p);
    if (rv != KV_OK)
        return rv;
    uint32_t size = sizeof(out->dn);
    return KvCertParseDn(out->info.p->pu1Subject, out->info.p->u4SubjectLen, out->dn, &size);
}

// The type-1 path: the session key decrypted by the token, the private key
// decrypted here, checked (an RSA key against the encryption certificate's
// key when there is one), and enveloped again to the container's signature
// key with three-key triple DES. The parts of the new envelope are allocated.
KvResult ReEnvelope(uint32_t u4Slot, uint32_t u4Cnt, const BlkAsymKeyTag &certKey,
                    const BlkAsymKeyTag *pEncCertKey, const uint8_t *pu1EncSession, uint32_t u4EncSessionLen,
                    const uint8_t *pu1EncPri, uint32_t u4EncPriLen, uint8_t **ppu1Session,
                    uint32_t *pu4SessionLen, uint8_t **ppu1Pri, uint32_t *pu4PriLen)
{
    KvResult rv = XSlotCachePinVerifyEx(u4Slot, kNoFingerprint);
    if (rv != KV_OK)
        return rv;
    uint8_t session[kSessionKeyRoom];
    uint32_t sessionLen = sizeof(session);
    rv = XSlotCntDec(u4Cnt, kUnwrapSpec, kPadding, pu1EncSession, u4EncSessionLen, session, &sessionLen);
    if (rv == KV_OK && sessionLen != kSm4KeyLen)
        rv = KV_ERR_INVALID_DATA;
    Secret<BlkAsymKeyTag> key, recipient;
    if (rv == KV_OK)
        rv = key.Alloc();
    if (rv == KV_OK)
        rv = recipient.Alloc();
    if (rv == KV_OK && certKey.algorithm == KV_ASYM_ALG_SM2 && u4EncPriLen != kSm2EnvelopeLen) {
        rv = KV_ERR_INVALID_DATA;
    } else if (rv == KV_OK && certKey.algorithm == KV_ASYM_ALG_SM2) {
        // The encrypted private value, then X and Y in clear.
        uint32_t len = kSm2Part;
        rv = KvSymmDecEcb(KV_SYMM_SM4, session, pu1EncPri, kSm2Part, key.p->body.sm2.d, &len);
        key.p->algorithm = KV_ASYM_ALG_SM2;
        key.p->byteLen = kSm2Part;
        memcpy(key.p->body.sm2.x, pu1EncPri + kSm2Part, kSm2Part);
        memcpy(key.p->body.sm2.y, pu1EncPri + 2 * kSm2Part, kSm2Part);
    } else if (rv == KV_OK) {
        Secret<uint8_t> der;
        if (u4EncPriLen == 0 || u4EncPriLen > kRsaPriKeyRoom || u4EncPriLen % kSm4KeyLen != 0)
            rv = KV_ERR_INVALID_DATA;
        if (rv == KV_OK)
            rv = der.Alloc(u4EncPriLen);
        uint32_t derLen = u4EncPriLen;
        if (rv == KV_OK)
            rv = KvSymmDecEcb(KV_SYMM_SM4, session, pu1EncPri, u4EncPriLen, der.p, &derLen);
        // The DER key stands before the block padding: its own header gives its length.
        uint16_t tag = 0;
        uint32_t contentLen = 0, headerLen = 0;
        if (rv == KV_OK && (KvDerGetTagAndLen(der.p, derLen, &tag, &contentLen, &headerLen) != KV_OK ||
                            headerLen + contentLen > derLen ||
                            KvDerDecodePriKey(der.p, headerLen + contentLen, key.p) != KV_OK ||
                            key.p->algorithm != KV_ASYM_ALG_RSA ||
                            (pEncCertKey != nullptr && KvAsymPublicPkeyCmp(key.p, pEncCertKey) != KV_OK)))
            rv = KV_ERR_INVALID_DATA;
    }
    KvMemSafeClear(session, sizeof(session));
    if (rv == KV_OK)
        rv = XSlotCntReadPubKey2(u4Cnt, KV_CTRL_SPEC_SIGN, recipient.p);
    uint8_t *envelope = nullptr;
    uint32_t envelopeLen = 0;
    if (rv == KV_OK)
        rv = KvCfcaEnvelopData(recipient.p, KV_SYMM_3DES_3KEY, key.p, &envelope, &envelopeLen);
    uint32_t asym = 0, symm = 0;
    if (rv == KV_OK)
        rv = KvCfcaEnvelopDataDecode(envelope, envelopeLen, &asym, &symm, ppu1Session, pu4SessionLen, ppu1Pri,
                                     pu4PriLen);
    KvMemFree(reinterpret_cast<void **>(&envelope));
    return rv;
}

// Removes, on the token of the target container, other containers whose
// signature certificate (or exchange certificate) has exactly the subject
// of the certificate just imported.
void RemoveOlderCopies(uint32_t u4Cnt, const char *szSignDn, const char *szEncDn)
{
    uint32_t containers[32];
    uint32_t count = 32;
    if (XSlotCntList(u4Cnt & 0xFFFFu, containers, &count) != KV_OK)
        return;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        if (containers[i] == u4Cnt)
            continue;
        char dn[KV_CTRL_DN_SIZE];
        uint32_t size = sizeof(dn);
        bool same = CtrlGetKeyPairDn(containers[i], KV_CTRL_SPEC_SIGN, dn, &size) == KV_OK &&
                    strcmp(dn, szSignDn) == 0;
        size = sizeof(dn);
        if (!same && szEncDn != nullptr)
            same = CtrlGetKeyPairDn(containers[i], KV_CTRL_SPEC_EXCHANGE, dn, &size) == KV_OK &&
                   strcmp(dn, szEncDn) == 0;
        if (same)
            XSlotCntDelete(containers[i], KV_CTRL_DELETE_CONTAINER);
    }
}

// Steps 8 to 10: the encryption key pair into the exchange key pair of the
// container.
KvResult ImportKeyPair(uint32_t u4Slot, uint32_t u4Cnt, const BlkAsymKeyTag &certKey,
                       const BlkAsymKeyTag *pEncCertKey, const uint8_t *pu1EncSession,
                       uint32_t u4EncSessionLen, const uint8_t *pu1EncPri, uint32_t u4EncPriLen)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rv = XSlotGetTokenInfo(u4Slot, &info);
    if (rv != KV_OK)
        return rv;
    BlkEnvelopedKeyTag record;
    memset(&record, 0, sizeof(record));
    record.u4Kind = KeyCode(certKey);
    uint8_t *newSession = nullptr, *newPri = nullptr;
    Secret<BlkAsymKeyTag> sm2Pub;
    const BlkAsymKeyTag *pub = nullptr;
    if (info.u4TokenType == kTokenType1) {
        uint32_t sessionLen = 0, priLen = 0;
        rv = ReEnvelope(u4Slot, u4Cnt, certKey, pEncCertKey, pu1EncSession, u4EncSessionLen, pu1EncPri,
                        u4EncPriLen, &newSession, &sessionLen, &newPri, &priLen);
        record.u4Selector = certKey.algorithm == KV_ASYM_ALG_SM2 ? kKindType1Sm2 : kKindType1Rsa;
        record.pu1SessionKey = newSession;
        record.u4SessionKeyLen = sessionLen;
        record.pu1PriKey = newPri;
        record.u4PriKeyLen = priLen;
    } else if (info.u4TokenType == kTokenType2) {
        record.u4Selector = kKindType2Sm4Ecb;
        record.pu1SessionKey = pu1EncSession;
        record.u4SessionKeyLen = u4EncSessionLen;
        record.pu1PriKey = pu1EncPri;
        record.u4PriKeyLen = u4EncPriLen;
        if (certKey.algorithm == KV_ASYM_ALG_SM2) {
            // The token takes the encrypted private value and the public key apart.
            if (u4EncPriLen != kSm2EnvelopeLen)
                rv = KV_ERR_INVALID_DATA;
            if (rv == KV_OK)
                rv = sm2Pub.Alloc();
            if (rv == KV_OK) {
                sm2Pub.p->algorithm = KV_ASYM_ALG_SM2;
                sm2Pub.p->byteLen = kSm2Part;
                memcpy(sm2Pub.p->body.sm2.x, pu1EncPri + kSm2Part, kSm2Part);
                memcpy(sm2Pub.p->body.sm2.y, pu1EncPri + 2 * kSm2Part, kSm2Part);
                record.u4PriKeyLen = kSm2Part;
                pub = sm2Pub.p;
            }
        }
    } else {
        rv = KV_ERR_PARAM;
    }
    if (rv == KV_OK) {
        XSlotCntDelete(u4Cnt, KV_CTRL_DELETE_EXCHANGE_CERT);
        rv = XSlotCachePinVerifyEx(u4Slot, kPinUser);
    }
    if (rv == KV_OK)
        rv = XSlotCntEnvImportAsymKey2(u4Cnt, KV_CTRL_SPEC_EXCHANGE, kUnwrapSpec, &record,
                                       const_cast<BlkAsymKeyTag *>(pub));
    if (newPri != nullptr)
        KvMemSafeClear(newPri, record.u4PriKeyLen);
    KvMemFree(reinterpret_cast<void **>(&newSession));
    KvMemFree(reinterpret_cast<void **>(&newPri));
    return rv;
}

} // namespace

KvResult KvCtrlImportCert(const uint8_t *pu1SignCert, uint32_t u4SignCertLen, const uint8_t *pu1EncSessionKey,
                          uint32_t u4EncSessionKeyLen, const uint8_t *pu1EncPriKey, uint32_t u4EncPriKeyLen,
                          const uint8_t *pu1EncCert, uint32_t u4EncCertLen)
{
    if (pu1SignCert == nullptr)
        return KV_ERR_PARAM;
    ParsedCert sign;
    KvResult rv = ParseCert(pu1SignCert, u4SignCertLen, &sign);
    if (rv != KV_OK)
        return rv;
    const BlkAsymKeyTag &certKey = sign.info.p->blkPubKey;
    // An SM2 encrypted private key is the encrypted private value, X and Y,
    // 96 bytes: any other length is refused before the token is asked.
    if (pu1EncPriKey != nullptr && certKey.algorithm == KV_ASYM_ALG_SM2 && u4EncPriKeyLen != kSm2EnvelopeLen)
        return KV_ERR_INVALID_DATA;
    uint32_t slot = 0, cnt = 0, spec = 0;
    rv = CtrlKeyPairTraverse(MatchPubKey, const_cast<BlkAsymKeyTag *>(&certKey), &slot, &cnt, &spec);
    if (rv != KV_OK)
        return rv;
    // An envelope needs its session key, and a certificate for it is checked
    // before anything is written.
    if (pu1EncPriKey != nullptr && pu1EncSessionKey == nullptr)
        return KV_ERR_PARAM;
    ParsedCert enc;
    const bool withEncCert = pu1EncPriKey != nullptr && pu1EncCert != nullptr;
    if (withEncCert && (rv = ParseCert(pu1EncCert, u4EncCertLen, &enc)) != KV_OK)
        return rv;

    XSlotCntDelete(cnt, KV_CTRL_DELETE_SIGN_CERT);
    rv = XSlotCntWriteCert(cnt, spec, pu1SignCert, u4SignCertLen);
    if (rv != KV_OK)
        return rv;
    if (pu1EncPriKey != nullptr) {
        rv = ImportKeyPair(slot, cnt, certKey, withEncCert ? &enc.info.p->blkPubKey : nullptr,
                           pu1EncSessionKey, u4EncSessionKeyLen, pu1EncPriKey, u4EncPriKeyLen);
        if (rv != KV_OK)
            return rv;
        if (withEncCert) {
            XSlotCntDelete(cnt, KV_CTRL_DELETE_EXCHANGE_CERT);
            rv = XSlotCntWriteCert(cnt, KV_CTRL_SPEC_EXCHANGE, pu1EncCert, u4EncCertLen);
            if (rv != KV_OK)
                return rv;
        }
    }
    RemoveOlderCopies(cnt, sign.dn, withEncCert ? enc.dn : nullptr);
    return KV_OK;
}
