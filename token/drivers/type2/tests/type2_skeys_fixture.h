// The session-key tests on the virtual token's type-2 card over HID type-2:
// a default application with an SM2 and an RSA exchange key pair, opened and
// logged in, and the steps the tests share (import, init, a whole operation
// fed in random chunks, OpenSSL's result for comparison).
#pragma once

#include "drivers/type2/type2_ops.h"
#include "model/card_crypto.h"
#include "slot/kvslotapi.h"
#include "type2_host.h"
#include "type2_keys_host.h"
#include "type2_vtoken_driver.h"

#include <random>

namespace skeys {

using vt::Bytes;

inline constexpr uint32_t kDevApp = 255, kDevCnt = 0xFFFF;
inline constexpr uint32_t kEcb = 0, kCbc = 1, kMac = 4;
// kNeedsMore reports a short output buffer and leaves the needed size in the length argument: 15
// offered for one SM4 block comes back as 16.
inline constexpr uint32_t kNeedsMore = 0xE060300Cu, kBadArg = 0xE0603004u;

struct Alg {
    uint32_t id;
    const char *name; // OpenSSL name without the mode
    // Both in bytes. keyLen is what the token is given; a value of 8 also tells OpensslKey to
    // double the key.
    uint32_t keyLen, block;
};
// Tests pick entries by position (0 for SM4, 3 for AES-256, 5 for three-key 3DES), so add new ones
// at the end.
inline const Alg kAlgs[] = {
    {KV_SYMM_SM4, "SM4", 16, 16},          {KV_SYMM_AES128, "AES-128", 16, 16},
    {KV_SYMM_AES192, "AES-192", 24, 16},   {KV_SYMM_AES256, "AES-256", 32, 16},
    {KV_SYMM_3DES_2KEY, "DES-EDE", 16, 8}, {KV_SYMM_3DES_3KEY, "DES-EDE3", 24, 8},
    {KV_SYMM_DES, "DES-EDE", 8, 8}, // single DES runs as two-key 3DES with K || K
};

// Two-key 3DES encrypts, decrypts and encrypts again; with K in both halves the first two steps
// cancel out and one DES under K remains. An 8-byte key thus becomes 16 bytes.
inline Bytes OpensslKey(const Alg &a, const Bytes &key) { return a.keyLen == 8 ? vt::Cat(key, key) : key; }
inline std::string Mode(const Alg &a, uint32_t mode)
{
    return std::string(a.name) + (mode == kEcb ? "-ECB" : "-CBC");
}

// byteLen is the modulus size and so also the length of a key wrapped under it, 256 for RSA-2048.
// EXPECT is used because ASSERT cannot return from a function with a result.
inline BlkAsymKeyTag RsaPublic(const Bytes &der)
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
        // Goes straight to the more distant base and bypasses any SetUp of the direct one, because
        // the card is started below from a bench seeded here.
        vt::VtokenTest::SetUp();
        // A failed ASSERT leaves only the function it stands in, so failures inside a called
        // function must be looked for here.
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
        // The keys are seeded first, so the card starts with both containers already filled.
        StartCard(bench, 0x76000000u);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &app_));
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, app_, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        ASSERT_EQ(0u, ops_.DrvCntFind(slot_, app_, "sm2", &sm2Cnt_));
        ASSERT_EQ(0u, ops_.DrvCntFind(slot_, app_, "rsa", &rsaCnt_));
    }
    // Writes the key pair straight into the card model, with no command sent. half[0] is the
    // exchange pair, and its public part is derived from the same key so the two agree. The
    // application must exist; an id that matches no container changes nothing.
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
    // Kind 1 brings a plain key and kind 2 one wrapped under the container's key. Spec is 1 for
    // keys in a container and 0 for a key of the device.
    BlkSKeyParamTag ImportRecord(uint32_t kind, uint32_t spec, uint32_t alg, uint32_t mode)
    {
        BlkSKeyParamTag p;
        memset(&p, 0, sizeof(p));
        p.u4Size = sizeof(p);
        p.u4Kind = kind, p.u4KeySpec = spec, p.u4Alg = alg, p.u4Mode = mode;
        return p;
    }
    // The mode given here does not bind the key: each Init names its own, so one imported id can
    // serve ECB, CBC and MAC in turn.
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
    // Takes the application handle as an argument so tests can name the device or a bad handle.
    // The result is returned unchecked because some callers expect a refusal.
    KvResult InitOn(uint32_t app, uint32_t cnt, uint32_t id, uint32_t alg, uint32_t mode, bool encrypt,
                    bool padding, const Bytes &iv = {})
    {
        BlkSKeyOpParamTag p;
        memset(&p, 0, sizeof(p));
        p.u4Alg = alg, p.u4Direction = encrypt, p.u4Mode = mode, p.u4Padding = padding;
        p.u4IvLen = uint32_t(iv.size());
        // ECB passes no IV; the length stays 0 and memcpy is kept from an empty vector's possibly
        // null pointer.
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
            // Pieces are 1 to 40 bytes for inputs under 64 and 1 to 3,000 otherwise, so block
            // boundaries fall inside them. The minimum with what is left ends the loop exactly at
            // the input's end.
            size_t n = std::min(in.size() - at, size_t(1 + rng_() % (in.size() < 64 ? 40 : 3000)));
            Bytes piece(n + 32);
            uint32_t len = uint32_t(piece.size());
            EXPECT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, cnt, id, in.data() + at, uint32_t(n),
                                                      piece.data(), &len));
            // An update may also release bytes held from earlier ones, at most a block. With 16
            // held in a padded decryption, 1 new byte can bring 16 out, within 1 + 16.
            EXPECT_LE(len, n + a.block);
            // A reported length beyond the buffer fails the check above, and the minimum keeps the
            // copy inside piece.
            out.insert(out.end(), piece.begin(), piece.begin() + std::min<size_t>(len, piece.size()));
            at += n;
        }
        Bytes last(64);
        uint32_t len = uint32_t(last.size());
        // Runs for empty input too: a padded encryption then yields one block of padding, an
        // unpadded one nothing. For a MAC this call delivers the whole result.
        EXPECT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, cnt, id, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + std::min<size_t>(len, last.size()));
        return out;
    }
    // The session key encrypts one block as OpenSSL does under the given key.
    void EncryptsAs(uint32_t cnt, uint32_t id, const Alg &a, const Bytes &key)
    {
        // The token's key is not read back; a matching ciphertext for a random block shows that
        // both sides hold the same key.
        Bytes block = vt::CardRandom(a.block);
        Bytes expected = vt::host::Cipher(Mode(a, kEcb).c_str(), OpensslKey(a, key), {}, block, true);
        EXPECT_EQ(expected, Run(cnt, id, a, kEcb, true, false, {}, block));
    }

    // Padded ECB and CBC both ways for every length 0-100 and 5,000, whole
    // blocks without padding, and CBC-MAC, each against OpenSSL.
    void EqualsOpenssl(const Alg &a)
    {
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 100; n++)
            lengths.push_back(n);
        lengths.push_back(5000);

        // The key length is part of the trace because the name DES-EDE stands twice in the table:
        // 16 is two-key 3DES, 8 is single DES.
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
                // Decrypts OpenSSL's ciphertext, not the token's own, so a mistake made alike in
                // both directions cannot cancel itself out.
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

    // Private keys of the two containers, kept so that tests can derive the public halves and wrap
    // keys for import.
    Bytes sm2Key_, rsaKey_;
    uint32_t app_ = 0, sm2Cnt_ = 0, rsaCnt_ = 0;
    // The fixed seed makes the piece sizes in Run repeat from one test run to the next.
    std::mt19937 rng_{20261212};
};

} // namespace skeys
