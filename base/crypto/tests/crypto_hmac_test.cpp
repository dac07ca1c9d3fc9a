// HMAC: RFC 4231 vectors, every hash against OpenSSL's EVP_MAC (keys around
// the block length, data in chunks), size queries and refusals.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

namespace {

// Returns OpenSSL's HMAC as the reference value. Any failed step sets len to 0, so the result
// comes back empty and callers test for that before comparing. 64 bytes hold the longest digest
// used here, SHA-512's.
Bytes OsslHmac(const char *digest, const Bytes &key, const Bytes &data)
{
    kvtest::LoadLegacyProvider();
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // The length 0 makes OpenSSL take the string's own length, and the array must finish with
    // OSSL_PARAM_END because no count is passed.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_END};
    // An empty vector may return a null data(), and EVP_MAC_init reads a null key as no key
    // supplied. A dummy byte with length 0 sets a real empty key instead.
    static const uint8_t kEmpty[1] = {0};
    Bytes out(64);
    size_t len = 0;
    if (EVP_MAC_init(ctx, key.empty() ? kEmpty : key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
        len = 0;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(len);
    return out;
}

TEST(Hmac, Rfc4231Vectors)
{
    struct {
        uint32_t id;
        Bytes key;
        std::string data;
        const char *mac;
    } cases[] = {
        {KV_HASH_SHA256, Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {KV_HASH_SHA512, Bytes(20, 0x0b), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {KV_HASH_SHA256, Bytes({'J', 'e', 'f', 'e'}), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    for (const auto &c : cases) {
        uint8_t mac[64];
        // Capacity on entry, MAC length on return, so it is set afresh for each case.
        uint32_t len = sizeof mac;
        ASSERT_EQ(KvHmac(c.id, c.key.data(), static_cast<uint32_t>(c.key.size()),
                         reinterpret_cast<const uint8_t *>(c.data.data()),
                         static_cast<uint32_t>(c.data.size()), mac, &len),
                  KV_OK);
        EXPECT_EQ(ToHex(mac, len), c.mac) << c.data;
    }
}

TEST(Hmac, EveryHashMatchesOpensslInBothForms)
{
    // The block column only serves to pick key lengths. For SHA-3 it is the rate, 200 minus twice
    // the digest size: SHA3-224 gives 200 - 56 = 144.
    struct {
        uint32_t id;
        const char *name;
        uint32_t block;
    } hashes[] = {{KV_HASH_MD5, "MD5", 64},
                  {KV_HASH_SHA1, "SHA1", 64},
                  {KV_HASH_SHA256, "SHA256", 64},
                  {KV_HASH_SHA384, "SHA384", 128},
                  {KV_HASH_SHA512, "SHA512", 128},
                  {KV_HASH_SM3, "SM3", 64},
                  {KV_HASH_RIPEMD160, "RIPEMD160", 64},
                  {KV_HASH_SHA3_224, "SHA3-224", 144},
                  {KV_HASH_SHA3_256, "SHA3-256", 136},
                  {KV_HASH_SHA3_512, "SHA3-512", 72}};
    // A fixed seed gives the same keys and data on every run, so a failure can be repeated.
    std::mt19937 rng(21);
    // 200 is longer than the largest block here, 144, so two of the five lengths are over the
    // block size for each hash.
    for (const auto &h : hashes) {
        // Keys shorter than, equal to and longer than the block (the last are hashed first).
        for (uint32_t keyLen : {1u, 20u, h.block, h.block + 1, 200u}) {
            Bytes key = kvtest::RandomBytes(rng, keyLen), data = kvtest::RandomBytes(rng, 300);
            Bytes want = OsslHmac(h.name, key, data);
            ASSERT_FALSE(want.empty()) << h.name;

            uint8_t mac[64];
            uint32_t len = sizeof mac;
            ASSERT_EQ(KvHmac(h.id, key.data(), keyLen, data.data(), 300, mac, &len), KV_OK);
            EXPECT_EQ(ToHex(mac, len), ToHex(want)) << h.name << " key " << keyLen;

            // The same MAC through a context, with the 300 bytes cut into 7 + 200 + 93. The 7
            // leave a partly filled block, and the 200 then run past a block boundary for all
            // sizes listed.
            BlkHmacCtxTag *ctx = nullptr;
            ASSERT_EQ(KvHmacInit(h.id, nullptr, key.data(), keyLen, &ctx), KV_OK);
            ASSERT_EQ(KvHmacUpdate(ctx, data.data(), 7), KV_OK);
            ASSERT_EQ(KvHmacUpdate(ctx, data.data() + 7, 200), KV_OK);
            // The one-shot call left the MAC length here, so the full capacity is put back.
            len = sizeof mac;
            // Takes the last 93 bytes and writes the MAC in one call, in place of a separate
            // update and final.
            ASSERT_EQ(KvHmacOperation(ctx, data.data() + 207, 93, mac, &len), KV_OK);
            EXPECT_EQ(ToHex(mac, len), ToHex(want)) << h.name << " context, key " << keyLen;
            KvHmacRelease(ctx);
        }
    }
}

// HMAC replaces a key longer than the block by its digest and pads shorter ones with zeros. 65 is
// one byte over SHA-256's 64, so the key and its 32-byte digest must give the same MAC.
TEST(Hmac, LongKeyEqualsItsDigestAsKey)
{
    Bytes key(65, 0x77), data(10, 1);
    uint8_t digest[32], a[32], b[32];
    KvHashData(KV_HASH_SHA256, key.data(), 65, digest);
    uint32_t len = 32;
    ASSERT_EQ(KvHmac(KV_HASH_SHA256, key.data(), 65, data.data(), 10, a, &len), KV_OK);
    ASSERT_EQ(KvHmac(KV_HASH_SHA256, digest, 32, data.data(), 10, b, &len), KV_OK);
    EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

TEST(Hmac, SizeQueriesAndRefusals)
{
    Bytes key(16, 1), data(16, 2);
    uint8_t mac[64];
    // One byte short of SHA-256's 32. The refusal still reports the length needed.
    uint32_t len = 31;
    EXPECT_EQ(KvHmac(KV_HASH_SHA256, key.data(), 16, data.data(), 16, mac, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    // With a null output the call only reports the size, so a capacity of 0 is no error.
    len = 0;
    EXPECT_EQ(KvHmac(KV_HASH_SM3, key.data(), 16, data.data(), 16, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 32u);
    // len is 32 from the query above, enough for SM3, so these refusals come from the arguments
    // and not from the buffer size.
    EXPECT_EQ(KvHmac(KV_HASH_SM3, key.data(), 16, data.data(), 0, mac, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvHmac(KV_HASH_SM3, key.data(), 16, nullptr, 16, mac, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvHmac(0x80000099u, key.data(), 16, data.data(), 16, mac, &len), KV_ERR_PARAM);

    // A size query on the context leaves it unfinished.
    BlkHmacCtxTag *ctx = nullptr;
    ASSERT_EQ(KvHmacInit(KV_HASH_SM3, nullptr, key.data(), 16, &ctx), KV_OK);
    KvHmacUpdate(ctx, data.data(), 16);
    len = 0;
    ASSERT_EQ(KvHmacFinal(ctx, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 32u);
    // A buffer that is too small must not finish the context either: the next call, with 32 bytes,
    // still has to give the one-shot MAC.
    len = 31;
    EXPECT_EQ(KvHmacFinal(ctx, mac, &len), KV_ERR_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(KvHmacFinal(ctx, mac, &len), KV_OK);
    uint8_t oneShot[32];
    uint32_t oneLen = 32;
    KvHmac(KV_HASH_SM3, key.data(), 16, data.data(), 16, oneShot, &oneLen);
    EXPECT_EQ(ToHex(mac, 32), ToHex(oneShot, 32));
    KvHmacRelease(ctx);

    EXPECT_EQ(KvHmacRelease(nullptr), KV_OK);
    EXPECT_EQ(KvHmacInit(KV_HASH_SM3, nullptr, key.data(), 16, nullptr), KV_ERR_PARAM);
    // Cleared first, so that the last check shows that the refused calls stored no context.
    ctx = nullptr;
    EXPECT_EQ(KvHmacInit(KV_HASH_MD5_SHA1, nullptr, key.data(), 16, &ctx), KV_ERR_PARAM);
    EXPECT_EQ(KvHmacInit(KV_HASH_HELD_STATE, nullptr, key.data(), 16, &ctx), KV_ERR_PARAM);
    EXPECT_EQ(ctx, nullptr);
}

} // namespace
