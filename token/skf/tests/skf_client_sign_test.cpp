// Signatures, verification and private-key decryption through the test
// client, checked with OpenSSL as the other side; the PIN dialog answered by
// the scripted responder.
#include "client/skf_app_fixture.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace skfclient {
namespace {

// Checks the SKF signing calls against OpenSSL in both directions: what the token signs must
// verify in OpenSSL, and what OpenSSL signs must pass the library's verification. The helpers turn
// SKF public key blobs into OpenSSL keys and build the SM3 value that an SM2 signature covers. A
// signing test plugs a token, logs in, makes a container and generates a key pair in it before it
// signs, since the signature comes from the container's key. Refused calls are mixed in with good
// ones, to show the result code and the length reported back.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Sixteen characters, the length that Sm2Z writes as a bit count and the
// VerifyAcceptsOpenSslSignatures test passes to OpenSSL; a longer or shorter value means changing
// both places.
const char kDefaultId[] = "1234567812345678";

// Reads two digits per byte, so "3021" gives 0x30, 0x21. The loop needs a full pair, so an odd
// last digit is dropped.
Bytes FromHex(const char *hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

Bytes Digest(const char *name, const Bytes &data)
{
    // The buffer starts at the largest digest size and is cut to what EVP_Digest reports. As len
    // begins at 0, a digest that fails comes out empty and not as 64 bytes of filler.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
    out.resize(len);
    return out;
}

// Z of the default identity and the public key (SM2 curve constants).
Bytes Sm2Z(const ECCPUBLICKEYBLOB &pub)
{
    // The identity's length in bits as two big-endian bytes: 16 characters * 8 = 128 = 0x0080. The
    // full input is 2 + 16 + 4 * 32 + 2 * 32 = 210 bytes, and the order of the parts is fixed by
    // the SM2 standard.
    Bytes in = {0x00, 0x80};
    in.insert(in.end(), kDefaultId, kDefaultId + 16);
    for (const char *hex : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        Bytes v = FromHex(hex);
        in.insert(in.end(), v.begin(), v.end());
    }
    // The coordinate fields are wider than the curve needs and hold the number at their end, so
    // the 32 bytes that count begin at offset 32.
    in.insert(in.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    in.insert(in.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    return Digest("SM3", in);
}

// Builds an OpenSSL public key from the blob. The result is null when OpenSSL refuses the numbers,
// so callers assert on it before use.
Pkey RsaFromBlob(const RSAPUBLICKEYBLOB &blob)
{
    size_t n = blob.BitLen / 8;
    // The modulus sits at the end of a 256-byte field: a 1024-bit key has n = 128 and starts at
    // offset 128, a 2048-bit key has n = 256 and starts at 0.
    BIGNUM *mod = BN_bin2bn(blob.Modulus + 256 - n, int(n), nullptr);
    BIGNUM *e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, mod);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder keeps references to the two BIGNUMs until this call copies them into params, so
    // mod and e must not be freed before it.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(mod);
    BN_free(e);
    return Pkey(key);
}

// The SM2 counterpart of RsaFromBlob, with the same null result on failure. OpenSSL takes the
// public key as one encoded point and not as two numbers.
Pkey Sm2FromBlob(const ECCPUBLICKEYBLOB &blob)
{
    // 0x04 marks an uncompressed point; with X and Y of 32 bytes each the encoding is 65 bytes
    // long.
    Bytes point = {0x04};
    point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    // These parameters point into the vector without copying it, so point has to stay alive and
    // unchanged until EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// What PKCS#1 v1.5 signature recovery gives of sig (empty when the block is
// no type-1 block).
Bytes RsaRecoverPkcs1(EVP_PKEY *key, const Bytes &sig)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Recovery strips the padding, so the data is shorter than the signature: a 256-byte signature
    // of a 40-byte value gives 40 bytes. No digest is set on the context, so a DigestInfo comes
    // back whole, header included.
    Bytes out(sig.size());
    size_t len = out.size();
    // The padding can be set only after the init call; the && chain keeps that order and stops at
    // the first failure.
    bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

// Whether r || s (32 bytes each) is an SM2 signature of msg with the
// identity (the default one unless given).
bool Sm2Verifies(EVP_PKEY *key, const uint8_t *r, const uint8_t *s, const Bytes &msg,
                 const std::string &id = kDefaultId)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // set0 hands both BIGNUMs over to sig, so freeing sig frees them too, and freeing them
    // separately would be a double free.
    ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
    unsigned char *der = nullptr;
    // OpenSSL verifies the DER form of a signature, not the bare r || s. With der null on entry
    // the call allocates the buffer, which is why OPENSSL_free ends it below.
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The identity goes into Z, which is hashed ahead of the message, so it has to be set before
    // EVP_DigestVerifyInit.
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    // The digest context uses pctx but does not take ownership of it, so it is freed here
    // separately, after md.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    // OpenSSL computes Z and the SM3 value by itself, so it gets the plain message, while the
    // token's ECCSignData gets the finished digest.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, der, size_t(derLen), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// Adds to the application fixture what the signing tests share, such as making the container that
// will hold the key pair.
class SkfSigning : public SkfAppTest {
protected:
    HCONTAINER CreateCnt(HAPPLICATION app, const char *name)
    {
        HCONTAINER cnt = nullptr;
        // The SKF call takes a writable character pointer, so it gets a copy and not the caller's
        // literal. A failed creation is recorded without ending the test; a later assertion that
        // uses the handle does that.
        std::string copy = name;
        EXPECT_EQ(SAR_OK, F().CreateContainer(app, &copy[0], &cnt)) << name;
        return cnt;
    }
    void ForgetPin(HAPPLICATION app)
    {
        ULONG tries = 0;
        ASSERT_EQ(SAR_OK, F().VerifyPIN(app, USER_TYPE, nullptr, &tries));
    }
    size_t PinRequests() { return dialogs_->Log("req").size(); }
};

// Follows one key pair through signing a ready digest (ECCSignData) and signing plain data
// (SignData), and verifies both results against the same message.
TEST_F(SkfSigning, EccSignDataVerifiesWithOpenSsl)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER cnt = CreateCnt(t.app, "sm2");
        ECCPUBLICKEYBLOB pub;
        ASSERT_EQ(SAR_OK, F().GenECCKeyPair(cnt, 0x00020100, &pub));
        Pkey key = Sm2FromBlob(pub);
        ASSERT_TRUE(key);
        Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
        // ECCSignData signs a 32-byte value as given, so the test has to compute SM3(Z || msg)
        // itself. OpenSSL derives the same value from msg, which is why the two sides agree.
        Bytes in = Sm2Z(pub);
        in.insert(in.end(), msg.begin(), msg.end());
        Bytes e = Digest("SM3", in);
        ECCSIGNATUREBLOB sig;
        // The filler makes the later check of r meaningful: the upper 32 bytes can be zero only if
        // the signing call wrote them.
        memset(&sig, 0xEE, sizeof(sig));
        // Wrong digest length and missing output are each refused as a bad parameter, before the
        // good call with the same key.
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ECCSignData(cnt, e.data(), 20, &sig));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ECCSignData(cnt, e.data(), 32, nullptr));
        ASSERT_EQ(SAR_OK, F().ECCSignData(cnt, e.data(), 32, &sig));
        EXPECT_EQ(Bytes(32, 0), Bytes(sig.r, sig.r + 32));
        EXPECT_TRUE(Sm2Verifies(key.get(), sig.r + 32, sig.s + 32, msg));
        EXPECT_EQ(SAR_OK, F().ECCVerify(t.dev, &pub, e.data(), 32, &sig));
        // Byte 40 lies in the used half of s (offsets 32 to 63), so the flip changes the number
        // itself and not its zero padding.
        sig.s[40] ^= 1;
        EXPECT_NE(SAR_OK, F().ECCVerify(t.dev, &pub, e.data(), 32, &sig));

        // SKF_SignData with SM2-SM3: the standard signature of the data.
        BYTE out[200];
        ULONG len = 0;
        // A null output asks for the size alone. The answer is 128: a 64-byte field for r and one
        // for s, each with its 32 bytes at the end.
        ASSERT_EQ(SAR_OK, F().SignData(0x00020201, cnt, msg.data(), ULONG(msg.size()), nullptr, &len));
        EXPECT_EQ(128u, len);
        // One byte short: the call must refuse and also put the needed 128 back into len, so that
        // a caller can allocate and try again.
        len = 127;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
                  F().SignData(0x00020201, cnt, msg.data(), ULONG(msg.size()), out, &len));
        EXPECT_EQ(128u, len);
        // Offers the whole 200-byte buffer, so the 128 expected afterwards is a length the call
        // wrote and not the one it was given.
        len = sizeof(out);
        ASSERT_EQ(SAR_OK, F().SignData(0x00020201, cnt, msg.data(), ULONG(msg.size()), out, &len));
        EXPECT_EQ(128u, len);
        // With two 64-byte fields, r starts at 0 + 32 and s at 64 + 32 = 96.
        EXPECT_TRUE(Sm2Verifies(key.get(), out + 32, out + 96, msg));
        EXPECT_EQ(SAR_INVALIDPARAMERR,
                  F().SignData(0x00010004, cnt, msg.data(), ULONG(msg.size()), out, &len))
            << "an RSA algorithm on an SM2 key";
        Unplug(t.id);
    }
}

// What SKF_RSASignData signs of the data it gets: a DigestInfo, an MD5 and
// SHA-1 value or a raw value, each in a PKCS#1 type-1 block that OpenSSL's
// recovery opens to exactly the bytes given, on both token types and key
// sizes. A raw value longer than the key's bytes - 11 is refused, and on a
// type-1 token one longer than the card's 244 bytes.
TEST_F(SkfSigning, RsaSignDataByTheDataItGets)
{
    // The 15-byte DER header of a SHA-1 DigestInfo. Its last byte, 0x14, announces the 20 digest
    // bytes appended below, for 35 bytes in all.
    Bytes sha1Prefix = FromHex("3021300906052B0E03021A05000414");
    Bytes digest20 = Digest("SHA1", {'a', 'b', 'c'});
    Bytes info = sha1Prefix;
    info.insert(info.end(), digest20.begin(), digest20.end());
    for (int type : {1, 2}) {
        for (ULONG bits : {1024u, 2048u}) {
            SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(bits) + " bits");
            Token t = PlugToken(type);
            ASSERT_EQ(SAR_OK, Login(t.app));
            HCONTAINER cnt = CreateCnt(t.app, "rsa");
            RSAPUBLICKEYBLOB pub;
            ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(cnt, bits, &pub));
            Pkey key = RsaFromBlob(pub);
            ASSERT_TRUE(key);
            const size_t k = bits / 8;
            struct Case {
                std::string what;
                Bytes data;
                ULONG result;
            };
            // The 11 bytes are the least PKCS#1 type-1 overhead: 00 01, eight FF and a 00. For
            // 1024 bits the limit is 128 - 11 = 117, which both types accept. For 2048 bits it is
            // 256 - 11 = 245, over the type-1 card's 244, so type 1 refuses it and type 2 signs
            // it. One byte more, 118 or 246, is refused everywhere.
            const std::vector<Case> cases = {
                {"SHA-1 DigestInfo", info, SAR_OK},
                {"MD5 and SHA-1", Bytes(36, 0x36), SAR_OK},
                {"raw 40", Bytes(40, 0x40), SAR_OK},
                {"raw of key bytes - 11", Bytes(k - 11, 0x75),
                 type == 1 && k - 11 > 244 ? SAR_INVALIDPARAMERR : SAR_OK},
                {"raw of key bytes - 10", Bytes(k - 10, 0x76), SAR_INVALIDPARAMERR},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // The call takes a writable pointer, so it gets a copy; the recovered block is
                // later compared with the untouched c.data.
                Bytes data = c.data;
                ULONG len = 0;
                ULONG rc = F().RSASignData(cnt, data.data(), ULONG(data.size()), nullptr, &len);
                // A refusal may come at the size query or only at the signing itself. When the
                // query passes for a row that must fail, the real call is made, and its code is
                // the one compared.
                if (c.result != SAR_OK && rc == SAR_OK) {
                    Bytes sig(len);
                    rc = F().RSASignData(cnt, data.data(), ULONG(data.size()), sig.data(), &len);
                }
                ASSERT_EQ(c.result, rc);
                if (rc != SAR_OK)
                    continue;
                EXPECT_EQ(k, len);
                // Offers 127 or 255 bytes, one fewer than the key needs; the refusal must set len
                // back to k, which then sizes the buffer for the good call.
                len = ULONG(k - 1);
                Bytes sig(len);
                EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
                          F().RSASignData(cnt, data.data(), ULONG(data.size()), sig.data(), &len));
                EXPECT_EQ(k, len);
                sig.resize(len);
                ASSERT_EQ(SAR_OK, F().RSASignData(cnt, data.data(), ULONG(data.size()), sig.data(), &len));
                EXPECT_EQ(c.data, RsaRecoverPkcs1(key.get(), sig)) << "the PKCS#1 block holds the data given";
                // The token's signature is one the verification accepts.
                EXPECT_EQ(SAR_OK,
                          F().RSAVerify(t.dev, &pub, data.data(), ULONG(data.size()), sig.data(), len));
                // A single changed bit must be enough for the verification to refuse the
                // signature, with key and data left as they were.
                sig[5] ^= 1;
                EXPECT_NE(SAR_OK,
                          F().RSAVerify(t.dev, &pub, data.data(), ULONG(data.size()), sig.data(), len));
            }
            Unplug(t.id);
        }
    }
}

// The signature of a 40-byte raw value with an RSA-2048 key, opened by the
// openssl program with the PKCS#1 padding from the public key in PEM.
TEST_F(SkfSigning, RawValueSignatureOpensWithTheOpensslProgram)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER cnt = CreateCnt(t.app, "raw");
        RSAPUBLICKEYBLOB pub;
        ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(cnt, 2048, &pub));
        // The step of 29 is odd, so the 40 bytes all differ (7, 36, 65, and so on, wrapping at
        // 256), and a shifted or reordered result cannot match.
        Bytes value(40);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = uint8_t(i * 29 + 7);
        Bytes sig(256);
        ULONG len = ULONG(sig.size());
        ASSERT_EQ(SAR_OK, F().RSASignData(cnt, value.data(), ULONG(value.size()), sig.data(), &len));
        ASSERT_EQ(256u, len);
        Pkey key = RsaFromBlob(pub);
        ASSERT_TRUE(key);
        // mkdtemp writes the directory's name over the X characters, so this must be a writable
        // array; each round gets a directory of its own.
        char dir[] = "/tmp/skf_raw_sign_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string pem = std::string(dir) + "/pub.pem", in = std::string(dir) + "/sig",
                          out = std::string(dir) + "/recovered";
        FILE *f = fopen(pem.c_str(), "w");
        ASSERT_NE(nullptr, f);
        // Writes the key in the public key form that -pubin makes the openssl program expect.
        EXPECT_EQ(1, PEM_write_PUBKEY(f, key.get()));
        fclose(f);
        f = fopen(in.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(sig.size(), fwrite(sig.data(), 1, sig.size(), f));
        fclose(f);
        // -verifyrecover writes out the content of the padding block instead of a yes or no, so
        // the file can be compared with the value signed.
        const std::string command = "openssl pkeyutl -verifyrecover -pubin -inkey " + pem + " -pkeyopt " +
                                    "rsa_padding_mode:pkcs1 -in " + in + " -out " + out + " 2>&1";
        EXPECT_EQ(0, system(command.c_str())) << command;
        // Larger than a 2048-bit block, so output longer than 40 bytes would show up as a mismatch
        // instead of being cut off by the read.
        Bytes recovered(300);
        f = fopen(out.c_str(), "rb");
        ASSERT_NE(nullptr, f);
        recovered.resize(fread(recovered.data(), 1, recovered.size(), f));
        fclose(f);
        EXPECT_EQ(value, recovered);
        // rmdir removes an empty directory only, so the three files have to go first.
        for (const std::string &path : {pem, in, out})
            unlink(path.c_str());
        rmdir(dir);
        Unplug(t.id);
    }
}

// The opposite direction: OpenSSL owns the private keys, and the library sees just public blobs,
// digests and signatures. Verification works on the device handle, so this test makes no login and
// no container.
TEST_F(SkfSigning, VerifyAcceptsOpenSslSignatures)
{
    Token t = PlugToken(2);
    // The key size travels through a variadic argument that OpenSSL reads as size_t; a plain int
    // there would be undefined behaviour.
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    ASSERT_TRUE(rsa);
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, rsa.get()));
    ASSERT_EQ(1, EVP_DigestSign(md, sig.data(), &sigLen, msg.data(), msg.size()));
    EVP_MD_CTX_free(md);
    RSAPUBLICKEYBLOB pub = {};
    pub.AlgID = 0x00010000;
    pub.BitLen = 2048;
    // Both must start as null: OpenSSL then allocates the BIGNUMs, and the test has to free them.
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &n));
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &e));
    // Pads on the left to the field's full width, so the number ends at the end of the field; the
    // usual exponent 65537 becomes 00 01 00 01.
    BN_bn2binpad(n, pub.Modulus, 256);
    BN_bn2binpad(e, pub.PublicExponent, 4);
    BN_free(n);
    BN_free(e);
    // RSAVerify is given the DigestInfo, not the message. This is the 19-byte SHA-256 header,
    // whose last byte, 0x20, announces the 32 digest bytes, 51 in all; EVP_DigestSign has put the
    // same structure into its padding.
    Bytes data = FromHex("3031300D060960864801650304020105000420");
    Bytes d = Digest("SHA256", msg);
    data.insert(data.end(), d.begin(), d.end());
    EXPECT_EQ(SAR_OK, F().RSAVerify(t.dev, &pub, data.data(), ULONG(data.size()), sig.data(), ULONG(sigLen)));
    // Changes the digest's last byte and leaves the header intact, so the refusal comes from the
    // hash value and not from a malformed structure.
    data.back() ^= 1;
    EXPECT_NE(SAR_OK, F().RSAVerify(t.dev, &pub, data.data(), ULONG(data.size()), sig.data(), ULONG(sigLen)));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().RSAVerify(t.dev, &pub, data.data(), 0, sig.data(), ULONG(sigLen)));

    // SM2: OpenSSL signs the message with the default identity.
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(sm2);
    // Room for an uncompressed point: the 0x04 marker at 0, X from 1 to 32, Y from 33 to 64.
    Bytes point(65);
    size_t pointLen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(sm2.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                 point.size(), &pointLen));
    ECCPUBLICKEYBLOB eccPub = {};
    eccPub.BitLen = 256;
    // The blob was zeroed above, so copying to offset 32 leaves the upper half of each coordinate
    // zero, the layout that Sm2Z and Sm2FromBlob read.
    memcpy(eccPub.XCoordinate + 32, point.data() + 1, 32);
    memcpy(eccPub.YCoordinate + 32, point.data() + 33, 32);
    md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(sm2.get(), nullptr);
    // As in Sm2Verifies, the identity has to be in place before the init call, and pctx stays the
    // test's own to free.
    EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    // More than enough: a DER signature of two 32-byte numbers takes at most 72 bytes. Signing
    // sets derLen to the true length, which the parser needs.
    Bytes der(128);
    size_t derLen = der.size();
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, sm2.get()));
    ASSERT_EQ(1, EVP_DigestSign(md, der.data(), &derLen, msg.data(), msg.size()));
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    // d2i moves the pointer it is given past what it parsed, so it works on a separate variable.
    const unsigned char *at = der.data();
    ECDSA_SIG *parsed = d2i_ECDSA_SIG(nullptr, &at, long(derLen));
    ASSERT_NE(nullptr, parsed);
    ECCSIGNATUREBLOB blob = {};
    // The get0 calls lend pointers that belong to parsed, so both numbers are copied out before it
    // is freed. Padding to 32 bytes keeps a number with leading zero bytes in its right place.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), blob.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), blob.s + 32, 32);
    ECDSA_SIG_free(parsed);
    // ECCVerify expects the finished value SM3(Z || msg), while OpenSSL added Z by itself when it
    // signed.
    Bytes in = Sm2Z(eccPub);
    in.insert(in.end(), msg.begin(), msg.end());
    Bytes e2 = Digest("SM3", in);
    EXPECT_EQ(SAR_OK, F().ECCVerify(t.dev, &eccPub, e2.data(), 32, &blob));
    e2[0] ^= 1;
    EXPECT_NE(SAR_OK, F().ECCVerify(t.dev, &eccPub, e2.data(), 32, &blob));
    // A digest of 31 bytes is a bad parameter, a different answer from a well-formed digest that
    // does not match.
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ECCVerify(t.dev, &eccPub, e2.data(), 31, &blob));
}

// Signatures over hash handles, finished by the caller or not (the signing
// finishes them): an SM3 handle with the signer's public key (whose data
// already starts with Z), one without (the Slot API adds Z of the default
// identity), and RSA over SHA-256 and SHA-1 handles. A handle signed once
// signs again with the same result.
TEST_F(SkfSigning, SignHashOfDigestHandlesVerifiesWithOpenSsl)
{
    Bytes msg(100);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = uint8_t(i * 3);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type, "rsa-pool on=1");
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER cnt = CreateCnt(t.app, "hashsign");
        ECCPUBLICKEYBLOB pub;
        ASSERT_EQ(SAR_OK, F().GenECCKeyPair(cnt, 0x00020100, &pub));
        Pkey key = Sm2FromBlob(pub);
        struct EccCase {
            const char *what;
            bool withKey;
            bool finishFirst;
            // The identity the signature must verify under. It reaches DigestInit only together
            // with the public key, so rows without a key have to keep the default one here.
            std::string id;
        } eccCases[] = {
            {"with the public key", true, false, kDefaultId},
            {"with the public key, finished by the caller", true, true, kDefaultId},
            {"with the public key and an identity of its own", true, false, "custom-ID-77"},
            {"without a public key", false, false, kDefaultId},
            {"without a public key, finished by the caller", false, true, kDefaultId},
        };
        for (const EccCase &c : eccCases) {
            HANDLE hash = nullptr;
            std::string id = c.id;
            // Without a key, the identity is passed as null with length 0 as well, and the handle
            // then hashes the bare message.
            ASSERT_EQ(SAR_OK, F().DigestInit(t.dev, SGD_SM3, c.withKey ? &pub : nullptr,
                                             c.withKey ? reinterpret_cast<BYTE *>(&id[0]) : nullptr,
                                             c.withKey ? ULONG(id.size()) : 0, &hash))
                << c.what;
            ASSERT_EQ(SAR_OK, F().DigestUpdate(hash, msg.data(), ULONG(msg.size()))) << c.what;
            // DigestFinal ends the hash before the signing sees it; the handle must still yield a
            // signature of the same message.
            if (c.finishFirst) {
                BYTE digest[32];
                ULONG len = sizeof(digest);
                ASSERT_EQ(SAR_OK, F().DigestFinal(hash, digest, &len)) << c.what;
            }
            // Signs twice on one handle. SM2 draws a new random number for each signature, so the
            // two are not compared byte by byte; each is verified on its own.
            for (int round = 0; round < 2; ++round) {
                ECCSIGNATUREBLOB sig = {};
                ASSERT_EQ(SAR_OK, F().ECCSignHash(cnt, TRUE_, hash, &sig)) << c.what << " round " << round;
                EXPECT_TRUE(Sm2Verifies(key.get(), sig.r + 32, sig.s + 32, msg, c.id))
                    << c.what << " round " << round;
                // The row with "custom-ID-77" must also fail under the default identity, since a
                // different identity gives a different Z.
                if (c.id != kDefaultId) {
                    EXPECT_FALSE(Sm2Verifies(key.get(), sig.r + 32, sig.s + 32, msg))
                        << c.what << ": the signature covers Z of the identity given";
                }
            }
            EXPECT_EQ(SAR_OK, F().CloseHandle(hash));
        }
        // Both the hash and the output are null here, and the missing output decides the answer: a
        // null hash with a valid output gives SAR_INVALIDHANDLEERR in the
        // SignHashRefusesHandlesOfOtherKinds test.
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ECCSignHash(cnt, TRUE_, nullptr, nullptr));

        HCONTAINER rsaCnt = CreateCnt(t.app, "hashsignrsa");
        RSAPUBLICKEYBLOB rsaPub;
        ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(rsaCnt, 2048, &rsaPub));
        Pkey rsaKey = RsaFromBlob(rsaPub);
        struct RsaCase {
            const char *what;
            ULONG alg;
            // The digest OpenSSL verifies with; it has to match alg, because the signed block
            // names its hash algorithm.
            const EVP_MD *md;
            bool finishFirst;
        } rsaCases[] = {
            {"SHA-256", SGD_SHA256, EVP_sha256(), false},
            {"SHA-256, finished by the caller", SGD_SHA256, EVP_sha256(), true},
            {"SHA-1", SGD_SHA1, EVP_sha1(), false},
        };
        for (const RsaCase &c : rsaCases) {
            HANDLE hash = nullptr;
            ASSERT_EQ(SAR_OK, F().DigestInit(t.dev, c.alg, nullptr, nullptr, 0, &hash)) << c.what;
            ASSERT_EQ(SAR_OK, F().DigestUpdate(hash, msg.data(), ULONG(msg.size()))) << c.what;
            if (c.finishFirst) {
                BYTE digest[64];
                ULONG digestLen = sizeof(digest);
                ASSERT_EQ(SAR_OK, F().DigestFinal(hash, digest, &digestLen)) << c.what;
            }
            ULONG len = 0;
            // One handle serves the size query, the refused short buffer and the real signature in
            // turn, so neither of the first two may use up the hash.
            ASSERT_EQ(SAR_OK, F().RSASignHash(rsaCnt, TRUE_, hash, nullptr, &len)) << c.what;
            EXPECT_EQ(256u, len) << c.what;
            Bytes sig(len);
            len = 255;
            EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().RSASignHash(rsaCnt, TRUE_, hash, sig.data(), &len)) << c.what;
            EXPECT_EQ(256u, len) << c.what;
            len = ULONG(sig.size());
            ASSERT_EQ(SAR_OK, F().RSASignHash(rsaCnt, TRUE_, hash, sig.data(), &len)) << c.what;
            ASSERT_EQ(256u, len) << c.what;
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            // OpenSSL hashes msg afresh, so success proves both the digest held by the handle and
            // the DigestInfo built around it.
            EXPECT_TRUE(EVP_DigestVerifyInit(md, nullptr, c.md, nullptr, rsaKey.get()) == 1 &&
                        EVP_DigestVerify(md, sig.data(), len, msg.data(), msg.size()) == 1)
                << c.what;
            EVP_MD_CTX_free(md);
            EXPECT_EQ(SAR_INVALIDPARAMERR, F().RSASignHash(rsaCnt, TRUE_, hash, sig.data(), nullptr))
                << c.what;
            EXPECT_EQ(SAR_OK, F().CloseHandle(hash));
        }
        Unplug(t.id);
    }
}

// Handles of another kind, or closed ones, in either place of a sign-hash
// call are refused before anything is signed.
TEST_F(SkfSigning, SignHashRefusesHandlesOfOtherKinds)
{
    Token t = PlugToken(2);
    ASSERT_EQ(SAR_OK, Login(t.app));
    HCONTAINER cnt = CreateCnt(t.app, "kinds");
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SAR_OK, F().GenECCKeyPair(cnt, 0x00020100, &pub));
    HANDLE hash = nullptr;
    ASSERT_EQ(SAR_OK, F().DigestInit(t.dev, SGD_SM3, nullptr, nullptr, 0, &hash));
    // The hash is given data but left unfinished, so the signature at the end of the test can show
    // that the refusals in between did not disturb it.
    ASSERT_EQ(SAR_OK, F().DigestUpdate(hash, reinterpret_cast<BYTE *>(const_cast<char *>("abc")), 3));
    BYTE keyBytes[16] = {1, 2, 3};
    HANDLE symKey = nullptr;
    ASSERT_EQ(SAR_OK, F().SetSymmKey(t.dev, keyBytes, SGD_SM4_ECB, &symKey));
    // Opened and closed last, with no other handle opened before the calls below; a later one
    // might be given the same value and make this handle valid again.
    HANDLE closed = nullptr;
    ASSERT_EQ(SAR_OK, F().DigestInit(t.dev, SGD_SM3, nullptr, nullptr, 0, &closed));
    ASSERT_EQ(SAR_OK, F().CloseHandle(closed));
    // Each row pairs one wrong handle with a good one, so the refusal can be traced to the place
    // the row names.
    struct Case {
        const char *what;
        HANDLE container;
        HANDLE hash;
    } cases[] = {
        {"application as the container", t.app, hash},
        {"device as the container", t.dev, hash},
        {"hash as the container", hash, hash},
        {"null container", nullptr, hash},
        {"container as the hash", cnt, cnt},
        {"session key as the hash", cnt, symKey},
        {"application as the hash", cnt, t.app},
        {"closed hash", cnt, closed},
        {"null hash", cnt, nullptr},
    };
    // Tries the SM2 call, the RSA call with a buffer and the RSA size query. The container holds
    // an SM2 key, yet the RSA calls must still report the bad handle and not the key type, and the
    // query must refuse instead of naming a length.
    for (const Case &c : cases) {
        ECCSIGNATUREBLOB sig = {};
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ECCSignHash(c.container, TRUE_, c.hash, &sig)) << c.what;
        BYTE out[256];
        ULONG len = sizeof(out);
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().RSASignHash(c.container, TRUE_, c.hash, out, &len)) << c.what;
        len = 0;
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().RSASignHash(c.container, TRUE_, c.hash, nullptr, &len)) << c.what;
    }
    // The refusals left the hash usable.
    ECCSIGNATUREBLOB sig = {};
    EXPECT_EQ(SAR_OK, F().ECCSignHash(cnt, TRUE_, hash, &sig));
    EXPECT_EQ(SAR_OK, F().CloseHandle(symKey));
    EXPECT_EQ(SAR_OK, F().CloseHandle(hash));
    Unplug(t.id);
}

} // namespace
} // namespace skfclient
