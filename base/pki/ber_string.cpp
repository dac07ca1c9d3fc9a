// Character strings of the element tree to UTF-8, UTF-16LE or UTF-32LE text.
// Only valid Unicode leaves here: the texts reach JSON answers, name matching
// and widgets, so U+0000, surrogates out of pairs and values above U+10FFFF
// are refused whatever the source type.
#include <cstring>

#include "kvbase.h"

namespace {

// Converts the content of one string node in two passes over the same decoder: the first checks
// each code point and adds up the encoded size, the second writes the text. The node's tag picks
// how the bytes are read, and NextCodePoint dispatches on that choice, while the caller's form
// picks the output encoding. No text is written until the whole input has decoded, so the second
// pass can ignore the decoder's result. EncodedSize and Encode must agree for each code point, or
// the checked size would no longer cover the bytes written.
enum class Source { None, Byte, Utf8, Bmp, Universal };

// Universal tags 0..30 that hold character strings, and how they are read.
Source SourceOf(uint16_t tag)
{
    switch (tag) {
    case 12:
        return Source::Utf8;
    case 18: // NumericString
    case 19: // PrintableString
    case 20: // T61String
    case 22: // IA5String
    case 23: // UTCTime
    case 24: // GeneralizedTime
    case 26: // VisibleString
        return Source::Byte;
    case 28:
        return Source::Universal;
    case 30:
        return Source::Bmp;
    default:
        return Source::None;
    }
}

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
// Zero is refused along with surrogates, so a converted text cannot contain its own terminator.
bool IsScalar(uint32_t cp) { return cp != 0 && cp <= 0x10FFFF && !IsSurrogate(cp); }

// Reads one code point at *pos; false for anything but valid Unicode.
bool NextUtf8(const uint8_t *s, uint32_t len, uint32_t *pos, uint32_t *cp)
{
    // Needs *pos < len, which the loops in KvBerCopySTRING guarantee.
    const uint8_t lead = s[*pos];
    uint32_t need = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // Each lead form sets how many continuation bytes follow, the payload bits of the lead,
        // and the smallest value that needs this length.
        need = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // Written as a subtraction because, with *pos < len, it cannot wrap.
    if (len - *pos - 1 < need)
        return false;
    for (uint32_t i = 1; i <= need; ++i) {
        const uint8_t b = s[*pos + i];
        if ((b & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (b & 0x3F);
    }
    // The minimum refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80. The cursor
    // moves only after this test.
    if (value < minimum || !IsScalar(value))
        return false;
    *pos += need + 1;
    *cp = value;
    return true;
}

bool NextBmp(const uint8_t *s, uint32_t len, uint32_t *pos, uint32_t *cp)
{
    // Units are big-endian. The second byte exists because odd lengths were refused before the
    // first pass.
    uint32_t unit = static_cast<uint32_t>(s[*pos] << 8 | s[*pos + 1]);
    *pos += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (len - *pos < 2)
            return false;
        const uint32_t low = static_cast<uint32_t>(s[*pos] << 8 | s[*pos + 1]);
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        *pos += 2;
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    *cp = unit;
    // A low surrogate without a high one before it passes the branch above and is refused here.
    return IsScalar(unit);
}

bool NextCodePoint(Source src, const uint8_t *s, uint32_t len, uint32_t *pos, uint32_t *cp)
{
    switch (src) {
    // A byte stands for the code point of the same value, whichever byte-type tag it came from:
    // 0xE9 becomes U+00E9.
    case Source::Byte:
        *cp = s[(*pos)++];
        return *cp != 0;
    case Source::Utf8:
        return NextUtf8(s, len, pos, cp);
    case Source::Bmp:
        return NextBmp(s, len, pos, cp);
    // All four bytes are in range because lengths that are not a multiple of four were refused
    // beforehand.
    case Source::Universal:
        *cp = static_cast<uint32_t>(s[*pos]) << 24 | static_cast<uint32_t>(s[*pos + 1]) << 16 |
              static_cast<uint32_t>(s[*pos + 2]) << 8 | s[*pos + 3];
        *pos += 4;
        return IsScalar(*cp);
    default:
        return false;
    }
}

uint32_t EncodedSize(uint32_t form, uint32_t cp)
{
    if (form == KV_BER_TEXT_UTF32)
        return 4;
    if (form == KV_BER_TEXT_UTF16)
        return cp > 0xFFFF ? 4 : 2;
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    return cp < 0x10000 ? 3 : 4;
}

void PutLe(uint8_t *out, uint32_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Encode(uint32_t form, uint32_t cp, uint8_t *out)
{
    if (form == KV_BER_TEXT_UTF32) {
        PutLe(out, cp, 4);
        return 4;
    }
    if (form == KV_BER_TEXT_UTF16) {
        if (cp <= 0xFFFF) {
            PutLe(out, cp, 2);
            return 2;
        }
        // U+1F600 leaves v = 0xF600, which splits into D83D and DE00, stored as 3D D8 00 DE.
        const uint32_t v = cp - 0x10000;
        PutLe(out, 0xD800 + (v >> 10), 2);
        PutLe(out + 2, 0xDC00 + (v & 0x3FF), 2);
        return 4;
    }
    const uint32_t n = EncodedSize(form, cp);
    static const uint8_t kLead[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    // Fills continuation bytes from the last to the first, so that what remains of cp is the
    // lead's payload. U+20AC gives AC, then 82, and the remaining 2 makes the lead E2.
    for (uint32_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<uint8_t>(n == 1 ? cp : (kLead[n] | cp));
    return n;
}

uint32_t TerminatorWidth(uint32_t form)
{
    if (form == KV_BER_TEXT_UTF16)
        return 2;
    return form == KV_BER_TEXT_UTF32 ? 4 : 1;
}

} // namespace

extern "C" KvResult KvBerCopySTRING(const BlkBerNodeTag *pNode, uint32_t u4Form, uint8_t *pu1Out,
                                    uint32_t *pu4Size)
{
    if (pNode == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // An unknown form is treated as UTF-8 instead of being refused.
    const uint32_t form =
        (u4Form == KV_BER_TEXT_UTF16 || u4Form == KV_BER_TEXT_UTF32) ? u4Form : KV_BER_TEXT_UTF8;
    const Source src = pNode->u2Tag <= 30 ? SourceOf(pNode->u2Tag) : Source::None;
    if (src == Source::None)
        return KV_ERR_INVALID_DATA;
    const uint32_t term = TerminatorWidth(form);
    const uint8_t *s = pNode->pu1Content;
    const uint32_t len = s == nullptr ? 0 : pNode->u4Length;
    // Empty content is valid for each string type and yields just the terminator.
    if (len == 0) {
        static const uint8_t kZeros[4] = {0, 0, 0, 0};
        return KvGetReturnData(kZeros, term, pu1Out, pu4Size);
    }
    if ((src == Source::Bmp && len % 2 != 0) || (src == Source::Universal && len % 4 != 0))
        return KV_ERR_INVALID_DATA;

    // Summed in 64 bits because text can grow: one source byte takes four bytes in UTF-32. The
    // terminator is counted from the start, so the reported size includes it.
    uint64_t needed = term;
    for (uint32_t pos = 0; pos < len;) {
        uint32_t cp = 0;
        if (!NextCodePoint(src, s, len, &pos, &cp))
            return KV_ERR_INVALID_DATA;
        needed += EncodedSize(form, cp);
    }
    if (needed > 0xFFFFFFFFull)
        return KV_ERR_INVALID_DATA;
    if (pu1Out == nullptr) {
        *pu4Size = static_cast<uint32_t>(needed);
        return KV_OK;
    }
    // The required size is handed back, so the caller can retry with a larger buffer.
    if (*pu4Size < needed) {
        *pu4Size = static_cast<uint32_t>(needed);
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint32_t at = 0;
    for (uint32_t pos = 0; pos < len;) {
        uint32_t cp = 0;
        NextCodePoint(src, s, len, &pos, &cp);
        at += Encode(form, cp, pu1Out + at);
    }
    std::memset(pu1Out + at, 0, term);
    *pu4Size = static_cast<uint32_t>(needed);
    return KV_OK;
}
