// SM9 key generation and signatures through the public functions.
#include "crypto/sm9_scheme.h"
#include "kvbase.h"
#include "sm9_test_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>

using kvtest::Bytes;
using kvtest::FixedScalars;
using kvtest::Hex;
using kvtest::Scalar;

namespace {

// Exercises SM9 signing from master key generation through user keys and signatures to
// verification, both in one call and split into a precomputed part and a final check. SignKeys
// prepares a master key and the user key of "Alice" for the tests that sign. Fixed scalars make
// the standard example reproducible, while the other tests use drawn values and then change one
// input at a time to obtain a specific error code. The last test recomputes the identity hash with
// OpenSSL's big numbers as an independent reference.
const char kKs[] = "0130E78459D78545CB54C587E02CF480CE0B66340F319F348A1D5B1F2DC5F4";
const char kR[] = "033C8616B06704813203DFD00965022ED15975C662337AED648835DC4B1CBE";
const uint8_t kHidSign = 0x01;
const char kMessage[] = "Chinese IBS standard";

struct SignKeys {
    Bytes ks = Scalar(kKs);
    uint8_t ppubS[128];
    uint8_t dsA[64];
    SignKeys()
    {
        EXPECT_EQ(KvSM9GenMasterSignKey(ks.data(), ppubS), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserSignKey(kHidSign, ks.data(), "Alice", dsA), KV_SM9_OK);
    }
};

const uint8_t *msgBytes() { return reinterpret_cast<const uint8_t *>(kMessage); }
// The terminating zero is not part of the message, which leaves 20 bytes.
int32_t msgLen() { return static_cast<int32_t>(std::strlen(kMessage)); }

TEST(Sm9Sign, StandardExample)
{
    EXPECT_EQ(KvSm9Init(), KV_SM9_OK);
    SignKeys keys;
    EXPECT_EQ(Hex(keys.ppubS, 128), "9F64080B3084F733E48AFF4B41B565011CE0711C5E392CFB0AB1B6791B94C408"
                                    "29DBA116152D1F786CE843ED24A3B573414D2177386A92DD8F14D65696EA5E32"
                                    "69850938ABEA0112B57329F447E3A0CBAD3E2FDB1A77F335E89E1408D0EF1C25"
                                    "41E00A53DDA532DA1A7CE027B7A46F741006E85F5CDFF0730E75C05FB4E3216D");
    EXPECT_EQ(Hex(keys.dsA, 64), "A5702F05CF1315305E2D6EB64B0DEB923DB1A0BCF0CAFF90523AC8754AA69820"
                                 "78559A844411F9825C109F5EE3F52D720DD01785392A727BB1556952B2B013D3");

    uint8_t h[32], S[64];
    {
        // Signing draws its scalar internally; the block limits the fixed value to this one call.
        FixedScalars r({kR});
        ASSERT_EQ(KvSM9Sign(keys.ppubS, keys.dsA, msgBytes(), msgLen(), h, S), KV_SM9_OK);
    }
    EXPECT_EQ(Hex(h, 32), "823C4B21E4BD2DFE1ED92C606653E996668563152FC33F55D7BFBB9BD9705ADB");
    EXPECT_EQ(Hex(S, 64), "73BF96923CE58B6AD0E13E9643A406D8EB98417C50EF1B29CEF9ADB48B6D598C"
                          "856712F1C2E0968AB7769F42A99586AED139D5B8B3E15891827CC2ACED9BAA05");

    EXPECT_EQ(KvSM9Verify(kHidSign, keys.ppubS, "Alice", msgBytes(), msgLen(), h, S), KV_SM9_OK);
    uint8_t P[128];
    // P depends on the hid and the identity, which is why Verify2 takes neither. It can be reused
    // for further signatures by the same signer under the same master key.
    ASSERT_EQ(KvSM9VerifyPre(kHidSign, keys.ppubS, "Alice", P), KV_SM9_OK);
    EXPECT_EQ(KvSM9Verify2(keys.ppubS, P, msgBytes(), msgLen(), h, S), KV_SM9_OK);
    EXPECT_EQ(KvSm9Release(), KV_SM9_OK);
    // Releasing twice in a row must succeed as well, and later tests go on using the library
    // without another init.
    EXPECT_EQ(KvSm9Release(), KV_SM9_OK);
}

TEST(Sm9Sign, MasterKeyOfOneGivesTheGenerator)
{
    Bytes one = Scalar("01");
    uint8_t pub[128];
    ASSERT_EQ(KvSM9GenMasterSignKey(one.data(), pub), KV_SM9_OK);
    // Multiplying by one must return the generator itself, which also pins down the byte order of
    // keys and coordinates.
    EXPECT_EQ(std::memcmp(pub, SM9_P2, 128), 0);
    uint8_t pubE[64];
    ASSERT_EQ(KvSM9GenMasterEncKey(one.data(), pubE), KV_SM9_OK);
    EXPECT_EQ(std::memcmp(pubE, SM9_P1x, 32), 0);
    EXPECT_EQ(std::memcmp(pubE + 32, SM9_P1y, 32), 0);
}

TEST(Sm9Sign, ZeroMasterKeyIsDrawnAndWrittenBack)
{
    const char drawn[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // All zeros ask the function to draw a key, and it stores the key here for the caller.
    Bytes ks(32, 0);
    uint8_t pub[128];
    {
        FixedScalars r({drawn});
        ASSERT_EQ(KvSM9GenMasterSignKey(ks.data(), pub), KV_SM9_OK);
    }
    EXPECT_EQ(Hex(ks.data(), 32), drawn);
    uint8_t again[128];
    // The buffer is no longer zero, so this call uses the key as given and must arrive at the same
    // public key.
    ASSERT_EQ(KvSM9GenMasterSignKey(ks.data(), again), KV_SM9_OK);
    EXPECT_EQ(std::memcmp(pub, again, 128), 0);
}

TEST(Sm9Sign, RandomSignaturesVerifyAndAlterationsFail)
{
    SignKeys keys;
    uint8_t h[32], S[64];
    // A null message pointer is accepted together with length 0.
    ASSERT_EQ(KvSM9Sign(keys.ppubS, keys.dsA, nullptr, 0, h, S), KV_SM9_OK); // empty message
    EXPECT_EQ(KvSM9Verify(kHidSign, keys.ppubS, "Alice", nullptr, 0, h, S), KV_SM9_OK);

    ASSERT_EQ(KvSM9Sign(keys.ppubS, keys.dsA, msgBytes(), msgLen(), h, S), KV_SM9_OK);
    uint8_t otherPub[128];
    Bytes otherKs = Scalar("1234");
    ASSERT_EQ(KvSM9GenMasterSignKey(otherKs.data(), otherPub), KV_SM9_OK);
    // Only the last letter differs. The length must stay the same, because each case below passes
    // msgLen().
    const uint8_t other[] = "Chinese IBS standarD";

    // Each case replaces one input with another well-formed one, so the failure has to come from
    // the final comparison and not from a format check.
    struct Case {
        const char *name;
        uint8_t hid;
        const uint8_t *pub;
        const char *id;
        const uint8_t *msg;
    } cases[] = {
        {"message", kHidSign, keys.ppubS, "Alice", other},
        {"identity", kHidSign, keys.ppubS, "Alicf", msgBytes()},
        {"hid", 0x02, keys.ppubS, "Alice", msgBytes()},
        {"master key", kHidSign, otherPub, "Alice", msgBytes()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KvSM9Verify(c.hid, c.pub, c.id, c.msg, msgLen(), h, S), KV_SM9_ERR_VERIFY) << c.name;
}

TEST(Sm9Sign, MalformedSignaturesAndKeys)
{
    SignKeys keys;
    uint8_t h[32], S[64];
    ASSERT_EQ(KvSM9Sign(keys.ppubS, keys.dsA, msgBytes(), msgLen(), h, S), KV_SM9_OK);

    uint8_t zero32[32] = {0}, zero64[64] = {0}, zero128[128] = {0};
    uint8_t offCurve[64];
    std::memcpy(offCurve, S, 64);
    // This changes the lowest bit of y and leaves x alone.
    offCurve[63] ^= 1;
    struct Case {
        const char *name;
        const uint8_t *pub;
        const uint8_t *h;
        const uint8_t *S;
        KvResult expected;
    } cases[] = {
        {"h zero", keys.ppubS, zero32, S, KV_SM9_ERR_H_RANGE},
        {"h = N", keys.ppubS, SM9_N, S, KV_SM9_ERR_H_RANGE},
        {"S zero", keys.ppubS, h, zero64, KV_SM9_ERR_SIGNATURE},
        {"S off the curve", keys.ppubS, h, offCurve, KV_SM9_ERR_SIGNATURE},
        {"Ppub-s zero", zero128, h, S, KV_SM9_ERR_MASTER_KEY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KvSM9Verify(kHidSign, c.pub, "Alice", msgBytes(), msgLen(), c.h, c.S), c.expected)
            << c.name;
    }
    uint8_t P[128];
    ASSERT_EQ(KvSM9VerifyPre(kHidSign, keys.ppubS, "Alice", P), KV_SM9_OK);
    // P is checked like a key: a zeroed one gives the master key error, not a failed verification.
    EXPECT_EQ(KvSM9Verify2(keys.ppubS, zero128, msgBytes(), msgLen(), h, S), KV_SM9_ERR_MASTER_KEY);
    EXPECT_EQ(KvSM9Verify2(zero128, P, msgBytes(), msgLen(), h, S), KV_SM9_ERR_MASTER_KEY);
    EXPECT_EQ(KvSM9VerifyPre(kHidSign, zero128, "Alice", P), KV_SM9_ERR_MASTER_KEY);

    // Signing refuses a zeroed master key or user key and writes nothing.
    uint8_t h2[32] = {0}, S2[64] = {0};
    EXPECT_EQ(KvSM9Sign(zero128, keys.dsA, msgBytes(), msgLen(), h2, S2), KV_SM9_ERR_MASTER_KEY);
    EXPECT_EQ(KvSM9Sign(keys.ppubS, zero64, msgBytes(), msgLen(), h2, S2), KV_SM9_ERR_USER_KEY);
    EXPECT_EQ(KvSM9Sign(keys.ppubS, keys.dsA, msgBytes(), -1, h2, S2), KV_SM9_ERR_ARGUMENT);
    EXPECT_EQ(Hex(h2, 32), std::string(64, '0'));
    EXPECT_EQ(Hex(S2, 64), std::string(128, '0'));
}

TEST(Sm9Sign, UserKeyGenerationRefusesAnImpossibleKey)
{
    // A master key of N − h1 makes h1 + ks ≡ 0; a master key of N is 0 mod N.
    Bytes n(SM9_N, SM9_N + 32);
    uint8_t dsA[64];
    EXPECT_EQ(KvSM9GenUserSignKey(kHidSign, n.data(), "Alice", dsA), KV_SM9_ERR_KEYGEN);

    kv::sm9::Limbs h1;
    ASSERT_EQ(kv::sm9::hashIdentity(reinterpret_cast<const uint8_t *>("Alice"), 5, kHidSign, h1), KV_SM9_OK);
    Bytes ks(32);
    // h1 lies in 1 to N − 1, so −h1 mod N is N − h1 and never zero. The user key needs the inverse
    // of h1 + ks, which does not exist here. Bob hashes to a different h1, so the same master key
    // works for him.
    kv::sm9::limbsToBytes(kv::sm9::fromFn(-kv::sm9::toFn(h1)), ks.data());
    EXPECT_EQ(KvSM9GenUserSignKey(kHidSign, ks.data(), "Alice", dsA), KV_SM9_ERR_KEYGEN);
    EXPECT_EQ(KvSM9GenUserSignKey(kHidSign, ks.data(), "Bob", dsA), KV_SM9_OK);
    uint8_t pub[128];
    // N is not a buffer of zeros, so it does not request a drawn key; it is refused because it is
    // 0 mod N.
    EXPECT_EQ(KvSM9GenMasterSignKey(n.data(), pub), KV_SM9_ERR_KEYGEN);
}

TEST(Sm9Sign, HashToRangeMatchesBigNumberReference)
{
    // H1(Z) = (KDF(0x01 ‖ Z, 40) mod (N − 1)) + 1, recomputed with OpenSSL's
    // numbers; the identities include the empty one (hid alone).
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n1 = BN_bin2bn(SM9_N, 32, nullptr);
    BN_sub_word(n1, 1);
    const char *ids[] = {"", "Alice", "Bob", "a much longer identity text @ example"};
    for (const char *id : ids) {
        for (uint8_t hid : {uint8_t{1}, uint8_t{3}}) {
            // For "Bob" with hid 1 the input is 01 42 6F 62 01: the prefix, the identity without
            // its terminator, then the hid.
            Bytes z = {0x01};
            z.insert(z.end(), id, id + std::strlen(id));
            z.push_back(hid);
            uint8_t ha[40];
            SM3_KDF(z.data(), static_cast<uint32_t>(z.size()), sizeof ha, ha);
            BIGNUM *e = BN_bin2bn(ha, sizeof ha, nullptr);
            BN_mod(e, e, n1, ctx);
            // The remainder lies in 0 to N − 2, so adding one gives 1 to N − 1 and the hash is
            // never zero.
            BN_add_word(e, 1);
            uint8_t expected[32];
            // The padded form keeps leading zero bytes, which the comparison of 32 full bytes
            // needs.
            BN_bn2binpad(e, expected, 32);
            BN_free(e);

            kv::sm9::Limbs h1;
            ASSERT_EQ(kv::sm9::hashIdentity(reinterpret_cast<const uint8_t *>(id), std::strlen(id), hid, h1),
                      KV_SM9_OK);
            uint8_t got[32];
            kv::sm9::limbsToBytes(h1, got);
            EXPECT_EQ(Hex(got, 32), Hex(expected, 32)) << id << " " << int(hid);
        }
    }
    BN_free(n1);
    BN_CTX_free(ctx);
}

} // namespace
