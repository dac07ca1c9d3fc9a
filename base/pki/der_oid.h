// Object identifier content encoding shared by the OID and element writers.
#ifndef KV_PKI_DER_OID_H
#define KV_PKI_DER_OID_H

#include <stddef.h>
#include <stdint.h>

#include "kvbase/kv_types.h"

namespace kv {
namespace pki {

// The base-128 groups of value, most significant first with the high bit set
// on all but the last, into out; returns how many there are.
constexpr uint32_t PutBase128(uint64_t value, uint8_t *out)
{
    uint8_t groups[10] = {};
    uint32_t n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

// Encodes the dotted text (at most maxChars characters are read) as OID
// content into out[0..cap). The first two arcs follow X.690: the first is 0,
// 1 or 2, the second below 40 unless the first is 2, and their combined
// subidentifier may take several bytes. Arcs are decimal, at most 2^32 - 1.
// constexpr so that fixed tables can carry the DER of their OIDs built at
// compile time from the dotted text.
constexpr KvResult EncodeOidContent(const char *text, size_t maxChars, uint8_t *out, uint32_t cap,
                                    uint32_t *len)
{
    if (text == nullptr || out == nullptr || len == nullptr)
        return KV_ERR_PARAM;
    size_t textLen = 0;
    while (textLen < maxChars && text[textLen] != '\0')
        ++textLen;
    uint64_t first = 0;
    uint32_t arcs = 0;
    uint32_t used = 0;
    size_t pos = 0;
    while (pos <= textLen) {
        uint64_t arc = 0;
        size_t digits = 0;
        while (pos < textLen && text[pos] >= '0' && text[pos] <= '9') {
            arc = arc * 10 + static_cast<uint64_t>(text[pos] - '0');
            if (arc > 0xFFFFFFFFu) // arcs are 32-bit at the most
                return KV_ERR_INVALID_DATA;
            ++pos, ++digits;
        }
        if (digits == 0 || (pos < textLen && text[pos] != '.'))
            return KV_ERR_INVALID_DATA;
        ++pos; // past the dot (or the end)
        ++arcs;
        if (arcs == 1) {
            if (arc > 2)
                return KV_ERR_INVALID_DATA;
            first = arc;
            continue;
        }
        uint64_t subid = arc;
        if (arcs == 2) {
            if (first < 2 && arc >= 40)
                return KV_ERR_INVALID_DATA;
            subid = 40 * first + arc;
        }
        uint8_t piece[10] = {};
        const uint32_t n = PutBase128(subid, piece);
        if (cap - used < n)
            return KV_ERR_INVALID_DATA;
        for (uint32_t i = 0; i < n; ++i)
            out[used++] = piece[i];
    }
    if (arcs < 2)
        return KV_ERR_INVALID_DATA;
    *len = used;
    return KV_OK;
}

} // namespace pki
} // namespace kv

#endif
