// SM4 (GB/T 32907): key schedule, the portable block function, and ECB and
// CBC over whole blocks. Many blocks at once go through the vector code when
// the CPU has it: the S-box is then computed, not looked up.
#include "crypto/sm4.h"

#include <string.h>

#include "crypto/alg_cpu_features.h"
#include "crypto/bytes.h"
#include "kvbase.h"

using kv::crypto::LoadBe32;
using kv::crypto::Rol32;
using kv::crypto::StoreBe32;

namespace {

// Encrypts and decrypts whole 16-byte blocks with SM4 in ECB or CBC mode. mrSM4EncDec checks its
// arguments, expands the key and picks a path: Sm4Blocks for ECB, a serial loop for CBC
// encryption, or CbcDecrypt, which passes groups of blocks to Sm4Blocks. Both directions run the
// same rounds and differ in the order of the round keys. The portable rounds use lookup tables
// built once from this S-box and shared by later calls.
const uint8_t g_pbSBox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48};

const uint32_t kFk[4] = {0xA3B1BAC6u, 0x56AA3350u, 0x677D9197u, 0xB27022DCu};

uint32_t Tau(uint32_t a)
{
    return (static_cast<uint32_t>(g_pbSBox[a >> 24]) << 24) |
           (static_cast<uint32_t>(g_pbSBox[(a >> 16) & 0xFF]) << 16) |
           (static_cast<uint32_t>(g_pbSBox[(a >> 8) & 0xFF]) << 8) | g_pbSBox[a & 0xFF];
}

// Made of rotations and XOR only, so it can be applied to each byte separately and the results
// XORed, and rotating its input rotates its output equally. RoundTables depends on both
// properties.
uint32_t Linear(uint32_t b) { return b ^ Rol32(b, 2) ^ Rol32(b, 10) ^ Rol32(b, 18) ^ Rol32(b, 24); }

// S-box and linear transform of one byte position, four rotations of one table.
struct RoundTables {
    uint32_t t[4][256];
    RoundTables()
    {
        for (int x = 0; x < 256; ++x) {
            uint32_t v = Linear(static_cast<uint32_t>(g_pbSBox[x]) << 24);
            // Rotating left by 32 - 8k moves the top byte's result down k byte positions; for k =
            // 1 that is 24 bits left, or 8 right.
            for (int k = 0; k < 4; ++k)
                t[k][x] = Rol32(v, 32 - 8 * k);
        }
    }
};

const RoundTables &Tables()
{
    // Built on the first call; C++ guarantees a single initialization even if several threads
    // arrive together.
    static const RoundTables tables;
    return tables;
}

// Sixteen blocks at a time through the vector code, the rest one by one.
constexpr size_t kWide = 16;

} // namespace

namespace kv {
namespace crypto {

void Sm4ExpandKey(const uint8_t pu1Key[16], uint32_t pu4Rk[32], bool bDecrypt)
{
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = LoadBe32(pu1Key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        uint32_t ck = 0;
        // Each constant byte is 7 times its index modulo 256: step 0 gives 0x00070E15, and step 10
        // starts with 280 - 256 = 0x18.
        for (int j = 0; j < 4; ++j)
            ck = (ck << 8) | static_cast<uint8_t>((4 * i + j) * 7);
        uint32_t b = Tau(k[1] ^ k[2] ^ k[3] ^ ck);
        // The key schedule has its own linear step, with rotations 13 and 23; using Linear here
        // would give different round keys.
        uint32_t next = k[0] ^ b ^ Rol32(b, 13) ^ Rol32(b, 23);
        // Decryption runs the same rounds with the keys reversed, so the first key computed goes
        // into slot 31.
        pu4Rk[bDecrypt ? 31 - i : i] = next;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
    Wipe(k, sizeof k);
}

namespace {

inline uint32_t RoundT(const RoundTables &tb, uint32_t a)
{
    return tb.t[0][a >> 24] ^ tb.t[1][(a >> 16) & 0xFF] ^ tb.t[2][(a >> 8) & 0xFF] ^ tb.t[3][a & 0xFF];
}

// 32 rounds on the native words of one block; the result in output order.
inline void CryptWords(const RoundTables &tb, const uint32_t rk[32], uint32_t x[4])
{
    uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    // Each round overwrites the oldest word in place, so nothing has to be shifted; after four
    // rounds x0 is the oldest again.
    for (int r = 0; r < 32; r += 4) {
        x0 ^= RoundT(tb, x1 ^ x2 ^ x3 ^ rk[r]);
        x1 ^= RoundT(tb, x2 ^ x3 ^ x0 ^ rk[r + 1]);
        x2 ^= RoundT(tb, x3 ^ x0 ^ x1 ^ rk[r + 2]);
        x3 ^= RoundT(tb, x0 ^ x1 ^ x2 ^ rk[r + 3]);
    }
    x[0] = x3;
    x[1] = x2;
    x[2] = x1;
    x[3] = x0;
}

} // namespace

void Sm4BlockPortable(const uint32_t pu4Rk[32], const uint8_t pu1In[16], uint8_t pu1Out[16])
{
    uint32_t x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = LoadBe32(pu1In + 4 * i);
    CryptWords(Tables(), pu4Rk, x);
    for (int i = 0; i < 4; ++i)
        StoreBe32(pu1Out + 4 * i, x[i]);
}

void Sm4CbcEncrypt(const uint32_t pu4Rk[32], const uint8_t pu1Iv[16], const uint8_t *pu1In, uint8_t *pu1Out,
                   size_t nBlocks)
{
    const RoundTables &tb = Tables();
    uint32_t chain[4];
    for (int i = 0; i < 4; ++i)
        chain[i] = LoadBe32(pu1Iv + 4 * i);
    // chain is both the previous ciphertext and the working block, so each block has to wait for
    // the one before it and cannot be batched. Input is read before output is stored, which allows
    // working in place.
    for (size_t n = 0; n < nBlocks; ++n, pu1In += 16, pu1Out += 16) {
        for (int i = 0; i < 4; ++i)
            chain[i] ^= LoadBe32(pu1In + 4 * i);
        CryptWords(tb, pu4Rk, chain);
        for (int i = 0; i < 4; ++i)
            StoreBe32(pu1Out + 4 * i, chain[i]);
    }
    Wipe(chain, sizeof chain);
}

void Sm4Blocks(const uint32_t pu4Rk[32], const uint8_t *pu1In, uint8_t *pu1Out, size_t nBlocks)
{
    if (HasAvx2Gfni()) {
        // Of 29 blocks, this path takes 16, then 8, and leaves 5 for the tail; the AES-NI path
        // takes three groups of 8 and leaves the same 5.
        for (; nBlocks >= kWide; nBlocks -= kWide, pu1In += 16 * kWide, pu1Out += 16 * kWide)
            Sm4Blocks16Gfni(pu4Rk, pu1In, pu1Out);
        if (nBlocks >= 8) {
            Sm4Blocks8Gfni(pu4Rk, pu1In, pu1Out);
            nBlocks -= 8;
            pu1In += 128;
            pu1Out += 128;
        }
    } else if (HasAesNi()) {
        for (; nBlocks >= 8; nBlocks -= 8, pu1In += 128, pu1Out += 128)
            Sm4Blocks8AesNi(pu4Rk, pu1In, pu1Out);
    }
    // After either vector path at most 7 blocks remain, so they fit in buf. The CPU test must
    // stay: without vector support nBlocks is still the full count and could exceed the 128 bytes.
    if (nBlocks >= 3 && (HasAvx2Gfni() || HasAesNi())) {
        // Short tails still go through the vector code, padded to eight blocks.
        uint8_t buf[128] = {0};
        memcpy(buf, pu1In, 16 * nBlocks);
        if (HasAvx2Gfni()) {
            Sm4Blocks8Gfni(pu4Rk, buf, buf);
        } else {
            Sm4Blocks8AesNi(pu4Rk, buf, buf);
        }
        memcpy(pu1Out, buf, 16 * nBlocks);
        Wipe(buf, sizeof buf);
        return;
    }
    for (; nBlocks > 0; --nBlocks, pu1In += 16, pu1Out += 16)
        Sm4BlockPortable(pu4Rk, pu1In, pu1Out);
}

} // namespace crypto
} // namespace kv

namespace {

void XorBlock(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 16; ++i)
        out[i] = a[i] ^ b[i];
}

// From the last group of blocks to the first, so that the previous
// ciphertext block is still intact when the output overwrites the input.
void CbcDecrypt(const uint32_t rk[32], const uint8_t iv[16], const uint8_t *in, uint8_t *out, size_t n)
{
    uint8_t cipher[16 * kWide], plain[16 * kWide];
    size_t end = n;
    while (end > 0) {
        // The short group, if there is one, is at the start of the message and handled last: 20
        // blocks are done as 4 to 19, then 0 to 3.
        size_t start = end > kWide ? end - kWide : 0;
        size_t count = end - start;
        // Working in place, the writes below destroy this group's ciphertext while later blocks in
        // the group still need it for their XOR.
        memcpy(cipher, in + 16 * start, 16 * count);
        kv::crypto::Sm4Blocks(rk, cipher, plain, count);
        for (size_t j = 0; j < count; ++j) {
            // The group's first block takes its predecessor from the input, which is not yet
            // overwritten because lower blocks come later; block 0 takes the IV.
            const uint8_t *prev = j > 0 ? cipher + 16 * (j - 1) : (start > 0 ? in + 16 * (start - 1) : iv);
            XorBlock(out + 16 * (start + j), plain + 16 * j, prev);
        }
        end = start;
    }
    kv::crypto::Wipe(plain, sizeof plain);
}

} // namespace

extern "C" {

// One round on separate words, with direct S-box lookups instead of the tables; it gives the same
// new word as a step in CryptWords.
uint32_t Sm4F(uint32_t u4X0, uint32_t u4X1, uint32_t u4X2, uint32_t u4X3, uint32_t u4Rk)
{
    return u4X0 ^ Linear(Tau(u4X1 ^ u4X2 ^ u4X3 ^ u4Rk));
}

int mrSM4EncDec(const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In, uint64_t u8Len,
                uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Cbc, uint32_t u4Decrypt)
{
    // No padding is added or removed, so the length must be a nonzero multiple of 16. On refusal
    // neither the output nor *pu8OutLen is written.
    if (pu1Key == nullptr || pu1In == nullptr || pu1Out == nullptr || u8Len == 0 || u8Len % 16 != 0)
        return 0;
    static const uint8_t kZeroIv[16] = {0};
    const uint8_t *iv = pu1Iv != nullptr ? pu1Iv : kZeroIv;
    uint32_t rk[32];
    kv::crypto::Sm4ExpandKey(pu1Key, rk, u4Decrypt != 0);
    size_t n = static_cast<size_t>(u8Len / 16);
    if (u4Cbc == 0) {
        kv::crypto::Sm4Blocks(rk, pu1In, pu1Out, n);
    } else if (u4Decrypt == 0) {
        kv::crypto::Sm4CbcEncrypt(rk, iv, pu1In, pu1Out, n);
    } else {
        CbcDecrypt(rk, iv, pu1In, pu1Out, n);
    }
    kv::crypto::Wipe(rk, sizeof rk);
    if (pu8OutLen != nullptr)
        *pu8OutLen = u8Len;
    return 1;
}

} // extern "C"
