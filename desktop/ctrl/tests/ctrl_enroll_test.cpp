// Enrolment through the control API on virtual tokens of both types: key
// generation, the request signed on the token and checked by openssl, the
// test authority's certificates and envelope imported into the container,
// and what the token then signs and decrypts checked with OpenSSL.
#include "ctrl_vtoken_fixture.h"
#include "model/card_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ctrltest {
namespace {

using vt::Bytes;

constexpr uint32_t kHashSha256 = 0x80000003u;
constexpr uint32_t kHashSm3 = 0x80000006u;
constexpr uint32_t kHashMd5Sha1 = 0x80000007u;
constexpr uint32_t kKeyLimit = 1;
constexpr uint32_t kSpecExchange = 1;
constexpr uint32_t kSpecSign = 2;
constexpr uint32_t kDeleteContainer = 0x33;

bool IsSm2Type(uint32_t type) { return type == 2 || type == 5; }
bool IsDoubleType(uint32_t type) { return type >= 3; }

// Writes bytes to a new temporary file; its path.
std::string TempFile(const Bytes &data)
{
    char path[] = "/tmp/ctrl_enroll_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ssize_t(data.size()), write(fd, data.data(), data.size()));
    close(fd);
    return path;
}

// Runs a shell command; its exit status and standard output.
int RunCommand(const std::string &cmd, Bytes *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out != nullptr)
            out->insert(out->end(), buf, buf + n);
    return pclose(p);
}

struct X509Ptr {
    X509 *p;
    explicit X509Ptr(const Bytes &der)
    {
        const unsigned char *at = der.data();
        p = d2i_X509(nullptr, &at, long(der.size()));
    }
    ~X509Ptr() { X509_free(p); }
};

// r || s as the DER SEQUENCE of two INTEGERs.
Bytes Sm2SigToDer(const Bytes &rs)
{
    Bytes body;
    for (size_t half = 0; half < 2; ++half) {
        Bytes v(rs.begin() + long(32 * half), rs.begin() + long(32 * half + 32));
        while (v.size() > 1 && v[0] == 0 && v[1] < 0x80)
            v.erase(v.begin());
        if (v[0] & 0x80)
            v.insert(v.begin(), 0);
        body.push_back(0x02);
        body.push_back(uint8_t(v.size()));
        body.insert(body.end(), v.begin(), v.end());
    }
    Bytes der = {0x30, uint8_t(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// What one enrolment produced.
struct Enrolled {
    Bytes signCert, encCert, session, priv;
    std::string dn;
};

class CtrlEnrollTest : public CtrlTokenTest {
protected:
    // A token of the type with the RSA key pool on and the user PIN cached.
    std::string AddToken(uint32_t tokenType, uint32_t *id = nullptr)
    {
        std::string serial = Serial(tokenType == 1 ? "1A" : "T2");
        uint32_t dev = 0;
        if (tokenType == 1) {
            dev = AddType1(serial);
            Card(dev, "rsa-pool on=1");
        } else {
            dev = AddType2(serial, [this](uint32_t d) { Card(d, "rsa-pool on=1"); });
        }
        if (id != nullptr)
            *id = dev;
        EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), KV_CTRL_PIN_USER, kUserPin));
        return serial;
    }

    // Generation, request, authority; the import is left to the caller.
    void Request(const std::string &serial, uint32_t type, const std::string &dn, Enrolled *out)
    {
        out->dn = dn;
        uint8_t sign[600], wrap[600];
        uint32_t signLen = sizeof(sign), wrapLen = sizeof(wrap);
        ASSERT_EQ(KV_OK, KvCtrlGenKeyPair(serial.c_str(), type, kKeyLimit, sign, &signLen, wrap, &wrapLen));
        if (IsDoubleType(type))
            EXPECT_EQ(Bytes(sign, sign + signLen), Bytes(wrap, wrap + wrapLen))
                << "the wrapping key is the new key";
        else
            EXPECT_EQ(0u, wrapLen);
        if (IsSm2Type(type)) {
            EXPECT_EQ(65u, signLen);
            EXPECT_EQ(0x04, sign[0]);
        }
        uint8_t info[2048];
        uint32_t infoLen = sizeof(info);
        ASSERT_EQ(KV_OK, KvCtrlConstructCertRequestInfo(type, dn.c_str(), sign, signLen, wrap, wrapLen, info,
                                                        &infoLen));
        // The last generated key signs without a DN; a size query signs nothing.
        const uint32_t hash = IsSm2Type(type) ? kHashSm3 : kHashSha256;
        uint32_t sigLen = 0;
        ASSERT_EQ(KV_OK, KvCtrlSignData(nullptr, hash, info, infoLen, nullptr, &sigLen));
        EXPECT_EQ(IsSm2Type(type) ? 64u : (type == 1 || type == 4 ? 256u : 128u), sigLen);
        uint8_t sig[512];
        sigLen = sizeof(sig);
        ASSERT_EQ(KV_OK, KvCtrlSignData(nullptr, hash, info, infoLen, sig, &sigLen));
        uint8_t p10[4096];
        uint32_t p10Len = sizeof(p10);
        ASSERT_EQ(KV_OK, KvCtrlConstructP10(info, infoLen, sig, sigLen, hash, p10, &p10Len));
        // openssl loads a single request; a double one carries its temporary
        // key in an attribute whose value is not wrapped in a SET, which the
        // openssl parser refuses, so its signature is checked with the
        // certificate's key below.
        if (!IsDoubleType(type)) {
            std::string path = TempFile(Bytes(p10, p10 + p10Len));
            std::string opt = IsSm2Type(type) ? " -vfyopt distid:1234567812345678" : "";
            Bytes said;
            EXPECT_EQ(0, RunCommand("openssl req -inform DER -in " + path + " -verify -noout" + opt + " 2>&1",
                                    &said))
                << "openssl verifies the request of type " << type << ": "
                << std::string(said.begin(), said.end());
            unlink(path.c_str());
        }
        uint8_t signCert[4096], session[512], priv[4096], encCert[4096];
        uint32_t signCertLen = sizeof(signCert), sessionLen = sizeof(session), privLen = sizeof(priv),
                 encCertLen = sizeof(encCert);
        ASSERT_EQ(KV_OK, KvCtrlIssueCert(p10, p10Len, signCert, &signCertLen, session, &sessionLen, priv,
                                         &privLen, encCert, &encCertLen));
        out->signCert.assign(signCert, signCert + signCertLen);
        out->session.assign(session, session + sessionLen);
        out->priv.assign(priv, priv + privLen);
        out->encCert.assign(encCert, encCert + encCertLen);
        EXPECT_EQ(IsDoubleType(type), !out->encCert.empty());
        ExpectRequestSignedBy(Bytes(p10, p10 + p10Len), out->signCert, type);
    }
    // The request's signature over its request info verifies with OpenSSL
    // under the key of the issued certificate.
    static void ExpectRequestSignedBy(const Bytes &p10, const Bytes &cert, uint32_t type)
    {
        // SEQUENCE { info, algorithm, BIT STRING }, lengths in at most two bytes.
        auto tlv = [&](size_t at, size_t *header, size_t *body) {
            size_t n = p10[at + 1];
            *header = 2;
            if (n & 0x80) {
                *header += n & 0x7F;
                n = 0;
                for (size_t i = 0; i < (p10[at + 1] & 0x7Fu); ++i)
                    n = n << 8 | p10[at + 2 + i];
            }
            *body = n;
        };
        size_t h = 0, n = 0, ih = 0, in = 0, ah = 0, an = 0, sh = 0, sn = 0;
        tlv(0, &h, &n);
        tlv(h, &ih, &in);
        const size_t alg = h + ih + in;
        tlv(alg, &ah, &an);
        const size_t bits = alg + ah + an;
        tlv(bits, &sh, &sn);
        ASSERT_EQ(p10.size(), bits + sh + sn);
        Bytes info(p10.begin() + long(h), p10.begin() + long(h + ih + in));
        Bytes sig(p10.begin() + long(bits + sh + 1), p10.end());
        X509Ptr x(cert);
        ASSERT_NE(nullptr, x.p);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestVerifyInit_ex(md, &pctx, IsSm2Type(type) ? "SM3" : "SHA256", nullptr, nullptr,
                                             X509_get0_pubkey(x.p), nullptr));
        if (IsSm2Type(type))
            ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16));
        EXPECT_EQ(1, EVP_DigestVerify(md, sig.data(), sig.size(), info.data(), info.size()))
            << "the request of type " << type;
        EVP_MD_CTX_free(md);
    }
    KvResult Import(const Enrolled &e)
    {
        auto ptr = [](const Bytes &b) { return b.empty() ? nullptr : b.data(); };
        return KvCtrlImportCert(e.signCert.data(), uint32_t(e.signCert.size()), ptr(e.session),
                                uint32_t(e.session.size()), ptr(e.priv), uint32_t(e.priv.size()),
                                ptr(e.encCert), uint32_t(e.encCert.size()));
    }

    static Bytes ReadCert(const std::string &dn, uint32_t usage)
    {
        uint8_t cert[4096];
        uint32_t len = sizeof(cert);
        if (KvCtrlReadCert(dn.c_str(), usage, cert, &len) != KV_OK)
            return {};
        return Bytes(cert, cert + len);
    }

    // The container handle whose certificate of the key spec is this one.
    uint32_t ContainerOf(const Bytes &cert, uint32_t spec)
    {
        for (uint32_t slot : Slots()) {
            uint32_t handles[32], count = 32;
            if (slot_->SlotCntList(slot, handles, &count) != KV_OK)
                continue;
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t buf[4096];
                uint32_t len = sizeof(buf);
                if (slot_->SlotCntReadCert(handles[i], spec, buf, &len) == KV_OK &&
                    Bytes(buf, buf + len) == cert)
                    return handles[i];
            }
        }
        return 0;
    }
    // The container names of the token (its first slot application).
    std::set<std::string> ContainerNames(uint32_t slot)
    {
        char names[4096];
        uint32_t len = sizeof(names);
        if (slot_->SlotCntListName(slot, names, &len) != KV_OK)
            return {"<failed>"};
        std::vector<std::string> list = SplitList(names, len);
        return std::set<std::string>(list.begin(), list.end());
    }

    // The exchange key decrypts what OpenSSL encrypted to the encryption certificate.
    void ExpectExchangeKeyDecrypts(const Enrolled &e)
    {
        uint32_t cnt = ContainerOf(e.encCert, kSpecExchange);
        ASSERT_NE(0u, cnt);
        X509Ptr cert(e.encCert);
        EVP_PKEY *key = X509_get0_pubkey(cert.p);
        const Bytes plain = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', 'd'};
        Bytes cipher;
        if (EVP_PKEY_is_a(key, "SM2")) {
            size_t len = 0;
            ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len));
            Bytes point(len);
            ASSERT_EQ(1,
                      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), len, &len));
            ASSERT_TRUE(vt::Sm2Encrypt(Bytes(point.begin() + 1, point.end()), plain, cipher));
        } else {
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
            size_t len = 0;
            ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
            ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()));
            cipher.resize(len);
            ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, cipher.data(), &len, plain.data(), plain.size()));
            EVP_PKEY_CTX_free(ctx);
        }
        uint8_t out[512];
        uint32_t outLen = sizeof(out);
        ASSERT_EQ(KV_OK, slot_->SlotCntDec(cnt, kSpecExchange, 1, cipher.data(), uint32_t(cipher.size()), out,
                                           &outLen));
        EXPECT_EQ(plain, Bytes(out, out + outLen));
    }

    // Signatures by DN: MD5 and SHA-1 together without a DigestInfo (RSA,
    // through openssl pkeyutl); SM2 with SM3 through EVP_DigestVerify; both
    // through KvCtrlVerifySignature, which refuses one flipped bit.
    void ExpectSignaturesVerify(const Enrolled &e, uint32_t type)
    {
        const Bytes abc = {'a', 'b', 'c'};
        uint8_t sig[512];
        uint32_t sigLen = sizeof(sig);
        const uint32_t hash = IsSm2Type(type) ? kHashSm3 : kHashSha256;
        ASSERT_EQ(KV_OK, KvCtrlSignData(e.dn.c_str(), hash, abc.data(), 3, sig, &sigLen));
        Bytes signature(sig, sig + sigLen);
        const Bytes &cert = e.signCert;
        EXPECT_EQ(KV_OK, KvCtrlVerifySignature(cert.data(), uint32_t(cert.size()), hash, abc.data(), 3,
                                               signature.data(), sigLen));
        signature[sigLen / 2] ^= 0x01;
        EXPECT_EQ(KV_ERR_VERIFY, KvCtrlVerifySignature(cert.data(), uint32_t(cert.size()), hash, abc.data(),
                                                       3, signature.data(), sigLen));
        X509Ptr x(cert);
        if (IsSm2Type(type)) {
            Bytes der = Sm2SigToDer(Bytes(sig, sig + sigLen));
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_PKEY_CTX *pctx = nullptr;
            ASSERT_EQ(1, EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, X509_get0_pubkey(x.p),
                                                 nullptr));
            ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16));
            EXPECT_EQ(1, EVP_DigestVerify(md, der.data(), der.size(), abc.data(), 3));
            EVP_MD_CTX_free(md);
            return;
        }
        sigLen = sizeof(sig);
        ASSERT_EQ(KV_OK, KvCtrlSignData(e.dn.c_str(), kHashMd5Sha1, abc.data(), 3, sig, &sigLen));
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x.p);
        char *pem = nullptr;
        long pemLen = BIO_get_mem_data(bio, &pem);
        std::string certPath = TempFile(Bytes(pem, pem + pemLen));
        BIO_free(bio);
        std::string sigPath = TempFile(Bytes(sig, sig + sigLen));
        Bytes recovered;
        EXPECT_EQ(0, RunCommand("openssl pkeyutl -verifyrecover -certin -inkey " + certPath + " -in " +
                                    sigPath + " 2>/dev/null",
                                &recovered));
        EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72A9993E364706816ABA3E25717850C26C9CD0D89D",
                  vt::ToHex(recovered));
        unlink(certPath.c_str());
        unlink(sigPath.c_str());
    }
};

// First in the program: no key has been generated in this process yet.
TEST_F(CtrlEnrollTest, SignWithoutDnOrGeneratedKeyIsRefusedByTheTokenLibrary)
{
    AddToken(2);
    const uint8_t msg[] = {1, 2, 3};
    uint32_t hash = 0;
    const KvResult invalidSlot = slot_->SlotHashInit(0, kHashSm3, &hash);
    ASSERT_NE(KV_OK, invalidSlot);
    uint8_t sig[128];
    uint32_t sigLen = sizeof(sig);
    EXPECT_EQ(invalidSlot, KvCtrlSignData(nullptr, kHashSm3, msg, 3, sig, &sigLen));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlSignData(nullptr, kHashSm3, nullptr, 3, sig, &sigLen));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlSignData(nullptr, kHashSm3, msg, 3, sig, nullptr));
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvCtrlSignData("CN=Nobody", kHashSm3, msg, 3, sig, &sigLen));
}

TEST_F(CtrlEnrollTest, WholeEnrolmentOfEveryCertificateTypeOnBothTokenTypes)
{
    for (uint32_t tokenType : {1u, 2u}) {
        std::string serial = AddToken(tokenType);
        for (uint32_t type = 0; type < 6; ++type) {
            SCOPED_TRACE("token type " + std::to_string(tokenType) + ", certificate type " +
                         std::to_string(type));
            Enrolled e;
            const std::string dn = "CN=User" + std::to_string(tokenType) + std::to_string(type) + ",O=Org";
            Request(serial, type, dn, &e);
            ASSERT_EQ(KV_OK, Import(e));
            EXPECT_EQ(e.signCert, ReadCert(dn, 1));
            if (!IsDoubleType(type)) {
                ExpectSignaturesVerify(e, type);
                continue;
            }
            const std::string encDn =
                "CN=User" + std::to_string(tokenType) + std::to_string(type) + " enc,O=Org";
            EXPECT_EQ(e.encCert, ReadCert(encDn, 0));
            EXPECT_EQ(ContainerOf(e.signCert, kSpecSign), ContainerOf(e.encCert, kSpecExchange));
            ExpectExchangeKeyDecrypts(e);
            ExpectSignaturesVerify(e, type);
        }
        Ok("reset");
        WaitForSerials({});
    }
}

TEST_F(CtrlEnrollTest, SignatureSizeQueryReachesNoSigningCommand)
{
    uint32_t id = 0;
    std::string serial = AddToken(2, &id);
    uint8_t key[600];
    uint32_t keyLen = sizeof(key);
    ASSERT_EQ(KV_OK, KvCtrlGenKeyPair(serial.c_str(), 2, kKeyLimit, key, &keyLen, nullptr, nullptr));
    const uint8_t msg[] = {'m'};
    ClearCommands(id);
    uint32_t sigLen = 0;
    ASSERT_EQ(KV_OK, KvCtrlSignData(nullptr, kHashSm3, msg, 1, nullptr, &sigLen));
    EXPECT_EQ(64u, sigLen);
    std::vector<std::string> query = Commands(id);
    ClearCommands(id);
    uint8_t sig[64];
    ASSERT_EQ(KV_OK, KvCtrlSignData(nullptr, kHashSm3, msg, 1, sig, &sigLen));
    std::vector<std::string> signing = Commands(id);
    EXPECT_GT(signing.size(), query.size()) << "signing sends commands the size query does not";
    // A buffer one byte short: the token library's status and the needed length.
    sigLen = 63;
    EXPECT_NE(KV_OK, KvCtrlSignData(nullptr, kHashSm3, msg, 1, sig, &sigLen));
    EXPECT_EQ(64u, sigLen);
}

TEST_F(CtrlEnrollTest, GenerationRefusesBadArgumentsAndLeavesNoContainerBehind)
{
    uint32_t id = 0;
    std::string serial = Serial("T2");
    id = AddType2(serial);
    uint32_t slot = Slots().at(0);
    std::set<std::string> before = ContainerNames(slot);
    uint8_t key[600];
    uint32_t keyLen = sizeof(key);
    ClearCommands(id);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGenKeyPair(serial.c_str(), 6, kKeyLimit, key, &keyLen, nullptr, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGenKeyPair(serial.c_str(), 2, 0, key, &keyLen, nullptr, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGenKeyPair(serial.c_str(), 2, kKeyLimit, key, nullptr, nullptr, nullptr));
    EXPECT_TRUE(Commands(id).empty()) << "refused before the token";
    // No PIN cached for this token: the new container goes again.
    EXPECT_NE(KV_OK, KvCtrlGenKeyPair(serial.c_str(), 2, kKeyLimit, key, &keyLen, nullptr, nullptr));
    EXPECT_EQ(before, ContainerNames(slot));
    // A public-key buffer too small: the needed size, and no container either.
    ASSERT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), KV_CTRL_PIN_USER, kUserPin));
    keyLen = 64;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              KvCtrlGenKeyPair(serial.c_str(), 2, kKeyLimit, key, &keyLen, nullptr, nullptr));
    EXPECT_EQ(65u, keyLen);
    EXPECT_EQ(before, ContainerNames(slot));
    EXPECT_EQ(KV_ERR_NOT_FOUND,
              KvCtrlGenKeyPair("NOSUCHSERIAL", 2, kKeyLimit, key, &keyLen, nullptr, nullptr));
}

TEST_F(CtrlEnrollTest, ImportNeedsTheKeyOnATokenAndReplacesOlderCopiesOfThatTokenOnly)
{
    std::string type2 = AddToken(2);
    std::string type1 = AddToken(1);
    const std::string dn = "CN=Again,O=Org";
    Enrolled older, other, failing, newer;
    Request(type2, 5, dn, &older);
    ASSERT_EQ(KV_OK, Import(older));
    Request(type1, 3, dn, &other);
    ASSERT_EQ(KV_OK, Import(other));
    const uint32_t olderCnt = ContainerOf(older.signCert, kSpecSign);
    const uint32_t otherCnt = ContainerOf(other.signCert, kSpecSign);
    ASSERT_NE(0u, olderCnt);
    ASSERT_NE(0u, otherCnt);

    // A corrupted envelope fails the import and the older container stays.
    Request(type2, 5, dn, &failing);
    failing.session[failing.session.size() - 1] ^= 0x01;
    EXPECT_NE(KV_OK, Import(failing));
    EXPECT_EQ(olderCnt, ContainerOf(older.signCert, kSpecSign));
    // Wrong sizes of the envelope are refused before the import command.
    Enrolled shortPriv = failing;
    shortPriv.priv.resize(95);
    EXPECT_EQ(KV_ERR_INVALID_DATA, Import(shortPriv));

    // A successful re-enrolment removes the older same-subject containers of
    // its token and leaves the other token's.
    Request(type2, 5, dn, &newer);
    ASSERT_EQ(KV_OK, Import(newer));
    EXPECT_EQ(0u, ContainerOf(older.signCert, kSpecSign));
    EXPECT_EQ(0u, ContainerOf(failing.signCert, kSpecSign));
    EXPECT_EQ(otherCnt, ContainerOf(other.signCert, kSpecSign));
    EXPECT_NE(0u, ContainerOf(newer.signCert, kSpecSign));
    EXPECT_EQ(newer.encCert, ReadCert("CN=Again enc,O=Org", 0));

    // Only the signature certificate: written, and 0.
    Enrolled stranger;
    Request(type1, 2, "CN=Stranger", &stranger);
    EXPECT_EQ(KV_OK, KvCtrlImportCert(stranger.signCert.data(), uint32_t(stranger.signCert.size()), nullptr,
                                      0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(stranger.signCert, ReadCert("CN=Stranger", 1));
    // Once its key is gone from every token, the certificate is refused and nothing is written.
    uint32_t strangerCnt = ContainerOf(stranger.signCert, kSpecSign);
    ASSERT_NE(0u, strangerCnt);
    ASSERT_EQ(KV_OK, slot_->SlotCntDelete(strangerCnt, kDeleteContainer));
    EXPECT_EQ(KV_ERR_NOT_FOUND, Import(stranger));
    EXPECT_EQ(0u, ContainerOf(stranger.signCert, kSpecSign));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlImportCert(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
}

// On a full container table the token library frees the containers without
// a certificate before it makes a new one, and the new container may take a
// handle one of them had. The import finds its container by the key, so it
// stores into the container the new key is in, removes only the older copies
// around it, and a request whose container was freed is refused.
TEST_F(CtrlEnrollTest, ReEnrolmentOnAFullContainerTableKeepsTheNewKeyPairs)
{
    const std::string serial = Serial("T2");
    AddType2(serial, [this](uint32_t d) {
        Card(d, "rsa-pool on=1");
        Card(d, "set max_containers=2");
    });
    ASSERT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), KV_CTRL_PIN_USER, kUserPin));
    const uint32_t slot = Slots().at(0);
    const std::string dn = "CN=Full,O=Org";
    Enrolled first, pending, second;
    Request(serial, 5, dn, &first);
    ASSERT_EQ(KV_OK, Import(first));
    // The table is full with the pending request's container.
    Request(serial, 2, "CN=Pending,O=Org", &pending);
    Request(serial, 5, dn, &second);
    ASSERT_EQ(KV_OK, Import(second));
    EXPECT_EQ(1u, ContainerNames(slot).size());
    EXPECT_EQ(second.signCert, ReadCert(dn, 1));
    EXPECT_EQ(second.encCert, ReadCert("CN=Full enc,O=Org", 0));
    EXPECT_EQ(ContainerOf(second.signCert, kSpecSign), ContainerOf(second.encCert, kSpecExchange));
    ExpectExchangeKeyDecrypts(second);
    ExpectSignaturesVerify(second, 5);
    EXPECT_EQ(KV_ERR_NOT_FOUND, Import(pending));
    EXPECT_EQ(0u, ContainerOf(pending.signCert, kSpecSign));

    // A table full of certified containers makes no room: no key is reported.
    Enrolled other;
    Request(serial, 2, "CN=Other,O=Org", &other);
    ASSERT_EQ(KV_OK, Import(other));
    const std::set<std::string> full = ContainerNames(slot);
    ASSERT_EQ(2u, full.size());
    uint8_t key[600];
    uint32_t keyLen = sizeof(key);
    EXPECT_NE(KV_OK, KvCtrlGenKeyPair(serial.c_str(), 2, kKeyLimit, key, &keyLen, nullptr, nullptr));
    EXPECT_EQ(full, ContainerNames(slot));
    EXPECT_EQ(second.signCert, ReadCert(dn, 1));
    EXPECT_EQ(other.signCert, ReadCert("CN=Other,O=Org", 1));
}

// An SM2 encrypted private key is 96 bytes: the encrypted private value,
// then X and Y. Any other length is refused before a byte past it is read and
// before the token is asked anything; each sits in a heap block of exactly its
// length, so a read past it shows. The authority's envelope still imports.
TEST_F(CtrlEnrollTest, Sm2EnvelopeOfAnotherLengthIsRefusedBeforeTheToken)
{
    for (uint32_t tokenType : {1u, 2u}) {
        SCOPED_TRACE("token type " + std::to_string(tokenType));
        uint32_t id = 0;
        std::string serial = AddToken(tokenType, &id);
        Enrolled e;
        Request(serial, 5, "CN=Envelope" + std::to_string(tokenType) + ",O=Org", &e);
        ASSERT_EQ(96u, e.priv.size());
        for (uint32_t len : {0u, 3u, 95u, 97u}) {
            std::unique_ptr<uint8_t[]> priv(new uint8_t[len]);
            memset(priv.get(), 0, len);
            memcpy(priv.get(), e.priv.data(), std::min<size_t>(len, e.priv.size()));
            ClearCommands(id);
            EXPECT_EQ(KV_ERR_INVALID_DATA,
                      KvCtrlImportCert(e.signCert.data(), uint32_t(e.signCert.size()), e.session.data(),
                                       uint32_t(e.session.size()), priv.get(), len, e.encCert.data(),
                                       uint32_t(e.encCert.size())))
                << len << " bytes";
            EXPECT_TRUE(Commands(id).empty()) << len << " bytes: nothing reaches the token";
        }
        ASSERT_EQ(KV_OK, Import(e)) << "the authority's 96-byte envelope";
        ExpectExchangeKeyDecrypts(e);
        Ok("reset");
        WaitForSerials({});
    }
}

} // namespace
} // namespace ctrltest
