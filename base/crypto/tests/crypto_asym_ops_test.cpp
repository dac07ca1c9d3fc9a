// The generic asymmetric interface over RSA, SM2 and the built-in curves.
#include "kvbase.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Twelve bytes. OpensslVerifiesEcdsa reads this constant directly instead of taking a message
// argument, so a signature it is to check has to be made over exactly these bytes.
const Bytes kMessage = {'g', 'e', 'n', 'e', 'r', 'i', 'c', ' ', 'k', 'e', 'y', 's'};

// Zeroes the whole record before setting the two header fields, so generation starts from known
// contents. The check is an EXPECT because GoogleTest's ASSERT macros need a void function; on
// failure the record is still returned and the calling test goes on with it.
BlkAsymKeyTag Generated(uint32_t algorithm, uint32_t byteLen)
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    key.algorithm = algorithm;
    key.byteLen = byteLen;
    EXPECT_EQ(KvAsymGenKeyPair(&key), KV_OK) << std::hex << algorithm;
    return key;
}

// The function-local static is generated on the first call and shared by later callers in the
// process, so a test sees the same key pair each time. The reference is const: a test that needs a
// different header works on a copy.
const BlkAsymKeyTag &Sm2Key()
{
    static BlkAsymKeyTag key = Generated(KV_ASYM_ALG_SM2, 32);
    return key;
}

// A byte length of 128 means a 1024-bit modulus. Generating an RSA pair is slow, so it is done
// once and the record is reused.
const BlkAsymKeyTag &RsaKey()
{
    static BlkAsymKeyTag key = Generated(KV_ASYM_ALG_RSA, 128);
    return key;
}

// Replaces only the algorithm and the byte length; the key material remains that of base. The
// result is a deliberately mismatched record, fit for calls that should be refused on the header
// alone, not for a real signature or decryption.
BlkAsymKeyTag WithHeader(uint32_t algorithm, uint32_t byteLen, const BlkAsymKeyTag &base)
{
    BlkAsymKeyTag key = base;
    key.algorithm = algorithm;
    key.byteLen = byteLen;
    return key;
}

// The edge cases of the interface, one row each: the call, its result and
// the length it leaves.
TEST(AsymOps, EdgeCases)
{
    // Local copies, because the table below holds references to its keys; these and the derived
    // records stay alive until the loop has finished.
    const BlkAsymKeyTag sm2 = Sm2Key(), rsa = RsaKey();
    const BlkAsymKeyTag noCurve = WithHeader(KV_ASYM_ALG_ECDSA_NOCURVE, 32, sm2);
    const BlkAsymKeyTag p256 = WithHeader(KV_ASYM_SECP256R1, 32, sm2);
    // An algorithm value for which the rows below expect KV_ERR_NOT_SUPPORTED, both when signing
    // and when generating.
    const BlkAsymKeyTag unknownCurve = WithHeader(0x106, 32, sm2);
    // Right algorithm, wrong size: the key was generated with byte length 32, and the doubled
    // value has to be refused as a parameter error.
    const BlkAsymKeyTag sm2Wide = WithHeader(KV_ASYM_ALG_SM2, 64, sm2);
    // 384 bytes are 3072 bits, while the material copied from rsa belongs to a 128-byte modulus.
    // Only the header claims the larger size.
    const BlkAsymKeyTag rsa3072 = WithHeader(KV_ASYM_ALG_RSA, 384, rsa);
    // Both arrays are longer than the largest byte length in the table, 384, so a call that reads
    // a block of the size named in the header stays inside them.
    const uint8_t in[512] = {1, 2, 3}, zeroSig[512] = {0};
    const uint8_t *msg = kMessage.data();
    const uint32_t ml = static_cast<uint32_t>(kMessage.size());

    // Each call gets the key, an output buffer and the in/out length.
    using Call = std::function<KvResult(const BlkAsymKeyTag &, uint8_t *, uint32_t *)>;
    // A null output turns the call into a size query, so the lambda drops the buffer it is handed.
    // The lambdas are stored as Call objects so that the table's references bind to them directly.
    const Call sizeOfSign = [&](const BlkAsymKeyTag &k, uint8_t *, uint32_t *l) {
        return KvAsymSign(&k, in, nullptr, l);
    };
    const Call sign = [&](const BlkAsymKeyTag &k, uint8_t *o, uint32_t *l) {
        return KvAsymSign(&k, in, o, l);
    };
    // One byte less than the 128-byte modulus. RSA encryption here takes a block of the full
    // modulus length, so the row for this call expects KV_ERR_PARAM.
    const Call encrypt127 = [&](const BlkAsymKeyTag &k, uint8_t *o, uint32_t *l) {
        return KvAsymEnc(&k, in, 127, o, l);
    };
    // For SM2 the answer is 106: 96 bytes of overhead plus the 10 input bytes. The curve key row
    // uses the same call and must leave the length at 0.
    const Call sizeOfEncrypt10 = [&](const BlkAsymKeyTag &k, uint8_t *, uint32_t *l) {
        return KvAsymEnc(&k, in, 10, nullptr, l);
    };
    const Call decrypt128 = [&](const BlkAsymKeyTag &k, uint8_t *o, uint32_t *l) {
        return KvAsymDec(&k, in, 128, o, l);
    };
    // The verify calls have no length to return, so the lambda ignores the pointer and its rows
    // carry 0 both before and after.
    const Call verifySha256 = [&](const BlkAsymKeyTag &k, uint8_t *, uint32_t *) {
        return KvAsymVerifySignature(&k, KV_HASH_SHA256, in, zeroSig, 64);
    };
    const Call signMsgSha256 = [&](const BlkAsymKeyTag &k, uint8_t *o, uint32_t *l) {
        return KvAsymSignMsg(&k, KV_HASH_SHA256, msg, ml, o, l);
    };
    const Call verifyMsgSm3 = [&](const BlkAsymKeyTag &k, uint8_t *, uint32_t *) {
        return KvAsymVerifySignatureMsg(&k, 1, KV_HASH_SM3, msg, ml, zeroSig, 64);
    };
    // Generation writes into its argument while the table's keys are const, so it runs on a copy
    // that is thrown away.
    const Call generate = [&](const BlkAsymKeyTag &k, uint8_t *, uint32_t *) {
        BlkAsymKeyTag copy = k;
        return KvAsymGenKeyPair(&copy);
    };
    // lenIn is the capacity handed to the call and lenOut the value that must be there afterwards.
    // A size query or a short buffer yields the needed size (0 becomes 64, 63 becomes 64); a
    // refused parameter or algorithm leaves the number alone, as with 512 in the 3072-bit row.
    const struct {
        const char *name;
        const Call &call;
        const BlkAsymKeyTag &key;
        uint32_t lenIn;
        KvResult expected;
        uint32_t lenOut;
    } cases[] = {
        {"SM2 sign, size query", sizeOfSign, sm2, 0, KV_OK, 64},
        {"SM2 sign, 63-byte output", sign, sm2, 63, KV_ERR_BUFFER_TOO_SMALL, 64},
        {"SM2 sign, byte length 64", sign, sm2Wide, 64, KV_ERR_PARAM, 64},
        {"RSA sign, size query", sizeOfSign, rsa, 0, KV_OK, 128},
        {"RSA sign, 3072-bit record", sign, rsa3072, 512, KV_ERR_PARAM, 512},
        {"RSA encrypt, 127-byte input", encrypt127, rsa, 128, KV_ERR_PARAM, 128},
        {"SM2 encrypt, size of 10 bytes", sizeOfEncrypt10, sm2, 0, KV_OK, 106},
        {"curve key decrypt", decrypt128, p256, 128, KV_ERR_NOT_SUPPORTED, 128},
        {"curve key encrypt", sizeOfEncrypt10, p256, 0, KV_ERR_NOT_SUPPORTED, 0},
        {"SM2 verify with SHA-256", verifySha256, sm2, 0, KV_ERR_PARAM, 0},
        {"SM2 message signing with SHA-256", signMsgSha256, sm2, 64, KV_ERR_PARAM, 64},
        {"unknown curve 0x106, sign", sign, unknownCurve, 64, KV_ERR_NOT_SUPPORTED, 64},
        {"unknown curve 0x106, generate", generate, unknownCurve, 0, KV_ERR_NOT_SUPPORTED, 0},
        {"algorithm 3, sign", sign, noCurve, 64, KV_ERR_NOT_SUPPORTED, 64},
        {"algorithm 3, decrypt", decrypt128, noCurve, 128, KV_ERR_NOT_SUPPORTED, 128},
        {"algorithm 3, verify", verifySha256, noCurve, 0, KV_ERR_NOT_SUPPORTED, 0},
        {"algorithm 3, message verify", verifyMsgSm3, noCurve, 0, KV_ERR_NOT_SUPPORTED, 0},
        {"algorithm 3, message signing", signMsgSha256, noCurve, 64, KV_ERR_NOT_SUPPORTED, 64},
        {"algorithm 3, generate", generate, noCurve, 0, KV_ERR_NOT_SUPPORTED, 0},
    };
    // The checks are EXPECTs, so one failing row does not hide the ones after it; the row's name
    // is printed with the failure.
    for (const auto &c : cases) {
        uint8_t out[1024];
        // The fill pattern makes stray writes visible. The rows that return KV_OK are size
        // queries, so no row may touch the buffer, and the last check can demand 0xEE in all 1024
        // bytes whatever the result was.
        std::memset(out, 0xEE, sizeof(out));
        uint32_t len = c.lenIn;
        EXPECT_EQ(c.call(c.key, out, &len), c.expected) << c.name;
        EXPECT_EQ(len, c.lenOut) << c.name;
        EXPECT_EQ(KvMemCmpValue(out, 0xEE, sizeof(out)), 0u) << c.name << ": output written";
    }
}

// First part: each call lacks one thing, a pointer or a length, and must return KV_ERR_PARAM.
// Second part: generation for a named curve has to fill in the byte length itself and keep the
// unused tail of the fields at zero.
TEST(AsymOps, MissingArgumentsAndRecordGeneration)
{
    const BlkAsymKeyTag &rsa = RsaKey();
    // 128 bytes match the RSA key's length, so one buffer can stand in for digest, signature and
    // output, and the missing argument is what the call fails on.
    uint8_t buf[128] = {0};
    uint32_t len = 128;
    EXPECT_EQ(KvAsymSign(nullptr, buf, buf, &len), KV_ERR_PARAM);
    // A null output alone would be a size query, but without a length pointer there is nowhere to
    // put the answer.
    EXPECT_EQ(KvAsymSign(&rsa, buf, nullptr, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymEnc(&rsa, buf, 128, buf, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymDec(&rsa, nullptr, 128, buf, &len), KV_ERR_PARAM);
    // Here the pointers are present and the signature length is 0; the next call does the same
    // with the message length.
    EXPECT_EQ(KvAsymVerifySignature(&rsa, KV_HASH_SHA256, buf, buf, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&rsa, 0, KV_HASH_SHA256, buf, 0, buf, 128), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymGenKeyPair(nullptr), KV_ERR_PARAM);

    // P-521: the byte length comes from the curve table, 66 bytes of each
    // field are filled and nothing beyond them.
    BlkAsymKeyTag p521;
    // Needed for the tail checks below: generation has to leave the bytes past 66 as they were, so
    // they must be zero beforehand. It also leaves byteLen at 0, which generation replaces.
    std::memset(&p521, 0, sizeof(p521));
    p521.algorithm = KV_ASYM_SECP521R1;
    ASSERT_EQ(KvAsymGenKeyPair(&p521), KV_OK);
    EXPECT_EQ(p521.byteLen, 66u);
    // This asks for a non-zero byte somewhere in the 66, not in each of them. 521 bits are 65 full
    // bytes and one bit, so the leading byte can only be 0 or 1.
    EXPECT_NE(KvMemCmpValue(p521.body.ecc.x, 0, 66), 0u);
    EXPECT_NE(KvMemCmpValue(p521.body.ecc.d, 0, 66), 0u);
    // Each field is 256 bytes wide and the value sits at its front, which leaves 190 bytes to
    // compare with zero.
    EXPECT_EQ(KvMemCmpValue(p521.body.ecc.x + 66, 0, 256 - 66), 0u);
    EXPECT_EQ(KvMemCmpValue(p521.body.ecc.y + 66, 0, 256 - 66), 0u);
    EXPECT_EQ(KvMemCmpValue(p521.body.ecc.d + 66, 0, 256 - 66), 0u);
}

// Shows how the Z flag ties signing to verification, then runs an encryption round trip. The two
// signatures are made over different digests of the same message, so each verifies under one flag
// value and fails under the other.
TEST(AsymOps, Sm2SignVerifyEncryptDecrypt)
{
    const BlkAsymKeyTag &key = Sm2Key();
    const uint32_t ml = static_cast<uint32_t>(kMessage.size());
    uint8_t sig[64];
    uint32_t len = sizeof(sig);
    // KvAsymSignMsg takes no Z flag. Its signature passes with flag 1 and fails with 0, so for SM2
    // it signs the digest that includes Z, the value derived from the signer's identity and public
    // key.
    ASSERT_EQ(KvAsymSignMsg(&key, KV_HASH_SM3, kMessage.data(), ml, sig, &len), KV_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 1, KV_HASH_SM3, kMessage.data(), ml, sig, 64), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 0, KV_HASH_SM3, kMessage.data(), ml, sig, 64), KV_ERR_VERIFY);

    // Z flag 0: a raw signature over SM3(M) alone.
    uint8_t e[32];
    // The return value is the digest length, 32, not a result code.
    ASSERT_EQ(KvSm3Hash(0, &key, kMessage.data(), ml, e), 32u);
    // The length is both input and output, so the capacity is set again before each signature.
    len = sizeof(sig);
    ASSERT_EQ(KvAsymSign(&key, e, sig, &len), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 0, KV_HASH_SM3, kMessage.data(), ml, sig, 64), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 1, KV_HASH_SM3, kMessage.data(), ml, sig, 64), KV_ERR_VERIFY);
    // Verifying from the digest takes e as it is, with no Z step. The next call shortens the same
    // good signature by one byte and gets a parameter error, not a verification failure.
    EXPECT_EQ(KvAsymVerifySignature(&key, KV_HASH_SM3, e, sig, 64), KV_OK);
    EXPECT_EQ(KvAsymVerifySignature(&key, KV_HASH_SM3, e, sig, 63), KV_ERR_PARAM);

    // Encryption writes C1 || C3 || C2; the public half of the record is
    // enough to encrypt.
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof(pub));
    // Copies only the leading part of the record, so pub keeps zeros where the private part would
    // be. This depends on the header and the public half coming first in the structure.
    std::memcpy(&pub, &key, KV_ASYM_PUBLIC_PART_SIZE);
    // The 96 extra bytes are a 64-byte C1, without a point format prefix, and a 32-byte C3. C2 is
    // as long as the message, so 12 bytes become 108.
    Bytes ct(kMessage.size() + 96), pt(kMessage.size());
    len = static_cast<uint32_t>(ct.size());
    ASSERT_EQ(KvAsymEnc(&pub, kMessage.data(), ml, ct.data(), &len), KV_OK);
    EXPECT_EQ(len, ml + 96);
    // One byte too few, 11 instead of 12. The refused call writes the needed 12 into len, and the
    // decryption that follows uses that value as its capacity.
    len = ml - 1;
    EXPECT_EQ(KvAsymDec(&key, ct.data(), static_cast<uint32_t>(ct.size()), pt.data(), &len),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, ml);
    ASSERT_EQ(KvAsymDec(&key, ct.data(), static_cast<uint32_t>(ct.size()), pt.data(), &len), KV_OK);
    EXPECT_EQ(pt, kMessage);
}

// OpenSSL's ECDSA check of a signature r || s over SHA-256 of the message.
// fieldLen is the byte length of p, one less than the record's for secp224k1.
bool OpensslVerifiesEcdsa(const char *group, uint32_t fieldLen, const BlkAsymKeyTag &key, const uint8_t *sig)
{
    // For secp224k1 this is 29 - 28 = 1, the leading zero byte of each stored coordinate, which
    // OpenSSL's encoding does not have. For the other curves in the table it is 0.
    const uint32_t l = key.byteLen, skip = l - fieldLen;
    // 0x04 marks an uncompressed point; the two coordinates follow at OpenSSL's width, so
    // secp224k1 gives 1 + 28 + 28 = 57 bytes.
    Bytes point = {0x04};
    point.insert(point.end(), key.body.ecc.x + skip, key.body.ecc.x + l);
    point.insert(point.end(), key.body.ecc.y + skip, key.body.ecc.y + l);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    // The builder keeps a pointer to the bytes and copies them in OSSL_PARAM_BLD_to_param, so
    // point must stay unchanged until then.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *pkey = nullptr;
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    ECDSA_SIG *es = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing es releases them too. The halves
    // are split at the record's length, not at fieldLen: the order of secp224k1 has 225 bits, so r
    // and s need 29 bytes.
    ECDSA_SIG_set0(es, BN_bin2bn(sig, static_cast<int>(l), nullptr),
                   BN_bin2bn(sig + l, static_cast<int>(l), nullptr));
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    const int derLen = i2d_ECDSA_SIG(es, &der);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes the message itself and returns 1 only for a valid signature; an
    // earlier failure in ok skips both calls.
    ok = ok && derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, der, static_cast<size_t>(derLen), kMessage.data(), kMessage.size()) == 1;
    // There is a single way out, so the frees also run after a failed step; these functions accept
    // a null pointer.
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// The two lengths differ only for secp224k1, whose order is one bit longer than its field and
// pushes the record to 29 bytes.
struct CurveCase {
    uint32_t algorithm;
    const char *group;
    uint32_t byteLen;  // from the curve table
    uint32_t fieldLen; // OpenSSL's coordinate length
};

// Carries no state of its own; each curve runs the test body with a fresh key.
class AsymOpsCurves : public ::testing::TestWithParam<CurveCase> {};

// For one curve: generate, ask for the size, sign, then verify with the library and with OpenSSL,
// so a mistake shared by the library's own signing and verifying would still show. Afterwards the
// signature is shortened, then damaged, and a raw digest is signed.
TEST_P(AsymOpsCurves, SignedMessagesVerifyHereAndUnderOpenssl)
{
    const CurveCase &c = GetParam();
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    key.algorithm = c.algorithm;
    ASSERT_EQ(KvAsymGenKeyPair(&key), KV_OK);
    // An ASSERT, because the buffers below are sized from c.byteLen and the OpenSSL check slices
    // the record by key.byteLen.
    ASSERT_EQ(key.byteLen, c.byteLen);
    const uint32_t ml = static_cast<uint32_t>(kMessage.size());
    Bytes sig(2 * c.byteLen);
    uint32_t len = 0;
    // Starts from length 0 to show that a size query ignores the incoming value; the answer then
    // serves as the capacity of the real call.
    ASSERT_EQ(KvAsymSignMsg(&key, KV_HASH_SHA256, kMessage.data(), ml, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 2 * c.byteLen);
    ASSERT_EQ(KvAsymSignMsg(&key, KV_HASH_SHA256, kMessage.data(), ml, sig.data(), &len), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 0, KV_HASH_SHA256, kMessage.data(), ml, sig.data(), len), KV_OK);
    EXPECT_TRUE(OpensslVerifiesEcdsa(c.group, c.fieldLen, key, sig.data()));
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 0, KV_HASH_SHA256, kMessage.data(), ml, sig.data(), len - 1),
              KV_ERR_PARAM);
    // Flips one bit inside r. The length is still right, so the call gets past the length check
    // and must fail on the signature itself.
    sig[3] ^= 0x10;
    EXPECT_EQ(KvAsymVerifySignatureMsg(&key, 0, KV_HASH_SHA256, kMessage.data(), ml, sig.data(), len),
              KV_ERR_VERIFY);

    // Raw signing of a digest of the curve's length and its check.
    Bytes digest(c.byteLen, 0x3C);
    len = static_cast<uint32_t>(sig.size());
    ASSERT_EQ(KvAsymSign(&key, digest.data(), sig.data(), &len), KV_OK);
    EXPECT_EQ(KvAsymVerifySignature(&key, KV_HASH_SHA256, digest.data(), sig.data(), len), KV_OK);
    BlkAsymKeyTag wrongLen = key;
    // One more than the curve's length, for example 33 for secp256r1: signing has to compare the
    // record with the curve and refuse it.
    wrongLen.byteLen = c.byteLen + 1;
    EXPECT_EQ(KvAsymSign(&wrongLen, digest.data(), sig.data(), &len), KV_ERR_PARAM);
}

// prime192v1 and prime256v1 are OpenSSL's names for secp192r1 and secp256r1.
INSTANTIATE_TEST_SUITE_P(Curves, AsymOpsCurves,
                         ::testing::Values(CurveCase{KV_ASYM_SECP192R1, "prime192v1", 24, 24},
                                           CurveCase{KV_ASYM_SECP224R1, "secp224r1", 28, 28},
                                           CurveCase{KV_ASYM_SECP256R1, "prime256v1", 32, 32},
                                           CurveCase{KV_ASYM_SECP384R1, "secp384r1", 48, 48},
                                           CurveCase{KV_ASYM_SECP521R1, "secp521r1", 66, 66},
                                           CurveCase{KV_ASYM_SECP192K1, "secp192k1", 24, 24},
                                           CurveCase{KV_ASYM_SECP224K1, "secp224k1", 29, 28},
                                           CurveCase{KV_ASYM_SECP256K1, "secp256k1", 32, 32}),
                         [](const ::testing::TestParamInfo<CurveCase> &info) {
                             // GoogleTest requires unique test name suffixes made of letters,
                             // digits and underscores, which these group names satisfy.
                             return std::string(info.param.group);
                         });

} // namespace
