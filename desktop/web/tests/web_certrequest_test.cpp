// The signing server's request checks without a socket: the header block's
// verdict (Host/Origin, Content-Length bounds), the method and body checks,
// the styled answer, the SKF table and the certificate time of OpenSSL's
// ASN.1 times.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "OstrelCertFunctions.h"
#include "SealSer.h"
#include "SkfInterface.h"

namespace {

// Runs the signing server's request handling on text held in memory, from the raw header block to
// the finished answer. Head makes a RequestHead, which JudgeRequestHead takes alone and
// GetPOSTDataInfo and AnswerRequest take along with the text it was parsed from. The header table
// needs a live listener, since an Origin on a loopback port counts only while this account serves
// that port. The last two tests stand apart from requests: the SKF table, read back through
// SkfTable after a load, and OpenSSL time objects turned into seconds.
RequestHead Head(const std::string &request)
{
    const std::size_t blank = request.find("\r\n\r\n");
    return ParseRequestHead(request, blank == std::string::npos ? request.size() : blank + 4);
}

// A loopback port this account serves while the test runs: a page's origin
// there counts as this account's.
class OwnPagePort {
public:
    // Binds port 0, so the kernel picks a free one, and reads the choice back with getsockname. If
    // any of the three calls fails, port_ keeps its 0. Nothing is accepted here: a listening
    // socket is all the check looks for.
    OwnPagePort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~OwnPagePort() { close(fd_); }
    std::string Port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

TEST(CertRequestHead, VerdictTable)
{
    // Has to stay open through the loop: the third row's Origin is accepted because this listener
    // exists when the row is judged.
    const OwnPagePort page;
    const std::string big = std::to_string(kRequestBufferSize);
    // A POST without Content-Length gives Drop, a GET without one NoBody. Two differing lengths
    // are refused rather than one being picked, and 99999999999999999999 is above the largest
    // 64-bit value, so it must not wrap round to a length that fits.
    struct Case {
        std::string headers;
        HeadVerdict verdict;
        std::size_t bodyLength;
    } cases[] = {
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1:16800\r\nContent-Length: 12\r\n", HeadVerdict::Read, 12},
        {"POST / HTTP/1.1\r\nhOsT: localhost\r\ncontent-length:   7  \r\n", HeadVerdict::Read, 7},
        {"POST / HTTP/1.1\r\nHost: [::1]:16800\r\nOrigin: http://127.0.0.1:" + page.Port() +
             "\r\nContent-Length: 0\r\n",
         HeadVerdict::Read, 0},
        // Host and Origin are judged before anything else.
        {"POST / HTTP/1.1\r\nHost: evil.example:16800\r\nContent-Length: 2\r\n", HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 2\r\n", HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n", HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\nContent-Length: 2\r\n",
         HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\nContent-Length: 2\r\n",
         HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.2:16800\r\nContent-Length: 2\r\n",
         HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n",
         HeadVerdict::Forbidden, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:1\r\nOrigin: http://localhost:2\r\n"
         "Content-Length: 2\r\n",
         HeadVerdict::Forbidden, 0},
        // Content-Length: decimal digits within the request buffer.
        {"POST / HTTP/1.1\r\nHost: localhost\r\n", HeadVerdict::Drop, 0},
        {"GET / HTTP/1.1\r\nHost: localhost\r\n", HeadVerdict::NoBody, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n", HeadVerdict::TooLarge, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0x10\r\n", HeadVerdict::TooLarge, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: \r\n", HeadVerdict::TooLarge, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999\r\n",
         HeadVerdict::TooLarge, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + big + "\r\n", HeadVerdict::TooLarge, 0},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n",
         HeadVerdict::TooLarge, 0},
    };
    for (const Case &c : cases) {
        const RequestHead head = Head(c.headers + "\r\n");
        // Starts at 99, which no row expects, so a refusal that left the length unwritten would
        // fail the comparison with 0.
        std::size_t bodyLength = 99;
        EXPECT_EQ(JudgeRequestHead(head, &bodyLength), c.verdict) << c.headers;
        EXPECT_EQ(bodyLength, c.bodyLength) << c.headers;
    }
    // The largest body that fits the buffer after its header block.
    const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";
    // The 11 stands for the seven digits of the length and the four bytes of the two line breaks
    // after it. Header block and body then add up to exactly kRequestBufferSize, as long as the
    // number does have seven digits; a buffer size that changes the digit count needs another
    // constant here.
    std::string fits = head + std::to_string(kRequestBufferSize - (head.size() + 11)) + "\r\n\r\n";
    std::size_t bodyLength = 0;
    EXPECT_EQ(JudgeRequestHead(Head(fits), &bodyLength), HeadVerdict::Read);
    fits = head + std::to_string(kRequestBufferSize - (head.size() + 11) + 1) + "\r\n\r\n";
    EXPECT_EQ(JudgeRequestHead(Head(fits), &bodyLength), HeadVerdict::TooLarge);
}

TEST(CertRequestBody, MethodAndBodyChecks)
{
    EXPECT_TRUE(CheckMethod("POST / HTTP/1.1\r\n"));
    EXPECT_FALSE(CheckMethod("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(CheckMethod("POSTX / HTTP/1.1\r\n"));
    EXPECT_FALSE(CheckMethod("post / HTTP/1.1\r\n"));
    EXPECT_FALSE(CheckMethod(""));

    // Ten bytes are announced but only seven follow, so the call has to hand over what is there
    // and not count on the rest.
    const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{\"a\":1}";
    std::string body;
    EXPECT_TRUE(GetPOSTDataInfo(request, Head(request), &body));
    EXPECT_EQ(body, "{\"a\":1}"); // the peer closed early: what arrived
    const std::string missing = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n";
    EXPECT_FALSE(GetPOSTDataInfo(missing, Head(missing), &body));

    // The function member must be present and must not be an object, yet the number 2 passes.
    // Members a function needs are checked as well: PutSealData without pchInfo is refused, and so
    // is an object as the pin.
    struct Case {
        const char *body;
        bool valid;
    } cases[] = {
        {"{\"function\":\"GetDeviceInfo\"}", true},
        {"// comment\n{\"function\":\"Login\",\"pin\":\"1\"}", true},
        {"{\"function\":2}", true},
        {"{\"function\":\"PutSealData\",\"sealData\":\"x\",\"pchInfo\":\"y\"}", true},
        {"{\"function\":\"PutSealData\",\"sealData\":\"x\"}", false},
        {"{}", false},
        {"[]", false},
        {"\"function\"", false},
        {"", false},
        {"{\"function\":", false},
        {"{\"fn\":\"Login\"}", false},
        {"{\"function\":{\"a\":1}}", false},
        {"{\"function\":\"SignData\",\"InData\":[1]}", false},
        {"{\"function\":\"Login\",\"pin\":{}}", false},
    };
    for (const Case &c : cases) {
        // Holds 7 beforehand, so the null check below proves that a refused body clears the
        // caller's value.
        Json::Value value(7);
        EXPECT_EQ(CheckPOSTDataValid(c.body, &value), c.valid) << c.body;
        if (!c.valid)
            EXPECT_TRUE(value.isNull()) << c.body;
    }
    // Nesting beyond the reader's depth bound is refused, not followed.
    const std::string deep =
        "{\"function\":\"x\",\"d\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    Json::Value value;
    EXPECT_FALSE(CheckPOSTDataValid(deep, &value));
}

TEST(CertRequestAnswer, UnknownFunctionsAndWireFormat)
{
    // The rows also show an order of checks: the GET has no body either, yet gets 258 for its
    // method. An announced body that did not arrive gives 259, one without a function 260, and
    // PutSealData gets 257 here although it passes the body check.
    struct Case {
        const char *request;
        const char *status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 258 Else Error = 258\r\n"},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 260 Else Error = 260\r\n"},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 259 Else Error = 259\r\n"},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 19\r\n\r\n{\"function\":\"Sign\"}",
         "HTTP/1.1 257 Else Error = 257\r\n"},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 56\r\n\r\n"
         "{\"function\":\"PutSealData\",\"sealData\":\"x\",\"pchInfo\":\"y\"}",
         "HTTP/1.1 257 Else Error = 257\r\n"},
    };
    for (const Case &c : cases) {
        const std::string request = c.request;
        RequestHead head = Head(request);
        // The GET row has no Content-Length and is given a length of 0; the other rows keep the
        // one parsed from their text.
        if (head.contentLengthCount == 0)
            head.contentLength = "0";
        std::string name;
        std::string answer;
        const std::string response = AnswerRequest(request, head, &name, &answer);
        EXPECT_EQ(response.compare(0, std::strlen(c.status), c.status), 0) << response;
        EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos) << response;
        EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << response; // no body
        EXPECT_EQ(response.find("Access-Control-Allow-Origin"), std::string::npos) << response;
    }

    Json::Value answer;
    answer["keySn"] = "KS0001";
    EXPECT_EQ(StyledAnswer(answer), "{\n   \"keySn\" : \"KS0001\"\n}\n");
    Json::Value info;
    // 2524607999 is above 2147483647, the largest signed 32-bit value, so the member is made as
    // Int64. JsonCpp keeps members sorted by name, which is why dn comes first below though it is
    // set last.
    info["time"] = Json::Int64(2524607999);
    info["sn"] = "0A1B";
    info["dn"] = "C=CN,CN=x";
    EXPECT_EQ(StyledAnswer(info),
              "{\n   \"dn\" : \"C=CN,CN=x\",\n   \"sn\" : \"0A1B\",\n   \"time\" : 2524607999\n}\n");
    EXPECT_EQ(StyledAnswer(Json::Value()), "null\n");

    EXPECT_EQ(RefusalResponse(ReadOutcome::Forbidden),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RefusalResponse(ReadOutcome::TooLarge),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(CertSkfTable, NamesInOrderAndMissingLibrary)
{
    // Names are looked up by index, so the names and the enumeration have to keep the same order;
    // an entry added to one alone shifts those after it.
    EXPECT_STREQ(SkfFunctionName(kSKF_WaitForDevEvent), "SKF_WaitForDevEvent");
    EXPECT_STREQ(SkfFunctionName(kSKF_EnumDev), "SKF_EnumDev");
    EXPECT_STREQ(SkfFunctionName(kSKF_ExportPublicKey), "SKF_ExportPublicKey");
    EXPECT_STREQ(SkfFunctionName(kSKF_RSASignHash), "SKF_RSASignHash");
    EXPECT_EQ(kSKF_RSASignHash, 78);
    // No library: every entry stays empty (the functions answer SAR_FAIL).
    GetSKFFunList("/nonexistent/libKvTOLVEN.so");
    for (int i = 0; i < kSkfFunctionCount; ++i)
        EXPECT_EQ(SkfTable().entry[i], nullptr) << SkfFunctionName(static_cast<SkfFunctionIndex>(i));
}

TEST(CertTime, OpenSslTimes)
{
    // The two-digit year of a UTCTime turns at 50: 49 is read as 2049 and 50 as 1950, hence the
    // negative seconds. +0800 puts the time 28800 seconds earlier than the same clock time in UTC:
    // 1924991999 - 28800 = 1924963199. The octet string is refused for its type, although its text
    // would parse as a UTCTime.
    struct Case {
        int type;
        const char *text;
        int64_t seconds;
        int error;
    } cases[] = {
        {V_ASN1_GENERALIZEDTIME, "20301231235959+0800", 1924963199, 0},
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999, 0},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000, 0},
        {V_ASN1_UTCTIME, "49123123595aZ", 0, 1},
        {V_ASN1_OCTET_STRING, "491231235959Z", 0, 1},
    };
    for (const Case &c : cases) {
        ASN1_STRING *time = ASN1_STRING_type_new(c.type);
        ASSERT_NE(time, nullptr);
        ASSERT_EQ(ASN1_STRING_set(time, c.text, static_cast<int>(std::strlen(c.text))), 1);
        int error = -1;
        EXPECT_EQ(ASN1_TIME_get(time, &error), c.seconds) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        ASN1_STRING_free(time);
    }
    int error = 0;
    // A null time is a failure with 0 seconds. As 0 is also the first second of 1970, only the
    // error tells the two apart.
    EXPECT_EQ(ASN1_TIME_get(nullptr, &error), 0);
    EXPECT_EQ(error, 1);
}

} // namespace
