// PKCS#12 import onto type-2 and type-1 tokens of the virtual token: RSA and
// SM2 files as signature and exchange pairs, signatures made with the
// imported keys checked with OpenSSL, failures that leave the token as it
// was, the replacement of containers that hold the same certificate or key
// pair (and only those), and hostile files.
#include "library_fixture.h"

#include "kvdialog_protocol.h"

#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace korvane;
using namespace mgrtest;
using dlg::Answer;

constexpr uint32_t kSignSpec = 2, kExchangeSpec = 1;
const char *const kPassword = "secret";

std::string DataFile(const char *name) { return std::string(KV_PKI_DATA_DIR) + "/" + name; }

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The certificate of a PKCS#12 file, as OpenSSL reads it.
std::vector<uint8_t> FileCert(const std::string &path)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    const unsigned char *at = bytes.data();
    PKCS12 *p12 = d2i_PKCS12(nullptr, &at, long(bytes.size()));
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    std::vector<uint8_t> der;
    if (p12 && PKCS12_parse(p12, kPassword, &key, &cert, nullptr) == 1 && cert) {
        der.resize(size_t(i2d_X509(cert, nullptr)));
        unsigned char *out = der.data();
        i2d_X509(cert, &out);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
    return der;
}

// A PKCS#12 file made here: the given key (or none) with a self-signed certificate.
void MakePfx(const std::string &path, EVP_PKEY *key, const char *cn, bool withKey)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    PKCS12 *p12 = PKCS12_create(kPassword, nullptr, withKey ? key : nullptr, x, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, p12);
    std::vector<uint8_t> der(size_t(i2d_PKCS12(p12, nullptr)));
    unsigned char *out = der.data();
    i2d_PKCS12(p12, &out);
    WriteFile(path, der);
    PKCS12_free(p12);
    X509_free(x);
}

// A DER signature of SM2 from r || s.
std::vector<uint8_t> Sm2Der(const std::vector<uint8_t> &rs)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    std::vector<uint8_t> der(size_t(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char *out = der.data();
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    return der;
}

// Verifies a signature over a digest with the public key.
bool VerifyWithKey(EVP_PKEY *key, const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool sm2 = EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC");
    std::vector<uint8_t> sig = sm2 && signature.size() == 64 ? Sm2Der(signature) : signature;
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && !sm2)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The same with the certificate's public key.
bool VerifyDigest(const std::vector<uint8_t> &certDer, const std::vector<uint8_t> &digest,
                  const std::vector<uint8_t> &signature)
{
    const unsigned char *at = certDer.data();
    X509 *x = d2i_X509(nullptr, &at, long(certDer.size()));
    bool ok = x && VerifyWithKey(X509_get0_pubkey(x), digest, signature);
    X509_free(x);
    return ok;
}

// Data enciphered by OpenSSL (RSA, PKCS#1 v1.5) to the certificate's key.
std::vector<uint8_t> EncipherTo(const std::vector<uint8_t> &certDer, const std::vector<uint8_t> &data)
{
    const unsigned char *at = certDer.data();
    X509 *x = d2i_X509(nullptr, &at, long(certDer.size()));
    EVP_PKEY_CTX *ctx = x ? EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr) : nullptr;
    std::vector<uint8_t> out(512);
    size_t len = out.size();
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, data.data(), data.size()) == 1;
    out.resize(ok ? len : 0);
    EVP_PKEY_CTX_free(ctx);
    X509_free(x);
    return out;
}

// The uncompressed point 04 || X || Y of an SM2 key.
std::vector<uint8_t> Sm2Point(EVP_PKEY *key)
{
    std::vector<uint8_t> point(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1)
        len = 0;
    point.resize(len);
    return point;
}

void WritePem(const std::string &path, EVP_PKEY *key)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// A certificate of the subject for the key, issued by the CA with the serial
// number: for signatures or, with encipher, for key and data encipherment.
std::vector<uint8_t> IssueCert(EVP_PKEY *key, long serial, bool encipher, EVP_PKEY *ca,
                               const std::vector<std::pair<std::string, std::string>> &subject)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400 + serial * 60);
    X509_NAME *name = X509_get_subject_name(x);
    for (const auto &rdn : subject)
        X509_NAME_add_entry_by_txt(name, rdn.first.c_str(), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char *>(rdn.second.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Test CA"), -1, -1, 0);
    X509_set_pubkey(x, key);
    X509_EXTENSION *usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                                encipher ? "critical,keyEncipherment,dataEncipherment"
                                                         : "critical,digitalSignature");
    X509_add_ext(x, usage, -1);
    X509_EXTENSION_free(usage);
    X509_sign(x, ca, EVP_sm3());
    std::vector<uint8_t> der(size_t(i2d_X509(x, nullptr)));
    unsigned char *out = der.data();
    i2d_X509(x, &out);
    X509_free(x);
    return der;
}

// A PKCS#12 file of the key and its certificate, as OpenSSL writes it.
void WritePfx(const std::string &path, EVP_PKEY *key, const std::vector<uint8_t> &certDer)
{
    const unsigned char *at = certDer.data();
    X509 *x = d2i_X509(nullptr, &at, long(certDer.size()));
    PKCS12 *p12 = x ? PKCS12_create(kPassword, nullptr, key, x, nullptr, 0, 0, 0, 0, 0) : nullptr;
    ASSERT_NE(nullptr, p12);
    std::vector<uint8_t> der(size_t(i2d_PKCS12(p12, nullptr)));
    unsigned char *out = der.data();
    i2d_PKCS12(p12, &out);
    WriteFile(path, der);
    PKCS12_free(p12);
    X509_free(x);
}

struct Container {
    uint32_t handle;
    std::vector<uint8_t> signCert, exchangeCert;
    bool hasSignKey, hasExchangeKey;
    std::string name;
};

class ImportTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        id_ = NewType2();
        slot_ = Plug(id_);
    }
    void Script(const Answer &answer) { ASSERT_TRUE(dialogs_->Script(answer)) << answer.Command(); }
    // A formatted type-1 token with the PINs of the type-2 tokens; not plugged in.
    uint32_t NewType1WithPins()
    {
        const uint32_t id = NewType1();
        Ok("card id=" + std::to_string(id) +
           " op=set user_pin=" MGR_USER_PIN " so_pin=" MGR_SO_PIN " pins_reset=1");
        return id;
    }
    void ScriptPins(int n)
    {
        for (int i = 0; i < n; ++i)
            Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN));
    }

    std::vector<uint8_t> ReadCert(uint32_t cnt, uint32_t spec)
    {
        uint32_t len = 0;
        if (SlotCntReadCert(cnt, spec, nullptr, &len) != KV_OK || len == 0)
            return {};
        std::vector<uint8_t> der(len);
        if (SlotCntReadCert(cnt, spec, der.data(), &len) != KV_OK)
            return {};
        der.resize(len);
        return der;
    }

    // The containers of the application with their certificates.
    std::vector<Container> Containers() { return Containers(slot_); }
    std::vector<Container> Containers(uint32_t slot)
    {
        std::vector<Container> out;
        uint32_t app = 0;
        EXPECT_EQ(KV_OK, SlotAppOpen(slot, MGR_APP, &app));
        uint32_t handles[64], count = 64;
        EXPECT_EQ(KV_OK, SlotCntList(app, handles, &count));
        for (uint32_t i = 0; i < count && i < 64; ++i) {
            Container c{handles[i],
                        ReadCert(handles[i], kSignSpec),
                        ReadCert(handles[i], kExchangeSpec),
                        false,
                        false,
                        ""};
            BlkCntInfoTag info;
            memset(&info, 0, sizeof(info));
            if (SlotCntGetInfo(handles[i], &info) == KV_OK) {
                c.hasSignKey = info.blkSignKey.u4Bits != 0;
                c.hasExchangeKey = info.blkExchangeKey.u4Bits != 0;
                c.name.assign(info.szName, strnlen(info.szName, sizeof(info.szName)));
            }
            out.push_back(c);
        }
        SlotAppClose(app);
        return out;
    }

    // Signs a fixed digest with the container's key on the token.
    std::vector<uint8_t> SignOnToken(uint32_t cnt, uint32_t spec, bool sm2, std::vector<uint8_t> *digest)
    {
        return SignOnToken(slot_, cnt, spec, sm2, digest);
    }
    std::vector<uint8_t> SignOnToken(uint32_t slot, uint32_t cnt, uint32_t spec, bool sm2,
                                     std::vector<uint8_t> *digest)
    {
        digest->assign(32, 0);
        for (size_t i = 0; i < digest->size(); ++i)
            (*digest)[i] = uint8_t(i * 7 + 1);
        uint32_t hash = 0;
        EXPECT_EQ(KV_OK, SlotHashInit(slot, sm2 ? KV_HASH_SM3 : KV_HASH_SHA256, &hash));
        EXPECT_EQ(KV_OK, SlotHashSetValue(hash, digest->data()));
        std::vector<uint8_t> sig(512);
        uint32_t len = uint32_t(sig.size());
        EXPECT_EQ(KV_OK, SlotCntSignHash(cnt, spec, hash, sig.data(), &len));
        SlotHashRelease(hash);
        sig.resize(len);
        return sig;
    }

    uint32_t id_ = 0, slot_ = 0;
};

TEST_F(ImportTest, FilesLandInANewContainerAndSign)
{
    // A formatted type-1 token beside the type-2 token of every test, and an
    // RSA-1024 file made here for its exchange pair.
    const uint32_t slot1 = Plug(NewType1WithPins());
    const std::string rsa1024 = service_->Folder() + "/rsa1024.p12";
    EVP_PKEY *small = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    MakePfx(rsa1024, small, "Tina RSA", true);
    EVP_PKEY_free(small);
    const struct {
        std::string file;
        uint32_t type;
        bool sm2;
        uint32_t slot;
    } cases[] = {
        {DataFile("p12_default.p12"), KV_IMPORT_SIGNATURE, false, slot_},
        {DataFile("p12_default.p12"), KV_IMPORT_EXCHANGE, false, slot_},
        {DataFile("p12_legacy.p12"), KV_IMPORT_SIGNATURE, false, slot_},
        {DataFile("p12_legacy.p12"), KV_IMPORT_EXCHANGE, false, slot_},
        {DataFile("p12_sm2.p12"), KV_IMPORT_SIGNATURE, true, slot_},
        {DataFile("p12_sm2.p12"), KV_IMPORT_EXCHANGE, true, slot_},
        {DataFile("p12_sm2.p12"), KV_IMPORT_SIGNATURE, true, slot1},
        {rsa1024, KV_IMPORT_EXCHANGE, false, slot1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.substr(c.file.rfind('/') + 1) +
                     (c.type == KV_IMPORT_SIGNATURE ? " signature" : " exchange") +
                     (c.slot == slot1 ? " type-1" : " type-2"));
        // Each case starts from an empty application.
        for (const Container &old : Containers(c.slot))
            ASSERT_EQ(KV_OK, SlotCntDelete(old.handle, 0x33));
        ScriptPins(2);
        ASSERT_EQ(KV_OK, ImportPfxCert(c.slot, c.file.c_str(), kPassword, c.type));
        std::vector<Container> now = Containers(c.slot);
        ASSERT_EQ(1u, now.size());
        std::vector<uint8_t> expected = FileCert(c.file);
        uint32_t spec = c.type == KV_IMPORT_SIGNATURE ? kSignSpec : kExchangeSpec;
        EXPECT_EQ(expected, spec == kSignSpec ? now[0].signCert : now[0].exchangeCert);
        if (spec == kExchangeSpec) {
            // The generated signature pair stays beside the imported exchange pair.
            EXPECT_TRUE(now[0].hasSignKey);
            EXPECT_TRUE(now[0].hasExchangeKey);
            EXPECT_TRUE(now[0].signCert.empty());
        }
        std::vector<uint8_t> digest;
        std::vector<uint8_t> sig = SignOnToken(c.slot, now[0].handle, spec, c.sm2, &digest);
        EXPECT_TRUE(VerifyDigest(expected, digest, sig)) << "the token's key is not the file's";
        if (spec == kExchangeSpec && !c.sm2) {
            // What OpenSSL enciphers to the certificate the token deciphers.
            std::vector<uint8_t> secret(32);
            ASSERT_EQ(1, RAND_bytes(secret.data(), int(secret.size())));
            std::vector<uint8_t> cipher = EncipherTo(expected, secret);
            ASSERT_FALSE(cipher.empty());
            std::vector<uint8_t> plain(512);
            uint32_t len = uint32_t(plain.size());
            ASSERT_EQ(KV_OK, SlotCntDec(now[0].handle, kExchangeSpec, 1, cipher.data(),
                                        uint32_t(cipher.size()), plain.data(), &len));
            plain.resize(len);
            EXPECT_EQ(secret, plain);
        }
    }
}

TEST_F(ImportTest, FailuresBeforeTheTokenLeaveItUntouched)
{
    std::string folder = service_->Folder();
    std::string rsa4096 = folder + "/rsa4096.p12", noKey = folder + "/nokey.p12";
    EVP_PKEY *big = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(4096));
    MakePfx(rsa4096, big, "Big Key", true);
    MakePfx(noKey, big, "No Key", false);
    EVP_PKEY_free(big);
    std::vector<uint8_t> good = ReadFile(DataFile("p12_default.p12"));
    std::string truncated = folder + "/truncated.p12", garbage = folder + "/garbage.p12",
                empty = folder + "/empty.p12", huge = folder + "/huge.p12", flipped = folder + "/flipped.p12";
    WriteFile(truncated, std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)));
    WriteFile(garbage, std::vector<uint8_t>(3000, 0x30));
    WriteFile(empty, {});
    std::vector<uint8_t> big8(8u << 20, 0xA5);
    big8[0] = 0x30, big8[1] = 0x84, big8[2] = 0x7F, big8[3] = 0xFF, big8[4] = 0xFF, big8[5] = 0xFF;
    WriteFile(huge, big8);
    std::vector<uint8_t> bent = good;
    bent[bent.size() / 2] ^= 0x40;
    WriteFile(flipped, bent);

    const struct {
        const char *what;
        std::string path;
        const char *password;
        KvResult expected; // 0: any failure
    } cases[] = {
        {"no file", "", kPassword, KV_IMPORT_NO_FILE},
        {"empty password", DataFile("p12_default.p12"), "", KV_IMPORT_NO_PASSWORD},
        {"wrong password", DataFile("p12_default.p12"), "wrong", 0},
        {"RSA-4096 key", rsa4096, kPassword, KV_ERR_PARAM},
        {"P-256 key", DataFile("p12_p256.p12"), kPassword, KV_ERR_PARAM},
        {"certificate without key", noKey, kPassword, 0},
        {"missing file", folder + "/absent.p12", kPassword, 0},
        {"truncated file", truncated, kPassword, 0},
        {"garbage", garbage, kPassword, 0},
        {"empty file", empty, kPassword, 0},
        {"8 MiB with a huge length", huge, kPassword, 0},
        {"one bit flipped", flipped, kPassword, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = CommandCount(id_);
        KvResult rc = ImportPfxCert(slot_, c.path.c_str(), c.password, KV_IMPORT_SIGNATURE);
        if (c.expected)
            EXPECT_EQ(c.expected, rc);
        else
            EXPECT_NE(KV_OK, rc);
        EXPECT_EQ(before, CommandCount(id_)) << "a token command was sent";
        EXPECT_TRUE(Containers().empty());
    }
}

// The token chosen for the import left, and another one with a PIN of its
// own took its slot before the import began: no PIN dialog opens, so the
// first token's PIN typed into it spends no try of the other, and no command
// reaches the other token.
TEST_F(ImportTest, AnotherTokenInTheSlotIsNotAskedForItsPin)
{
    const BlkTokenIdTag chosen = ReadTokenId(slot_);
    Unplug(id_, slot_);
    const uint32_t other = NewType2();
    const std::string card = "card id=" + std::to_string(other) + " op=";
    Ok(card + "pin app=" MGR_APP " who=user pin=99990000");
    ASSERT_EQ(slot_, Plug(other)) << "the other token did not take the slot";
    WaitForMonitorPasses();
    const std::vector<std::string> tries = Ok(card + "pin-info app=" MGR_APP " who=user");
    const size_t commands = CommandCount(other);
    ScriptPins(1);
    dialogs_->ClearLog();
    EXPECT_EQ(KV_STATUS_NO_DEVICE,
              ImportPfxCert(slot_, chosen, DataFile("p12_sm2.p12").c_str(), kPassword, KV_IMPORT_SIGNATURE));
    EXPECT_TRUE(DialogKinds().empty()) << ::testing::PrintToString(DialogKinds());
    EXPECT_EQ(tries, Ok(card + "pin-info app=" MGR_APP " who=user"))
        << "a PIN try of the other token was spent";
    EXPECT_EQ(commands, CommandCount(other)) << "a command reached the other token";
}

TEST_F(ImportTest, ReplacesTheSameCertificateOnlyAfterSuccess)
{
    // A container of another certificate that must stay, and a first import of the file.
    PutCert(id_, "other", 2, CertSpec{{{"CN", "Somebody Else"}}});
    ScriptPins(2);
    ASSERT_EQ(KV_OK,
              ImportPfxCert(slot_, DataFile("p12_default.p12").c_str(), kPassword, KV_IMPORT_SIGNATURE));
    std::vector<uint8_t> expected = FileCert(DataFile("p12_default.p12"));
    auto holding = [&](const std::vector<Container> &list) {
        std::vector<uint32_t> out;
        for (const Container &c : list)
            if (c.signCert == expected)
                out.push_back(c.handle);
        return out;
    };
    std::vector<Container> first = Containers();
    ASSERT_EQ(2u, first.size());
    std::vector<uint32_t> firstImport = holding(first);
    ASSERT_EQ(1u, firstImport.size());

    // A token error at the enveloped import: the new container goes, the old one stays.
    ScriptPins(2);
    // The enveloped import is the first plain command of instruction 0x33 (the
    // others of that instruction are the secure channel's wrappers, P1 P2 "SM").
    Ok("fault id=" + std::to_string(id_) + " name=sw count=1 value=0x6A80 prefix=80330000");
    EXPECT_NE(KV_OK,
              ImportPfxCert(slot_, DataFile("p12_default.p12").c_str(), kPassword, KV_IMPORT_SIGNATURE));
    Ok("clear-faults id=" + std::to_string(id_));
    std::vector<Container> afterFault = Containers();
    EXPECT_EQ(2u, afterFault.size());
    EXPECT_EQ(firstImport, holding(afterFault));

    // A successful re-import replaces the container of the same certificate
    // and leaves the other one.
    ScriptPins(3);
    ASSERT_EQ(KV_OK,
              ImportPfxCert(slot_, DataFile("p12_default.p12").c_str(), kPassword, KV_IMPORT_SIGNATURE));
    std::vector<Container> second = Containers();
    ASSERT_EQ(2u, second.size());
    std::vector<uint32_t> secondImport = holding(second);
    ASSERT_EQ(1u, secondImport.size());
    // Container handles of deleted containers come back: the one made while
    // the first import still existed differs from it.
    EXPECT_NE(firstImport[0], secondImport[0]);
}

// A key (A, B, C, R of ReplacementTest, or G: a key of nobody's certificate)
// and, when named, its certificate, put into a container before the import.
struct Put {
    const char *container;
    uint32_t half; // 2 signature, 1 exchange
    char key;
    const char *cert; // none: the key alone
};

// One person's keys and certificates, all of the subject "C=CN,O=Example
// Org,CN=Eve SM2" and issued by one test CA: A and B are the SM2 signature
// and encryption key pairs, C another SM2 key of the subject, R an RSA key;
// every certificate has a serial number of its own. Each file holds one key
// with one certificate.
class ReplacementTest : public ImportTest {
protected:
    void SetUp() override
    {
        ImportTest::SetUp();
        const std::vector<std::pair<std::string, std::string>> eve = {
            {"C", "CN"}, {"O", "Example Org"}, {"CN", "Eve SM2"}};
        ca_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        // G: a key of nobody's certificate.
        EVP_PKEY *pending = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        WritePem(Folder() + "/keyG.pem", pending);
        EVP_PKEY_free(pending);
        for (char k : {'A', 'B', 'C', 'R'}) {
            keys_[k] = k == 'R' ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
            WritePem(Folder() + "/key" + k + ".pem", keys_[k]);
        }
        const struct {
            const char *name;
            char key;
            long serial;
            bool encipher;
        } certs[] = {{"sign", 'A', 1, false},
                     {"enc", 'B', 2, true},
                     {"renewed", 'A', 3, false},
                     {"other", 'C', 4, false},
                     {"rsa", 'R', 5, false}};
        for (const auto &c : certs) {
            certs_[c.name] = IssueCert(keys_[c.key], c.serial, c.encipher, ca_, eve);
            WritePfx(Folder() + "/" + c.name + ".pfx", keys_[c.key], certs_[c.name]);
            keyFiles_.emplace(c.key, c.name);
        }
        ASSERT_TRUE(dialogs_->Script(Answer(1, UI_STATUS_DONE).Pin(320, MGR_USER_PIN).Times(-1)));
    }
    void TearDown() override
    {
        for (auto &key : keys_)
            EVP_PKEY_free(key.second);
        EVP_PKEY_free(ca_);
        ImportTest::TearDown();
    }
    std::string Folder() { return service_->Folder(); }

    // A token of the kind (2 or 1) that holds the puts, plugged in: the
    // type-2 card takes them as they are, a type-1 token through the library.
    // A table size other than 0 gives its container table that many entries.
    void TokenWith(uint32_t kind, const std::vector<Put> &puts, uint32_t table, uint32_t *id, uint32_t *slot)
    {
        *id = kind == 2 ? NewType2() : NewType1WithPins();
        if (table)
            ASSERT_NO_FATAL_FAILURE(LimitContainers(kind, *id, table));
        if (kind == 2)
            for (const Put &put : puts)
                PutOnCard(*id, put);
        *slot = Plug(*id);
        if (kind == 1)
            for (const Put &put : puts)
                ASSERT_NO_FATAL_FAILURE(PutThroughLibrary(*slot, put)) << put.container;
    }

    // Type 2: the card's limit; type 1: the container count of the token
    // record, the first file of the volume: its entry heads block 0 of the
    // data area, which follows the header, the two bitmaps and the block table.
    void LimitContainers(uint32_t kind, uint32_t id, uint32_t table)
    {
        const std::string card = "card id=" + std::to_string(id) + " op=";
        if (kind == 2) {
            Ok(card + "set max_containers=" + std::to_string(table));
            return;
        }
        const std::vector<std::string> header = Ok(card + "ef fid=0010 offset=58 length=3");
        ASSERT_EQ(1u, header.size());
        const unsigned long bytes = std::stoul(header[0], nullptr, 16);
        const size_t bitmap = bytes >> 16, blockTable = (bytes & 0xFF) << 8 | (bytes >> 8 & 0xFF);
        const size_t countAt = 481 + 2 * bitmap + blockTable + 17 + 40;
        char count[3];
        snprintf(count, sizeof(count), "%02X", unsigned(table));
        Ok(card + "set-ef fid=0010 offset=" + std::to_string(countAt) + " data=" + count);
    }

    // Type 2: what the card itself holds agrees with the listing: as many
    // containers in the application, and each one's certificates.
    void ExpectCardHolds(uint32_t id, const std::vector<Container> &listed)
    {
        const std::string card = "card id=" + std::to_string(id) + " op=";
        size_t onCard = 0;
        for (const std::string &line : Ok(card + "status")) {
            const size_t at = line.find(" containers=");
            if (line.find(" name=" MGR_APP " ") != std::string::npos && at != std::string::npos)
                onCard = std::stoul(line.substr(at + 12));
        }
        EXPECT_EQ(listed.size(), onCard) << "containers on the card";
        for (const Container &c : listed) {
            std::map<std::string, std::string> info;
            for (const std::string &line : Ok(card + "container-info app=" MGR_APP " container=" + c.name)) {
                const size_t equals = line.find('=');
                if (equals != std::string::npos)
                    info[line.substr(0, equals)] = line.substr(equals + 1);
            }
            EXPECT_EQ(Hex(c.signCert), info["cert2"]) << c.name;
            EXPECT_EQ(Hex(c.exchangeCert), info["cert1"]) << c.name;
        }
    }

    void PutOnCard(uint32_t id, const Put &put)
    {
        const std::string card = "card id=" + std::to_string(id) + " op=";
        const std::string where =
            " app=" MGR_APP " container=" + std::string(put.container) + " half=" + std::to_string(put.half);
        Ok(card + "key" + where + " pem=" + Folder() + "/key" + put.key + ".pem");
        if (put.cert)
            Ok(card + "cert" + where + " der=" + Hex(certs_[put.cert]));
    }

    // G is generated on the token; a known key is enveloped to the
    // container's signature pair, which is generated for the purpose when
    // that key spec is empty, and deleted again when the key goes to the
    // exchange key spec.
    void PutThroughLibrary(uint32_t slot, const Put &put)
    {
        ASSERT_EQ(KV_OK, SlotVerifyPin(slot, 1, MGR_USER_PIN, uint32_t(strlen(MGR_USER_PIN))));
        uint32_t app = 0, cnt = 0;
        ASSERT_EQ(KV_OK, SlotAppOpen(slot, MGR_APP, &app));
        KvResult rc = SlotCntFind(app, put.container, &cnt);
        if (rc != KV_OK)
            rc = SlotCntCreate(app, put.container, &cnt);
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        if (rc == KV_OK)
            rc = SlotCntGetInfo(cnt, &info);
        if (rc == KV_OK && put.key == 'G')
            rc = SlotCntGenKey(cnt, put.half, KV_ASYM_ALG_SM2, 256, 0, nullptr);
        else if (rc == KV_OK) {
            BlkAsymKeyTag key;
            memset(&key, 0, sizeof(key));
            std::vector<uint8_t> der(8192);
            uint32_t derLen = uint32_t(der.size());
            rc = KvPfxParse((Folder() + "/" + keyFiles_[put.key] + ".pfx").c_str(), kPassword, &key,
                            der.data(), &derLen);
            const bool recipientMade = info.blkSignKey.u4Bits == 0;
            if (rc == KV_OK && recipientMade)
                rc = SlotCntGenKey(cnt, kSignSpec, key.algorithm, key.byteLen * 8, 0, nullptr);
            if (rc == KV_OK)
                rc = ImportKeyPairEnveloped(cnt, put.half, key);
            if (rc == KV_OK && recipientMade && put.half == kExchangeSpec)
                rc = SlotCntDelete(cnt, kSignSpec | 0x30); // that key pair and its certificate
        }
        if (rc == KV_OK && put.cert)
            rc = SlotCntWriteCert(cnt, put.half, certs_[put.cert].data(), uint32_t(certs_[put.cert].size()));
        SlotAppClose(app);
        ASSERT_EQ(KV_OK, rc);
    }

    // "name sign=<key>/<certificate> exch=<key>/<certificate>": a container
    // the import made is named "new"; a key is A, B or C when it is that key
    // and it signs what OpenSSL verifies with it (else "A!"), G when it is
    // another (generated) key, - when there is none; a certificate by its name.
    std::string Describe(uint32_t slot, const Container &c)
    {
        bool made = c.name.size() == 36 && c.name[8] == '-' && c.name[23] == '-';
        std::string out = made ? "new" : c.name;
        for (uint32_t spec : {kSignSpec, kExchangeSpec}) {
            out += spec == kSignSpec ? " sign=" : " exch=";
            BlkAsymKeyTag pub;
            memset(&pub, 0, sizeof(pub));
            std::string key = "-";
            if ((spec == kSignSpec ? c.hasSignKey : c.hasExchangeKey) &&
                SlotCntReadPubKey2(c.handle, spec, &pub) == KV_OK) {
                key = "G";
                const bool sm2 = pub.algorithm == KV_ASYM_ALG_SM2;
                for (auto &known : keys_) {
                    if (PublicValue(known.second) != PublicValue(pub))
                        continue;
                    std::vector<uint8_t> digest;
                    std::vector<uint8_t> sig = SignOnToken(slot, c.handle, spec, sm2, &digest);
                    key = std::string(1, known.first) + (VerifyWithKey(known.second, digest, sig) ? "" : "!");
                }
            }
            const std::vector<uint8_t> &der = spec == kSignSpec ? c.signCert : c.exchangeCert;
            std::string cert = der.empty() ? "-" : "?";
            for (auto &known : certs_)
                if (known.second == der)
                    cert = known.first;
            out += key + "/" + cert;
        }
        return out;
    }

    // The SM2 point 04 || X || Y, or the RSA modulus.
    static std::vector<uint8_t> PublicValue(EVP_PKEY *key)
    {
        if (EVP_PKEY_is_a(key, "SM2"))
            return Sm2Point(key);
        BIGNUM *n = nullptr;
        std::vector<uint8_t> out;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
            out.resize(size_t(BN_num_bytes(n)));
            BN_bn2bin(n, out.data());
        }
        BN_free(n);
        return out;
    }
    static std::vector<uint8_t> PublicValue(const BlkAsymKeyTag &key)
    {
        if (key.algorithm == KV_ASYM_ALG_SM2) {
            std::vector<uint8_t> point = {4};
            point.insert(point.end(), key.body.sm2.x, key.body.sm2.x + 32);
            point.insert(point.end(), key.body.sm2.y, key.body.sm2.y + 32);
            return point;
        }
        size_t len = std::min<size_t>(key.byteLen, sizeof(key.body.rsa.modulus));
        return std::vector<uint8_t>(key.body.rsa.modulus, key.body.rsa.modulus + len);
    }

    EVP_PKEY *ca_ = nullptr;
    std::map<char, EVP_PKEY *> keys_;
    std::map<std::string, std::vector<uint8_t>> certs_;
    std::map<char, std::string> keyFiles_; // a file of each key
};

TEST_F(ReplacementTest, OnlyTheSameCertificateOrKeyPairIsReplaced)
{
    const struct {
        const char *what;
        std::vector<Put> before;
        std::vector<std::pair<const char *, uint32_t>> imports; // file, certificate type
        std::vector<std::string> after;
        uint32_t table = 0; // entries of the container table; 0: the token's own
    } cases[] = {
        {"the signature file, then the encryption file of the subject",
         {},
         {{"sign", KV_IMPORT_SIGNATURE}, {"enc", KV_IMPORT_EXCHANGE}},
         {"new sign=A/sign exch=-/-", "new sign=G/- exch=B/enc"}},
        {"the encryption file beside a signature container put there before",
         {{"sm2-sign", 2, 'A', "sign"}},
         {{"enc", KV_IMPORT_EXCHANGE}},
         {"sm2-sign sign=A/sign exch=-/-", "new sign=G/- exch=B/enc"}},
        {"another key of the subject as signature pair stays",
         {{"other-sign", 2, 'C', "other"}},
         {{"sign", KV_IMPORT_SIGNATURE}},
         {"other-sign sign=C/other exch=-/-", "new sign=A/sign exch=-/-"}},
        {"another key of the subject as exchange pair stays",
         {{"other-enc", 1, 'C', "other"}},
         {{"sign", KV_IMPORT_SIGNATURE}},
         {"other-enc sign=-/- exch=C/other", "new sign=A/sign exch=-/-"}},
        {"the same file again replaces its container",
         {},
         {{"sign", KV_IMPORT_SIGNATURE}, {"sign", KV_IMPORT_SIGNATURE}},
         {"new sign=A/sign exch=-/-"}},
        {"the encryption file again replaces its exchange pair; the generated pair beside it stays",
         {},
         {{"enc", KV_IMPORT_EXCHANGE}, {"enc", KV_IMPORT_EXCHANGE}},
         {"new sign=G/- exch=-/-", "new sign=G/- exch=B/enc"}},
        {"a renewed certificate of the same key replaces the container",
         {},
         {{"sign", KV_IMPORT_SIGNATURE}, {"renewed", KV_IMPORT_SIGNATURE}},
         {"new sign=A/renewed exch=-/-"}},
        {"the same key under another container name is replaced",
         {{"by-hand", 2, 'A', nullptr}},
         {{"sign", KV_IMPORT_SIGNATURE}},
         {"new sign=A/sign exch=-/-"}},
        {"the same RSA key under another container name is replaced",
         {{"rsa-by-hand", 1, 'R', nullptr}},
         {{"rsa", KV_IMPORT_SIGNATURE}},
         {"new sign=R/rsa exch=-/-"}},
        {"only the key spec of the imported certificate goes beside another certificate",
         {{"pair", 2, 'A', "sign"}, {"pair", 1, 'B', "enc"}},
         {{"sign", KV_IMPORT_SIGNATURE}},
         {"pair sign=-/- exch=B/enc", "new sign=A/sign exch=-/-"}},
        {"a key pair waiting for its certificate in the other key spec stays",
         {{"pending", 2, 'A', "sign"}, {"pending", 1, 'G', nullptr}},
         {{"renewed", KV_IMPORT_SIGNATURE}},
         {"pending sign=-/- exch=G/-", "new sign=A/renewed exch=-/-"}},
        // A full table: making the new container first deletes every
        // container without a certificate, and the new one takes the place
        // (and handle) of one of them.
        {"the encryption file a third time on a full table of two",
         {},
         {{"enc", KV_IMPORT_EXCHANGE}, {"enc", KV_IMPORT_EXCHANGE}, {"enc", KV_IMPORT_EXCHANGE}},
         {"new sign=G/- exch=-/-", "new sign=G/- exch=B/enc"},
         2},
        {"the signature file on a full table whose container of its key has no certificate",
         {{"by-hand", 2, 'A', nullptr}, {"other-sign", 2, 'C', "other"}},
         {{"sign", KV_IMPORT_SIGNATURE}},
         {"other-sign sign=C/other exch=-/-", "new sign=A/sign exch=-/-"},
         2},
    };
    for (const uint32_t kind : {2u, 1u})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (kind == 1 ? " (type 1)" : " (type 2)"));
            // A token of its own with the containers of the case.
            uint32_t id = 0, slot = 0;
            ASSERT_NO_FATAL_FAILURE(TokenWith(kind, c.before, c.table, &id, &slot));
            for (const auto &import : c.imports)
                ASSERT_EQ(KV_OK, ImportPfxCert(slot, (Folder() + "/" + import.first + ".pfx").c_str(),
                                               kPassword, import.second))
                    << import.first;
            const std::vector<Container> listed = Containers(slot);
            std::vector<std::string> after;
            for (const Container &container : listed)
                after.push_back(Describe(slot, container));
            std::sort(after.begin(), after.end());
            std::vector<std::string> expected = c.after;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, after);
            if (kind == 2)
                ExpectCardHolds(id, listed);
            Unplug(id, slot);
        }
}

} // namespace
