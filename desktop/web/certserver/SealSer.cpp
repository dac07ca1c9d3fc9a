// The checks of a complete request, dispatch to the four functions and the
// HTTP answer.
#include "SealSer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <json/writer.h>
#include <openssl/crypto.h>

#include "CertServerText.h"
#include "OstrelCertFunctions.h"
#include "RequestBody.h"

namespace {

// The string members a function reads; other JSON types than objects and
// arrays convert to text, those two make the body unacceptable.
const char *const kTextMembers[] = {"function", "pin", "keyType", "InData"};

// The function name as the console shows it: printable ASCII, at most 64.
std::string PrintableName(const std::string &name)
{
    std::string out;
    for (char c : name) {
        if (out.size() == 64)
            break;
        // The test holds whether char is signed or not, so bytes from 0x80 up become '?' too. The
        // limit counts bytes: one three-byte UTF-8 character takes three of the 64.
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

// A missing member reads as null and converts to an empty string, so the result is 0, as for text
// that does not start with a number; both 2 and "2" give 2. An object or array would make asString
// throw, which is why CheckPOSTDataValid refuses those first.
int KeyType(const Json::Value &request) { return std::atoi(request["keyType"].asString().c_str()); }

} // namespace

bool CheckMethod(const std::string &request)
{
    // The method is looked for in the first 100 bytes only. "POST / HTTP/1.1" has its space at 4,
    // so four characters are compared; "POSTX /" compares five and fails.
    const std::size_t limit = std::min<std::size_t>(100, request.size());
    const std::size_t space = request.find(' ');
    const std::size_t end = space == std::string::npos || space > limit ? limit : space;
    return request.compare(0, end, "POST") == 0;
}

bool GetPOSTDataInfo(const std::string &request, const RequestHead &head, std::string *body)
{
    body->clear();
    if (head.headerLength > request.size())
        return false;
    // ReadRequest lets only digits through or sets "0" itself, so this cannot overflow. A length
    // of 0 gives an empty body and true; the JSON check then decides.
    const std::size_t wanted = std::strtoul(head.contentLength.c_str(), nullptr, 10);
    const std::size_t available = request.size() - head.headerLength;
    if (wanted > 0 && available == 0)
        return false;
    // The shorter length wins because a peer may close early: with 10 bytes declared and 6
    // received, the body is those 6.
    body->assign(request, head.headerLength, std::min(wanted, available));
    return true;
}

bool CheckPOSTDataValid(const std::string &body, Json::Value *value)
{
    bool ok = ReadRequestBody(body, value);
    // The order matters: isMember may be asked only of an object or null, so isObject has to come
    // first.
    ok = ok && value->isObject() && !value->empty() && value->isMember("function");
    if (ok && (*value)["function"].isString() && (*value)["function"].asString() == "PutSealData")
        ok = value->isMember("sealData") && value->isMember("pchInfo");
    // DispatchRequest and KeyType call asString on these members without further checks, and it
    // throws on an object or array. Absent members pass and later read as empty text.
    for (const char *name : kTextMembers) {
        if (ok && value->isMember(name))
            ok = !(*value)[name].isObject() && !(*value)[name].isArray();
    }
    if (!ok) {
        // The wipe must come before the assignment, which frees the string's memory without
        // clearing it.
        WipeStringMember(*value, "pin");
        *value = Json::Value();
    }
    return ok;
}

int32_t DispatchRequest(const Json::Value &request, Json::Value *answer)
{
    *answer = Json::Value();
    // Relies on CheckPOSTDataValid having passed the request. In each branch the answer members
    // are set whatever the result, so after a failure they hold what the call left in the locals.
    const std::string function = request["function"].asString();
    int32_t result = kCertUnknownFunction;
    if (function == "Login") {
        std::string pin = request["pin"].asString();
        uint32_t retryCount = 0;
        result = OstrelCert_Login(pin, &retryCount);
        // Clears this function's own copy; the one inside the request value is wiped by
        // AnswerRequest. Indexing an empty string at 0 is valid, and then nothing is overwritten.
        OPENSSL_cleanse(&pin[0], pin.size());
        (*answer)["nPinTryCount"] = Json::UInt(retryCount);
    } else if (function == "GetDeviceInfo") {
        std::string serial;
        result = OstrelCert_GetDeviceInfo(&serial);
        (*answer)["keySn"] = serial;
    } else if (function == "GetCertInfo") {
        std::string serial;
        std::string subject;
        int64_t notAfter = 0;
        result = OstrelSeal_GetCertInfo(KeyType(request), &serial, &subject, &notAfter);
        (*answer)["sn"] = serial;
        (*answer)["dn"] = subject;
        (*answer)["time"] = Json::Int64(notAfter);
    } else if (function == "SignData") {
        std::string signature;
        std::string certificate;
        uint32_t certificateLength = 0;
        result = OstrelCert_SignData(request["InData"].asString(), KeyType(request), &signature, &certificate,
                                     &certificateLength);
        (*answer)["sign"] = signature;
        (*answer)["cert"] = certificate;
    }
    return result;
}

std::string StyledAnswer(const Json::Value &answer)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    // A null answer, as for an unknown function, is written as "null" and a line break, not as an
    // empty text.
    return Json::writeString(builder, answer) + "\n";
}

std::string AnswerRequest(const std::string &request, const RequestHead &head, std::string *functionName,
                          std::string *answerText)
{
    functionName->clear();
    answerText->clear();
    int32_t result = 0;
    Json::Value value;
    std::string body;
    // The checks run in this order and the first failure sets the result. In those cases the
    // function name and the answer text stay empty.
    if (!CheckMethod(request)) {
        result = kCertNotPost;
    } else if (!GetPOSTDataInfo(request, head, &body)) {
        result = kCertNoBody;
    } else if (!CheckPOSTDataValid(body, &value)) {
        result = kCertBadBody;
    } else {
        *functionName = PrintableName(value["function"].asString());
        Json::Value answer;
        result = DispatchRequest(value, &answer);
        *answerText = StyledAnswer(answer);
        // Must follow the dispatch, which still reads the PIN from this value.
        WipeStringMember(value, "pin");
    }
    // The body is a second copy of the PIN's text, so it is wiped on each path, also when the JSON
    // was refused.
    if (!body.empty())
        OPENSSL_cleanse(&body[0], body.size());
    // The origin is handed on only if there was exactly one Origin header; otherwise Response gets
    // an empty string.
    return Response(*answerText, result, head.originCount == 1 ? head.origin : std::string());
}

std::string RefusalResponse(ReadOutcome outcome)
{
    if (outcome == ReadOutcome::OtherAccount) {
        static const char kWhy[] = "This server serves only programs of the account it runs as.\n";
        // The length is taken from the array less its terminating NUL, so the text can change
        // without a count to update.
        return std::string("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: ") +
               std::to_string(sizeof(kWhy) - 1) + "\r\nConnection: close\r\n\r\n" + kWhy;
    }
    // Any outcome but Forbidden and OtherAccount ends up as 413 here, so a dropped connection
    // should not be passed in.
    const char *status = outcome == ReadOutcome::Forbidden ? "403 Forbidden" : "413 Payload Too Large";
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
