// Pattern formatter for calendar records.
#include <stdio.h>
#include <string.h>

#include <string>

#include "kvbase.h"

namespace {

// The parts a pattern can refer to, prepared once.
struct Parts {
    // Room for any 16-bit field, though a checked record needs less.
    char year[8];
    char month[8], day[8], hour[8], hour12[8], minute[8], second[8];
    char milli[8], micro[8];
    bool pm;
};

void Prepare(const BlkSysTimeTag &t, Parts *p)
{
    snprintf(p->year, sizeof(p->year), "%04d", t.u2Year);
    snprintf(p->month, sizeof(p->month), "%02d", t.u2Month);
    snprintf(p->day, sizeof(p->day), "%02d", t.u2Day);
    snprintf(p->hour, sizeof(p->hour), "%02d", t.u2Hour);
    const int h12 = t.u2Hour == 0 || t.u2Hour == 12 ? 12 : t.u2Hour > 12 ? t.u2Hour - 12 : t.u2Hour;
    snprintf(p->hour12, sizeof(p->hour12), "%02d", h12);
    snprintf(p->minute, sizeof(p->minute), "%02d", t.u2Minute);
    snprintf(p->second, sizeof(p->second), "%02d", t.u2Second);
    snprintf(p->milli, sizeof(p->milli), "%03d", t.u2Millisecond);
    snprintf(p->micro, sizeof(p->micro), "%03d", t.u2Microsecond);
    p->pm = t.u2Hour >= 12;
}

size_t RunLength(const char *s, char letter)
{
    size_t n = 0;
    while (s[n] == letter)
        ++n;
    return n;
}

// A two-digit value: each pair gives both digits, a single letter left over
// gives the value without its leading zero.
void EmitPairs(std::string *out, size_t run, const char *twoDigits)
{
    for (; run >= 2; run -= 2)
        out->append(twoDigits, 2);
    if (run == 1)
        out->append(twoDigits[0] == '0' ? twoDigits + 1 : twoDigits);
}

void EmitRun(std::string *out, char letter, size_t run, const Parts &p)
{
    switch (letter) {
    case 'Y':
        for (; run >= 4; run -= 4)
            out->append(p.year);
        if (run >= 2) {
            out->append(p.year + strlen(p.year) - 2);
            run -= 2;
        }
        out->append(run, 'Y');
        break;
    case 'M':
        EmitPairs(out, run, p.month);
        break;
    case 'D':
        EmitPairs(out, run, p.day);
        break;
    case 'H':
        EmitPairs(out, run, p.hour);
        break;
    case 'h':
        EmitPairs(out, run, p.hour12);
        break;
    case 'm':
        EmitPairs(out, run, p.minute);
        break;
    case 's':
        EmitPairs(out, run, p.second);
        break;
    case 'S':
    case 'u':
        for (; run >= 3; run -= 3)
            out->append(letter == 'S' ? p.milli : p.micro);
        out->append(run, letter);
        break;
    case 't':
        for (; run >= 2; run -= 2)
            out->append(p.pm ? "PM" : "AM");
        if (run == 1)
            out->push_back(p.pm ? 'P' : 'A');
        break;
    }
}

} // namespace

extern "C" {

KvResult KvSysTimeFormat(const BlkSysTimeTag *pblkTime, const char *szPattern, char *szOut, uint32_t *pu4Len)
{
    if (KvTimeCheck(pblkTime) == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    const BlkSysTimeTag &t = *pblkTime;
    if (szPattern == nullptr || szPattern[0] == '\0') {
        char text[32];
        const int n = snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.u2Year, t.u2Month,
                               t.u2Day, t.u2Hour, t.u2Minute, t.u2Second);
        return KvGetReturnString(text, static_cast<uint32_t>(n), szOut, pu4Len);
    }
    Parts parts;
    Prepare(t, &parts);
    // Each pass takes the runs present at the current position in this
    // fixed order, then copies one pattern character; the terminator is
    // copied too and ends the walk.
    static const char kOrder[] = "YMDHhmsSut";
    std::string text;
    const char *p = szPattern;
    for (;;) {
        for (const char *letter = kOrder; *letter != '\0'; ++letter) {
            const size_t run = RunLength(p, *letter);
            if (run != 0) {
                EmitRun(&text, *letter, run, parts);
                p += run;
            }
        }
        text.push_back(*p);
        if (*p == '\0')
            break;
        ++p;
    }
    if (text.size() > 0xFFFFFFF0u)
        return KV_ERR_PARAM;
    return KvGetReturnString(text.data(), static_cast<uint32_t>(text.size()), szOut, pu4Len);
}

} // extern "C"
