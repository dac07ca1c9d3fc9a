// PSS encoding and check against OpenSSL's RSA-PSS, in both directions.
#include "kvbase.h"
#include "rsa_test_keys.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace {

using kv::test::Bytes;
using kv::test::MakeOpensslKey;
using kv::test::OpensslRaw;
using kv::test::RsaTestKey;

// Any size other than 1017 or 1024 gets the 2048-bit key.
const RsaTestKey &Key(unsigned bits)
{
    // Function statics, so all three keys are made on the first call and shared by later tests.
    // 1017 bits is 8 * 127 + 1, the size at which the PSS encoding is one byte shorter than the
    // modulus.
    static RsaTestKey k1017 = MakeOpensslKey(1017), k1024 = MakeOpensslKey(1024),
                      k2048 = MakeOpensslKey(2048);
    return bits == 1017 ? k1017 : bits == 1024 ? k1024 : k2048;
}

const Bytes kMessage = {'p', 's', 's', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};

// Covers the hashes used in kCases. Any other id gives null, so a new hash there needs a line here
// too.
const EVP_MD *MdFor(uint32_t hashId)
{
    switch (hashId) {
    case KV_HASH_SHA1:
        return EVP_sha1();
    case KV_HASH_SHA256:
        return EVP_sha256();
    case KV_HASH_SHA384:
        return EVP_sha384();
    case KV_HASH_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// OpenSSL's PSS signature over the message, or its check of ours.
EVP_PKEY_CTX *PssCtx(EVP_PKEY *pkey, uint32_t hashId, int saltLen, bool sign)
{
    // The order matters: the operation must be initialised before padding is set, and OpenSSL
    // accepts the MGF1 digest and salt length only once the padding is PSS. MGF1 uses the same
    // hash as the message.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    bool ok = ctx && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, MdFor(hashId)) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, MdFor(hashId)) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLen) == 1;
    if (!ok) {
        // Freeing a null context is allowed, so this also covers a failed EVP_PKEY_CTX_new.
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// OpenSSL's sign and verify calls take a digest, not the message. KvHashData returns the digest
// length, which trims the 64-byte buffer.
Bytes Digest(uint32_t hashId, const Bytes &msg)
{
    Bytes d(64);
    d.resize(KvHashData(hashId, msg.data(), static_cast<uint32_t>(msg.size()), d.data()));
    return d;
}

bool OpensslVerifies(const RsaTestKey &key, uint32_t hashId, int saltLen, const Bytes &sig)
{
    EVP_PKEY_CTX *ctx = PssCtx(key.pkey.get(), hashId, saltLen, false);
    const Bytes d = Digest(hashId, kMessage);
    // Only 1 means a valid signature. A mismatch, an error or a context that could not be set up
    // all give false.
    const bool ok = ctx && EVP_PKEY_verify(ctx, sig.data(), sig.size(), d.data(), d.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Returns an empty vector on failure, otherwise a signature as long as the modulus.
Bytes OpensslSigns(const RsaTestKey &key, uint32_t hashId, int saltLen)
{
    EVP_PKEY_CTX *ctx = PssCtx(key.pkey.get(), hashId, saltLen, true);
    const Bytes d = Digest(hashId, kMessage);
    Bytes sig(key.modLen);
    size_t len = sig.size();
    const bool ok = ctx && EVP_PKEY_sign(ctx, sig.data(), &len, d.data(), d.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? sig : Bytes{};
}

// Returns the encoded block before any RSA operation and puts the result code in rc. The 0xEE
// filler makes bytes that the encoder leaves alone visible.
Bytes Encode(const RsaTestKey &key, uint32_t hashId, int32_t saltLen, KvResult *rc)
{
    Bytes em(key.modLen, 0xEE);
    *rc = KvRsaPadding_PKCS1_PSS(key.n.data(), key.modLen, hashId, KV_RSA_MGF1, saltLen, kMessage.data(),
                                 static_cast<uint32_t>(kMessage.size()), em.data());
    return em;
}

// Expects the encoded block, that is, a signature after the public-key operation, and not the
// signature itself.
KvResult Check(const RsaTestKey &key, uint32_t hashId, int32_t saltLen, const Bytes &em)
{
    return KvRsaVerify_PKCS1_PSS(key.n.data(), key.modLen, hashId, KV_RSA_MGF1, saltLen, kMessage.data(),
                                 static_cast<uint32_t>(kMessage.size()), em.data());
}

struct PssCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    unsigned bits;
    uint32_t hashId;
    int32_t ourSalt; // salt-length argument of ours
    int opensslSalt; // the same salt length as OpenSSL names it
};

// The longest salt is the encoding length minus the digest minus 2: 128 - 32 - 2 = 94 for SHA-256
// at 1024 bits. At 1017 bits the encoding has 127 bytes, not 128, so SHA-512 leaves 127 - 64 - 2 =
// 61.
const PssCase kCases[] = {
    {"sha256_hashlen", 1024, KV_HASH_SHA256, KV_RSA_PSS_SALT_HASHLEN, 32},
    {"sha256_max_94", 1024, KV_HASH_SHA256, KV_RSA_PSS_SALT_MAX, 94},
    {"sha256_zero", 1024, KV_HASH_SHA256, 0, 0},
    {"sha1_20", 2048, KV_HASH_SHA1, 20, 20},
    {"sha384_hashlen", 2048, KV_HASH_SHA384, KV_RSA_PSS_SALT_HASHLEN, 48},
    {"sha512_max", 2048, KV_HASH_SHA512, KV_RSA_PSS_SALT_MAX, 256 - 64 - 2},
    {"sha256_1017_bits", 1017, KV_HASH_SHA256, KV_RSA_PSS_SALT_HASHLEN, 32},
    {"sha512_1017_max", 1017, KV_HASH_SHA512, KV_RSA_PSS_SALT_MAX, 127 - 64 - 2},
};

class PssInterop : public ::testing::TestWithParam<PssCase> {};

// First our block is signed raw and checked by OpenSSL, then OpenSSL's signature is opened with
// the public key and checked by ours.
TEST_P(PssInterop, OursVerifyUnderOpensslAndTheirsUnderOurs)
{
    const PssCase &c = GetParam();
    const RsaTestKey &key = Key(c.bits);
    ASSERT_TRUE(key.pkey);

    KvResult rc = KV_OK;
    const Bytes em = Encode(key, c.hashId, c.ourSalt, &rc);
    ASSERT_EQ(rc, KV_OK);
    // The encoding has one bit less than the modulus: 1016 bits, or 127 bytes, in a 128-byte
    // block. The spare first byte must be zero, or the block could exceed the modulus.
    if (c.bits % 8 == 1) {
        EXPECT_EQ(em[0], 0) << "emBits is a multiple of 8: the first byte is not part of the encoding";
    }
    const Bytes sig = OpensslRaw(key.pkey.get(), em, true);
    EXPECT_TRUE(OpensslVerifies(key, c.hashId, c.opensslSalt, sig));
    // Length 0 is left out because 0 - 1 = -1 is OpenSSL's code for a digest-length salt, not a
    // length.
    if (c.opensslSalt > 0) { // the salt length is checked exactly
        EXPECT_FALSE(OpensslVerifies(key, c.hashId, c.opensslSalt - 1, sig));
    }
    EXPECT_EQ(Check(key, c.hashId, c.ourSalt, em), KV_OK);

    const Bytes theirs = OpensslSigns(key, c.hashId, c.opensslSalt);
    ASSERT_FALSE(theirs.empty());
    Bytes recovered(key.modLen);
    // The public-key operation turns the signature back into the encoded block. The exponent is
    // passed as 4 bytes.
    ASSERT_EQ(KvRsaEnc(key.modLen, key.n.data(), key.e.data(), 4, theirs.data(), recovered.data()), KV_OK);
    EXPECT_EQ(Check(key, c.hashId, c.ourSalt, recovered), KV_OK);
    // The named salt length and the plain number must mean the same, for example
    // KV_RSA_PSS_SALT_MAX and 94.
    EXPECT_EQ(Check(key, c.hashId, c.opensslSalt, recovered), KV_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, PssInterop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PssCase> &info) { return info.param.name; });

// Starts from one good block with a 20-byte salt and changes one thing at a time, in the block or
// in the arguments. Each must give KV_ERR_VERIFY, not a parameter error.
TEST(PssCheck, RefusesAlteredBlocks)
{
    const RsaTestKey &key = Key(1024);
    KvResult rc = KV_OK;
    const Bytes em = Encode(key, KV_HASH_SHA256, 20, &rc);
    ASSERT_EQ(rc, KV_OK);

    Bytes badTrailer = em;
    // A PSS block ends in 0xBC, so this differs in one bit.
    badTrailer.back() = 0xBD;
    EXPECT_EQ(Check(key, KV_HASH_SHA256, 20, badTrailer), KV_ERR_VERIFY);
    Bytes topBit = em;
    // A 1024-bit modulus gives a 1023-bit encoding, so the top bit of the first byte has to be
    // zero.
    topBit[0] |= 0x80;
    EXPECT_EQ(Check(key, KV_HASH_SHA256, 20, topBit), KV_ERR_VERIFY);
    Bytes flipped = em;
    // The masked part is 128 - 32 - 1 = 95 bytes long. With a 20-byte salt its first 74 bytes
    // unmask to zeros, so the flip at 40 leaves a nonzero byte in that padding.
    flipped[40] ^= 0x04;
    EXPECT_EQ(Check(key, KV_HASH_SHA256, 20, flipped), KV_ERR_VERIFY);
    // A block made with a shorter salt fails the maximal and other lengths.
    EXPECT_EQ(Check(key, KV_HASH_SHA256, KV_RSA_PSS_SALT_MAX, em), KV_ERR_VERIFY);
    // One byte more of salt moves the expected 0x01 separator from index 74 to 73, where the block
    // has a zero.
    EXPECT_EQ(Check(key, KV_HASH_SHA256, 21, em), KV_ERR_VERIFY);
    EXPECT_EQ(Check(key, KV_HASH_SHA1, 20, em), KV_ERR_VERIFY);
    // The block is intact here, but its hash belongs to kMessage.
    const Bytes other = {'o', 't', 'h', 'e', 'r'};
    EXPECT_EQ(KvRsaVerify_PKCS1_PSS(key.n.data(), key.modLen, KV_HASH_SHA256, KV_RSA_MGF1, 20, other.data(),
                                    static_cast<uint32_t>(other.size()), em.data()),
              KV_ERR_VERIFY);
}

TEST(PssEncode, RefusesBadArgumentsAndSizesThatDoNotFit)
{
    const RsaTestKey &key = Key(1024);
    const uint32_t msgLen = static_cast<uint32_t>(kMessage.size());
    // Two rows fail on size alone: SHA-512 with an equal salt needs 64 + 64 + 2 = 130 bytes of
    // 128, and a 95-byte salt is one over 128 - 32 - 2 = 94. The others carry an argument that is
    // refused whatever the size.
    struct Case {
        const char *name;
        const uint8_t *n;
        uint32_t modLen;
        uint32_t hashId;
        uint32_t mgf;
        int32_t salt;
        uint32_t msgLen;
    } cases[] = {
        {"sha512 with a digest-length salt on 1024 bits", key.n.data(), 128, KV_HASH_SHA512, 1,
         KV_RSA_PSS_SALT_HASHLEN, msgLen},
        {"salt one byte too long", key.n.data(), 128, KV_HASH_SHA256, 1, 95, msgLen},
        {"salt length -3", key.n.data(), 128, KV_HASH_SHA256, 1, -3, msgLen},
        {"mask generation 2", key.n.data(), 128, KV_HASH_SHA256, 2, 20, msgLen},
        {"modulus length 384", key.n.data(), 384, KV_HASH_SHA256, 1, 20, msgLen},
        {"no modulus", nullptr, 128, KV_HASH_SHA256, 1, 20, msgLen},
        {"empty message", key.n.data(), 128, KV_HASH_SHA256, 1, 20, 0},
        {"unknown hash", key.n.data(), 128, 0x80000020u, 1, 20, msgLen},
    };
    for (const Case &c : cases) {
        // 512 bytes exceed the largest modulus length in the table, 384, and the filler shows
        // whether a refused call wrote anything.
        Bytes out(512, 0xEE);
        EXPECT_EQ(KvRsaPadding_PKCS1_PSS(c.n, c.modLen, c.hashId, c.mgf, c.salt, kMessage.data(), c.msgLen,
                                         out.data()),
                  KV_ERR_PARAM)
            << c.name;
        EXPECT_EQ(out, Bytes(512, 0xEE)) << c.name << ": output written";
        // The check sorts the cases differently from the encoder: a salt or digest that cannot fit
        // means no block could match, so it is KV_ERR_VERIFY, while bad arguments stay
        // KV_ERR_PARAM.
        EXPECT_EQ(KvRsaVerify_PKCS1_PSS(c.n, c.modLen, c.hashId, c.mgf, c.salt, kMessage.data(), c.msgLen,
                                        Bytes(512, 0).data()),
                  c.salt == 95 || c.hashId == KV_HASH_SHA512 ? KV_ERR_VERIFY : KV_ERR_PARAM)
            << c.name;
    }
}

// MGF1 written out with OpenSSL's digests.
Bytes ReferenceMgf1(const EVP_MD *md, const Bytes &seed, size_t len)
{
    // Appends digests of the seed and a four-byte big-endian counter until the mask is long
    // enough, then cuts it. 300 bytes with SHA-512 take five digests, 320 bytes, of which the last
    // 20 are dropped.
    Bytes mask;
    for (uint32_t counter = 0; mask.size() < len; ++counter) {
        Bytes in = seed;
        for (int shift = 24; shift >= 0; shift -= 8)
            in.push_back(static_cast<uint8_t>(counter >> shift));
        uint8_t block[EVP_MAX_MD_SIZE];
        unsigned int blockLen = 0;
        EVP_Digest(in.data(), in.size(), block, &blockLen, md, nullptr);
        mask.insert(mask.end(), block, block + blockLen);
    }
    mask.resize(len);
    return mask;
}

TEST(PssMgf1, EqualsOpensslMgf1IncludingTheCutLastBlock)
{
    Bytes seed(37);
    RAND_bytes(seed.data(), static_cast<int>(seed.size()));
    // Only SHA-256 with 64 bytes ends on a whole digest. The others cut the last one: SM3 keeps
    // 100 of 128 bytes, and SHA-1 a single byte of 20.
    const struct {
        uint32_t hashId;
        const EVP_MD *md;
        uint32_t maskLen;
    } cases[] = {{KV_HASH_SM3, EVP_sm3(), 100},
                 {KV_HASH_SHA256, EVP_sha256(), 64},
                 {KV_HASH_SHA1, EVP_sha1(), 1},
                 {KV_HASH_SHA512, EVP_sha512(), 300}};
    for (const auto &c : cases) {
        Bytes ours(c.maskLen);
        ASSERT_EQ(
            KvPkcs1Mgf1(c.hashId, seed.data(), static_cast<uint32_t>(seed.size()), ours.data(), c.maskLen),
            KV_OK);
        EXPECT_EQ(ours, ReferenceMgf1(c.md, seed, c.maskLen)) << std::hex << c.hashId;
    }
    uint8_t mask[4];
    // A null seed with a nonzero length and an unknown hash id are both refused as parameter
    // errors.
    EXPECT_EQ(KvPkcs1Mgf1(KV_HASH_SHA256, nullptr, 4, mask, 4), KV_ERR_PARAM);
    EXPECT_EQ(KvPkcs1Mgf1(0x80000020u, seed.data(), 4, mask, 4), KV_ERR_PARAM);
}

} // namespace
