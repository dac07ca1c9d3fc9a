// The block-level functions under their own names: MGF1, one RC2 block, one
// SM3 compression, the word byte swap, and the authentication blob's layout.
#include "crypto_test_util.h"
#include "kvbase.h"
#include "kvbase/kv_mgf1.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

// Builds the expected mask from OpenSSL's SHA-256 over the seed and a counter, then holds both
// names of the function to it. Length 33 needs a second digest for a single byte, and 100 takes
// four digests, 128 bytes, cut to 100.
TEST(BlockFunctions, Pkcs1Mgf1)
{
    const Bytes seed = FromHex("0102030405");
    for (uint32_t maskLen : {1u, 32u, 33u, 100u}) {
        Bytes want;
        for (uint32_t counter = 0; want.size() < maskLen; ++counter) {
            Bytes block = seed;
            // Appends the counter as four bytes, highest first: counter 1 adds 00 00 00 01.
            for (int shift = 24; shift >= 0; shift -= 8)
                block.push_back(static_cast<uint8_t>(counter >> shift));
            const Bytes digest = kvtest::OsslDigest("SHA256", block);
            want.insert(want.end(), digest.begin(), digest.end());
        }
        want.resize(maskLen);
        Bytes mask(maskLen), other(maskLen);
        ASSERT_EQ(PKCS1_MGF1(KV_HASH_SHA256, seed.data(), 5, mask.data(), maskLen), KV_OK);
        EXPECT_EQ(mask, want) << maskLen;
        ASSERT_EQ(KvPkcs1Mgf1(KV_HASH_SHA256, seed.data(), 5, other.data(), maskLen), KV_OK);
        EXPECT_EQ(other, want) << maskLen;
    }
    uint8_t mask[4];
    // A null seed with a nonzero length is refused.
    EXPECT_EQ(PKCS1_MGF1(KV_HASH_SHA256, nullptr, 4, mask, 4), KV_ERR_PARAM);
}

// libcrypto has a PKCS1_MGF1 of its own, which its OAEP code calls; ours
// must not take its place in this process.
TEST(BlockFunctions, OpensslOaepStillUsesItsOwnMgf1)
{
    // The bit count travels through variable arguments and is read as size_t, so the cast is
    // needed. 1024 bits make the 128-byte buffers below large enough.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(key, nullptr);
    // The parameter constructor wants a non-const char pointer, hence an array and not the literal
    // itself.
    char oaep[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, oaep, 0),
                                 OSSL_PARAM_END};
    const Bytes msg = FromHex("48656C6C6F");
    Bytes cipher(128), plain(128);
    size_t cipherLen = cipher.size(), plainLen = plain.size();
    EVP_PKEY_CTX *enc = EVP_PKEY_CTX_new(key, nullptr);
    // OAEP masks with MGF1 when encrypting and unmasks with it when decrypting, so the round trip
    // runs that code on both sides.
    ASSERT_EQ(EVP_PKEY_encrypt_init_ex(enc, params), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(enc, cipher.data(), &cipherLen, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX *dec = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init_ex(dec, params), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(dec, plain.data(), &plainLen, cipher.data(), cipherLen), 1);
    // Decryption lowers plainLen from the capacity 128 to the message's 5 bytes, and only those
    // are compared.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), msg);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_CTX_free(dec);
    EVP_PKEY_free(key);
}

// RFC 2268 vectors with 64 effective key bits (eight key bytes).
TEST(BlockFunctions, Rc2Block)
{
    const struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "278B27E42E2F0D49"},
        {"3000000000000000", "1000000000000001", "30649EDF9BE7D2C2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = FromHex(c.key), plain = FromHex(c.plain);
        // The expanded key has 64 entries, one uint32_t each, and serves both directions as well
        // as the ECB call.
        uint32_t schedule[64];
        ASSERT_EQ(KvRC2SetKey(key.data(), 8, schedule), KV_OK);
        uint32_t words[2];
        std::memcpy(words, plain.data(), 8); // little-endian words, bytes 0-3 and 4-7
        // Works in place: words now holds the ciphertext, which RC2_decrypt below takes back to
        // the plaintext.
        RC2_encrypt(words, schedule);
        Bytes out(8);
        std::memcpy(out.data(), words, 8);
        // Passing the expected hex through FromHex and ToHex removes any difference in letter
        // case.
        EXPECT_EQ(ToHex(out), ToHex(FromHex(c.cipher)));
        RC2_decrypt(words, schedule);
        std::memcpy(out.data(), words, 8);
        EXPECT_EQ(out, plain);
        // ECB over a single block has no chaining, so it must equal the bare block function.
        Bytes ecb(8);
        ASSERT_EQ(KvRC2EncEcb(schedule, plain.data(), 8, ecb.data()), KV_OK);
        EXPECT_EQ(ToHex(ecb), ToHex(FromHex(c.cipher)));
    }
}

// Fills the context's block by hand and compresses once, so neither the update nor the padding
// code is involved. SM3_init must come first, as the compression starts from the state it sets.
TEST(BlockFunctions, Sm3CompressOfOnePaddedBlock)
{
    BlkSm3KdfCtxTag ctx;
    SM3_init(&ctx);
    // "abc", 0x80, zeros, the bit length 24.
    std::memset(ctx.pu1Block, 0, 64);
    std::memcpy(ctx.pu1Block, "abc", 3);
    ctx.pu1Block[3] = 0x80;
    // SM3 ends its padding with a 64-bit big-endian bit length. 3 bytes are 24 bits, which fit in
    // the last byte.
    ctx.pu1Block[63] = 24;
    SM3_compress(&ctx);
    // The compression itself counts a whole block, 512 bits, whatever the message length written
    // in the padding.
    EXPECT_EQ(ctx.u8BitLen, 512u);
    Bytes digest(32);
    // Writes each state word highest byte first: b = 0 shifts by 24, b = 3 by 0. A first word of
    // 0x66C7F0F4 becomes 66 C7 F0 F4.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<uint8_t>(ctx.pu8State[i] >> (24 - 8 * b));
    EXPECT_EQ(ToHex(digest),
              ToHex(FromHex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0")));
}

TEST(BlockFunctions, BigEndianSwapsEachWord)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"00010203", "03020100"},
        {"0001020304050607", "0302010007060504"},
        {"00010203AABB", "03020100AABB"}, // a trailing partial word stays
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // out has to be filled before the in-place call below, which overwrites in.
        Bytes in = FromHex(c.in), out = in;
        BigEndian(in.data(), static_cast<uint32_t>(in.size()), out.data());
        EXPECT_EQ(ToHex(out), ToHex(FromHex(c.out)));
        BigEndian(in.data(), static_cast<uint32_t>(in.size()), in.data()); // in place, as SM3 calls it
        EXPECT_EQ(ToHex(in), ToHex(FromHex(c.out)));
    }
}

// The blob is an 8-byte head, the data, then a 56-byte tail. For 20 data bytes that is 8 + 20 + 56
// = 84, so a change to either struct's size breaks the layout.
TEST(BlockFunctions, AuthenticationBlobLayout)
{
    EXPECT_EQ(sizeof(BlkAuthParamTag), 8u);
    EXPECT_EQ(sizeof(BlkAuthParamCipherTag), 56u);
    const Bytes data(20, 0x5A);
    Bytes blob(84);
    // Goes in as the buffer's capacity and comes back as the bytes written. Success is 1 here, not
    // KV_OK.
    int32_t len = static_cast<int32_t>(blob.size());
    ASSERT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 20, blob.data(), &len), 1);
    ASSERT_EQ(len, 84);
    // Copied out with memcpy, since the blob is a plain byte array with no promise of alignment
    // for the structs.
    BlkAuthParamTag head;
    std::memcpy(&head, blob.data(), sizeof(head));
    EXPECT_EQ(head.u4DataTag, KV_AUTH_PARAM_DATA_TAG);
    EXPECT_EQ(head.u4DataLen, 20u);
    EXPECT_EQ(Bytes(blob.begin() + sizeof(head), blob.begin() + sizeof(head) + 20), data);
    BlkAuthParamCipherTag tail;
    // The tail starts at 8 + 20 = 28, straight after the data with no padding between.
    std::memcpy(&tail, blob.data() + sizeof(head) + 20, sizeof(tail));
    EXPECT_EQ(tail.u4CipherTag, KV_AUTH_PARAM_CIPHER_TAG);
    EXPECT_EQ(tail.u4CipherLen, KV_AUTH_PARAM_CIPHER_LEN);
    EXPECT_TRUE(SafeCommunication::VerifyAuthenticationParam(blob.data(), len));
}

} // namespace
