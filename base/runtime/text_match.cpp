// Wildcard matching of a whole text against a whole pattern.
#include <ctype.h>
#include <string.h>

#include "kvbase.h"

namespace {

struct Matcher {
    const char *pattern;
    uint32_t patternLen;
    const char *text;
    uint32_t textLen;
    bool ignoreCase;

    unsigned char Fold(unsigned char c) const
    {
        return ignoreCase ? static_cast<unsigned char>(tolower(c)) : c;
    }

    // Matches one character against the class opening at pattern[p] (just
    // after '['); stores the position after the class in *next.
    bool MatchClass(uint32_t p, unsigned char c, uint32_t *next) const
    {
        bool negate = false;
        if (p < patternLen && pattern[p] == '^') {
            negate = true;
            ++p;
        }
        const unsigned char folded = Fold(c);
        bool found = false;
        while (p < patternLen && pattern[p] != ']') {
            if (pattern[p] == '\\' && p + 1 < patternLen) {
                // An escaped member is compared exactly.
                if (static_cast<unsigned char>(pattern[p + 1]) == c)
                    found = true;
                p += 2;
                continue;
            }
            unsigned char lo = Fold(static_cast<unsigned char>(pattern[p]));
            if (p + 2 < patternLen && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
                unsigned char hi = Fold(static_cast<unsigned char>(pattern[p + 2]));
                if (lo > hi) {
                    const unsigned char t = lo;
                    lo = hi;
                    hi = t;
                }
                if (folded >= lo && folded <= hi)
                    found = true;
                p += 3;
                continue;
            }
            if (folded == lo)
                found = true;
            ++p;
        }
        *next = p < patternLen ? p + 1 : p; // an unclosed class ends with the pattern
        return found != negate;
    }

    // Matches the one-character token at pattern[p] ('?', a class, an
    // escape or a literal) against c; stores the position after it.
    bool MatchOne(uint32_t p, unsigned char c, uint32_t *next) const
    {
        const char pc = pattern[p];
        if (pc == '?') {
            *next = p + 1;
            return true;
        }
        if (pc == '[')
            return MatchClass(p + 1, c, next);
        if (pc == '\\') {
            // An escape at the very end stands for a backslash.
            const bool last = p + 1 >= patternLen;
            const unsigned char lit = last ? '\\' : static_cast<unsigned char>(pattern[p + 1]);
            *next = last ? p + 1 : p + 2;
            return Fold(lit) == Fold(c);
        }
        *next = p + 1;
        return Fold(static_cast<unsigned char>(pc)) == Fold(c);
    }

    // Every token but '*' takes exactly one character, so on a mismatch it
    // is enough to retry from the latest '*' one character further on: the
    // first success of trying each start position is found in O(n * m).
    bool Match() const
    {
        uint32_t p = 0, t = 0;
        bool haveStar = false;
        uint32_t starP = 0, starT = 0;
        while (t < textLen) {
            if (p < patternLen && pattern[p] == '*') {
                while (p < patternLen && pattern[p] == '*')
                    ++p;
                if (p == patternLen)
                    return true; // a final '*' takes the rest, even none
                haveStar = true;
                starP = p;
                starT = t;
                continue;
            }
            uint32_t next = 0;
            if (p < patternLen && MatchOne(p, static_cast<unsigned char>(text[t]), &next)) {
                p = next;
                ++t;
                continue;
            }
            if (!haveStar)
                return false;
            p = starP;
            t = ++starT;
        }
        while (p < patternLen && pattern[p] == '*')
            ++p;
        return p == patternLen;
    }
};

} // namespace

extern "C" {

int32_t KvStrMatchLen(const char *szPattern, uint32_t u4PatternLen, const char *szText, int32_t i4TextLen,
                      uint32_t u4IgnoreCase)
{
    if (szPattern == nullptr || szText == nullptr)
        return 0;
    const uint32_t textLen =
        i4TextLen < 0 ? static_cast<uint32_t>(strlen(szText)) : static_cast<uint32_t>(i4TextLen);
    const Matcher m{szPattern, u4PatternLen, szText, textLen, u4IgnoreCase != 0};
    return m.Match() ? 1 : 0;
}

int32_t KvStrMatch(const char *szPattern, const char *szText, uint32_t u4IgnoreCase)
{
    if (szPattern == nullptr || szText == nullptr)
        return 0;
    return KvStrMatchLen(szPattern, static_cast<uint32_t>(strlen(szPattern)), szText,
                         static_cast<int32_t>(strlen(szText)), u4IgnoreCase);
}

} // extern "C"
