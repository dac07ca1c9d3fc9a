// A certification authority made up on the spot, so that a web page can try
// the whole enrolment without a real one: every call generates a new
// authority key, issues the signature certificate for a PKCS#10 request and,
// for a double-certificate request, an encryption key pair of its own with
// its certificate, enveloped to the request's temporary key. All in software.
#include "ctrl_internal.h"
#include "ctrl_secret.h"
#include "kvconfig.h"

#include <stdio.h>
#include <string.h>

namespace {

// The company's full name in the edition of the build.
constexpr uint32_t kCfgIdCompanyName = 0x00010007u;
constexpr uint32_t kCompanyNameRoom = 256;
constexpr uint32_t kUsageBoth = 3, kUsageSign = 2, kUsageEncrypt = 1;
constexpr uint32_t kSm2Part = 32;
constexpr uint32_t kRsaPriKeyRoom = 4096;
constexpr uint32_t kMaxBlock = 16;
constexpr uint32_t kMaxSessionKey = 32;

// "OU=<company>,CN=Test Root Authority".
KvResult IssuerDn(char *szOut, uint32_t u4Size)
{
    BlkCfgHandleTag *config = nullptr;
    KvResult rv = KvCfgInit(KvConfigData(), KvConfigDataLen(), &config);
    if (rv != KV_OK)
        return rv;
    // The name in English, whatever the language of the system.
    config->u1Column = KV_CFG_COLUMN_ENGLISH;
    char company[kCompanyNameRoom];
    uint32_t len = sizeof(company);
    rv = KvCfgGetString(config, kCfgIdCompanyName, company, &len);
    KvCfgRelease(config);
    if (rv != KV_OK)
        return rv;
    company[sizeof(company) - 1] = '\0';
    int written = snprintf(szOut, u4Size, "OU=%s,CN=Test Root Authority", company);
    return written > 0 && static_cast<uint32_t>(written) < u4Size ? KV_OK : KV_ERR_DATA_LENGTH;
}

// A fresh key pair of the algorithm and size of the given key.
KvResult GenerateLike(const BlkAsymKeyTag &like, BlkAsymKeyTag *key)
{
    memset(key, 0, sizeof(*key));
    key->algorithm = like.algorithm;
    key->byteLen = like.byteLen;
    return KvAsymGenKeyPair(key);
}

// Zeroes the length words that are given.
void ClearLengths(uint32_t *a, uint32_t *b, uint32_t *c)
{
    uint32_t *lengths[] = {a, b, c};
    for (uint32_t *len : lengths)
        if (len != nullptr)
            *len = 0;
}

// The private key of the envelope: RSA as the padded DER RSAPrivateKey, SM2
// as the private value followed by X and Y; the parts that the cipher
// encrypts are the first *pu4EncLen bytes.
KvResult EnvelopePlain(const BlkAsymKeyTag &pair, uint32_t u4Block, Secret<uint8_t> *plain,
                       uint32_t *pu4EncLen)
{
    if (pair.algorithm == KV_ASYM_ALG_SM2) {
        KvResult rv = plain->Alloc(3 * kSm2Part);
        if (rv != KV_OK)
            return rv;
        memcpy(plain->p, pair.body.sm2.d, kSm2Part);
        memcpy(plain->p + kSm2Part, pair.body.sm2.x, kSm2Part);
        memcpy(plain->p + 2 * kSm2Part, pair.body.sm2.y, kSm2Part);
        *pu4EncLen = kSm2Part;
        return KV_OK;
    }
    Secret<uint8_t> der;
    KvResult rv = der.Alloc(kRsaPriKeyRoom);
    uint32_t derLen = kRsaPriKeyRoom;
    if (rv == KV_OK)
        rv = KvDerEncodePriKey(&pair, der.p, &derLen);
    uint32_t paddedLen = 0;
    if (rv == KV_OK)
        rv = KvPadding(der.p, derLen, KV_PAD_PKCS7, u4Block, nullptr, &paddedLen);
    if (rv == KV_OK)
        rv = plain->Alloc(paddedLen);
    if (rv == KV_OK)
        rv = KvPadding(der.p, derLen, KV_PAD_PKCS7, u4Block, plain->p, &paddedLen);
    *pu4EncLen = paddedLen;
    return rv;
}

} // namespace

KvResult KvGMEnvelopData(const BlkAsymKeyTag *pRecipient, uint32_t u4Symm, const BlkAsymKeyTag *pKeyPair,
                         uint8_t *pu1EncSessionKey, uint32_t *pu4EncSessionKeyLen, uint8_t **ppu1EncPriKey,
                         uint32_t *pu4EncPriKeyLen)
{
    if (pRecipient == nullptr || pKeyPair == nullptr || pu1EncSessionKey == nullptr ||
        pu4EncSessionKeyLen == nullptr || ppu1EncPriKey == nullptr || pu4EncPriKeyLen == nullptr)
        return KV_ERR_PARAM;
    *ppu1EncPriKey = nullptr;
    const bool rsa = pRecipient->algorithm == KV_ASYM_ALG_RSA;
    const bool sm2 = pRecipient->algorithm == KV_ASYM_ALG_SM2;
    // The SM2 layout only carries an SM2 key pair.
    if (!rsa && !(sm2 && pKeyPair->algorithm == KV_ASYM_ALG_SM2 && pKeyPair->byteLen == kSm2Part))
        return KV_ERR_PARAM;
    uint32_t block = 0, keyLen = 0;
    KvResult rv = KvSymmGetInfo(u4Symm, &block, &keyLen);
    if (rv != KV_OK)
        return rv;
    if (block == 0 || block > kMaxBlock || keyLen == 0 || keyLen > kMaxSessionKey ||
        (sm2 && kSm2Part % block != 0))
        return KV_ERR_PARAM;
    uint8_t session[kMaxSessionKey];
    rv = KvGetRand(session, keyLen);

    // The session key to the recipient.
    uint8_t wrapped[KV_CTRL_ENV_SESSION_KEY_ROOM + KV_SM2_CIPHER_OVERHEAD];
    uint32_t wrappedLen = sizeof(wrapped);
    if (rv == KV_OK && rsa) {
        const uint32_t modLen = pRecipient->byteLen;
        uint8_t padded[512];
        if (modLen < keyLen + 11 || modLen > sizeof(padded))
            rv = KV_ERR_PARAM;
        uint32_t paddedLen = modLen;
        if (rv == KV_OK)
            rv = KvPadding(session, keyLen, KV_PAD_PKCS1_TYPE2, modLen, padded, &paddedLen);
        if (rv == KV_OK)
            rv = KvAsymEnc(pRecipient, padded, paddedLen, wrapped, &wrappedLen);
        KvMemSafeClear(padded, sizeof(padded));
    } else if (rv == KV_OK) {
        rv = KvSm2Enc(pRecipient->body.sm2.x, pRecipient->body.sm2.y, session, keyLen, wrapped, &wrappedLen);
    }

    // The private key under the session key.
    Secret<uint8_t> plain;
    uint32_t encLen = 0;
    if (rv == KV_OK)
        rv = EnvelopePlain(*pKeyPair, block, &plain, &encLen);
    if (rv == KV_OK)
        rv = KvSymmEncEcb(u4Symm, session, plain.p, encLen, plain.p, &encLen);
    KvMemSafeClear(session, sizeof(session));
    if (rv == KV_OK)
        rv = KvGetReturnData(wrapped, wrappedLen, pu1EncSessionKey, pu4EncSessionKeyLen);
    if (rv == KV_OK)
        rv = KvMemAlloc(reinterpret_cast<void **>(ppu1EncPriKey), plain.p, plain.size);
    if (rv == KV_OK)
        *pu4EncPriKeyLen = plain.size;
    return rv;
}

KvResult KvCtrlIssueCert(const uint8_t *pu1P10, uint32_t u4P10Len, uint8_t *pu1SignCert,
                         uint32_t *pu4SignCertLen, uint8_t *pu1EncSessionKey, uint32_t *pu4EncSessionKeyLen,
                         uint8_t *pu1EncPriKey, uint32_t *pu4EncPriKeyLen, uint8_t *pu1EncCert,
                         uint32_t *pu4EncCertLen)
{
    if (pu1P10 == nullptr || pu4SignCertLen == nullptr)
        return KV_ERR_PARAM;
    // Subject key, temporary key, authority key, encryption key pair.
    Secret<uint8_t> keys;
    KvResult rv = keys.Alloc(4 * sizeof(BlkAsymKeyTag));
    if (rv != KV_OK)
        return rv;
    BlkAsymKeyTag *subjectKey = reinterpret_cast<BlkAsymKeyTag *>(keys.p);
    BlkAsymKeyTag *tempKey = subjectKey + 1, *caKey = subjectKey + 2, *encKey = subjectKey + 3;
    char dn[KV_CTRL_DN_SIZE];
    uint32_t dnSize = sizeof(dn);
    rv = KvP10ParseRequest(pu1P10, u4P10Len, subjectKey, tempKey, dn, &dnSize);
    if (rv != KV_OK)
        return rv;
    const bool isDouble = tempKey->algorithm != 0;
    if (isDouble &&
        (pu4EncSessionKeyLen == nullptr || pu4EncPriKeyLen == nullptr || pu4EncCertLen == nullptr))
        return KV_ERR_PARAM;
    char issuer[KV_CTRL_DN_SIZE];
    rv = IssuerDn(issuer, sizeof(issuer));
    if (rv == KV_OK)
        rv = GenerateLike(*subjectKey, caKey);
    if (rv == KV_OK)
        rv = KvCaSetParam(caKey, issuer, static_cast<uint32_t>(strlen(issuer)));
    if (rv == KV_OK)
        rv = KvCertConstruct(subjectKey, dn, static_cast<uint32_t>(strlen(dn)),
                             isDouble ? kUsageSign : kUsageBoth, pu1SignCert, pu4SignCertLen);
    if (rv != KV_OK || !isDouble) {
        if (rv == KV_OK)
            ClearLengths(pu4EncSessionKeyLen, pu4EncPriKeyLen, pu4EncCertLen);
        return rv;
    }
    // The encryption key pair is a key pair of its own, not the authority's.
    rv = GenerateLike(*subjectKey, encKey);
    uint8_t wrapped[KV_CTRL_ENV_SESSION_KEY_ROOM];
    uint32_t wrappedLen = sizeof(wrapped);
    uint8_t *encPri = nullptr;
    uint32_t encPriLen = 0;
    if (rv == KV_OK)
        rv = KvGMEnvelopData(tempKey, KV_SYMM_SM4, encKey, wrapped, &wrappedLen, &encPri, &encPriLen);
    if (rv == KV_OK)
        rv = KvGetReturnData(wrapped, wrappedLen, pu1EncSessionKey, pu4EncSessionKeyLen);
    if (rv == KV_OK)
        rv = KvGetReturnData(encPri, encPriLen, pu1EncPriKey, pu4EncPriKeyLen);
    char encDn[KV_CTRL_DN_SIZE + KV_CTRL_ENC_DN_EXTRA];
    if (rv == KV_OK)
        rv = CtrlEncCertDn(dn, encDn, sizeof(encDn));
    if (rv == KV_OK)
        rv = KvCertConstruct(encKey, encDn, static_cast<uint32_t>(strlen(encDn)), kUsageEncrypt, pu1EncCert,
                             pu4EncCertLen);
    KvMemFree(reinterpret_cast<void **>(&encPri));
    return rv;
}
