// Session keys and SM2 key agreement end to end against the virtual token's
// type-2 card over HID type-2: results compared with OpenSSL, wrapped keys
// opened with OpenSSL, and the agreement run against the product's own SM2
// key agreement as the other party.
#include "drivers/type2/type2_ops.h"
#include "model/card_crypto.h"
#include "slot/kvslotapi.h"
#include "type2_host.h"
#include "type2_vtoken_driver.h"

#include <random>

namespace {

using vt::Bytes;

constexpr uint32_t kDevApp = 255, kDevCnt = 0xFFFF;
constexpr uint32_t kEcb = 0, kCbc = 1, kMac = 4;
constexpr uint32_t kNeedsMore = 0xE060300Cu, kBadArg = 0xE0603004u;

struct Alg {
    uint32_t id;
    const char *name; // OpenSSL name without the mode
    uint32_t keyLen, block;
};
const Alg kAlgs[] = {
    {KV_SYMM_SM4, "SM4", 16, 16},          {KV_SYMM_AES128, "AES-128", 16, 16},
    {KV_SYMM_AES192, "AES-192", 24, 16},   {KV_SYMM_AES256, "AES-256", 32, 16},
    {KV_SYMM_3DES_2KEY, "DES-EDE", 16, 8}, {KV_SYMM_3DES_3KEY, "DES-EDE3", 24, 8},
    {KV_SYMM_DES, "DES-EDE", 8, 8}, // single DES runs as two-key 3DES with K || K
};

Bytes OpensslKey(const Alg &a, const Bytes &key) { return a.keyLen == 8 ? vt::Cat(key, key) : key; }
std::string Mode(const Alg &a, uint32_t mode)
{
    return std::string(a.name) + (mode == kEcb ? "-ECB" : "-CBC");
}

BlkAsymKeyTag Sm2Record(const Bytes &dxy)
{
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    k.algorithm = KV_ASYM_ALG_SM2;
    k.byteLen = 32;
    memcpy(k.body.sm2.d, dxy.data(), 32);
    memcpy(k.body.sm2.x, dxy.data() + 32, 32);
    memcpy(k.body.sm2.y, dxy.data() + 64, 32);
    return k;
}
BlkAsymKeyTag Sm2Public(const Bytes &dxy)
{
    BlkAsymKeyTag k = Sm2Record(dxy);
    memset(k.body.sm2.d, 0, 32);
    return k;
}
BlkAsymKeyTag RsaPublic(const Bytes &der)
{
    Bytes n, e;
    EXPECT_TRUE(vt::RsaPublicParts(der, n, e));
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    k.algorithm = KV_ASYM_ALG_RSA;
    k.byteLen = uint32_t(n.size());
    k.body.rsa.pubExpLen = uint32_t(e.size());
    memcpy(k.body.rsa.pubExp, e.data(), e.size());
    memcpy(k.body.rsa.modulus, n.data(), n.size());
    return k;
}

class SKeysVtokenTest : public Type2DriverVtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        // The default application with a container holding an SM2 exchange key
        // pair and one holding an RSA exchange key pair.
        ASSERT_TRUE(vt::Sm2Generate(sm2Key_));
        ASSERT_TRUE(vt::RsaGenerate(1024, rsaKey_));
        vt::Type2Bench bench;
        uint16_t app = bench.NewApp("DEFAULT", "admin123", "user1234", 6);
        EXPECT_EQ(0x9000, bench.Verify(app, 1, "user1234"));
        Seed(bench, app, bench.NewContainer(app, "sm2"), vt::Type2KeyKind::Sm2, sm2Key_);
        Seed(bench, app, bench.NewContainer(app, "rsa"), vt::Type2KeyKind::Rsa, rsaKey_);
        StartCard(bench, 0x76000000u);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &app_));
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, app_, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        ASSERT_EQ(0u, ops_.DrvCntFind(slot_, app_, "sm2", &sm2Cnt_));
        ASSERT_EQ(0u, ops_.DrvCntFind(slot_, app_, "rsa", &rsaCnt_));
    }
    static void Seed(vt::Type2Bench &bench, uint16_t app, uint16_t id, vt::Type2KeyKind kind,
                     const Bytes &key)
    {
        for (vt::Type2Container &c : bench.card.FindApp(app)->containers) {
            if (c.id != id)
                continue;
            c.half[0].kind = kind;
            c.half[0].key = key;
            ASSERT_TRUE(vt::Type2PublicOf(kind, key, c.half[0].pub));
        }
    }
    BlkSKeyParamTag ImportRecord(uint32_t kind, uint32_t spec, uint32_t alg, uint32_t mode)
    {
        BlkSKeyParamTag p;
        memset(&p, 0, sizeof(p));
        p.u4Size = sizeof(p);
        p.u4Kind = kind, p.u4KeySpec = spec, p.u4Alg = alg, p.u4Mode = mode;
        return p;
    }
    uint32_t ImportPlain(uint32_t cnt, uint32_t alg, const Bytes &key, uint32_t mode = kEcb)
    {
        BlkSKeyParamTag p = ImportRecord(1, 1, alg, mode);
        uint32_t id = 0;
        EXPECT_EQ(0u, ops_.DrvSKeyImport(slot_, app_, cnt, &p, key.data(), uint32_t(key.size()), &id));
        return id;
    }
    KvResult Init(uint32_t cnt, uint32_t id, uint32_t alg, uint32_t mode, bool encrypt, bool padding,
                  const Bytes &iv = {})
    {
        return InitOn(app_, cnt, id, alg, mode, encrypt, padding, iv);
    }
    KvResult InitOn(uint32_t app, uint32_t cnt, uint32_t id, uint32_t alg, uint32_t mode, bool encrypt,
                    bool padding, const Bytes &iv = {})
    {
        BlkSKeyOpParamTag p;
        memset(&p, 0, sizeof(p));
        p.u4Alg = alg, p.u4Direction = encrypt, p.u4Mode = mode, p.u4Padding = padding;
        p.u4IvLen = uint32_t(iv.size());
        if (!iv.empty())
            memcpy(p.au1Iv, iv.data(), iv.size());
        return ops_.DrvSKeyOperationInit(slot_, app, cnt, id, &p);
    }
    // Init, updates of random chunks, final; the joined output.
    Bytes Run(uint32_t cnt, uint32_t id, const Alg &a, uint32_t mode, bool encrypt, bool padding,
              const Bytes &iv, const Bytes &in)
    {
        EXPECT_EQ(0u, Init(cnt, id, a.id, mode, encrypt, padding, iv));
        Bytes out;
        size_t at = 0;
        while (at < in.size()) {
            size_t n = std::min(in.size() - at, size_t(1 + rng_() % (in.size() < 64 ? 40 : 3000)));
            Bytes piece(n + 32);
            uint32_t len = uint32_t(piece.size());
            EXPECT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, cnt, id, in.data() + at, uint32_t(n),
                                                      piece.data(), &len));
            EXPECT_LE(len, n + a.block);
            out.insert(out.end(), piece.begin(), piece.begin() + std::min<size_t>(len, piece.size()));
            at += n;
        }
        Bytes last(64);
        uint32_t len = uint32_t(last.size());
        EXPECT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, cnt, id, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + std::min<size_t>(len, last.size()));
        return out;
    }
    // The session key encrypts one block as OpenSSL does under the given key.
    void EncryptsAs(uint32_t cnt, uint32_t id, const Alg &a, const Bytes &key)
    {
        Bytes block = vt::CardRandom(a.block);
        Bytes expected = vt::host::Cipher(Mode(a, kEcb).c_str(), OpensslKey(a, key), {}, block, true);
        EXPECT_EQ(expected, Run(cnt, id, a, kEcb, true, false, {}, block));
    }

    Bytes sm2Key_, rsaKey_;
    uint32_t app_ = 0, sm2Cnt_ = 0, rsaCnt_ = 0;
    std::mt19937 rng_{20261212};
};

TEST_F(SKeysVtokenTest, ResultsEqualOpensslForEveryAlgorithmModeAndLength)
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; n++)
        lengths.push_back(n);
    lengths.push_back(5000);
    for (const Alg &a : kAlgs) {
        SCOPED_TRACE(a.name + std::to_string(a.keyLen));
        Bytes key = vt::CardRandom(a.keyLen);
        uint32_t id = ImportPlain(sm2Cnt_, a.id, key);
        Bytes iv = vt::CardRandom(a.block);
        for (uint32_t mode : {kEcb, kCbc}) {
            std::string name = Mode(a, mode);
            Bytes modeIv = mode == kEcb ? Bytes() : iv;
            // Padded by the host: every length, both ways.
            for (size_t n : lengths) {
                Bytes plain = vt::CardRandom(n);
                Bytes cipher = vt::host::Cipher(name.c_str(), OpensslKey(a, key), modeIv, plain, true, true);
                ASSERT_EQ(cipher, Run(sm2Cnt_, id, a, mode, true, true, modeIv, plain)) << name << " " << n;
                ASSERT_EQ(plain, Run(sm2Cnt_, id, a, mode, false, true, modeIv, cipher)) << name << " " << n;
            }
            // Whole blocks without padding.
            for (size_t blocks : {0u, 1u, 3u, 40u}) {
                Bytes plain = vt::CardRandom(blocks * a.block);
                Bytes cipher = vt::host::Cipher(name.c_str(), OpensslKey(a, key), modeIv, plain, true);
                EXPECT_EQ(cipher, Run(sm2Cnt_, id, a, mode, true, false, modeIv, plain)) << name;
                EXPECT_EQ(plain, Run(sm2Cnt_, id, a, mode, false, false, modeIv, cipher)) << name;
            }
        }
        // CBC-MAC over whole blocks.
        for (size_t blocks : {1u, 2u, 7u, 300u}) {
            Bytes data = vt::CardRandom(blocks * a.block), mac;
            ASSERT_TRUE(vt::CbcMac(Mode(a, kCbc), OpensslKey(a, key), iv, data, mac));
            EXPECT_EQ(mac, Run(sm2Cnt_, id, a, kMac, true, false, iv, data)) << blocks;
        }
        EXPECT_EQ(0u, ops_.DrvSKeyDestroy(slot_, app_, sm2Cnt_, id));
    }
}

TEST_F(SKeysVtokenTest, UpdatesKeepPartialBlocksAndFinalsPadOrStrip)
{
    Bytes key = vt::CardRandom(16), iv = vt::CardRandom(16);
    uint32_t id = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    Bytes plain = vt::CardRandom(20), out(64);

    // Encryption of 20 with padding: 16 out, 4 kept; the final pads them to a block.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, true, true, iv));
    uint32_t len = 0;
    EXPECT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, nullptr, &len));
    EXPECT_EQ(16u, len) << "the size without a buffer";
    len = 15;
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    Bytes cipher(out.begin(), out.begin() + 16);
    len = 0;
    EXPECT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, nullptr, &len));
    EXPECT_EQ(16u, len) << "the block length without a buffer";
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    ASSERT_EQ(16u, len);
    cipher.insert(cipher.end(), out.begin(), out.begin() + 16);
    EXPECT_EQ(vt::host::Cipher("SM4-CBC", key, iv, plain, true, true), cipher);

    // Decryption of exactly 32 with padding: 16 out, a block kept for the final to strip.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, false, true, iv));
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, cipher.data(), 32, out.data(), &len));
    EXPECT_EQ(16u, len);
    Bytes back(out.begin(), out.begin() + 16);
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    EXPECT_EQ(4u, len);
    back.insert(back.end(), out.begin(), out.begin() + len);
    EXPECT_EQ(plain, back);

    // A MAC over 32: the update sends one block and keeps one; the final returns the MAC.
    Bytes data = vt::CardRandom(32), mac;
    ASSERT_TRUE(vt::CbcMac("SM4-CBC", key, iv, data, mac));
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kMac, true, false, iv));
    size_t before = Commands();
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 32, out.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(before + 1, Commands());
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    EXPECT_EQ(mac, Bytes(out.begin(), out.begin() + len));

    // An unpadded encryption ending with 5 bytes: refused, the operation over.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kEcb, true, false));
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 5, out.data(), &len));
    EXPECT_EQ(0u, len);
    len = 64;
    EXPECT_EQ(kBadArg, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    // A padded decryption of a partial block is refused too, after the token's operation is ended.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, false, true, iv));
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 7, out.data(), &len));
    EXPECT_EQ(kBadArg, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
}

TEST_F(SKeysVtokenTest, LongUpdatesTravelInWholeBlockPiecesOfTheExchangeLimit)
{
    // The card's limit M is 2,048: pieces of (2,048 - 32) / 16 * 16 = 2,016 bytes.
    Bytes key = vt::CardRandom(16), plain = vt::CardRandom(5000);
    uint32_t id = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kEcb, true, true));
    Bytes out(5000);
    uint32_t len = uint32_t(out.size());
    size_t before = Commands();
    ASSERT_EQ(0u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 5000, out.data(), &len));
    EXPECT_EQ(4992u, len);
    EXPECT_EQ(before + 3, Commands()) << "2,016 + 2,016 + 960";
}

TEST_F(SKeysVtokenTest, TableHandlesAndRefusals)
{
    Bytes key = vt::CardRandom(16), out(64);
    uint32_t len = 64, id = 0;
    // Keys without a record of this process.
    EXPECT_EQ(0xE0600008u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, 77, key.data(), 16, out.data(), &len));
    EXPECT_EQ(0xE0600008u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, 77, out.data(), &len));

    // Registering a handle: twice is refused; a mode outside 0, 1 and 4 too.
    EXPECT_EQ(0u, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, 41));
    EXPECT_EQ(0xE0600012u, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, 41));
    EXPECT_EQ(0u, ops_.DrvSKeyCreateHandle(slot_, app_, rsaCnt_, KV_SYMM_SM4, kEcb, 41))
        << "another container";
    EXPECT_EQ(kBadArg, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, 2, 42));

    // Imports refused with nothing sent: mode 2, kinds other than 1 and 2, a short SM2 ciphertext.
    size_t before = Commands();
    BlkSKeyParamTag p = ImportRecord(1, 1, KV_SYMM_SM4, 2);
    EXPECT_EQ(kBadArg, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, key.data(), 16, &id));
    p = ImportRecord(3, 1, KV_SYMM_SM4, kEcb);
    EXPECT_EQ(0xE0603001u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, key.data(), 16, &id));
    Bytes shortCipher(96, 1);
    p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    EXPECT_EQ(kBadArg, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, shortCipher.data(), 96, &id));
    EXPECT_EQ(kBadArg, Init(sm2Cnt_, 41, KV_SYMM_SM4, 2, true, false));
    // Application handles out of range or not open.
    EXPECT_EQ(0xE0603005u, InitOn(256, sm2Cnt_, 41, KV_SYMM_SM4, kEcb, true, false));
    EXPECT_EQ(0xE0603107u, InitOn(77, sm2Cnt_, 41, KV_SYMM_SM4, kEcb, true, false));
    EXPECT_EQ(0xE0603107u, ops_.DrvSKeyImport(slot_, 77, sm2Cnt_, &p, key.data(), 16, &id));
    EXPECT_EQ(before, Commands());

    // A plain key for the device rather than a container.
    uint32_t dev = 0;
    p = ImportRecord(1, 0, KV_SYMM_SM4, kEcb);
    ASSERT_EQ(0u, ops_.DrvSKeyImport(slot_, kDevApp, kDevCnt, &p, key.data(), 16, &dev));
    Bytes block = vt::CardRandom(16);
    ASSERT_EQ(0u, InitOn(kDevApp, kDevCnt, dev, KV_SYMM_SM4, kEcb, true, false));
    len = 64;
    ASSERT_EQ(0u,
              ops_.DrvSKeyOperationUpdate(slot_, kDevApp, kDevCnt, dev, block.data(), 16, out.data(), &len));
    EXPECT_EQ(vt::host::Cipher("SM4-ECB", key, {}, block, true), Bytes(out.begin(), out.begin() + len));

    // Destroying: the token's answer first, then the record.
    uint32_t imported = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    EXPECT_EQ(0u, ops_.DrvSKeyDestroy(slot_, app_, sm2Cnt_, imported));
    EXPECT_NE(0u, ops_.DrvSKeyDestroy(slot_, app_, sm2Cnt_, imported)) << "gone from the token";
    EXPECT_EQ(0xE0600008u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, imported, key.data(), 16, out.data(), &len));
}

TEST_F(SKeysVtokenTest, KeysWrappedUnderSm2AndRsaOpenWithOpenssl)
{
    const Alg &sm4 = kAlgs[0], &aes256 = kAlgs[3];
    // Created under an SM2 key: raw C1 || C3 || C2 in exactly key length + 96 bytes.
    Bytes peer;
    ASSERT_TRUE(vt::Sm2Generate(peer));
    BlkAsymKeyTag peerPub = Sm2Public(peer);
    Bytes wrapped(112);
    uint32_t len = 111, id = 0;
    size_t before = Commands();
    EXPECT_EQ(kNeedsMore, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, &peerPub,
                                             wrapped.data(), &len, &id));
    EXPECT_EQ(112u, len);
    EXPECT_EQ(before, Commands()) << "a short buffer learns the length with no key made";
    ASSERT_EQ(
        0u, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, &peerPub, wrapped.data(), &len, &id));
    ASSERT_EQ(112u, len);
    Bytes key;
    ASSERT_TRUE(vt::Sm2Decrypt(peer, wrapped, key));
    ASSERT_EQ(16u, key.size());
    EncryptsAs(sm2Cnt_, id, sm4, key);

    // Exported under SM2 and under RSA.
    Bytes exported(112);
    len = 112;
    ASSERT_EQ(0u, ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &peerPub, exported.data(), &len));
    ASSERT_EQ(112u, len);
    Bytes again;
    ASSERT_TRUE(vt::Sm2Decrypt(peer, exported, again));
    EXPECT_EQ(key, again);
    len = 100;
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &peerPub, exported.data(), &len));
    EXPECT_EQ(112u, len);

    Bytes rsaPeer;
    ASSERT_TRUE(vt::RsaGenerate(2048, rsaPeer));
    BlkAsymKeyTag rsaPub = RsaPublic(rsaPeer);
    Bytes rsaWrapped(256);
    len = 255;
    before = Commands();
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &rsaPub, rsaWrapped.data(), &len));
    EXPECT_EQ(256u, len);
    EXPECT_EQ(before, Commands());
    len = 256;
    ASSERT_EQ(0u,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &rsaPub, rsaWrapped.data(), &len));
    ASSERT_EQ(256u, len);
    ASSERT_TRUE(vt::RsaPkcs1Decrypt(rsaPeer, rsaWrapped, again));
    EXPECT_EQ(key, again);

    // Created under RSA: the modulus length, opened by OpenSSL.
    uint32_t rsaId = 0;
    len = 255;
    EXPECT_EQ(kNeedsMore, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_AES256, kCbc, &rsaPub,
                                             rsaWrapped.data(), &len, &rsaId));
    EXPECT_EQ(256u, len);
    len = 256;
    ASSERT_EQ(0u, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_AES256, kCbc, &rsaPub, rsaWrapped.data(),
                                     &len, &rsaId));
    ASSERT_EQ(256u, len);
    Bytes aesKey;
    ASSERT_TRUE(vt::RsaPkcs1Decrypt(rsaPeer, rsaWrapped, aesKey));
    ASSERT_EQ(32u, aesKey.size());
    EncryptsAs(sm2Cnt_, rsaId, aes256, aesKey);
}

TEST_F(SKeysVtokenTest, WrappedImportsUnderTheContainerKeys)
{
    const Alg &sm4 = kAlgs[0], &des3 = kAlgs[5];
    // SM2 exchange key: the caller's C1 || C3 || C2 reaches the card in its blob form.
    Bytes key = vt::CardRandom(16), cipher;
    ASSERT_TRUE(vt::Sm2Encrypt(vt::Sm2Public(sm2Key_), key, cipher));
    BlkSKeyParamTag p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    uint32_t id = 0;
    ASSERT_EQ(0u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, cipher.data(), uint32_t(cipher.size()), &id));
    EncryptsAs(sm2Cnt_, id, sm4, key);

    // RSA exchange key: the wrapped key goes unchanged.
    Bytes n, e, wrapped, key3 = vt::CardRandom(24);
    ASSERT_TRUE(vt::RsaPublicParts(rsaKey_, n, e));
    ASSERT_TRUE(vt::RsaPkcs1Encrypt(n, e, key3, wrapped));
    p = ImportRecord(2, 1, KV_SYMM_3DES_3KEY, kCbc);
    ASSERT_EQ(0u,
              ops_.DrvSKeyImport(slot_, app_, rsaCnt_, &p, wrapped.data(), uint32_t(wrapped.size()), &id));
    EncryptsAs(rsaCnt_, id, des3, key3);

    // Sent to the token in a form it cannot open: its refusal, no record.
    p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    cipher[100] ^= 1;
    EXPECT_NE(0u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, cipher.data(), uint32_t(cipher.size()), &id));
}

TEST_F(SKeysVtokenTest, KeyAgreementWithTheProductsOwnSm2AgreementInBothRoles)
{
    const Alg &sm4 = kAlgs[0];
    Bytes other;
    ASSERT_TRUE(vt::Sm2Generate(other));
    BlkAsymKeyTag otherKey = Sm2Record(other), otherPub = Sm2Public(other), tokenPub = Sm2Public(sm2Key_);
    const char idToken[] = "token@example", idOther[] = "1234567812345678";
    auto Id = [](const char *s) { return reinterpret_cast<const uint8_t *>(s); };

    // The token sponsors; the product responds.
    BlkAsymKeyTag tokenTemp, otherTemp, sponsorTemp; // an empty ephemeral record asks for a fresh one
    memset(&tokenTemp, 0, sizeof(tokenTemp));
    memset(&otherTemp, 0, sizeof(otherTemp));
    memset(&sponsorTemp, 0, sizeof(sponsorTemp));
    uint32_t agreement = 0, keyId = 0;
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenData(slot_, app_, sm2Cnt_, 1, KV_SYMM_SM4, kEcb, Id(idToken),
                                             uint32_t(strlen(idToken)), &tokenTemp, &agreement));
    uint8_t key[16];
    ASSERT_EQ(0u, KvSm2AgtResponderGenSKey(idToken, &tokenPub, &tokenTemp, idOther, &otherKey, 16, &otherTemp,
                                           key));
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenKey(slot_, app_, sm2Cnt_, agreement, Id(idOther),
                                            uint32_t(strlen(idOther)), &otherPub, &otherTemp, &keyId));
    EncryptsAs(sm2Cnt_, keyId, sm4, Bytes(key, key + 16));

    // The product sponsors; the token answers and derives its key in one step.
    KvSm2AgtHandle handle = nullptr;
    ASSERT_EQ(0u, KvSm2AgtSponsorInit(idOther, &otherKey, &sponsorTemp, &handle));
    memset(&tokenTemp, 0, sizeof(tokenTemp));
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenDataAndKey(
                      slot_, app_, sm2Cnt_, 2, KV_SYMM_SM4, kEcb, Id(idOther), uint32_t(strlen(idOther)),
                      Id(idToken), uint32_t(strlen(idToken)), &otherPub, &sponsorTemp, &tokenTemp, &keyId));
    uint8_t sponsorKey[16];
    ASSERT_EQ(0u, KvSm2AgtSponsorGenSKey(handle, idToken, &tokenPub, &tokenTemp, 16, sponsorKey));
    KvSm2AgtSponsorFinal(&handle);
    EncryptsAs(sm2Cnt_, keyId, sm4, Bytes(sponsorKey, sponsorKey + 16));
}

} // namespace
