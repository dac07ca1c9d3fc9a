// Key pairs written plainly and imported in envelopes through the driver on
// the virtual token's type-2 card; the envelopes are built here with OpenSSL
// and the imported keys then sign, decrypt and encrypt as OpenSSL expects.
#include "type2_keys_fixture.h"
#include "slot/kvslotapi.h"

namespace {

using kt::Bytes;

constexpr uint32_t kCbc = 0x80000000u;

// An envelope algorithm: the record's value and the cipher OpenSSL uses.
struct EnvAlg {
    uint32_t value;
    const char *cipher; // without the mode
    size_t keyLen, block;
};
const EnvAlg kEnvAlgs[] = {
    {1, "DES-EDE3", 24, 8}, {2, "DES-EDE", 16, 8},  {5, "AES-128", 16, 16},
    {6, "AES-192", 24, 16}, {7, "AES-256", 32, 16}, {8, "SM4", 16, 16},
};

// The private part enciphered as the card takes it: ECB, or CBC from a zero IV.
Bytes Encipher(const EnvAlg &a, bool cbc, const Bytes &key, const Bytes &plain)
{
    std::string name = std::string(a.cipher) + (cbc ? "-CBC" : "-ECB");
    Bytes out;
    EXPECT_TRUE(
        vt::BlockCipher(name, key, cbc ? Bytes(a.block, 0) : Bytes(), kt::PadZero(plain, a.block), true, out))
        << name;
    return out;
}

class ImportsTest : public Type2KeysTest {
protected:
    BlkEnvelopedKeyTag Envelope(uint32_t value, uint32_t kind, const Bytes &wrapped, const Bytes &priv)
    {
        BlkEnvelopedKeyTag e = {};
        e.u4Selector = value;
        e.u4Kind = kind;
        e.pu1SessionKey = wrapped.data();
        e.u4SessionKeyLen = uint32_t(wrapped.size());
        e.pu1PriKey = priv.data();
        e.u4PriKeyLen = uint32_t(priv.size());
        return e;
    }
    // An RSA envelope of key under the wrapping public key.
    uint32_t ImportRsa(uint32_t cnt, uint32_t keyType, uint32_t usage, const BlkAsymKeyTag &wrapPub,
                       const EnvAlg &a, bool cbc, const kt::RsaKey &key, bool givePub = true)
    {
        Bytes sym = vt::CardRandom(a.keyLen), wrapped;
        EXPECT_TRUE(vt::RsaPkcs1Encrypt(kt::Modulus(wrapPub), kt::Exponent(wrapPub), sym, wrapped));
        Bytes priv = Encipher(a, cbc, sym, key.der);
        uint32_t kind = key.n.size() == 128 ? 0 : key.n.size() == 256 ? 1 : 2;
        BlkEnvelopedKeyTag env = Envelope(a.value | (cbc ? kCbc : 0), kind, wrapped, priv);
        BlkAsymKeyTag pub = kt::RsaRecord(key, false);
        return ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, keyType, usage, &env, givePub ? &pub : nullptr);
    }
    uint32_t ImportSm2(uint32_t cnt, uint32_t keyType, uint32_t usage, const BlkAsymKeyTag &wrapPub,
                       const EnvAlg &a, bool cbc, const Bytes &key, bool givePub = true)
    {
        Bytes sym = vt::CardRandom(a.keyLen), wrapped;
        EXPECT_TRUE(vt::Sm2Encrypt(kt::Sm2Xy(wrapPub), sym, wrapped));
        Bytes priv = Encipher(a, cbc, sym, Bytes(key.begin(), key.begin() + 32));
        BlkEnvelopedKeyTag env = Envelope(a.value | (cbc ? kCbc : 0), KV_ENVELOPE_KIND_SM2, wrapped, priv);
        BlkAsymKeyTag pub = kt::Sm2Record(key, false);
        return ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, keyType, usage, &env, givePub ? &pub : nullptr);
    }
    // The imported RSA key signs (PKCS#1 with SHA-256) and decrypts as its private key does.
    void CheckRsa(uint32_t cnt, uint32_t keyType, const kt::RsaKey &key)
    {
        Bytes digest = kt::Digest(KV_HASH_SHA256, vt::Text("imported"));
        Bytes sig = Sign(cnt, keyType, KV_HASH_SHA256, digest);
        EXPECT_EQ(kt::RsaSign(key, vt::Cat(kt::DigestInfo(KV_HASH_SHA256), digest)), sig);
        Bytes cipher;
        ASSERT_TRUE(vt::RsaPkcs1Encrypt(key.n, key.e, vt::Text("secret"), cipher));
        Bytes block = Dec(cnt, keyType, cipher);
        ASSERT_GE(block.size(), 6u);
        EXPECT_EQ(vt::Text("secret"), Bytes(block.end() - 6, block.end()));
    }
    void CheckSm2(uint32_t cnt, uint32_t keyType, const Bytes &key)
    {
        Bytes xy(key.begin() + 32, key.end());
        Bytes digest = vt::Sm2MessageDigest(xy, vt::Text("imported"));
        EXPECT_TRUE(vt::Sm2VerifyDigest(xy, digest, Sign(cnt, keyType, KV_HASH_SM3, digest)));
        Bytes cipher;
        ASSERT_TRUE(vt::Sm2Encrypt(xy, vt::Text("secret"), cipher));
        EXPECT_EQ(vt::Text("secret"), Dec(cnt, keyType, cipher));
    }
    // The flags byte of every EF envelope part sent since the last ClearTrace.
    std::vector<int> EnvFlagsSent()
    {
        std::vector<int> out;
        for (const std::string &c : CardCommands())
            // 80 33 00 00, 00 Lh Ll, EF Lh Ll, app, container, 00, part, flags
            if (c.compare(0, 4, "8033") == 0 && c.size() >= 34 && c.compare(14, 2, "EF") == 0)
                out.push_back(std::stoi(c.substr(32, 2), nullptr, 16));
        return out;
    }
    uint32_t WrapKey(uint32_t cnt, uint32_t keyType, uint32_t alg)
    {
        EXPECT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, keyType, alg, alg == KV_ASYM_ALG_SM2 ? 256 : 1024, 0));
        return cnt;
    }
};

TEST_F(ImportsTest, PlainFormsAndTheirUse)
{
    Start(0x76000000u);
    kt::RsaKey rsa = kt::RsaNew(1024);
    Bytes sm2 = kt::Sm2New();
    struct Case {
        const char *what;
        BlkAsymKeyTag key;
        uint32_t withPrivate;
    } cases[] = {
        {"RSA public", kt::RsaRecord(rsa, false), 0},
        {"RSA pair", kt::RsaRecord(rsa), 1},
        {"SM2 public", kt::Sm2Record(sm2, false), 0},
        {"SM2 pair", kt::Sm2Record(sm2), 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t cnt = NewCnt("plain" + std::to_string(n++));
        ClearTrace();
        ASSERT_EQ(0u, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &c.key, c.withPrivate));
        EXPECT_EQ(1u, Sent("33", "EF"));
        BlkCntInfoTag info = Info(cnt);
        EXPECT_EQ(KV_CNT_KEY_PUBLIC | (c.withPrivate ? KV_CNT_KEY_PRIVATE : 0u), info.blkExchangeKey.u4Flags);
        EXPECT_EQ(c.key.byteLen * 8, info.blkExchangeKey.u4Bits);
        bool isSm2 = c.key.algorithm == KV_ASYM_ALG_SM2;
        // Host encryption with the cached public key; OpenSSL's key decrypts.
        Bytes msg = vt::Text("ten bytes!"), out(256);
        uint32_t len = uint32_t(out.size());
        ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, cnt, 1, 1, 0, msg.data(), 10, out.data(), &len));
        out.resize(len);
        Bytes plain;
        if (isSm2) {
            EXPECT_EQ(106u, len);
            EXPECT_TRUE(vt::Sm2Decrypt(sm2, out, plain));
        } else {
            EXPECT_TRUE(vt::RsaPkcs1Decrypt(rsa.der, out, plain));
        }
        EXPECT_EQ(msg, plain);
        if (!c.withPrivate) {
            uint32_t rc = 0;
            Sign(cnt, 1, isSm2 ? KV_HASH_SM3 : KV_HASH_SHA1, Bytes(isSm2 ? 32 : 20, 1), 0, &rc);
            EXPECT_EQ(KV_T2_ERR_NO_KEY, rc) << "a public key does not sign";
        } else if (isSm2) {
            CheckSm2(cnt, 1, sm2);
        } else {
            CheckRsa(cnt, 1, rsa);
        }
    }

    // Refused with nothing sent and the container as it was.
    uint32_t cnt = NewCnt("refused");
    BlkAsymKeyTag longExp = kt::RsaRecord(rsa, false);
    longExp.body.rsa.pubExpLen = 5;
    BlkAsymKeyTag sm2Pair = kt::Sm2Record(sm2), rsaPair = kt::RsaRecord(rsa);
    ClearTrace();
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &longExp, 0))
        << "an exponent over 4 bytes";
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 2, &sm2Pair, 1)) << "key type 2";
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &sm2Pair, 2)) << "flag 2";
    EXPECT_EQ(0u, Total());
    EXPECT_EQ(0u, Info(cnt).blkExchangeKey.u4Flags);
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_SM2, 256, 0));
    ClearTrace();
    EXPECT_EQ(0xE060310Du, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &rsaPair, 1));
    EXPECT_EQ(0u, Total());
    KvMemSafeClear(&rsaPair, sizeof(rsaPair));
}

TEST_F(ImportsTest, RsaEnvelopesForEveryAlgorithmAndBothCommands)
{
    Start(0x76100000u);
    kt::RsaKey k1024 = kt::RsaNew(1024), k2048 = kt::RsaNew(2048);
    int n = 0;
    for (const EnvAlg &a : kEnvAlgs) {
        for (bool cbc : {false, true}) {
            SCOPED_TRACE(testing::Message() << a.cipher << (cbc ? " CBC" : " ECB"));
            // Key type 1 through 80 56: wrapped under the signing pair.
            uint32_t cnt = WrapKey(NewCnt("rsa" + std::to_string(n++)), 2, KV_ASYM_ALG_RSA);
            const kt::RsaKey &key = n % 2 ? k1024 : k2048;
            ClearTrace();
            ASSERT_EQ(0u, ImportRsa(cnt, 1, 1, PubKey(cnt, 2), a, cbc, key, n % 3 != 0));
            EXPECT_EQ(1u, Sent("56"));
            EXPECT_EQ(uint32_t(KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE), Info(cnt).blkExchangeKey.u4Flags);
            EXPECT_EQ(kt::Modulus(kt::RsaRecord(key, false)), kt::Modulus(PubKey(cnt, 1)));
            CheckRsa(cnt, 1, key);
            // Key type 2 through EF, wrapped under the exchange pair (selector 1).
            ClearTrace();
            ASSERT_EQ(0u, ImportRsa(cnt, 2, 1, PubKey(cnt, 1), a, cbc, k1024));
            EXPECT_EQ(1u, Sent("33", "EF"));
            CheckRsa(cnt, 2, k1024);
        }
    }
    // A given public key must be the announced one; nothing is sent otherwise.
    uint32_t cnt = WrapKey(NewCnt("refused"), 2, KV_ASYM_ALG_RSA);
    BlkCntInfoTag before = Info(cnt);
    Bytes wrapped(128, 1), priv(640, 2);
    BlkEnvelopedKeyTag env = Envelope(5, 0, wrapped, priv);
    BlkAsymKeyTag pub = kt::RsaRecord(k1024, false);
    pub.body.rsa.pubExpLen = 5;
    ClearTrace();
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, 1, 1, &env, &pub))
        << "exponent of 5 bytes";
    pub = kt::RsaRecord(k2048, false);
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, 1, 1, &env, &pub))
        << "2,048 bits for kind 0";
    env.u4Selector = 0;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, 1, 1, &env, nullptr))
        << "algorithm 0";
    env.u4Selector = 2;
    env.u4Kind = 2;
    Bytes shortPriv(1279, 2);
    env.pu1PriKey = shortPriv.data();
    env.u4PriKeyLen = uint32_t(shortPriv.size());
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, cnt, 1, 1, &env, nullptr))
        << "a 4,096-bit key shorter than its first two parts";
    // The last is refused by the import command's own checks, after the
    // device information and the file list were read (an initialisation or a
    // deletion of container parts left unfinished goes before anything is
    // added): nothing else is sent.
    EXPECT_EQ(1u, Sent("04"));
    EXPECT_EQ(1u, Sent("34"));
    EXPECT_EQ(2u, Total());
    BlkCntInfoTag after = Info(cnt);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
}

TEST_F(ImportsTest, Rsa4096EnvelopeInThreeParts)
{
    Start(0x76200000u);
    kt::RsaKey big = kt::RsaFromPem(std::string(KV_T2_TEST_KEYS) + "/pool_rsa4096.pem");
    ASSERT_EQ(512u, big.n.size());
    uint32_t cnt = WrapKey(NewCnt("big"), 2, KV_ASYM_ALG_RSA);
    ClearTrace();
    ASSERT_EQ(0u, ImportRsa(cnt, 1, 2, PubKey(cnt, 2), kEnvAlgs[5], true, big, false));
    EXPECT_EQ(3u, Sent("33", "EF"));
    EXPECT_EQ(0u, Sent("56"));
    EXPECT_EQ(4096u, Info(cnt).blkExchangeKey.u4Bits);
    EXPECT_EQ(big.n, kt::Modulus(PubKey(cnt, 1))) << "read back from the card";
    CheckRsa(cnt, 1, big);
    // Every hash id signs through the private-key form with a 512-byte key.
    ClearTrace();
    Bytes digest = kt::Digest(KV_HASH_SHA1, vt::Text("x"));
    EXPECT_EQ(kt::RsaSign(big, vt::Cat(kt::DigestInfo(KV_HASH_SHA1), digest)),
              Sign(cnt, 1, KV_HASH_SHA1, digest));
    EXPECT_EQ(1u, Sent("33", "ED"));
}

// The selector names the pair whose private key unwraps: 2 the signing pair
// (flag 0x04 in every EF part), 1 the exchange pair. An envelope made for
// one pair imports with its selector only; the other imports nothing.
TEST_F(ImportsTest, EnvelopesUnwrapWithThePairTheSelectorNames)
{
    Start(0x76500000u);
    kt::RsaKey r2048 = kt::RsaNew(2048), exchange = kt::RsaNew(1024);
    kt::RsaKey r4096 = kt::RsaFromPem(std::string(KV_T2_TEST_KEYS) + "/pool_rsa4096.pem");
    Bytes sm2 = kt::Sm2New();
    enum Kind { kRsa2048, kRsa4096, kSm2 };
    struct Case {
        const char *what;
        Kind kind;
        uint32_t keyType, selector;
        size_t parts;
    } cases[] = {
        {"RSA-2048 into the signing pair, for the signing pair", kRsa2048, 2, 2, 1},
        {"RSA-2048 into the signing pair, for the exchange pair", kRsa2048, 2, 1, 1},
        {"RSA-4096 into the exchange pair, for the signing pair", kRsa4096, 1, 2, 3},
        {"RSA-4096 into the exchange pair, for the exchange pair", kRsa4096, 1, 1, 3},
        {"RSA-4096 into the signing pair, for the signing pair", kRsa4096, 2, 2, 3},
        {"SM2 into the signing pair, for the signing pair", kSm2, 2, 2, 1},
        {"SM2 into the signing pair, for the exchange pair", kSm2, 2, 1, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t alg = c.kind == kSm2 ? KV_ASYM_ALG_SM2 : KV_ASYM_ALG_RSA;
        uint32_t cnt = WrapKey(NewCnt("sel" + std::to_string(n++)), 2, alg);
        // Two different pairs: an RSA exchange pair of the host's beside the
        // card's signing pair (the card may give every RSA pair from one pool).
        if (c.kind == kSm2) {
            WrapKey(cnt, 1, alg);
        } else {
            BlkAsymKeyTag pair = kt::RsaRecord(exchange);
            ASSERT_EQ(0u, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &pair, 1));
            KvMemSafeClear(&pair, sizeof(pair));
        }
        BlkAsymKeyTag exchPub = PubKey(cnt, 1), signPub = PubKey(cnt, 2);
        ASSERT_NE(0, memcmp(&exchPub, &signPub, sizeof(exchPub)));
        BlkAsymKeyTag wrapPub = PubKey(cnt, c.selector), before = PubKey(cnt, c.keyType);
        const EnvAlg &a = kEnvAlgs[5];
        auto import = [&](uint32_t selector) {
            return c.kind == kSm2 ? ImportSm2(cnt, c.keyType, selector, wrapPub, a, false, sm2)
                                  : ImportRsa(cnt, c.keyType, selector, wrapPub, a, false,
                                              c.kind == kRsa2048 ? r2048 : r4096);
        };
        // The other selector: the card's unwrapping fails and the pair stays.
        ClearTrace();
        EXPECT_EQ(0xE0616A80u, import(3 - c.selector));
        BlkAsymKeyTag after = PubKey(cnt, c.keyType);
        EXPECT_EQ(0, memcmp(&before, &after, sizeof(before))) << "nothing imported";

        ClearTrace();
        ASSERT_EQ(0u, import(c.selector));
        std::vector<int> flags = EnvFlagsSent();
        uint8_t expected = uint8_t(0x01 | (c.keyType == 2 ? 0x02 : 0) | (c.selector == 2 ? 0x04 : 0));
        EXPECT_EQ(std::vector<int>(c.parts, expected), flags);
        if (c.kind == kSm2)
            CheckSm2(cnt, c.keyType, sm2);
        else
            CheckRsa(cnt, c.keyType, c.kind == kRsa2048 ? r2048 : r4096);
    }
}

TEST_F(ImportsTest, Sm2EnvelopesVersion2)
{
    Start(0x76300000u, 2);
    int n = 0;
    for (const EnvAlg &a : kEnvAlgs) {
        for (bool cbc : {false, true}) {
            SCOPED_TRACE(testing::Message() << a.cipher << (cbc ? " CBC" : " ECB"));
            Bytes key = kt::Sm2New();
            uint32_t cnt = WrapKey(NewCnt("sm2" + std::to_string(n++)), 2, KV_ASYM_ALG_SM2);
            ClearTrace();
            ASSERT_EQ(0u, ImportSm2(cnt, 1, 1, PubKey(cnt, 2), a, cbc, key));
            EXPECT_EQ(1u, Sent("72"));
            CheckSm2(cnt, 1, key);
            // Key type 2 through EF, wrapped under the signing pair it replaces (selector 2).
            Bytes second = kt::Sm2New();
            ClearTrace();
            ASSERT_EQ(0u, ImportSm2(cnt, 2, 2, PubKey(cnt, 2), a, cbc, second));
            EXPECT_EQ(1u, Sent("33", "EF"));
            CheckSm2(cnt, 2, second);
        }
    }
}

TEST_F(ImportsTest, Sm2EnvelopeVersion1AndRefusals)
{
    Start(0x76400000u, 1);
    Bytes key = kt::Sm2New();
    uint32_t cnt = WrapKey(NewCnt("old"), 2, KV_ASYM_ALG_SM2);
    ClearTrace();
    ASSERT_EQ(0u, ImportSm2(cnt, 1, 1, PubKey(cnt, 2), kEnvAlgs[5], false, key));
    EXPECT_EQ(1u, Sent("72"));
    CheckSm2(cnt, 1, key);

    // Refused with nothing sent and the container record unchanged.
    uint32_t other = WrapKey(NewCnt("refusals"), 2, KV_ASYM_ALG_SM2);
    BlkCntInfoTag before = Info(other);
    BlkAsymKeyTag wrap = PubKey(other, 2);
    kt::RsaKey rsa = kt::RsaNew(1024);
    Bytes sym(16, 7), wrapped;
    ASSERT_TRUE(vt::Sm2Encrypt(kt::Sm2Xy(wrap), sym, wrapped));
    Bytes priv(32, 1);
    BlkAsymKeyTag pub = kt::Sm2Record(key, false);
    BlkEnvelopedKeyTag env = Envelope(9, KV_ENVELOPE_KIND_SM2, wrapped, priv);
    ClearTrace();
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, &pub)) << "algorithm 9";
    env.u4Selector = 8;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, nullptr))
        << "no public key";
    env.u4Kind = 3;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, &pub)) << "kind 3";
    env.u4Kind = KV_ENVELOPE_KIND_SM2;
    env.u4SessionKeyLen = 96;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, &pub))
        << "no cipher byte";
    env.u4SessionKeyLen = uint32_t(wrapped.size());
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 3, 1, &env, &pub)) << "key type 3";
    EXPECT_EQ(0xE060310Du, ImportRsa(other, 1, 1, kt::RsaRecord(rsa, false), kEnvAlgs[0], false, rsa))
        << "RSA beside SM2";
    EXPECT_EQ(0u, Total());
    BlkCntInfoTag after = Info(other);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));

    // SM1 and SSF33 reach the card, which does not have them; nothing changes.
    env.u4Selector = 4;
    EXPECT_EQ(0xE0616A81u, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, &pub));
    env.u4Selector = 3 | kCbc;
    EXPECT_EQ(0xE0616A81u, ops_.DrvCntEnvImportAsymKey(slot_, 0, other, 1, 1, &env, &pub));
    after = Info(other);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
}

} // namespace

namespace {

// A message encrypted in parts: C1 and C2 bytes come out as they go, the
// final step gives the rest of C2 and C3 unreordered; OpenSSL decrypts the
// whole once it is put in the order C1 || C3 || C2.
TEST_F(ImportsTest, Sm2EncryptionInParts)
{
    Start(0x76500000u);
    Bytes key = kt::Sm2New();
    uint32_t cnt = NewCnt("parts");
    BlkAsymKeyTag pair = kt::Sm2Record(key);
    ASSERT_EQ(0u, ops_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &pair, 1));
    KvMemSafeClear(&pair, sizeof(pair));
    Bytes msg(64 + 128 + 10);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = uint8_t(i * 31);
    struct Step {
        size_t from, len;
        uint32_t final, needed, rc;
    } steps[] = {
        {0, 64, 0, 128, 0},
        {64, 128, 0, 128, 0},
        {192, 10, 1, 42, 0xE0600019u}, // begun earlier: the rest is the caller's to order
    };
    Bytes c1, c2, c3;
    for (const Step &s : steps) {
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvCntEnc(slot_, 0, cnt, 1, s.final, 0, msg.data() + s.from, uint32_t(s.len),
                                     nullptr, &len));
        EXPECT_EQ(s.needed, len) << s.from;
        Bytes out(len);
        ASSERT_EQ(s.rc, ops_.DrvCntEnc(slot_, 0, cnt, 1, s.final, 0, msg.data() + s.from, uint32_t(s.len),
                                       out.data(), &len))
            << s.from;
        ASSERT_EQ(s.needed, len);
        if (s.from == 0) {
            c1.assign(out.begin(), out.begin() + 64);
            out.erase(out.begin(), out.begin() + 64);
        }
        if (s.final) {
            c3.assign(out.end() - 32, out.end());
            out.resize(out.size() - 32);
        }
        c2 = vt::Cat(c2, out);
    }
    Bytes plain;
    ASSERT_TRUE(vt::Sm2Decrypt(key, vt::Cat(vt::Cat(c1, c3), c2), plain));
    EXPECT_EQ(msg, plain);

    // The context is fresh again: a single step gives the whole reordered ciphertext.
    Bytes out(106);
    uint32_t len = 106;
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, cnt, 1, 1, 0, msg.data(), 10, out.data(), &len));
    ASSERT_TRUE(vt::Sm2Decrypt(key, out, plain));
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 10), plain);
}

} // namespace
