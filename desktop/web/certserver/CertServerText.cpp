/*
 * Converts certificate times to seconds since 1970, bytes to Base64, and a result to a complete
 * HTTP answer; the functions share no state. A time is read by one cursor that moves through the
 * text field by field, while a single error flag collects failures. A time with a zone is then
 * computed from a day count, and a GeneralizedTime without one goes through the C library's local
 * time.
 */
#include "CertServerText.h"

#include <ctime>

// Sets *error but does not clear it, so a caller can read several fields in a row and test the
// flag once.
int mypint(const char **cursor, const char *end, int digits, int min, int max, int *error)
{
    int value = 0;
    for (int i = 0; i < digits; ++i) {
        if (*cursor >= end || **cursor < '0' || **cursor > '9') {
            *error = 1;
            return 0;
        }
        value = value * 10 + (**cursor - '0');
        ++*cursor;
    }
    if (value < min || value > max) {
        *error = 1;
        return 0;
    }
    return value;
}

namespace {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day)
{
    // Years start in March here, which puts the leap day last; January and February count to the
    // year before.
    year -= month <= 2;
    // Integer division truncates toward zero, so a negative year is shifted first: -1 gives -400 /
    // 400 = -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days before the month, counted from March as 0: April is 1, and (153 + 2) / 5 = 31, the
    // length of March.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the number of days in 400 years. For 1970-01-01, era 4 gives 584388 and dayOfEra
    // is 135080; less 719468 that is 0.
    return era * 146097 + dayOfEra - 719468;
}

bool IsDigit(const char *p, const char *end) { return p < end && *p >= '0' && *p <= '9'; }

} // namespace

int64_t CertTimeToSeconds(int type, const char *text, std::size_t length, int *error)
{
    *error = 0;
    if (type != 23 && type != 24) {
        *error = 1;
        return 0;
    }
    const char *p = text;
    const char *end = text + length;
    int year;
    if (type == 24) {
        year = mypint(&p, end, 4, 0, 9999, error);
    } else {
        year = mypint(&p, end, 2, 0, 99, error);
        // 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    }
    const int month = mypint(&p, end, 2, 1, 12, error);
    const int day = mypint(&p, end, 2, 1, 31, error);
    const int hour = mypint(&p, end, 2, 0, 23, error);
    const int minute = mypint(&p, end, 2, 0, 59, error);
    // Seconds may be left out; a zone sign at this place means 0.
    const int second = IsDigit(p, end) ? mypint(&p, end, 2, 0, 59, error) : 0;
    if (*error)
        return 0;
    if (type == 24) {
        while (p < end && (*p == '.' || *p == ',' || IsDigit(p, end)))
            ++p;
        if (p == end) {
            // No zone: local time.
            std::tm local = {};
            local.tm_year = year - 1900;
            local.tm_mon = month - 1;
            local.tm_mday = day;
            local.tm_hour = hour;
            local.tm_min = minute;
            local.tm_sec = second;
            // A negative value lets mktime work out whether daylight saving time applies.
            local.tm_isdst = -1;
            std::time_t t = std::mktime(&local);
            if (t == static_cast<std::time_t>(-1)) {
                *error = 2;
                return 0;
            }
            return static_cast<int64_t>(t);
        }
    }
    int offsetMinutes = 0;
    if (p < end && *p == 'Z') {
        ++p;
    } else if (p < end && (*p == '+' || *p == '-')) {
        const bool negative = *p == '-';
        ++p;
        const int h = mypint(&p, end, 2, 0, 12, error);
        const int m = mypint(&p, end, 2, 0, 59, error);
        // "+0800" gives 480, subtracted below: 12:00 there is 04:00 UTC.
        offsetMinutes = (negative ? -1 : 1) * (h * 60 + m);
    } else {
        *error = 1;
    }
    if (*error || p != end) {
        *error = 1;
        return 0;
    }
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + (minute - offsetMinutes) * 60 + second;
}

std::size_t base64_encode(const unsigned char *data, std::size_t length, std::string *out)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->clear();
    out->reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
        // Missing bytes count as zero bits and their characters become '='. The single byte 0x4D
        // gives the indexes 19 and 16, so "TQ==".
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out->push_back(kAlphabet[(triple >> 18) & 63]);
        out->push_back(kAlphabet[(triple >> 12) & 63]);
        out->push_back(i + 1 < length ? kAlphabet[(triple >> 6) & 63] : '=');
        out->push_back(i + 2 < length ? kAlphabet[triple & 63] : '=');
    }
    return out->size();
}

std::string Response(const std::string &body, int32_t result, const std::string &allowedOrigin)
{
    std::string out = "HTTP/1.1 ";
    if (result == 0) {
        out += "200 OK";
    } else {
        out += std::to_string(result) + " Else Error = " + std::to_string(result);
    }
    out += "\r\n";
    if (!allowedOrigin.empty())
        out += "Access-Control-Allow-Origin: " + allowedOrigin + "\r\nVary: Origin\r\n";
    out += "Content-Type: text/plain\r\n";
    // An error answer carries no body, so its length has to be 0 whatever the caller passed.
    out += "Content-Length: " + std::to_string(result == 0 ? body.size() : 0) + "\r\n";
    out += "Allow: POST\r\nServer: OstrelCert's HTTP Server/1.5\r\nConnection: close\r\n\r\n";
    if (result == 0)
        out += body;
    return out;
}
