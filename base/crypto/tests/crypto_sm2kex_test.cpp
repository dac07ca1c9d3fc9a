// SM2 key agreement: the published example on its own curve, both sides on
// the SM2 curve, and the refusals.
#include "crypto/ec_group.h"
#include "crypto/sm2_core.h"
#include "kvbase.h"
#include "sm2_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

// The example curve and keys of the key-agreement standard.
std::unique_ptr<kv::crypto::EcGroup> ExampleCurve()
{
    // The six numbers carry no labels, so MakeExplicitGroup can tell them apart only by their
    // position in the array. Reordering the lines would describe a different curve.
    std::vector<uint8_t> numbers[6] = {
        FromHex("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3"),
        FromHex("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498"),
        FromHex("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A"),
        FromHex("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D"),
        FromHex("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2"),
        FromHex("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7"),
    };
    std::unique_ptr<kv::crypto::EcGroup> group;
    // EXPECT rather than ASSERT, because the fatal macros need a function returning void. A failed
    // build is caught by the caller, which asserts on the returned pointer.
    EXPECT_EQ(kv::crypto::MakeExplicitGroup(32, 256, 1, 1, numbers, group), KV_OK);
    return group;
}

// Builds a full key record from raw bytes. The coordinates must hold at least 32 bytes, since that
// many are read from each whatever their size, while d is copied at its own length.
BlkAsymKeyTag Record(const Bytes &d, const Bytes &x, const Bytes &y)
{
    BlkAsymKeyTag key{};
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    memcpy(key.body.sm2.d, d.data(), d.size());
    memcpy(key.body.sm2.x, x.data(), 32);
    memcpy(key.body.sm2.y, y.data(), 32);
    return key;
}

// Copies just the leading public bytes of the record, so it relies on the record's layout. What
// lies behind them keeps the zeros from the initialiser, and the peer's side is never handed the
// private part.
BlkAsymKeyTag PublicPart(const BlkAsymKeyTag &key)
{
    BlkAsymKeyTag pub{};
    memcpy(&pub, &key, KV_ASYM_PUBLIC_PART_SIZE);
    return pub;
}

TEST(CryptoSm2Kex, PublishedExampleOnItsCurve)
{
    auto group = ExampleCurve();
    ASSERT_TRUE(group);
    const char *idA = "ALICE123@YAHOO.COM";
    const char *idB = "BILL456@YAHOO.COM";
    BlkAsymKeyTag a = Record(FromHex("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE"),
                             FromHex("3099093BF3C137D8FCBBCDF4A2AE50F3B0F216C3122D79425FE03A45DBFE1655"),
                             FromHex("3DF79E8DAC1CF0ECBAA2F2B49D51A4B387F2EFAF482339086A27A8E05BAED98B"));
    BlkAsymKeyTag b = Record(FromHex("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53"),
                             FromHex("245493D446C38D8CC0F118374690E7DF633A8A4BFB3329B5ECE604B2B4F37F43"),
                             FromHex("53C0869F4B9E17773DE68FEC45E14904E0DEA45BF6CECF9918C85EA047C60A4C"));
    Bytes rA = FromHex("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
    Bytes rB = FromHex("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");

    uint8_t za[32], ta[32];
    BlkAsymKeyTag ephA{};
    {
        // The fixed scalar lives only for this block, so it serves the initiator's ephemeral key
        // and nothing later.
        kvtest::FixedScalars fixed({rA});
        ASSERT_EQ(kv::crypto::Sm2AgreementStart(*group, idA, &a, &ephA, za, ta), KV_OK);
    }
    EXPECT_EQ(ToHex(ephA.body.sm2.x, 32), "6cb5633816f4dd560b1dec458310cbcc6856c09505324a6d23150c408f162bf0");
    // The private half of the ephemeral key must not leave in the record that goes to the peer.
    // What the initiator needs later is carried in ta instead.
    EXPECT_EQ(Bytes(ephA.body.sm2.d, ephA.body.sm2.d + 32), Bytes(32, 0));

    uint8_t keyB[16];
    BlkAsymKeyTag ephB{};
    BlkAsymKeyTag pubA = PublicPart(a);
    {
        kvtest::FixedScalars fixed({rB});
        // The responder finishes in one call: it gets the initiator's public records, uses its own
        // full record, and returns both its ephemeral key and the shared key.
        ASSERT_EQ(kv::crypto::Sm2AgreementRespond(*group, idA, &pubA, &ephA, idB, &b, 16, &ephB, keyB),
                  KV_OK);
    }
    EXPECT_EQ(ToHex(keyB, 16), "55b0ac62a6b927ba23703832c853ded4");

    uint8_t zb[32], keyA[16];
    // The initiator has its own za from the start call but must compute the peer's value from B's
    // identity and public key. Both then go into the derivation with the initiator's first.
    ASSERT_EQ(kv::crypto::Sm2Za(*group, idB, b.body.sm2.x, b.body.sm2.y, zb), KV_OK);
    BlkAsymKeyTag pubB = PublicPart(b);
    ASSERT_EQ(kv::crypto::Sm2AgreementKey(*group, ta, &pubB, &ephB, za, zb, 16, keyA), KV_OK);
    // The same literal as for keyB, so the two sides agree with each other and also with the
    // published key.
    EXPECT_EQ(ToHex(keyA, 16), "55b0ac62a6b927ba23703832c853ded4");
}

// Gives each test two freshly generated key pairs, so these tests compare the two sides with each
// other instead of with fixed answers. A fatal failure in SetUp keeps the test body from running.
class Sm2KexOnTheSm2Curve : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (BlkAsymKeyTag *k : {&a_, &b_}) {
            *k = BlkAsymKeyTag{};
            k->algorithm = KV_ASYM_ALG_SM2;
            k->byteLen = 32;
            ASSERT_EQ(KvSm2GenKey(k->body.sm2.d, k->body.sm2.x, k->body.sm2.y), KV_OK);
        }
    }
    BlkAsymKeyTag a_, b_;
};

TEST_F(Sm2KexOnTheSm2Curve, BothSidesDeriveTheSameKeyOfAnyLength)
{
    // 48 bytes is more than one 32-byte SM3 digest, so the derivation has to join a second block
    // and cut it; 16 and 20 are both cut from the first.
    for (uint32_t keyLen : {16u, 20u, 48u}) {
        SCOPED_TRACE(keyLen);
        BlkAsymKeyTag ephA{};
        KvSm2AgtHandle handle = nullptr;
        ASSERT_EQ(KvSm2AgtSponsorInit("alice", &a_, &ephA, &handle), KV_OK);
        EXPECT_EQ(Bytes(ephA.body.sm2.d, ephA.body.sm2.d + 32), Bytes(32, 0));
        BlkAsymKeyTag pubA = PublicPart(a_), pubB = PublicPart(b_), ephB;
        Bytes keyA(keyLen), keyB(keyLen);
        // Each side must name the same identities: "alice" for the sponsor and null for the
        // responder, here and in the sponsor's call below.
        ASSERT_EQ(KvSm2AgtResponderGenSKey("alice", &pubA, &ephA, nullptr, &b_, keyLen, &ephB, keyB.data()),
                  KV_OK);
        EXPECT_EQ(Bytes(ephB.body.sm2.d, ephB.body.sm2.d + 32), Bytes(32, 0));
        ASSERT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &pubB, &ephB, keyLen, keyA.data()), KV_OK);
        EXPECT_EQ(keyA, keyB);
        ASSERT_EQ(KvSm2AgtSponsorFinal(&handle), KV_OK);
        // Final takes the handle's address and clears it, so the caller is not left holding a
        // stale handle.
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(Sm2KexOnTheSm2Curve, RefusesBadHandlesRecordsAndPoints)
{
    BlkAsymKeyTag ephA{};
    KvSm2AgtHandle handle = nullptr;
    // The sponsor's own ephemeral key also plays the peer's in the calls below. It is a valid
    // point, so each refusal comes from the one argument that was changed.
    ASSERT_EQ(KvSm2AgtSponsorInit(nullptr, &a_, &ephA, &handle), KV_OK);
    BlkAsymKeyTag pubB = PublicPart(b_);
    uint8_t key[16];

    // A handle whose first word is not the tag.
    uint32_t saved;
    // The handle is opaque, so its first word is read and written as raw bytes. Flipping one bit
    // guarantees a value different from the saved one.
    memcpy(&saved, handle, 4);
    uint32_t wrong = saved ^ 1;
    memcpy(handle, &wrong, 4);
    EXPECT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &pubB, &ephA, 16, key), KV_ERR_PARAM);
    // The tag has to be put back, or the later calls would be refused for the handle and never
    // reach the record and point checks.
    memcpy(handle, &saved, 4);

    BlkAsymKeyTag rsa = pubB;
    // A wrong algorithm label is a parameter error, while a correctly labelled record with a bad
    // point is reported as invalid data.
    rsa.algorithm = KV_ASYM_ALG_RSA;
    EXPECT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &rsa, &ephA, 16, key), KV_ERR_PARAM);
    BlkAsymKeyTag offCurve = pubB;
    // For one x only y and p - y lie on the curve, so moving y by one leaves it in practice.
    offCurve.body.sm2.y[31] ^= 1;
    EXPECT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &offCurve, &ephA, 16, key), KV_ERR_INVALID_DATA);
    BlkAsymKeyTag badEphemeral = ephA;
    badEphemeral.body.sm2.x[0] ^= 1;
    EXPECT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &pubB, &badEphemeral, 16, key), KV_ERR_INVALID_DATA);
    KvSm2AgtSponsorFinal(&handle);

    BlkAsymKeyTag rsaOwn = a_;
    rsaOwn.algorithm = KV_ASYM_ALG_RSA;
    EXPECT_EQ(KvSm2AgtSponsorInit(nullptr, &rsaOwn, &ephA, &handle), KV_ERR_PARAM);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
