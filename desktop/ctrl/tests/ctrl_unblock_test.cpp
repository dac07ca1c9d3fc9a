// The remote unblock and server key change without a token: the PIN block
// and the secure-messaging command against OpenSSL's SM4, the server side's
// texts and signatures against OpenSSL's SM2, the built-in server keys
// against the test key pairs, and the input bounds, which must be refused
// before any Slot call (no library is bound here, so any call would answer
// the client's own "not started" status instead).
#include "KvStdCtrlCAPI.h"
#include "ctrl_unblock.h"
#include "kv_build_settings.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The control library answers this one status both for an output buffer that is too short and for
// input that is too large or decodes to nothing. A wrong private key length gives KV_ERR_PARAM
// instead.
constexpr KvResult kTooLarge = 0xE0600016u;

// Owns one key pair read from a PEM file in the test key directory. A file that can't be opened or
// parsed leaves key null, so the tests assert on key before they rely on it.
struct Pkey {
    explicit Pkey(const std::string &name)
    {
        std::string path = std::string(CTRL_TEST_KEYS_DIR) + "/" + name;
        FILE *f = std::fopen(path.c_str(), "r");
        if (f) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    ~Pkey() { EVP_PKEY_free(key); }
    // Returns the private scalar as exactly 32 big-endian bytes. The padded conversion keeps
    // leading zeros, so a scalar that happens to be short still has the fixed width the library
    // calls expect. If the parameter can't be read, the result is 32 zero bytes.
    Bytes Private() const
    {
        BIGNUM *d = nullptr;
        Bytes out(32);
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) > 0)
            BN_bn2binpad(d, out.data(), 32);
        BN_free(d);
        return out;
    }
    // OpenSSL gives the uncompressed point as 0x04, X, Y, which is 65 bytes. Dropping the first
    // byte leaves the 64-byte X || Y layout of the built-in server keys. Any other length yields
    // an empty vector, which then fails the comparison.
    Bytes PublicXy() const
    {
        uint8_t point[65] = {};
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
        return len == 65 ? Bytes(point + 1, point + 65) : Bytes();
    }
    // OpenSSL's check of a 64-byte r || s signature (SM3, default identity).
    bool Verifies(const Bytes &message, const Bytes &rs) const
    {
        // Both halves are read at fixed offsets below, so a signature of another length has to be
        // turned away first.
        if (rs.size() != 64)
            return false;
        ECDSA_SIG *sig = ECDSA_SIG_new();
        // The signature object takes ownership of both numbers, so freeing it frees them too.
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
        unsigned char *der = nullptr;
        // OpenSSL verifies the DER form, not raw r || s. With a null pointer passed in, i2d
        // allocates the buffer, which is why der is released with OPENSSL_free.
        int derLen = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        static const char id[] = "1234567812345678";
        // The order matters: the identity is hashed ahead of the message in SM2, so it must be set
        // after the init and before the verify. A failure at any step makes the result false. The
        // pctx belongs to md and isn't freed separately.
        bool ok = derLen > 0 &&
                  EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) > 0 &&
                  EVP_PKEY_CTX_set1_id(pctx, id, 16) > 0 &&
                  EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        OPENSSL_free(der);
        return ok;
    }
    EVP_PKEY *key = nullptr;
};

std::string Base64(const Bytes &data)
{
    // Four characters for each started group of three bytes, plus one for the terminator that
    // EVP_EncodeBlock writes. For 64 bytes that is 4 * 22 + 1 = 89, and the resize below cuts it
    // to 88.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes Unbase64(const std::string &text)
{
    // Decoded data is shorter than its text, so the text's own length is always enough room.
    Bytes out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding characters as zero bytes. A 24-character text ending in "=="
    // returns 18, and taking off the two gives the real 16.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Bytes Cat(Bytes a, const Bytes &b)
{
    // The first argument is taken by value, so the caller's vector stays unchanged and calls can
    // be nested.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Encrypts whole blocks only: padding is switched off, so the input must be a multiple of 16 bytes
// and the output has the same length. An empty iv is passed as null, which suits ECB.
Bytes Sm4(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes SmKey()
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    // The secure-messaging key is the first 16 of the 20 digest bytes, taken over exactly eight
    // characters of the constant. BuiltInServerKeysAreTheTestKeyPairsPublicHalves checks that the
    // constant has that length.
    SHA1(reinterpret_cast<const unsigned char *>(KV_UNBLOCK_SM_CONSTANT), 8, digest);
    return Bytes(digest, digest + 16);
}

TEST(CtrlUnblockCommand, PinBlockLengthsAndPadding)
{
    // The block holds two header bytes and the PIN, rounded up to 16. Six digits make 8 bytes and
    // fit in 16. Fourteen digits make exactly 16, yet the block grows to 32 to hold the 0x80
    // marker.
    struct Case {
        std::string pin;
        uint32_t blockLen;
    } cases[] = {{"123456", 16},
                 {"12345678901234", 32},
                 {"1234567890123456", 32},
                 {std::string(30, '7'), 32},
                 {"1", 16}};
    for (const Case &c : cases) {
        uint8_t block[KV_UNBLOCK_PIN_BLOCK_ROOM];
        // The length is the buffer's room on the way in and the block's length on the way out, so
        // it is set again for every call.
        uint32_t len = sizeof(block);
        ASSERT_EQ(KV_OK, CtrlBuildPinBlock(c.pin.data(), static_cast<uint32_t>(c.pin.size()), block, &len))
            << c.pin;
        ASSERT_EQ(c.blockLen, len) << c.pin;
        Bytes expected = {static_cast<uint8_t>(c.pin.size()), 0x00};
        expected.insert(expected.end(), c.pin.begin(), c.pin.end());
        // Thirty digits plus the header fill all 32 bytes, so that block carries no marker. In
        // every other case 0x80 follows the PIN and zeros fill the rest.
        if (expected.size() < len)
            expected.push_back(0x80);
        expected.resize(len, 0x00);
        EXPECT_EQ(expected, Bytes(block, block + len)) << c.pin;
    }
    uint8_t block[KV_UNBLOCK_PIN_BLOCK_ROOM];
    uint32_t len = sizeof(block);
    // The same layout written out byte by byte, so that it doesn't depend on the computation in
    // the loop above.
    ASSERT_EQ(KV_OK, CtrlBuildPinBlock("123456", 6, block, &len));
    EXPECT_EQ((Bytes{0x06, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x80, 0, 0, 0, 0, 0, 0, 0}),
              Bytes(block, block + 16));
    // One byte less than the 16 this PIN needs. The array itself is larger, so the refusal must
    // come from the stated length.
    len = 15;
    EXPECT_EQ(kTooLarge, CtrlBuildPinBlock("123456", 6, block, &len)) << "no room: nothing written past it";
}

TEST(CtrlUnblockCommand, SecureUnblockMatchesOpenSslSm4AndMac)
{
    const Bytes key = SmKey();
    const uint8_t app[2] = {0x12, 0x34};
    const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (std::string pin : {"123456", "12345678901234", "1234567890123456"}) {
        uint8_t cmd[256];
        uint32_t cmdLen = sizeof(cmd);
        ASSERT_EQ(KV_OK, CtrlBuildSecureUnblock(app, pin.data(), static_cast<uint32_t>(pin.size()), challenge,
                                                cmd, &cmdLen));
        uint8_t block[KV_UNBLOCK_PIN_BLOCK_ROOM];
        uint32_t blockLen = sizeof(block);
        ASSERT_EQ(KV_OK, CtrlBuildPinBlock(pin.data(), static_cast<uint32_t>(pin.size()), block, &blockLen));
        // The PIN block already has a whole number of blocks, so it is encrypted with ECB and no
        // further padding.
        Bytes encrypted = Sm4(EVP_sm4_ecb(), key, {}, Bytes(block, block + blockLen));
        // The last header byte counts what follows it: two application bytes, the encrypted block
        // and a four-byte MAC. That is 22 for a 16-byte block and 38 for a 32-byte one. The MAC
        // covers the header too, so this length must be in place before it is computed.
        Bytes body =
            Cat({0x84, 0x16, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(2 + blockLen + 4), 0x12, 0x34},
                encrypted);
        Bytes padded = body;
        // The marker is added unconditionally, then zeros up to the block size. A 25-byte body
        // becomes 32 bytes and a 41-byte body becomes 48. This padding only feeds the MAC and
        // isn't part of the command.
        padded.push_back(0x80);
        while (padded.size() % 16 != 0)
            padded.push_back(0x00);
        // The eight challenge bytes start the CBC chain, with zeros filling the other half, so the
        // MAC differs for each challenge.
        Bytes iv(challenge, challenge + 8);
        iv.resize(16, 0x00);
        Bytes chained = Sm4(EVP_sm4_cbc(), key, iv, padded);
        // The MAC is the first four bytes of the last CBC block, which depends on every block
        // before it. The whole command is thus 29 or 45 bytes.
        Bytes expected = Cat(body, Bytes(chained.end() - 16, chained.end() - 12));
        EXPECT_EQ(expected, Bytes(cmd, cmd + cmdLen)) << pin;
    }
}

TEST(CtrlUnblockKeys, BuiltInServerKeysAreTheTestKeyPairsPublicHalves)
{
    Pkey server("unblock_server_sm2.pem"), customer("customer_server_sm2.pem");
    ASSERT_NE(nullptr, server.key);
    ASSERT_NE(nullptr, customer.key);
    EXPECT_EQ(server.PublicXy(), Bytes(SRV_PUBKEY, SRV_PUBKEY + KV_CTRL_SRV_PUBKEY_SIZE));
    // The array in the library must also equal the hexadecimal build setting, so a key changed in
    // just one of the two places is noticed here.
    EXPECT_EQ(FromHex(KV_UNBLOCK_SERVER_SM2_XY), Bytes(SRV_PUBKEY, SRV_PUBKEY + KV_CTRL_SRV_PUBKEY_SIZE));
    EXPECT_EQ(customer.PublicXy(), Bytes(CUSTOMER_SRV_PUBKEY, CUSTOMER_SRV_PUBKEY + KV_CTRL_SRV_PUBKEY_SIZE));
    EXPECT_EQ(8u, std::string(KV_UNBLOCK_SM_CONSTANT).size());
}

TEST(CtrlUnblockServer, UnblockInfoIs24CharactersOf16RandomBytes)
{
    char first[25] = {}, second[25] = {};
    // The filler makes a stray terminator at index 24 visible. The test then writes its own zero
    // there, because first is used as a C string below.
    memset(first, '#', 25);
    ASSERT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(first));
    EXPECT_EQ('#', first[24]) << "no terminator is written";
    first[24] = '\0';
    ASSERT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(second));
    EXPECT_EQ(16u, Unbase64(first).size());
    EXPECT_NE(std::string(first), std::string(second, 24));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGenSrvUnblockInfo(nullptr));
}

TEST(CtrlUnblockServer, SignatureOfTheDecryptedMessageVerifiesWithOpenSsl)
{
    Pkey server("unblock_server_sm2.pem");
    ASSERT_NE(nullptr, server.key);
    const Bytes d = server.Private();
    // Nine bytes including zeros, so handling the decrypted message as C text would cut it short
    // and the signature would not verify.
    const Bytes message = Cat({0x00}, Cat(Bytes{'S', 'N', '1'}, Bytes{0xC1, 0x00, 0x02, 0xAA, 0xBB}));
    uint8_t cipher[256];
    uint32_t cipherLen = sizeof(cipher);
    ASSERT_EQ(KV_OK, KvSm2Enc(SRV_PUBKEY, SRV_PUBKEY + 32, message.data(),
                              static_cast<uint32_t>(message.size()), cipher, &cipherLen));
    const std::string text = Base64(Bytes(cipher, cipher + cipherLen));
    char out[100];
    memset(out, '#', sizeof(out));
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(KV_OK, KvCtrlAuthInfoSignature(text.data(), static_cast<uint32_t>(text.size()), d.data(), 32,
                                             out, &outLen));
    ASSERT_EQ(88u, outLen);
    EXPECT_EQ('#', out[88]) << "no terminator";
    const Bytes signature = Unbase64(std::string(out, outLen));
    ASSERT_EQ(64u, signature.size());
    EXPECT_TRUE(server.Verifies(message, signature));
    Bytes altered = message;
    // Flipping one bit must break the signature. This shows that the check above passes because of
    // the message and not regardless of it.
    altered[1] ^= 1;
    EXPECT_FALSE(server.Verifies(altered, signature));

    // One less than the 88 characters that a 64-byte signature takes in Base64.
    uint32_t shortLen = 87;
    EXPECT_EQ(kTooLarge, KvCtrlAuthInfoSignature(text.data(), static_cast<uint32_t>(text.size()), d.data(),
                                                 32, out, &shortLen));
    // A 33-byte buffer lets the call with length 33 stay inside valid memory, while length 31 uses
    // just its beginning.
    Bytes longKey = Cat(d, {0x01});
    for (uint32_t keyLen : {31u, 33u}) {
        outLen = sizeof(out);
        EXPECT_EQ(KV_ERR_PARAM, KvCtrlAuthInfoSignature(text.data(), static_cast<uint32_t>(text.size()),
                                                        longKey.data(), keyLen, out, &outLen))
            << keyLen;
    }
}

TEST(CtrlUnblockServer, KeyChangeRecordCarriesTwoVerifyingSignatures)
{
    Pkey server("unblock_server_sm2.pem"), counter("unblock_countersign_sm2.pem"),
        next("customer_server_sm2.pem");
    ASSERT_NE(nullptr, counter.key);
    const Bytes challenge = FromHex("00112233445566778899AABBCCDDEEFF");
    const Bytes version = {0x00, 0x00, 0x00, 0x02};
    // The customer key pair stands for the new key that the record announces. Only its public half
    // goes in.
    const Bytes xy = next.PublicXy();
    // The key text packs 128 bytes in a fixed order: the new public key (64), the server's private
    // key (32) and the countersigning private key (32). Swapping the last two would swap the
    // signers and fail both checks below.
    const std::string rand = Base64(challenge), ver = Base64(version),
                      key = Base64(Cat(Cat(xy, server.Private()), counter.Private()));
    char out[300];
    memset(out, '#', sizeof(out));
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(KV_OK, KvCtrlGenSrvChangePubKeyInfo(rand.data(), static_cast<uint32_t>(rand.size()), ver.data(),
                                                  static_cast<uint32_t>(ver.size()), key.data(),
                                                  static_cast<uint32_t>(key.size()), out, &outLen));
    // The record is 4 bytes of version, 64 of public key and two signatures of 64, so 196 bytes,
    // or 66 groups of four characters.
    ASSERT_EQ(264u, outLen);
    EXPECT_EQ('#', out[264]);
    const Bytes record = Unbase64(std::string(out, outLen));
    ASSERT_EQ(196u, record.size());
    EXPECT_EQ(version, Bytes(record.begin(), record.begin() + 4));
    EXPECT_EQ(xy, Bytes(record.begin() + 4, record.begin() + 68));
    const Bytes sig1(record.begin() + 68, record.begin() + 132), sig2(record.begin() + 132, record.end());
    // The first signature covers the challenge, the version and the new key, 84 bytes. The
    // challenge is signed although the record doesn't contain it, so a verifier has to supply its
    // own copy.
    const Bytes data = Cat(Cat(challenge, version), xy);
    EXPECT_TRUE(server.Verifies(data, sig1));
    // The second signature also covers the first one, so the server's signature has to be made
    // before the countersignature.
    EXPECT_TRUE(counter.Verifies(Cat(data, sig1), sig2));

    uint32_t shortLen = 263;
    EXPECT_EQ(kTooLarge,
              KvCtrlGenSrvChangePubKeyInfo(rand.data(), static_cast<uint32_t>(rand.size()), ver.data(),
                                           static_cast<uint32_t>(ver.size()), key.data(),
                                           static_cast<uint32_t>(key.size()), out, &shortLen));
}

// Inputs beyond the working buffers and texts that decode to nothing: each
// answers 0xE0600016 without reaching the Slot API.
TEST(CtrlUnblockBounds, OversizedAndEmptyInputsAreRefusedBeforeAnySlotCall)
{
    // The texts of 16, 4 and 128 bytes have the sizes a valid key change uses. Each oversized case
    // pairs its one bad argument with these, so the refusal can be traced to that argument.
    const std::string b256 = Base64(Bytes(256, 1)), b33 = Base64(Bytes(33, 2)), b9 = Base64(Bytes(9, 3)),
                      b513 = Base64(Bytes(513, 4)), b16 = Base64(Bytes(16, 5)), b4 = Base64(Bytes(4, 6)),
                      b128 = Base64(Bytes(128, 7)), b252 = Base64(Bytes(252, 9));
    // A message of 1,025 bytes encrypted to the server's key: C1 (X, Y), C3
    // and the message, 1,121 bytes, one past the largest ciphertext taken.
    Pkey server("unblock_server_sm2.pem");
    ASSERT_NE(nullptr, server.key);
    const Bytes d = server.Private();
    // Makes a real ciphertext, 96 bytes longer than its message, so that size is the only thing
    // that can be wrong with it. The check inside is non-fatal because ASSERT macros can't be used
    // in a lambda that returns a value.
    auto Encrypted = [](uint32_t messageLen) {
        const Bytes message(messageLen, 0x4D);
        Bytes cipher(messageLen + 96);
        uint32_t cipherLen = uint32_t(cipher.size());
        EXPECT_EQ(KV_OK, KvSm2Enc(SRV_PUBKEY, SRV_PUBKEY + 32, message.data(), messageLen, cipher.data(),
                                  &cipherLen));
        cipher.resize(cipherLen);
        return Base64(cipher);
    };
    const std::string b1121 = Encrypted(1025);
    ASSERT_EQ(Base64(Bytes(1121, 0)).size(), b1121.size());
    // Four characters are a complete Base64 group, so it is the characters that make decoding fail
    // and not the length.
    const std::string notBase64 = "!!!!";
    const Bytes key(32, 1), sig64(64, 1), sig256(256, 1);
    char out[2048];
    auto L = [](const std::string &s) { return static_cast<uint32_t>(s.size()); };
    // Each call gets a pointer to the output length. The calls that produce no output ignore it.
    struct Case {
        const char *what;
        std::function<KvResult(uint32_t *)> call;
    } cases[] = {
        {"server unblock text of 256 bytes",
         [&](uint32_t *n) { return KvCtrlGetEncUnblockInfo("SN", b256.data(), L(b256), out, n); }},
        {"device challenge of 33 bytes",
         [&](uint32_t *n) {
             return KvCtrlGenSrvChangePubKeyInfo(b33.data(), L(b33), b4.data(), L(b4), b128.data(), L(b128),
                                                 out, n);
         }},
        {"key version of 9 bytes",
         [&](uint32_t *n) {
             return KvCtrlGenSrvChangePubKeyInfo(b16.data(), L(b16), b9.data(), L(b9), b128.data(), L(b128),
                                                 out, n);
         }},
        {"key text of 513 bytes",
         [&](uint32_t *n) {
             return KvCtrlGenSrvChangePubKeyInfo(b16.data(), L(b16), b4.data(), L(b4), b513.data(), L(b513),
                                                 out, n);
         }},
        {"empty device challenge",
         [&](uint32_t *n) {
             return KvCtrlGenSrvChangePubKeyInfo("", 0, b4.data(), L(b4), b128.data(), L(b128), out, n);
         }},
        {"non-Base64 key text",
         [&](uint32_t *n) {
             return KvCtrlGenSrvChangePubKeyInfo(b16.data(), L(b16), b4.data(), L(b4), notBase64.data(),
                                                 L(notBase64), out, n);
         }},
        {"encrypted message above 1024 bytes",
         [&](uint32_t *n) { return KvCtrlAuthInfoSignature(b1121.data(), L(b1121), d.data(), 32, out, n); }},
        {"empty encrypted text",
         [&](uint32_t *n) { return KvCtrlAuthInfoSignature("", 0, key.data(), 32, out, n); }},
        {"key-change record of 252 bytes",
         [&](uint32_t *) { return KvCtrlClientChangePubKey(b252.data(), L(b252)); }},
        {"empty key-change text", [&](uint32_t *) { return KvCtrlClientChangePubKey("", 0); }},
        {"non-Base64 key-change text",
         [&](uint32_t *) { return KvCtrlClientChangePubKey(notBase64.data(), L(notBase64)); }},
        {"signature of 256 bytes",
         [&](uint32_t *) { return KvCtrlRemoteOperation("SN", sig256.data(), 256, "123456", 6); }},
        {"new PIN too long for one command",
         [&](uint32_t *) {
             // The signature beside it has the regular 64 bytes, which leaves the 200-digit PIN as
             // the oversized input.
             std::string pin(200, '1');
             return KvCtrlRemoteOperation("SN", sig64.data(), 64, pin.data(), L(pin));
         }},
    };
    for (const Case &c : cases) {
        // Set anew for each case because a call may change it. With 2,048 bytes of room, a short
        // output buffer can't be the cause of the status.
        uint32_t n = sizeof(out);
        EXPECT_EQ(kTooLarge, c.call(&n)) << c.what;
    }
    // The largest message, 1,024 bytes, is still signed.
    const std::string b1120 = Encrypted(1024);
    uint32_t n = sizeof(out);
    EXPECT_EQ(KV_OK, KvCtrlAuthInfoSignature(b1120.data(), L(b1120), d.data(), 32, out, &n));
}

} // namespace
