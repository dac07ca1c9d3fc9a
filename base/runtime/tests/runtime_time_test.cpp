/*
 * Checks calendar records against microsecond time values, then local time conversion, the
 * formatter and the stopwatch. Record builds a broken-down time, Value turns it into a count of
 * microseconds since 1601, and tests convert back and compare. The C library supplies an
 * independent result for random dates, while the local time test pins the TZ variable so that it
 * doesn't depend on the machine's own zone. Stopwatch checks use real sleeps, with lower limits 5
 * ms below the slept time.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

// Clearing the whole record first zeroes the weekday and the reserved bytes, which lets tests
// compare records with memcmp.
BlkSysTimeTag Record(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int milli = 0, int micro = 0)
{
    BlkSysTimeTag t;
    std::memset(&t, 0, sizeof(t));
    t.u2Year = static_cast<uint16_t>(year);
    t.u2Month = static_cast<uint16_t>(month);
    t.u2Day = static_cast<uint16_t>(day);
    t.u2Hour = static_cast<uint16_t>(hour);
    t.u2Minute = static_cast<uint16_t>(minute);
    t.u2Second = static_cast<uint16_t>(second);
    t.u2Millisecond = static_cast<uint16_t>(milli);
    t.u2Microsecond = static_cast<uint16_t>(micro);
    return t;
}

KvTimeUs Value(const BlkSysTimeTag &t)
{
    KvTimeUs v = 0;
    EXPECT_EQ(KvSysTimeToKvTime(&t, &v), KV_OK);
    return v;
}

// TZ belongs to the whole process and stays in force after the test that set it; tzset makes the C
// library read it again.
void PinZone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

constexpr int64_t kHourUs = 3600ll * 1000000;

TEST(Time, UnixEpochAndRecordLayout)
{
    EXPECT_EQ(sizeof(BlkSysTimeTag), 26u);
    EXPECT_EQ(sizeof(BlkTimingTag), 24u);
    // 11,644,473,600 seconds, or 134,774 days, lie between the start of 1601 and that of 1970.
    EXPECT_EQ(Value(Record(1970, 1, 1)), 11644473600000000ull);
    EXPECT_EQ(KV_TIME_UNIX_EPOCH_US, 0x295E9648864000ull);
    BlkSysTimeTag t;
    // The fill proves that the conversion itself writes the reserved bytes as 0.
    std::memset(&t, 0xEE, sizeof(t));
    ASSERT_EQ(KvTimeToSysTime(KV_TIME_UNIX_EPOCH_US + 1234567, &t), KV_OK);
    EXPECT_EQ(t.u2Year, 1970);
    EXPECT_EQ(t.u2DayOfWeek, 4); // a Thursday
    EXPECT_EQ(t.u2Second, 1);
    EXPECT_EQ(t.u2Millisecond, 234);
    EXPECT_EQ(t.u2Microsecond, 567);
    for (uint8_t b : t.au1Reserved)
        EXPECT_EQ(b, 0);

    const KvTimeUs now = KvTime();
    EXPECT_GT(now, Value(Record(2020, 1, 1)));
    ASSERT_EQ(KvTimeGm(&t), KV_OK);
    EXPECT_GE(t.u2Year, 2020);
    EXPECT_EQ(KvTimeGm(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvTimeLocal(nullptr), KV_ERR_PARAM);
}

// Random calendar records against the C library's own UTC conversion.
TEST(Time, CalendarMatchesTheCLibrary)
{
    // A fixed seed gives the same dates in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        tm.tm_year = static_cast<int>(rng() % 8100); // 1900 to 9999
        tm.tm_mon = static_cast<int>(rng() % 12);
        // Days stop at 28 so that they exist in each month.
        tm.tm_mday = static_cast<int>(1 + rng() % 28);
        tm.tm_hour = static_cast<int>(rng() % 24);
        tm.tm_min = static_cast<int>(rng() % 60);
        tm.tm_sec = static_cast<int>(rng() % 60);
        // timegm also fills in tm_wday, which the record comparison needs below.
        const time_t seconds = timegm(&tm);
        const uint32_t micros = rng() % 1000000;
        // seconds is negative before 1970; the offset is added while the value is still signed, so
        // the cast sees a positive number.
        const KvTimeUs expected = (static_cast<uint64_t>(seconds + 11644473600ll)) * 1000000 + micros;

        const BlkSysTimeTag rec = Record(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                         tm.tm_sec, micros / 1000, micros % 1000);
        ASSERT_EQ(Value(rec), expected) << tm.tm_year + 1900;
        BlkSysTimeTag back;
        ASSERT_EQ(KvTimeToSysTime(expected, &back), KV_OK);
        // Value accepts weekday 0 whatever the date, but the way back computes the weekday, so it
        // has to be set before comparing.
        BlkSysTimeTag withDay = rec;
        withDay.u2DayOfWeek = static_cast<uint16_t>(tm.tm_wday);
        ASSERT_EQ(std::memcmp(&back, &withDay, sizeof(back)), 0) << tm.tm_year + 1900;
    }
}

TEST(Time, InvalidRecordsAndValues)
{
    // Each record breaks one field. 1900 is divisible by 100 but not by 400, so it has no 29
    // February.
    const BlkSysTimeTag bad[] = {
        Record(1899, 12, 31),
        Record(2024, 13, 1),
        Record(2024, 0, 1),
        Record(1900, 2, 29),
        Record(2023, 2, 29),
        Record(2024, 4, 31),
        Record(2024, 1, 0),
        Record(2024, 1, 1, 24),
        Record(2024, 1, 1, 0, 60),
        Record(2024, 1, 1, 0, 0, 61),
        Record(2024, 1, 1, 0, 0, 0, 1000),
        Record(2024, 1, 1, 0, 0, 0, 0, 1000),
    };
    for (const BlkSysTimeTag &t : bad) {
        SCOPED_TRACE(t.u2Year * 10000 + t.u2Month * 100 + t.u2Day);
        KvTimeUs v = 0;
        EXPECT_EQ(KvTimeCheck(&t), nullptr);
        EXPECT_EQ(KvSysTimeToKvTime(&t, &v), KV_ERR_PARAM);
        BlkSysTimeTag copy = t;
        EXPECT_EQ(KvSysTimeToLocal(&copy), KV_ERR_PARAM);
        uint32_t len = 0;
        EXPECT_EQ(KvSysTimeFormat(&t, "YYYY", nullptr, &len), KV_ERR_PARAM);
    }
    // Just inside the limits: 2000 is a leap year because 400 divides it, and second 60 is
    // accepted, as for a leap second.
    BlkSysTimeTag ok = Record(2000, 2, 29, 23, 59, 60, 999, 999);
    EXPECT_EQ(KvTimeCheck(&ok), &ok);
    ok.u2DayOfWeek = 7;
    EXPECT_EQ(KvTimeCheck(&ok), nullptr);

    BlkSysTimeTag t;
    // 0 is 1601, before the first valid year: refused.
    EXPECT_EQ(KvTimeToSysTime(0, &t), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvTimeToSysTime(1ull << 63, &t), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvTimeToSysTime(KV_TIME_UNIX_EPOCH_US, nullptr), KV_ERR_PARAM);
    KvTimeUs v = 1ull << 63;
    EXPECT_EQ(KvTimeToLocal(&v), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvTimeToGm(&v), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvTimeToLocal(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvTimeToGm(nullptr), KV_ERR_PARAM);
}

TEST(Time, LocalAndUtcUnderPinnedZones)
{
    struct Case {
        const char *zone;
        BlkSysTimeTag utc;
        int offsetHours;
    };
    const Case cases[] = {
        {"Asia/Shanghai", Record(2024, 1, 15, 12), 8},
        {"Asia/Shanghai", Record(2024, 7, 1, 12), 8},
        {"Asia/Shanghai", Record(2100, 7, 1, 12), 8},
        {"Europe/Berlin", Record(2024, 1, 15, 12), 1},
        {"Europe/Berlin", Record(2024, 7, 1, 12), 2},
        // Far years take the rules of a year with the same calendar.
        {"Europe/Berlin", Record(2100, 1, 15, 12), 1},
        {"Europe/Berlin", Record(2100, 7, 1, 12), 2},
        {"Europe/Berlin", Record(2500, 7, 1, 12), 2},
        {"Europe/Berlin", Record(1950, 1, 15, 12), 1},
        {"UTC", Record(2024, 7, 1, 12), 0},
    };
    for (const Case &c : cases) {
        PinZone(c.zone);
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utc.u2Year) + "-" +
                     std::to_string(c.utc.u2Month));
        const KvTimeUs utc = Value(c.utc);
        KvTimeUs v = utc;
        ASSERT_EQ(KvTimeToLocal(&v), KV_OK);
        // Outside these years the direct offset is not compared; the round trip and the wall-clock
        // check below still cover them.
        if (c.utc.u2Year >= 1971 && c.utc.u2Year <= 2037) {
            EXPECT_EQ(static_cast<int64_t>(v - utc), c.offsetHours * kHourUs);
        }
        ASSERT_EQ(KvTimeToGm(&v), KV_OK);
        EXPECT_EQ(v, utc);

        // The wall-clock reading of the UTC record, read as local time.
        KvTimeUs local = utc + c.offsetHours * kHourUs;
        // For Shanghai, 12:00 UTC plus 8 hours is 20:00 on the local clock, which must come back
        // as 12:00 UTC.
        ASSERT_EQ(KvTimeToGm(&local), KV_OK);
        EXPECT_EQ(local, utc);
    }

    PinZone("Asia/Shanghai");
    BlkSysTimeTag t = Record(2024, 3, 5, 6, 7, 9, 45, 6);
    ASSERT_EQ(KvSysTimeToLocal(&t), KV_OK);
    const BlkSysTimeTag expected = [] {
        // 06:07 UTC is 14:07 in Shanghai. The input had weekday 0, and the conversion fills in 2,
        // a Tuesday.
        BlkSysTimeTag e = Record(2024, 3, 5, 14, 7, 9, 45, 6);
        e.u2DayOfWeek = 2;
        return e;
    }();
    EXPECT_EQ(std::memcmp(&t, &expected, sizeof(t)), 0);
    ASSERT_EQ(KvTimeLocal(&t), KV_OK);
}

TEST(Time, FormatterPatterns)
{
    const BlkSysTimeTag t = Record(2024, 3, 5, 14, 7, 9, 45, 6);
    const BlkSysTimeTag midnight = Record(1999, 12, 31, 0, 0, 0);
    struct Case {
        const BlkSysTimeTag *time;
        const char *pattern;
        const char *text;
    };
    // Where a run of one letter is longer than a known field, the rest stays literal: YYYYYYY is
    // YYYY, YY and a plain Y, and SSSS is SSS and a plain S. Lower-case h is the 12-hour clock, so
    // 14 becomes 2 and midnight 12. A null or empty pattern selects the default layout.
    const Case cases[] = {
        {&t, "YYYY-MM-DD hh:mm:ss tt", "2024-03-05 02:07:09 PM"},
        {&t, "M/D/YY", "3/5/24"},
        {&t, "SSS", "045"},
        {&t, "SS", "SS"},
        {&t, "uuu.SSSS", "006.045S"},
        {&t, "YYYYMMDDHHmmss", "20240305140709"},
        {&t, "DDMM", "05M3"},
        {&t, "YYYYYYY", "202424Y"},
        {&t, "h t", "2 P"},
        {&midnight, "hh tt H", "12 AM 0"},
        {&t, nullptr, "2024-03-05 14:07:09"},
        {&t, "", "2024-03-05 14:07:09"},
        {&t, "[x]", "[x]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern == nullptr ? "(null)" : c.pattern);
        uint32_t len = 0;
        ASSERT_EQ(KvSysTimeFormat(c.time, c.pattern, nullptr, &len), KV_OK);
        // Sized by the query above. The text is shorter than len, so it is compared as a C string.
        std::string out(len, 'x');
        ASSERT_EQ(KvSysTimeFormat(c.time, c.pattern, &out[0], &len), KV_OK);
        EXPECT_STREQ(out.c_str(), c.text);
    }
    // A pattern's terminator is collected with the text: two more than its length.
    uint32_t len = 0;
    ASSERT_EQ(KvSysTimeFormat(&t, "SSS", nullptr, &len), KV_OK);
    EXPECT_EQ(len, 5u);
    char small[4];
    len = sizeof(small);
    EXPECT_EQ(KvSysTimeFormat(&t, "SSS", small, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(KvSysTimeFormat(&t, "SSS", small, nullptr), KV_ERR_PARAM);
}

TEST(Time, Stopwatch)
{
    BlkTimingTag *watch = KvTimingStart();
    ASSERT_NE(watch, nullptr);
    usleep(120 * 1000);
    const uint32_t lap = KvTiming(watch);
    EXPECT_GE(lap, 115u);
    EXPECT_LT(lap, 2000u);
    usleep(60 * 1000);
    uint32_t sinceLap = 0;
    // total runs from the start and sinceLap from the KvTiming call before, so about 180 and 60 ms
    // are expected.
    const uint32_t total = KvTimingEnd(&watch, &sinceLap);
    EXPECT_EQ(watch, nullptr);
    EXPECT_GE(total, 175u);
    EXPECT_LT(total, 3000u);
    EXPECT_GE(sinceLap, 55u);
    EXPECT_LE(sinceLap, total - lap);

    EXPECT_EQ(KvTiming(nullptr), KV_TIMING_ERROR);
    EXPECT_EQ(KvTimingEnd(nullptr, nullptr), KV_TIMING_ERROR);
    BlkTimingTag fake{0x12345678, 0, 0};
    BlkTimingTag *fakePtr = &fake;
    EXPECT_EQ(KvTiming(fakePtr), KV_TIMING_ERROR);
    EXPECT_EQ(KvTimingEnd(&fakePtr, nullptr), KV_TIMING_ERROR);
    EXPECT_EQ(fakePtr, &fake);
    KvTimingDestroy(&fakePtr); // wrong magic: not freed, pointer cleared
    EXPECT_EQ(fakePtr, nullptr);
    EXPECT_EQ(fake.u4Magic, 0x12345678u);

    // A start beyond the present clock would make the elapsed time negative, so it is reported as
    // an error.
    BlkTimingTag future{KV_TIMING_MAGIC, ~0ull, 0};
    EXPECT_EQ(KvTiming(&future), KV_TIMING_ERROR);
}

} // namespace
