// SM9 key exchange through the public functions.
#include "kvbase.h"
#include "sm9_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using kvtest::Bytes;
using kvtest::FixedScalars;
using kvtest::Hex;
using kvtest::Scalar;

namespace {

// Runs the SM9 key agreement between "Alice", who starts, and "Bob", who answers, and checks
// agreed values as well as refusals. Parties derives the key material from one master key, and
// Protocol performs the steps in the order A1, B1, A2, B2, since the later ones need points and
// tags written by the earlier ones. The tests compare a run with fixed expected values, replay its
// drawn scalars, and then alter a tag, a point or a key to see which step refuses it.
const uint8_t kHidExchange = 0x02;
const char kKe[] = "02E65B0762D042F51F0D23542B13ED8CFA2E9A0E7206361E013A283905E31F";
const char kRA[] = "5879DD1D51E175946F23B1B41E93BA31C584AE59A426EC1046A4D03B06C8";
const char kRB[] = "018B98C44BEF9F8537FB7D071B2C928B3BC65BD3D69E1EEE213564905634FE";
const int32_t kKeyLen = 16;

struct Parties {
    Bytes ke = Scalar(kKe);
    uint8_t ppubE[64];
    uint8_t deA[128], deB[128];
    // EXPECT is used because the fatal ASSERT form cannot appear in a constructor; a failed key
    // generation is recorded and the test carries on.
    Parties()
    {
        EXPECT_EQ(KvSM9GenMasterEncKey(ke.data(), ppubE), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserEncKey(kHidExchange, ke.data(), "Alice", deA), KV_SM9_OK);
        EXPECT_EQ(KvSM9GenUserEncKey(kHidExchange, ke.data(), "Bob", deB), KV_SM9_OK);
    }
};

// One run of the protocol; rA, rB of zeros are drawn.
struct Protocol {
    // A1 and B1 write the drawn scalar back into these buffers. A2 depends on that, as it must
    // work with the same rA that produced RA.
    Bytes rA = Bytes(32, 0), rB = Bytes(32, 0);
    uint8_t RA[64], RB[64], SB[32], SA[32];
    uint8_t g1[384], g2[384], g3[384];
    uint8_t SKA[kKeyLen] = {0}, SKB[kKeyLen] = {0};
    KvResult a1 = 0, b1 = 0, a2 = 0, b2 = 0;

    // Results are stored, not checked, so that a test can expect a particular step to fail. A
    // non-null deB replaces Bob's own key.
    void exchange(const Parties &p, const uint8_t *deB = nullptr)
    {
        a1 = KvSM9KeyExA1(kHidExchange, p.ppubE, "Bob", rA.data(), RA);
        b1 = KvSM9KeyExB1(kHidExchange, p.ppubE, "Alice", RA, "Bob", deB ? deB : p.deB, kKeyLen, rB.data(),
                          RB, SB, g1, g2, g3, SKB);
        a2 = KvSM9KeyExA2(p.ppubE, "Alice", p.deA, rA.data(), RA, "Bob", RB, SB, kKeyLen, SKA, SA);
        // B2 takes no key: it works from the g1, g2 and g3 that B1 saved, so these must stay
        // unchanged together with RA and RB.
        b2 = KvSM9KeyExB2("Alice", "Bob", g1, g2, g3, RA, RB, SA);
    }
};

TEST(Sm9Exchange, StandardExample)
{
    Parties p;
    Protocol run;
    {
        // The order matters: A1 draws first and gets kRA, then B1 gets kRB.
        FixedScalars r({kRA, kRB});
        run.exchange(p);
    }
    ASSERT_EQ(run.a1, KV_SM9_OK);
    ASSERT_EQ(run.b1, KV_SM9_OK);
    ASSERT_EQ(run.a2, KV_SM9_OK);
    ASSERT_EQ(run.b2, KV_SM9_OK);
    EXPECT_EQ(Hex(run.rA.data(), 32), Hex(Scalar(kRA).data(), 32));
    EXPECT_EQ(Hex(run.RA, 64), "7CBA5B19069EE66AA79D490413D11846B9BA76DD22567F809CF23B6D964BB265"
                               "A9760C99CB6F706343FED05637085864958D6C90902ABA7D405FBEDF7B781599");
    EXPECT_EQ(Hex(run.RB, 64), "861E91485FB7623D2794F495031A35598B493BD45BE37813ABC710FCC1F34482"
                               "32D906A469EBC1216A802A7052D5617CD430FB56FBA729D41D9BD668E9EB9600");
    EXPECT_EQ(Hex(run.SKB, kKeyLen), "C5C13A8F59A97CDEAE64F16A2272A9E7");
    EXPECT_EQ(Hex(run.SKA, kKeyLen), "C5C13A8F59A97CDEAE64F16A2272A9E7");
    EXPECT_EQ(Hex(run.SB, 32), "3BB4BCEE8139C960B4D6566DB1E0D5F0B2767680E5E1BF934103E6C66E40FFEE");
    EXPECT_EQ(Hex(run.SA, 32), "195D1B7256BA7E0E67C71202A25F8C94FF8241702C2F55D613AE1C6B98215172");
}

TEST(Sm9Exchange, RandomRunsAgreeAndAreDeterministicForGivenValues)
{
    Parties p;
    Protocol first;
    first.exchange(p);
    ASSERT_EQ(first.b2, KV_SM9_OK);
    EXPECT_EQ(std::memcmp(first.SKA, first.SKB, kKeyLen), 0);

    // With both scalars already non-zero nothing is drawn, so the run has to repeat the first one
    // byte for byte.
    Protocol again;
    again.rA = first.rA;
    again.rB = first.rB;
    again.exchange(p);
    ASSERT_EQ(again.b2, KV_SM9_OK);
    EXPECT_EQ(std::memcmp(first.RA, again.RA, 64), 0);
    EXPECT_EQ(std::memcmp(first.SB, again.SB, 32), 0);
    EXPECT_EQ(std::memcmp(first.SA, again.SA, 32), 0);
    EXPECT_EQ(std::memcmp(first.SKA, again.SKA, kKeyLen), 0);
}

TEST(Sm9Exchange, ConfirmationFailures)
{
    Parties p;
    Protocol run;
    run.exchange(p);
    ASSERT_EQ(run.b2, KV_SM9_OK);

    uint8_t sb[32], sa[32];
    std::memcpy(sb, run.SB, 32);
    sb[0] ^= 1;
    // Zeroed beforehand so that the checks below can show that a refusal leaves neither key nor
    // tag bytes behind.
    uint8_t ska[kKeyLen] = {0}, saOut[32] = {0};
    EXPECT_EQ(
        KvSM9KeyExA2(p.ppubE, "Alice", p.deA, run.rA.data(), run.RA, "Bob", run.RB, sb, kKeyLen, ska, saOut),
        KV_SM9_ERR_CONFIRM_B);
    EXPECT_EQ(Hex(ska, kKeyLen), std::string(2 * kKeyLen, '0'));
    EXPECT_EQ(Hex(saOut, 32), std::string(64, '0'));

    std::memcpy(sa, run.SA, 32);
    sa[31] ^= 0x80;
    EXPECT_EQ(KvSM9KeyExB2("Alice", "Bob", run.g1, run.g2, run.g3, run.RA, run.RB, sa), KV_SM9_ERR_CONFIRM_A);

    // A wrong responder key still answers, but the initiator refuses SB.
    Protocol wrongKey;
    // Alice's key is a well-formed point, so B1 has no reason to refuse it. The mismatch shows
    // only when A2 compares SB.
    wrongKey.exchange(p, p.deA);
    EXPECT_EQ(wrongKey.b1, KV_SM9_OK);
    EXPECT_EQ(wrongKey.a2, KV_SM9_ERR_CONFIRM_B);
}

TEST(Sm9Exchange, BadPointsAndKeys)
{
    Parties p;
    Protocol run;
    run.exchange(p);
    ASSERT_EQ(run.b2, KV_SM9_OK);
    uint8_t zero64[64] = {0}, zero128[128] = {0};
    uint8_t badR[64];
    std::memcpy(badR, run.RA, 64);
    // Byte 40 lies in the y half (bytes 32 to 63). For an unchanged x only y and q − y fit the
    // curve; they differ in parity, which this flip preserves.
    badR[40] ^= 4;
    Bytes rB(32, 0);
    uint8_t RB[64], SB[32], g1[384], g2[384], g3[384], sk[kKeyLen], sa[32];

    // Each case spoils one input and takes the others from a good run, so the expected code points
    // to that input.
    struct B1Case {
        const char *name;
        const uint8_t *pub, *ra, *deB;
        KvResult expected;
    } b1Cases[] = {
        {"RA off the curve", p.ppubE, badR, p.deB, KV_SM9_ERR_POINT},
        {"RA zero", p.ppubE, zero64, p.deB, KV_SM9_ERR_POINT},
        {"zeroed Ppub-e", zero64, run.RA, p.deB, KV_SM9_ERR_MASTER_KEY},
        {"zeroed deB", p.ppubE, run.RA, zero128, KV_SM9_ERR_USER_KEY},
    };
    for (const B1Case &c : b1Cases) {
        EXPECT_EQ(KvSM9KeyExB1(kHidExchange, c.pub, "Alice", c.ra, "Bob", c.deB, kKeyLen, rB.data(), RB, SB,
                               g1, g2, g3, sk),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(
        KvSM9KeyExA2(p.ppubE, "Alice", p.deA, run.rA.data(), run.RA, "Bob", badR, run.SB, kKeyLen, sk, sa),
        KV_SM9_ERR_POINT);
    EXPECT_EQ(KvSM9KeyExA1(kHidExchange, zero64, "Bob", run.rA.data(), RB), KV_SM9_ERR_MASTER_KEY);
    EXPECT_EQ(KvSM9KeyExA2(p.ppubE, "Alice", p.deA, run.rA.data(), run.RA, "Bob", run.RB, run.SB, -1, sk, sa),
              KV_SM9_ERR_ARGUMENT);
}

} // namespace
