// RC2 (RFC 2268) with effective key bits of eight times the key length, in
// ECB and CBC. Blocks are four little-endian 16-bit words.
#include <string.h>

#include "crypto/bytes.h"
#include "kvbase.h"

namespace {

// Expands a key into 64 schedule words and runs the RC2 block transform over whole buffers.
// KvRC2SetKey must fill the schedule first; the caller owns it and passes it to the other
// functions, which only read it. The ECB and CBC functions take 8-byte blocks through Run, which
// converts between bytes and words around RC2_encrypt or RC2_decrypt. Decryption walks the
// schedule and the rounds backwards. No chaining state is returned, so a CBC message split over
// several calls needs the last ciphertext block of one call as the IV of the next. The table below
// serves key expansion only.
const uint8_t kPiTable[256] = {
    0xD9, 0x78, 0xF9, 0xC4, 0x19, 0xDD, 0xB5, 0xED, 0x28, 0xE9, 0xFD, 0x79, 0x4A, 0xA0, 0xD8, 0x9D,
    0xC6, 0x7E, 0x37, 0x83, 0x2B, 0x76, 0x53, 0x8E, 0x62, 0x4C, 0x64, 0x88, 0x44, 0x8B, 0xFB, 0xA2,
    0x17, 0x9A, 0x59, 0xF5, 0x87, 0xB3, 0x4F, 0x13, 0x61, 0x45, 0x6D, 0x8D, 0x09, 0x81, 0x7D, 0x32,
    0xBD, 0x8F, 0x40, 0xEB, 0x86, 0xB7, 0x7B, 0x0B, 0xF0, 0x95, 0x21, 0x22, 0x5C, 0x6B, 0x4E, 0x82,
    0x54, 0xD6, 0x65, 0x93, 0xCE, 0x60, 0xB2, 0x1C, 0x73, 0x56, 0xC0, 0x14, 0xA7, 0x8C, 0xF1, 0xDC,
    0x12, 0x75, 0xCA, 0x1F, 0x3B, 0xBE, 0xE4, 0xD1, 0x42, 0x3D, 0xD4, 0x30, 0xA3, 0x3C, 0xB6, 0x26,
    0x6F, 0xBF, 0x0E, 0xDA, 0x46, 0x69, 0x07, 0x57, 0x27, 0xF2, 0x1D, 0x9B, 0xBC, 0x94, 0x43, 0x03,
    0xF8, 0x11, 0xC7, 0xF6, 0x90, 0xEF, 0x3E, 0xE7, 0x06, 0xC3, 0xD5, 0x2F, 0xC8, 0x66, 0x1E, 0xD7,
    0x08, 0xE8, 0xEA, 0xDE, 0x80, 0x52, 0xEE, 0xF7, 0x84, 0xAA, 0x72, 0xAC, 0x35, 0x4D, 0x6A, 0x2A,
    0x96, 0x1A, 0xD2, 0x71, 0x5A, 0x15, 0x49, 0x74, 0x4B, 0x9F, 0xD0, 0x5E, 0x04, 0x18, 0xA4, 0xEC,
    0xC2, 0xE0, 0x41, 0x6E, 0x0F, 0x51, 0xCB, 0xCC, 0x24, 0x91, 0xAF, 0x50, 0xA1, 0xF4, 0x70, 0x39,
    0x99, 0x7C, 0x3A, 0x85, 0x23, 0xB8, 0xB4, 0x7A, 0xFC, 0x02, 0x36, 0x5B, 0x25, 0x55, 0x97, 0x31,
    0x2D, 0x5D, 0xFA, 0x98, 0xE3, 0x8A, 0x92, 0xAE, 0x05, 0xDF, 0x29, 0x10, 0x67, 0x6C, 0xBA, 0xC9,
    0xD3, 0x00, 0xE6, 0xCF, 0xE1, 0x9E, 0xA8, 0x2C, 0x63, 0x16, 0x01, 0x3F, 0x58, 0xE2, 0x89, 0xA9,
    0x0D, 0x38, 0x34, 0x1B, 0xAB, 0x33, 0xFF, 0xB0, 0xBB, 0x48, 0x0C, 0x5F, 0xB9, 0xB1, 0xCD, 0x2E,
    0xC5, 0xF3, 0xDB, 0x47, 0xE5, 0xA5, 0x9C, 0x77, 0x0A, 0xA6, 0x20, 0x68, 0xFE, 0x7F, 0xC1, 0xAD};

// The operand is widened to int, so the cast must drop what moved past bit 15: 0x8001 rotated by 1
// gives 0x10003, cut to 0x0003.
inline uint16_t Rol16(uint16_t x, int n) { return static_cast<uint16_t>((x << n) | (x >> (16 - n))); }
inline uint16_t Ror16(uint16_t x, int n) { return static_cast<uint16_t>((x >> n) | (x << (16 - n))); }

const int kMixShift[4] = {1, 2, 3, 5};

// A block as the two little-endian 32-bit words RC2_encrypt and RC2_decrypt take.
void Run(void (*fn)(uint32_t *, const uint32_t *), const uint32_t *k, uint8_t *block)
{
    // Bytes 01 02 03 04 load as 0x04030201, so R0 is 0x0201 and R1 is 0x0403.
    uint32_t words[2] = {kv::crypto::LoadLe32(block), kv::crypto::LoadLe32(block + 4)};
    fn(words, k);
    kv::crypto::StoreLe32(block, words[0]);
    kv::crypto::StoreLe32(block + 4, words[1]);
    kv::crypto::Wipe(words, sizeof words);
}

void EncryptBlock(const uint32_t *k, uint8_t *block) { Run(RC2_encrypt, k, block); }
void DecryptBlock(const uint32_t *k, uint8_t *block) { Run(RC2_decrypt, k, block); }

// No padding is added or removed here, so a length that is not a whole number of blocks is
// refused. The CBC functions leave the IV out of this test because they accept a null one.
bool BadArgs(const void *a, const void *b, const void *c, uint64_t len)
{
    return a == nullptr || b == nullptr || c == nullptr || len == 0 || len % 8 != 0;
}

} // namespace

extern "C" {

// The block is R0 = low half of word 0, R1 its high half, R2, R3 of word 1.
void RC2_encrypt(uint32_t pu4Data[2], const uint32_t pu4Schedule[64])
{
    const uint32_t *k = pu4Schedule;
    uint16_t r[4] = {static_cast<uint16_t>(pu4Data[0]), static_cast<uint16_t>(pu4Data[0] >> 16),
                     static_cast<uint16_t>(pu4Data[1]), static_cast<uint16_t>(pu4Data[1] >> 16)};
    int j = 0;
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 4; ++i) {
            // The indices wrap round the four words: for i = 0 they pick R3, R2 and R1. Words
            // change in place, so R1 is mixed with the new R0.
            uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
            // Each bit of a picks the bit of b where it is 1 and of c where it is 0. The sum is
            // kept modulo 2^16 by the cast. Sixteen rounds of four steps use each schedule word
            // once, in order.
            r[i] = static_cast<uint16_t>(r[i] + k[j++] + (a & b) + (~a & c));
            r[i] = Rol16(r[i], kMixShift[i]);
        }
        // The low six bits of the preceding word choose among all 64 schedule words; j does not
        // move, so mixing resumes where it left off.
        if (round == 4 || round == 10) // mashing after the fifth and the eleventh mixing round
            for (int i = 0; i < 4; ++i)
                r[i] = static_cast<uint16_t>(r[i] + k[r[(i + 3) & 3] & 63]);
    }
    pu4Data[0] = r[0] | static_cast<uint32_t>(r[1]) << 16;
    pu4Data[1] = r[2] | static_cast<uint32_t>(r[3]) << 16;
}

void RC2_decrypt(uint32_t pu4Data[2], const uint32_t pu4Schedule[64])
{
    const uint32_t *k = pu4Schedule;
    uint16_t r[4] = {static_cast<uint16_t>(pu4Data[0]), static_cast<uint16_t>(pu4Data[0] >> 16),
                     static_cast<uint16_t>(pu4Data[1]), static_cast<uint16_t>(pu4Data[1] >> 16)};
    int j = 63;
    for (int round = 15; round >= 0; --round) {
        // Words are undone last to first, so the three others hold the values they had when this
        // word was encrypted.
        for (int i = 3; i >= 0; --i) {
            uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
            // Encryption added and then rotated, so the rotation has to be undone before the
            // subtraction.
            r[i] = Ror16(r[i], kMixShift[i]);
            r[i] = static_cast<uint16_t>(r[i] - k[j--] - (a & b) - (~a & c));
        }
        // Encryption mashed just before its rounds 5 and 11, counted from 0, so the mash is undone
        // once those rounds have been unmixed.
        if (round == 11 || round == 5)
            for (int i = 3; i >= 0; --i)
                r[i] = static_cast<uint16_t>(r[i] - k[r[(i + 3) & 3] & 63]);
    }
    pu4Data[0] = r[0] | static_cast<uint32_t>(r[1]) << 16;
    pu4Data[1] = r[2] | static_cast<uint32_t>(r[3]) << 16;
}

KvResult KvRC2SetKey(const uint8_t *pu1Key, int32_t i4KeyLen, uint32_t pu4Schedule[64])
{
    if (pu1Key == nullptr || pu4Schedule == nullptr || i4KeyLen < 1)
        return KV_ERR_PARAM;
    // Bytes past the 128th are ignored: longer keys that agree in their first 128 bytes give the
    // same schedule.
    const int t = i4KeyLen < 128 ? i4KeyLen : 128;
    uint8_t l[128];
    memcpy(l, pu1Key, static_cast<size_t>(t));
    // Runs upwards because later bytes build on ones just made. For a 16-byte key, l[16] comes
    // from l[15] + l[0]; a 128-byte key skips this loop.
    for (int i = t; i < 128; ++i)
        l[i] = kPiTable[(l[i - 1] + l[i - t]) & 0xFF];
    // Effective key bits 8T: T8 = T and the mask is 0xFF.
    l[128 - t] = kPiTable[l[128 - t]];
    // Runs downwards from the byte just replaced. With t = 16 that byte is l[112], and l[111] then
    // comes from l[112] ^ l[127], so the index i + t never passes 127.
    for (int i = 127 - t; i >= 0; --i)
        l[i] = kPiTable[l[i + 1] ^ l[i + t]];
    // Each entry holds a 16-bit value, low byte first, with its upper half zero.
    for (int i = 0; i < 64; ++i)
        pu4Schedule[i] = static_cast<uint32_t>(l[2 * i] | (l[2 * i + 1] << 8));
    kv::crypto::Wipe(l, sizeof l);
    return KV_OK;
}

KvResult KvRC2EncEcb(const uint32_t pu4Schedule[64], const uint8_t *pu1In, int32_t i4Len, uint8_t *pu1Out)
{
    // The sign is tested before the cast: -8 would become 2^64 - 8, a multiple of 8 that BadArgs
    // accepts.
    if (i4Len <= 0 || BadArgs(pu4Schedule, pu1In, pu1Out, static_cast<uint64_t>(i4Len)))
        return KV_ERR_PARAM;
    for (int32_t off = 0; off < i4Len; off += 8) {
        // Input and output may be the same buffer. An output that starts inside the input but
        // further on would overwrite blocks not yet read.
        memmove(pu1Out + off, pu1In + off, 8);
        EncryptBlock(pu4Schedule, pu1Out + off);
    }
    return KV_OK;
}

KvResult KvRC2DecEcb(const uint32_t pu4Schedule[64], const uint8_t *pu1In, int32_t i4Len, uint8_t *pu1Out)
{
    if (i4Len <= 0 || BadArgs(pu4Schedule, pu1In, pu1Out, static_cast<uint64_t>(i4Len)))
        return KV_ERR_PARAM;
    for (int32_t off = 0; off < i4Len; off += 8) {
        memmove(pu1Out + off, pu1In + off, 8);
        DecryptBlock(pu4Schedule, pu1Out + off);
    }
    return KV_OK;
}

KvResult KvRC2EncCbc(const uint32_t pu4Schedule[64], const uint8_t *pu1In, uint64_t u8Len,
                     const uint8_t *pu1Iv, uint8_t *pu1Out)
{
    if (BadArgs(pu4Schedule, pu1In, pu1Out, u8Len))
        return KV_ERR_PARAM;
    // A null IV counts as eight zero bytes. The caller's IV is copied and never updated.
    uint8_t chain[8] = {0};
    if (pu1Iv != nullptr)
        memcpy(chain, pu1Iv, 8);
    for (uint64_t off = 0; off < u8Len; off += 8) {
        // chain holds the previous ciphertext block and becomes the next one. Each input block is
        // taken in before the output is written, so encrypting in place works.
        for (int i = 0; i < 8; ++i)
            chain[i] ^= pu1In[off + i];
        EncryptBlock(pu4Schedule, chain);
        memcpy(pu1Out + off, chain, 8);
    }
    return KV_OK;
}

// The length is 32 bits here but 64 in KvRC2EncCbc, so data of 4 GiB or more must be decrypted in
// several calls.
KvResult KvRC2DecCbc(const uint32_t pu4Schedule[64], const uint8_t *pu1In, uint32_t u4Len,
                     const uint8_t *pu1Iv, uint8_t *pu1Out)
{
    if (BadArgs(pu4Schedule, pu1In, pu1Out, u4Len))
        return KV_ERR_PARAM;
    uint8_t prev[8] = {0};
    if (pu1Iv != nullptr)
        memcpy(prev, pu1Iv, 8);
    for (uint32_t off = 0; off < u4Len; off += 8) {
        // The ciphertext block is read before its plaintext overwrites it.
        uint8_t cipher[8], block[8];
        memcpy(cipher, pu1In + off, 8);
        memcpy(block, cipher, 8);
        DecryptBlock(pu4Schedule, block);
        for (int i = 0; i < 8; ++i)
            pu1Out[off + i] = block[i] ^ prev[i];
        // Taken from the saved copy, since an in-place call has already replaced this block of
        // pu1In with plaintext.
        memcpy(prev, cipher, 8);
    }
    return KV_OK;
}

} // extern "C"
