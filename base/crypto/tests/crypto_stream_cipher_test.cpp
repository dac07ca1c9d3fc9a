// Streaming cipher context: chunked encryption and decryption against
// OpenSSL with the output length of every step, padding checks, the one-shot
// form, length queries and refused arguments.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::OsslCipher;

namespace {

// Drives the symmetric cipher context through init, update and final, and through its one-shot
// call, comparing bytes and reported lengths with OpenSSL or with fixed expectations. A context
// buffers partial blocks between updates and, in padded decryption, holds back the last full block
// until final, so the tests also pin down how much each step writes. The padding tests encrypt
// plaintexts with chosen last blocks without further padding and decrypt them through a shared
// helper. One length variable serves each call both ways: capacity going in, bytes written or
// needed coming out.
struct StreamCase {
    const char *what;
    uint32_t alg;
    const char *osslName;
    uint32_t mode, padding;
    bool encrypt;
    // In a padded decryption row the chunks add up to the ciphertext length instead: a 20-byte
    // message goes with 32 bytes of input.
    size_t messageLen;               // plaintext length
    std::vector<uint32_t> chunks;    // of the input (plaintext or ciphertext)
    // Needs one entry per chunk, because the update loop indexes both lists with the same i.
    std::vector<uint32_t> updateOut; // bytes each update writes
    uint32_t finalOut;
};

// In the first row 7 bytes fill no block, so the update writes 0; 13 more make 20, one block goes
// out and 4 bytes stay, which final pads with 12 to a block of 16. In the 3DES row 30 message
// bytes become 32 of ciphertext: 3 give 0, 23 give two blocks with 7 left over, 32 give just one
// more because the last full block is held back, and final releases its 6 message bytes. Unpadded
// decryption holds nothing back: 17 and then 31 bytes give 16 and 32.
const StreamCase kStreamCases[] = {
    {"SM4 CBC padded, 20 bytes as 7 + 13", KV_SYMM_SM4, "SM4-CBC", 1, 1, true, 20, {7, 13}, {0, 16}, 16},
    {"SM4 CBC padded, whole blocks get a full padding block",
     KV_SYMM_SM4,
     "SM4-CBC",
     1,
     1,
     true,
     32,
     {32},
     {32},
     16},
    {"SM4 CBC padded decryption of 32 bytes in one update",
     KV_SYMM_SM4,
     "SM4-CBC",
     1,
     1,
     false,
     20,
     {32},
     {16},
     4},
    {"SM4 ECB padded decryption of 16 bytes writes at the end",
     KV_SYMM_SM4,
     "SM4-ECB",
     0,
     1,
     false,
     5,
     {16},
     {0},
     5},
    {"DES CBC unpadded in three chunks", KV_SYMM_DES, "DES-CBC", 1, 0, true, 24, {5, 11, 8}, {0, 16, 8}, 0},
    {"3DES ECB padded decryption in odd chunks",
     KV_SYMM_3DES_3KEY,
     "DES-EDE3-ECB",
     0,
     1,
     false,
     30,
     {3, 20, 9},
     {0, 16, 8},
     6},
    {"AES-128 CBC unpadded decryption",
     KV_SYMM_AES128,
     "AES-128-CBC",
     1,
     0,
     false,
     48,
     {17, 31},
     {16, 32},
     0},
};

TEST(StreamCipher, ChunkedRunsMatchOpenssl)
{
    std::mt19937 rng(12);
    for (const auto &c : kStreamCases) {
        uint32_t block = 0, keyLen = 0;
        ASSERT_EQ(KvSymmGetInfo(c.alg, &block, &keyLen), KV_OK);
        // The vector has 16 bytes even for ciphers with 8-byte blocks: init is told to take block
        // bytes of it and OpenSSL reads the cipher's own vector length, so both sides use the same
        // 8.
        Bytes key = kvtest::RandomBytes(rng, keyLen), iv = kvtest::RandomBytes(rng, 16);
        Bytes message = kvtest::RandomBytes(rng, c.messageLen);
        // OpenSSL encrypts in decryption rows too, so the ciphertext under test does not depend on
        // this library's own encryption.
        Bytes cipherText = OsslCipher(c.osslName, false, key, iv, message, c.padding != 0);
        const Bytes &input = c.encrypt ? message : cipherText;
        const Bytes &expect = c.encrypt ? cipherText : message;

        BlkSymmCipherCtxTag *ctx = nullptr;
        ASSERT_EQ(
            KvSymmCipherInit(7, c.alg, block, key.data(), keyLen, iv.data(), block, c.mode, c.padding, &ctx),
            KV_OK)
            << c.what;
        Bytes out;
        size_t off = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            // A new buffer and a restored length for each update, since the call overwrites len
            // with the bytes written and that would become the next capacity.
            Bytes buf(128);
            uint32_t len = static_cast<uint32_t>(buf.size());
            ASSERT_EQ(KvSymmCipherUpdate(ctx, c.encrypt, buf.data(), &len, input.data() + off, c.chunks[i]),
                      KV_OK)
                << c.what;
            EXPECT_EQ(len, c.updateOut[i]) << c.what << ", update " << i;
            out.insert(out.end(), buf.begin(), buf.begin() + len);
            off += c.chunks[i];
        }
        // Catches a table row whose chunks do not cover the input exactly; the 3DES row needs 3 +
        // 20 + 9 = 32.
        ASSERT_EQ(off, input.size()) << c.what;
        Bytes buf(64);
        uint32_t len = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(KvSymmCipherFinal(ctx, c.encrypt, buf.data(), &len), KV_OK) << c.what;
        EXPECT_EQ(len, c.finalOut) << c.what;
        out.insert(out.end(), buf.begin(), buf.begin() + len);
        EXPECT_EQ(out, expect) << c.what;
        KvSymmCipherRelease(ctx);

        // The one-shot form on a fresh context gives the same bytes.
        ASSERT_EQ(
            KvSymmCipherInit(7, c.alg, block, key.data(), keyLen, iv.data(), block, c.mode, c.padding, &ctx),
            KV_OK);
        // The extra block leaves room for padded encryption of whole blocks, where 32 bytes of
        // input become 48.
        Bytes whole(input.size() + block);
        len = static_cast<uint32_t>(whole.size());
        ASSERT_EQ(KvSymmCipherOperation(ctx, c.encrypt, whole.data(), &len, input.data(),
                                        static_cast<uint32_t>(input.size())),
                  KV_OK)
            << c.what;
        whole.resize(len);
        EXPECT_EQ(whole, expect) << c.what << " (one-shot)";
        KvSymmCipherRelease(ctx);
    }
}

// A context for SM4 ECB with the given padding and a key of zeros.
BlkSymmCipherCtxTag *Sm4Context(uint32_t padding)
{
    static const uint8_t key[16] = {0};
    BlkSymmCipherCtxTag *ctx = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns a pointer. ECB needs no vector, hence null with length 0.
    // The caller releases the context.
    EXPECT_EQ(KvSymmCipherInit(0, KV_SYMM_SM4, 16, key, 16, nullptr, 0, 0, padding, &ctx), KV_OK);
    return ctx;
}

// Decrypts one SM4-ECB block with padding through the stream (update and
// final) and through the one-shot call; both must agree.
struct PaddedResult {
    // Result of final or of the one-shot call; a failing update is reported as a test failure
    // instead.
    KvResult rv;
    // Plaintext without its padding, left empty when rv is not KV_OK.
    Bytes out;
};

// Works for any algorithm whose ECB mode the context supports; cipher must hold at least one whole
// block, because the check after a refusal subtracts block from its size.
PaddedResult DecryptPadded(uint32_t alg, uint32_t block, const Bytes &key, const Bytes &cipher, bool oneShot)
{
    BlkSymmCipherCtxTag *ctx = nullptr;
    EXPECT_EQ(KvSymmCipherInit(0, alg, block, key.data(), static_cast<uint32_t>(key.size()), nullptr, 0, 0, 1,
                               &ctx),
              KV_OK);
    // The filler value makes a write visible: a refused last block must leave its part of the
    // buffer at 0xA5.
    Bytes out(cipher.size(), 0xA5);
    uint32_t len = static_cast<uint32_t>(out.size());
    PaddedResult r;
    if (oneShot) {
        r.rv = KvSymmCipherOperation(ctx, 0, out.data(), &len, cipher.data(),
                                     static_cast<uint32_t>(cipher.size()));
    } else {
        EXPECT_EQ(
            KvSymmCipherUpdate(ctx, 0, out.data(), &len, cipher.data(), static_cast<uint32_t>(cipher.size())),
            KV_OK);
        // Final writes behind what update produced and gets only the remaining room. For 32 bytes
        // of SM4 with three bytes of padding, update gives 16, final gives 13 and the total
        // becomes 29.
        uint32_t head = len;
        len = static_cast<uint32_t>(out.size()) - head;
        r.rv = KvSymmCipherFinal(ctx, 0, out.data() + head, &len);
        len += head;
    }
    KvSymmCipherRelease(ctx);
    if (r.rv == KV_OK) {
        r.out.assign(out.begin(), out.begin() + len);
    } else {
        // Nothing of a refused last block is written.
        size_t untouched = cipher.size() - block;
        for (size_t i = untouched; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5) << "byte " << i;
    }
    return r;
}

// OpenSSL's answer for the same padded decryption; false when it refuses.
bool OsslDecryptPadded(const char *name, const Bytes &key, const Bytes &cipher, Bytes &plain)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Decryption may need up to a block more room than its input while it runs, so the buffer is
    // larger and is cut to the real length at the end.
    plain.assign(cipher.size() + 32, 0);
    int n = 0, m = 0;
    // OpenSSL pads by default, so EVP_DecryptFinal_ex is the step that rejects bad padding. The
    // chain stops at the first failure, and both objects are freed on either outcome.
    bool ok = EVP_DecryptInit_ex2(ctx, c, key.data(), nullptr, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    plain.resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok;
}

// The plaintext goes through plain ECB encryption, so its last block reaches the decryption
// exactly as written in the table. The refused rows place the wrong byte at different spots: with
// 040404 after CC only the farthest of the four claimed bytes is wrong, so a check of the last
// byte or of its neighbours alone would accept it.
TEST(StreamCipher, EveryPaddingByteIsChecked)
{
    struct {
        const char *what;
        const char *lastPlainBlock;
        KvResult rv;
        // Message bytes left in the last block only; the intact block before it adds 16 to the
        // expected output.
        uint32_t outLen;
    } cases[] = {
        {"one byte of padding", "00112233445566778899AABBCCDDEE01", KV_OK, 15},
        {"three bytes of padding", "00112233445566778899AABBCC030303", KV_OK, 13},
        {"a whole block of padding", "10101010101010101010101010101010", KV_OK, 0},
        {"last byte 3, the bytes before it differ", "00112233445566778899AABBCC070103", KV_ERR_INVALID_DATA,
         0},
        {"first padding byte differs", "00112233445566778899AABBCC040404", KV_ERR_INVALID_DATA, 0},
        {"last byte 0", "00112233445566778899AABBCCDDEE00", KV_ERR_INVALID_DATA, 0},
        {"last byte above the block length", "11111111111111111111111111111111", KV_ERR_INVALID_DATA, 0},
        {"last byte 0xFF", "00112233445566778899AABBCCDDEEFF", KV_ERR_INVALID_DATA, 0},
        {"16 claimed, one byte differs", "10101010101010101010101010100F10", KV_ERR_INVALID_DATA, 0},
    };
    const Bytes key = kvtest::FromHex("000102030405060708090A0B0C0D0E0F");
    for (const auto &c : cases) {
        for (bool oneShot : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (oneShot ? " (one-shot)" : " (stream)"));
            Bytes plain = kvtest::FromHex(std::string("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF") + c.lastPlainBlock);
            Bytes cipher(32);
            uint32_t len = 32;
            ASSERT_EQ(KvSymmEncEcb(KV_SYMM_SM4, key.data(), plain.data(), 32, cipher.data(), &len), KV_OK);
            PaddedResult r = DecryptPadded(KV_SYMM_SM4, 16, key, cipher, oneShot);
            EXPECT_EQ(r.rv, c.rv);
            if (c.rv == KV_OK) {
                EXPECT_EQ(r.out, Bytes(plain.begin(), plain.begin() + 16 + c.outLen));
            }
        }
    }
    // The block of the report, decrypted alone.
    PaddedResult r =
        DecryptPadded(KV_SYMM_SM4, 16, key, kvtest::FromHex("5A48B9D704B61FDD22B26E46ED2AEBAB"), false);
    EXPECT_EQ(r.rv, KV_ERR_INVALID_DATA);
}

// Random plaintexts with a valid padding and then one or more bytes of the
// padding area changed: the context accepts exactly what OpenSSL accepts.
TEST(StreamCipher, PaddingFaultsAgreeWithOpenssl)
{
    // DES-ECB lives in OpenSSL's legacy provider, and OsslDecryptPadded fetches its cipher without
    // loading that provider itself.
    kvtest::LoadLegacyProvider();
    struct {
        uint32_t alg, block;
        const char *name;
    } ciphers[] = {
        {KV_SYMM_SM4, 16, "SM4-ECB"}, {KV_SYMM_AES128, 16, "AES-128-ECB"}, {KV_SYMM_DES, 8, "DES-ECB"}};
    std::mt19937 rng(17);
    int refused = 0, accepted = 0;
    for (const auto &c : ciphers) {
        uint32_t blockLen = 0, keyLen = 0;
        ASSERT_EQ(KvSymmGetInfo(c.alg, &blockLen, &keyLen), KV_OK);
        for (int round = 0; round < 400; ++round) {
            Bytes key = kvtest::RandomBytes(rng, keyLen);
            uint32_t blocks = 1 + rng() % 3;
            Bytes plain = kvtest::RandomBytes(rng, blocks * c.block);
            // The padding length runs from 1 to a whole block, so a plaintext may consist of
            // padding alone.
            uint32_t pad = 1 + rng() % c.block;
            for (uint32_t i = 0; i < pad; ++i)
                plain[plain.size() - 1 - i] = static_cast<uint8_t>(pad);
            // Faults: none, a new last byte, or a change inside the padding.
            switch (rng() % 4) {
            case 0:
                break;
            case 1:
                // The new byte can still be valid, for instance 1, so the expected outcome is
                // taken from OpenSSL and not from the kind of fault.
                plain.back() = static_cast<uint8_t>(rng());
                break;
            case 2:
                // XOR with 1 to 255 is sure to change the byte; a zero mask would leave the
                // padding as it was.
                plain[plain.size() - 1 - rng() % pad] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            default:
                // Small values, 0 to 17 for 16-byte blocks, hit the limits of a valid padding
                // length on both sides. The position may lie before the padding, which then stays
                // valid.
                plain[plain.size() - 1 - rng() % c.block] = static_cast<uint8_t>(rng() % (c.block + 2));
                break;
            }
            Bytes cipher(plain.size());
            uint32_t len = static_cast<uint32_t>(cipher.size());
            ASSERT_EQ(KvSymmEncEcb(c.alg, key.data(), plain.data(), len, cipher.data(), &len), KV_OK);
            Bytes theirs;
            bool osslOk = OsslDecryptPadded(c.name, key, cipher, theirs);
            // Even rounds use the one-shot call and odd ones the stream, 200 of each per cipher.
            PaddedResult ours = DecryptPadded(c.alg, c.block, key, cipher, round % 2 == 0);
            ASSERT_EQ(ours.rv == KV_OK, osslOk) << c.name << " plaintext " << kvtest::ToHex(plain);
            if (osslOk) {
                EXPECT_EQ(ours.out, theirs);
                ++accepted;
            } else {
                EXPECT_EQ(ours.rv, KV_ERR_INVALID_DATA);
                ++refused;
            }
        }
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(refused, 200);
    EXPECT_GT(accepted, 200);
}

TEST(StreamCipher, BufferingSizeQueriesAndRefusals)
{
    uint8_t in[64] = {0}, out[64];
    uint32_t len = 64;
    // Without padding, bytes left over at the end are an error.
    BlkSymmCipherCtxTag *ctx = Sm4Context(0);
    ASSERT_EQ(KvSymmCipherUpdate(ctx, 0, out, &len, in, 3), KV_OK);
    EXPECT_EQ(len, 0u);
    // len is 0 here, yet the leftover 3 bytes are what must be reported, not a short buffer.
    EXPECT_EQ(KvSymmCipherFinal(ctx, 0, out, &len), KV_ERR_DATA_LENGTH);
    KvSymmCipherRelease(ctx);

    // A size query after 5 buffered bytes and 20 new ones answers 16 and buffers nothing.
    ctx = Sm4Context(0);
    len = 64;
    ASSERT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, in, 5), KV_OK);
    ASSERT_EQ(KvSymmCipherUpdate(ctx, 1, nullptr, &len, in, 20), KV_OK);
    EXPECT_EQ(len, 16u);
    len = 15;
    // The refusal must name the needed 16 bytes and take in none of the 20.
    EXPECT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, in, 20), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    len = 64;
    // Proves that neither the query nor the refusal kept input: 5 + 11 is exactly one block, while
    // 20 bytes kept by mistake would make 36 and write 32.
    ASSERT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, in, 11), KV_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, in, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvSymmCipherUpdate(ctx, 1, out, nullptr, in, 4), KV_ERR_PARAM);
    KvSymmCipherRelease(ctx);

    // Padded encryption final: size query and short output.
    ctx = Sm4Context(1);
    // Nothing was fed in, so final still owes a full block of padding.
    EXPECT_EQ(KvSymmCipherFinal(ctx, 1, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_EQ(KvSymmCipherFinal(ctx, 1, out, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    KvSymmCipherRelease(ctx);

    EXPECT_EQ(KvSymmCipherRelease(nullptr), KV_OK);
    EXPECT_EQ(KvSymmCipherFinal(nullptr, 1, out, &len), KV_ERR_PARAM);
}

TEST(StreamCipher, InitRefusals)
{
    // The vector has 65 bytes so that the row with a length just over the limit still points at
    // real memory.
    uint8_t key[64] = {0}, iv[65] = {0};
    BlkSymmCipherCtxTag *ctx = nullptr;
    struct {
        const char *what;
        uint32_t alg, block, keyLen, ivLen, mode;
        KvResult rv;
    } cases[] = {
        {"RC4", KV_SYMM_RC4, 1, 16, 0, 0, KV_ERR_NOT_SUPPORTED},
        {"unknown identifier", 3, 8, 8, 0, 0, KV_ERR_PARAM},
        {"AES-128 with a 24-byte key", KV_SYMM_AES128, 16, 24, 16, 0, KV_ERR_PARAM},
        {"SM4 with block length 8", KV_SYMM_SM4, 8, 16, 16, 0, KV_ERR_PARAM},
        {"block length above 64", KV_SYMM_SM4, 65, 16, 16, 0, KV_ERR_PARAM},
        {"vector above 64", KV_SYMM_SM4, 16, 16, 65, 1, KV_ERR_PARAM},
        {"mode 2", KV_SYMM_SM4, 16, 16, 16, 2, KV_ERR_PARAM},
        {"short vector is fine", KV_SYMM_SM4, 16, 16, 4, 1, KV_OK},
        {"5-byte RC4 is accepted", KV_SYMM_RC4_40, 1, 5, 0, 0, KV_OK},
    };
    for (const auto &c : cases) {
        // Cleared for each row so that a refused init cannot leave the previous row's released
        // context to be released again; releasing null is allowed.
        ctx = nullptr;
        EXPECT_EQ(KvSymmCipherInit(0, c.alg, c.block, key, c.keyLen, iv, c.ivLen, c.mode, 1, &ctx), c.rv)
            << c.what;
        KvSymmCipherRelease(ctx);
    }
    EXPECT_EQ(KvSymmCipherInit(0, KV_SYMM_SM4, 16, nullptr, 16, nullptr, 0, 0, 1, &ctx), KV_ERR_PARAM);
    EXPECT_EQ(KvSymmCipherInit(0, KV_SYMM_SM4, 16, key, 16, nullptr, 0, 0, 1, nullptr), KV_ERR_PARAM);

    // Every operation with an output on a 5-byte RC4 context is refused.
    ASSERT_EQ(KvSymmCipherInit(0, KV_SYMM_RC4_40, 1, key, 5, nullptr, 0, 0, 0, &ctx), KV_OK);
    uint8_t out[8];
    uint32_t len = 8;
    // Output room and input length are both sufficient, so the refusal comes from the context
    // itself and not from the sizes.
    EXPECT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, key, 8), KV_ERR_PARAM);
    len = 8;
    EXPECT_EQ(KvSymmCipherOperation(ctx, 1, out, &len, key, 8), KV_ERR_PARAM);
    KvSymmCipherRelease(ctx);
}

TEST(StreamCipher, OutputLengthQueries)
{
    // With 5 buffered and 20 new bytes there are 25: 16 before the end, 32 with padding at the
    // end, and an error without it. Padded decryption of 48 bytes answers 32 for the held block,
    // but a lone block answers 16 although an update writes 0 then, so the answer is room to
    // provide rather than an exact count.
    struct {
        uint32_t padding, buffered, inLen, final;
        bool encrypt;
        KvResult rv;
        uint32_t len;
    } cases[] = {
        {1, 5, 20, 0, true, KV_OK, 16},
        {1, 5, 20, 1, true, KV_OK, 32},
        {0, 5, 20, 1, true, KV_ERR_DATA_LENGTH, 0},
        {0, 5, 11, 1, true, KV_OK, 16},
        {1, 0, 48, 0, false, KV_OK, 32},
        {1, 0, 16, 0, false, KV_OK, 16},
        {0, 0, 48, 0, false, KV_OK, 48},
        {1, 5, 20, 1, false, KV_ERR_DATA_LENGTH, 0},
        {1, 5, 11, 1, false, KV_OK, 16},
    };
    for (const auto &c : cases) {
        BlkSymmCipherCtxTag *ctx = Sm4Context(c.padding);
        uint8_t in[16] = {0}, out[16];
        uint32_t len = 16;
        if (c.buffered > 0) {
            // Buffered with the encrypt flag in decryption rows too; 5 bytes are less than a
            // block, so no cipher operation has run when the length is asked for.
            ASSERT_EQ(KvSymmCipherUpdate(ctx, 1, out, &len, in, c.buffered), KV_OK);
        }
        len = 0;
        KvResult rv = c.encrypt ? KvSymCipherEncryptGetOutLen(ctx, &len, c.inLen, c.final)
                                : KvSymCipherDecryptGetOutLen(ctx, &len, c.inLen, c.final);
        EXPECT_EQ(rv, c.rv);
        if (rv == KV_OK) {
            EXPECT_EQ(len, c.len) << c.buffered << "+" << c.inLen << " final " << c.final;
        }
        KvSymmCipherRelease(ctx);
    }
    uint32_t len = 0;
    EXPECT_EQ(KvSymCipherEncryptGetOutLen(nullptr, &len, 1, 0), KV_ERR_PARAM);
}

TEST(StreamCipher, PaddingHelper)
{
    uint8_t in[5] = {1, 2, 3, 4, 5}, out[16];
    uint32_t len = 0;
    ASSERT_EQ(CipherPaddingPkcs5(8, in, 5, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 8u);
    // The failed call replaces 7 with the needed 8, and the next call relies on that value as its
    // capacity.
    len = 7;
    EXPECT_EQ(CipherPaddingPkcs5(8, in, 5, out, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
    ASSERT_EQ(CipherPaddingPkcs5(8, in, 5, out, &len), KV_OK);
    // 8 - 5 = 3 bytes are missing, so three bytes of value 3 follow the input.
    EXPECT_EQ(kvtest::ToHex(out, 8), "0102030405030303");
}

} // namespace
