// PKCS#12 import onto a type-2 token of the virtual token: RSA and SM2 files
// as signature and exchange pairs, signatures made with the imported keys
// checked with OpenSSL, failures that leave the token as it was, the
// same-subject replacement and hostile files.
#include "library_fixture.h"

#include "kvdialog_protocol.h"

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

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

// Verifies a signature over a digest with the certificate's public key.
bool VerifyDigest(const std::vector<uint8_t> &certDer, const std::vector<uint8_t> &digest,
                  const std::vector<uint8_t> &signature)
{
    const unsigned char *at = certDer.data();
    X509 *x = d2i_X509(nullptr, &at, long(certDer.size()));
    if (!x)
        return false;
    EVP_PKEY *key = X509_get0_pubkey(x);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool sm2 = EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC");
    std::vector<uint8_t> sig = sm2 && signature.size() == 64 ? Sm2Der(signature) : signature;
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && !sm2)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    X509_free(x);
    return ok;
}

struct Container {
    uint32_t handle;
    std::vector<uint8_t> signCert, exchangeCert;
    bool hasSignKey, hasExchangeKey;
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
    std::vector<Container> Containers()
    {
        std::vector<Container> out;
        uint32_t app = 0;
        EXPECT_EQ(KV_OK, SlotAppOpen(slot_, MGR_APP, &app));
        uint32_t handles[64], count = 64;
        EXPECT_EQ(KV_OK, SlotCntList(app, handles, &count));
        for (uint32_t i = 0; i < count && i < 64; ++i) {
            Container c{handles[i], ReadCert(handles[i], kSignSpec), ReadCert(handles[i], kExchangeSpec),
                        false, false};
            BlkCntInfoTag info;
            memset(&info, 0, sizeof(info));
            if (SlotCntGetInfo(handles[i], &info) == KV_OK) {
                c.hasSignKey = info.blkSignKey.u4Bits != 0;
                c.hasExchangeKey = info.blkExchangeKey.u4Bits != 0;
            }
            out.push_back(c);
        }
        SlotAppClose(app);
        return out;
    }

    // Signs a fixed digest with the container's key on the token.
    std::vector<uint8_t> SignOnToken(uint32_t cnt, uint32_t spec, bool sm2, std::vector<uint8_t> *digest)
    {
        digest->assign(32, 0);
        for (size_t i = 0; i < digest->size(); ++i)
            (*digest)[i] = uint8_t(i * 7 + 1);
        uint32_t hash = 0;
        EXPECT_EQ(KV_OK, SlotHashInit(slot_, sm2 ? KV_HASH_SM3 : KV_HASH_SHA256, &hash));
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
    const struct {
        const char *file;
        uint32_t type;
        bool sm2;
    } cases[] = {
        {"p12_default.p12", KV_IMPORT_SIGNATURE, false}, {"p12_default.p12", KV_IMPORT_EXCHANGE, false},
        {"p12_legacy.p12", KV_IMPORT_SIGNATURE, false},  {"p12_legacy.p12", KV_IMPORT_EXCHANGE, false},
        {"p12_sm2.p12", KV_IMPORT_SIGNATURE, true},      {"p12_sm2.p12", KV_IMPORT_EXCHANGE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.type == KV_IMPORT_SIGNATURE ? " signature" : " exchange"));
        // Each case starts from an empty application.
        for (const Container &old : Containers())
            ASSERT_EQ(KV_OK, SlotCntDelete(old.handle, 0x33));
        ScriptPins(2);
        ASSERT_EQ(KV_OK, ImportPfxCert(slot_, DataFile(c.file).c_str(), kPassword, c.type));
        std::vector<Container> now = Containers();
        ASSERT_EQ(1u, now.size());
        std::vector<uint8_t> expected = FileCert(DataFile(c.file));
        uint32_t spec = c.type == KV_IMPORT_SIGNATURE ? kSignSpec : kExchangeSpec;
        EXPECT_EQ(expected, spec == kSignSpec ? now[0].signCert : now[0].exchangeCert);
        if (spec == kExchangeSpec) {
            // The generated signature pair stays beside the imported exchange pair.
            EXPECT_TRUE(now[0].hasSignKey);
            EXPECT_TRUE(now[0].hasExchangeKey);
            EXPECT_TRUE(now[0].signCert.empty());
        }
        std::vector<uint8_t> digest;
        std::vector<uint8_t> sig = SignOnToken(now[0].handle, spec, c.sm2, &digest);
        EXPECT_TRUE(VerifyDigest(expected, digest, sig)) << "the token's key is not the file's";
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

TEST_F(ImportTest, ReplacesTheSameSubjectOnlyAfterSuccess)
{
    // Another subject that must stay, and a first import of the file.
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

    // A successful re-import replaces the earlier one and leaves the other subject.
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

} // namespace
