// Curve table, contexts, point operations and ECDSA on every built-in curve,
// checked against OpenSSL's named curves.
#include "crypto/ecc_context.h"
#include "kvbase.h"
#include "sm2_test_support.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

// Runs the curve context interface against OpenSSL's named groups and against identities that must
// hold between points. Most tests walk kCurves, open a context through Ctx, read its curve record
// and feed keys, points and signatures from one library into the other. Keys and points cross as
// fixed-width big-endian bytes, so the helpers mainly convert widths and signature formats. Later
// tests build contexts from explicit parameters, where a refused record must leave the handle
// null, and check encryption both on the SM2 curve and with points as messages.
struct CurveInfo {
    uint32_t id;
    int nid;
    const char *name; // OpenSSL group name
};

// The name goes to OpenSSL when the ECDSA test builds a key, so it has to be a group name OpenSSL
// knows. The SM2 entry is skipped there and its name only labels failures. A curve added here is
// picked up by the table, ECDSA and point tests together.
const CurveInfo kCurves[] = {
    {KV_ASYM_SM2, NID_sm2, "SM2"},
    {KV_ASYM_SECP192R1, NID_X9_62_prime192v1, "prime192v1"},
    {KV_ASYM_SECP224R1, NID_secp224r1, "secp224r1"},
    {KV_ASYM_SECP256R1, NID_X9_62_prime256v1, "prime256v1"},
    {KV_ASYM_SECP384R1, NID_secp384r1, "secp384r1"},
    {KV_ASYM_SECP521R1, NID_secp521r1, "secp521r1"},
    {KV_ASYM_SECP192K1, NID_secp192k1, "secp192k1"},
    {KV_ASYM_SECP224K1, NID_secp224k1, "secp224k1"},
    {KV_ASYM_SECP256K1, NID_secp256k1, "secp256k1"},
};

// Owns one context for the length of a scope, so the handle is released even when an ASSERT leaves
// the test early. The constructor uses EXPECT because a fatal assertion cannot return from a
// constructor. Do not copy it: both copies would release the same handle.
struct Ctx {
    KvEccHandle h = nullptr;
    explicit Ctx(uint32_t id) { EXPECT_EQ(KvEccInit(id, &h), KV_OK); }
    ~Ctx() { KvEccRelease(&h); }
};

// Writes a number as exactly 2 * len upper-case digits, the form of the texts in a curve record.
// BN_bn2binpad pads on the left, so the 28-byte prime of secp224k1 with len 29 comes out with a
// leading "00". The number must fit in len bytes.
std::string Upper(const BIGNUM *bn, size_t len)
{
    Bytes b(len);
    BN_bn2binpad(bn, b.data(), static_cast<int>(len));
    std::string s = ToHex(b);
    for (char &c : s)
        c = static_cast<char>(toupper(c));
    return s;
}

TEST(CryptoEcc, CurveTableEqualsOpenSslNamedCurves)
{
    for (const CurveInfo &c : kCurves) {
        SCOPED_TRACE(c.name);
        Ctx ctx(c.id);
        BlkEccCurveTag rec;
        uint32_t id = 0;
        ASSERT_EQ(KvEccGetCurveParam(ctx.h, &id, &rec), KV_OK);
        EXPECT_EQ(id, c.id);
        // The identifier comes back through its own argument and the record's curveId stays zero.
        // KvEccInitWithCurve refuses a record whose curveId is set, so an exported record can be
        // handed back to it as it is.
        EXPECT_EQ(rec.curveId, 0u);
        EXPECT_EQ(rec.bytes, KvEccGetModLen(c.id));
        EXPECT_EQ(rec.bits, KvEccGetModBitLen(c.id));
        EC_GROUP *g = EC_GROUP_new_by_curve_name(c.nid);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, nullptr), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr), 1);
        // One width serves all the texts. On secp224k1 the order needs 225 bits and so 29 bytes,
        // and the 28-byte field values are padded to the same length.
        size_t len = rec.bytes;
        EXPECT_EQ(rec.p, Upper(p, len));
        EXPECT_EQ(rec.a, Upper(a, len));
        EXPECT_EQ(rec.b, Upper(b, len));
        EXPECT_EQ(rec.gx, Upper(x, len));
        EXPECT_EQ(rec.gy, Upper(y, len));
        EXPECT_EQ(rec.n, Upper(EC_GROUP_get0_order(g), len));
        EXPECT_EQ(rec.cofactor, 1);
        // The generator and the order came from get0 calls and still belong to the group, so only
        // these five numbers and the group itself are freed. The group has to outlive the last use
        // of its order above.
        for (BIGNUM *bn : {p, a, b, x, y})
            BN_free(bn);
        EC_GROUP_free(g);
    }
}

TEST(CryptoEcc, TableLookups)
{
    // Lengths round up to whole bytes: 225 bits need 29 bytes and 521 bits need 66. An identifier
    // outside the table gives 0 from both lookups instead of an error code, so callers must test
    // for zero.
    struct Case {
        uint32_t id, bytes, bits;
    } cases[] = {
        {0x106, 0, 0}, {KV_ASYM_SECP224K1, 29, 225}, {KV_ASYM_SECP521R1, 66, 521}, {KV_ASYM_SM2, 32, 256}};
    for (const Case &tc : cases) {
        EXPECT_EQ(KvEccGetModLen(tc.id), tc.bytes);
        EXPECT_EQ(KvEccGetModBitLen(tc.id), tc.bits);
    }
    KvEccHandle h = nullptr;
    // A refused identifier must leave the handle null, which the check after the second call
    // confirms for both.
    EXPECT_EQ(KvEccInit(0x106, &h), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(KvEccInit(3, &h), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(h, nullptr);
    // A null handle pointer is accepted and reported as success.
    EXPECT_EQ(KvEccRelease(nullptr), KV_OK);
}

TEST(CryptoEcc, EcdsaAgreesWithOpenSslOnEverySecCurve)
{
    for (const CurveInfo &c : kCurves) {
        // SM2 has its own signature scheme, which is not ECDSA, so this comparison does not apply
        // to it.
        if (c.id == KV_ASYM_SM2)
            continue;
        SCOPED_TRACE(c.name);
        Ctx ctx(c.id);
        size_t len = KvEccGetModLen(c.id);
        Bytes d(len), point(2 * len);
        ASSERT_EQ(KvEccGenKey(ctx.h, d.data(), point.data()), KV_OK);
        // OpenSSL encodes coordinates in the field's own length, which for
        // secp224k1 is one byte shorter than the table's.
        size_t fieldLen = c.id == KV_ASYM_SECP224K1 ? 28 : len;
        // Takes the low fieldLen bytes of X, then those of Y. On secp224k1 the point has 58 bytes:
        // bytes 1 to 28 and 30 to 57 are kept, while bytes 0 and 29 are padding that is zero
        // because the prime is below 2^224. The private key keeps all 29 bytes, since the order is
        // longer than the field.
        Bytes osslPoint(point.begin() + (len - fieldLen), point.begin() + len);
        osslPoint.insert(osslPoint.end(), point.end() - fieldLen, point.end());
        kvtest::Pkey key = kvtest::OsslKey(c.name, osslPoint, d);
        ASSERT_TRUE(key);
        Bytes msg = {'e', 'c', 'd', 's', 'a'};

        Bytes sig(2 * len);
        ASSERT_EQ(KvEccSignMsg(ctx.h, d.data(), KV_HASH_SHA256, msg.data(), 5, sig.data()), KV_OK);
        // The interface under test uses r and s side by side at fixed width, while OpenSSL's EVP
        // calls take and return DER, so signatures are converted in both directions.
        Bytes der = kvtest::SignatureToDer(sig);
        EXPECT_TRUE(kvtest::OsslVerify(key.get(), EVP_sha256(), der, msg));

        Bytes theirs = kvtest::OsslSign(key.get(), EVP_sha256(), msg);
        ASSERT_FALSE(theirs.empty());
        Bytes rs = kvtest::SignatureFromDer(theirs, len);
        EXPECT_EQ(KvEccVerifySignatureMsg(ctx.h, point.data(), KV_HASH_SHA256, msg.data(), 5, rs.data()),
                  KV_OK);
        // Flips the lowest bit of r and leaves s alone. A well-formed but wrong signature has to
        // give KV_ERR_VERIFY, not a parameter error.
        rs[len - 1] ^= 1;
        EXPECT_EQ(KvEccVerifySignatureMsg(ctx.h, point.data(), KV_HASH_SHA256, msg.data(), 5, rs.data()),
                  KV_ERR_VERIFY);
    }
}

TEST(CryptoEcc, PointOperations)
{
    for (const CurveInfo &c : kCurves) {
        SCOPED_TRACE(c.name);
        Ctx ctx(c.id);
        size_t len = KvEccGetModLen(c.id);
        BlkEccCurveTag rec;
        ASSERT_EQ(KvEccGetCurveParam(ctx.h, nullptr, &rec), KV_OK);
        // The two texts have equal fixed width, so joining them before decoding gives the X then Y
        // layout that the point calls take.
        Bytes g = FromHex(std::string(rec.gx) + rec.gy);

        Bytes one(len, 0), two(len, 0), three(len, 0), out(2 * len), twiceG(2 * len), sum(2 * len),
            thrice(2 * len);
        // Scalars are big-endian and as long as the curve, so a small value sits in the last byte.
        one[len - 1] = 1;
        two[len - 1] = 2;
        three[len - 1] = 3;
        // The public key of the private key 1 is G itself, which ties key derivation to the
        // table's generator.
        ASSERT_EQ(KvEccGetPubKey(ctx.h, one.data(), out.data()), KV_OK);
        EXPECT_EQ(out, g);
        ASSERT_EQ(KvEccPointMul(ctx.h, two.data(), g.data(), twiceG.data()), KV_OK);
        // Adding a point to itself needs the doubling formula, because the slope through two
        // distinct points would divide by zero here. Comparing with 2·G from the multiplication
        // shows that the addition handles this case.
        ASSERT_EQ(KvEccPointAdd(ctx.h, g.data(), g.data(), sum.data()), KV_OK);
        EXPECT_EQ(sum, twiceG);
        // 2G + G takes the ordinary path for distinct points and must meet 3·G computed from the
        // scalar.
        ASSERT_EQ(KvEccPointAdd(ctx.h, twiceG.data(), g.data(), sum.data()), KV_OK);
        ASSERT_EQ(KvEccGetPubKey(ctx.h, three.data(), thrice.data()), KV_OK);
        EXPECT_EQ(sum, thrice);

        // P + (-P) is the point at infinity, which has no encoding.
        Bytes minusG = g;
        // The negative of (x, y) is (x, p - y). Since y of the generator lies between 0 and p, the
        // subtraction yields a valid coordinate, and the point check below confirms that the
        // result is on the curve.
        Bytes pBytes = FromHex(rec.p), yBytes(g.begin() + len, g.end()), negY(len);
        uint8_t borrow;
        ASSERT_EQ(KvBnSub(pBytes.data(), len, yBytes.data(), len, &borrow, negY.data()), KV_OK);
        memcpy(minusG.data() + len, negY.data(), len);
        EXPECT_EQ(KvEccPointCheck(ctx.h, minusG.data(), 2 * len), KV_OK);
        EXPECT_EQ(KvEccPointAdd(ctx.h, g.data(), minusG.data(), sum.data()), KV_ERR_INVALID_DATA);

        // The length must be exactly two coordinates. One byte less is a parameter error, whereas
        // a point of the right length off the curve is invalid data.
        EXPECT_EQ(KvEccPointCheck(ctx.h, g.data(), 2 * len - 1), KV_ERR_PARAM);
        Bytes bad = g;
        // Changing the low bit of y moves the point off the curve. Multiplication has to refuse it
        // as well, so it may not rely on callers running the point check first.
        bad.back() ^= 1;
        EXPECT_EQ(KvEccPointCheck(ctx.h, bad.data(), 2 * len), KV_ERR_INVALID_DATA);
        EXPECT_EQ(KvEccPointMul(ctx.h, two.data(), bad.data(), out.data()), KV_ERR_INVALID_DATA);
        // n·G is infinity.
        Bytes n = FromHex(rec.n);
        EXPECT_EQ(KvEccPointMul(ctx.h, n.data(), g.data(), out.data()), KV_ERR_INVALID_DATA);
        // Builds a signature with r = n and s = 1. ECDSA allows r only from 1 to n - 1, and a
        // value outside that range is reported as a failed verification.
        Bytes rsN = n;
        rsN.insert(rsN.end(), one.begin(), one.end());
        EXPECT_EQ(KvEccVerify(ctx.h, g.data(), one.data(), rsN.data()), KV_ERR_VERIFY);
    }
}

TEST(CryptoEcc, DigestTruncationToTheCurveLength)
{
    Bytes msg = {'a', 'b', 'c'};
    Bytes sha256 = kvtest::OsslDigest("SHA256", msg), sha512 = kvtest::OsslDigest("SHA512", msg);

    // SHA-512 gives 64 bytes and this curve takes 66, so nothing is cut and two zero bytes go in
    // front.
    Bytes e(66);
    ASSERT_EQ(KvEccGenSignData(KV_ASYM_SECP521R1, KV_HASH_SHA512, nullptr, nullptr, msg.data(), 3, e.data()),
              KV_OK);
    EXPECT_EQ(ToHex(e), "0000" + ToHex(sha512));

    // With a 192-bit order the leftmost 24 of the 32 digest bytes are kept; the tail is dropped.
    e.assign(24, 0);
    ASSERT_EQ(KvEccGenSignData(KV_ASYM_SECP192R1, KV_HASH_SHA256, nullptr, nullptr, msg.data(), 3, e.data()),
              KV_OK);
    EXPECT_EQ(e, Bytes(sha256.begin(), sha256.begin() + 24));

    // 225 bits: the first 29 bytes shifted right by 7.
    e.assign(29, 0);
    ASSERT_EQ(KvEccGenSignData(KV_ASYM_SECP224K1, KV_HASH_SHA256, nullptr, nullptr, msg.data(), 3, e.data()),
              KV_OK);
    // Computes the expected value apart from the code under test. Keeping 29 bytes leaves 232
    // bits, 7 more than the order has, and shifting right by 7 keeps the leftmost 225 bits of the
    // digest.
    BIGNUM *bn = BN_bin2bn(sha256.data(), 29, nullptr);
    BN_rshift(bn, bn, 7);
    Bytes want(29);
    BN_bn2binpad(bn, want.data(), 29);
    BN_free(bn);
    EXPECT_EQ(e, want);

    EXPECT_EQ(KvEccGenSignData(0x106, KV_HASH_SHA256, nullptr, nullptr, msg.data(), 3, e.data()),
              KV_ERR_NOT_SUPPORTED);
    // An empty message is refused even though its digest would be defined.
    EXPECT_EQ(KvEccGenSignData(KV_ASYM_SECP224K1, KV_HASH_SHA256, nullptr, nullptr, msg.data(), 0, e.data()),
              KV_ERR_PARAM);
}

// Returns the record by value, so it stays usable after the context is released on return. The
// tests edit such copies freely; a fresh call always starts from the unmodified table values.
BlkEccCurveTag RecordOf(uint32_t id)
{
    Ctx ctx(id);
    BlkEccCurveTag rec;
    EXPECT_EQ(KvEccGetCurveParam(ctx.h, nullptr, &rec), KV_OK);
    return rec;
}

void Lower(char *s)
{
    for (; *s; ++s)
        *s = static_cast<char>(tolower(*s));
}

TEST(CryptoEcc, ExplicitParameters)
{
    KvEccHandle h = nullptr;
    uint32_t id = 0;

    // The SM2 numbers in lower case are recognised as the built-in curve;
    // the context keeps the name it was given.
    BlkEccCurveTag rec = RecordOf(KV_ASYM_SM2);
    for (char *t : {rec.p, rec.a, rec.b, rec.gx, rec.gy, rec.n})
        Lower(t);
    strcpy(rec.name, "mine");
    ASSERT_EQ(KvEccInitWithCurve(&rec, &h), KV_OK);
    BlkEccCurveTag back;
    ASSERT_EQ(KvEccGetCurveParam(h, &id, &back), KV_OK);
    EXPECT_EQ(id, KV_ASYM_SM2);
    EXPECT_STREQ(back.name, "mine");
    // The input was in lower case, yet the export matches the table's upper-case text, so the
    // context does not hand back the caller's spelling of the numbers.
    EXPECT_STREQ(back.p, RecordOf(KV_ASYM_SM2).p);
    KvEccRelease(&h);

    // Another b makes another curve, on which G no longer lies.
    rec = RecordOf(KV_ASYM_SM2);
    // Replaces the last of the 64 digits of b. Choosing between '3' and '5' guarantees a change
    // whatever the digit was.
    rec.b[63] = rec.b[63] == '3' ? '5' : '3';
    EXPECT_EQ(KvEccInitWithCurve(&rec, &h), KV_ERR_INVALID_DATA);
    EXPECT_EQ(h, nullptr);

    // Each case applies one edit to an otherwise valid SM2 record, so the result can come only
    // from that edit. The lambdas capture nothing, which lets them convert to plain function
    // pointers. For instance, 300 bits would need 38 bytes, which contradicts the record's 32.
    struct Case {
        const char *what;
        void (*edit)(BlkEccCurveTag &);
        KvResult rc;
    } cases[] = {
        {"identifier set", [](BlkEccCurveTag &r) { r.curveId = 2; }, KV_ERR_PARAM},
        {"odd-length text", [](BlkEccCurveTag &r) { r.a[63] = '\0'; }, KV_ERR_INVALID_DATA},
        {"not hexadecimal", [](BlkEccCurveTag &r) { r.gx[0] = 'G'; }, KV_ERR_INVALID_DATA},
        {"bits and bytes differ", [](BlkEccCurveTag &r) { r.bits = 300; }, KV_ERR_PARAM},
        {"binary field", [](BlkEccCurveTag &r) { r.fieldType = 2; }, KV_ERR_NOT_SUPPORTED},
        {"order not prime", [](BlkEccCurveTag &r) { r.n[63] = '5'; }, KV_ERR_INVALID_DATA},
        {"modulus not prime", [](BlkEccCurveTag &r) { r.p[62] = 'E'; }, KV_ERR_INVALID_DATA},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        rec = RecordOf(KV_ASYM_SM2);
        tc.edit(rec);
        EXPECT_EQ(KvEccInitWithCurve(&rec, &h), tc.rc);
        EXPECT_EQ(h, nullptr);
    }

    // A valid curve outside the table signs and verifies as 0x1FF.
    BlkEccCurveTag example{};
    // The braces above set all fields to zero, including curveId, which must be zero for an
    // explicit curve.
    example.bits = 256;
    example.bytes = 32;
    example.fieldType = 1;
    example.cofactor = 1;
    strcpy(example.p, "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
    strcpy(example.a, "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
    strcpy(example.b, "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
    strcpy(example.gx, "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
    strcpy(example.gy, "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
    strcpy(example.n, "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
    strcpy(example.name, "example");
    ASSERT_EQ(KvEccInitWithCurve(&example, &h), KV_OK);
    ASSERT_EQ(KvEccGetCurveParam(h, &id, &back), KV_OK);
    EXPECT_EQ(id, KV_ECC_CURVE_EXPLICIT);
    EXPECT_STREQ(back.n, example.n);
    EXPECT_STREQ(back.name, "example");
    // KvEccSign takes a digest already of the curve's length and does no hashing, so any 32 bytes
    // will do.
    Bytes d(32), point(64), e(32, 0x42), sig(64);
    ASSERT_EQ(KvEccGenKey(h, d.data(), point.data()), KV_OK);
    EXPECT_EQ(KvEccPointCheck(h, point.data(), 64), KV_OK);
    ASSERT_EQ(KvEccSign(h, d.data(), e.data(), sig.data()), KV_OK);
    EXPECT_EQ(KvEccVerify(h, point.data(), e.data(), sig.data()), KV_OK);
    KvEccRelease(&h);
}

// OpenSSL's ECDSA over a raw digest (no hashing), DER signature.
bool OsslRawVerify(EVP_PKEY *key, const Bytes &digest, const Bytes &der)
{
    // No digest algorithm is set on the context, so OpenSSL treats the input as the finished
    // digest. Only a return of 1 means success; 0 and negative values both count as refusal. The
    // free call accepts null, which covers a context that could not be created.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The first EVP_PKEY_sign call, with a null buffer, gives the maximum size, and the second writes
// the signature and its true length. DER integers vary in length, so the buffer is trimmed
// afterwards. Failure returns an empty vector.
Bytes OsslRawSign(EVP_PKEY *key, const Bytes &digest)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes der;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
        der.resize(len);
        if (EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) == 1)
            der.resize(len);
        else
            der.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return der;
}

// On a curve of cofactor 4, x_R may exceed r by up to four times n: every
// signature must still verify, ours and OpenSSL's alike.
TEST(CryptoEcc, ExplicitCurveWithCofactorVerifiesEverySignature)
{
    BlkEccCurveTag curve{};
    curve.bits = 128;
    curve.bytes = 16;
    curve.fieldType = 1;
    curve.cofactor = 4;
    strcpy(curve.p, "FFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFF");
    strcpy(curve.a, "D6031998D1B3BBFEBF59CC9BBFF9AEE1");
    strcpy(curve.b, "5EEEFCA380D02919DC2C6558BB6D8A5D");
    strcpy(curve.gx, "7B6AA5D85E572983E6FB32A7CDEBC140");
    strcpy(curve.gy, "27B6916A894D3AEE7106FE805FC34B44");
    strcpy(curve.n, "3FFFFFFF7FFFFFFFBE0024720613B5A3");
    strcpy(curve.name, "secp128r2");
    KvEccHandle h = nullptr;
    ASSERT_EQ(KvEccInitWithCurve(&curve, &h), KV_OK);
    Bytes d(16), point(32);
    ASSERT_EQ(KvEccGenKey(h, d.data(), point.data()), KV_OK);
    kvtest::Pkey key = kvtest::OsslKey("secp128r2", point, d);
    ASSERT_TRUE(key);
    // Failures are counted instead of stopping at the first, so the report shows how many of the
    // 200 were refused.
    int oursRefused = 0, osslRefused = 0, theirsRefused = 0;
    // The order is about a quarter of the prime, so x_R is at or above 2n in roughly half the
    // signatures. A verifier that tried only r and r + n would fail many of these rounds, while a
    // few rounds might miss it.
    for (int i = 0; i < 200; ++i) {
        // A 15-byte digest, so that OpenSSL takes it whole (the order has
        // 126 bits) and ours reads the same number.
        Bytes digest(15);
        // Repeatable digests that differ between rounds: the first byte is i * 31 + 1 modulo 256,
        // and 31 is odd, so it does not repeat within 200 rounds.
        for (size_t j = 0; j < digest.size(); ++j)
            digest[j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
        // The interface reads 16 bytes on this curve, so a zero byte goes in front. The value
        // stays below 2^120 and needs no truncation to 126 bits.
        Bytes e(1, 0);
        e.insert(e.end(), digest.begin(), digest.end());
        Bytes sig(32);
        ASSERT_EQ(KvEccSign(h, d.data(), e.data(), sig.data()), KV_OK);
        oursRefused += KvEccVerify(h, point.data(), e.data(), sig.data()) != KV_OK;
        osslRefused += !OsslRawVerify(key.get(), digest, kvtest::SignatureToDer(sig));
        Bytes theirs = kvtest::SignatureFromDer(OsslRawSign(key.get(), digest), 16);
        theirsRefused += KvEccVerify(h, point.data(), e.data(), theirs.data()) != KV_OK;
        // Spoils the low bit of s once, to show that the verifier does not simply accept
        // everything. The signature has already been used above, so changing it is harmless.
        if (i == 0) {
            sig[31] ^= 1;
            EXPECT_EQ(KvEccVerify(h, point.data(), e.data(), sig.data()), KV_ERR_VERIFY);
        }
    }
    EXPECT_EQ(oursRefused, 0);
    EXPECT_EQ(osslRefused, 0);
    EXPECT_EQ(theirsRefused, 0);
    KvEccRelease(&h);
}

TEST(CryptoEcc, LongTextsOfTheWidestCurve)
{
    Ctx ctx(KV_ASYM_SECP521R1);
    BlkEccCurveTag rec;
    uint32_t id = 0;
    ASSERT_EQ(KvEccGetCurveParam(ctx.h, &id, &rec), KV_OK);
    EXPECT_EQ(id, KV_ASYM_SECP521R1);
    EXPECT_EQ(rec.curveId, 0u);
    // 66 bytes give 132 digits, and leading zeros are kept, so all six texts have the same length.
    // The record's arrays must also hold the terminating zero.
    for (const char *t : {rec.p, rec.a, rec.b, rec.gx, rec.gy, rec.n})
        EXPECT_EQ(strlen(t), 132u);
}

TEST(CryptoEcc, ContextEncryptionOnTheSm2CurveUsesTheSm2Layout)
{
    Ctx ctx(KV_ASYM_SM2);
    Bytes d(32), q(64), msg = {1, 2, 3, 4, 5};
    ASSERT_EQ(KvEccGenKey(ctx.h, d.data(), q.data()), KV_OK);
    // The overhead of 96 bytes is a 64-byte point and a 32-byte SM3 value, so 5 message bytes give
    // 101. Decrypting with the SM2 call in C1C3C2 mode fixes the order of the parts.
    Bytes c(5 + 96), back(5);
    uint32_t len = 0;
    ASSERT_EQ(mrEccEncrypt(ctx.h, q.data(), msg.data(), 5, c.data(), &len), KV_OK);
    EXPECT_EQ(len, 101u);
    len = 5;
    ASSERT_EQ(KvSm2DecWithMode(d.data(), c.data(), 101, back.data(), &len, KV_SM2_MODE_C1C3C2), KV_OK);
    EXPECT_EQ(back, msg);
    // Clears the first result, so the next comparison cannot pass on bytes left over from it.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(mrEccDecrypt(ctx.h, d.data(), c.data(), 101, back.data(), &len), KV_OK);
    EXPECT_EQ(back, msg);
    // 96 bytes are the overhead alone and leave no message byte, which is refused.
    EXPECT_EQ(mrEccDecrypt(ctx.h, d.data(), c.data(), 96, back.data(), &len), KV_ERR_PARAM);
}

TEST(CryptoEcc, ElGamalOnPointsRoundTrips)
{
    Ctx ctx(KV_ASYM_SECP256R1);
    Bytes d(32), q(64), mKey(32), m(64);
    ASSERT_EQ(KvEccGenKey(ctx.h, d.data(), q.data()), KV_OK);
    ASSERT_EQ(KvEccGenKey(ctx.h, mKey.data(), m.data()), KV_OK); // any point serves as a message
    // Off the SM2 curve the message is itself a point of 64 bytes and the ciphertext is two
    // points, hence 128. Other lengths, such as 63 or 127, are parameter errors.
    Bytes c(128), back(64);
    uint32_t len = 0;
    ASSERT_EQ(mrEccEncrypt(ctx.h, q.data(), m.data(), 64, c.data(), &len), KV_OK);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(mrEccDecrypt(ctx.h, d.data(), c.data(), 128, back.data(), &len), KV_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(back, m);
    EXPECT_EQ(mrEccDecrypt(ctx.h, d.data(), c.data(), 127, back.data(), &len), KV_ERR_PARAM);
    // Byte 100 lies in the Y half of the second point, which spans bytes 64 to 127. The changed
    // point is no longer on the curve, so decryption refuses it instead of returning a wrong
    // message.
    c[100] ^= 1;
    EXPECT_EQ(mrEccDecrypt(ctx.h, d.data(), c.data(), 128, back.data(), &len), KV_ERR_INVALID_DATA);
    EXPECT_EQ(mrEccEncrypt(ctx.h, q.data(), m.data(), 63, c.data(), &len), KV_ERR_PARAM);
}

} // namespace
