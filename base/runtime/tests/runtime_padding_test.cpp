/*
 * Checks KvPadding and KvPaddingRemove for every padding mode used here, through round trips,
 * exact byte layouts, refused arguments, malformed blocks and a comparison with OpenSSL. Data is
 * padded into a block and then stripped again, both into a separate buffer and in place. Failures
 * come in two kinds: KV_ERR_PARAM for unusable arguments or lengths, and KV_ERR_INVALID_DATA for a
 * block whose contents do not fit the mode. Filler bytes in the outputs show that a refused call
 * writes nothing.
 */
#include "kvbase.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives n consecutive byte values from first upward, wrapping after 0xFF: 256 bytes from 1 end in
// 0.
Bytes Seq(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// One case, with all lengths in bytes; paddedLen is both the size the query must report and the
// number of bytes written.
struct RoundTrip {
    uint32_t mode;
    uint32_t dataLen;
    uint32_t blockLen;
    uint32_t paddedLen;
};

// Every mode pads and unpads back to the data, into a separate buffer and
// in place.
TEST(Padding, RoundTripsEveryMode)
{
    // The rows sit on the limits of each mode. Type 1 needs three bytes besides the data, so 13
    // fit in 16 with no FF byte at all; type 2 needs eleven, so 5 fit in 16 and 117 in 128. PKCS7
    // adds a whole block when the data already fills one, turning 16 into 32, whereas ISO7816
    // leaves 16 as it is and grows only when the last block is partial, as with 17.
    const RoundTrip cases[] = {
        {KV_PAD_ZERO, 5, 16, 16},
        {KV_PAD_ZERO, 0, 8, 8},
        {KV_PAD_PKCS1_TYPE1, 13, 16, 16},
        {KV_PAD_PKCS1_TYPE1, 1, 4, 4},
        {KV_PAD_TYPE9, 20, 64, 64},
        {KV_PAD_PKCS1_TYPE2, 5, 16, 16},
        {KV_PAD_PKCS1_TYPE2, 117, 128, 128},
        {KV_PAD_PKCS7, 16, 16, 32},
        {KV_PAD_PKCS7, 0, 16, 16},
        {KV_PAD_PKCS7, 7, 8, 8},
        {KV_PAD_PKCS7, 3, 256, 256},
        {KV_PAD_ISO7816, 15, 16, 16},
        {KV_PAD_ISO7816, 16, 16, 16},
        {KV_PAD_ISO7816, 17, 16, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " L=" << c.dataLen << " B=" << c.blockLen);
        // Zero mode drops leading zeros, so its data starts non-zero.
        const Bytes data = Seq(c.dataLen, 0x11);
        uint32_t len = 0;
        // Without an output buffer the call only reports the padded size. Rows with no data also
        // show that an empty source is accepted in these modes.
        ASSERT_EQ(KvPadding(data.data(), c.dataLen, c.mode, c.blockLen, nullptr, &len), KV_OK);
        EXPECT_EQ(len, c.paddedLen);

        Bytes padded(c.paddedLen + 4, 0xEE);
        // The length is zero although a real buffer follows, and the call must still succeed:
        // KvPadding does not take it as capacity. The caller has to size the buffer from the query
        // first.
        len = 0;
        ASSERT_EQ(KvPadding(data.data(), c.dataLen, c.mode, c.blockLen, padded.data(), &len), KV_OK);
        ASSERT_EQ(len, c.paddedLen);
        EXPECT_EQ(padded[c.paddedLen], 0xEE) << "wrote past the padded length";

        Bytes inPlace(c.paddedLen);
        std::copy(data.begin(), data.end(), inPlace.begin());
        // Source and destination are the same memory. Modes that put their padding in front must
        // move the data to the end of the block without overwriting bytes they still need.
        ASSERT_EQ(KvPadding(inPlace.data(), c.dataLen, c.mode, c.blockLen, inPlace.data(), &len), KV_OK);
        // Type 2 fills with fresh random bytes, so two results differ; its in-place block is
        // checked only by removing the padding again below.
        if (c.mode != KV_PAD_PKCS1_TYPE2) {
            EXPECT_EQ(inPlace, Bytes(padded.begin(), padded.begin() + c.paddedLen));
        }

        Bytes out(c.paddedLen, 0);
        uint32_t outLen = static_cast<uint32_t>(out.size());
        ASSERT_EQ(KvPaddingRemove(padded.data(), c.paddedLen, c.mode, c.blockLen, out.data(), &outLen),
                  KV_OK);
        // Stops the test on a wrong length, since the next line uses it to build a range inside
        // the output.
        ASSERT_EQ(outLen, c.dataLen);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), data);

        outLen = c.paddedLen;
        // Removing in place has to shift the data down to the start of the buffer for the modes
        // with leading padding.
        ASSERT_EQ(KvPaddingRemove(inPlace.data(), c.paddedLen, c.mode, c.blockLen, inPlace.data(), &outLen),
                  KV_OK);
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + outLen), data);
    }
}

TEST(Padding, ExactBlockLayouts)
{
    struct Case {
        uint32_t mode;
        Bytes data;
        uint32_t blockLen;
        Bytes padded;
    };
    // Type 1 with one data byte in a block of 6 leaves 6 - 3 - 1 = 2 bytes of FF. PKCS7 writes the
    // pad count into each pad byte, so three bytes in a block of 4 get a single 1 and empty data
    // gets four 4s. ISO7816 writes 0x80 and then zeros, and empty data still yields a full block.
    const Case cases[] = {
        {KV_PAD_ZERO, {7, 8}, 4, {0, 0, 7, 8}},   {KV_PAD_PKCS1_TYPE1, {7}, 6, {0, 1, 0xFF, 0xFF, 0, 7}},
        {KV_PAD_TYPE9, {7}, 4, {0, 9, 0, 7}},     {KV_PAD_PKCS7, {7, 8, 9}, 4, {7, 8, 9, 1}},
        {KV_PAD_PKCS7, {}, 4, {4, 4, 4, 4}},      {KV_PAD_ISO7816, {7}, 4, {7, 0x80, 0, 0}},
        {KV_PAD_ISO7816, {}, 4, {0x80, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        Bytes out(c.padded.size());
        uint32_t len = 0;
        ASSERT_EQ(KvPadding(c.data.data(), static_cast<uint32_t>(c.data.size()), c.mode, c.blockLen,
                            out.data(), &len),
                  KV_OK);
        EXPECT_EQ(out, c.padded);
    }
    // Sixteen data bytes in a 16-byte block get a whole block of 0x10.
    Bytes out(32);
    uint32_t len = 0;
    // The temporary vector lives until the end of the whole statement, so its pointer stays valid
    // during the call.
    ASSERT_EQ(KvPadding(Seq(16).data(), 16, KV_PAD_PKCS7, 16, out.data(), &len), KV_OK);
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(16, 0x10));
    // With a 256-byte block a whole block of pad bytes holds 0x00.
    Bytes big(512, 0xEE);
    // The pad count 256 does not fit in a byte and is reduced to 0, which makes 256 the largest
    // block length this mode can take.
    ASSERT_EQ(KvPadding(Seq(256).data(), 256, KV_PAD_PKCS7, 256, big.data(), &len), KV_OK);
    EXPECT_EQ(len, 512u);
    EXPECT_EQ(Bytes(big.begin() + 256, big.end()), Bytes(256, 0x00));
}

TEST(Padding, Type2BlocksCarryNonZeroRandomBytes)
{
    Bytes a(64), b(64);
    uint32_t len = 0;
    const Bytes data = Seq(10);
    ASSERT_EQ(KvPadding(data.data(), 10, KV_PAD_PKCS1_TYPE2, 64, a.data(), &len), KV_OK);
    ASSERT_EQ(KvPadding(data.data(), 10, KV_PAD_PKCS1_TYPE2, 64, b.data(), &len), KV_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 2);
    // With 10 data bytes the separator sits at 64 - 11 = 53, so positions 2 to 52 hold the random
    // bytes. None may be zero, because removal takes a zero as the end of the padding and would
    // return too much data.
    for (size_t i = 2; i < 64 - 11; ++i)
        EXPECT_NE(a[i], 0) << i;
    EXPECT_EQ(a[64 - 11], 0);
}

TEST(Padding, RefusesBadArguments)
{
    struct Case {
        const char *name;
        uint32_t mode, dataLen, blockLen;
        bool nullSrc;
    };
    // Several rows miss a limit by one: 14 bytes plus the three of type 1 make 17 in a block of
    // 16, and 6 bytes under type 2 leave room for only 7 random ones. Block length 257 is refused
    // because a PKCS7 pad byte cannot express such counts.
    const Case cases[] = {
        {"unknown mode", 3, 4, 16, false},
        {"block length 0", KV_PAD_PKCS7, 4, 0, false},
        {"null source with data", KV_PAD_PKCS7, 4, 16, true},
        {"zero mode longer than block", KV_PAD_ZERO, 17, 16, false},
        {"type 1 without room", KV_PAD_PKCS1_TYPE1, 14, 16, false},
        {"type 1 empty data", KV_PAD_PKCS1_TYPE1, 0, 16, false},
        {"type 9 tiny block", KV_PAD_TYPE9, 1, 3, false},
        {"type 2 fewer than 8 random bytes", KV_PAD_PKCS1_TYPE2, 6, 16, false},
        {"pkcs7 block above 256", KV_PAD_PKCS7, 4, 257, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // At least one source byte is allocated so that the row with empty data still passes a
        // real pointer, leaving the zero length as the only reason to refuse it.
        Bytes src = Seq(c.dataLen ? c.dataLen : 1), out(600, 0xEE);
        uint32_t len = 0xABCD;
        EXPECT_EQ(
            KvPadding(c.nullSrc ? nullptr : src.data(), c.dataLen, c.mode, c.blockLen, out.data(), &len),
            KV_ERR_PARAM);
        // A refusal changes neither the length nor the output, so a caller must look at the result
        // code before using either.
        EXPECT_EQ(len, 0xABCDu);
        EXPECT_EQ(out, Bytes(600, 0xEE));
    }
    // At most block length - 11 bytes fit under type 2.
    Bytes out(16);
    uint32_t len = 0;
    // The counterpart of the refused row with 6 bytes: 5 leaves exactly eight random bytes.
    EXPECT_EQ(KvPadding(Seq(5).data(), 5, KV_PAD_PKCS1_TYPE2, 16, out.data(), &len), KV_OK);
}

TEST(PaddingRemove, RefusesMalformedBlocks)
{
    struct Case {
        const char *name;
        uint32_t mode;
        Bytes block;
        uint32_t blockLen;
        KvResult expected;
    };
    // Lengths that do not suit the block length are rejected as parameters before the contents
    // matter. For PKCS7 the last byte is the claimed count: 5 exceeds a block of 4, and {1, 3, 2,
    // 3} claims three bytes of 3 but holds a 2 among them. For ISO7816 the padding may span one
    // block at most, so a marker followed by seven zeros is too long for a block of 4.
    const Case cases[] = {
        {"unknown mode", 4, {0, 1, 0, 7}, 4, KV_ERR_PARAM},
        {"zero mode length not block", KV_PAD_ZERO, {0, 1, 2}, 4, KV_ERR_PARAM},
        {"type 1 block under 4", KV_PAD_PKCS1_TYPE1, {0, 1, 0}, 3, KV_ERR_PARAM},
        {"type 1 first byte", KV_PAD_PKCS1_TYPE1, {1, 1, 0xFF, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 1 wrong type", KV_PAD_PKCS1_TYPE1, {0, 2, 0xFF, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 1 non-FF in run", KV_PAD_PKCS1_TYPE1, {0, 1, 0xFE, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 1 no data after zero", KV_PAD_PKCS1_TYPE1, {0, 1, 0xFF, 0xFF, 0}, 5, KV_ERR_INVALID_DATA},
        {"type 1 no separator", KV_PAD_PKCS1_TYPE1, {0, 1, 0xFF, 0xFF, 0xFF}, 5, KV_ERR_INVALID_DATA},
        {"type 9 read as type 1", KV_PAD_PKCS1_TYPE1, {0, 9, 0xFF, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 2 first byte", KV_PAD_PKCS1_TYPE2, {1, 2, 5, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 2 wrong type", KV_PAD_PKCS1_TYPE2, {0, 1, 5, 0, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 2 only zero is last", KV_PAD_PKCS1_TYPE2, {0, 2, 5, 6, 0}, 5, KV_ERR_INVALID_DATA},
        {"type 2 no zero", KV_PAD_PKCS1_TYPE2, {0, 2, 5, 6, 7}, 5, KV_ERR_INVALID_DATA},
        {"type 2 length not block", KV_PAD_PKCS1_TYPE2, {0, 2, 5, 0, 7}, 6, KV_ERR_PARAM},
        // At least eight non-zero bytes must precede the separating zero.
        {"type 2 no padding string",
         KV_PAD_PKCS1_TYPE2,
         {0, 2, 0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x50, 0x51, 0x52},
         15,
         KV_ERR_INVALID_DATA},
        {"type 2 one padding byte",
         KV_PAD_PKCS1_TYPE2,
         {0, 2, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         12,
         KV_ERR_INVALID_DATA},
        {"type 2 seven padding bytes",
         KV_PAD_PKCS1_TYPE2,
         {0, 2, 9, 9, 9, 9, 9, 9, 9, 0, 7, 8},
         12,
         KV_ERR_INVALID_DATA},
        {"type 2 zero inside the first eight",
         KV_PAD_PKCS1_TYPE2,
         {0, 2, 9, 9, 9, 0, 9, 9, 9, 9, 9, 0, 7},
         13,
         KV_ERR_INVALID_DATA},
        {"pkcs7 last byte 0", KV_PAD_PKCS7, {1, 2, 3, 0}, 4, KV_ERR_INVALID_DATA},
        {"pkcs7 last byte above block", KV_PAD_PKCS7, {5, 5, 5, 5}, 4, KV_ERR_INVALID_DATA},
        {"pkcs7 uneven pad", KV_PAD_PKCS7, {1, 3, 2, 3}, 4, KV_ERR_INVALID_DATA},
        {"pkcs7 length not multiple", KV_PAD_PKCS7, {1, 2, 3, 1, 1}, 4, KV_ERR_PARAM},
        {"iso all zero", KV_PAD_ISO7816, {0, 0, 0, 0}, 4, KV_ERR_INVALID_DATA},
        {"iso more than a block of zeros",
         KV_PAD_ISO7816,
         {0x80, 0, 0, 0, 0, 0, 0, 0},
         4,
         KV_ERR_INVALID_DATA},
        {"iso length not multiple", KV_PAD_ISO7816, {1, 0x80, 0}, 4, KV_ERR_PARAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(16, 0xEE);
        // Room for the longest block in the table, which has 15 bytes, so no row can fail for lack
        // of space.
        uint32_t len = 16;
        EXPECT_EQ(KvPaddingRemove(c.block.data(), static_cast<uint32_t>(c.block.size()), c.mode, c.blockLen,
                                  out.data(), &len),
                  c.expected);
        // Nothing may reach the output before the whole block has been checked, otherwise a caller
        // could see part of a rejected message.
        EXPECT_EQ(out, Bytes(16, 0xEE)) << "output written on failure";
    }
    uint32_t len = 4;
    const uint8_t block[4] = {0, 1, 0, 7};
    // The bytes in block form a valid type 1 block with an empty FF run, so only the null source,
    // the zero length or the zero block length can cause these refusals.
    EXPECT_EQ(KvPaddingRemove(nullptr, 4, KV_PAD_PKCS1_TYPE1, 4, nullptr, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvPaddingRemove(block, 0, KV_PAD_PKCS1_TYPE1, 4, nullptr, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvPaddingRemove(block, 4, KV_PAD_PKCS1_TYPE1, 0, nullptr, &len), KV_ERR_PARAM);
}

TEST(PaddingRemove, AcceptedForms)
{
    struct Case {
        const char *name;
        uint32_t mode;
        Bytes block;
        Bytes data;
    };
    // Under type 2 the first zero after the padding ends it and later zeros belong to the data, so
    // nine 9s, 0, 0, 8 give {0, 8}. Zero mode cannot tell padding from leading zeros and returns
    // nothing for an all-zero block. ISO7816 returns the input whole when its last non-zero byte
    // is not 0x80, which matches how full blocks are padded without a marker.
    const Case cases[] = {
        {"type 1 empty FF run", KV_PAD_PKCS1_TYPE1, {0, 1, 0, 7, 8}, {7, 8}},
        {"type 2 eight padding bytes", KV_PAD_PKCS1_TYPE2, {0, 2, 9, 9, 9, 9, 9, 9, 9, 9, 0, 7, 8}, {7, 8}},
        {"type 2 data holds zeros", KV_PAD_PKCS1_TYPE2, {0, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 8}, {0, 8}},
        {"zero mode all zero", KV_PAD_ZERO, {0, 0, 0, 0}, {}},
        {"iso data without marker", KV_PAD_ISO7816, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"iso last non-zero not marker", KV_PAD_ISO7816, {1, 2, 0, 0}, {1, 2, 0, 0}},
        {"iso whole block of padding", KV_PAD_ISO7816, {1, 2, 3, 4, 0x80, 0, 0, 0}, {1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = static_cast<uint32_t>(c.block.size());
        Bytes out(n, 0xEE);
        uint32_t len = n;
        // ISO7816 input may span several blocks, so its rows use a block length of 4 even for 8
        // bytes. The other rows here consist of one block, whose length is the input length.
        ASSERT_EQ(
            KvPaddingRemove(c.block.data(), n, c.mode, c.mode == KV_PAD_ISO7816 ? 4 : n, out.data(), &len),
            KV_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.data);
    }
}

TEST(PaddingRemove, IsoMarkerUsesBufferReturn)
{
    const uint8_t block[8] = {1, 2, 3, 0x80, 0, 0, 0, 0};
    uint8_t out[3];
    uint32_t len = 0;
    // The marker at index 3 leaves three data bytes. The null buffer makes this a size query, and
    // the later call with capacity 2 fails but stores 3 again.
    EXPECT_EQ(KvPaddingRemove(block, 8, KV_PAD_ISO7816, 8, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 3u);
    len = 2;
    EXPECT_EQ(KvPaddingRemove(block, 8, KV_PAD_ISO7816, 8, out, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(KvPaddingRemove(block, 8, KV_PAD_ISO7816, 8, out, nullptr), KV_ERR_PARAM);
    // Other modes need neither output nor length.
    const uint8_t pkcs7[4] = {9, 3, 3, 3};
    // Called this way, the function only tells whether the padding is well formed.
    EXPECT_EQ(KvPaddingRemove(pkcs7, 4, KV_PAD_PKCS7, 4, nullptr, nullptr), KV_OK);
}

// Type 2 blocks with random faults in the header and the padding string,
// wrapped in an RSA encryption without padding: KvPaddingRemove accepts a
// block exactly when OpenSSL's PKCS#1 v1.5 decryption does, with the same data.
TEST(PaddingRemove, Type2AgreesWithOpensslOnRandomFaults)
{
    // A 1024-bit key has a 128-byte modulus, which matches the block size k used below.
    EVP_PKEY *key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    const uint32_t k = 128;
    // The fixed seed repeats the same blocks in every run, although the key is new each time.
    std::mt19937 rng(2);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 600; ++round) {
        Bytes block(k);
        // Starts with no zero anywhere, so the only zeros are those placed on purpose below.
        for (auto &b : block)
            b = static_cast<uint8_t>(1 + rng() % 255);
        block[0] = 0;
        block[1] = 2;
        // The separating zero after 0..15 padding bytes (or near the end).
        uint32_t zeroAt = round % 7 == 0 ? k - 1 - rng() % 3 : 2 + rng() % 16;
        block[zeroAt] = 0;
        if (rng() % 4 == 0)
            block[2 + rng() % 12] = 0; // a second zero early on
        // One round in four, on average, lands in a fault case; the rest keep the header and zeros
        // set above.
        switch (rng() % 12) {
        case 0:
            block[1] = static_cast<uint8_t>(rng());
            break;
        case 1:
            block[0] = static_cast<uint8_t>(1 + rng() % 0x20); // still below the modulus
            break;
        case 2:
            for (uint32_t i = 2; i < k; ++i)
                block[i] |= 1; // no zero at all
            break;
        default:
            break;
        }
        // A block starting with a non-zero byte may exceed the modulus.
        Bytes cipher(k);
        size_t cipherLen = k;
        EVP_PKEY_CTX *enc = EVP_PKEY_CTX_new(key, nullptr);
        // Encryption without padding takes the block as a plain number, so decrypting gives back
        // the very same bytes and both sides judge one block.
        bool encrypted = EVP_PKEY_encrypt_init(enc) == 1 &&
                         EVP_PKEY_CTX_set_rsa_padding(enc, RSA_NO_PADDING) == 1 &&
                         EVP_PKEY_encrypt(enc, cipher.data(), &cipherLen, block.data(), k) == 1;
        EVP_PKEY_CTX_free(enc);
        // With no ciphertext there is nothing to compare, so the round counts neither as accepted
        // nor as refused.
        if (!encrypted)
            continue;

        Bytes theirs(k);
        size_t theirLen = k;
        EVP_PKEY_CTX *dec = EVP_PKEY_CTX_new(key, nullptr);
        bool osslOk =
            EVP_PKEY_decrypt_init(dec) == 1 && EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
        // With implicit rejection on, OpenSSL answers bad padding with a made-up message instead
        // of an error, and every faulty block would look accepted. Setting the parameter to 0
        // brings the error back; it must follow the decrypt initialisation.
        unsigned int explicitRejection = 0;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &explicitRejection),
            OSSL_PARAM_END};
        osslOk = osslOk && EVP_PKEY_CTX_set_params(dec, params) == 1;
#endif
        osslOk = osslOk && EVP_PKEY_decrypt(dec, theirs.data(), &theirLen, cipher.data(), cipherLen) == 1;
        EVP_PKEY_CTX_free(dec);
        // OpenSSL accepts an empty message; this library wants data after the zero.
        if (osslOk && theirLen == 0)
            osslOk = false;

        Bytes ours(k, 0xEE);
        uint32_t ourLen = k;
        // Works on the plain block directly, since this function only strips padding and does no
        // RSA itself.
        KvResult rv = KvPaddingRemove(block.data(), k, KV_PAD_PKCS1_TYPE2, k, ours.data(), &ourLen);
        SCOPED_TRACE(testing::Message() << "round " << round << " zero at " << zeroAt);
        ASSERT_EQ(rv == KV_OK, osslOk);
        if (osslOk) {
            EXPECT_EQ(Bytes(ours.begin(), ours.begin() + ourLen),
                      Bytes(theirs.begin(), theirs.begin() + theirLen));
            ++accepted;
        } else {
            // A refusal must be about the contents, as the lengths are right in every round, and
            // it must leave the output untouched.
            EXPECT_EQ(rv, KV_ERR_INVALID_DATA);
            EXPECT_EQ(ours, Bytes(k, 0xEE));
            ++refused;
        }
    }
    EVP_PKEY_free(key);
    // Guards against a comparison that proves little because nearly all rounds went the same way.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

} // namespace
