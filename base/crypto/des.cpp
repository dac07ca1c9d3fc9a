// DES (FIPS 46-3) and triple DES (encrypt-decrypt-encrypt) in ECB and CBC.
// The round function uses tables that join each S-box with permutation P.
#include <string.h>

#include "crypto/bytes.h"
#include "kvbase.h"

using kv::crypto::LoadBe64;
using kv::crypto::Rol32;
using kv::crypto::StoreBe64;

namespace {

// Bit positions counted from 1 at the most significant bit, as in the standard.
const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Applied only while the tables are built; the rounds read its effect from Tables::sp.
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16, ... 64 are absent, so the lowest bit of every key byte (the parity bit) has no
// effect on the schedule.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries lie in 1..28 and the last 24 in 29..56, so the first four 6-bit groups come
// from c and the last four from d.
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn, so c and d end the sixteenth round back at their starting
// values.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 laid end to end, indexed as 16 * row + col.
const uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Output bit i (from the top of an n-bit result) = input bit table[i] of a w-bit input.
uint64_t Permute(uint64_t in, const uint8_t *table, int n, int w)
{
    // Table entries count from 1 at the top bit, so entry t becomes a right shift by w - t: with w
    // = 64, entry 58 reads the bit at shift 6.
    uint64_t out = 0;
    for (int i = 0; i < n; ++i)
        out = (out << 1) | ((in >> (w - table[i])) & 1);
    return out;
}

// Lookup data derived from the constant tables above, so that a round needs eight reads instead of
// bit-by-bit permutation.
struct Tables {
    uint32_t sp[8][64]; // S-box i on a raw 6-bit group, placed and permuted by P
    uint8_t fp[64];     // the inverse of the initial permutation
    Tables()
    {
        for (int i = 0; i < 8; ++i) {
            for (int v = 0; v < 64; ++v) {
                // The outer two bits choose the row and the middle four the column. For v = 45
                // (101101), row is 3 and col is 6, which reads entry 54.
                int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
                // Box 0 lands in the top four bits and box 7 in the lowest four, the layout that P
                // expects.
                uint64_t s = static_cast<uint64_t>(kSBox[i][16 * row + col]) << (28 - 4 * i);
                // P only moves bits, so permuting each box's output separately and joining the
                // results equals permuting the joined word.
                sp[i][v] = static_cast<uint32_t>(Permute(s, kP, 32, 32));
            }
        }
        // Inverts the mapping: kIp[0] is 58, so fp[57] becomes 1 and output bit 58 is taken from
        // bit 1.
        for (int i = 0; i < 64; ++i)
            fp[kIp[i] - 1] = static_cast<uint8_t>(i + 1);
    }
};

// The tables are built on the first call; C++ guarantees that this initialization runs once even
// when threads race to it.
const Tables &Get()
{
    static const Tables tables;
    return tables;
}

// Sixteen round keys, each as eight 6-bit groups, in encryption order.
struct KeySchedule {
    uint8_t k[16][8];
};

// The key schedule (PC-1, the shifts, PC-2).
void GenSubKey(const uint8_t key[8], KeySchedule *ks)
{
    // The 56 selected bits split into two 28-bit halves, c from the top and d from the bottom,
    // which rotate separately.
    uint64_t cd = Permute(LoadBe64(key), kPc1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            // A rotation within 28 bits: the mask drops what moved above bit 27, and the shift by
            // 27 brings the old top bit round to bit 0.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t sub = Permute((static_cast<uint64_t>(c) << 28) | d, kPc2, 48, 56);
        // Group 0 comes from the top six bits (shift 42) and group 7 from the lowest six (shift
        // 0), matching the box order in Feistel.
        for (int i = 0; i < 8; ++i)
            ks->k[r][i] = static_cast<uint8_t>((sub >> (42 - 6 * i)) & 63);
    }
}

// Does the expansion to 48 bits with rotations. Each group is six neighbouring bits of r, starting
// one bit before its own four. For i = 0 the count is 31, which brings bits 32, 1, 2, 3, 4, 5 to
// the top, and for i = 1 it is 35, masked to 3, giving bits 4 to 9. The + 32 keeps the count from
// going negative.
uint32_t Feistel(const Tables &t, uint32_t r, const uint8_t k[8])
{
    uint32_t f = 0;
    for (int i = 0; i < 8; ++i)
        f |= t.sp[i][((Rol32(r, 4 * i - 1 + 32) >> 26) & 63) ^ k[i]];
    return f;
}

uint64_t DesBlock(const KeySchedule &ks, uint64_t block, bool decrypt)
{
    const Tables &t = Get();
    uint64_t x = Permute(block, kIp, 64, 64);
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (int i = 0; i < 16; ++i) {
        // Decryption is the same network with the round keys taken in reverse order.
        uint32_t next = l ^ Feistel(t, r, ks.k[decrypt ? 15 - i : i]);
        l = r;
        r = next;
    }
    // The halves go in swapped, r on top, which undoes the exchange made by the last loop pass.
    // Without it, running the keys backwards would not restore the block.
    return Permute((static_cast<uint64_t>(r) << 32) | l, t.fp, 64, 64);
}

// Up to three schedules: K1, K2, K3 (K3 = K1 for two-key triple DES).
struct DesKeys {
    // For type 1 only ks[0] is filled, so Encrypt and Decrypt must test the type before touching
    // the other two.
    KeySchedule ks[3];
    int type;
};

// Reads 8, 16 or 24 key bytes for type 1, 2 or 3; the caller must supply that many, as no key
// length is passed.
void LoadKeys(const uint8_t *key, uint32_t type, DesKeys *keys)
{
    keys->type = static_cast<int>(type);
    GenSubKey(key, &keys->ks[0]);
    if (type >= 2) {
        GenSubKey(key + 8, &keys->ks[1]);
        GenSubKey(type == 3 ? key + 16 : key, &keys->ks[2]);
    }
}

uint64_t Encrypt(const DesKeys &k, uint64_t b)
{
    if (k.type == 1)
        return DesBlock(k.ks[0], b, false);
    // The middle step decrypts, so with K1 = K2 the first two steps cancel and the result is
    // single DES under K3.
    return DesBlock(k.ks[2], DesBlock(k.ks[1], DesBlock(k.ks[0], b, false), true), false);
}

uint64_t Decrypt(const DesKeys &k, uint64_t b)
{
    if (k.type == 1)
        return DesBlock(k.ks[0], b, true);
    // Undoes Encrypt from the outside in: K3 comes off first, then K2, then K1.
    return DesBlock(k.ks[0], DesBlock(k.ks[1], DesBlock(k.ks[2], b, true), false), true);
}

// Single DES ECB with a key completed by zero bytes and a last block completed by zero bytes.
uint64_t DesEcbPadded(const uint8_t *key, uint32_t keyLen, const uint8_t *in, uint64_t len, uint8_t *out,
                      bool decrypt)
{
    uint8_t k8[8] = {0};
    // A key longer than 8 bytes contributes only its first 8.
    memcpy(k8, key, keyLen < 8 ? keyLen : 8);
    KeySchedule ks;
    GenSubKey(k8, &ks);
    // For len = 20, whole is 16; the last 4 bytes go through a zero-filled block and 24 is
    // returned. The output therefore needs room for len rounded up to a multiple of 8.
    uint64_t whole = len / 8 * 8;
    for (uint64_t off = 0; off < whole; off += 8)
        StoreBe64(out + off, DesBlock(ks, LoadBe64(in + off), decrypt));
    uint64_t rounded = whole;
    if (len > whole) {
        uint8_t last[8] = {0};
        memcpy(last, in + whole, len - whole);
        StoreBe64(out + whole, DesBlock(ks, LoadBe64(last), decrypt));
        rounded += 8;
    }
    kv::crypto::Wipe(k8, sizeof k8);
    kv::crypto::Wipe(&ks, sizeof ks);
    return rounded;
}

} // namespace

extern "C" {

// Returns the number of bytes written, which is 0 for empty input.
uint64_t Des_Encrypt(const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1In, uint64_t u8Len,
                     uint8_t *pu1Out)
{
    return DesEcbPadded(pu1Key, u4KeyLen, pu1In, u8Len, pu1Out, false);
}

uint64_t Des_Decrypt(const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1In, uint64_t u8Len,
                     uint8_t *pu1Out)
{
    DesEcbPadded(pu1Key, u4KeyLen, pu1In, u8Len, pu1Out, true);
    return 0;
}

// Handles the three key types in ECB and CBC, returning 1 on success and 0 for a null buffer or a
// type outside 1..3. Only whole 8-byte blocks are transformed, so the caller has to pass a length
// that is a multiple of 8.
int mrDesEncDec(const uint8_t *pu1Key, uint32_t u4Type, const uint8_t *pu1Iv, const uint8_t *pu1In,
                uint64_t u8Len, uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Cbc, uint32_t u4Decrypt)
{
    if (pu1Key == nullptr || pu1In == nullptr || pu1Out == nullptr || u4Type < 1 || u4Type > 3)
        return 0;
    DesKeys keys;
    LoadKeys(pu1Key, u4Type, &keys);
    // A null vector in CBC acts as eight zero bytes; ECB never uses the value.
    uint64_t chain = pu1Iv != nullptr ? LoadBe64(pu1Iv) : 0;
    uint64_t blocks = u8Len / 8;
    if (u4Cbc == 0) {
        for (uint64_t i = 0; i < blocks; ++i) {
            // The block is loaded before its slot is written, so input and output may be the same
            // buffer.
            uint64_t b = LoadBe64(pu1In + 8 * i);
            StoreBe64(pu1Out + 8 * i, u4Decrypt != 0 ? Decrypt(keys, b) : Encrypt(keys, b));
        }
    } else if (u4Decrypt == 0) {
        for (uint64_t i = 0; i < blocks; ++i) {
            // chain holds the vector at first and then the previous ciphertext block, so blocks
            // must be encrypted in ascending order.
            chain = Encrypt(keys, chain ^ LoadBe64(pu1In + 8 * i));
            StoreBe64(pu1Out + 8 * i, chain);
        }
    } else {
        // From the last block to the first, so that the output may overwrite the input.
        for (uint64_t i = blocks; i-- > 0;) {
            // Block i needs ciphertext block i - 1, which is still intact when walking downwards
            // in place; block 0 takes the vector instead.
            uint64_t prev = i > 0 ? LoadBe64(pu1In + 8 * (i - 1)) : chain;
            StoreBe64(pu1Out + 8 * i, Decrypt(keys, LoadBe64(pu1In + 8 * i)) ^ prev);
        }
    }
    kv::crypto::Wipe(&keys, sizeof keys);
    if (pu8OutLen != nullptr)
        *pu8OutLen = u8Len;
    return 1;
}

} // extern "C"
