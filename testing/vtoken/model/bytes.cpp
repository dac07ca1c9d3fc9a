/*
 * Converts between byte strings and hexadecimal text; the two directions share no state, and text
 * made by ToHex reads back through FromHex to the same bytes.
 */
#include "model/bytes.h"

namespace vt {

std::string ToHex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

bool FromHex(const std::string &text, Bytes &out)
{
    out.clear();
    // Holds the first digit of a pair, or -1 between pairs, so separators may even split a byte:
    // "4 B" gives 4B.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == '.')
            continue;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

} // namespace vt
