// Host-side signature verification of the type-2 driver against signatures
// made with OpenSSL: PKCS#1 v1.5 over digests and raw blocks, SM2 over
// digests and over data behind the signer's Z value.
#include "drivers/type2/type2_ops.h"
#include "type2_host.h"
#include "type2_keys_host.h"

namespace {

using kt::Bytes;

// Checks the driver table's two verify entries, DrvVerifySignHash and DrvVerifySignData, against
// RSA and SM2 signatures made on the host, with slot 0 and no token attached. The suite makes one
// RSA and one SM2 key pair that the cases share and only read, while SetUp fills a new function
// table for each case. Cases sign with the private half, build the public record, and expect 0 for
// a match and KV_ERR_VERIFY for a changed signature, digest, identity or length. Unsupported
// algorithms and bad arguments must give error codes of their own.
class VerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rsa_ = new kt::RsaKey(kt::RsaNew(1024));
        sm2_ = new Bytes(kt::Sm2New());
    }
    static void TearDownTestSuite()
    {
        delete rsa_;
        delete sm2_;
    }
    // A fatal failure here makes the test framework skip the case body, so no case calls through
    // an empty table.
    void SetUp() override { ASSERT_EQ(0u, HookGetType2DrvFunList(&ops_)); }
    // The signature goes in with its real size, so shortened and lengthened signatures reach the
    // driver's length handling unchanged.
    uint32_t VerifyHash(const BlkAsymKeyTag &key, uint32_t hashAlg, const Bytes &data, const Bytes &sig)
    {
        return ops_.DrvVerifySignHash(0, &key, hashAlg, data.data(), uint32_t(data.size()), sig.data(),
                                      uint32_t(sig.size()));
    }
    static kt::RsaKey *rsa_;
    static Bytes *sm2_;
    BlkDrvFunTag ops_ = {};
};
kt::RsaKey *VerifyTest::rsa_ = nullptr;
Bytes *VerifyTest::sm2_ = nullptr;

TEST_F(VerifyTest, RsaDigestsAndRawBlocks)
{
    BlkAsymKeyTag pub = kt::RsaRecord(*rsa_, false);
    Bytes msg = vt::Text("message to sign");
    for (uint32_t hashAlg : {KV_HASH_SHA1, KV_HASH_SHA256, KV_HASH_SHA512, KV_HASH_SM3}) {
        Bytes digest = kt::Digest(hashAlg, msg);
        // The driver expects the encoded DigestInfo, not the bare digest: for SHA-256 that is a
        // 19-byte prefix and 32 digest bytes, 51 in all.
        Bytes payload = vt::Cat(kt::DigestInfo(hashAlg), digest);
        Bytes sig = kt::RsaSign(*rsa_, payload);
        EXPECT_EQ(0u, VerifyHash(pub, hashAlg, payload, sig)) << std::hex << hashAlg;
        Bytes bad = sig;
        bad[10] ^= 1;
        EXPECT_EQ(KV_ERR_VERIFY, VerifyHash(pub, hashAlg, payload, bad)) << std::hex << hashAlg;
        Bytes other = payload;
        // Here the signature stays valid and only the last digest byte differs, so the comparison
        // has to reach the end of the payload.
        other.back() ^= 1;
        EXPECT_EQ(KV_ERR_VERIFY, VerifyHash(pub, hashAlg, other, sig)) << std::hex << hashAlg;
    }

    // A raw block: the public operation's last bytes must be the data, and
    // only a signature of the key's length is looked at.
    Bytes block(128, 0);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7 + 1);
    // A zero first byte keeps the block, read as a number, below the 1024-bit modulus, which the
    // raw private operation requires.
    block[0] = 0;
    Bytes sig;
    ASSERT_TRUE(vt::RsaRawPrivate(rsa_->der, block, sig));
    Bytes tail(block.end() - 36, block.end());
    // The tail is 36 bytes long. The odd signatures have 20 bytes (less than the data), 127 and
    // 129 bytes (one either side of the key's 128), so both bounds of the length rule are met.
    struct Case {
        const char *what;
        Bytes sig;
        Bytes data;
        uint32_t expected;
    } cases[] = {
        {"the whole block", sig, block, 0},
        {"its last bytes", sig, tail, 0},
        {"other data", sig, Bytes(36, 0x55), KV_ERR_VERIFY},
        {"a signature shorter than the data", Bytes(sig.begin(), sig.begin() + 20), tail, KV_ERR_VERIFY},
        {"a signature shorter than the key", Bytes(sig.begin() + 1, sig.end()), tail, KV_ERR_VERIFY},
        {"a signature longer than the key", vt::Cat(sig, {0}), tail, KV_ERR_VERIFY},
        {"a longer signature with leading zero", vt::Cat({0}, sig), tail, KV_ERR_VERIFY},
    };
    // KV_HASH_HELD_STATE selects the raw comparison: no DigestInfo is expected, only equal
    // trailing bytes.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, VerifyHash(pub, KV_HASH_HELD_STATE, c.data, c.sig)) << c.what;
}

TEST_F(VerifyTest, Sm2DigestsAndData)
{
    BlkAsymKeyTag pub = kt::Sm2Record(*sm2_, false);
    Bytes xy = kt::Sm2Xy(pub);
    Bytes msg = vt::Text("signed with the default identity");
    Bytes digest = vt::Sm2MessageDigest(xy, msg);
    Bytes rs;
    ASSERT_TRUE(vt::Sm2SignDigest(*sm2_, digest, rs));
    EXPECT_EQ(0u, VerifyHash(pub, KV_HASH_SM3, digest, rs));
    Bytes bad = rs;
    // The signature is r then s, 32 bytes each, so byte 40 lies in s and r stays intact.
    bad[40] ^= 1;
    EXPECT_EQ(KV_ERR_VERIFY, VerifyHash(pub, KV_HASH_SM3, digest, bad));
    // One byte short, 63 instead of 64, must be a failed verification and not an argument error.
    EXPECT_EQ(KV_ERR_VERIFY, VerifyHash(pub, KV_HASH_SM3, digest, Bytes(rs.begin(), rs.end() - 1)));

    Type2VerifyDataParam p = {};
    p.hashAlg = KV_HASH_SM3;
    p.data = msg.data();
    p.len = uint32_t(msg.size());
    // With useZ set the driver hashes the Z value, made from the user id and the public key, ahead
    // of the data. The id given below is the one the digest above was made with, so the same
    // signature must pass.
    p.useZ = 1;
    memcpy(p.userId, "1234567812345678", 16);
    p.userIdLen = 16;
    EXPECT_EQ(0u, ops_.DrvVerifySignData(0, &pub, &p, rs.data(), uint32_t(rs.size())));
    EXPECT_EQ(KV_ERR_VERIFY, ops_.DrvVerifySignData(0, &pub, &p, bad.data(), uint32_t(bad.size())));
    p.useZ = 0;
    EXPECT_EQ(KV_ERR_VERIFY, ops_.DrvVerifySignData(0, &pub, &p, rs.data(), uint32_t(rs.size())))
        << "without Z the digest is another";
    p.useZ = 1;
    // The replacement is also 16 bytes long, so userIdLen stays right and only the identity
    // differs.
    memcpy(p.userId, "other identity!!", 16);
    EXPECT_EQ(KV_ERR_VERIFY, ops_.DrvVerifySignData(0, &pub, &p, rs.data(), uint32_t(rs.size())));
}

TEST_F(VerifyTest, RsaDataWithAndWithoutChainingState)
{
    BlkAsymKeyTag pub = kt::RsaRecord(*rsa_, false);
    // The head is exactly one 64-byte SHA-256 block, so after it the chaining state describes all
    // input so far and no bytes wait in the hash buffer.
    Bytes head(64, 'h'), rest = vt::Text("and the rest of the message");
    Bytes whole = vt::Cat(head, rest);
    Bytes sig =
        kt::RsaSign(*rsa_, vt::Cat(kt::DigestInfo(KV_HASH_SHA256), kt::Digest(KV_HASH_SHA256, whole)));

    Type2VerifyDataParam p = {};
    p.hashAlg = KV_HASH_SHA256;
    p.data = whole.data();
    p.len = uint32_t(whole.size());
    EXPECT_EQ(0u, ops_.DrvVerifySignData(0, &pub, &p, sig.data(), uint32_t(sig.size())));
    EXPECT_EQ(KV_ERR_VERIFY, ops_.DrvVerifySignData(0, &pub, &p, sig.data(), uint32_t(sig.size() - 1)));

    // The state after the first block continues the hash over the rest.
    BlkHashCtxTag *h = nullptr;
    ASSERT_EQ(0u, KvHashInit(&h, nullptr, KV_HASH_SHA256));
    ASSERT_EQ(0u, KvHashUpdate(h, head.data(), uint32_t(head.size())));
    uint8_t state[64];
    uint32_t stateLen = sizeof(state), count = 0;
    ASSERT_EQ(0u, KvHashGetMidValueChecked(h, state, &stateLen, &count));
    // The state has been copied into the local array by now, so the context can go; the array must
    // stay alive while p.midState points to it.
    KvHashRelease(h);
    p.midState = state;
    p.midCount = count;
    p.data = rest.data();
    p.len = uint32_t(rest.size());
    EXPECT_EQ(0u, ops_.DrvVerifySignData(0, &pub, &p, sig.data(), uint32_t(sig.size())));
    // Without the state only the rest is hashed, which gives a digest other than that of the whole
    // message, even though midCount is still set.
    p.midState = nullptr;
    EXPECT_EQ(KV_ERR_VERIFY, ops_.DrvVerifySignData(0, &pub, &p, sig.data(), uint32_t(sig.size())));
}

TEST_F(VerifyTest, OtherAlgorithmsAndBadArguments)
{
    BlkAsymKeyTag key = kt::RsaRecord(*rsa_, false);
    Bytes d(20, 1), s(128, 2);
    // An algorithm word that is neither RSA nor SM2 must give the unsupported code from both
    // entries, not a failed verification.
    key.algorithm = 7;
    EXPECT_EQ(KV_T2_ERR_UNSUPPORTED, VerifyHash(key, KV_HASH_SHA1, d, s));
    Type2VerifyDataParam p = {};
    p.hashAlg = KV_HASH_SHA1;
    EXPECT_EQ(KV_T2_ERR_UNSUPPORTED, ops_.DrvVerifySignData(0, &key, &p, s.data(), 128));
    BlkAsymKeyTag sm2 = kt::Sm2Record(*sm2_, false);
    EXPECT_EQ(KV_T2_ERR_ARG, VerifyHash(sm2, KV_HASH_SM3, Bytes(31, 0), Bytes(64, 0)))
        << "a digest of 31 bytes";
    // One byte over the limit of 64; useZ is set so that the id matters to the call.
    p.userIdLen = 65;
    p.useZ = 1;
    p.hashAlg = KV_HASH_SM3;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvVerifySignData(0, &sm2, &p, s.data(), 64)) << "a user id over 64 bytes";
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvVerifySignHash(0, nullptr, KV_HASH_SHA1, d.data(), 20, s.data(), 128));
}

} // namespace
