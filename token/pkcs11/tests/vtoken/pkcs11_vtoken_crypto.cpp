// Signatures, verification, decryption and encryption with container keys
// on both token types, every result checked with OpenSSL: RSA-1024,
// RSA-2048 and SM2 key pairs seeded into three containers.
#include "p11_vtoken_containers.h"
#include "transport/devslot.h"

#include <openssl/rsa.h>

#include <random>

namespace {

using namespace p11vt;

const char kSm2Id[] = "1234567812345678";

Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The DER DigestInfo of a SHA-256 digest.
Bytes Sha256Info(const Bytes &message)
{
    static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes out(prefix, prefix + sizeof(prefix));
    out.resize(sizeof(prefix) + 32);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out.data() + sizeof(prefix), &n, EVP_sha256(), nullptr);
    return out;
}

Bytes Sm3(const Bytes &message)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Ctx KeyCtx(EVP_PKEY *key)
{
    return Ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
}

// OpenSSL's signature: over the message with md (SM2: SM3 with the default
// identity), or over the input as it stands without md (RSA: PKCS#1 type 1
// padding of the input; SM2: the input is the digest).
Bytes OsslSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &input)
{
    Bytes sig(size_t(EVP_PKEY_get_size(key)));
    size_t length = sig.size();
    if (md) {
        MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX *pctx = nullptr;
        if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1)
            return Bytes();
        if (EVP_PKEY_is_a(key, "SM2"))
            EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16);
        if (EVP_DigestSign(ctx.get(), sig.data(), &length, input.data(), input.size()) != 1)
            return Bytes();
    } else {
        Ctx ctx = KeyCtx(key);
        if (EVP_PKEY_sign_init(ctx.get()) != 1)
            return Bytes();
        if (EVP_PKEY_is_a(key, "RSA"))
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, input.data(), input.size()) != 1)
            return Bytes();
    }
    sig.resize(length);
    return sig;
}

// Whether OpenSSL accepts an SM2 signature (the same two forms as OsslSign).
bool Sm2Verifies(EVP_PKEY *key, const EVP_MD *md, const Bytes &input, const Bytes &sig)
{
    if (md) {
        MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX *pctx = nullptr;
        if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1)
            return false;
        EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16);
        return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
    }
    Ctx ctx = KeyCtx(key);
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
}

// OpenSSL's public-key encryption: RSA with the given padding, SM2 in its DER form.
Bytes OsslEncrypt(EVP_PKEY *key, int padding, const Bytes &plain)
{
    Ctx ctx = KeyCtx(key);
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1)
        return Bytes();
    if (EVP_PKEY_is_a(key, "RSA"))
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1)
        return Bytes();
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) != 1)
        return Bytes();
    out.resize(length);
    return out;
}

Bytes OsslDecrypt(EVP_PKEY *key, int padding, const Bytes &cipher)
{
    Ctx ctx = KeyCtx(key);
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1)
        return Bytes();
    if (EVP_PKEY_is_a(key, "RSA"))
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    size_t length = cipher.size();
    Bytes out(length);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, cipher.data(), cipher.size()) != 1)
        return Bytes({0xEE});
    out.resize(length);
    return out;
}

// SM2 ciphertexts between OpenSSL's DER form, SEQUENCE { INTEGER x,
// INTEGER y, OCTET STRING C3, OCTET STRING C2 }, and the token's
// C1 (x || y) || C3 || C2.
bool ReadDer(const Bytes &der, size_t &at, uint8_t tag, Bytes &value)
{
    if (at + 2 > der.size() || der[at] != tag)
        return false;
    size_t length = der[at + 1], head = 2;
    if (length & 0x80) {
        size_t count = length & 0x7f;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der[at + 2 + i];
        head += count;
    }
    if (at + head + length > der.size())
        return false;
    value.assign(der.begin() + long(at + head), der.begin() + long(at + head + length));
    at += head + length;
    return true;
}
Bytes Sm2DerToToken(const Bytes &der)
{
    Bytes body, x, y, c3, c2;
    size_t at = 0, inner = 0;
    if (!ReadDer(der, at, 0x30, body) || !ReadDer(body, inner, 0x02, x) || !ReadDer(body, inner, 0x02, y) ||
        !ReadDer(body, inner, 0x04, c3) || !ReadDer(body, inner, 0x04, c2))
        return Bytes();
    Bytes out;
    for (Bytes *coordinate : {&x, &y}) {
        while (coordinate->size() > 32 && coordinate->front() == 0)
            coordinate->erase(coordinate->begin());
        out.insert(out.end(), 32 - coordinate->size(), 0);
        out.insert(out.end(), coordinate->begin(), coordinate->end());
    }
    out.insert(out.end(), c3.begin(), c3.end());
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}
void PutDer(Bytes &out, uint8_t tag, const Bytes &value)
{
    out.push_back(tag);
    if (value.size() >= 0x100) {
        out.push_back(0x82);
        out.push_back(uint8_t(value.size() >> 8));
    } else if (value.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(uint8_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}
Bytes Sm2TokenToDer(const Bytes &token)
{
    if (token.size() < 96)
        return Bytes();
    Bytes body;
    for (size_t at : {size_t(0), size_t(32)}) {
        Bytes integer(token.begin() + long(at), token.begin() + long(at + 32));
        while (integer.size() > 1 && integer.front() == 0 && !(integer[1] & 0x80))
            integer.erase(integer.begin());
        if (integer.front() & 0x80)
            integer.insert(integer.begin(), 0);
        PutDer(body, 0x02, integer);
    }
    PutDer(body, 0x04, Bytes(token.begin() + 64, token.begin() + 96));
    PutDer(body, 0x04, Bytes(token.begin() + 96, token.end()));
    Bytes der;
    PutDer(der, 0x30, body);
    return der;
}

class P11CryptoTest : public P11SeededTest {
protected:
    void SetUp() override
    {
        P11SeededTest::SetUp();
        if (HasFatalFailure())
            return;
        rsa1024_ = Own(vt::PoolRsaKey(1024));
        ASSERT_TRUE(rsa1024_);
        // No certificate: the keys may sign and encrypt.
        session_ = StartWith({{"R1", 2, rsa1024_.get(), nullptr},
                              {"R2", 2, rsa_.get(), nullptr},
                              {"S1", 2, sm2_.get(), nullptr}});
    }
    EVP_PKEY *KeyOf(const std::string &container)
    {
        return container == "R1" ? rsa1024_.get() : container == "R2" ? rsa_.get() : sm2_.get();
    }
    CK_OBJECT_HANDLE Object(const std::string &container, CK_OBJECT_CLASS what)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &what, sizeof(what)},
                            {CKA_LABEL, const_cast<char *>(container.data()), container.size()}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(session_, t, 2);
        EXPECT_EQ(1u, found.size()) << container << " class " << what;
        return found.empty() ? 0 : found[0];
    }
    // The signature of the input, in one call or in parts of `part` bytes.
    Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes &input, size_t part)
    {
        CK_MECHANISM m = {mechanism, nullptr, 0};
        EXPECT_EQ(CKR_OK, C_SignInit(session_, &m, key));
        Bytes sig(1024);
        CK_ULONG length = sig.size();
        if (part == 0) {
            EXPECT_EQ(CKR_OK, C_Sign(session_, const_cast<uint8_t *>(input.data()), input.size(), sig.data(),
                                     &length));
        } else {
            for (size_t at = 0; at < input.size(); at += part)
                EXPECT_EQ(CKR_OK, C_SignUpdate(session_, const_cast<uint8_t *>(input.data() + at),
                                               std::min(part, input.size() - at)));
            EXPECT_EQ(CKR_OK, C_SignFinal(session_, sig.data(), &length));
        }
        sig.resize(length);
        return sig;
    }
    CK_RV Verify(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes &input, const Bytes &sig)
    {
        CK_MECHANISM m = {mechanism, nullptr, 0};
        EXPECT_EQ(CKR_OK, C_VerifyInit(session_, &m, key));
        return C_Verify(session_, const_cast<uint8_t *>(input.data()), input.size(),
                        const_cast<uint8_t *>(sig.data()), sig.size());
    }
    CK_RV Crypt(bool encrypt, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes &in, Bytes &out)
    {
        CK_MECHANISM m = {mechanism, nullptr, 0};
        CK_RV rv = encrypt ? C_EncryptInit(session_, &m, key) : C_DecryptInit(session_, &m, key);
        if (rv != CKR_OK)
            return rv;
        out.assign(2048, 0);
        CK_ULONG length = out.size();
        uint8_t *input = const_cast<uint8_t *>(in.data());
        rv = encrypt ? C_Encrypt(session_, input, in.size(), out.data(), &length)
                     : C_Decrypt(session_, input, in.size(), out.data(), &length);
        out.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // Encryption or decryption in parts of the given sizes, each call (and
    // the final) after a length query when asked; everything output.
    Bytes InParts(bool encrypt, CK_OBJECT_HANDLE key, const Bytes &in, const std::vector<size_t> &sizes,
                  bool query)
    {
        CK_MECHANISM m = {g_p11Vendor.CKM_SM2_ENCRYPT, nullptr, 0};
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptInit(session_, &m, key) : C_DecryptInit(session_, &m, key));
        auto update = [&](const uint8_t *part, size_t n, uint8_t *out, CK_ULONG *outLen) {
            uint8_t *p = const_cast<uint8_t *>(part);
            return encrypt ? C_EncryptUpdate(session_, p, n, out, outLen)
                           : C_DecryptUpdate(session_, p, n, out, outLen);
        };
        auto final = [&](uint8_t *out, CK_ULONG *outLen) {
            return encrypt ? C_EncryptFinal(session_, out, outLen) : C_DecryptFinal(session_, out, outLen);
        };
        Bytes out, room(in.size() + 256);
        size_t at = 0;
        for (size_t n : sizes) {
            CK_ULONG length = 0;
            if (query) {
                EXPECT_EQ(CKR_OK, update(in.data() + at, n, nullptr, &length));
                EXPECT_EQ(0u, length) << "the updates output nothing";
            }
            length = room.size();
            EXPECT_EQ(CKR_OK, update(in.data() + at, n, room.data(), &length));
            out.insert(out.end(), room.begin(), room.begin() + long(length));
            at += n;
        }
        EXPECT_EQ(in.size(), at);
        CK_ULONG length = 0, told = 0;
        if (query) {
            EXPECT_EQ(CKR_OK, final(nullptr, &told));
        }
        length = room.size();
        EXPECT_EQ(CKR_OK, final(room.data(), &length));
        if (query)
            EXPECT_EQ(told, length) << "the final's length query";
        out.insert(out.end(), room.begin(), room.begin() + long(length));
        return out;
    }

    // An SM2 ciphertext of C_Encrypt in the order C1 || C3 || C2: type-2
    // tokens answer in that order, type-1 tokens as C1 || C2 || C3 (their
    // device words ask for no reordering).
    Bytes C1C3C2(const Bytes &cipher)
    {
        if (!Type1() || cipher.size() < 96)
            return cipher;
        Bytes out(cipher.begin(), cipher.begin() + 64);
        out.insert(out.end(), cipher.end() - 32, cipher.end());
        out.insert(out.end(), cipher.begin() + 64, cipher.end() - 32);
        return out;
    }

    // A ciphertext in the order C1 || C3 || C2 as this token orders it.
    Bytes TokenOrder(const Bytes &c1c3c2)
    {
        if (!Type1() || c1c3c2.size() < 96)
            return c1c3c2;
        Bytes out(c1c3c2.begin(), c1c3c2.begin() + 64);
        out.insert(out.end(), c1c3c2.begin() + 96, c1c3c2.end());
        out.insert(out.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
        return out;
    }

    Pkey rsa1024_{nullptr, EVP_PKEY_free};
    CK_SESSION_HANDLE session_ = 0;
};

// What is signed and how the result is checked.
enum class Input { Message, Sha256Info, TenBytes, Sm3Digest, Empty };
struct SignCase {
    const char *container;
    CK_MECHANISM_TYPE mechanism;
    Input input;
    size_t part; // 0: one call
};

TEST_P(P11CryptoTest, SignaturesAgreeWithOpenSsl)
{
    const CK_MECHANISM_TYPE sm2Sm3 = g_p11Vendor.CKM_SM2_SM3_SIGN, sm2 = g_p11Vendor.CKM_SM2_SIGN;
    const SignCase cases[] = {
        {"R1", CKM_SHA256_RSA_PKCS, Input::Message, 0},
        {"R1", CKM_SHA256_RSA_PKCS, Input::Message, 7},
        {"R2", CKM_SHA256_RSA_PKCS, Input::Message, 0},
        {"R2", CKM_SHA256_RSA_PKCS, Input::Message, 64},
        {"R1", CKM_RSA_PKCS, Input::Sha256Info, 0},
        {"R2", CKM_RSA_PKCS, Input::Sha256Info, 0},
        // Data that is no DigestInfo: the token signs the caller's block
        // (type-2 tokens only, see below).
        {"R2", CKM_RSA_PKCS, Input::TenBytes, 0},
        {"S1", sm2Sm3, Input::Message, 0},
        {"S1", sm2Sm3, Input::Message, 13},
        {"S1", sm2, Input::Sm3Digest, 0},
        // The empty message is data like any other.
        {"R2", CKM_SHA256_RSA_PKCS, Input::Empty, 0},
        {"S1", sm2Sm3, Input::Empty, 0},
    };
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i * 7 + 3);
    for (const SignCase &c : cases) {
        SCOPED_TRACE(std::string(c.container) + " mechanism " + std::to_string(c.mechanism) + " part " +
                     std::to_string(c.part));
        // The type-1 card takes at most 244 bytes to sign and pads them
        // itself, so the raw-block record of a 2048-bit key cannot reach it.
        if (c.input == Input::TenBytes && Type1())
            continue;
        EVP_PKEY *key = KeyOf(c.container);
        const Bytes input = c.input == Input::Message      ? message
                            : c.input == Input::Sha256Info ? Sha256Info(message)
                            : c.input == Input::TenBytes   ? Of("ten bytes!")
                            : c.input == Input::Empty      ? Bytes()
                                                           : Sm3(message);
        const Bytes sig = Sign(Object(c.container, CKO_PRIVATE_KEY), c.mechanism, input, c.part);
        Bytes reference;
        if (c.mechanism == sm2Sm3 || c.mechanism == sm2) {
            const EVP_MD *md = c.mechanism == sm2Sm3 ? EVP_sm3() : nullptr;
            EXPECT_LE(sig.size(), 72u);
            EXPECT_TRUE(Sm2Verifies(key, md, input, sig));
            reference = OsslSign(key, md, input);
        } else {
            // PKCS#1 v1.5 signatures are deterministic: the same bytes as OpenSSL's.
            reference = c.input == Input::Message || c.input == Input::Empty
                            ? OsslSign(key, EVP_sha256(), input)
                            : OsslSign(key, nullptr, input);
            EXPECT_EQ(Hex(reference), Hex(sig));
        }
        // The token verifies OpenSSL's signature with the public-key object
        // and refuses it with its last byte changed.
        ASSERT_FALSE(reference.empty());
        const CK_OBJECT_HANDLE pub = Object(c.container, CKO_PUBLIC_KEY);
        EXPECT_EQ(CKR_OK, Verify(pub, c.mechanism, input, reference));
        reference.back() ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(pub, c.mechanism, input, reference));
    }
}

TEST_P(P11CryptoTest, DecryptionAndEncryptionAgreeWithOpenSsl)
{
    const Bytes plain = Of("twenty-four plain bytes!");
    for (const char *container : {"R1", "R2"}) {
        SCOPED_TRACE(container);
        EVP_PKEY *key = KeyOf(container);
        const CK_OBJECT_HANDLE pri = Object(container, CKO_PRIVATE_KEY),
                               pub = Object(container, CKO_PUBLIC_KEY);
        Bytes out;
        // PKCS#1 v1.5 and raw ciphertexts of OpenSSL.
        EXPECT_EQ(CKR_OK, Crypt(false, pri, CKM_RSA_PKCS, OsslEncrypt(key, RSA_PKCS1_PADDING, plain), out));
        EXPECT_EQ(plain, out);
        Bytes block(size_t(EVP_PKEY_get_size(key)));
        for (size_t i = 1; i < block.size(); ++i)
            block[i] = uint8_t(i);
        EXPECT_EQ(CKR_OK, Crypt(false, pri, CKM_RSA_X_509, OsslEncrypt(key, RSA_NO_PADDING, block), out));
        EXPECT_EQ(Hex(block), Hex(out));
        // Encryption with the public-key object: OpenSSL and the token
        // decrypt it.
        Bytes cipher;
        ASSERT_EQ(CKR_OK, Crypt(true, pub, CKM_RSA_PKCS, plain, cipher));
        EXPECT_EQ(block.size(), cipher.size());
        EXPECT_EQ(plain, OsslDecrypt(key, RSA_PKCS1_PADDING, cipher));
        EXPECT_EQ(CKR_OK, Crypt(false, pri, CKM_RSA_PKCS, cipher, out));
        EXPECT_EQ(plain, out);
    }

    // SM2: OpenSSL's ciphertext in the token's order, and back.
    const CK_MECHANISM_TYPE sm2 = g_p11Vendor.CKM_SM2_ENCRYPT;
    const CK_OBJECT_HANDLE pri = Object("S1", CKO_PRIVATE_KEY), pub = Object("S1", CKO_PUBLIC_KEY);
    Bytes out, cipher;
    EXPECT_EQ(CKR_OK, Crypt(false, pri, sm2, Sm2DerToToken(OsslEncrypt(sm2_.get(), 0, plain)), out));
    EXPECT_EQ(plain, out);
    ASSERT_EQ(CKR_OK, Crypt(true, pub, sm2, plain, cipher));
    EXPECT_EQ(plain.size() + 96, cipher.size());
    EXPECT_EQ(plain, OsslDecrypt(sm2_.get(), 0, Sm2TokenToDer(C1C3C2(cipher))));

    // The 16-byte vendor cipher runs as a token session key, which neither
    // virtual card implements: the refusal comes back as an error.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE vc16 = g_p11Vendor.CKK_VC16;
    Bytes value(16, 0x5A);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)},
                        {CKA_KEY_TYPE, &vc16, sizeof(vc16)},
                        {CKA_VALUE, value.data(), 16}};
    CK_OBJECT_HANDLE vendorKey = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session_, t, 3, &vendorKey));
    const CK_RV refused = Crypt(true, vendorKey, g_p11Vendor.CKM_VC16_ECB, Bytes(16, 1), out);
    EXPECT_NE(CKR_OK, refused);
    EXPECT_NE(CKR_MECHANISM_INVALID, refused);
}

// Parts of a fixed size, or of random sizes (0 included) when size is 0.
std::vector<size_t> Split(size_t length, size_t size, std::mt19937 &random)
{
    std::vector<size_t> parts;
    for (size_t at = 0; at < length;) {
        size_t n = size ? size : std::uniform_int_distribution<size_t>(0, length - at)(random);
        n = std::min(n, length - at);
        parts.push_back(n);
        at += n;
    }
    return parts;
}

// SM2 in parts on the token: messages of 1 to 1,000 bytes split into parts
// of 1, 64 and 100 bytes and at random points, with and without a length
// query before each call, give one ciphertext of the message's length + 96
// bytes in the order C_Encrypt gives on that token, which OpenSSL and
// C_Decrypt open; it and OpenSSL's own ciphertext in the token's order
// decrypt in parts split anywhere.
TEST_P(P11CryptoTest, Sm2InPartsIsOneCiphertext)
{
    const CK_OBJECT_HANDLE pri = Object("S1", CKO_PRIVATE_KEY), pub = Object("S1", CKO_PUBLIC_KEY);
    std::mt19937 random(GetParam().tokenType);
    for (size_t length : {1, 63, 64, 65, 150, 1000}) {
        Bytes message(length);
        for (size_t i = 0; i < length; ++i)
            message[i] = uint8_t(i * 13 + length);
        for (size_t part : {1, 64, 100, 0}) {
            for (bool query : {false, true}) {
                SCOPED_TRACE(std::to_string(length) + " bytes in parts of " +
                             (part ? std::to_string(part) : std::string("random size")) +
                             (query ? ", with length queries" : ""));
                const Bytes cipher = InParts(true, pub, message, Split(length, part, random), query);
                ASSERT_EQ(length + 96, cipher.size());
                EXPECT_EQ(message, OsslDecrypt(sm2_.get(), 0, Sm2TokenToDer(C1C3C2(cipher))));
                Bytes out;
                EXPECT_EQ(CKR_OK, Crypt(false, pri, g_p11Vendor.CKM_SM2_ENCRYPT, cipher, out));
                EXPECT_EQ(message, out);
                EXPECT_EQ(message, InParts(false, pri, cipher, Split(cipher.size(), 0, random), query));
            }
        }
        // OpenSSL's ciphertext, in the token's order, in parts.
        const Bytes theirs = TokenOrder(Sm2DerToToken(OsslEncrypt(sm2_.get(), 0, message)));
        for (size_t part : {1, 64, 0})
            EXPECT_EQ(message, InParts(false, pri, theirs, Split(theirs.size(), part, random), part == 64))
                << length << " bytes of OpenSSL's in parts of " << part;
    }
}

// Decryption codes with token keys: a PKCS#1 block that is malformed, and an
// SM2 ciphertext the token refuses, are bad ciphertexts; a well-formed block
// around the empty message is its ciphertext; a session private key has no
// token to decrypt with.
TEST_P(P11CryptoTest, DecryptionCodes)
{
    EVP_PKEY *key = KeyOf("R2");
    const CK_OBJECT_HANDLE rsaKey = Object("R2", CKO_PRIVATE_KEY), sm2Key = Object("S1", CKO_PRIVATE_KEY);
    // A raw block of the modulus length: 00, the type, the filler, 00, the message.
    auto block = [](uint8_t type, size_t filler, size_t message) {
        Bytes b = {0, type};
        b.insert(b.end(), filler, 0x5A);
        b.push_back(0);
        b.insert(b.end(), message, 0x4D);
        b.resize(256, 0x4D);
        return b;
    };
    Bytes noSeparator = {0, 2};
    noSeparator.resize(256, 7);
    Bytes sm2Cipher;
    ASSERT_EQ(CKR_OK, Crypt(true, Object("S1", CKO_PUBLIC_KEY), g_p11Vendor.CKM_SM2_ENCRYPT, Of("a message"),
                            sm2Cipher));
    Bytes damaged = sm2Cipher;
    damaged.back() ^= 0x01;
    struct Case {
        const char *what;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mechanism;
        Bytes cipher;
        CK_RV rv;
        Bytes plain;
    };
    const Case cases[] = {
        {"OpenSSL's empty message",
         rsaKey,
         CKM_RSA_PKCS,
         OsslEncrypt(key, RSA_PKCS1_PADDING, {}),
         CKR_OK,
         {}},
        {"a block around the empty message",
         rsaKey,
         CKM_RSA_PKCS,
         OsslEncrypt(key, RSA_NO_PADDING, block(2, 253, 0)),
         CKR_OK,
         {}},
        {"block type 1",
         rsaKey,
         CKM_RSA_PKCS,
         OsslEncrypt(key, RSA_NO_PADDING, block(1, 200, 53)),
         CKR_ENCRYPTED_DATA_INVALID,
         {}},
        {"seven filler bytes",
         rsaKey,
         CKM_RSA_PKCS,
         OsslEncrypt(key, RSA_NO_PADDING, block(2, 7, 246)),
         CKR_ENCRYPTED_DATA_INVALID,
         {}},
        {"no separator",
         rsaKey,
         CKM_RSA_PKCS,
         OsslEncrypt(key, RSA_NO_PADDING, noSeparator),
         CKR_ENCRYPTED_DATA_INVALID,
         {}},
        {"a short RSA ciphertext", rsaKey, CKM_RSA_PKCS, Bytes(255, 1), CKR_ENCRYPTED_DATA_LEN_RANGE, {}},
        {"a damaged SM2 ciphertext",
         sm2Key,
         g_p11Vendor.CKM_SM2_ENCRYPT,
         damaged,
         CKR_ENCRYPTED_DATA_INVALID,
         {}},
        {"an SM2 ciphertext without a message",
         sm2Key,
         g_p11Vendor.CKM_SM2_ENCRYPT,
         Bytes(sm2Cipher.begin(), sm2Cipher.begin() + 96),
         CKR_ENCRYPTED_DATA_LEN_RANGE,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.cipher.empty());
        Bytes out;
        EXPECT_EQ(c.rv, Crypt(false, c.key, c.mechanism, c.cipher, out));
        EXPECT_EQ(c.plain, out);
    }
    // The damaged SM2 ciphertext in parts: the final reports it.
    CK_MECHANISM sm2 = {g_p11Vendor.CKM_SM2_ENCRYPT, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_DecryptInit(session_, &sm2, sm2Key));
    Bytes room(256);
    CK_ULONG length = room.size();
    ASSERT_EQ(CKR_OK, C_DecryptUpdate(session_, damaged.data(), damaged.size(), room.data(), &length));
    length = room.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, C_DecryptFinal(session_, room.data(), &length));

    // A session copy of R1's private key: C_DecryptInit takes it, C_Decrypt
    // answers CKR_FUNCTION_FAILED (no code above 32 bits).
    EVP_PKEY *r1 = KeyOf("R1");
    const size_t n = size_t(EVP_PKEY_get_size(r1)), h = n / 2;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof(cls)},
                                   {CKA_KEY_TYPE, &type, sizeof(type)},
                                   {CKA_TOKEN, &no, 1},
                                   {CKA_DECRYPT, &yes, 1}};
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const char *name;
        size_t width;
    } parts[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, n},
                 {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, 3},
                 {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, n},
                 {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                 {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, h},
                 {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                 {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, h},
                 {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h}};
    values.reserve(8);
    for (const auto &p : parts) {
        values.push_back(vt::KeyNumber(r1, p.name, p.width));
        t.push_back({p.type, values.back().data(), values.back().size()});
    }
    CK_OBJECT_HANDLE sessionKey = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session_, t.data(), t.size(), &sessionKey));
    Bytes out;
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              Crypt(false, sessionKey, CKM_RSA_PKCS, OsslEncrypt(r1, RSA_PKCS1_PADDING, Of("plain")), out));
}

// The card commands one C_Sign costs (after a first signature, so no
// start-up work is counted), reported for the benchmark notes.
TEST_P(P11CryptoTest, CardCommandsPerSignature)
{
    Bytes message(100, 0x42);
    for (const char *container : {"R2", "S1"}) {
        const CK_MECHANISM_TYPE mechanism =
            container[0] == 'S' ? g_p11Vendor.CKM_SM2_SM3_SIGN : CK_MECHANISM_TYPE(CKM_SHA256_RSA_PKCS);
        const CK_OBJECT_HANDLE key = Object(container, CKO_PRIVATE_KEY);
        ASSERT_FALSE(Sign(key, mechanism, message, 0).empty());
        Ok("clear-trace id=" + std::to_string(id_));
        ASSERT_FALSE(Sign(key, mechanism, message, 0).empty());
        const size_t commands = Ok("trace id=" + std::to_string(id_) + " what=commands").size();
        EXPECT_GT(commands, 0u);
        RecordProperty(std::string("commands_per_sign_") + container, int(commands));
        printf("%s %s: %zu card commands per C_Sign\n", GetParam().name, container, commands);
    }
}

// Session calls on a present token list no devices: only a hot-plug event
// or a caller asking for the slots makes the library rescan.
TEST_P(P11CryptoTest, SessionCallsRescanNoDevices)
{
    const CK_OBJECT_HANDLE key = Object("R2", CKO_PRIVATE_KEY), pub = Object("R2", CKO_PUBLIC_KEY);
    const uint64_t before = DevSlotRefreshCount();
    CK_SESSION_HANDLE other = Open(slot_, CKF_SERIAL_SESSION);
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(other, &info));
    uint8_t modulus[512];
    CK_ATTRIBUTE read = {CKA_MODULUS, modulus, sizeof(modulus)};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(other, pub, &read, 1));
    EXPECT_FALSE(Sign(key, CKM_SHA256_RSA_PKCS, Of("abc"), 0).empty());
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof(privateKey)};
    EXPECT_EQ(3u, Find(other, &byClass, 1).size());
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    uint8_t abc[] = {'a', 'b', 'c'}, digest[32];
    CK_ULONG length = sizeof(digest);
    EXPECT_EQ(CKR_OK, C_DigestInit(other, &sha256));
    EXPECT_EQ(CKR_OK, C_Digest(other, abc, sizeof(abc), digest, &length));
    EXPECT_EQ(CKR_OK, C_CloseSession(other));
    EXPECT_EQ(before, DevSlotRefreshCount());
    // The count is live: a caller asking for the slots rescans.
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    EXPECT_LT(before, DevSlotRefreshCount());
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11CryptoTest, ::testing::ValuesIn(kKinds), KindName);

} // namespace
