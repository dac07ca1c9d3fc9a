// 64-bit microsecond time values and calendar records, in UTC and local
// time, for years well outside the 32-bit range of the C library.
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "kvbase.h"

namespace {

// Converts between 64-bit counts of microseconds since 1601 and calendar records, and shifts such
// counts between UTC and local time. SplitValue and JoinValue are the way in and out of the 64-bit
// form and keep bit 63 clear in valid values. A local time is held as a count whose UTC fields
// read as local clock time, so KvTimeToLocal must run before KvTimeToSysTime to get a local
// record. The C library supplies the time zone rules, with SafeYear standing in for years outside
// 1971 to 2037.
constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kEpochDiffSeconds = 11644473600; // 1601-01-01 to 1970-01-01
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kInvalidBit = 1ull << 63;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
uint32_t DaysInMonth(int64_t year, uint32_t month)
{
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day)
{
    static const uint16_t before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Move the year into 1600-2000 by whole 400-year cycles of 146,097 days.
    int64_t cycles = 0;
    // Years 1600 to 2000 stay as they are, which keeps the loops below short. 2400 gives one cycle
    // and becomes 2000; 1599 gives minus one and becomes 1999.
    if (year < 1600)
        cycles = -((1600 - year + 399) / 400);
    else if (year > 2000)
        cycles = (year - 1601) / 400;
    const int64_t y = year - cycles * 400;
    int64_t days = 0;
    // One of these two loops runs at most. For 2000-03-01 the first adds 10957 days, then 59 for
    // the months before and 1 for the leap day give 11017.
    for (int64_t k = 1970; k < y; ++k)
        days += IsLeap(k) ? 366 : 365;
    for (int64_t k = y; k < 1970; ++k)
        days -= IsLeap(k) ? 366 : 365;
    days += before[month - 1] + (month > 2 && IsLeap(y) ? 1 : 0) + (day - 1);
    return days + cycles * 146097;
}

// Seconds since 1970 of the UTC calendar fields (no time zone).
int64_t ComposeUtc(int64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                   uint32_t second)
{
    // A second of 60 simply runs on into the next minute.
    return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

bool SplitValue(uint64_t value, int64_t *seconds, uint32_t *micros)
{
    // The split is made on the count from 1601, so the microseconds stay within 0 to 999999 and
    // count forward even when the Unix seconds are negative.
    if ((value & kInvalidBit) != 0)
        return false;
    *seconds = static_cast<int64_t>(value / kUsPerSecond) - kEpochDiffSeconds;
    *micros = static_cast<uint32_t>(value % kUsPerSecond);
    return true;
}

// A time value as Unix seconds and microseconds, with the calendar fields
// gmtime_r or localtime_r gives for those seconds.
struct BrokenDown {
    int64_t seconds = 0;
    uint32_t micros = 0;
    struct tm tm;
};

using BreakDownFn = struct tm *(*)(const time_t *, struct tm *);

bool BreakDown(uint64_t value, BreakDownFn breakDown, BrokenDown *out)
{
    if (!SplitValue(value, &out->seconds, &out->micros))
        return false;
    const time_t t = static_cast<time_t>(out->seconds);
    return breakDown(&t, &out->tm) != nullptr;
}

// Writes *value only when the time fits, so callers may pass their output.
bool JoinValue(int64_t seconds, uint32_t micros, uint64_t *value)
{
    // Times before 1601 are refused. The upper limit is tested by division before multiplying, so
    // the product cannot overflow or reach bit 63.
    const int64_t since1601 = seconds + kEpochDiffSeconds;
    if (since1601 < 0 || since1601 > static_cast<int64_t>((kInvalidBit - 1 - micros) / kUsPerSecond))
        return false;
    *value = static_cast<uint64_t>(since1601) * kUsPerSecond + micros;
    return true;
}

// A year from 1971 to 2037 with the same calendar (weekdays and leap day)
// as the given year, so that the C library can decide its time zone rules.
int64_t SafeYear(int64_t year)
{
    static const uint16_t after2037[28] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025,
                                           2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2034, 2035,
                                           2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};
    static const uint16_t before1971[28] = {1996, 1997, 1998, 1971, 1972, 1973, 1974, 1975, 1976, 1977,
                                            1978, 1979, 1980, 1981, 1982, 1983, 1984, 1985, 1986, 1987,
                                            1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995};
    if (year >= 1971 && year <= 2037)
        return year;
    auto exceptionCentury = [](int64_t y) { return y % 100 == 0 && y % 400 != 0; };
    // Taking 1 off after 2000 makes a century year count from the year after it: 2100 gives 99 and
    // 2101 gives 100.
    int64_t d = year - 2000;
    if (year > 2000)
        d -= 1;
    // Calendars repeat every 28 years until a century drops its leap day. Sixteen years move the
    // weekday by 20 days, which is one day back, like a dropped leap day, and keep the leap-year
    // rhythm.
    int64_t cycle = year + (d / 100 - d / 400) * 16;
    if (year < 1971)
        cycle -= 8;
    // A century without a leap day needs a common year: 2100 gives 2111, index 11, and so 2027,
    // which also starts on a Friday.
    if (exceptionCentury(year))
        cycle += 11;
    // The year after such a century follows a common year. 2101 gives 2134, index 6, and so 2022,
    // which does the same.
    if (exceptionCentury(year - 1))
        cycle += 17;
    cycle %= 28;
    if (cycle < 0)
        cycle += 28;
    return year > 2037 ? after2037[cycle] : before1971[cycle];
}

bool FillRecord(const struct tm &tm, uint32_t micros, BlkSysTimeTag *rec)
{
    const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    // The year field has 16 bits, and a year that does not fit leaves the record untouched.
    if (year < 0 || year > 0xFFFF)
        return false;
    memset(rec, 0, sizeof(*rec));
    rec->u2Year = static_cast<uint16_t>(year);
    rec->u2Month = static_cast<uint16_t>(tm.tm_mon + 1);
    rec->u2Day = static_cast<uint16_t>(tm.tm_mday);
    rec->u2DayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    rec->u2Hour = static_cast<uint16_t>(tm.tm_hour);
    rec->u2Minute = static_cast<uint16_t>(tm.tm_min);
    rec->u2Second = static_cast<uint16_t>(tm.tm_sec);
    // The fraction is stored in two parts: 123456 becomes 123 and 456.
    rec->u2Millisecond = static_cast<uint16_t>(micros / 1000);
    rec->u2Microsecond = static_cast<uint16_t>(micros % 1000);
    return true;
}

} // namespace

extern "C" {

KvTimeUs KvTime(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    uint64_t value = 0;
    // 0 stands for failure here, though as a time value it is the start of 1601.
    return JoinValue(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000), &value) ? value : 0;
}

KvResult KvTimeGm(BlkSysTimeTag *pblkTime)
{
    if (pblkTime == nullptr)
        return KV_ERR_PARAM;
    return KvTimeToSysTime(KvTime(), pblkTime);
}

KvResult KvTimeLocal(BlkSysTimeTag *pblkTime)
{
    if (pblkTime == nullptr)
        return KV_ERR_PARAM;
    KvTimeUs now = KvTime();
    const KvResult rc = KvTimeToLocal(&now);
    // The shifted count is read with the UTC conversion; using localtime_r here would apply the
    // offset twice.
    return rc != KV_OK ? rc : KvTimeToSysTime(now, pblkTime);
}

KvResult KvTimeToSysTime(KvTimeUs u8Time, BlkSysTimeTag *pblkTime)
{
    if (pblkTime == nullptr)
        return KV_ERR_PARAM;
    BrokenDown parts;
    if (!BreakDown(u8Time, gmtime_r, &parts) || !FillRecord(parts.tm, parts.micros, pblkTime))
        return KV_ERR_INVALID_DATA;
    // FillRecord accepts years that KvTimeCheck refuses, so a time before 1900 returns
    // KV_ERR_INVALID_DATA with the record already filled in.
    return KvTimeCheck(pblkTime) != nullptr ? KV_OK : KV_ERR_INVALID_DATA;
}

KvResult KvSysTimeToKvTime(const BlkSysTimeTag *pblkTime, KvTimeUs *pu8Time)
{
    // KvTimeCheck also catches a null record. The weekday must be 0 to 6 but plays no part in the
    // result.
    if (KvTimeCheck(pblkTime) == nullptr || pu8Time == nullptr)
        return KV_ERR_PARAM;
    const int64_t seconds = ComposeUtc(pblkTime->u2Year, pblkTime->u2Month, pblkTime->u2Day, pblkTime->u2Hour,
                                       pblkTime->u2Minute, pblkTime->u2Second);
    return JoinValue(seconds, pblkTime->u2Millisecond * 1000u + pblkTime->u2Microsecond, pu8Time)
               ? KV_OK
               : KV_ERR_INVALID_DATA;
}

KvResult KvSysTimeToLocal(BlkSysTimeTag *pblkTime)
{
    KvTimeUs value = 0;
    if (KvSysTimeToKvTime(pblkTime, &value) != KV_OK)
        return KV_ERR_PARAM;
    // The result is built in a separate record, so the caller's keeps its UTC fields if a step
    // fails.
    BlkSysTimeTag local;
    if (KvTimeToLocal(&value) != KV_OK || KvTimeToSysTime(value, &local) != KV_OK)
        return KV_ERR_INVALID_DATA;
    *pblkTime = local;
    return KV_OK;
}

KvResult KvTimeToLocal(KvTimeUs *pu8Time)
{
    if (pu8Time == nullptr)
        return KV_ERR_PARAM;
    BrokenDown parts;
    if (!BreakDown(*pu8Time, localtime_r, &parts))
        return KV_ERR_INVALID_DATA;
    // With an offset of 3600 seconds, 12:00 UTC becomes a count that reads 13:00.
    return JoinValue(parts.seconds + parts.tm.tm_gmtoff, parts.micros, pu8Time) ? KV_OK : KV_ERR_INVALID_DATA;
}

KvResult KvTimeToGm(KvTimeUs *pu8Time)
{
    if (pu8Time == nullptr)
        return KV_ERR_PARAM;
    BrokenDown parts;
    // The input is a local count, so gmtime_r merely unpacks its clock fields; mktime then applies
    // the zone.
    if (!BreakDown(*pu8Time, gmtime_r, &parts))
        return KV_ERR_INVALID_DATA;
    struct tm &tm = parts.tm;
    tm.tm_isdst = -1; // let the C library decide daylight saving
    const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    const int64_t safe = SafeYear(year);
    tm.tm_year = static_cast<int>(safe - 1900);
    const time_t composed = mktime(&tm);
    // The safe year is 1971 or later, so -1 cannot be a real result here and means failure.
    if (composed == static_cast<time_t>(-1))
        return KV_ERR_INVALID_DATA;
    // Shift from 1 January of the safe year to 1 January of the real year.
    const int64_t shift = (DaysFromCivil(year, 1, 1) - DaysFromCivil(safe, 1, 1)) * kSecondsPerDay;
    return JoinValue(static_cast<int64_t>(composed) + shift, parts.micros, pu8Time) ? KV_OK
                                                                                    : KV_ERR_INVALID_DATA;
}

const BlkSysTimeTag *KvTimeCheck(const BlkSysTimeTag *pblkTime)
{
    if (pblkTime == nullptr)
        return nullptr;
    const BlkSysTimeTag &r = *pblkTime;
    // The month tests must stay ahead of DaysInMonth, which would read outside its table for month
    // 0 or 13. A second of 60 is allowed.
    if (r.u2Year < 1900 || r.u2Month < 1 || r.u2Month > 12 || r.u2DayOfWeek > 6 || r.u2Day < 1 ||
        r.u2Day > DaysInMonth(r.u2Year, r.u2Month) || r.u2Hour > 23 || r.u2Minute > 59 || r.u2Second > 60 ||
        r.u2Millisecond > 999 || r.u2Microsecond > 999)
        return nullptr;
    return pblkTime;
}

} // extern "C"
