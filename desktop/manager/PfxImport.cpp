#include "PfxImport.h"

#include "SlotApi.h"
#include "TokenHold.h"
#include "kvbase/kv_alg.h"
#include "kvbase/kv_asn1.h"
#include "kvbase/kv_asym.h"
#include "kvbase/kv_cipher.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_os.h"
#include "kvbase/kv_rsa.h"
#include "kvbase/kv_x509.h"

#include <string.h>

namespace korvane {

namespace {

constexpr uint32_t kPinUser = 1;
constexpr uint32_t kSpecSign = 2;
constexpr uint32_t kSpecExchange = 1;
constexpr uint32_t kPathRoom = 4096;
constexpr uint32_t kContainerRoom = 512;
constexpr uint32_t kUuidRoom = 37;
constexpr uint32_t kKeyUsage = 4;
constexpr uint32_t kImportMode = 2;
constexpr uint32_t kEnvelopeSm4Ecb = 8;
constexpr uint32_t kDeleteContainer = 0x33;
constexpr uint32_t kDeleteParts = 0x30; // with a key spec: its key pair and certificate
constexpr uint32_t kRsaDerRoom = 1280;
constexpr uint32_t kSessionRoom = 32;
constexpr uint32_t kSm2Len = 32;
constexpr uint32_t kCertMax = 64 * 1024;

// A zeroed heap block that is wiped and freed when it goes.
template <typename T> struct Secret {
    T *p = nullptr;
    uint32_t size = 0;
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    KvResult Alloc(uint32_t n = sizeof(T))
    {
        size = n;
        return KvMemAlloc(reinterpret_cast<void **>(&p), nullptr, n);
    }
    ~Secret()
    {
        if (p)
            KvMemSafeClear(p, size);
        KvMemFree(reinterpret_cast<void **>(&p));
    }
};

// The key sizes the token takes enveloped: RSA 1024 and 2048, SM2.
bool IsImportableKey(const BlkAsymKeyTag &key)
{
    if (key.algorithm == KV_ASYM_ALG_RSA)
        return key.byteLen == 128 || key.byteLen == 256;
    return key.algorithm == KV_ASYM_ALG_SM2 && key.byteLen == kSm2Len;
}

uint32_t EnvelopeKind(const BlkAsymKeyTag &key)
{
    if (key.algorithm == KV_ASYM_ALG_SM2)
        return KV_ENVELOPE_KIND_SM2;
    return key.byteLen == 128 ? 0 : 1;
}

// What an older container is compared with: the imported certificate's
// issuer and serial number as they are encoded, and the imported public key.
struct Imported {
    Secret<BlkCertInfoTag> cert;
    const BlkAsymKeyTag *publicKey = nullptr;
};

KvResult ParseCert(const uint8_t *der, uint32_t len, Secret<BlkCertInfoTag> *info)
{
    KvResult rc = info->Alloc();
    if (rc == KV_OK)
        rc = KvCertParse(der, len, nullptr, 0, info->p);
    return rc;
}

bool SameBytes(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen)
{
    return a && b && aLen == bLen && memcmp(a, b, aLen) == 0;
}

// A big-endian number as bytes without its leading zeros.
void SkipLeadingZeros(const uint8_t **at, uint32_t *len)
{
    while (*len > 0 && **at == 0)
        ++*at, --*len;
}

// RSA modulus and public exponent, or SM2 X and Y.
bool SamePublicKey(const BlkAsymKeyTag &a, const BlkAsymKeyTag &b)
{
    if (a.algorithm != b.algorithm || a.byteLen != b.byteLen)
        return false;
    if (a.algorithm == KV_ASYM_ALG_SM2)
        return a.byteLen == kSm2Len && memcmp(a.body.sm2.x, b.body.sm2.x, kSm2Len) == 0 &&
               memcmp(a.body.sm2.y, b.body.sm2.y, kSm2Len) == 0;
    const BlkAsymRsaBody &ra = a.body.rsa, &rb = b.body.rsa;
    if (a.algorithm != KV_ASYM_ALG_RSA || a.byteLen == 0 || a.byteLen > sizeof(ra.modulus) ||
        ra.pubExpLen > sizeof(ra.pubExp) || rb.pubExpLen > sizeof(rb.pubExp) ||
        memcmp(ra.modulus, rb.modulus, a.byteLen) != 0)
        return false;
    const uint8_t *ea = ra.pubExp, *eb = rb.pubExp;
    uint32_t la = ra.pubExpLen, lb = rb.pubExpLen;
    SkipLeadingZeros(&ea, &la);
    SkipLeadingZeros(&eb, &lb);
    return la > 0 && la == lb && memcmp(ea, eb, la) == 0;
}

// What one key spec of an older container holds, as the replacement needs it.
struct Half {
    bool holdsSomething = false; // a key (with its certificate or waiting for one) or a certificate
    bool isImported = false;     // the imported certificate, or a certificate or key of the imported key
};

// Reads the key spec's public key and certificate when the container
// information says they are there; a read or parse failure is returned.
KvResult ReadHalf(uint32_t cnt, uint32_t keySpec, const BlkCntKeyInfoTag &info, const Imported &imported,
                  Half *out)
{
    *out = Half();
    out->holdsSomething = (info.u4Flags & (KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE | KV_CNT_KEY_CERT)) != 0;
    if (info.u4Flags & KV_CNT_KEY_PUBLIC) {
        Secret<BlkAsymKeyTag> key;
        KvResult rc = key.Alloc();
        if (rc == KV_OK)
            rc = SlotCntReadPubKey2(cnt, keySpec, key.p);
        if (rc != KV_OK)
            return rc;
        out->isImported = SamePublicKey(*key.p, *imported.publicKey);
    }
    if (!(info.u4Flags & KV_CNT_KEY_CERT))
        return KV_OK;
    uint32_t len = 0;
    KvResult rc = SlotCntReadCert(cnt, keySpec, nullptr, &len);
    if (rc != KV_OK)
        return rc;
    if (len == 0 || len > kCertMax)
        return KV_ERR_INVALID_DATA;
    Secret<uint8_t> der;
    Secret<BlkCertInfoTag> cert;
    rc = der.Alloc(len);
    if (rc == KV_OK)
        rc = SlotCntReadCert(cnt, keySpec, der.p, &len);
    if (rc == KV_OK)
        rc = ParseCert(der.p, len, &cert);
    if (rc != KV_OK)
        return rc;
    const BlkCertInfoTag &mine = *imported.cert.p, &theirs = *cert.p;
    out->isImported = out->isImported ||
                      (SameBytes(theirs.pu1Issuer, theirs.u4IssuerLen, mine.pu1Issuer, mine.u4IssuerLen) &&
                       SameBytes(theirs.pu1SerialNumber, theirs.u4SerialNumberLen, mine.pu1SerialNumber,
                                 mine.u4SerialNumberLen)) ||
                      SamePublicKey(theirs.blkPubKey, *imported.publicKey);
    return KV_OK;
}

// The user PIN of the token of the number, asked for in the library's dialog.
KvResult AskUserPin(uint32_t slot, const BlkTokenIdTag &token)
{
    BlkUiVerifyModeTag mode = {0, 0};
    return DialogOnToken(slot, token, [&] { return SlotUiVerifyPin(slot, kPinUser, &mode); });
}

// IsSameDn for one key spec; *wholeGone tells the caller that the container
// is no more, so its other key spec is not looked at.
KvResult ReplaceHalf(uint32_t slot, const BlkTokenIdTag &token, uint32_t cnt, uint32_t keySpec,
                     const Imported &imported, bool *wholeGone)
{
    *wholeGone = false;
    if (keySpec != kSpecSign && keySpec != kSpecExchange)
        return KV_ERR_PARAM;
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    KvResult rc = SlotCntGetInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    const bool sign = keySpec == kSpecSign;
    Half half, other;
    rc = ReadHalf(cnt, keySpec, sign ? info.blkSignKey : info.blkExchangeKey, imported, &half);
    if (rc != KV_OK || !half.isImported)
        return rc;
    rc = ReadHalf(cnt, sign ? kSpecExchange : kSpecSign, sign ? info.blkExchangeKey : info.blkSignKey,
                  imported, &other);
    if (rc != KV_OK)
        return rc;
    // Whatever else the other key spec holds stays: a pair with a certificate
    // of something else, or one still waiting for its certificate.
    const bool keepOther = other.holdsSomething && !other.isImported;
    rc = AskUserPin(slot, token);
    if (rc != KV_OK)
        return rc;
    rc = OnToken(slot, token,
                 [&] { return SlotCntDelete(cnt, keepOther ? keySpec | kDeleteParts : kDeleteContainer); });
    *wholeGone = rc == KV_OK && !keepOther;
    return rc;
}

// RSA: the PKCS#1 private key padded and enciphered with SM4 in ECB mode; the
// session key in a PKCS#1 type-2 block under the recipient's public key.
KvResult EnvelopeRsa(const BlkAsymKeyTag &key, const BlkAsymKeyTag &recipient, const uint8_t *sessionKey,
                     uint32_t sessionLen, uint32_t blockLen, Secret<uint8_t> *session, Secret<uint8_t> *pri)
{
    if (recipient.algorithm != KV_ASYM_ALG_RSA || recipient.byteLen != key.byteLen ||
        recipient.body.rsa.pubExpLen == 0 || recipient.body.rsa.pubExpLen > sizeof(recipient.body.rsa.pubExp))
        return KV_ERR_INVALID_DATA;
    Secret<uint8_t> der, padded;
    KvResult rc = der.Alloc(kRsaDerRoom);
    uint32_t derLen = kRsaDerRoom;
    if (rc == KV_OK)
        rc = KvDerEncodePriKey(&key, der.p, &derLen);
    uint32_t paddedLen = 0;
    if (rc == KV_OK)
        rc = KvPadding(der.p, derLen, KV_PAD_PKCS7, blockLen, nullptr, &paddedLen);
    if (rc == KV_OK && paddedLen > kRsaDerRoom + blockLen)
        rc = KV_ERR_DATA_LENGTH;
    if (rc == KV_OK)
        rc = padded.Alloc(paddedLen);
    if (rc == KV_OK)
        rc = KvPadding(der.p, derLen, KV_PAD_PKCS7, blockLen, padded.p, &paddedLen);
    if (rc == KV_OK)
        rc = pri->Alloc(paddedLen);
    uint32_t priLen = paddedLen;
    if (rc == KV_OK)
        rc = KvSymmEncEcb(KV_SYMM_SM4, sessionKey, padded.p, paddedLen, pri->p, &priLen);
    if (rc == KV_OK)
        pri->size = priLen;
    Secret<uint8_t> block;
    uint32_t modLen = recipient.byteLen, blockOut = modLen;
    if (rc == KV_OK)
        rc = block.Alloc(modLen);
    if (rc == KV_OK)
        rc = KvPadding(sessionKey, sessionLen, KV_PAD_PKCS1_TYPE2, modLen, block.p, &blockOut);
    if (rc == KV_OK)
        rc = session->Alloc(modLen);
    if (rc == KV_OK)
        rc = KvRsaEnc(modLen, recipient.body.rsa.modulus, recipient.body.rsa.pubExp,
                      recipient.body.rsa.pubExpLen, block.p, session->p);
    return rc;
}

// SM2: the private value enciphered with SM4 in ECB mode (no padding); the
// session key enciphered to the recipient's SM2 key (C1 || C3 || C2).
KvResult EnvelopeSm2(const BlkAsymKeyTag &key, const BlkAsymKeyTag &recipient, const uint8_t *sessionKey,
                     uint32_t sessionLen, Secret<uint8_t> *session, Secret<uint8_t> *pri)
{
    if (recipient.algorithm != KV_ASYM_ALG_SM2 || recipient.byteLen != kSm2Len)
        return KV_ERR_INVALID_DATA;
    KvResult rc = pri->Alloc(kSm2Len);
    uint32_t priLen = kSm2Len;
    if (rc == KV_OK)
        rc = KvSymmEncEcb(KV_SYMM_SM4, sessionKey, key.body.sm2.d, kSm2Len, pri->p, &priLen);
    if (rc == KV_OK)
        pri->size = priLen;
    uint32_t cipherLen = 0;
    if (rc == KV_OK)
        rc =
            KvSm2Enc(recipient.body.sm2.x, recipient.body.sm2.y, sessionKey, sessionLen, nullptr, &cipherLen);
    if (rc == KV_OK && cipherLen > key.byteLen + 96)
        rc = KV_ERR_DATA_LENGTH;
    if (rc == KV_OK)
        rc = session->Alloc(key.byteLen + 96);
    if (rc == KV_OK)
        rc = KvSm2Enc(recipient.body.sm2.x, recipient.body.sm2.y, sessionKey, sessionLen, session->p,
                      &cipherLen);
    if (rc == KV_OK)
        session->size = cipherLen;
    return rc;
}

// The SM2 public-key record of the key's private value, without that value.
KvResult Sm2PublicOf(const BlkAsymKeyTag &key, Secret<BlkAsymKeyTag> *pub)
{
    KvResult rc = pub->Alloc();
    if (rc == KV_OK)
        rc = KvSm2ExportPubKey(key.body.sm2.d, pub->p->body.sm2.x, pub->p->body.sm2.y);
    if (rc == KV_OK) {
        pub->p->algorithm = KV_ASYM_ALG_SM2;
        pub->p->byteLen = kSm2Len;
    }
    return rc;
}

// Steps on the new container: the generated signature pair that receives
// the envelope, the imported pair in the chosen key spec and its certificate.
KvResult FillContainer(uint32_t cnt, uint32_t keySpec, const BlkAsymKeyTag &key, const uint8_t *cert,
                       uint32_t certLen)
{
    KvResult rc = SlotCntGenKey(cnt, kSpecSign, key.algorithm, key.byteLen * 8, kKeyUsage, nullptr);
    if (rc == KV_OK)
        rc = ImportKeyPairEnveloped(cnt, keySpec, key);
    if (rc == KV_OK)
        rc = SlotCntWriteCert(cnt, keySpec, cert, certLen);
    return rc;
}

// Lists the application's containers into *handles (kContainerRoom entries).
KvResult ListContainers(uint32_t app, Secret<uint32_t> *handles, uint32_t *count)
{
    *count = kContainerRoom;
    KvResult rc = handles->Alloc(kContainerRoom * sizeof(uint32_t));
    if (rc == KV_OK)
        rc = SlotCntList(app, handles->p, count);
    if (rc == KV_OK && *count > kContainerRoom)
        rc = KV_ERR_INVALID_DATA;
    return rc;
}

// What older containers hold of the imported pair goes. They are listed
// now, after the new container was made: the room hook of SlotCntCreate may
// have deleted containers, and the new one may have taken the handle of one
// of them, so a list taken before would name the new container as an old
// one. A container that cannot be read or deleted stays as it is.
void ReplaceOlder(uint32_t slot, const BlkTokenIdTag &token, uint32_t app, uint32_t made,
                  const Imported &imported)
{
    Secret<uint32_t> handles;
    uint32_t count = 0;
    if (ListContainers(app, &handles, &count) != KV_OK)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (SlotHandleCnt(handles.p[i]) == SlotHandleCnt(made))
            continue;
        bool wholeGone = false;
        ReplaceHalf(slot, token, handles.p[i], kSpecSign, imported, &wholeGone);
        if (!wholeGone)
            ReplaceHalf(slot, token, handles.p[i], kSpecExchange, imported, &wholeGone);
    }
}

// The import counts only when the new container still holds the imported
// pair with its certificate in the key spec.
KvResult CheckImported(uint32_t cnt, uint32_t keySpec, const Imported &imported)
{
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    KvResult rc = SlotCntGetInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    const BlkCntKeyInfoTag &pair = keySpec == kSpecSign ? info.blkSignKey : info.blkExchangeKey;
    const uint32_t needed = KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE | KV_CNT_KEY_CERT;
    if ((pair.u4Flags & needed) != needed)
        return KV_ERR_NOT_FOUND;
    Half half;
    rc = ReadHalf(cnt, keySpec, pair, imported, &half);
    if (rc == KV_OK && !half.isImported)
        rc = KV_ERR_NOT_FOUND;
    return rc;
}

// Steps on the token, the application open. The PIN dialog opens only while
// the slot holds the token of the number; the new container is made and
// filled in one hold of the slot, begun only when the dialog has ended and
// the slot still holds that token.
KvResult ImportIntoApp(uint32_t slot, const BlkTokenIdTag &token, uint32_t app, uint32_t keySpec,
                       const BlkAsymKeyTag &key, const uint8_t *cert, uint32_t certLen,
                       const Imported &imported)
{
    KvResult rc = AskUserPin(slot, token);
    if (rc != KV_OK)
        return rc;
    char name[kUuidRoom];
    uint32_t made = KvGenUuid(name, sizeof(name));
    if (made != 1)
        return made ? made : KV_ERR_PARAM;
    uint32_t cnt = 0;
    rc = OnToken(slot, token, [&] {
        KvResult step = SlotCntCreate(app, name, &cnt);
        if (step != KV_OK)
            return step;
        step = FillContainer(cnt, keySpec, key, cert, certLen);
        // Nothing of a failed import stays on the token.
        if (step != KV_OK)
            SlotCntDelete(cnt, kDeleteContainer);
        return step;
    });
    if (rc != KV_OK)
        return rc;
    ReplaceOlder(slot, token, app, cnt, imported);
    return CheckImported(cnt, keySpec, imported);
}

} // namespace

KvResult ImportKeyPairEnveloped(uint32_t cnt, uint32_t keySpec, const BlkAsymKeyTag &key)
{
    if ((keySpec != kSpecSign && keySpec != kSpecExchange) || !IsImportableKey(key))
        return KV_ERR_PARAM;
    Secret<BlkAsymKeyTag> recipient, sm2Pub;
    KvResult rc = recipient.Alloc();
    if (rc == KV_OK)
        rc = SlotCntReadPubKey2(cnt, kSpecSign, recipient.p);
    if (rc == KV_OK && key.algorithm == KV_ASYM_ALG_SM2)
        rc = Sm2PublicOf(key, &sm2Pub);
    uint32_t blockLen = 0, keyLen = 0;
    if (rc == KV_OK)
        rc = KvSymmGetInfo(KV_SYMM_SM4, &blockLen, &keyLen);
    if (rc == KV_OK && (keyLen == 0 || keyLen > kSessionRoom || blockLen == 0))
        rc = KV_ERR_PARAM;
    uint8_t sessionKey[kSessionRoom];
    if (rc == KV_OK)
        rc = KvGetRand(sessionKey, keyLen);
    Secret<uint8_t> session, pri;
    if (rc == KV_OK)
        rc = key.algorithm == KV_ASYM_ALG_RSA
                 ? EnvelopeRsa(key, *recipient.p, sessionKey, keyLen, blockLen, &session, &pri)
                 : EnvelopeSm2(key, *recipient.p, sessionKey, keyLen, &session, &pri);
    KvMemSafeClear(sessionKey, sizeof(sessionKey));
    if (rc != KV_OK)
        return rc;
    BlkEnvelopedKeyTag envelope;
    memset(&envelope, 0, sizeof(envelope));
    envelope.u4Selector = kEnvelopeSm4Ecb;
    envelope.u4Kind = EnvelopeKind(key);
    envelope.pu1SessionKey = session.p;
    envelope.u4SessionKeyLen = session.size;
    envelope.pu1PriKey = pri.p;
    envelope.u4PriKeyLen = pri.size;
    return SlotCntEnvImportAsymKey2(cnt, keySpec, kImportMode, &envelope, sm2Pub.p);
}

KvResult ImportPfxCert(uint32_t slot, const char *path, const char *password, uint32_t certType)
{
    return ImportPfxCert(slot, ReadTokenId(slot), path, password, certType);
}

KvResult ImportPfxCert(uint32_t slot, const BlkTokenIdTag &token, const char *path, const char *password,
                       uint32_t certType)
{
    uint32_t keySpec = certType == KV_IMPORT_SIGNATURE ? kSpecSign : kSpecExchange;
    if (!path || !*path || strnlen(path, kPathRoom) >= kPathRoom)
        return KV_IMPORT_NO_FILE;
    if (!password || !*password)
        return KV_IMPORT_NO_PASSWORD;
    Secret<BlkAsymKeyTag> key;
    KvResult rc = key.Alloc();
    uint32_t certLen = 0;
    if (rc == KV_OK)
        rc = KvPfxParse(path, password, key.p, nullptr, &certLen);
    if (rc == KV_OK && (certLen == 0 || certLen > kCertMax))
        rc = KV_ERR_INVALID_DATA;
    Secret<uint8_t> cert;
    if (rc == KV_OK)
        rc = cert.Alloc(certLen);
    if (rc == KV_OK)
        rc = KvPfxParse(path, password, key.p, cert.p, &certLen);
    Imported imported;
    if (rc == KV_OK)
        rc = ParseCert(cert.p, certLen, &imported.cert);
    // Only keys the token takes enveloped go further: nothing is created for others.
    if (rc == KV_OK && !IsImportableKey(*key.p))
        rc = KV_ERR_PARAM;
    if (rc != KV_OK)
        return rc;
    Secret<BlkAsymKeyTag> sm2Pub;
    if (key.p->algorithm == KV_ASYM_ALG_SM2 && (rc = Sm2PublicOf(*key.p, &sm2Pub)) != KV_OK)
        return rc;
    // The RSA record carries its public part beside the private one.
    imported.publicKey = sm2Pub.p ? sm2Pub.p : key.p;
    // The application is opened on the token of the number only: nothing
    // reaches another token that took the slot, not even the PIN dialog.
    uint32_t app = 0;
    rc = OnToken(slot, token, [&] { return SlotAppOpen(slot, KV_IMPORT_APP_NAME, &app); });
    if (rc != KV_OK)
        return rc;
    rc = ImportIntoApp(slot, token, app, keySpec, *key.p, cert.p, certLen, imported);
    // The handle is closed on its own token only: in another token's
    // context it would name that token's opening of the same application.
    OnToken(slot, token, [&] { return SlotAppClose(app); });
    return rc;
}

KvResult IsSameDn(uint32_t slot, uint32_t cnt, uint32_t keySpec, const uint8_t *cert, uint32_t certLen,
                  const BlkAsymKeyTag *publicKey)
{
    if (!cert || certLen == 0 || certLen > kCertMax || !publicKey)
        return KV_ERR_PARAM;
    Imported imported;
    imported.publicKey = publicKey;
    KvResult rc = ParseCert(cert, certLen, &imported.cert);
    bool wholeGone = false;
    return rc == KV_OK ? ReplaceHalf(slot, ReadTokenId(slot), cnt, keySpec, imported, &wholeGone) : rc;
}

} // namespace korvane
