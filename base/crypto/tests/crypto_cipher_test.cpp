// Symmetric cipher interface: every cipher OpenSSL has against OpenSSL in
// both modes and directions, in place and out of place; known answers; the
// dispatcher's order of checks; the MAC; RC4; outside implementations.
#include <gtest/gtest.h>

#include <openssl/params.h>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::OsslCipher;
using kvtest::FromHex;
using kvtest::ToHex;

namespace {

// One OpenSSL run without padding; rc2Bits sets RC2's effective key bits.
struct CipherCase {
    // Passed to KvSymmGetInfo as well, which supplies the block and key length; the table
    // therefore does not repeat them.
    uint32_t id;
    const char *ecb, *cbc; // OpenSSL names; NULL when the mode has none
    int rc2Bits;
};

// The three RC2 rows share OpenSSL names and differ only in the effective key bits, which OpenSSL
// has to be told separately. RC4 is a stream cipher and has no CBC name, so the loop skips that
// mode.
const CipherCase kCiphers[] = {
    {KV_SYMM_DES, "DES-ECB", "DES-CBC", 0},
    {KV_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC", 0},
    {KV_SYMM_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC", 0},
    {KV_SYMM_AES128, "AES-128-ECB", "AES-128-CBC", 0},
    {KV_SYMM_AES192, "AES-192-ECB", "AES-192-CBC", 0},
    {KV_SYMM_AES256, "AES-256-ECB", "AES-256-CBC", 0},
    {KV_SYMM_SM4, "SM4-ECB", "SM4-CBC", 0},
    {KV_SYMM_RC2_128, "RC2-ECB", "RC2-CBC", 128},
    {KV_SYMM_RC2_64, "RC2-ECB", "RC2-CBC", 64},
    {KV_SYMM_RC2_40, "RC2-ECB", "RC2-CBC", 40},
    {KV_SYMM_RC4, "RC4", nullptr, 0},
};

using CipherFn = KvResult (*)(uint32_t, const uint8_t *, const uint8_t *, const uint8_t *, uint32_t,
                              uint8_t *, uint32_t *);

// Picks one of the four entry points from the two switches; iv is not used for ECB. The length
// goes in as capacity and must come back unchanged, since these calls add no padding. Because in
// and out are plain pointers, a caller may pass the same buffer for both.
KvResult RunCipher(uint32_t id, bool cbc, bool decrypt, const Bytes &key, const Bytes &iv, const uint8_t *in,
                   uint32_t len, uint8_t *out)
{
    uint32_t outLen = len;
    KvResult rv;
    if (!cbc) {
        rv = decrypt ? KvSymmDecEcb(id, key.data(), in, len, out, &outLen)
                     : KvSymmEncEcb(id, key.data(), in, len, out, &outLen);
    } else {
        rv = decrypt ? KvSymmDecCbc(id, key.data(), iv.data(), in, len, out, &outLen)
                     : KvSymmEncCbc(id, key.data(), iv.data(), in, len, out, &outLen);
    }
    EXPECT_EQ(outLen, len);
    return rv;
}

// OpenSSL's ciphertext is the reference for encryption and also the input for decryption, so the
// two directions are checked separately and an error that cancels itself out in a round trip is
// still caught.
TEST(CipherInterface, EveryCipherMatchesOpensslBothWaysInAndOutOfPlace)
{
    // A fixed seed, so a failure can be reproduced with the same keys and data.
    std::mt19937 rng(9);
    for (const auto &c : kCiphers) {
        uint32_t block = 0, keyLen = 0;
        ASSERT_EQ(KvSymmGetInfo(c.id, &block, &keyLen), KV_OK);
        // From a single block up to 40, with odd counts in between, to cover code that handles
        // several blocks at a time as well as the remainder.
        for (uint32_t blocks : {1u, 3u, 17u, 40u}) {
            Bytes key = kvtest::RandomBytes(rng, keyLen), iv = kvtest::RandomBytes(rng, 16);
            // RC4 reports a block of 1, so its data is stretched eightfold: 8, 24, 136 and 320
            // bytes. A 16-byte block cipher gets 16 to 640.
            Bytes plain = kvtest::RandomBytes(rng, block * blocks * (block == 1 ? 8 : 1));
            uint32_t len = static_cast<uint32_t>(plain.size());
            for (int cbc = 0; cbc < 2; ++cbc) {
                const char *name = cbc ? c.cbc : c.ecb;
                if (name == nullptr)
                    continue;
                // The library is handed the full 16 random bytes, OpenSSL only one block of them.
                // For the 8-byte ciphers the results agree only if the library uses just the first
                // 8.
                Bytes ivUsed = cbc ? Bytes(iv.begin(), iv.begin() + block) : Bytes();
                Bytes want = OsslCipher(name, false, key, ivUsed, plain, false, c.rc2Bits);
                // Checked before the contents, so a reference of the wrong size, as from an
                // OpenSSL run that produced nothing, stops the test here.
                ASSERT_EQ(want.size(), plain.size()) << name;
                Bytes out(len), inPlace = plain;
                ASSERT_EQ(RunCipher(c.id, cbc, false, key, iv, plain.data(), len, out.data()), KV_OK) << name;
                EXPECT_EQ(out, want) << name << " encrypt, blocks " << blocks;
                // The buffer is its own output. It then holds ciphertext, which the last call of
                // this pass decrypts in place back to the plaintext.
                ASSERT_EQ(RunCipher(c.id, cbc, false, key, iv, inPlace.data(), len, inPlace.data()), KV_OK);
                EXPECT_EQ(inPlace, want) << name << " encrypt in place";
                ASSERT_EQ(RunCipher(c.id, cbc, true, key, iv, want.data(), len, out.data()), KV_OK);
                EXPECT_EQ(out, plain) << name << " decrypt";
                ASSERT_EQ(RunCipher(c.id, cbc, true, key, iv, inPlace.data(), len, inPlace.data()), KV_OK);
                EXPECT_EQ(inPlace, plain) << name << " decrypt in place";
            }
        }
    }
}

// Fixed vectors that do not depend on OpenSSL offering the cipher. Each is a single ECB block, so
// no chaining or padding affects the answer.
TEST(CipherPrimitives, KnownAnswers)
{
    struct {
        uint32_t id;
        const char *key, *plain, *cipher;
    } cases[] = {
        {KV_SYMM_DES, "133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
        {KV_SYMM_SM4, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
         "681edf34d206965e86b3e94f536e4246"},
        // RFC 2268 vectors whose effective key bits are eight times the key length.
        {KV_SYMM_RC2_64, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
        {KV_SYMM_RC2_64, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
        {KV_SYMM_RC2_128, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
    };
    for (const auto &c : cases) {
        Bytes key = FromHex(c.key), plain = FromHex(c.plain), out(plain.size());
        uint32_t len = static_cast<uint32_t>(out.size());
        // len is passed by value as the input length and by address as the capacity; for one whole
        // block the two are the same.
        ASSERT_EQ(KvSymmEncEcb(c.id, key.data(), plain.data(), len, out.data(), &len), KV_OK);
        EXPECT_EQ(ToHex(out), c.cipher) << c.key;
    }
}

TEST(CipherPrimitives, DesEdgeCases)
{
    // The second key is the first one written twice, 16 bytes in all.
    Bytes k1 = FromHex("133457799BBCDFF1"), k1k1 = FromHex("133457799BBCDFF1133457799BBCDFF1");
    Bytes plain = FromHex("0123456789ABCDEF0011223344556677"), a(16), b(16);
    // Two-key triple DES with K1 = K2 is single DES.
    ASSERT_EQ(mrDesEncDec(k1.data(), 1, nullptr, plain.data(), 16, a.data(), nullptr, 0, 0), 1);
    // The second argument is the number of 8-byte keys. Encrypt, decrypt, encrypt with equal keys
    // undoes its own middle step, which leaves one single encryption.
    ASSERT_EQ(mrDesEncDec(k1k1.data(), 2, nullptr, plain.data(), 16, b.data(), nullptr, 0, 0), 1);
    EXPECT_EQ(a, b);
    // A partial block and a short key are completed with zero bytes.
    uint8_t five[5] = {1, 2, 3, 4, 5}, padded[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    // The 3-byte key and the 8-byte one differ only in the zeros written out, and so do the two
    // data blocks; equal ciphertexts show that the fill is zeros on both.
    uint8_t shortKey[3] = {0x13, 0x34, 0x57}, fullKey[8] = {0x13, 0x34, 0x57, 0, 0, 0, 0, 0};
    uint8_t out1[8], out2[8];
    // The return value is the number of bytes written: 5 input bytes still produce a block of 8,
    // so the output needs room for the rounded-up length.
    EXPECT_EQ(Des_Encrypt(shortKey, 3, five, 5, out1), 8u);
    EXPECT_EQ(Des_Encrypt(fullKey, 8, padded, 8, out2), 8u);
    EXPECT_EQ(ToHex(out1, 8), ToHex(out2, 8));
    // Here a return of 0 goes with a correct decryption, unlike the byte count from Des_Encrypt.
    // The zero fill is not removed: the caller gets 8 bytes back and has to remember the original
    // 5.
    EXPECT_EQ(Des_Decrypt(fullKey, 8, out2, 8, out1), 0u);
    EXPECT_EQ(ToHex(out1, 8), ToHex(padded, 8));
}

// The expanded key is 64 words that the caller provides. Two schedules can be compared directly,
// without encrypting anything.
TEST(CipherPrimitives, Rc2KeySchedule)
{
    uint32_t a[64], b[64];
    // The loop below overwrites the fill with 0 to 199, so the bytes past the first 128 all differ
    // from each other and would change the schedule if they were used.
    Bytes key200(200, 0x3C);
    for (int i = 0; i < 200; ++i)
        key200[i] = static_cast<uint8_t>(i);
    // Only the first 128 key bytes count.
    ASSERT_EQ(KvRC2SetKey(key200.data(), 200, a), KV_OK);
    ASSERT_EQ(KvRC2SetKey(key200.data(), 128, b), KV_OK);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    EXPECT_EQ(KvRC2SetKey(key200.data(), 0, a), KV_ERR_PARAM);
    EXPECT_EQ(KvRC2SetKey(nullptr, 8, a), KV_ERR_PARAM);
    uint8_t block[12] = {0};
    // 12 is not a multiple of the 8-byte block, and a length of 0 is refused too instead of being
    // treated as nothing to do.
    EXPECT_EQ(KvRC2EncEcb(a, block, 12, block), KV_ERR_PARAM);
    EXPECT_EQ(KvRC2EncEcb(a, block, 0, block), KV_ERR_PARAM);
}

TEST(CipherPrimitives, AesRefusesOtherFamilies)
{
    uint8_t key[32] = {0}, data[16] = {0};
    // The second argument selects the cipher family. 4 and 8 are not accepted here, and the
    // refusal is reported as 0, not as a KvResult code.
    EXPECT_EQ(mrAesEncDec(key, 4, nullptr, data, 16, data, nullptr, 0, 0), 0);
    EXPECT_EQ(mrAesEncDec(key, 8, nullptr, data, 16, data, nullptr, 0, 0), 0);
}

// The rows pin down which check wins when several could apply. A length problem is reported by
// updating the length; parameter errors leave it as it was.
TEST(CipherInterface, DispatcherChecksInOrder)
{
    uint8_t key[32] = {0}, iv[16] = {0}, in[32] = {0}, out[32];
    // cap is the value in the length variable before the call, lenAfter the one expected
    // afterwards. The RC4_40 pair shows the order: the size query is answered with 16 although a
    // real run with that cipher is refused. The 31-byte output is raised to 32. The SSF33 row
    // holds only while no outside implementation is installed, which is why the test that installs
    // one removes it again.
    struct {
        const char *what;
        uint32_t id;
        const uint8_t *key, *in;
        uint32_t len;
        uint8_t *out;
        uint32_t cap;
        KvResult rv;
        uint32_t lenAfter;
    } cases[] = {
        {"unknown id before NULL checks", 3, nullptr, nullptr, 0, out, 32, KV_ERR_PARAM, 32},
        {"NULL key", KV_SYMM_SM4, nullptr, in, 16, out, 32, KV_ERR_PARAM, 32},
        {"NULL input", KV_SYMM_SM4, key, nullptr, 16, out, 32, KV_ERR_PARAM, 32},
        {"zero length", KV_SYMM_SM4, key, in, 0, out, 32, KV_ERR_PARAM, 32},
        {"partial block", KV_SYMM_3DES_3KEY, key, in, 12, out, 32, KV_ERR_DATA_LENGTH, 32},
        {"size query", KV_SYMM_3DES_3KEY, key, in, 16, nullptr, 0, KV_OK, 16},
        {"short output", KV_SYMM_SM4, key, in, 32, out, 31, KV_ERR_BUFFER_TOO_SMALL, 32},
        {"5-byte RC4 size query", KV_SYMM_RC4_40, key, in, 16, nullptr, 0, KV_OK, 16},
        {"5-byte RC4 refused", KV_SYMM_RC4_40, key, in, 16, out, 32, KV_ERR_PARAM, 32},
        {"SSF33 not installed", KV_SYMM_SSF33, key, in, 16, out, 32, KV_ERR_NOT_SUPPORTED, 32},
    };
    for (const auto &c : cases) {
        uint32_t len = c.cap;
        // The rows share one output buffer, so it is refilled before each call; otherwise a byte
        // written by an earlier row could be mistaken for this one's.
        memset(out, 0xAB, sizeof out);
        EXPECT_EQ(KvSymmEncEcb(c.id, c.key, c.in, c.len, c.out, &len), c.rv) << c.what;
        EXPECT_EQ(len, c.lenAfter) << c.what;
        // On success the buffer may have been written, or was null for a size query, so the
        // pattern is only checked for failures.
        if (c.rv != KV_OK) {
            EXPECT_EQ(out[0], 0xAB) << c.what << ": output written on failure";
        }
    }
    uint32_t len = 16;
    EXPECT_EQ(KvSymmEncEcb(KV_SYMM_SM4, key, in, 16, out, nullptr), KV_ERR_PARAM);
    // CBC with a NULL vector is CBC with a zero vector.
    uint8_t a[32], b[32];
    // One length variable serves both calls: the first leaves it at 32, which is the capacity the
    // second needs. Two blocks are used so that the chaining step is covered too.
    len = 32;
    ASSERT_EQ(KvSymmEncCbc(KV_SYMM_SM4, key, nullptr, in, 32, a, &len), KV_OK);
    ASSERT_EQ(KvSymmEncCbc(KV_SYMM_SM4, key, iv, in, 32, b, &len), KV_OK);
    EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

TEST(CipherInterface, Rc4)
{
    // Encrypting zero bytes gives the bare keystream, which makes the split run further down easy
    // to compare.
    Bytes key = FromHex("0102030405060708090a0b0c0d0e0f10"), data(40, 0), out(40);
    uint32_t len = 40;
    // RC4 has no vector, so the CBC entry point refuses one that is not null with 0xFFFFFFFF and
    // runs the plain cipher when it is null.
    EXPECT_EQ(KvSymmEncCbc(KV_SYMM_RC4, key.data(), key.data(), data.data(), 40, out.data(), &len),
              0xFFFFFFFFu);
    ASSERT_EQ(KvSymmEncCbc(KV_SYMM_RC4, key.data(), nullptr, data.data(), 40, out.data(), &len), KV_OK);
    EXPECT_EQ(out, OsslCipher("RC4", false, key, {}, data));
    // The state carries over between calls: two halves equal one call.
    BlkRc4StateTag st;
    ASSERT_EQ(KvRc4Setup(&st, key.data(), 16), KV_OK);
    Bytes split(40, 0);
    // Works in place. The cut at 13 lies inside the stream, so the second call matches only if it
    // continues at byte 13 and does not start over.
    KvRc4Crypt(&st, split.data(), 13);
    KvRc4Crypt(&st, split.data() + 13, 27);
    EXPECT_EQ(split, out);
    // A key length of zero or less leaves the state as it was.
    BlkRc4StateTag before = st;
    // The length is signed, so a negative value reaches the function and must be rejected.
    // Comparing the whole structure afterwards shows that the refusal comes before the first
    // write.
    EXPECT_EQ(KvRc4Setup(&st, key.data(), 0), KV_ERR_PARAM);
    EXPECT_EQ(KvRc4Setup(&st, key.data(), -5), KV_ERR_PARAM);
    EXPECT_EQ(0, memcmp(&before, &st, sizeof st));
}

// Written by FakeExternal and read by the test to see whether the dispatcher called it and with
// which mode. 99 is neither ECB (0) nor CBC (1), so a value left over from the start is
// recognisable.
int g_extCalls = 0;
uint32_t g_extCbc = 99;

// Stands in for an outside cipher by inverting each byte. It ignores key and vector, so a test can
// predict the output from the input alone: 00 becomes FF.
KvResult FakeExternal(uint32_t, uint32_t cbc, uint32_t, const uint8_t *, const uint8_t *, const uint8_t *in,
                      uint32_t len, uint8_t *out, uint32_t *outLen)
{
    ++g_extCalls;
    g_extCbc = cbc;
    for (uint32_t i = 0; i < len; ++i)
        out[i] = static_cast<uint8_t>(in[i] ^ 0xFF);
    *outLen = len;
    return KV_OK;
}

// Follows an outside function from installation to removal, for two ciphers that are not supported
// without one. The installed functions outlive a test, so what is set here has to be cleared here.
TEST(CipherInterface, OutsideImplementations)
{
    uint8_t key[16] = {0}, in[16] = {0}, out[16];
    uint32_t len = 16;
    // SM4 is built in, and its implementation cannot be replaced from outside.
    EXPECT_EQ(KvSymmSetExternImpl(KV_SYMM_SM4, 0, FakeExternal), KV_ERR_PARAM);
    // A capability value of 0 means ECB only; the CBC call further down is refused although a
    // function is installed.
    ASSERT_EQ(KvSymmSetExternImpl(KV_SYMM_SSF33, 0, FakeExternal), KV_OK);
    EXPECT_EQ(KvSymmEncEcb(KV_SYMM_SSF33, key, in, 16, out, &len), KV_OK);
    EXPECT_EQ(g_extCalls, 1);
    EXPECT_EQ(g_extCbc, 0u);
    EXPECT_EQ(out[0], 0xFF);
    // No CBC capability, and SM1 stays uninstalled.
    EXPECT_EQ(KvSymmEncCbc(KV_SYMM_SSF33, key, nullptr, in, 16, out, &len), KV_ERR_NOT_SUPPORTED);
    // Installing a function for SSF33 must not make SM1 available: each cipher has its own entry.
    EXPECT_EQ(KvSymmEncEcb(KV_SYMM_SM1, key, in, 16, out, &len), KV_ERR_NOT_SUPPORTED);
    ASSERT_EQ(KvSymmSetExternImpl(KV_SYMM_SM1, KV_SYMM_EXT_CBC, FakeExternal), KV_OK);
    // With the CBC capability the dispatcher passes the mode on, so the recorded value changes
    // from 0 to 1.
    EXPECT_EQ(KvSymmDecCbc(KV_SYMM_SM1, key, nullptr, in, 16, out, &len), KV_OK);
    EXPECT_EQ(g_extCbc, 1u);
    // A NULL function counts as not installed.
    ASSERT_EQ(KvSymmSetExternImpl(KV_SYMM_SM1, KV_SYMM_EXT_CBC, nullptr), KV_OK);
    EXPECT_EQ(KvSymmEncEcb(KV_SYMM_SM1, key, in, 16, out, &len), KV_ERR_NOT_SUPPORTED);
    // Puts SSF33 back to not installed, so DispatcherChecksInOrder gets its expected result
    // whichever test runs first.
    KvSymmSetExternImpl(KV_SYMM_SSF33, 0, nullptr);
}

// Takes a by value and changes the copy. b must be at least as long as a, because the loop runs
// over a's length.
Bytes Xor(Bytes a, const Bytes &b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] ^= b[i];
    return a;
}

// Rebuilds the MAC from OpenSSL's plain ciphers and compares the first four bytes. For two-key
// triple DES this is the retail scheme: single DES with the left key half chains the whole blocks,
// and only the final block goes through triple DES.
TEST(CipherMac, RetailAndSingleDesAndSm4)
{
    std::mt19937 rng(4);
    Bytes key16 = kvtest::RandomBytes(rng, 16), iv = kvtest::RandomBytes(rng, 16);
    // DES takes the left half of the 16-byte key, the same half that leads the chain for two-key
    // triple DES.
    Bytes k1(key16.begin(), key16.begin() + 8), iv8(iv.begin(), iv.begin() + 8);
    // The lengths cover data shorter than a unit (7, 15), exactly one unit (8, 16) and several
    // units with a rest (21, 40).
    struct {
        uint32_t id;
        size_t dataLen;
    } cases[] = {{KV_SYMM_DES, 7},  {KV_SYMM_DES, 8},  {KV_SYMM_3DES_2KEY, 8}, {KV_SYMM_3DES_2KEY, 21},
                 {KV_SYMM_SM4, 15}, {KV_SYMM_SM4, 16}, {KV_SYMM_SM4, 40}};
    for (const auto &c : cases) {
        Bytes data = kvtest::RandomBytes(rng, c.dataLen);
        bool des = c.id != KV_SYMM_SM4;
        size_t unit = des ? 8 : 16;
        Bytes key = c.id == KV_SYMM_DES ? k1 : key16;
        // Reference: CBC over the whole units with the leading cipher, then the padded last unit.
        Bytes chain(iv.begin(), iv.begin() + unit);
        // Rounds down to whole units: 21 bytes with a unit of 8 give 16 and leave 5. For 7 bytes
        // it is 0, and the initial vector itself enters the last step.
        size_t whole = c.dataLen / unit * unit;
        if (whole > 0) {
            Bytes head(data.begin(), data.begin() + whole);
            Bytes enc = OsslCipher(des ? "DES-CBC" : "SM4-CBC", false, des ? k1 : key, chain, head);
            // CBC carries only its last ciphertext block forward, so the rest of the output is
            // dropped.
            chain.assign(enc.end() - unit, enc.end());
        }
        Bytes last(unit, 0);
        std::copy(data.begin() + whole, data.end(), last.begin());
        // Padding is one 0x80 byte followed by zeros and is always added. If the data ends on a
        // unit boundary, the last unit is padding only: 8 bytes under DES give a second block 80
        // 00 00 00 00 00 00 00.
        last[c.dataLen - whole] = 0x80;
        const char *finalName = c.id == KV_SYMM_DES         ? "DES-ECB"
                                : c.id == KV_SYMM_3DES_2KEY ? "DES-EDE-ECB"
                                                            : "SM4-ECB";
        // XOR with the chain followed by one ECB block equals a final CBC step, written out so
        // that a different cipher can be used for it.
        Bytes want = OsslCipher(finalName, false, key, {}, Xor(last, chain));
        uint8_t mac[8] = {0};
        // Room for eight bytes is offered, but the MAC is four bytes long, and the length is set
        // to match.
        uint32_t len = 8;
        ASSERT_EQ(
            KvSymmMac(c.id, key.data(), iv.data(), data.data(), static_cast<uint32_t>(c.dataLen), mac, &len),
            KV_OK);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(ToHex(mac, 4), ToHex(want.data(), 4)) << c.id << " " << c.dataLen;
    }
    uint8_t mac[4];
    // One byte too few. The call reports the needed 4 in len, so the two calls after it have
    // enough room and fail for their own reasons.
    uint32_t len = 3;
    Bytes data(8, 1);
    EXPECT_EQ(KvSymmMac(KV_SYMM_DES, k1.data(), iv.data(), data.data(), 8, mac, &len),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    // Unlike KvSymmEncCbc, the MAC does not take a null vector to mean zeros.
    EXPECT_EQ(KvSymmMac(KV_SYMM_DES, k1.data(), nullptr, data.data(), 8, mac, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvSymmMac(3, k1.data(), iv.data(), data.data(), 8, mac, &len), KV_ERR_PARAM);
}

TEST(CipherPrimitives, Pkcs5PaddingRemoval)
{
    // tail overwrites the end of a 16-byte buffer filled with 0x10. Four bytes of 04 leave 12;
    // 03040404 fails because not all four bytes match the count. A final 00 is accepted and
    // removes nothing. 0x11 is 17 and exceeds the block of 16, while 0x10 with its fifteen equal
    // neighbours is a full block of padding and leaves 0.
    struct {
        const char *tail;
        uint32_t block;
        int ok;
        uint64_t len;
    } cases[] = {
        {"04040404", 8, 1, 12}, {"03040404", 8, 0, 0}, {"00", 8, 1, 16}, {"11", 16, 0, 0}, {"10", 16, 1, 0},
    };
    for (const auto &c : cases) {
        Bytes buf(16, 0x10);
        Bytes tail = FromHex(c.tail);
        std::copy(tail.begin(), tail.end(), buf.end() - tail.size());
        // The length is compared only for accepted padding; starting at 99 means an accepted call
        // has to write it, even when the answer is 0.
        uint64_t len = 99;
        EXPECT_EQ(mrRemovePkcs5Padding(buf.data(), 16, c.block, &len), c.ok) << c.tail;
        if (c.ok) {
            EXPECT_EQ(len, c.len) << c.tail;
        }
    }
    uint8_t buf[32] = {1, 2, 3};
    uint64_t len = 0;
    // 3 bytes plus 13 bytes of value 13 fill the block of 16.
    ASSERT_EQ(mrAddPkcs5Padding(buf, 3, 16, &len), 1);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(buf[15], 13);
    // A full block still gets another 16 bytes, so that removal is unambiguous. The buffer passed
    // in must therefore have up to one whole block of spare room, which is why it has 32 bytes.
    ASSERT_EQ(mrAddPkcs5Padding(buf, 16, 16, &len), 1);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(buf[31], 16);
}

} // namespace
