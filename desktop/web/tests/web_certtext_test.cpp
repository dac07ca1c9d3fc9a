// The signing server's certificate times, Base64 and HTTP answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CertServerText.h"

namespace {

// Checks three helpers against fixed results: certificate times to seconds since 1970, bytes to
// Base64, and the status line and headers of an answer. They share no state, but the first test
// sets the whole process's time zone to UTC and leaves it so, since a time without a zone is read
// as local time.
TEST(CertTime, Table)
{
    // Local time (no zone) is read in UTC here.
    setenv("TZ", "UTC", 1);
    tzset();
    // An offset behind UTC is added back: -0130 is 90 minutes, 5400 seconds. A fraction is
    // dropped, and a UTCTime may lack its seconds, which gives 59 less. The -1 for the last second
    // of 1969 is a good result, so only the error tells of failure.
    struct Case {
        int type;
        const char *text;
        int64_t seconds;
        int error;
    } cases[] = {
        {24, "20301231235959+0800", 1924963199, 0},
        {24, "20301231235959-0130", 1924991999 + 5400, 0},
        {24, "20491231235959Z", 2524607999, 0},
        {24, "20301231235959.123Z", 1924991999, 0},
        {24, "20301231235959", 1924991999, 0},
        {24, "19691231235959Z", -1, 0},
        {24, "20000229000000Z", 951782400, 0},
        {24, "21000301000000Z", 4107542400, 0},
        {23, "491231235959Z", 2524607999, 0},
        {23, "500101000000Z", -631152000, 0},
        {23, "700101000000Z", 0, 0},
        {23, "4912312359Z", 2524607940, 0},
        {24, "2030123123595aZ", 0, 1},
        {24, "20301331235959Z", 0, 1},
        {24, "20301231245959Z", 0, 1},
        {24, "20301231235959+1300", 0, 1},
        {24, "20301231235959ZX", 0, 1},
        {24, "20301231235959Y", 0, 1},
        {24, "2030", 0, 1},
        {23, "", 0, 1},
        {2, "20301231235959Z", 0, 1},
    };
    for (const Case &c : cases) {
        int error = -1;
        EXPECT_EQ(CertTimeToSeconds(c.type, c.text, std::strlen(c.text), &error), c.seconds) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(CertTime, ReadsOnlyWithinTheText)
{
    // Digits beyond the given length are not read.
    int error = 0;
    // Eight bytes hold just 20301231, a date without a time.
    EXPECT_EQ(CertTimeToSeconds(24, "20301231235959Z", 8, &error), 0);
    EXPECT_EQ(error, 1);
}

TEST(CertBase64, Table)
{
    // Lengths are given separately because strlen would measure the three zero bytes as 0.
    struct Case {
        const char *data;
        std::size_t length;
        const char *text;
    } cases[] = {
        {"", 0, ""},           {"f", 1, "Zg=="},          {"fo", 2, "Zm8="},
        {"foo", 3, "Zm9v"},    {"foobar", 6, "Zm9vYmFy"}, {"\xff\xfe", 2, "//4="},
        {"\0\0\0", 3, "AAAA"},
    };
    for (const Case &c : cases) {
        // Old content has to be replaced, not added to.
        std::string out = "stale";
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(c.data), c.length, &out),
                  std::strlen(c.text));
        EXPECT_EQ(out, c.text);
    }
}

TEST(CertResponse, StatusLinesAndHeaders)
{
    // The failure code drops the body: {} is passed in, but the length is 0.
    EXPECT_EQ(
        Response("{}", 258, ""),
        "HTTP/1.1 258 Else Error = 258\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nAllow: POST\r\n"
        "Server: OstrelCert's HTTP Server/1.5\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Response("", 167772196, "").rfind("HTTP/1.1 167772196 Else Error = 167772196\r\n", 0), 0u);
    const std::string ok = Response("{\n   \"keySn\" : \"A1\"\n}\n", 0, "http://127.0.0.1:8000");
    EXPECT_EQ(
        ok, "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: http://127.0.0.1:8000\r\nVary: Origin\r\n"
            "Content-Type: text/plain\r\nContent-Length: 22\r\nAllow: POST\r\n"
            "Server: OstrelCert's HTTP Server/1.5\r\nConnection: close\r\n\r\n{\n   \"keySn\" : \"A1\"\n}\n");
}

} // namespace
