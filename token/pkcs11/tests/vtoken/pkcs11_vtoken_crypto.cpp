// Signatures, verification, decryption and encryption with container keys
// on both token types, every result checked with OpenSSL: RSA-1024,
// RSA-2048 and SM2 key pairs seeded into three containers.
#include "p11_vtoken_containers.h"

#include <openssl/rsa.h>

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

    Pkey rsa1024_{nullptr, EVP_PKEY_free};
    CK_SESSION_HANDLE session_ = 0;
};

// What is signed and how the result is checked.
enum class Input { Message, Sha256Info, TenBytes, Sm3Digest };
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
            reference = c.input == Input::Message ? OsslSign(key, EVP_sha256(), input)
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

    // Updates of 100 and 50 bytes: the first outputs nothing, the second
    // encrypts 128 bytes and holds 22 back for the final.
    Bytes data(150);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i + 1);
    CK_MECHANISM m = {sm2, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(session_, &m, pub));
    Bytes first(1024), second(1024), last(1024);
    CK_ULONG n1 = first.size(), n2 = second.size(), n3 = last.size();
    ASSERT_EQ(CKR_OK, C_EncryptUpdate(session_, data.data(), 100, first.data(), &n1));
    EXPECT_EQ(0u, n1);
    ASSERT_EQ(CKR_OK, C_EncryptUpdate(session_, data.data() + 100, 50, second.data(), &n2));
    ASSERT_EQ(128u + 96, n2);
    ASSERT_EQ(CKR_OK, C_EncryptFinal(session_, last.data(), &n3));
    ASSERT_EQ(22u + 96, n3);
    second.resize(n2);
    last.resize(n3);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 128),
              OsslDecrypt(sm2_.get(), 0, Sm2TokenToDer(C1C3C2(second))));
    EXPECT_EQ(Bytes(data.begin() + 128, data.end()), OsslDecrypt(sm2_.get(), 0, Sm2TokenToDer(C1C3C2(last))));
    EXPECT_EQ(CKR_OK, Crypt(false, pri, sm2, second, out));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 128), out);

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

INSTANTIATE_TEST_SUITE_P(Tokens, P11CryptoTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TokenKind> &info) { return info.param.name; });

} // namespace
