// Hash interface: every hash against OpenSSL on random chunking, chaining
// states moved between contexts, the Keccak variants, lengths and errors.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

namespace {

// Compares the hash interface with OpenSSL where a counterpart exists, and with known answers or
// its own second path for the Keccak variants. A context is initialised, updated, finalised and
// then released, and that order recurs throughout; the midstate tests break it in the middle to
// export a chaining state and resume elsewhere. kHashes holds the expected lengths and drives the
// broad loops. Further tests cover the identifier that only stores bytes, the DigestInfo prefixes,
// argument errors and the table of symmetric cipher lengths.
struct HashCase {
    uint32_t id;
    const char *osslName; // NULL: no OpenSSL counterpart
    uint32_t block, state, digest;
};

// The state can be longer than the digest: SHA-384 carries the full 64 bytes, and the Keccak
// family carries all 200. For that family the block is the rate, 200 minus twice the digest
// length, so a 32-byte digest gives 136.
const HashCase kHashes[] = {
    {KV_HASH_MD5, "MD5", 64, 16, 16},
    {KV_HASH_SHA1, "SHA1", 64, 20, 20},
    {KV_HASH_SHA256, "SHA256", 64, 32, 32},
    {KV_HASH_SHA384, "SHA384", 128, 64, 48},
    {KV_HASH_SHA512, "SHA512", 128, 64, 64},
    {KV_HASH_SM3, "SM3", 64, 32, 32},
    {KV_HASH_RIPEMD160, "RIPEMD160", 64, 20, 20},
    {KV_HASH_SHA3_224, "SHA3-224", 144, 200, 28},
    {KV_HASH_SHA3_256, "SHA3-256", 136, 200, 32},
    {KV_HASH_SHA3_384, "SHA3-384", 104, 200, 48},
    {KV_HASH_SHA3_512, "SHA3-512", 72, 200, 64},
    {KV_HASH_KECCAK_224, nullptr, 144, 200, 28},
    {KV_HASH_KECCAK_256, nullptr, 136, 200, 32},
    {KV_HASH_KECCAK_384, nullptr, 104, 200, 48},
    {KV_HASH_KECCAK_512, nullptr, 72, 200, 64},
};

// Feeds a message in random pieces, so input gets buffered, completes a block and spans blocks at
// varying offsets. An empty message makes no update call at all. The generator is shared with the
// caller and advances here, so the calls made before affect the pieces used.
Bytes HashInChunks(uint32_t id, const Bytes &m, std::mt19937 &rng)
{
    BlkHashCtxTag *ctx = nullptr;
    EXPECT_EQ(KvHashInit(&ctx, nullptr, id), KV_OK);
    size_t off = 0;
    while (off < m.size()) {
        // Pieces have 1 to 150 bytes, capped by what is left, so some exceed even the widest block
        // of 144.
        size_t n = std::min<size_t>(1 + rng() % 150, m.size() - off);
        EXPECT_EQ(KvHashUpdate(ctx, m.data() + off, static_cast<uint32_t>(n)), KV_OK);
        off += n;
    }
    // 64 bytes is the longest digest here; the buffer is cut to the real length once the context
    // has supplied it.
    Bytes out(64);
    uint32_t digest = 0;
    KvHashGetInfo(ctx, nullptr, nullptr, &digest);
    EXPECT_EQ(KvHashFinal(ctx, out.data()), KV_OK);
    KvHashRelease(ctx);
    out.resize(digest);
    return out;
}

TEST(HashInterface, EveryHashMatchesOpensslOnRandomChunks)
{
    // A fixed seed makes messages and pieces the same on repeated runs.
    std::mt19937 rng(1);
    for (const auto &h : kHashes) {
        if (h.osslName == nullptr)
            continue;
        // Lengths around both padding edges of 64- and 128-byte blocks and the SHA-3 rates.
        for (size_t len :
             {1, 55, 56, 63, 64, 71, 72, 103, 111, 112, 127, 128, 135, 136, 143, 144, 1000, 3333}) {
            // With 64-byte blocks, 55 bytes plus one padding byte and the 8-byte length just fill
            // a block, and 56 spill into a second. With 128-byte blocks the length field has 16
            // bytes, so the same edge lies between 111 and 112.
            Bytes m = kvtest::RandomBytes(rng, len);
            Bytes want = kvtest::OsslDigest(h.osslName, m);
            ASSERT_EQ(want.size(), h.digest) << h.osslName;
            EXPECT_EQ(ToHex(HashInChunks(h.id, m, rng)), ToHex(want)) << h.osslName << " len " << len;
            Bytes oneShot(64);
            // The one-shot call returns the digest length, not a result code, so success here is
            // the expected length.
            EXPECT_EQ(KvHashData(h.id, m.data(), static_cast<uint32_t>(len), oneShot.data()), h.digest);
            oneShot.resize(h.digest);
            EXPECT_EQ(oneShot, want) << h.osslName << " one-shot, len " << len;
        }
    }
}

TEST(HashInterface, KeccakKnownAnswersAndPadding)
{
    // Fixed digests are used because the original Keccak padding has no OpenSSL counterpart in the
    // table above.
    struct {
        uint32_t id;
        std::string message;
        const char *digest;
    } cases[] = {
        {KV_HASH_KECCAK_256, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {KV_HASH_KECCAK_256, "abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {KV_HASH_KECCAK_512, "",
         "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
         "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e"},
    };
    for (const auto &c : cases) {
        BlkHashCtxTag *ctx = nullptr;
        ASSERT_EQ(KvHashInit(&ctx, nullptr, c.id), KV_OK);
        // For the empty message Final directly follows Init. This is the way to hash nothing,
        // since the one-shot call returns 0 for a zero length.
        if (!c.message.empty())
            KvHashUpdate(ctx, reinterpret_cast<const uint8_t *>(c.message.data()),
                         static_cast<uint32_t>(c.message.size()));
        uint8_t out[64];
        uint32_t digest = 0;
        KvHashGetInfo(ctx, nullptr, nullptr, &digest);
        ASSERT_EQ(KvHashFinal(ctx, out), KV_OK);
        KvHashRelease(ctx);
        EXPECT_EQ(ToHex(out, digest), c.digest) << c.message;
    }
    // Keccak and SHA-3 of one message differ only by the padding byte.
    uint8_t m[135] = {0};
    uint8_t keccak[32], sha3[32];
    // With 135 bytes in a 136-byte rate, the single free byte carries the whole padding: 0x81 for
    // Keccak and 0x86 for SHA-3.
    KvHashData(KV_HASH_KECCAK_256, m, sizeof m, keccak);
    KvHashData(KV_HASH_SHA3_256, m, sizeof m, sha3);
    EXPECT_NE(ToHex(keccak, 32), ToHex(sha3, 32));
}

TEST(HashInterface, KeccakSingleFreeRateByteGetsBothPaddingBits)
{
    // 135 bytes leave one byte of the 136-byte rate: it becomes 0x01 | 0x80 = 0x81.
    // Hashing the 135 bytes must equal absorbing the block with 0x81 appended and
    // squeezing the raw state, which a chaining-state export exposes.
    Bytes m(135, 0x42);
    uint8_t viaFinal[32];
    KvHashData(KV_HASH_KECCAK_256, m.data(), 135, viaFinal);
    Bytes padded = m;
    padded.push_back(0x81);
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_KECCAK_256), KV_OK);
    // Absorb 136 bytes: a full block, permuted; the lanes are then the output state.
    KvHashUpdate(ctx, padded.data(), 136);
    uint8_t state[200];
    uint32_t count = 0;
    // The state is read without calling Final, which would absorb another padding block. The
    // permuted state then begins with the 32 bytes that squeezing would output.
    ASSERT_EQ(KvHashGetMidValue(ctx, state, &count), KV_OK);
    KvHashRelease(ctx);
    EXPECT_EQ(count, 136u);
    EXPECT_EQ(ToHex(state, 32), ToHex(viaFinal, 32));
}

TEST(HashInterface, ChainingStateMovesToAFreshContextAtABlockBoundary)
{
    std::mt19937 rng(2);
    for (const auto &h : kHashes) {
        // Three blocks and 17 bytes leave full blocks as well as a partial one after the cut at
        // two blocks. For SHA-256 that is 209 bytes, cut at 128 with 81 still to come.
        Bytes m = kvtest::RandomBytes(rng, h.block * 3 + 17);
        uint8_t whole[64];
        ASSERT_EQ(KvHashData(h.id, m.data(), static_cast<uint32_t>(m.size()), whole), h.digest);

        BlkHashCtxTag *first = nullptr;
        ASSERT_EQ(KvHashInit(&first, nullptr, h.id), KV_OK);
        // Stops on a block boundary, so no bytes sit in the buffer and the exported state is
        // complete for all the hashes.
        KvHashUpdate(first, m.data(), h.block * 2);
        Bytes state(h.state);
        uint32_t count = 0;
        ASSERT_EQ(KvHashGetMidValue(first, state.data(), &count), KV_OK);
        // The count is in bytes, which is why it can serve directly as the offset into the message
        // below.
        EXPECT_EQ(count, h.block * 2) << std::hex << h.id;
        // The exporting context continues from the exported state too.
        KvHashUpdate(first, m.data() + count, static_cast<uint32_t>(m.size() - count));
        uint8_t continued[64];
        ASSERT_EQ(KvHashFinal(first, continued), KV_OK);
        KvHashRelease(first);

        BlkHashCtxTag *second = nullptr;
        ASSERT_EQ(KvHashInit(&second, nullptr, h.id), KV_OK);
        // The count must travel with the state, because the Merkle-Damgard hashes put the total
        // length into their padding. With 0 instead of 128, SHA-256 would end in a different
        // digest.
        ASSERT_EQ(KvHashSetMidValue(second, state.data(), count), KV_OK);
        KvHashUpdate(second, m.data() + count, static_cast<uint32_t>(m.size() - count));
        uint8_t moved[64];
        ASSERT_EQ(KvHashFinal(second, moved), KV_OK);
        KvHashRelease(second);

        EXPECT_EQ(ToHex(moved, h.digest), ToHex(whole, h.digest)) << std::hex << h.id;
        EXPECT_EQ(ToHex(continued, h.digest), ToHex(whole, h.digest)) << std::hex << h.id;
    }
}

TEST(HashInterface, ExportOffABlockBoundary)
{
    // SHA-3 and Keccak export exactly anywhere; the Merkle-Damgard hashes keep
    // the count and continue as if the buffered bytes had been zeros.
    struct {
        uint32_t id;
        bool exact;
    } cases[] = {{KV_HASH_SHA3_256, true},  {KV_HASH_KECCAK_512, true}, {KV_HASH_MD5, false},
                 {KV_HASH_SHA1, false},     {KV_HASH_SHA256, false},    {KV_HASH_SHA512, false},
                 {KV_HASH_RIPEMD160, false}};
    std::mt19937 rng(6);
    Bytes m = kvtest::RandomBytes(rng, 300);
    for (const auto &c : cases) {
        uint32_t block = 0, stateLen = 0, digest = 0;
        ASSERT_EQ(KvHashGetParam(c.id, &block, &stateLen, &digest), KV_OK);
        // Six bytes past the first block stay unprocessed at the export. For SHA-256 the cut is at
        // 70, and bytes 64 to 69 are not part of the chaining value. A sponge has its input mixed
        // into the state already.
        const uint32_t cut = block + 6;
        BlkHashCtxTag *ctx = nullptr;
        ASSERT_EQ(KvHashInit(&ctx, nullptr, c.id), KV_OK);
        KvHashUpdate(ctx, m.data(), cut);
        Bytes state(stateLen);
        uint32_t count = 0;
        ASSERT_EQ(KvHashGetMidValue(ctx, state.data(), &count), KV_OK);
        EXPECT_EQ(count, cut);
        KvHashRelease(ctx);

        ASSERT_EQ(KvHashInit(&ctx, nullptr, c.id), KV_OK);
        // The count is off a block boundary, so the new context resumes at position 6 of the
        // second block, not at its start.
        KvHashSetMidValue(ctx, state.data(), count);
        KvHashUpdate(ctx, m.data() + cut, static_cast<uint32_t>(m.size() - cut));
        uint8_t got[64], want[64];
        KvHashFinal(ctx, got);
        KvHashRelease(ctx);

        Bytes expect = m;
        // Rebuilds the message the resumed context has in effect hashed: the same length, with the
        // bytes from the block boundary to the cut set to zero.
        if (!c.exact)
            std::fill(expect.begin() + block, expect.begin() + cut, 0);
        KvHashData(c.id, expect.data(), static_cast<uint32_t>(expect.size()), want);
        EXPECT_EQ(ToHex(got, digest), ToHex(want, digest)) << std::hex << c.id;
    }
}

TEST(HashInterface, StateGivenAtInitRestartsTheLengthCount)
{
    // SHA-256 state after one block, loaded at init: the digest's length field
    // counts only the bytes hashed afterwards.
    Bytes block(64, 0x11), tail = {1, 2, 3};
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_SHA256), KV_OK);
    KvHashUpdate(ctx, block.data(), 64);
    uint8_t state[32];
    uint32_t count = 0;
    KvHashGetMidValue(ctx, state, &count);
    KvHashRelease(ctx);

    // Giving a state to Init must act like setting it with a count of 0. The three tail bytes then
    // give a length field of 24 bits, not the 536 bits of all 67 bytes, so the digest is not that
    // of block and tail together.
    BlkHashCtxTag *fromInit = nullptr, *fromSet = nullptr;
    ASSERT_EQ(KvHashInit(&fromInit, state, KV_HASH_SHA256), KV_OK);
    ASSERT_EQ(KvHashInit(&fromSet, nullptr, KV_HASH_SHA256), KV_OK);
    KvHashSetMidValue(fromSet, state, 0);
    uint8_t a[32], b[32];
    KvHashUpdate(fromInit, tail.data(), 3);
    KvHashUpdate(fromSet, tail.data(), 3);
    KvHashFinal(fromInit, a);
    KvHashFinal(fromSet, b);
    KvHashRelease(fromInit);
    KvHashRelease(fromSet);
    EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

TEST(HashInterface, LengthsOfEveryIdentifier)
{
    for (const auto &h : kHashes) {
        uint32_t block = 0, state = 0, digest = 0;
        ASSERT_EQ(KvHashGetParam(h.id, &block, &state, &digest), KV_OK);
        EXPECT_EQ(block, h.block);
        EXPECT_EQ(state, h.state);
        EXPECT_EQ(digest, h.digest);
    }
    uint32_t block = 0, state = 1, digest = 1;
    // The pair of MD5 and SHA-1 reports 16 + 20 = 36 bytes, although a context of this kind
    // refuses to hash. The held state reports no state or digest length here, because these depend
    // on what a context has been given.
    ASSERT_EQ(KvHashGetParam(KV_HASH_MD5_SHA1, &block, &state, &digest), KV_OK);
    EXPECT_EQ(digest, 36u);
    ASSERT_EQ(KvHashGetParam(KV_HASH_HELD_STATE, &block, &state, &digest), KV_OK);
    EXPECT_EQ(block, 64u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(digest, 0u);
    // An unknown identifier is a parameter error; there is no zero length to test for, unlike the
    // curve lookups.
    EXPECT_EQ(KvHashGetParam(0x80000011u, &block, &state, &digest), KV_ERR_PARAM);
    EXPECT_EQ(KvHashGetParam(0x00000003u, &block, &state, &digest), KV_ERR_PARAM);
}

TEST(HashInterface, CapacityCheckedExport)
{
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_SHA384), KV_OK);
    uint8_t buf[64];
    // The length goes in as the buffer's capacity and comes back as the size needed. The odd count
    // of 99 shows that a refused call leaves the count untouched.
    uint32_t len = 48, count = 99;
    // A buffer sized by the digest is too small for SHA-384's 64-byte state.
    EXPECT_EQ(KvHashGetMidValueChecked(ctx, buf, &len, &count), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(count, 99u);
    len = 0;
    // A null buffer asks only for the size, so a capacity of 0 is no error. The returned 64 then
    // serves as the capacity for the real export.
    EXPECT_EQ(KvHashGetMidValueChecked(ctx, nullptr, &len, nullptr), KV_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(KvHashGetMidValueChecked(ctx, buf, &len, &count), KV_OK);
    // Nothing has been hashed yet, so the state exported is the initial one and the count is zero.
    EXPECT_EQ(count, 0u);
    KvHashRelease(ctx);
}

TEST(HashInterface, CallerHeldState)
{
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_HELD_STATE), KV_OK);
    // For this identifier the context merely stores bytes, and the count argument gives their
    // number. 716 is the most it takes; one more is a length error.
    Bytes state(717, 0x5A);
    EXPECT_EQ(KvHashSetMidValue(ctx, state.data(), 717), KV_ERR_DATA_LENGTH);
    ASSERT_EQ(KvHashSetMidValue(ctx, state.data(), 716), KV_OK);
    uint32_t block = 0, stateLen = 0, digest = 0;
    ASSERT_EQ(KvHashGetInfo(ctx, &block, &stateLen, &digest), KV_OK);
    // Both lengths now follow the stored data, whereas the lookup by identifier alone gives zeros.
    EXPECT_EQ(stateLen, 716u);
    EXPECT_EQ(digest, 716u);
    Bytes out(716);
    // Here the count is also read as the capacity of the buffer, so it must be set before the call
    // and may not be null. A value that is too small is replaced by the size needed.
    uint32_t len = 715;
    EXPECT_EQ(KvHashGetMidValue(ctx, out.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 716u);
    EXPECT_EQ(KvHashGetMidValue(ctx, out.data(), nullptr), KV_ERR_PARAM);
    len = 716;
    ASSERT_EQ(KvHashGetMidValue(ctx, out.data(), &len), KV_OK);
    EXPECT_EQ(Bytes(state.begin(), state.begin() + 716), out);
    uint8_t b = 0;
    // Hashing calls are refused, since there is no algorithm behind the stored bytes.
    EXPECT_EQ(KvHashUpdate(ctx, &b, 1), KV_ERR_PARAM);
    EXPECT_EQ(KvHashFinal(ctx, out.data()), KV_ERR_PARAM);
    KvHashRelease(ctx);
}

TEST(HashInterface, ArgumentAndIdentifierErrors)
{
    uint8_t data[4] = {1, 2, 3, 4}, out[64];
    BlkHashCtxTag *ctx = nullptr;
    EXPECT_EQ(KvHashInit(nullptr, nullptr, KV_HASH_SM3), KV_ERR_PARAM);
    EXPECT_EQ(KvHashInit(&ctx, nullptr, 0x80000000u), KV_ERR_PARAM);
    // This identifier takes no starting state. Without one a context opens normally, but update,
    // export and import are then all refused.
    EXPECT_EQ(KvHashInit(&ctx, data, KV_HASH_MD5_SHA1), KV_ERR_PARAM);
    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_MD5_SHA1), KV_OK);
    EXPECT_EQ(KvHashUpdate(ctx, data, 4), KV_ERR_PARAM);
    EXPECT_EQ(KvHashGetMidValue(ctx, out, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvHashSetMidValue(ctx, out, 0), KV_ERR_PARAM);
    KvHashRelease(ctx);

    ASSERT_EQ(KvHashInit(&ctx, nullptr, KV_HASH_SM3), KV_OK);
    // A null pointer is refused even with length zero, while a valid pointer with length zero
    // succeeds and adds nothing.
    EXPECT_EQ(KvHashUpdate(ctx, nullptr, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvHashUpdate(ctx, data, 0), KV_OK);
    EXPECT_EQ(KvHashFinal(ctx, nullptr), KV_ERR_PARAM);
    uint32_t id = 0;
    EXPECT_EQ(KvHashGetAlgId(ctx, &id), KV_OK);
    EXPECT_EQ(id, KV_HASH_SM3);
    EXPECT_EQ(KvHashGetAlgId(ctx, nullptr), KV_ERR_PARAM);
    KvHashRelease(ctx);
    EXPECT_EQ(KvHashRelease(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvHashGetInfo(nullptr, nullptr, nullptr, nullptr), KV_ERR_PARAM);

    // The one-shot call has no result code, so 0 stands for failure, whether the cause is the
    // identifier, an empty message or a null pointer.
    EXPECT_EQ(KvHashData(KV_HASH_MD5_SHA1, data, 4, out), 0u);
    EXPECT_EQ(KvHashData(KV_HASH_HELD_STATE, data, 4, out), 0u);
    EXPECT_EQ(KvHashData(KV_HASH_SM3, data, 0, out), 0u);
    EXPECT_EQ(KvHashData(KV_HASH_SM3, nullptr, 4, out), 0u);
}

TEST(HashInterface, DigestInfoPrefixes)
{
    struct {
        uint32_t id;
        uint32_t len;
    } cases[] = {{KV_HASH_MD5, 18},       {KV_HASH_SHA1, 15},     {KV_HASH_SHA256, 19},
                 {KV_HASH_SHA384, 19},    {KV_HASH_SHA512, 19},   {KV_HASH_SM3, 18},
                 {KV_HASH_SHA3_224, 19},  {KV_HASH_SHA3_256, 19}, {KV_HASH_SHA3_384, 19},
                 {KV_HASH_SHA3_512, 19},  {KV_HASH_MD5_SHA1, 0},  {KV_HASH_RIPEMD160, 0},
                 {KV_HASH_KECCAK_256, 0}, {KV_HASH_HELD_STATE, 0}};
    for (const auto &c : cases) {
        // A null buffer asks for the length alone, and 0 means that the hash has no prefix.
        EXPECT_EQ(KvHashGetOid(c.id, nullptr), c.len) << std::hex << c.id;
        if (c.len == 0)
            continue;
        // 19 bytes is the longest prefix in the list.
        uint8_t prefix[19];
        ASSERT_EQ(KvHashGetOid(c.id, prefix), c.len);
        uint32_t digest = 0;
        KvHashGetParam(c.id, nullptr, nullptr, &digest);
        // A well-formed DigestInfo: the outer length covers the rest, the last byte is the digest length.
        EXPECT_EQ(prefix[0], 0x30);
        // The outer length leaves out its own tag and length bytes, hence the 2. For SHA-256 the
        // whole is 19 + 32 = 51 bytes, so the second byte must be 49.
        EXPECT_EQ(prefix[1] + 2u, c.len + digest);
        EXPECT_EQ(prefix[c.len - 1], digest);
    }
    // SM3's object identifier takes 8 bytes where SHA-256's takes 9, so its prefix is 18 bytes
    // long, not 19.
    uint8_t sm3[19];
    KvHashGetOid(KV_HASH_SM3, sm3);
    EXPECT_EQ(ToHex(sm3, 18), "3030300c06082a811ccf550183110500"
                              "0420");
}

TEST(SymmetricInfo, LengthsAndRefusals)
{
    struct {
        uint32_t id;
        KvResult rv;
        uint32_t block, key;
    } cases[] = {
        {KV_SYMM_DES, KV_OK, 8, 8},      {KV_SYMM_3DES_2KEY, KV_OK, 8, 16}, {KV_SYMM_3DES_3KEY, KV_OK, 8, 24},
        {KV_SYMM_AES128, KV_OK, 16, 16}, {KV_SYMM_AES192, KV_OK, 16, 24},   {KV_SYMM_AES256, KV_OK, 16, 32},
        {KV_SYMM_SSF33, KV_OK, 16, 16},  {KV_SYMM_SM1, KV_OK, 16, 16},      {KV_SYMM_SM4, KV_OK, 16, 16},
        {KV_SYMM_RC4, KV_OK, 1, 16},     {KV_SYMM_RC4_40, KV_OK, 1, 5},     {KV_SYMM_RC2_128, KV_OK, 8, 16},
        {KV_SYMM_RC2_64, KV_OK, 8, 8},   {KV_SYMM_RC2_40, KV_OK, 8, 5},     {3, KV_ERR_PARAM, 77, 77},
        {0, KV_ERR_PARAM, 77, 77},       {0x40, KV_ERR_PARAM, 77, 77},
    };
    for (const auto &c : cases) {
        // 77 is no valid length in the table, so finding it afterwards shows that a refused
        // identifier leaves both outputs untouched. RC4 is a stream cipher and reports a block of
        // 1.
        uint32_t block = 77, key = 77;
        EXPECT_EQ(KvSymmGetInfo(c.id, &block, &key), c.rv) << std::hex << c.id;
        EXPECT_EQ(block, c.block) << std::hex << c.id;
        EXPECT_EQ(key, c.key) << std::hex << c.id;
    }
    // Both outputs are optional, so this call just tests whether the identifier is known.
    EXPECT_EQ(KvSymmGetInfo(KV_SYMM_SM4, nullptr, nullptr), KV_OK);
}

} // namespace
