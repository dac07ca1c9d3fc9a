// The HTTP signing server's request handling: reading one request from a
// connection within its bounds, the Host/Origin check, the checks of the
// request and its JSON body, dispatch to the four functions and the answer.
#ifndef KV_SEAL_SER_H
#define KV_SEAL_SER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <string>

constexpr unsigned kCertServerPort = 16800;
constexpr std::size_t kRequestBufferSize = 0x400000; // the whole request, header and body
constexpr std::size_t kHeaderBlockLimit = 16 * 1024;
constexpr std::size_t kReceiveChunk = 4096;

// What the header block says (names compare case-insensitively).
struct RequestHead {
    std::size_t headerLength = 0; // offset after the blank line
    bool postMethod = false;
    int contentLengthCount = 0;
    std::string contentLength;
    int hostCount = 0;
    std::string host;
    int originCount = 0;
    std::string origin;
};

// Parses the header block ending at `headerLength` (after "\r\n\r\n").
RequestHead ParseRequestHead(const std::string &request, std::size_t headerLength);

enum class HeadVerdict {
    Read,      // read a body of the given length
    NoBody,    // no Content-Length on a request that is not a POST: answer 258
    Drop,      // POST without Content-Length: close without an answer
    TooLarge,  // 413: Content-Length not digits or beyond the request buffer
    Forbidden, // 403: Host or Origin not allowed
};

// Judges the header block before any of the body is read or parsed.
HeadVerdict JudgeRequestHead(const RequestHead &head, std::size_t *bodyLength);

// OtherAccount: the connection comes from another local account's program
// (found before anything is read).
enum class ReadOutcome { Complete, Dropped, TooLarge, Forbidden, OtherAccount };

// Reads one request from the connection: the header block (at most 16 KiB),
// its verdict, then the body, all before the deadline. A peer that closes
// early leaves the request with what arrived; a receive error or the
// deadline drops it.
ReadOutcome ReadRequest(int fd, std::string *request, RequestHead *head,
                        std::chrono::steady_clock::time_point deadline);

bool CheckMethod(const std::string &request);
bool GetPOSTDataInfo(const std::string &request, const RequestHead &head, std::string *body);
bool CheckPOSTDataValid(const std::string &body, Json::Value *value);

// Runs the requested function; the answer object is filled by the function
// (null for an unknown one).
int32_t DispatchRequest(const Json::Value &request, Json::Value *answer);

// The answer object as styled JSON text with a final line break.
std::string StyledAnswer(const Json::Value &answer);

// The whole HTTP answer of a complete request. `functionName` receives the
// requested function's name (printable, bounded) for the console.
std::string AnswerRequest(const std::string &request, const RequestHead &head, std::string *functionName,
                          std::string *answerText);

// "HTTP/1.1 403 Forbidden" or "HTTP/1.1 413 Payload Too Large" with no body;
// for another account's connection 403 with a line that says why.
std::string RefusalResponse(ReadOutcome outcome);

#endif
