// The secret-handling SM9 operations with their secrets marked undefined for
// valgrind memcheck: signing (user key and r), decryption and decapsulation
// (user key) and key exchange (user keys, rA, rB). Run natively it checks the
// results; run under memcheck (the sm9_ct_valgrind test) every branch or
// memory index that depends on a secret is reported.
#include "kvbase.h"
#include "sm9_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Set only where the valgrind header is found. Without it the marking functions do nothing and the
// tests still check the results.
#define SM9_CT_HAVE_MEMCHECK 1
#endif
#endif

using kvtest::Bytes;
using kvtest::Scalar;

namespace {

// Changes only memcheck's record of the bytes, not their values, so the marked data computes the
// same results as before.
void markSecret(void *p, size_t n)
{
#ifdef SM9_CT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Undefinedness spreads to everything computed from a secret, results included. Outputs must be
// marked defined again before a test branches on them, or the test's own comparisons would be
// reported.
void markPublic(void *p, size_t n)
{
#ifdef SM9_CT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Random scalars from a fixed list, handed out marked as secret.
class SecretScalars {
public:
    explicit SecretScalars(std::initializer_list<const char *> values)
    {
        for (const char *v : values)
            values_.push_back(Scalar(v));
        // Registers a pointer to this object as the callback context, so the object must stay
        // where it is until the destructor clears the source.
        kv::crypto::testing::SetScalarSource(&SecretScalars::next, this);
    }
    // Without this, later random scalars would be requested through a pointer to a destroyed
    // object.
    ~SecretScalars() { kv::crypto::testing::ClearScalarSource(); }

private:
    // Static so that it can serve as a plain callback; the object comes back through the context
    // pointer.
    static KvResult next(void *context, uint8_t *out, size_t len)
    {
        auto *self = static_cast<SecretScalars *>(context);
        // Running out of values or asking for another length is an error instead of a repeat, so a
        // test must list exactly as many scalars as the operation draws.
        if (self->at_ >= self->values_.size() || len != 32)
            return KV_ERR_RANDOM;
        std::memcpy(out, self->values_[self->at_++].data(), 32);
        // Marking must follow the copy, because memcpy carries the defined state of the stored
        // bytes into out.
        markSecret(out, len);
        return KV_OK;
    }
    std::vector<Bytes> values_;
    size_t at_ = 0;
};

struct Keys {
    Bytes ks = Scalar("0130E78459D78545CB54C587E02CF480CE0B66340F319F348A1D5B1F2DC5F4");
    Bytes ke = Scalar("01EDEE3778F441F8DEA3D9FA0ACC4E07EE36C93F9A08618AF4AD85CEDE1C22");
    uint8_t ppubS[128], dsA[64], ppubE[64], deA[128], deB[128];
    // All keys are made before anything is marked, so key generation itself is not examined.
    // EXPECT is used because the fatal macros cannot return from a constructor.
    Keys()
    {
        EXPECT_EQ(KvSM9GenMasterSignKey(ks.data(), ppubS), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserSignKey(1, ks.data(), "Alice", dsA), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenMasterEncKey(ke.data(), ppubE), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserEncKey(3, ke.data(), "Alice", deA), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserEncKey(3, ke.data(), "Bob", deB), KV_SM9_OK);
    }
};

const uint8_t kMessage[] = "constant time";

TEST(Sm9ConstantTime, SignWithSecretKeyAndNonce)
{
    Keys k;
    uint8_t h[32], S[64];
    KvResult status;
    {
        // The scalar source is limited to this block, so the nonce serves the signature and the
        // source is cleared before verification.
        SecretScalars r({"03396D4FB917EE77A75B09C2DE5A7EF4D68DDDE1B6F920415313E74101BE66"});
        markSecret(k.dsA, sizeof k.dsA);
        status = KvSM9Sign(k.ppubS, k.dsA, kMessage, sizeof kMessage, h, S);
    }
    // Even the status depends on secret data, so it has to be released before ASSERT_EQ branches
    // on it.
    markPublic(&status, sizeof status);
    markPublic(h, sizeof h);
    markPublic(S, sizeof S);
    ASSERT_EQ(status, KV_SM9_OK);
    EXPECT_EQ(KvSM9Verify(1, k.ppubS, "Alice", kMessage, sizeof kMessage, h, S), KV_SM9_OK);
}

TEST(Sm9ConstantTime, DecryptAndDecapsulateWithSecretKey)
{
    Keys k;
    // The ciphertext carries 96 bytes in front of the message. The message size includes the
    // terminating zero, 14 bytes, which makes 110.
    uint8_t c[96 + sizeof kMessage], m[sizeof kMessage];
    int32_t cLen = 0, mLen = 0;
    ASSERT_EQ(KvSM9Enc(3, k.ppubE, "Bob", kMessage, sizeof kMessage, 0, 0, nullptr, 16, 32, c, &cLen),
              KV_SM9_OK);
    uint8_t capsule[64], key[32], key2[32];
    ASSERT_EQ(KvSM9KeyEncap(3, k.ppubE, "Bob", 32, capsule, key), KV_SM9_OK);

    // Marked only after encryption and encapsulation, which work from public keys. The two calls
    // below are the ones that use the user key.
    markSecret(k.deB, sizeof k.deB);
    KvResult dec = KvSM9Dec(k.deB, "Bob", c, cLen, 0, 0, nullptr, 16, 32, m, &mLen);
    KvResult decap = KvSM9KeyDecap("Bob", k.deB, capsule, 32, key2);
    markPublic(&dec, sizeof dec);
    markPublic(&decap, sizeof decap);
    markPublic(m, sizeof m);
    markPublic(&mLen, sizeof mLen);
    markPublic(key2, sizeof key2);
    ASSERT_EQ(dec, KV_SM9_OK);
    EXPECT_EQ(std::memcmp(m, kMessage, sizeof kMessage), 0);
    ASSERT_EQ(decap, KV_SM9_OK);
    EXPECT_EQ(std::memcmp(key, key2, 32), 0);
}

TEST(Sm9ConstantTime, KeyExchangeWithSecretKeysAndRandomValues)
{
    Keys k;
    Bytes rA = Scalar("5879DD1D51E175946F23B1B41E93BA31C584AE59A426EC1046A4D03B06C8");
    Bytes rB = Scalar("018B98C44BEF9F8537FB7D071B2C928B3BC65BD3D69E1EEE213564905634FE");
    uint8_t RA[64], RB[64], SB[32], SA[32], g1[384], g2[384], g3[384], ska[16], skb[16];
    // The exchange takes its random values as arguments, so they are marked directly and no scalar
    // source is needed.
    markSecret(rA.data(), rA.size());
    markSecret(rB.data(), rB.size());
    markSecret(k.deA, sizeof k.deA);
    markSecret(k.deB, sizeof k.deB);
    KvResult s[4];
    s[0] = KvSM9KeyExA1(3, k.ppubE, "Bob", rA.data(), RA);
    markPublic(RA, sizeof RA); // sent in the clear
    // g1, g2 and g3 are the responder's state for its last step. They stay marked, so KeyExB2 also
    // runs on secret input.
    s[1] = KvSM9KeyExB1(3, k.ppubE, "Alice", RA, "Bob", k.deB, 16, rB.data(), RB, SB, g1, g2, g3, skb);
    markPublic(RB, sizeof RB);
    markPublic(SB, sizeof SB);
    s[2] = KvSM9KeyExA2(k.ppubE, "Alice", k.deA, rA.data(), RA, "Bob", RB, SB, 16, ska, SA);
    markPublic(SA, sizeof SA);
    s[3] = KvSM9KeyExB2("Alice", "Bob", g1, g2, g3, RA, RB, SA);
    // The statuses are collected and released together, so that no branch on one of them falls
    // between the protocol steps.
    markPublic(s, sizeof s);
    markPublic(ska, sizeof ska);
    markPublic(skb, sizeof skb);
    for (KvResult status : s)
        EXPECT_EQ(status, KV_SM9_OK);
    EXPECT_EQ(std::memcmp(ska, skb, sizeof ska), 0);
}

} // namespace
