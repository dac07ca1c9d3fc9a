// SM4: the standard's examples, ECB and CBC against OpenSSL for every length
// the block paths split on (vector groups of 16 and 8, short tails), in place
// and out of place.
#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "crypto/alg_cpu_features.h"
#include "crypto/sm4.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::OsslCipher;
using kvtest::FromHex;
using kvtest::ToHex;

namespace {

TEST(Sm4, StandardExample)
{
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    // The example uses the same 16 bytes as key and plaintext. The block is a copy because it is
    // encrypted in place while the key is still needed.
    Bytes block = key;
    uint64_t outLen = 0;
    // The last two arguments select chaining and direction: 0, 0 is ECB encryption, and a final 1
    // decrypts. The function returns 1 on success, and ECB needs no vector.
    ASSERT_EQ(mrSM4EncDec(key.data(), nullptr, block.data(), 16, block.data(), &outLen, 0, 0), 1);
    EXPECT_EQ(ToHex(block), "681edf34d206965e86b3e94f536e4246");
    EXPECT_EQ(outLen, 16u);
    ASSERT_EQ(mrSM4EncDec(key.data(), nullptr, block.data(), 16, block.data(), &outLen, 0, 1), 1);
    EXPECT_EQ(block, key);
}

TEST(Sm4, MillionEncryptions)
{
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    Bytes block = key;
    // Sixteen copies go through the vector path at once; every copy must agree.
    Bytes wide(256);
    for (int i = 0; i < 16; ++i)
        std::copy(block.begin(), block.end(), wide.begin() + 16 * i);
    // Each pass encrypts the previous output in place. ECB keeps the sixteen blocks independent,
    // so equal inputs must stay equal. The result is not checked inside the loop; a refused call
    // would show as a wrong final text.
    for (int i = 0; i < 1000000; ++i)
        mrSM4EncDec(key.data(), nullptr, wide.data(), 256, wide.data(), nullptr, 0, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ToHex(wide.data() + 16 * i, 16), "595298c7c6fd271f0402f804c33d3f66") << i;
}

TEST(Sm4, MatchesOpensslBothModesBothDirections)
{
    std::mt19937 rng(5);
    // The counts mix full groups and tails: 31 splits into 16 + 8 + 7, 33 into 16 + 16 + 1 and 100
    // into six groups of 16 and a tail of 4.
    for (size_t blocks : {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 100}) {
        Bytes key = kvtest::RandomBytes(rng, 16), iv = kvtest::RandomBytes(rng, 16);
        Bytes plain = kvtest::RandomBytes(rng, 16 * blocks);
        for (int cbc = 0; cbc < 2; ++cbc) {
            // OpenSSL gets an empty vector for ECB, while the calls below pass iv in both modes.
            // Matching results show that ECB ignores it.
            Bytes want = OsslCipher(cbc ? "SM4-CBC" : "SM4-ECB", false, key, cbc ? iv : Bytes(), plain);
            Bytes out(plain.size());
            ASSERT_EQ(
                mrSM4EncDec(key.data(), iv.data(), plain.data(), plain.size(), out.data(), nullptr, cbc, 0),
                1);
            EXPECT_EQ(out, want) << "enc blocks " << blocks << " cbc " << cbc;
            Bytes inPlace = plain;
            mrSM4EncDec(key.data(), iv.data(), inPlace.data(), inPlace.size(), inPlace.data(), nullptr, cbc,
                        0);
            EXPECT_EQ(inPlace, want) << "enc in place, blocks " << blocks << " cbc " << cbc;

            // Decrypts OpenSSL's ciphertext, not the output made above, so an error shared by both
            // directions cannot cancel itself out.
            ASSERT_EQ(
                mrSM4EncDec(key.data(), iv.data(), want.data(), want.size(), out.data(), nullptr, cbc, 1), 1);
            EXPECT_EQ(out, plain) << "dec blocks " << blocks << " cbc " << cbc;
            // The hard case for in-place CBC: each ciphertext block is still needed to unmask the
            // next plaintext block after its own place has been overwritten, so it has to be kept
            // first.
            mrSM4EncDec(key.data(), iv.data(), inPlace.data(), inPlace.size(), inPlace.data(), nullptr, cbc,
                        1);
            EXPECT_EQ(inPlace, plain) << "dec in place, blocks " << blocks << " cbc " << cbc;
        }
    }
}

TEST(Sm4, NullVectorIsZeroVectorAndBadLengthsAreRefused)
{
    Bytes key(16, 7), zero(16, 0), plain(48, 9), a(48), b(48);
    ASSERT_EQ(mrSM4EncDec(key.data(), nullptr, plain.data(), 48, a.data(), nullptr, 1, 0), 1);
    ASSERT_EQ(mrSM4EncDec(key.data(), zero.data(), plain.data(), 48, b.data(), nullptr, 1, 0), 1);
    EXPECT_EQ(a, b);
    Bytes untouched(48, 0xEE);
    // Three refusals, each returning 0: 24 bytes is not a whole number of 16-byte blocks, then an
    // empty input, then a null input.
    EXPECT_EQ(mrSM4EncDec(key.data(), nullptr, plain.data(), 24, untouched.data(), nullptr, 0, 0), 0);
    EXPECT_EQ(mrSM4EncDec(key.data(), nullptr, plain.data(), 0, untouched.data(), nullptr, 0, 0), 0);
    EXPECT_EQ(mrSM4EncDec(key.data(), nullptr, nullptr, 16, untouched.data(), nullptr, 0, 0), 0);
    // Refused calls must not touch the output, so the fill pattern has to survive all three.
    EXPECT_EQ(untouched, Bytes(48, 0xEE));
}

// This machine may take the widest path only; the other block paths are
// checked here directly against the portable one.
TEST(Sm4, EveryBlockPathAgrees)
{
    std::mt19937 rng(8);
    Bytes key = kvtest::RandomBytes(rng, 16), in = kvtest::RandomBytes(rng, 256);
    for (int decrypt = 0; decrypt < 2; ++decrypt) {
        uint32_t rk[32];
        // The direction lies entirely in the round keys: SM4 decrypts with the same rounds and the
        // keys in reverse order. The block functions therefore take no direction flag.
        kv::crypto::Sm4ExpandKey(key.data(), rk, decrypt != 0);
        Bytes portable(256);
        for (size_t i = 0; i < 256; i += 16)
            kv::crypto::Sm4BlockPortable(rk, in.data() + i, portable.data() + i);
        // The instructions must be checked for first, since running them on a processor without
        // them would stop the test program. On such a machine this comparison is skipped.
        if (kv::crypto::HasAesNi()) {
            Bytes aesni(256);
            // One call covers 8 blocks, or 128 bytes, so two calls are needed for the 256-byte
            // input.
            kv::crypto::Sm4Blocks8AesNi(rk, in.data(), aesni.data());
            kv::crypto::Sm4Blocks8AesNi(rk, in.data() + 128, aesni.data() + 128);
            EXPECT_EQ(aesni, portable) << "AES-NI path, decrypt " << decrypt;
        }
        if (kv::crypto::HasAvx2Gfni()) {
            Bytes gfni(256);
            kv::crypto::Sm4Blocks16Gfni(rk, in.data(), gfni.data());
            EXPECT_EQ(gfni, portable) << "GFNI path, decrypt " << decrypt;
            // Overwrites only the first 128 bytes of the buffer. The rest still holds the 16-block
            // result, so the comparison is limited to the first half.
            kv::crypto::Sm4Blocks8Gfni(rk, in.data(), gfni.data());
            EXPECT_EQ(Bytes(gfni.begin(), gfni.begin() + 128),
                      Bytes(portable.begin(), portable.begin() + 128));
        }
    }
}

TEST(Sm4, RoundFunction)
{
    // First round of the standard example: X4 = 27fad345.
    uint32_t rk0 = 0xF12186F9u;
    // The four words are the example's plaintext block read big-endian, 4 bytes each.
    EXPECT_EQ(Sm4F(0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u, rk0), 0x27FAD345u);
}

} // namespace
