// Base64 (standard alphabet, "=" padding, no line breaks).
#include <cstring>

#include "kvbase.h"

namespace {

// Encodes bytes as Base64 and decodes them again. Both decoders first let DecodedLength check the
// whole text and work out the result size, and only then run DecodeInto, which does no checks of
// its own. They differ in how they treat the output buffer: one adds a zero byte and trusts the
// caller for the room, the other takes a capacity and can answer a size query.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xFF;
// Both markers lie above 63, so one comparison rejects padding and foreign characters alike.
constexpr uint8_t kPad = 0xFE;

// Value of every byte: 0..63, kPad for "=", kBad for the rest.
struct DecodeTable {
    uint8_t value[256];
    DecodeTable()
    {
        std::memset(value, kBad, sizeof(value));
        for (uint32_t i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<uint8_t>('=')] = kPad;
    }
};

const DecodeTable kTable;

uint8_t ValueOf(char c) { return kTable.value[static_cast<uint8_t>(c)]; }

// Checks the text and returns the number of bytes it decodes to (0: invalid).
// Padding may only end a last group of four; a last group of two or three
// characters is taken as unpadded.
uint32_t DecodedLength(const char *text, uint32_t len)
{
    // A single leftover character carries 6 bits, too few for a byte.
    if (text == nullptr || len == 0 || len % 4 == 1)
        return 0;
    const uint32_t tail = len % 4 == 0 ? 4 : len % 4;
    const uint32_t body = len - tail;
    for (uint32_t i = 0; i < body; ++i) {
        if (ValueOf(text[i]) > 63)
            return 0;
    }
    const char *last = text + body;
    uint32_t chars = tail;
    if (tail == 4) {
        if (ValueOf(last[3]) == kPad)
            chars = ValueOf(last[2]) == kPad ? 2 : 3;
    }
    for (uint32_t i = 0; i < chars; ++i) {
        if (ValueOf(last[i]) > 63)
            return 0;
    }
    // A last group of n characters yields n - 1 bytes: "TWE=" has three real characters and gives
    // 2.
    return body / 4 * 3 + (chars - 1);
}

// Stops by bytes written, so padding is not read. For "TWE=" the values 19 and 22 make 1238, and
// 1238 >> 4 is 77, "M"; the value 4 then completes "a".
void DecodeInto(const char *text, uint32_t count, uint8_t *out)
{
    uint32_t bits = 0;
    uint32_t held = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; written < count; ++i) {
        bits = (bits << 6) | ValueOf(text[i]);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<uint8_t>(bits >> held);
        }
    }
}

} // namespace

extern "C" {

char GetB64Char(uint32_t u4Index) { return u4Index > 63 ? '=' : kAlphabet[u4Index]; }

uint32_t KvBase64Encode(const uint8_t *pu1Data, uint32_t u4Count, char *szOut, uint32_t u4Size)
{
    if (pu1Data == nullptr || u4Count == 0 || szOut == nullptr || u4Size == 0)
        return 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < u4Count; i += 3) {
        // Each group needs four characters plus room for the final NUL. If they do not fit, the
        // text is emptied and 0 returned.
        if (u4Size - used < 5) {
            szOut[0] = '\0';
            return 0;
        }
        const uint32_t n = u4Count - i < 3 ? u4Count - i : 3;
        uint32_t group = static_cast<uint32_t>(pu1Data[i]) << 16;
        if (n > 1)
            group |= static_cast<uint32_t>(pu1Data[i + 1]) << 8;
        if (n > 2)
            group |= pu1Data[i + 2];
        szOut[used++] = GetB64Char(group >> 18);
        szOut[used++] = GetB64Char((group >> 12) & 0x3F);
        szOut[used++] = n > 1 ? GetB64Char((group >> 6) & 0x3F) : '=';
        szOut[used++] = n > 2 ? GetB64Char(group & 0x3F) : '=';
    }
    szOut[used] = '\0';
    return used;
}

// The output needs one byte more than the decoded size for the closing zero; invalid text still
// writes one zero byte.
uint32_t KvBase64Decode(const char *pszText, uint32_t u4Len, uint8_t *pu1Out)
{
    if (pszText == nullptr || pu1Out == nullptr || u4Len == 0)
        return 0;
    const uint32_t count = DecodedLength(pszText, u4Len);
    if (count == 0) {
        pu1Out[0] = 0;
        return 0;
    }
    DecodeInto(pszText, count, pu1Out);
    pu1Out[count] = 0;
    return count;
}

// Adds no closing zero, so a capacity of exactly the decoded size is enough.
KvResult KvBase64DecodeEx(const char *pszText, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pszText == nullptr || pu4Size == nullptr || u4Len == 0)
        return KV_ERR_PARAM;
    const uint32_t count = DecodedLength(pszText, u4Len);
    if (count == 0)
        return KV_ERR_INVALID_DATA;
    if (pu1Out == nullptr) {
        *pu4Size = count;
        return KV_OK;
    }
    if (*pu4Size < count) {
        *pu4Size = count;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    DecodeInto(pszText, count, pu1Out);
    *pu4Size = count;
    return KV_OK;
}

} // extern "C"
