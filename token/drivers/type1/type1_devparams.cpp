// Device parameters 9 (a word kept in the context) and 10 (the
// certificate-date entry of a container key's certificate, dates in UTC+8).
#include "fat_internal.h"
#include "kv_build_settings.h"
#include "type1_keyslots.h"

#include <string.h>

namespace {

// Keeps one word in the mounted context as parameter 9 and, for parameter 10, adds an entry to the
// certificate-date area on the volume. The second path finds the container's key block, reads its
// certificate, turns both validity times into dates and writes the changed area back. The area
// starts with a byte that is 1 once it is in use, followed by tag, length and value entries up to
// a zero tag. Parameter 10 can be set but not read back.
constexpr uint32_t kDatesSize = 128;
// One algorithm byte and two dates of 8 digits: 1 + 8 + 8 = 17.
constexpr uint8_t kEntryLen = 17;
constexpr uint32_t kTimeLen = 14;

int Digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

// The certificate's header length must lie within the bytes read.
bool CertFits(const uint8_t *cert, uint32_t len)
{
    if (len < 4 || cert[0] != 0x30 || !(cert[1] & 0x80) || (cert[1] & 0x7F) == 0 || (cert[1] & 0x7F) > 3)
        return false;
    const uint32_t lenBytes = cert[1] & 0x7F;
    uint32_t content = 0;
    for (uint32_t i = 0; i < lenBytes; ++i)
        content = content << 8 | cert[2 + i];
    // A header 30 82 03 10 has 2 length bytes and 784 bytes of content, so 788 bytes must have
    // been read. The 64-bit sum cannot wrap.
    return 2 + lenBytes + (uint64_t)content <= len;
}

KvResult CertDate(const uint8_t *cert, EnCertParamTag which, char out[8])
{
    char text[32] = {0};
    uint32_t size = sizeof(text);
    KvResult rc = KvCertGetParam(cert, which, reinterpret_cast<uint8_t *>(text), &size);
    if (rc != 0)
        return rc;
    if (strnlen(text, sizeof(text)) < kTimeLen)
        return KV_ERR_INVALID_DATA;
    // Digits subtracts '0' without looking, so the characters are checked before the conversion.
    for (uint32_t i = 0; i < kTimeLen; ++i)
        if (text[i] < '0' || text[i] > '9')
            return KV_ERR_INVALID_DATA;
    return Type1DateUtc8(text, out);
}

KvResult SetDateEntry(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec)
{
    uint8_t *rec = nullptr;
    // The record and the certificate-date area as the card holds them in this hold.
    KvResult rc = Type1ResolveContainerForChange(ctx, cnt, &rec);
    if (rc != 0)
        return rc;
    const uint8_t *block = rec + Type1KeyBlockAt(spec);
    if (!block[KV_T1_KB_CERT])
        return KV_ERR_T1_CERT;
    const uint8_t tag = block[KV_T1_KB_CERT_SLOT];
    uint8_t area[kDatesSize];
    // The new entry goes into a copy because the final write takes both the held area and the
    // changed one.
    memcpy(area, ctx->pu1CertDates, sizeof(area));
    // Walk the entries (bounded by the area) to the first zero tag.
    uint32_t at = 1;
    while (area[0] == 1 && at + 1 < kDatesSize && area[at] != 0) {
        // A tag already listed ends in success before the certificate is read, and its old dates
        // stay.
        if (area[at] == tag)
            return 0;
        at += 2u + area[at + 1];
    }
    // Entries of 19 bytes start at 1, 20, 39 and so on; a sixth at 96 ends at 115, and a seventh
    // would pass 128 and is refused.
    if (at + 2 + kEntryLen > kDatesSize)
        return KV_ERR_T1_NO_ID;
    uint32_t certLen = 0;
    memcpy(&certLen, block + KV_T1_KB_CERT_LEN, 4);
    // The length comes from the volume: it must fit its table entry before
    // anything of that size is allocated.
    if ((rc = FatVolCertFits(ctx, tag, certLen)) != 0)
        return rc;
    FatWipedBuffer cert(certLen ? certLen : 1);
    if (!cert.data())
        return KV_ERR_NO_MEMORY;
    if ((rc = FatVolCertRead(ctx, tag, cert.data(), certLen)) != 0)
        return rc;
    if (!CertFits(cert.data(), certLen))
        return KV_ERR_T1_CERT;
    // Tag at 0, length at 1, algorithm at 2, start date at 3 to 10, end date at 11 to 18.
    uint8_t entry[2 + kEntryLen];
    uint32_t alg = 0, algSize = sizeof(alg);
    if ((rc = KvCertGetParam(cert.data(), KV_CERT_PARAM_SIGN_ALG, reinterpret_cast<uint8_t *>(&alg),
                             &algSize)) != 0 ||
        (rc = CertDate(cert.data(), KV_CERT_PARAM_NOT_BEFORE, reinterpret_cast<char *>(entry) + 3)) != 0 ||
        (rc = CertDate(cert.data(), KV_CERT_PARAM_NOT_AFTER, reinterpret_cast<char *>(entry) + 11)) != 0)
        return rc;
    entry[0] = tag;
    entry[1] = kEntryLen;
    entry[2] = alg == 1 ? 1 : 2;
    // Without this mark the next walk would take the area as empty and overwrite the first entry.
    area[0] = 1;
    memcpy(area + at, entry, sizeof(entry));
    uint32_t first = 0, span = 0;
    return FatVolWriteChanged(ctx, ctx->pu1CertDates, area, kDatesSize, KV_T1_CERT_DATES_AT, &first, &span);
}

} // namespace

// Reads the hour only to see whether eight more hours reach the next day, so minutes and seconds
// play no part. For 20231231200000, hour 28 moves day 32 to 1, month 13 to 1 and the year to 2024,
// giving 20240101. The input must be digits already, and out gets 8 characters with no terminator.
KvResult Type1DateUtc8(const char *time, char out[8])
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = Digits(time, 4), month = Digits(time + 4, 2), day = Digits(time + 6, 2),
        hour = Digits(time + 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23)
        return KV_ERR_INVALID_DATA;
    if (hour + 8 > 23) {
        int last = month == 2 && (year % 100) % 4 == 0 ? 29 : kDays[month - 1];
        if (++day > last) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    // Digits from the right: YYYY MM DD.
    const int parts[3][2] = {{year % 10000, 4}, {month, 2}, {day, 2}};
    uint32_t at = 0;
    for (const auto &part : parts) {
        int v = part[0];
        // Filling from the right pads with zeros: month 3 becomes 03.
        for (int i = part[1] - 1; i >= 0; --i) {
            out[at + i] = (char)('0' + v % 10);
            v /= 10;
        }
        at += part[1];
    }
    return 0;
}

KvResult Type1DrvSetDevParam(uint32_t slot, uint32_t param, const uint8_t *data, uint32_t len, uint32_t)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    uint32_t words[3] = {0, 0, 0};
    if ((param != 9 && param != 10) || !data || len < (param == 9 ? 4u : 12u))
        return KV_ERR_SLOT_PARAM;
    memcpy(words, data, param == 9 ? 4 : 12);
    if (param == 9) {
        ctx->u4DevParam9 = words[0];
        return 0;
    }
    // Word 0 is not used for parameter 10; words 1 and 2 choose the container and its key.
    return SetDateEntry(ctx, words[1], words[2]);
}

KvResult Type1DrvGetDevParam(uint32_t slot, uint32_t param, uint8_t *out, uint32_t *len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (param != 9 || !len)
        return KV_ERR_SLOT_PARAM;
    if (*len < 4 || !out)
        return KV_ERR_SLOT_SHORT_BUFFER;
    memcpy(out, &ctx->u4DevParam9, 4);
    *len = 4;
    return 0;
}
