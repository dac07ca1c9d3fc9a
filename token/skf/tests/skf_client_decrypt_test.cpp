// Private-key decryption and the PIN dialog of the signing functions through
// the test client; OpenSSL makes the ciphertexts, the scripted responder
// answers the dialogs.
#include "client/skf_app_fixture.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <string.h>

namespace skfclient {
namespace {

// Checks private-key decryption and the PIN dialog of signing, with OpenSSL as the independent
// other side. The library generates a key pair in a container, its public blob becomes an OpenSSL
// key, OpenSSL encrypts a short text, and the SKF decrypt calls must give that text back. SM2
// needs one more step, because OpenSSL emits DER while the library takes a flat ECCCIPHERBLOB. The
// signing test instead puts the cached PIN and the card's login state into known combinations and
// counts the dialogs and commands that follow.
EVP_PKEY *RsaFromBlob(const RSAPUBLICKEYBLOB &blob)
{
    size_t n = blob.BitLen / 8;
    // The modulus sits right-aligned in a 256-byte field: 2048 bits give n = 256 and offset 0,
    // 1024 bits give n = 128 and offset 128. A BitLen above 2048 would start the read before the
    // field.
    BIGNUM *mod = BN_bin2bn(blob.Modulus + 256 - n, int(n), nullptr);
    BIGNUM *e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies their values,
    // so neither may be freed before that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, mod);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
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
    return key;
}

// Builds a public SM2 key that the caller must free, or returns null when OpenSSL rejects the
// point.
EVP_PKEY *Sm2FromBlob(const ECCPUBLICKEYBLOB &blob)
{
    // 0x04 marks an uncompressed point, followed by X and Y. Each coordinate fills the last 32
    // bytes of its 64-byte field, which makes 1 + 32 + 32 = 65 bytes.
    Bytes point = {0x04};
    point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    // These parameters point into the point buffer without copying it, so it has to live until
    // EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Returns an empty vector when any OpenSSL step fails, which the callers detect by the size of the
// result.
Bytes Encrypt(EVP_PKEY *key, const Bytes &plain, bool rsa)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
        // The first length is an upper bound. The DER of an SM2 ciphertext can come out shorter,
        // so the second resize cuts the buffer to the bytes really written.
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// One DER element of the given tag at *at; its contents.
bool ReadElement(const uint8_t *&at, const uint8_t *end, uint8_t tag, Bytes *out)
{
    if (end - at < 2 || at[0] != tag)
        return false;
    size_t len = at[1], head = 2;
    if (len & 0x80) {
        // In the long form the low seven bits count the length bytes: 82 01 00 gives n = 2, len =
        // 256 and head = 4. Zero would mean an indefinite length, which DER forbids, and two bytes
        // are ample for these short texts.
        size_t n = len & 0x7F;
        if (n == 0 || n > 2 || size_t(end - at) < 2 + n)
            return false;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = len << 8 | at[2 + i];
        head += n;
    }
    // The position moves on success alone, after the whole element is known to lie inside the
    // input.
    if (size_t(end - at) < head + len)
        return false;
    out->assign(at + head, at + head + len);
    at += head + len;
    return true;
}

// An integer's bytes as a 32-byte big-endian coordinate.
Bytes Coordinate(const Bytes &v)
{
    Bytes trimmed(v);
    // DER puts a zero byte before an integer whose top bit is set, giving 33 bytes, and drops
    // leading zeros, giving 31 or fewer. The first case is trimmed here, the second is padded
    // below.
    while (trimmed.size() > 32 && trimmed.front() == 0)
        trimmed.erase(trimmed.begin());
    Bytes out(32 - std::min<size_t>(32, trimmed.size()), 0);
    out.insert(out.end(), trimmed.begin(), trimmed.end());
    return out;
}

// OpenSSL's SM2 ciphertext (DER) as an ECCCIPHERBLOB of exactly its size.
std::vector<uint8_t> CipherBlob(const Bytes &der)
{
    const uint8_t *at = der.data(), *end = der.data() + der.size();
    Bytes seq, x, y, hash, c;
    if (!ReadElement(at, end, 0x30, &seq))
        return {};
    // Parsing continues inside the sequence's contents, so seq must outlive the two pointers.
    at = seq.data(), end = seq.data() + seq.size();
    if (!ReadElement(at, end, 0x02, &x) || !ReadElement(at, end, 0x02, &y) ||
        !ReadElement(at, end, 0x04, &hash) || !ReadElement(at, end, 0x04, &c) || hash.size() != 32)
        return {};
    // The fixed part is 64 + 64 + 32 + 4 = 164 bytes, for X, Y, hash and length, with the cipher
    // bytes straight after it. A 12-byte text takes 176 bytes, and the zeroed storage leaves the
    // upper half of both coordinates zero.
    std::vector<uint8_t> storage(164 + c.size());
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(storage.data());
    Bytes cx = Coordinate(x), cy = Coordinate(y);
    memcpy(blob->XCoordinate + 32, cx.data(), 32);
    memcpy(blob->YCoordinate + 32, cy.data(), 32);
    memcpy(blob->HASH, hash.data(), 32);
    blob->CipherLen = ULONG(c.size());
    memcpy(storage.data() + 164, c.data(), c.size());
    return storage;
}

class SkfDecrypt : public SkfAppTest {
protected:
    HCONTAINER CreateCnt(HAPPLICATION app, const char *name)
    {
        HCONTAINER cnt = nullptr;
        std::string copy = name;
        EXPECT_EQ(SAR_OK, F().CreateContainer(app, &copy[0], &cnt)) << name;
        return cnt;
    }
    void ForgetPin(HAPPLICATION app)
    {
        ULONG tries = 0;
        // A null PIN drops the cached one but does not log the application out on the card; that
        // takes ClearSecureState.
        ASSERT_EQ(SAR_OK, F().VerifyPIN(app, USER_TYPE, nullptr, &tries));
    }
};

TEST_F(SkfDecrypt, RsaDecryptOfOpenSslCiphertext)
{
    Token t = PlugToken(2);
    ASSERT_EQ(SAR_OK, Login(t.app));
    HCONTAINER cnt = CreateCnt(t.app, "rsa"), signOnly = CreateCnt(t.app, "signonly");
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(SAR_OK, F().Ex_GenRSAKeyPair(cnt, 1, 2048, &pub));
    ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(signOnly, 1024, &pub));
    ULONG len = sizeof(pub);
    // The sign-only pair has just overwritten pub, so the key to encrypt with must be exported
    // again.
    ASSERT_EQ(SAR_OK, F().ExportPublicKey(cnt, FALSE_, reinterpret_cast<BYTE *>(&pub), &len));
    EVP_PKEY *key = RsaFromBlob(pub);
    ASSERT_NE(nullptr, key);
    Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y'};
    Bytes cipher = Encrypt(key, plain, true);
    EVP_PKEY_free(key);
    ASSERT_EQ(256u, cipher.size());

    ULONG outLen = 0;
    ASSERT_EQ(SAR_OK, F().RSADecrypt(cnt, FALSE_, cipher.data(), 256, nullptr, &outLen));
    EXPECT_EQ(plain.size(), outLen);
    BYTE out[256];
    // One byte too few, 9 for a 10-byte text, must fail and report the length needed. As outLen is
    // both input and output, it is set again before each call that passes a buffer.
    outLen = ULONG(plain.size() - 1);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().RSADecrypt(cnt, FALSE_, cipher.data(), 256, out, &outLen));
    EXPECT_EQ(plain.size(), outLen);
    outLen = sizeof(out);
    ASSERT_EQ(SAR_OK, F().RSADecrypt(cnt, FALSE_, cipher.data(), 256, out, &outLen));
    EXPECT_EQ(plain, Bytes(out, out + outLen));
    outLen = sizeof(out);
    ASSERT_EQ(SAR_OK, F().Ex_RSAPrvKeyDecrypt(cnt, cipher.data(), 256, out, &outLen));
    EXPECT_EQ(plain, Bytes(out, out + outLen));

    outLen = sizeof(out);
    // 128 bytes would suit a 1024-bit key, so the answer depends on the container: wrong key size
    // here, no decryption key in the sign-only one. The 200 bytes fit neither size and count as a
    // bad parameter.
    EXPECT_EQ(SAR_KEYINFOTYPEERR, F().RSADecrypt(cnt, FALSE_, cipher.data(), 128, out, &outLen));
    EXPECT_EQ(SAR_KEYNOTFOUNTERR, F().RSADecrypt(signOnly, FALSE_, cipher.data(), 128, out, &outLen));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().RSADecrypt(cnt, FALSE_, cipher.data(), 200, out, &outLen));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().RSADecrypt(cnt, FALSE_, nullptr, 256, out, &outLen));
}

TEST_F(SkfDecrypt, EccDecryptOfOpenSslCiphertext)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER cnt = CreateCnt(t.app, "sm2");
        ECCPUBLICKEYBLOB pub;
        ASSERT_EQ(SAR_OK, F().Ex_GenECCKeyPair(cnt, 1, 0x00020100, &pub));
        EVP_PKEY *key = Sm2FromBlob(pub);
        ASSERT_NE(nullptr, key);
        Bytes plain = {'a', ' ', 's', 'm', '2', ' ', 's', 'e', 'c', 'r', 'e', 't'};
        std::vector<uint8_t> blob = CipherBlob(Encrypt(key, plain, false));
        EVP_PKEY_free(key);
        ASSERT_FALSE(blob.empty());
        auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
        ULONG outLen = 0;
        ASSERT_EQ(SAR_OK, F().ECCDecrypt(cnt, FALSE_, cipher, nullptr, &outLen));
        EXPECT_EQ(plain.size(), outLen);
        BYTE out[64];
        outLen = sizeof(out);
        ASSERT_EQ(SAR_OK, F().ECCDecrypt(cnt, FALSE_, cipher, out, &outLen));
        EXPECT_EQ(plain, Bytes(out, out + outLen));
        outLen = sizeof(out);
        ASSERT_EQ(SAR_OK, F().Ex_PrvKeyDecrypt(cnt, FALSE_, cipher, out, &outLen));
        EXPECT_EQ(plain, Bytes(out, out + outLen));
        // The flag selects the signature key, which this container does not have.
        EXPECT_EQ(SAR_KEYNOTFOUNTERR, F().ECCDecrypt(cnt, TRUE_, cipher, out, &outLen));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ECCDecrypt(cnt, FALSE_, nullptr, out, &outLen));
        Unplug(t.id);
    }
}

TEST_F(SkfDecrypt, SigningAsksForThePinOfTheKeysApplication)
{
    Token t = PlugToken(2);
    char name[] = "App2", admin[] = "Admin2222", user[] = "User2222";
    HAPPLICATION app2 = nullptr;
    // Both sixes are retry limits of the PINs, not their lengths.
    ASSERT_EQ(SAR_OK, F().CreateApplication(t.dev, name, admin, 6, user, 6, 0xFF, &app2));
    ULONG tries = 0;
    ASSERT_EQ(SAR_OK, F().VerifyPIN(app2, USER_TYPE, user, &tries));
    HCONTAINER cnt = CreateCnt(app2, "keys");
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(SAR_OK, F().GenECCKeyPair(cnt, 0x00020100, &ecc));
    RSAPUBLICKEYBLOB rsa;
    HCONTAINER rsaCnt = CreateCnt(app2, "rsakeys");
    ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(rsaCnt, 1024, &rsa));
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB sig;

    // With a cached PIN the last command of a signing is the signing itself.
    ClearCommands(t.id);
    ASSERT_EQ(SAR_OK, F().ECCSignData(cnt, digest, 32, &sig));
    std::vector<std::string> trace = Commands(t.id);
    ASSERT_FALSE(trace.empty());
    // The start of the signing command is kept as a pattern for the cancelled case at the end.
    std::string signCommand = trace.back().substr(0, 8);

    // No cached PIN, the application logged out: one dialog, answered with
    // App2's PIN, which the card then shows verified for App2.
    ForgetPin(app2);
    ASSERT_EQ(SAR_OK, F().ClearSecureState(app2));
    ASSERT_NE(std::string::npos, StatusLine(t.id, "name=App2").find("user_ok=0"));
    dialogs_->ClearLog();
    Answer(kUiStatusDone, user);
    ASSERT_EQ(SAR_OK, F().ECCSignData(cnt, digest, 32, &sig));
    EXPECT_EQ(1u, PinDialogs());
    EXPECT_NE(std::string::npos, StatusLine(t.id, "name=App2").find("user_ok=1"));

    // RSA: a null output gives the length without a dialog.
    ForgetPin(app2);
    dialogs_->ClearLog();
    BYTE data[20] = {9};
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, F().RSASignData(rsaCnt, data, sizeof(data), nullptr, &len));
    EXPECT_EQ(128u, len);
    EXPECT_EQ(0u, PinDialogs());
    Answer(kUiStatusDone, user);
    BYTE out[128];
    len = sizeof(out);
    ASSERT_EQ(SAR_OK, F().RSASignData(rsaCnt, data, sizeof(data), out, &len));
    EXPECT_EQ(1u, PinDialogs());

    // A cancelled dialog ends the call before any signing command.
    ForgetPin(app2);
    ASSERT_EQ(SAR_OK, F().ClearSecureState(app2));
    dialogs_->ClearLog();
    Answer(kUiStatusCancelled, nullptr);
    // Cleared after the logout, so that the trace holds just what the cancelled signing sends. An
    // empty trace passes too.
    ClearCommands(t.id);
    EXPECT_EQ(SAR_FAIL, F().ECCSignData(cnt, digest, 32, &sig));
    EXPECT_EQ(1u, PinDialogs());
    for (const std::string &line : Commands(t.id))
        EXPECT_NE(0, line.compare(0, 8, signCommand)) << "signing command sent: " << line;
}

} // namespace
} // namespace skfclient
