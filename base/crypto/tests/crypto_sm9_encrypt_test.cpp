// SM9 encryption and key encapsulation through the public functions.
#include "kvbase.h"
#include "sm9_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using kvtest::Bytes;
using kvtest::FixedScalars;
using kvtest::Hex;
using kvtest::Scalar;

namespace {

const char kKe[] = "01EDEE3778F441F8DEA3D9FA0ACC4E07EE36C93F9A08618AF4AD85CEDE1C22";
const uint8_t kHidEnc = 0x03;
const char kMessage[] = "Chinese IBE standard";
const int32_t kK2Len = 32;

// Master public key and Bob's decryption key, both from the same master secret. Bob's key is made
// with the same hid byte that encryption passes; decryption takes no hid, so a mismatch would only
// show as a failure to decrypt.
struct EncKeys {
    Bytes ke = Scalar(kKe);
    uint8_t ppubE[64];
    uint8_t deB[128];
    EncKeys()
    {
        EXPECT_EQ(KvSM9GenMasterEncKey(ke.data(), ppubE), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserEncKey(kHidEnc, ke.data(), "Bob", deB), KV_SM9_OK);
    }
};

// Leaves out the terminating zero, so kMessage becomes 20 bytes.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

struct Ciphertext {
    Bytes c;
    KvResult status;
};

// Encrypts to Bob and returns the ciphertext trimmed to the length reported. After a failure it is
// empty, so tests have to check the status before indexing into it.
Ciphertext encrypt(const EncKeys &keys, const Bytes &msg, int32_t mode, int32_t cbc, const uint8_t *iv,
                   int32_t k1Len = 16)
{
    // Room for the message, the 96 bytes in front of it and 16 spare bytes: a 20-byte message gets
    // 132 bytes and is trimmed to 116.
    Ciphertext out{Bytes(msg.size() + 96 + 16), 0};
    int32_t len = 0;
    out.status = KvSM9Enc(kHidEnc, keys.ppubE, "Bob", msg.data(), static_cast<int32_t>(msg.size()), mode, cbc,
                          iv, k1Len, kK2Len, out.c.data(), &len);
    out.c.resize(out.status == KV_SM9_OK ? static_cast<size_t>(len) : 0);
    return out;
}

// Decrypts as Bob into a buffer prefilled with 0xAA. On success it is cut to the real length; on
// failure it keeps its full size, so a caller can see what was left in it. Inputs of 96 bytes or
// less give an empty buffer.
KvResult decrypt(const EncKeys &keys, const Bytes &c, int32_t mode, int32_t cbc, const uint8_t *iv,
                 Bytes &msg)
{
    msg.assign(c.size() > 96 ? c.size() - 96 : 0, 0xAA);
    int32_t len = -1;
    KvResult status = KvSM9Dec(keys.deB, "Bob", c.data(), static_cast<int32_t>(c.size()), mode, cbc, iv, 16,
                               kK2Len, msg.data(), &len);
    if (status == KV_SM9_OK)
        msg.resize(static_cast<size_t>(len));
    return status;
}

TEST(Sm9Encrypt, StandardStreamExample)
{
    EncKeys keys;
    EXPECT_EQ(Hex(keys.ppubE, 64), "787ED7B8A51F3AB84E0A66003F32DA5C720B17ECA7137D39ABC66E3C80A892FF"
                                   "769DE61791E5ADC4B9FF85A31354900B202871279A8C49DC3F220F644C57A7B1");
    EXPECT_EQ(Hex(keys.deB, 128), "94736ACD2C8C8796CC4785E938301A139A059D3537B6414140B2D31EECF41683"
                                  "115BAE85F5D8BC6C3DBD9E5342979ACCCF3C2F4F28420B1CB4F8C0B59A19B158"
                                  "7AA5E47570DA7600CD760A0CF7BEAF71C447F3844753FE74FA7BA92CA7D3B55F"
                                  "27538A62E7F7BFB51DCE08704796D94C9D56734F119EA44732B50E31CDEB75C1");
    Ciphertext ct;
    {
        // Pins the random scalar for this one encryption, which makes the whole ciphertext
        // reproducible.
        FixedScalars r({"AAC0541779C8FC45E3E2CB25C12B5D2576B2129AE8BB5EE2CBE5EC9E785C"});
        ct = encrypt(keys, text(kMessage), 0, 0, nullptr);
    }
    ASSERT_EQ(ct.status, KV_SM9_OK);
    ASSERT_EQ(ct.c.size(), 96 + std::strlen(kMessage));
    // The ciphertext is laid out as the 64-byte point C1, the 32-byte MAC C3 at offset 64, and the
    // encrypted message C2 from offset 96.
    EXPECT_EQ(Hex(ct.c.data(), 64), "2445471164490618E1EE20528FF1D545B0F14C8BCAA44544F03DAB5DAC07D8FF"
                                    "42FFCA97D57CDDC05EA405F2E586FEB3A6930715532B8000759F13059ED59AC0");
    EXPECT_EQ(Hex(ct.c.data() + 64, 32), "BA672387BCD6DE5016A158A52BB2E7FC429197BCAB70B25AFEE37A2B9DB9F367");
    EXPECT_EQ(Hex(ct.c.data() + 96, ct.c.size() - 96), "1B5F5B0E951489682F3E64E1378CDD5DA9513B1C");
    Bytes plain;
    ASSERT_EQ(decrypt(keys, ct.c, 0, 0, nullptr, plain), KV_SM9_OK);
    EXPECT_EQ(plain, text(kMessage));
}

TEST(Sm9Encrypt, BlockModesRoundTrip)
{
    EncKeys keys;
    // Three whole blocks, so chaining has an effect and the block modes, which refuse a partial
    // block, accept the length.
    Bytes msg(48);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<uint8_t>(i * 7);
    const uint8_t zeroIv[16] = {0};
    const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Chaining is chosen by the separate cbc flag, not by the mode number alone, so each row gives
    // both and decryption must repeat the same pair.
    struct Case {
        const char *name;
        int32_t mode, cbc;
        const uint8_t *iv;
    } cases[] = {
        {"ECB", 2, 0, nullptr},         {"mode 1 is SM4 too", 1, 0, nullptr},
        {"CBC zero IV", 4, 1, nullptr}, {"CBC IV", 4, 1, iv},
        {"stream", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        Ciphertext ct = encrypt(keys, msg, c.mode, c.cbc, c.iv);
        ASSERT_EQ(ct.status, KV_SM9_OK) << c.name;
        // No padding is added, even in the block modes: 48 bytes become 144.
        EXPECT_EQ(ct.c.size(), msg.size() + 96) << c.name;
        Bytes plain;
        ASSERT_EQ(decrypt(keys, ct.c, c.mode, c.cbc, c.iv, plain), KV_SM9_OK) << c.name;
        EXPECT_EQ(plain, msg) << c.name;
        // CBC with another IV (or the other chaining mode) does not decrypt
        // to the message, though the MAC (which never covers the IV) matches.
        if (c.cbc) {
            Bytes wrong;
            // Picks a vector that differs from the one used: the row with iv gets zeros, and the
            // null row, which means zeros, gets iv. A wrong vector garbles only the first block in
            // CBC, which is enough for the texts to differ.
            ASSERT_EQ(decrypt(keys, ct.c, c.mode, 1, c.iv == iv ? zeroIv : iv, wrong), KV_SM9_OK) << c.name;
            EXPECT_NE(wrong, msg) << c.name;
        }
    }
    // Null IV and a zero IV are the same chain: each decrypts the other.
    Ciphertext ct = encrypt(keys, msg, 4, 1, zeroIv);
    Bytes plain;
    ASSERT_EQ(decrypt(keys, ct.c, 4, 1, nullptr, plain), KV_SM9_OK);
    EXPECT_EQ(plain, msg);
    // The CBC MAC covers 16 zero bytes first, so ECB decryption refuses it.
    EXPECT_EQ(decrypt(keys, ct.c, 4, 0, nullptr, plain), KV_SM9_ERR_MAC);
}

TEST(Sm9Encrypt, TamperedCiphertextsLeaveNoPlaintext)
{
    EncKeys keys;
    Ciphertext ct = encrypt(keys, text(kMessage), 0, 0, nullptr);
    ASSERT_EQ(ct.status, KV_SM9_OK);
    // The offsets follow the ciphertext layout: 10 lies in C1, 64 starts C3, and 96 and 115 are
    // the first and last bytes of C2. A damaged C1 is no longer a valid point and is reported as
    // such, while the other changes are found by the MAC.
    struct Case {
        const char *name;
        size_t offset;
        KvResult expected;
    } cases[] = {
        {"C1", 10, KV_SM9_ERR_C1},
        {"C3", 64, KV_SM9_ERR_MAC},
        {"C2 first", 96, KV_SM9_ERR_MAC},
        {"C2 last", 96 + std::strlen(kMessage) - 1, KV_SM9_ERR_MAC},
    };
    for (const Case &c : cases) {
        Bytes bad = ct.c;
        bad[c.offset] ^= 0x01;
        Bytes plain;
        EXPECT_EQ(decrypt(keys, bad, 0, 0, nullptr, plain), c.expected) << c.name;
        // The buffer started as 0xAA and keeps its size after a failure, so zeros mean that the
        // refused decryption cleared it.
        EXPECT_EQ(plain, Bytes(plain.size(), 0)) << c.name;
    }
}

TEST(Sm9Encrypt, RefusedInputs)
{
    EncKeys keys;
    uint8_t zero64[64] = {0}, zero128[128] = {0};
    Bytes c(256);
    int32_t len = 0;
    const uint8_t *msg = reinterpret_cast<const uint8_t *>(kMessage);
    // Each row departs from an acceptable call in one respect, so the expected code belongs to
    // that argument. The tail row has 20 bytes, 4 more than a block. In stream mode K1 is as long
    // as the message, so an empty message leaves an empty key and gets the zero-key error.
    struct Case {
        const char *name;
        const uint8_t *pub;
        int32_t msgLen, mode, k1Len, k2Len;
        KvResult expected;
    } cases[] = {
        {"zeroed Ppub-e", zero64, 20, 0, 16, 32, KV_SM9_ERR_MASTER_KEY},
        {"block tail", keys.ppubE, 20, 2, 16, 32, KV_SM9_ERR_ARGUMENT},
        {"K1 length", keys.ppubE, 16, 2, 8, 32, KV_SM9_ERR_ARGUMENT},
        {"negative K2", keys.ppubE, 16, 0, 16, -1, KV_SM9_ERR_ARGUMENT},
        {"negative length", keys.ppubE, -1, 0, 16, 32, KV_SM9_ERR_ARGUMENT},
        {"empty stream", keys.ppubE, 0, 0, 16, 32, KV_SM9_ERR_ZERO_KEY},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(KvSM9Enc(kHidEnc, t.pub, "Bob", msg, t.msgLen, t.mode, 0, nullptr, t.k1Len, t.k2Len,
                           c.data(), &len),
                  t.expected)
            << t.name;
    }

    // 32 bytes give a 128-byte ciphertext, the length the last two calls below pass in full.
    Ciphertext ct = encrypt(keys, Bytes(32, 5), 2, 0, nullptr);
    ASSERT_EQ(ct.status, KV_SM9_OK);
    Bytes plain(64);
    // One byte short of the 96 that come before the message.
    EXPECT_EQ(KvSM9Dec(keys.deB, "Bob", ct.c.data(), 95, 0, 0, nullptr, 16, 32, plain.data(), &len),
              KV_SM9_ERR_ARGUMENT);
    // 120 - 96 = 24 bytes of C2, which is not a whole number of blocks.
    EXPECT_EQ(KvSM9Dec(keys.deB, "Bob", ct.c.data(), 120, 2, 0, nullptr, 16, 32, plain.data(), &len),
              KV_SM9_ERR_ARGUMENT);
    // The ciphertext is intact, so the refusal comes from the all-zero user key.
    EXPECT_EQ(KvSM9Dec(zero128, "Bob", ct.c.data(), 128, 2, 0, nullptr, 16, 32, plain.data(), &len),
              KV_SM9_ERR_USER_KEY);
    // Another identity derives another key: the MAC fails.
    EXPECT_EQ(KvSM9Dec(keys.deB, "Bobby", ct.c.data(), 128, 2, 0, nullptr, 16, 32, plain.data(), &len),
              KV_SM9_ERR_MAC);
}

TEST(Sm9Encapsulate, StandardExampleAndRoundTrip)
{
    EncKeys keys;
    uint8_t c[64], k[32];
    {
        // Covers the first encapsulation only; the 100-byte one further down draws a fresh scalar.
        FixedScalars r({"74015F8489C01EF4270456F9E6475BFB602BDE7F33FD482AB4E3684A6722"});
        ASSERT_EQ(KvSM9KeyEncap(kHidEnc, keys.ppubE, "Bob", 32, c, k), KV_SM9_OK);
    }
    EXPECT_EQ(Hex(k, 32), "4FF5CF86D2AD40C8F4BAC98D76ABDBDE0C0E2F0A829D3F911EF5B2BCE0695480");
    EXPECT_EQ(Hex(c, 64), "1EDEE2C3F465914491DE44CEFB2CB434AB02C308D9DC5E2067B4FED5AAAC8A0F"
                          "1C9B4C435ECA35AB83BB734174C0F78FDE81A53374AFF3B3602BBC5E37BE9A4C");
    uint8_t k2[32];
    // Decapsulation needs no random value: it rebuilds the key from the capsule, Bob's identity
    // and his private key.
    ASSERT_EQ(KvSM9KeyDecap("Bob", keys.deB, c, 32, k2), KV_SM9_OK);
    EXPECT_EQ(std::memcmp(k, k2, 32), 0);

    // A longer key from a fresh encapsulation.
    uint8_t longK[100], longK2[100];
    ASSERT_EQ(KvSM9KeyEncap(kHidEnc, keys.ppubE, "Bob", 100, c, longK), KV_SM9_OK);
    ASSERT_EQ(KvSM9KeyDecap("Bob", keys.deB, c, 100, longK2), KV_SM9_OK);
    EXPECT_EQ(std::memcmp(longK, longK2, 100), 0);
}

TEST(Sm9Encapsulate, RefusedInputs)
{
    EncKeys keys;
    uint8_t c[64], k[32];
    uint8_t zero64[64] = {0};
    EXPECT_EQ(KvSM9KeyEncap(kHidEnc, keys.ppubE, "Bob", 0, c, k), KV_SM9_ERR_ZERO_KEY);
    EXPECT_EQ(KvSM9KeyEncap(kHidEnc, zero64, "Bob", 32, c, k), KV_SM9_ERR_MASTER_KEY);
    // The calls above were refused, so this one supplies the valid capsule that the decapsulation
    // checks start from.
    ASSERT_EQ(KvSM9KeyEncap(kHidEnc, keys.ppubE, "Bob", 32, c, k), KV_SM9_OK);
    EXPECT_EQ(KvSM9KeyDecap("Bob", keys.deB, c, 0, k), KV_SM9_ERR_ZERO_KEY);
    // Byte 5 belongs to the x coordinate, so the capsule no longer matches its y and is refused as
    // a point. Encapsulation has no MAC that could report the change instead.
    c[5] ^= 1;
    EXPECT_EQ(KvSM9KeyDecap("Bob", keys.deB, c, 32, k), KV_SM9_ERR_POINT);
    // The pair (0, 0) does not satisfy the curve equation, so a zeroed capsule fails the same
    // point check.
    EXPECT_EQ(KvSM9KeyDecap("Bob", keys.deB, zero64, 32, k), KV_SM9_ERR_POINT);
}

} // namespace
