// Key management on both token types through the C_* functions: key pairs
// generated into containers and used by C_Sign (checked with OpenSSL's
// arithmetic), private keys imported from OpenSSL keys and used the same
// way, the import refusals, and a token secret key.
#include "model/token_crypto.h"
#include "p11_vtoken_fixture.h"

#include "kv_build_settings.h"
#include "kvslotclient.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <future>
#include <sstream>

namespace {

using namespace p11vt;
using Bytes = std::vector<uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const CK_BBOOL kYes = CK_TRUE;
const uint8_t kExponent[3] = {1, 0, 1};
constexpr CK_ULONG kSm2Sm3Sign = 0x10004;

// A template built entry by entry; values live as long as the builder.
struct Template {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<std::unique_ptr<Bytes>> values;
    Template &Add(CK_ATTRIBUTE_TYPE type, const void *value, size_t length)
    {
        const uint8_t *v = static_cast<const uint8_t *>(value);
        values.push_back(std::make_unique<Bytes>(v, v + length));
        entries.push_back({type, values.back()->data(), CK_ULONG(length)});
        return *this;
    }
    Template &Num(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return Add(type, &value, sizeof(value)); }
    Template &Yes(CK_ATTRIBUTE_TYPE type) { return Add(type, &kYes, 1); }
    Template &Text(CK_ATTRIBUTE_TYPE type, const std::string &text)
    {
        return Add(type, text.data(), text.size());
    }
    Template &Value(CK_ATTRIBUTE_TYPE type, const Bytes &bytes)
    {
        return Add(type, bytes.data(), bytes.size());
    }
};

Bytes Sha256(const Bytes &data)
{
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// The private-key template of an OpenSSL RSA key.
Template RsaPrivateTemplate(EVP_PKEY *key, const std::string &label, const std::string &id)
{
    const size_t n = size_t(EVP_PKEY_get_size(key)), h = n / 2;
    Template t;
    t.Num(CKA_CLASS, CKO_PRIVATE_KEY)
        .Num(CKA_KEY_TYPE, CKK_RSA)
        .Yes(CKA_TOKEN)
        .Yes(CKA_PRIVATE)
        .Yes(CKA_SIGN);
    t.Text(CKA_LABEL, label).Text(CKA_ID, id);
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const char *name;
        size_t width;
    } parts[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, n},
                 {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, 3},
                 {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, n},
                 {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                 {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, h},
                 {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                 {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, h},
                 {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h}};
    for (const auto &p : parts)
        t.Value(p.type, vt::KeyNumber(key, p.name, p.width));
    return t;
}

// The private-key template of an OpenSSL SM2 key.
Template Sm2PrivateTemplate(EVP_PKEY *key, const std::string &label, const std::string &id)
{
    const Bytes point = vt::Sm2Point(key);
    Template t;
    t.Num(CKA_CLASS, CKO_PRIVATE_KEY).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2).Yes(CKA_TOKEN).Yes(CKA_PRIVATE);
    t.Yes(CKA_SIGN).Text(CKA_LABEL, label).Text(CKA_ID, id);
    t.Value(g_p11Vendor.CKA_SM2_PRIVATE_VALUE, vt::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32));
    t.Value(g_p11Vendor.CKA_SM2_X, Bytes(point.begin(), point.begin() + 32));
    t.Value(g_p11Vendor.CKA_SM2_Y, Bytes(point.begin() + 32, point.end()));
    return t;
}

class P11KeyTest : public P11VtokenTest {
protected:
    bool Type1() const { return GetParam().tokenType == 1; }
    CK_SESSION_HANDLE LoggedIn()
    {
        Card("rsa-pool on=1");
        CK_SLOT_ID slot = Start();
        CK_SESSION_HANDLE session = Open(slot);
        EXPECT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
        return session;
    }
    static Bytes Get(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
            return {};
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, object, &a, 1));
        return out;
    }
    static std::string Text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
    static std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_ATTRIBUTE *t, CK_ULONG count)
    {
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(session, t, count));
        EXPECT_EQ(CKR_OK, C_FindObjects(session, found.data(), found.size(), &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
        found.resize(n);
        return found;
    }
    // The objects of a class with the given CKA_ID.
    static std::vector<CK_OBJECT_HANDLE> FindById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                                  const std::string &id)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_ID, const_cast<char *>(id.data()), id.size()}};
        return Find(session, t, 2);
    }
    // Every object with the given label.
    static std::vector<CK_OBJECT_HANDLE> FindByLabel(CK_SESSION_HANDLE session, const std::string &label)
    {
        CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
        return Find(session, &t, 1);
    }
    // A SHA256-RSA-PKCS signature of the token key, checked with the
    // modulus as OpenSSL's arithmetic sees it.
    static void ExpectRsaSignatureVerifies(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                           const Bytes &modulus)
    {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes data(100, 0x5A), signature(modulus.size());
        CK_ULONG length = signature.size();
        ASSERT_EQ(CKR_OK, C_SignInit(session, &m, key));
        ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), data.size(), signature.data(), &length));
        ASSERT_EQ(modulus.size(), length);
        Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        const Bytes digest = Sha256(data);
        info.insert(info.end(), digest.begin(), digest.end());
        Bytes opened;
        ASSERT_TRUE(vt::RsaRawPublic(modulus, 65537, signature, opened));
        EXPECT_EQ(vt::Type1Block(modulus.size(), info), opened);
    }
    // The token key makes an SM2/SM3 signature (default identity) that
    // OpenSSL verifies with the given public key.
    static void ExpectSm2Signs(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, EVP_PKEY *publicKey)
    {
        CK_MECHANISM m = {kSm2Sm3Sign, nullptr, 0};
        Bytes data(50, 1), signature(128);
        CK_ULONG length = signature.size();
        ASSERT_EQ(CKR_OK, C_SignInit(session, &m, key));
        ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), data.size(), signature.data(), &length));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sm3(), nullptr, publicKey));
        ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16));
        EXPECT_EQ(1, EVP_DigestVerify(ctx.get(), signature.data(), length, data.data(), data.size()))
            << "OpenSSL refuses the signature";
    }
    // OpenSSL's SM2 public key of a public-key object.
    static Pkey Sm2PublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
    {
        Bytes spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                      0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d, 0x03, 0x42, 0x00, 0x04};
        for (CK_ATTRIBUTE_TYPE type : {g_p11Vendor.CKA_SM2_X, g_p11Vendor.CKA_SM2_Y}) {
            const Bytes coordinate = Get(session, key, type);
            EXPECT_EQ(32u, coordinate.size());
            spki.insert(spki.end(), coordinate.begin(), coordinate.end());
        }
        const unsigned char *p = spki.data();
        return Pkey(d2i_PUBKEY(nullptr, &p, long(spki.size())), EVP_PKEY_free);
    }
};

// An RSA-2048 pair into the exchange half of C2 (ID "C2#2") and one named
// by its label only; both sign through C_Sign.
TEST_P(P11KeyTest, GeneratedRsaPairSignsThroughTheFrames)
{
    CK_SESSION_HANDLE session = LoggedIn();
    CK_MECHANISM gen = {0, nullptr, 0};
    struct Case {
        std::string label, id, expectedId;
    } cases[] = {{"C2", "C2#2", "C2#2"}, {"C3", "", "C3#1"}};
    for (const Case &c : cases) {
        Template pub, pri;
        pub.Yes(CKA_TOKEN).Num(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kExponent, 3).Yes(CKA_VERIFY);
        pri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Yes(CKA_SIGN).Yes(CKA_DECRYPT);
        pub.Text(CKA_LABEL, c.label);
        pri.Text(CKA_LABEL, c.label);
        if (!c.id.empty()) {
            pub.Text(CKA_ID, c.id);
            pri.Text(CKA_ID, c.id);
        }
        CK_OBJECT_HANDLE hPub = 0, hPri = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, pub.entries.data(), pub.entries.size(),
                                            pri.entries.data(), pri.entries.size(), &hPub, &hPri))
            << c.label;
        if (Type1()) {
            EXPECT_EQ(2u, hPub >> 24);
            EXPECT_EQ(3u, hPri >> 24);
        }
        EXPECT_EQ(c.expectedId, Text(Get(session, hPub, CKA_ID)));
        EXPECT_EQ(c.expectedId, Text(Get(session, hPri, CKA_ID)));
        const Bytes modulus = Get(session, hPub, CKA_MODULUS);
        ASSERT_EQ(256u, modulus.size());
        ExpectRsaSignatureVerifies(session, hPri, modulus);
    }
}

// Without labels both objects carry the same 36-character label, and the
// pair lands in the signature half of the container of that name.
TEST_P(P11KeyTest, GeneratedSm2PairWithoutLabels)
{
    CK_SESSION_HANDLE session = LoggedIn();
    CK_MECHANISM gen = {g_p11Vendor.CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    Template pub, pri;
    pub.Yes(CKA_TOKEN).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2).Yes(CKA_VERIFY);
    pri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2).Yes(CKA_SIGN);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, pub.entries.data(), pub.entries.size(),
                                        pri.entries.data(), pri.entries.size(), &hPub, &hPri));
    const std::string label = Text(Get(session, hPub, CKA_LABEL));
    EXPECT_EQ(36u, label.size());
    EXPECT_EQ(label, Text(Get(session, hPri, CKA_LABEL)));
    EXPECT_EQ(label + "#1", Text(Get(session, hPri, CKA_ID)));
    EXPECT_EQ(32u, Get(session, hPub, g_p11Vendor.CKA_SM2_X).size());
    Pkey publicKey = Sm2PublicKey(session, hPub);
    ASSERT_NE(nullptr, publicKey);
    ExpectSm2Signs(session, hPri, publicKey.get());
}

// An OpenSSL RSA-2048 key imported with C_CreateObject signs as the
// original key; the PIN cached at login serves the import without a
// dialog. A 3072-bit key does not parse and reaches no container.
TEST_P(P11KeyTest, ImportedRsaKeySignsAsTheOriginal)
{
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey owned(vt::PoolRsaKey(2048), EVP_PKEY_free);
    EVP_PKEY *key = owned.get();
    ASSERT_NE(nullptr, key);
    Template t = RsaPrivateTemplate(key, "C4", "C4#2");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
    if (Type1())
        EXPECT_EQ(3u, handle >> 24);
    ExpectRsaSignatureVerifies(session, handle, vt::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, 256));
    for (const dlg::ControlLine &line : dialog_->Log())
        EXPECT_NE("req", line.word) << "the import asked the PIN dialog";

    Pkey big(vt::GenerateRsa(3072), EVP_PKEY_free);
    ASSERT_NE(nullptr, big);
    Template t3 = RsaPrivateTemplate(big.get(), "C5", "C5#2");
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_CreateObject(session, t3.entries.data(), t3.entries.size(), &handle));
    EXPECT_TRUE(FindById(session, CKO_PRIVATE_KEY, "C5#2").empty());
}

// On a type-1 token a private key imported into a container the import
// makes is written with its stored object, and the container with them, in
// the record write after the object's: answers lost from the object's
// second card write on (the volume's marks and the key slot's bit go before
// it), so that the import takes nothing back, leave neither container nor
// key, and the next import makes them whole.
TEST_P(P11KeyTest, AnImportCutBeforeItsStoredObjectLeavesNoContainer)
{
    if (!Type1())
        return;
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey owned(vt::PoolRsaKey(2048), EVP_PKEY_free);
    ASSERT_NE(nullptr, owned);
    Template t = RsaPrivateTemplate(owned.get(), "L1", "L1#2");
    Ok("switch immediate_timeouts=1");
    Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=80D6 skip=3");
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_NE(CKR_OK, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
    Ok("clear-faults id=" + std::to_string(id_));
    EXPECT_TRUE(FindByLabel(session, "L1").empty());
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
    EXPECT_EQ(2u, FindByLabel(session, "L1").size());
    ExpectRsaSignatureVerifies(session, handle, vt::KeyNumber(owned.get(), OSSL_PKEY_PARAM_RSA_N, 256));
}

// An SM2 key into the signature half ("S1#1") signs; on type-2 tokens an
// import whose container holds a signature pair of the other algorithm is
// refused and that pair stays.
TEST_P(P11KeyTest, ImportedSm2KeyAndTheOtherAlgorithmRefusal)
{
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_NE(nullptr, sm2);
    const Bytes point = vt::Sm2Point(sm2.get());
    Template t = Sm2PrivateTemplate(sm2.get(), "S1", "S1#1");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
    const std::vector<CK_OBJECT_HANDLE> pub = FindById(session, CKO_PUBLIC_KEY, "S1#1");
    ASSERT_EQ(1u, pub.size());
    EXPECT_EQ(Bytes(point.begin(), point.begin() + 32), Get(session, pub[0], g_p11Vendor.CKA_SM2_X));
    ExpectSm2Signs(session, handle, sm2.get());

    if (Type1())
        return;
    CK_MECHANISM gen = {0, nullptr, 0};
    Template genPub, genPri;
    genPub.Yes(CKA_TOKEN).Num(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kExponent, 3);
    genPub.Text(CKA_LABEL, "K9").Text(CKA_ID, "K9#1");
    genPri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Text(CKA_LABEL, "K9").Text(CKA_ID, "K9#1");
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, genPub.entries.data(), genPub.entries.size(),
                                        genPri.entries.data(), genPri.entries.size(), &hPub, &hPri));
    const Bytes before = Get(session, hPub, CKA_MODULUS);
    Template other = Sm2PrivateTemplate(sm2.get(), "K9", "K9#2");
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT,
              C_CreateObject(session, other.entries.data(), other.entries.size(), &handle));
    EXPECT_EQ(before, Get(session, hPub, CKA_MODULUS));
    EXPECT_TRUE(FindById(session, CKO_PRIVATE_KEY, "K9#2").empty());
}

// SM2 numbers are kept without their leading zero bytes: a key whose private
// value starts with a zero byte imports and signs like any other.
TEST_P(P11KeyTest, ImportedSm2KeyWithALeadingZeroByte)
{
    CK_SESSION_HANDLE session = LoggedIn();
    Bytes d(32);
    for (size_t i = 1; i < d.size(); ++i)
        d[i] = uint8_t(0x11 * i + 3);
    Pkey sm2(vt::Sm2FromPrivate(d), EVP_PKEY_free);
    ASSERT_NE(nullptr, sm2);
    Template t = Sm2PrivateTemplate(sm2.get(), "Z1", "Z1#1");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
    ExpectSm2Signs(session, handle, sm2.get());
}

// A private-key import the card refuses (an SM2 key without its public
// point) leaves the token as it was: no object, no container the import
// made, no key pair made to seal the envelope on type-2 tokens, and a key
// pair that was there before untouched. The complete import then fills the
// same place and signs as the original key.
TEST_P(P11KeyTest, RefusedImportLeavesTheTokenAsItWas)
{
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_NE(nullptr, sm2);
    // NP3 holds an SM2 exchange pair already; NP2 does not exist.
    CK_MECHANISM gen = {g_p11Vendor.CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    Template pub, pri;
    pub.Yes(CKA_TOKEN).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2).Text(CKA_LABEL, "NP3").Text(CKA_ID, "NP3#2");
    pri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Yes(CKA_DECRYPT).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2);
    pri.Text(CKA_LABEL, "NP3").Text(CKA_ID, "NP3#2");
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, pub.entries.data(), pub.entries.size(),
                                        pri.entries.data(), pri.entries.size(), &hPub, &hPri));
    const Bytes exchange = Get(session, hPub, g_p11Vendor.CKA_SM2_X);
    char name[64] = {};
    ASSERT_EQ(KV_OK, p11_application_name(name, sizeof(name)));
    uint32_t app = 0, cnt = 0;
    CK_SESSION_INFO info = {};
    ASSERT_EQ(CKR_OK, C_GetSessionInfo(session, &info));
    ASSERT_EQ(KV_OK,
              open_token_application(uint32_t(p11_slot_table()[info.slotID - 1].deviceSlot), name, &app));
    for (const char *label : {"NP2", "NP3"}) {
        SCOPED_TRACE(label);
        const std::string id = std::string(label) + "#1";
        Template incomplete;
        incomplete.Num(CKA_CLASS, CKO_PRIVATE_KEY).Num(CKA_KEY_TYPE, g_p11Vendor.CKK_SM2).Yes(CKA_TOKEN);
        incomplete.Yes(CKA_PRIVATE).Yes(CKA_SIGN).Text(CKA_LABEL, label).Text(CKA_ID, id);
        incomplete.Value(g_p11Vendor.CKA_SM2_PRIVATE_VALUE,
                         vt::KeyNumber(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
        CK_OBJECT_HANDLE handle = 0;
        Ok("clear-trace id=" + std::to_string(id_));
        EXPECT_EQ(CKR_VENDOR_DEFINED + 0x6A80,
                  C_CreateObject(session, incomplete.entries.data(), incomplete.entries.size(), &handle));
        if (!Type1()) {
            // The card's commands: the sealing pair generated (80 70), the
            // import refused, the pair deleted (tag EB), and the container
            // the import made deleted (80 48).
            const std::vector<std::string> trace = Ok("trace id=" + std::to_string(id_) + " what=commands");
            auto first = [&](const std::string &prefix) {
                for (size_t i = 0; i < trace.size(); ++i)
                    if (trace[i].compare(0, prefix.size(), prefix) == 0)
                        return i;
                return trace.size();
            };
            const size_t made = first("8070"), deleted = first("803300000AEB");
            EXPECT_LT(made, trace.size()) << "no sealing pair generated";
            EXPECT_LT(made, deleted) << "the sealing pair is not deleted";
            EXPECT_EQ(std::string(label) == "NP2", first("8048") < trace.size()) << "container deletion";
        }
        EXPECT_TRUE(FindById(session, CKO_PRIVATE_KEY, id).empty());
        EXPECT_TRUE(FindById(session, CKO_PUBLIC_KEY, id).empty()) << "a key pair made to seal the envelope";
        if (std::string(label) == "NP2") {
            EXPECT_TRUE(FindByLabel(session, label).empty());
            EXPECT_NE(KV_OK, XSlotCntFind(app, label, &cnt)) << "the container the import made";
        } else {
            EXPECT_EQ(exchange, Get(session, hPub, g_p11Vendor.CKA_SM2_X)) << "the pair that was there";
            EXPECT_EQ(2u, FindByLabel(session, label).size());
        }
        Template complete = Sm2PrivateTemplate(sm2.get(), label, id);
        ASSERT_EQ(CKR_OK, C_CreateObject(session, complete.entries.data(), complete.entries.size(), &handle));
        ExpectSm2Signs(session, handle, sm2.get());
    }
}

// RSA generation takes the exponent 65537 or none; another one is refused
// before any card command. A public key generated with a minimal template
// may wrap (CKA_WRAP true) though it may not encrypt (CKA_ENCRYPT false):
// the key it wraps comes back from the token's decryption.
TEST_P(P11KeyTest, GenerationExponentAndWrappingWithTheNewKey)
{
    CK_SESSION_HANDLE session = LoggedIn();
    const Bytes f4 = {1, 0, 1}, three = {3}, padded = {0, 1, 0, 1}, none;
    struct Case {
        const char *label;
        const Bytes &exponent;
        bool given;
        CK_RV rv;
    } cases[] = {
        {"E1", three, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {"E2", none, false, CKR_OK},
        {"E3", padded, true, CKR_OK},
    };
    CK_MECHANISM gen = {0, nullptr, 0};
    CK_OBJECT_HANDLE wrappingPub = 0, wrappingPri = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Template pub, pri;
        pub.Yes(CKA_TOKEN).Num(CKA_MODULUS_BITS, 1024).Text(CKA_LABEL, c.label);
        if (c.given)
            pub.Value(CKA_PUBLIC_EXPONENT, c.exponent);
        pri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Yes(CKA_DECRYPT).Text(CKA_LABEL, c.label);
        Ok("clear-trace id=" + std::to_string(id_));
        CK_OBJECT_HANDLE hPub = 0, hPri = 0;
        EXPECT_EQ(c.rv, C_GenerateKeyPair(session, &gen, pub.entries.data(), pub.entries.size(),
                                          pri.entries.data(), pri.entries.size(), &hPub, &hPri));
        if (c.rv != CKR_OK) {
            EXPECT_TRUE(Ok("trace id=" + std::to_string(id_) + " what=commands").empty()) << "a card command";
            EXPECT_TRUE(FindByLabel(session, c.label).empty());
            continue;
        }
        Bytes exponent = Get(session, hPub, CKA_PUBLIC_EXPONENT);
        while (!exponent.empty() && exponent.front() == 0)
            exponent.erase(exponent.begin());
        EXPECT_EQ(f4, exponent);
        EXPECT_EQ(Bytes{1}, Get(session, hPub, CKA_WRAP));
        EXPECT_EQ(Bytes{0}, Get(session, hPub, CKA_ENCRYPT));
        wrappingPub = hPub;
        wrappingPri = hPri;
    }
    ASSERT_NE(0u, wrappingPub);
    const Bytes value(16, 0x2B);
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)},
                        {CKA_KEY_TYPE, &aes, sizeof(aes)},
                        {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
                        {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE aesKey = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 4, &aesKey));
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(128);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(CKR_OK, C_WrapKey(session, &rsa, wrappingPub, aesKey, wrapped.data(), &length));
    ASSERT_EQ(128u, length);
    Bytes plain(128);
    CK_ULONG plainLen = plain.size();
    ASSERT_EQ(CKR_OK, C_DecryptInit(session, &rsa, wrappingPri));
    ASSERT_EQ(CKR_OK, C_Decrypt(session, wrapped.data(), length, plain.data(), &plainLen));
    plain.resize(plainLen);
    EXPECT_EQ(value, plain);
}

// With the profile's policy for key imports set to "always ask", each
// import asks the PIN dialog once, even right after C_Login. A cancelled
// dialog fails the import with nothing of it on the token: no object of the
// label, and on type-2 tokens no key-encryption pair made for it.
TEST_P(P11KeyTest, ImportAsksThePinDialogEachTime)
{
    profile_->blkPinPolicy[6].u4Value = 2; // operation 8, key import: the dialog every time
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey rsa(vt::PoolRsaKey(2048), EVP_PKEY_free), sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_NE(nullptr, rsa);
    ASSERT_NE(nullptr, sm2);
    const struct {
        const char *label, *id;
        EVP_PKEY *key;
        uint32_t status;
        CK_RV rv;
    } cases[] = {
        {"P1", "P1#2", rsa.get(), UI_STATUS_DONE, CKR_OK},
        {"P2", "P2#2", rsa.get(), UI_STATUS_CANCELLED, CKR_CANCEL},
        {"P3", "P3#1", sm2.get(), UI_STATUS_CANCELLED, CKR_CANCEL},
        {"P3", "P3#1", sm2.get(), UI_STATUS_DONE, CKR_OK},
    };
    size_t asked = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.status == UI_STATUS_DONE ? " answered" : " cancelled"));
        dlg::Answer answer(1, c.status);
        if (c.status == UI_STATUS_DONE)
            answer.Pin(320, kUserPin);
        ASSERT_TRUE(dialog_->Script(answer.Times(1)));
        Template t = EVP_PKEY_is_a(c.key, "SM2") ? Sm2PrivateTemplate(c.key, c.label, c.id)
                                                 : RsaPrivateTemplate(c.key, c.label, c.id);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(c.rv, C_CreateObject(session, t.entries.data(), t.entries.size(), &handle));
        ++asked;
        // The responder logs a request after its client may have the answer.
        EXPECT_TRUE(dialog_->WaitFor(
            [asked](const std::vector<dlg::ControlLine> &log) {
                size_t requests = 0;
                for (const dlg::ControlLine &line : log)
                    requests += line.word == "req" && line.Number("kind") == 1;
                return requests == asked;
            },
            5000));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(1u, FindById(session, CKO_PRIVATE_KEY, c.id).size());
            EXPECT_EQ(1u, FindById(session, CKO_PUBLIC_KEY, c.id).size());
        } else {
            const std::vector<CK_OBJECT_HANDLE> left = FindByLabel(session, c.label);
            EXPECT_TRUE(left.empty()) << left.size() << " objects left by the cancelled import";
        }
    }
}

// What the card stores, for comparison: the type-1 volume's two card files,
// or the type-2 applications' file and container counts.
std::string StoredOnCard(const std::function<std::vector<std::string>(const std::string &)> &card, bool type1)
{
    std::string out;
    if (type1) {
        // A digest of their hex, so that a difference reads short.
        for (const char *fid : {"ef fid=0010", "ef fid=1000"})
            for (const std::string &line : card(fid))
                out += line;
        return "volume " + std::to_string(std::hash<std::string>()(out));
    }
    for (const std::string &line : card("status")) {
        if (line.rfind("app ", 0) != 0)
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word.rfind("id=", 0) == 0 || word.rfind("files=", 0) == 0 ||
                word.rfind("containers=", 0) == 0)
                out += word + " ";
        out += "\n";
    }
    return out;
}

// The PIN of a key import is asked before the import changes anything on the
// token: while the person types, the card holds what it held before (no
// container made for the key), so that no other program's change falls
// between the import's own; once the PIN is given the key is stored.
TEST_P(P11KeyTest, AnImportChangesNothingOnTheTokenBeforeItsPinIsGiven)
{
    static_assert(KV_TYPE1_PRIMARY_FILE_ID == 0x0010u, "the volume's primary file read below");
    profile_->blkPinPolicy[6].u4Value = 2; // operation 8, key import: the dialog every time
    CK_SESSION_HANDLE session = LoggedIn();
    Pkey sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_NE(nullptr, sm2);
    auto card = [this](const std::string &args) { return Card(args); };
    const std::string before = StoredOnCard(card, Type1());
    dialog_->ClearLog();
    ASSERT_TRUE(dialog_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin).Times(1)));
    ASSERT_TRUE(dialog_->Command("hold on=1"));
    Template t = Sm2PrivateTemplate(sm2.get(), "Q1", "Q1#1");
    auto created = std::async(std::launch::async, [&] {
        CK_OBJECT_HANDLE handle = 0;
        return C_CreateObject(session, t.entries.data(), t.entries.size(), &handle);
    });
    EXPECT_TRUE(dialog_->WaitForCount("req", 1, 60000)) << "the import asked for no PIN";
    EXPECT_EQ(before, StoredOnCard(card, Type1())) << "the import changed the token before its PIN was given";
    ASSERT_TRUE(dialog_->Command("hold on=0"));
    EXPECT_EQ(CKR_OK, created.get());
    EXPECT_NE(before, StoredOnCard(card, Type1()));
    EXPECT_EQ(1u, FindById(session, CKO_PRIVATE_KEY, "Q1#1").size());
}

// An AES key generated as a token object is stored and found again.
TEST_P(P11KeyTest, GeneratedTokenSecretKey)
{
    CK_SESSION_HANDLE session = LoggedIn();
    CK_MECHANISM gen = {0x1080, nullptr, 0};
    Template t;
    t.Yes(CKA_TOKEN).Num(CKA_VALUE_LEN, 32).Text(CKA_LABEL, "s1");
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKey(session, &gen, t.entries.data(), t.entries.size(), &key));
    if (Type1())
        EXPECT_EQ(4u, key >> 24);
    EXPECT_EQ("s1", Text(Get(session, key, CKA_LABEL)));
    EXPECT_EQ(Bytes{1}, Get(session, key, CKA_LOCAL));
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, key));
}

// A clock a minute ahead: a token's shared cache, last touched by the
// real clock, looks abandoned, so the next start reads the token afresh.
uint64_t MinuteAhead() { return KvOsGetTickCount64() + 60000; }

// A destroyed container key stays destroyed for a program that reads the
// token afresh, as each pkcs11-tool run does: the private key of a pair
// first, then whatever public key is left.
TEST_P(P11KeyTest, DestroyedKeysStayDestroyedWhenTheTokenIsReadAgain)
{
    CK_SESSION_HANDLE session = LoggedIn();
    CK_MECHANISM gen = {0, nullptr, 0};
    Template pub, pri;
    pub.Yes(CKA_TOKEN).Num(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kExponent, 3).Yes(CKA_VERIFY);
    pri.Yes(CKA_TOKEN).Yes(CKA_PRIVATE).Yes(CKA_SIGN);
    for (Template *t : {&pub, &pri})
        t->Text(CKA_LABEL, "C2").Text(CKA_ID, "C2#1");
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, pub.entries.data(), pub.entries.size(),
                                        pri.entries.data(), pri.entries.size(), &hPub, &hPri));
    struct ClockGuard {
        ~ClockGuard() { DrvStampSetClock(nullptr); }
    } restore;
    auto readAgain = [&] {
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        DrvStampSetClock(MinuteAhead);
        CK_SESSION_HANDLE fresh = Open(Start());
        EXPECT_EQ(CKR_OK, Login(fresh, CKU_USER, kUserPin));
        DrvStampSetClock(nullptr);
        return fresh;
    };
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, hPri));
    session = readAgain();
    EXPECT_TRUE(FindById(session, CKO_PRIVATE_KEY, "C2#1").empty());
    for (CK_OBJECT_HANDLE h : FindById(session, CKO_PUBLIC_KEY, "C2#1"))
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, h));
    session = readAgain();
    EXPECT_TRUE(FindById(session, CKO_PRIVATE_KEY, "C2#1").empty());
    EXPECT_TRUE(FindById(session, CKO_PUBLIC_KEY, "C2#1").empty());
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11KeyTest, ::testing::ValuesIn(kKinds), KindName);

} // namespace
