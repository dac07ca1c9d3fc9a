// SM3: known answers, both front ends against OpenSSL on random chunking,
// chaining-state export and import, and both key-derivation functions.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

namespace {

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct Sm3Known {
    // An owning string, because one table entry is assembled by Repeat at start-up and a plain
    // pointer into that temporary would dangle.
    std::string message;
    const char *digest;
};

// The second message is 4 * 16 = 64 bytes, exactly one block, so its padding needs a whole block
// of its own.
const Sm3Known kSm3Known[] = {
    {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {Repeat("abcd", 16), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

// Hashes m in pieces of the given size, the last one shorter: 100 bytes with chunk 40 go in as 40,
// 40 and 20. An empty m makes no update call at all. The chunk must not be zero for a non-empty m,
// or the loop would not advance.
Bytes Sm3First(const Bytes &m, size_t chunk)
{
    BlkSm3CtxTag ctx;
    mrSm3_Init(&ctx);
    for (size_t off = 0; off < m.size(); off += chunk)
        mrSm3_Update(&ctx, m.data() + off, std::min(chunk, m.size() - off));
    Bytes out(32);
    mrSm3_Final(&ctx, out.data());
    return out;
}

// The same walk through the second front end, whose lengths are passed as 32-bit values.
Bytes Sm3Second(const Bytes &m, size_t chunk)
{
    BlkSm3KdfCtxTag ctx;
    SM3_init(&ctx);
    for (size_t off = 0; off < m.size(); off += chunk)
        SM3_process(&ctx, m.data() + off, static_cast<uint32_t>(std::min(chunk, m.size() - off)));
    Bytes out(32);
    SM3_done(&ctx, out.data());
    return out;
}

// Reference KDF: SM3(Z || ct) for ct = ct0, ct0 + 1, ... through OpenSSL.
Bytes ReferenceKdf(const Bytes &z, uint32_t ct0, size_t klen)
{
    Bytes out;
    // Each pass appends 32 bytes, so klen 33 takes two digests and the resize below cuts 64 bytes
    // back to 33.
    for (uint32_t ct = ct0; out.size() < klen; ++ct) {
        // The four counter bytes follow Z with the most significant first: counter 1 is appended
        // as 00 00 00 01.
        Bytes in = z;
        for (int s = 24; s >= 0; s -= 8)
            in.push_back(static_cast<uint8_t>(ct >> s));
        Bytes d = kvtest::OsslDigest("SM3", in);
        out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(klen);
    return out;
}

TEST(Sm3, KnownAnswersFromBothFrontEnds)
{
    for (const auto &k : kSm3Known) {
        Bytes m(k.message.begin(), k.message.end());
        EXPECT_EQ(ToHex(Sm3First(m, m.size())), k.digest) << k.message;
        EXPECT_EQ(ToHex(Sm3Second(m, m.size())), k.digest) << k.message;
    }
}

TEST(Sm3, MatchesOpensslOnRandomChunking)
{
    // A fixed seed makes a failing length and chunk size repeat on the next run.
    std::mt19937 rng(7);
    // Lengths around the padding edges (55, 56, 63, 64) and larger ones.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        Bytes m = kvtest::RandomBytes(rng, len);
        Bytes want = kvtest::OsslDigest("SM3", m);
        // Gives 1 to 97, so never zero, with pieces both smaller and larger than the 64-byte
        // block.
        size_t chunk = 1 + rng() % 97;
        EXPECT_EQ(Sm3First(m, chunk), want) << len;
        EXPECT_EQ(Sm3Second(m, chunk), want) << len;
    }
}

TEST(Sm3, ExportDropsBufferedBytesAndImportRoundsDown)
{
    std::mt19937 rng(3);
    Bytes m = kvtest::RandomBytes(rng, 200);
    BlkSm3CtxTag ctx;
    mrSm3_Init(&ctx);
    mrSm3_Update(&ctx, m.data(), 100);
    uint8_t state[32];
    uint64_t count = 0;
    mrSm3_GetIv(&ctx, state, &count);
    EXPECT_EQ(count, 64u);
    // The 36 buffered bytes are gone: the result is the first 64 bytes followed by the rest.
    mrSm3_Update(&ctx, m.data() + 100, 100);
    uint8_t got[32];
    // The length that goes into the padding must also forget the dropped bytes: it has to stand
    // for 164 bytes, not the 200 that were passed in.
    mrSm3_Final(&ctx, got);
    Bytes expect(m.begin(), m.begin() + 64);
    expect.insert(expect.end(), m.begin() + 100, m.end());
    EXPECT_EQ(ToHex(got, 32), ToHex(kvtest::OsslDigest("SM3", expect)));

    // Import with count 130 continues after two whole blocks.
    BlkSm3CtxTag first;
    mrSm3_Init(&first);
    mrSm3_Update(&first, m.data(), 128);
    mrSm3_GetIv(&first, state, &count);
    BlkSm3CtxTag second;
    mrSm3_Init(&second);
    // 130 is rounded down to 128, the length the exported state really covers. The remaining 72
    // bytes then complete the 200-byte message.
    mrSm3_SetIv(&second, state, 130);
    mrSm3_Update(&second, m.data() + 128, 72);
    mrSm3_Final(&second, got);
    EXPECT_EQ(ToHex(got, 32), ToHex(kvtest::OsslDigest("SM3", m)));
}

TEST(Sm3Kdf, BothKdfsMatchTheReferenceConstruction)
{
    std::mt19937 rng(11);
    Bytes z = kvtest::RandomBytes(rng, 64);
    for (size_t klen : {1, 31, 32, 33, 64, 100, 1000}) {
        // One byte more than requested, filled with a marker, so that writing past klen shows up
        // in the last byte.
        Bytes a(klen + 1, 0xAA), b(klen + 1, 0xAA);
        // The third argument is the first counter value. It is 1 to match SM3_KDF, which takes no
        // counter argument.
        ASSERT_EQ(mrSm3_KDF(z.data(), z.size(), 1, klen, a.data()), 0u);
        SM3_KDF(z.data(), static_cast<uint32_t>(z.size()), static_cast<uint32_t>(klen), b.data());
        Bytes want = ReferenceKdf(z, 1, klen);
        EXPECT_EQ(Bytes(a.begin(), a.end() - 1), want) << klen;
        EXPECT_EQ(Bytes(b.begin(), b.end() - 1), want) << klen;
        EXPECT_EQ(a.back(), 0xAA) << "wrote past klen";
        EXPECT_EQ(b.back(), 0xAA) << "wrote past klen";
    }
    // A caller-chosen counter start continues the sequence.
    Bytes c(40);
    // 40 bytes need two digests, made with counters 5 and 6, the second cut to 8 bytes.
    ASSERT_EQ(mrSm3_KDF(z.data(), z.size(), 5, c.size(), c.data()), 0u);
    EXPECT_EQ(c, ReferenceKdf(z, 5, 40));
}

TEST(Sm3Kdf, ZeroLengthWritesNothing)
{
    uint8_t z[4] = {1, 2, 3, 4};
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(mrSm3_KDF(z, 4, 1, 0, out), 0u);
    SM3_KDF(z, 4, 0, out);
    // A KDF fills from the front, so even a single byte written would replace this 9.
    EXPECT_EQ(out[0], 9);
}

TEST(Sm3Kdf, LongOutputKeepsCountingPastSixteenBits)
{
    // 65,537 digests: a 16-bit block count would wrap and produce too little.
    const uint32_t klen = 32u * 65537u;
    Bytes z = {0x5A};
    Bytes out(klen, 0);
    SM3_KDF(z.data(), 1, klen, out.data());
    // The last 32 bytes are exactly the digest for counter 65537, so checking them alone proves
    // the count went on correctly.
    Bytes tail(out.end() - 32, out.end());
    Bytes in = z;
    // 65537 is 0x00010001, appended as 00 01 00 01. A counter cut to 16 bits would give 00 00 00
    // 01 and another digest.
    for (int s = 24; s >= 0; s -= 8)
        in.push_back(static_cast<uint8_t>(65537u >> s));
    EXPECT_EQ(tail, kvtest::OsslDigest("SM3", in));
}

} // namespace
