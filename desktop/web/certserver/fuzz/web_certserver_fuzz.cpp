// What a client sends the signing server on one connection: the input is the
// byte stream, waiting in a socket whose other end has stopped sending, so
// the server's own reader takes it in its chunks, bounds the header block,
// judges Host, Origin and Content-Length and reads the body; a complete
// request then goes through the method and body checks and the four
// functions, on stand-in SKF functions. The answer must be one well-formed
// HTTP answer: its head lines end with CR LF and hold no other line break,
// and its Content-Length is the length of its body.
#include "SealSer.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// What fits a socket's buffer in one go, with room to spare.
constexpr std::size_t kMaxInput = 128 * 1024;

void CheckAnswer(const std::string &answer)
{
    const std::size_t blank = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || blank == std::string::npos)
        __builtin_trap();
    const std::string head = answer.substr(0, blank + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
        const bool cr = head[i] == '\r', lf = head[i] == '\n';
        if ((cr && (i + 1 >= head.size() || head[i + 1] != '\n')) || (lf && (i == 0 || head[i - 1] != '\r')))
            __builtin_trap();
    }
    const std::size_t field = head.find("\r\nContent-Length: ");
    if (field == std::string::npos)
        __builtin_trap();
    const unsigned long length = strtoul(head.c_str() + field + 18, nullptr, 10);
    if (length != answer.size() - blank - 4)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(ends[1], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    shutdown(ends[1], SHUT_WR);

    std::string request;
    RequestHead head;
    const ReadOutcome outcome =
        ReadRequest(ends[0], &request, &head, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    close(ends[0]);
    close(ends[1]);
    if (outcome == ReadOutcome::Dropped)
        return 0;
    if (outcome != ReadOutcome::Complete) {
        CheckAnswer(RefusalResponse(outcome));
        return 0;
    }
    // A complete request lies within its header block and declared body.
    if (head.headerLength > kHeaderBlockLimit || request.size() > kRequestBufferSize ||
        request.compare(0, head.headerLength, reinterpret_cast<const char *>(data), head.headerLength) != 0)
        __builtin_trap();
    std::string functionName, answerText;
    CheckAnswer(AnswerRequest(request, head, &functionName, &answerText));
    if (functionName.size() > 64)
        __builtin_trap();
    return 0;
}
