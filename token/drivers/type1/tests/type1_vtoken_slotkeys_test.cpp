// Container keys of a type-1 token through the Slot API, against the virtual
// token service: an SM2 signature with Z that OpenSSL verifies, the token's
// own waits (generation confirmed on the token, the erase of a deletion, a
// cancel on the token), failures injected at the card's writes read back from
// the card's files, and the frames on USB carrying no session key, private
// key or PIN card form outside the secure wrapper.
#include "kv_step_child.h"
#include "type1_ossl_keys.h"
#include "type1_volume_reader.h"
#include "type1_vtoken_slot_fixture.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <set>

namespace {

using vt::Bytes;

constexpr uint32_t kSlotKeyRsa = 1, kSlotKeySm2 = 2;
constexpr uint32_t kCancelled = 0xE0603007u;

using t1ossl::Own;
using t1ossl::Pkey;
using t1ossl::Sm2Public;
using t1ossl::Sm2Record;

// r || s verified by OpenSSL over SM3(Z || message) with the given identity.
bool Sm2VerifiesMessage(const Bytes &xy, const std::string &id, const Bytes &message, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    Pkey pub = Sm2Public(xy);
    const Bytes der = t1ossl::Sm2SignatureDer(rs);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SM3", nullptr, nullptr, pub.get(), nullptr) == 1 &&
              EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The whole RSA key pair as a key record.
BlkAsymKeyTag RsaRecord(EVP_PKEY *k)
{
    BlkAsymKeyTag r = {};
    const size_t n = (size_t)EVP_PKEY_get_size(k), h = n / 2;
    r.algorithm = KV_ASYM_ALG_RSA;
    r.byteLen = (uint32_t)n;
    r.body.rsa.pubExpLen = 4;
    struct Part {
        const char *name;
        uint8_t *to;
        size_t width;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_E, r.body.rsa.pubExp, 4},
        {OSSL_PKEY_PARAM_RSA_N, r.body.rsa.modulus, n},
        {OSSL_PKEY_PARAM_RSA_D, r.body.rsa.privExp, n},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, r.body.rsa.prime1, h},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, r.body.rsa.prime2, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.body.rsa.exponent1, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.body.rsa.exponent2, h},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.body.rsa.coefficient, h},
    };
    for (const Part &p : parts) {
        Bytes v = vt::KeyNumber(k, p.name, p.width);
        memcpy(p.to, v.data(), p.width);
    }
    return r;
}

Bytes RsaDecrypt(EVP_PKEY *k, const Bytes &in)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    Bytes out(in.size());
    size_t len = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(ok ? len : 0);
    return out;
}

// A small self-signed certificate.
Bytes Certificate(EVP_PKEY *key)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"t1 slot test", -1, -1, 0);
    X509_set_issuer_name(x, name);
    EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
    uint8_t *der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

bool IsCardWrite(const Bytes &c)
{
    return c.size() >= 2 && c[0] == 0x80 && (c[1] == 0xD6 || c[1] == 0x46 || c[1] == 0xFA || c[1] == 0x39);
}

class Type1SlotKeysTest : public t1slot::SlotTokenTest {
protected:
    void SetUpTest() override
    {
        Card("rsa-pool on=1");
        profile_->u4Type1Mode = 0;
    }
    // The library started on a formatted token and the user logged in.
    void Open()
    {
        slot_ = Start();
        ASSERT_NE(0u, slot_);
        ASSERT_EQ(KV_OK, SlotVerifyPin(slot_, 1, "12345678", 8));
    }
    uint32_t Container(const char *name)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(KV_OK, SlotCntCreate(slot_, name, &cnt));
        return cnt;
    }
    Bytes Ef(uint16_t fid)
    {
        char hex[8];
        snprintf(hex, sizeof(hex), "%04X", fid);
        Bytes out;
        for (const std::string &line : Card(std::string("ef fid=") + hex))
            if (line != "ok" && vt::FromHex(line, out))
                break;
        return out;
    }
    Bytes Primary() { return Ef((uint16_t)(KV_TYPE1_PRIMARY_FILE_ID)); }
    std::vector<std::string> NamedFreeSlots() { return t1v::RecordsNamingFreeSlots(Primary(), Ef(0x1000)); }
    // The X || Y of the public key in a container half.
    Bytes PublicPoint(uint32_t cnt, uint32_t spec)
    {
        BlkAsymKeyTag key = {};
        EXPECT_EQ(KV_OK, SlotCntReadPubKey2(cnt, spec, &key));
        Bytes xy(key.body.sm2.x, key.body.sm2.x + 32);
        xy.insert(xy.end(), key.body.sm2.y, key.body.sm2.y + 32);
        return xy;
    }
    // One whole ECB encryption with a session key.
    Bytes Encrypt(uint64_t key, uint32_t alg, const Bytes &in)
    {
        BlkSKeyOpParamTag p = {};
        p.u4Alg = alg;
        p.u4Direction = 1;
        Bytes out(in.size() + 32);
        uint32_t len = (uint32_t)out.size();
        EXPECT_EQ(KV_OK, SlotSKeyOperationInit(key, &p, nullptr));
        EXPECT_EQ(KV_OK, SlotSKeyOperationUpdate(key, in.data(), (uint32_t)in.size(), out.data(), &len));
        uint32_t last = (uint32_t)out.size() - len;
        EXPECT_EQ(KV_OK, SlotSKeyOperationFinal(key, out.data() + len, &last));
        out.resize(len + last);
        return out;
    }
    uint32_t TokenHwVersion() { return TokenInfo(slot_).u4HwVersion; }
};

TEST_F(Type1SlotKeysTest, Sm2SignatureWithZOverAbcVerifiesWithOpenSsl)
{
    Open();
    uint32_t cnt = Container("sign");
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, kSlotKeySm2, 256, 0, nullptr));
    const Bytes xy = PublicPoint(cnt, 2), abc = {'a', 'b', 'c'};

    uint32_t hash = 0;
    ASSERT_EQ(KV_OK, SlotHashInit(slot_, 0x80000006u, &hash));
    ASSERT_EQ(KV_OK, SlotHashData(hash, abc.data(), 3, 1));
    uint8_t sig[128];
    uint32_t sigLen = sizeof(sig);
    ASSERT_EQ(KV_OK, SlotCntSignHash(cnt, 2, hash, sig, &sigLen));
    const Bytes rs(sig, sig + sigLen);
    EXPECT_TRUE(Sm2VerifiesMessage(xy, "1234567812345678", abc, rs));
    EXPECT_FALSE(Sm2VerifiesMessage(xy, "1234567812345679", abc, rs)) << "Z is part of the digest";
    EXPECT_EQ(KV_OK, SlotHashRelease(hash));
}

// SM2 decryption on a token that stores C1 || C2 || C3: a damaged ciphertext
// is refused, never an empty success; one in the order C1 || C3 || C2 opens
// through the Slot layer's retry; the next correct one needs no replug; and a
// session key wrapped by OpenSSL imports and encrypts as OpenSSL's SM4.
TEST_F(Type1SlotKeysTest, Sm2DecryptionInEitherOrderNeverSucceedsEmpty)
{
    Open();
    ASSERT_EQ(KV_OK, SlotCachePinSet(slot_, "12345678", 8));
    uint32_t cnt = Container("dec");
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 1, kSlotKeySm2, 256, 0, nullptr));
    const Bytes xy = PublicPoint(cnt, 1), msg(16, 0xA7);
    const Bytes c1c3c2 = t1ossl::Sm2EncryptRaw(xy, msg);
    Bytes c1c2c3(c1c3c2.begin(), c1c3c2.begin() + 64);
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 96, c1c3c2.end());
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
    Bytes damaged = c1c2c3;
    damaged[66] ^= 0x40;
    struct Case {
        const char *what;
        Bytes ct;
        bool opens;
    } cases[] = {
        {"the token's order", c1c2c3, true},          {"one byte damaged", damaged, false},
        {"the token's order after it", c1c2c3, true}, {"C1 || C3 || C2, through the retry", c1c3c2, true},
        {"the token's order again", c1c2c3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[64];
        uint32_t len = sizeof(out);
        KvResult rc = SlotCntDec(cnt, 1, 1, c.ct.data(), (uint32_t)c.ct.size(), out, &len);
        if (c.opens) {
            ASSERT_EQ(KV_OK, rc);
            EXPECT_EQ(msg, Bytes(out, out + len));
        } else {
            EXPECT_NE(KV_OK, rc) << "length " << len;
        }
    }

    const Bytes sm4(16, 0x6B), data(32, 0x5C);
    const Bytes wrapped = t1ossl::Sm2EncryptRaw(xy, sm4);
    BlkSKeyParamTag param = {};
    param.u4Size = sizeof(param);
    param.u4Kind = 2;
    param.u4KeySpec = 1;
    param.u4Alg = KV_SYMM_SM4;
    uint64_t key = 0;
    ASSERT_EQ(KV_OK, SlotSKeyImport(cnt, &param, wrapped.data(), (uint32_t)wrapped.size(), &key));
    EXPECT_EQ(t1ossl::OsslEncrypt("SM4-ECB", sm4, {}, false, data), Encrypt(key, KV_SYMM_SM4, data));
}

TEST_F(Type1SlotKeysTest, TokenWaitsForGenerationAndErase)
{
    Card("set attr0201=0x202");
    Open();
    ASSERT_EQ(0x202u, TokenHwVersion());
    uint32_t cnt = Container("waits");
    Pkey certKey = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Bytes cert = Certificate(certKey.get());
    ASSERT_FALSE(cert.empty());

    // Key generation whose card answers 908B: a kind-12 window, then the key.
    Card("script what=genkey steps=wait,confirm");
    t1svc::ClearSettledLog(*control_);
    ClearTrace();
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, kSlotKeySm2, 256, 0, nullptr));
    std::vector<dlg::ControlLine> w = Windows(1);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(12u, w[0].Number("confirm"));
    EXPECT_EQ(1u, Ended(1));
    const Bytes xy = PublicPoint(cnt, 2);
    EXPECT_NE(Bytes(64, 0), xy);
    EXPECT_TRUE(NamedFreeSlots().empty());

    // Cancel on the token: nothing changes on the card.
    const Bytes primary = Primary();
    Card("script what=genkey steps=cancel");
    EXPECT_EQ(kCancelled, SlotCntGenKey(cnt, 1, kSlotKeySm2, 256, 0, nullptr));
    EXPECT_EQ(primary, Primary()) << "the bitmap and the record stay";
    Card("clear-scripts");

    // A certificate deleted above attribute 0x0201 0x201: the erase under a
    // kind-5 window, first cancelled on the token, then confirmed.
    ASSERT_EQ(KV_OK, SlotCntWriteCert(cnt, 2, cert.data(), (uint32_t)cert.size()));
    struct Case {
        const char *steps;
        KvResult rc;
        bool certAfter;
    } cases[] = {
        {"cancel", kCancelled, true},
        {"wait,wait,confirm", KV_OK, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        Card(std::string("script what=erase steps=") + c.steps);
        t1svc::ClearSettledLog(*control_);
        ClearTrace();
        EXPECT_EQ(c.rc, SlotCntDelete(cnt, 0x12));
        std::vector<Bytes> erase = SentWithHead({0x80, 0x39});
        ASSERT_EQ(1u, erase.size());
        EXPECT_EQ(0u, erase[0][4] % 4) << "key file words and unit ranges";
        w = Windows(1);
        ASSERT_EQ(1u, w.size());
        EXPECT_EQ(5u, w[0].Number("confirm"));
        EXPECT_EQ(1u, Ended(1));
        uint8_t out[4096];
        uint32_t len = sizeof(out);
        KvResult read = SlotCntReadCert(cnt, 2, out, &len);
        EXPECT_EQ(c.certAfter, read == KV_OK) << std::hex << read;
        EXPECT_EQ(xy, PublicPoint(cnt, 2)) << "the key pair stays";
        EXPECT_TRUE(NamedFreeSlots().empty());
    }
}

TEST_F(Type1SlotKeysTest, CertificateDeletionUpTo0201ChangesOnlyTheRecords)
{
    Card("set attr0201=0x201");
    Card("script what=erase steps=wait,confirm");
    Open();
    ASSERT_EQ(0x201u, TokenHwVersion());
    uint32_t cnt = Container("plain");
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, kSlotKeySm2, 256, 0, nullptr));
    Pkey certKey = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Bytes cert = Certificate(certKey.get());
    ASSERT_EQ(KV_OK, SlotCntWriteCert(cnt, 2, cert.data(), (uint32_t)cert.size()));
    t1svc::ClearSettledLog(*control_);
    ClearTrace();
    ASSERT_EQ(KV_OK, SlotCntDelete(cnt, 0x12));
    EXPECT_TRUE(SentWithHead({0x80, 0x39}).empty());
    EXPECT_TRUE(Windows(0).empty());
    uint8_t out[4096];
    uint32_t len = sizeof(out);
    EXPECT_NE(KV_OK, SlotCntReadCert(cnt, 2, out, &len)) << "the certificate is gone";
    EXPECT_EQ(64u, PublicPoint(cnt, 2).size());
}

TEST_F(Type1SlotKeysTest, FailedCardWriteLeavesNoRecordNamingAFreeSlot)
{
    Pkey k = Own(vt::GenerateSm2());
    const BlkAsymKeyTag rec = Sm2Record(k.get());
    uint32_t cnt = 0;
    struct Op {
        const char *what;
        std::function<KvResult()> run;
    } ops[] = {
        // The signing half already names a slot: generation chooses again.
        {"generation", [&] { return SlotCntGenKey(cnt, 2, kSlotKeySm2, 256, 0, nullptr); }},
        {"key write", [&] { return SlotCntWriteAsymKey(cnt, 2, 0, &rec); }},
    };
    static uint32_t serial = 0;
    auto fresh = [&]() {
        while (SlotLibRefCount())
            SlotLibFinal();
        char text[17];
        snprintf(text, sizeof(text), "26%08X%06X", (unsigned)getpid(), ++serial & 0xFFFFFFu);
        // The card forms of the PINs follow the serial: set again with it.
        Card(std::string("set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=") + text);
        Card("fixture name=formatted");
        Open();
        // The target's signing key sits in slot 1 and slot 0 is free again:
        // the next key of the target moves to slot 0.
        uint32_t other = Container("other");
        cnt = Container("target");
        ASSERT_EQ(KV_OK, SlotCntGenKey(other, 2, kSlotKeySm2, 256, 0, nullptr));
        ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, kSlotKeySm2, 256, 0, nullptr));
        ASSERT_EQ(KV_OK, SlotCntDelete(other, 0x22));
        ASSERT_EQ(0x02u, t1v::Le32(Primary(), 353));
        ClearTrace();
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.what);
        fresh();
        ASSERT_EQ(KV_OK, op.run());
        std::vector<Bytes> writes;
        for (const Bytes &c : Sent())
            if (IsCardWrite(c))
                writes.push_back(c);
        ASSERT_GT(writes.size(), 1u);
        for (size_t i = 0; i < writes.size(); ++i) {
            const Bytes head(writes[i].begin(), writes[i].begin() + 2);
            size_t skip = 0;
            for (size_t j = 0; j < i; ++j)
                skip += std::equal(head.begin(), head.end(), writes[j].begin());
            SCOPED_TRACE("write " + std::to_string(i) + " " + vt::ToHex(head) + " skip " +
                         std::to_string(skip));
            fresh();
            Ok("fault " + IdArg() + " name=sw value=0x6581 prefix=" + vt::ToHex(head) +
               " skip=" + std::to_string(skip));
            EXPECT_NE(KV_OK, op.run());
            Ok("clear-faults " + IdArg());
            std::vector<std::string> named = NamedFreeSlots();
            EXPECT_TRUE(named.empty()) << named.front();
        }
    }
}

TEST_F(Type1SlotKeysTest, SecretsCrossUsbOnlyWrapped)
{
    Open();
    uint32_t cnt = Container("secrets");
    Pkey sm2 = Own(vt::GenerateSm2()), rsa = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024));
    const BlkAsymKeyTag sm2Rec = Sm2Record(sm2.get()), rsaRec = RsaRecord(rsa.get());
    ClearTrace();

    // PIN card forms: verification, change, unblock.
    ASSERT_EQ(KV_OK, SlotChangePin(slot_, 1, "12345678", 8, "24681357", 8));
    ASSERT_EQ(KV_OK, SlotVerifyPin(slot_, 1, "24681357", 8));
    ASSERT_EQ(KV_OK, SlotUnblockPin(slot_, "Admin1234", 9, "13572468", 8));
    ASSERT_EQ(KV_OK, SlotVerifyPin(slot_, 1, "13572468", 8));
    std::vector<Bytes> secrets;
    uint32_t kinds[] = {1, 1, 2, 1};
    const char *pins[] = {"12345678", "24681357", "Admin1234", "13572468"};
    for (size_t i = 0; i < 4; ++i) {
        uint8_t form[64];
        uint32_t len = sizeof(form), type = kinds[i];
        ASSERT_EQ(0u, Type1DrvPreparePin(slot_, &type, pins[i], (uint32_t)strlen(pins[i]), form, &len));
        secrets.emplace_back(form, form + len);
    }

    // Private key records: written, and a key pair generated on the token.
    ASSERT_EQ(KV_OK, SlotCntWriteAsymKey(cnt, 2, 0, &sm2Rec));
    ASSERT_EQ(KV_OK, SlotCntWriteAsymKey(cnt, 1, 0, &rsaRec));
    ASSERT_EQ(KV_OK, SlotCntGenKey(Container("made"), 2, kSlotKeySm2, 256, 0, nullptr));
    secrets.emplace_back(sm2Rec.body.sm2.d, sm2Rec.body.sm2.d + 32);
    for (const uint8_t *part :
         {rsaRec.body.rsa.privExp, rsaRec.body.rsa.prime1, rsaRec.body.rsa.prime2, rsaRec.body.rsa.exponent1,
          rsaRec.body.rsa.exponent2, rsaRec.body.rsa.coefficient})
        secrets.emplace_back(part, part + 64);

    // Session keys: one imported, one made and handed out wrapped for an
    // RSA key of ours; both used on the token.
    Bytes imported(16);
    RAND_bytes(imported.data(), 16);
    BlkSKeyParamTag param = {};
    param.u4Size = sizeof(param);
    param.u4Kind = 1;
    param.u4Alg = KV_SYMM_SM4;
    uint64_t hImported = 0, hMade = 0;
    ASSERT_EQ(KV_OK, SlotSKeyImport(cnt, &param, imported.data(), 16, &hImported));
    BlkAsymKeyTag wrapKey = rsaRec;
    memset(wrapKey.body.rsa.privExp, 0, sizeof(wrapKey.body.rsa) - offsetof(BlkAsymRsaBody, privExp));
    uint8_t wrapped[256];
    uint32_t wrappedLen = sizeof(wrapped);
    ASSERT_EQ(KV_OK, SlotSKeyCreate(cnt, KV_SYMM_AES256, 0, &wrapKey, wrapped, &wrappedLen, &hMade));
    const Bytes made = RsaDecrypt(rsa.get(), Bytes(wrapped, wrapped + wrappedLen));
    ASSERT_EQ(32u, made.size());
    const Bytes data(32, 0x5C);
    EXPECT_EQ(t1ossl::OsslEncrypt("SM4-ECB", imported, {}, false, data),
              Encrypt(hImported, KV_SYMM_SM4, data));
    EXPECT_EQ(t1ossl::OsslEncrypt("AES-256-ECB", made, {}, false, data),
              Encrypt(hMade, KV_SYMM_AES256, data));
    secrets.push_back(imported);
    secrets.push_back(made);

    std::string frames;
    for (const std::string &line : Ok("trace " + IdArg() + " what=frames"))
        frames += t1slot::Lower(line) + "\n";
    ASSERT_FALSE(frames.empty());
    for (const Bytes &s : secrets)
        for (size_t at = 0; at + 8 <= s.size(); at += 8) {
            std::string hex = t1slot::Lower(vt::ToHex(Bytes(s.begin() + (long)at, s.begin() + (long)at + 8)));
            EXPECT_EQ(std::string::npos, frames.find(hex)) << hex;
        }
    // And the secrets did reach the card, inside the wrapper.
    size_t unwrapped = 0;
    for (const std::string &line : Ok("trace " + IdArg() + " what=commands"))
        unwrapped += line.find("unwrapped") != std::string::npos;
    EXPECT_GE(unwrapped, 9u);
}

// Two programs, each with a volume image of its own (shared memory and IPC
// folder of its own), make containers with a certificate and a key, delete
// certificates and delete containers in turn, each change made while its
// program still keeps the tables it read before the other's last change.
// Every container, certificate and key a program was told it stored and did
// not delete is on the card as it stored it, in a record, certificate slot
// and key slot of its own, and each program reads its own back.
TEST_F(Type1SlotKeysTest, ContainersCertificatesAndKeysOfTwoProgramsInTurnAllStay)
{
    enum Do { kMake, kDropCert, kDrop };
    const struct {
        char who;
        Do what;
        const char *name;
    } steps[] = {
        {'A', kMake, "A1"}, {'B', kMake, "B1"},     {'A', kMake, "A2"}, {'B', kMake, "B2"},
        {'A', kDrop, "A1"}, {'B', kDropCert, "B1"}, {'A', kMake, "A3"}, {'B', kDrop, "B2"},
        {'B', kMake, "B3"}, {'A', kDropCert, "A2"},
    };
    // What stays: the containers, and which of them keep their certificate.
    const std::map<std::string, bool> kept = {{"A2", false}, {"A3", true}, {"B1", false}, {"B3", true}};
    struct Stored {
        Bytes cert;
        BlkAsymKeyTag key;
    };
    std::map<std::string, Stored> made;
    for (const auto &s : steps) {
        if (s.what != kMake)
            continue;
        Pkey k = Own(vt::GenerateSm2());
        Bytes cert(300 + 40 * made.size());
        for (size_t i = 0; i < cert.size(); ++i)
            cert[i] = uint8_t(s.name[0] * 7 + s.name[1] * 13 + i * 5);
        made[s.name] = {cert, Sm2Record(k.get())};
        // Only the public half goes to the card.
        memset(made[s.name].key.body.sm2.d, 0, sizeof(made[s.name].key.body.sm2.d));
    }
    auto run = [&made](uint32_t slot, Do what, const std::string &name) {
        uint32_t cnt = 0;
        KvResult rc = 0;
        if (what == kMake) {
            const Stored &s = made.at(name);
            if ((rc = SlotCntCreate(slot, name.c_str(), &cnt)) == KV_OK &&
                (rc = SlotCntWriteCert(cnt, 2, s.cert.data(), uint32_t(s.cert.size()))) == KV_OK)
                rc = SlotCntWriteAsymKey(cnt, 1, 1, &s.key);
        } else if ((rc = SlotCntFind(slot, name.c_str(), &cnt)) == KV_OK &&
                   (rc = SlotCntDelete(cnt, 0x12)) == KV_OK && what == kDrop) {
            // The certificate first, then the keys: neither needs the erase
            // under a window on this token.
            rc = SlotCntDelete(cnt, 0x33);
        }
        char text[16];
        snprintf(text, sizeof(text), "%08X", rc);
        return std::string(text);
    };
    // A program's own containers as it reads them: certificate and public key.
    auto own = [&made, &kept](uint32_t slot, char who) {
        std::string out;
        for (const auto &k : kept) {
            if (k.first[0] != who)
                continue;
            uint32_t cnt = 0;
            Bytes cert(2048);
            uint32_t len = uint32_t(cert.size());
            BlkAsymKeyTag key = {};
            const KvResult found = SlotCntFind(slot, k.first.c_str(), &cnt);
            const KvResult read = found == KV_OK ? SlotCntReadCert(cnt, 2, cert.data(), &len) : found;
            cert.resize(read == KV_OK ? len : 0);
            const bool certOk = k.second ? cert == made.at(k.first).cert : read != KV_OK;
            const bool keyOk = found == KV_OK && SlotCntReadPubKey2(cnt, 1, &key) == KV_OK &&
                               memcmp(key.body.sm2.x, made.at(k.first).key.body.sm2.x, 64) == 0;
            out += k.first + (found != KV_OK ? " missing" : "") + (certOk ? "" : " certificate") +
                   (keyOk ? "" : " key") + ";";
        }
        return out;
    };
    // Deletions that change only the records (no window: another program's
    // dialog server would take this one's windows).
    Card("set attr0201=0x201");
    std::vector<kvtest::StepChild::Step> theirs = {[] {
        uint32_t ids[32], count = 32;
        return SlotLibInit() == KV_OK && SlotList(1, ids, &count) == KV_OK && count == 1 &&
                       SlotVerifyPin(ids[0], 1, "12345678", 8) == KV_OK
                   ? std::string("ready")
                   : std::string("no start");
    }};
    auto theirSlot = [] {
        uint32_t ids[32], count = 32;
        return SlotList(1, ids, &count) == KV_OK && count == 1 ? ids[0] : 0u;
    };
    for (const auto &s : steps)
        theirs.push_back([&run, &theirSlot, s] { return run(theirSlot(), s.what, s.name); });
    theirs.push_back([&own, &theirSlot] { return own(theirSlot(), 'B'); });
    kvtest::StepChild other(theirs, true);
    ASSERT_TRUE(other.Started());
    ASSERT_EQ("ready", other.Run(0));
    Open();
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const auto &s = steps[i];
        SCOPED_TRACE(std::string(1, s.who) + " step " + std::to_string(i) + " " + s.name);
        EXPECT_EQ("00000000", s.who == 'A' ? run(slot_, s.what, s.name) : other.Run(i + 1));
    }

    // The card, read without the driver.
    const Bytes primary = Primary(), certs = Ef(KV_T1_CERT_FILE);
    t1v::VolFiles files = t1v::ReadVolume(primary, Ef(KV_T1_AREA2_FILE));
    const Bytes &token = files[{1, 0xF001}].data, &table = files[{1, 0xF002}].data;
    ASSERT_GE(token.size(), 41u);
    std::set<std::string> names;
    std::set<uint32_t> keySlots, certSlots;
    for (uint32_t i = 0; i < token[40] && (i + 1) * 112 <= table.size(); ++i) {
        const uint8_t *r = table.data() + i * 112;
        if (!r[0])
            continue;
        const std::string name(reinterpret_cast<const char *>(r),
                               strnlen(reinterpret_cast<const char *>(r), 64));
        SCOPED_TRACE("on the card: " + name);
        EXPECT_TRUE(names.insert(name).second) << "twice";
        const auto want = kept.find(name);
        if (want == kept.end()) {
            ADD_FAILURE() << "a container that was deleted";
            continue;
        }
        const uint8_t *sign = r + 64, *exchange = r + 100;
        EXPECT_EQ(want->second ? 1 : 0, sign[2]) << "certificate status";
        if (want->second && sign[6]) {
            EXPECT_TRUE(certSlots.insert(sign[6]).second) << "certificate slot " << int(sign[6]) << " twice";
            EXPECT_EQ(vt::ToHex(made.at(name).cert), vt::ToHex(t1v::ReadCert(primary, certs, sign[6])));
        }
        EXPECT_EQ(1, exchange[0]) << "public key status";
        ASSERT_NE(0, exchange[5]);
        EXPECT_TRUE(keySlots.insert(exchange[5]).second) << "key slot " << int(exchange[5]) << " twice";
        const Bytes keyFile = Ef(uint16_t(0x8000 + exchange[5] - 1));
        const BlkAsymKeyTag &key = made.at(name).key;
        ASSERT_GE(keyFile.size(), 68u);
        EXPECT_EQ(vt::ToHex(Bytes(key.body.sm2.x, key.body.sm2.x + 32)),
                  vt::ToHex(Bytes(keyFile.begin() + 4, keyFile.begin() + 36)));
    }
    std::set<std::string> wanted;
    for (const auto &k : kept)
        wanted.insert(k.first);
    EXPECT_EQ(wanted, names);
    const std::vector<std::string> named = t1v::RecordsNamingFreeSlots(primary, Ef(KV_T1_AREA2_FILE));
    EXPECT_TRUE(named.empty()) << named.front();

    // Each program reads its own back.
    EXPECT_EQ("A2;A3;", own(slot_, 'A'));
    EXPECT_EQ("B1;B3;", other.Run(sizeof(steps) / sizeof(steps[0]) + 1));
    EXPECT_EQ(0, other.End());
}

} // namespace
