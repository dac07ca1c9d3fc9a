// A Login's PIN through the signing server's handling of a whole request, on
// stand-in SKF functions: no heap block that held the PIN, or any other
// member's text the way the JSON reader reads it, goes back to the allocator
// unwiped.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <memory>
#include <openssl/crypto.h>
#include <string>

#include "RequestBody.h"
#include "SealSer.h"
#include "SkfInterface.h"
#include "freed_text_watch.h"

namespace {

std::string Post(const std::string &body)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:16800\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A PIN of the length, of its own characters.
std::string Pin(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i)
        text += "Qz7Kp9LwS3cretPIN-4711"[(i * 7 + length) % 22];
    return text;
}

TEST(CertLoginPin, LeavesNoCopyInFreedMemory)
{
    if (!kvtest::FreedTextWatch::Available())
        GTEST_SKIP() << "needs AddressSanitizer's free hook";
    GetSKFFunList(nullptr);
    const auto login = [](const std::string &written) {
        return R"({"function":"Login","pin":")" + written + R"("})";
    };
    const struct {
        std::string what;
        std::string body;
        std::string secret;
        std::string status; // the answer's status line
    } cases[] = {
        {"the right PIN", login("12345678"), "12345678", "HTTP/1.1 200 OK"},
        {"PIN of 16", login(Pin(16)), Pin(16), "HTTP/1.1 167772196 "},
        {"PIN of 30", login(Pin(30)), Pin(30), "HTTP/1.1 167772196 "},
        {"PIN of 64", login(Pin(64)), Pin(64), "HTTP/1.1 167772196 "},
        {"PIN written with escapes", login(R"(Es\u0063aped-PIN\/\"0123456789)"), R"(Escaped-PIN/"0123456789)",
         "HTTP/1.1 167772196 "},
        {"PIN given twice", R"({"function":"Login","pin":")" + Pin(12) + R"(","pin":")" + Pin(30) + R"("})",
         Pin(30), "HTTP/1.1 167772196 "},
        {"first of a PIN given twice", R"({"function":"Login","pin":")" + Pin(30) + R"(","pin":"0"})",
         Pin(30), "HTTP/1.1 167772196 "},
        {"PIN among comments",
         "/* a */{\"function\" : \"Login\", // b\n \"pin\" : /* c */ \"" + Pin(29) + "\"}", Pin(29),
         "HTTP/1.1 167772196 "},
        {"PIN member name written with escapes", R"({"function":"Login","p\u0069n":")" + Pin(30) + R"("})",
         Pin(30), "HTTP/1.1 167772196 "},
        {"PIN before the function", R"({"pin":")" + Pin(30) + R"(","function":"Login"})", Pin(30),
         "HTTP/1.1 167772196 "},
        {"PIN of another function", R"({"function":"GetDeviceInfo","pin":")" + Pin(30) + R"("})", Pin(30),
         "HTTP/1.1 200 OK"},
        {"PIN of a body with no function", R"({"pin":")" + Pin(30) + R"("})", Pin(30), "HTTP/1.1 260 "},
        {"PIN of a body cut short", R"({"function":"Login","pin":")" + Pin(30) + R"(")", Pin(30),
         "HTTP/1.1 260 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = Post(c.body);
        const std::size_t blank = request.find("\r\n\r\n") + 4;
        const RequestHead head = ParseRequestHead(request, blank);
        std::string function, answer, response;
        {
            kvtest::FreedTextWatch watch(c.secret);
            response = AnswerRequest(request, head, &function, &answer);
            watch.Stop();
            EXPECT_EQ(0u, watch.Count()) << "freed blocks held the PIN";
        }
        EXPECT_EQ(c.status, response.substr(0, c.status.size())) << response;
        EXPECT_EQ(std::string::npos, response.find(c.secret));
        EXPECT_EQ(std::string::npos, answer.find(c.secret));
    }
}

// Bodies the walk follows come out as the JSON reader alone reads them, the
// PIN as written; the ones it cannot follow are refused before the reader
// sees them.
TEST(CertLoginPin, BodyReadAsTheReaderReadsIt)
{
    const struct {
        const char *body;
        bool read;
    } cases[] = {
        {R"({"function":"Login","pin":"12345678"})", true},
        {R"({"function":"Login","pin":"Es\u0063aped-PIN\/\"\\\b\f\n\r\t"})", true},
        {R"({"function":"Login","pin":"\u00e9\u4e2d\ud83d\ude00"})", true},
        {R"({"function":"Login","pin":""})", true},
        {R"({"function":"Login","pin":"1","pin":"2"})", true},
        {R"({"function":"Login","pin":"1","pin":2})", true},
        {R"({"function":"Login","pin":null})", true},
        {R"({"function":"Login","x":{"pin":"nested"},"pin":"top"})", true},
        {"// comment\n{\"function\":\"Login\", /* c */ \"pin\": /* d */ \"1\" // e\n}", true},
        {"\xEF\xBB\xBF{\"function\":\"Login\",\"pin\":\"1\"}", true},
        {R"({"function":"Login","pin":"1","n":[1,-2.5e3,true,false,null,{},[]]} and more)", true},
        {R"({"function":"Login","pin":"1",})", false},         // a trailing comma
        {R"({"function":"Login","pin":"1\x"})", false},        // an escape the reader refuses
        {R"({"function":"Login","pin":"\ud83d"})", false},     // a high surrogate alone
        {R"({"function":"Login","pin" /* c */ :"1"})", false}, // a comment before the colon
        {R"({"function":"Login","pin":"1","n":01})", false},   // a number outside JSON's form
        {R"(["pin","1"])", false},                             // a root that is no object
        {R"({"function":"Login","pin":"1")", false},           // cut short
    };
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["stackLimit"] = 32;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto &c : cases) {
        const std::string body = c.body;
        Json::Value ours(7);
        EXPECT_EQ(c.read, ReadRequestBody(body, &ours)) << body;
        if (!c.read) {
            EXPECT_TRUE(ours.isNull()) << body;
            continue;
        }
        Json::Value plain;
        std::string errors;
        ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &plain, &errors)) << body;
        EXPECT_EQ(plain, ours) << body;
    }
    // Deeper than the reader's bound: refused by the walk.
    const std::string deep = R"({"pin":"1","d":)" + std::string(40, '[') + std::string(40, ']') + "}";
    Json::Value value;
    EXPECT_FALSE(ReadRequestBody(deep, &value));
}

} // namespace
