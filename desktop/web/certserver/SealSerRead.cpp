// Reading one request within its bounds, and judging its header block before
// the body is read.
#include <cerrno>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "KvWebOrigin.h"
#include "SealSer.h"
#include "kv_build_settings.h"

namespace {

// Only the first argument is folded to lower case, so the second must be given in lower case. The
// folding covers ASCII alone and does not depend on the locale.
bool SameName(const std::string &a, const char *b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    // Both must end together, otherwise "hos" or "hosts" would match "host".
    return i == a.size() && b[i] == '\0';
}

std::string Trimmed(const std::string &text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    // Without this return a blank value would reach substr with npos, which throws.
    if (begin == std::string::npos)
        return std::string();
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

} // namespace

RequestHead ParseRequestHead(const std::string &request, std::size_t headerLength)
{
    RequestHead head;
    head.headerLength = headerLength;
    head.postMethod = request.compare(0, 5, "POST ") == 0;
    // The search starts at the first line break, so the request line itself is never taken for a
    // header.
    std::size_t line = request.find("\r\n");
    // The last round sees the empty line at headerLength - 2; after it line + 2 equals
    // headerLength and the loop ends.
    while (line != std::string::npos && line + 2 < headerLength) {
        const std::size_t start = line + 2;
        const std::size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end > headerLength)
            break;
        const std::size_t colon = request.find(':', start);
        // The search for a colon may run past this line into the next one or the body, so a hit
        // beyond the line's end is ignored. Only the first colon splits: "Host: localhost:16800"
        // keeps its port in the value.
        if (colon != std::string::npos && colon < end) {
            const std::string name = request.substr(start, colon - start);
            const std::string value = Trimmed(request.substr(colon + 1, end - colon - 1));
            if (SameName(name, "content-length")) {
                // A repeated header overwrites the value but still counts, which lets
                // JudgeRequestHead refuse duplicates instead of choosing one.
                ++head.contentLengthCount;
                head.contentLength = value;
            } else if (SameName(name, "host")) {
                ++head.hostCount;
                head.host = value;
            } else if (SameName(name, "origin")) {
                ++head.originCount;
                head.origin = value;
            }
        }
        line = end;
    }
    return head;
}

HeadVerdict JudgeRequestHead(const RequestHead &head, std::size_t *bodyLength)
{
    *bodyLength = 0;
    // One Host naming this machine, and at most one Origin, an allowed one.
    if (head.hostCount != 1 || head.originCount > 1 ||
        !kvweb::RequestAllowed(head.host, head.originCount == 1, head.origin, kCertServerPort,
                               KV_WEB_ALLOWED_ORIGINS))
        return HeadVerdict::Forbidden;
    if (head.contentLengthCount == 0)
        return head.postMethod ? HeadVerdict::Drop : HeadVerdict::NoBody;
    const std::string &digits = head.contentLength;
    // Seven digits are enough for the buffer size, 4194304, and keep std::stoul from throwing for
    // range; the other tests keep it from meeting text without digits. Leading zeros count, so
    // "00000001" is refused.
    if (head.contentLengthCount != 1 || digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return HeadVerdict::TooLarge;
    const std::size_t length = std::stoul(digits);
    // The header shares the buffer: after 200 bytes of header the body may have 4194104. The
    // subtraction cannot wrap because ReadRequest has already held the header to 16 KiB.
    if (length > kRequestBufferSize - head.headerLength)
        return HeadVerdict::TooLarge;
    *bodyLength = length;
    return HeadVerdict::Read;
}

namespace {

// One receive of at most a chunk appended to the request, waiting no longer
// than the deadline; the byte count, 0 when the peer closed, -1 on an error
// or when the deadline passed.
ssize_t ReceiveChunk(int fd, std::string *request, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Computed anew in each round, so interruptions do not extend the wait. Rounding up turns
        // a remaining 0.4 ms into 1 ms; rounding down would give up before the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Must precede poll, which takes a negative timeout as waiting without end.
        if (left.count() <= 0)
            return -1;
        pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR)
            return -1;
        // A timeout or a signal goes back to the top, where the time left decides whether to go
        // on.
        if (polled <= 0)
            continue;
        char chunk[kReceiveChunk];
        // A socket reported as ready can still have nothing to read; without MSG_DONTWAIT a
        // blocking socket could then hold the thread past the deadline.
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0)
            request->append(chunk, static_cast<std::size_t>(n));
        // The chunk may hold a PIN.
        OPENSSL_cleanse(chunk, sizeof(chunk));
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n;
    }
}

} // namespace

ReadOutcome ReadRequest(int fd, std::string *request, RequestHead *head,
                        std::chrono::steady_clock::time_point deadline)
{
    request->clear();
    std::size_t blank = std::string::npos;
    while (blank == std::string::npos) {
        // The blank line may be split between chunks, so the search steps back three bytes: with
        // 4096 bytes held it resumes at 4093.
        const std::size_t searchFrom = request->size() < 3 ? 0 : request->size() - 3;
        // Here a closed connection counts as dropped too, since without a full header block there
        // is nothing to judge.
        if (ReceiveChunk(fd, request, deadline) <= 0)
            return ReadOutcome::Dropped;
        blank = request->find("\r\n\r\n", searchFrom);
        // Checked after each chunk, so at most 16384 + 4096 bytes are gathered before the refusal.
        if (blank == std::string::npos && request->size() > kHeaderBlockLimit)
            return ReadOutcome::TooLarge;
    }
    const std::size_t headerLength = blank + 4;
    // The last chunk can bring the blank line beyond the limit, which the check in the loop does
    // not catch.
    if (headerLength > kHeaderBlockLimit)
        return ReadOutcome::TooLarge;
    *head = ParseRequestHead(*request, headerLength);
    std::size_t bodyLength = 0;
    switch (JudgeRequestHead(*head, &bodyLength)) {
    case HeadVerdict::Forbidden:
        return ReadOutcome::Forbidden;
    case HeadVerdict::TooLarge:
        return ReadOutcome::TooLarge;
    case HeadVerdict::Drop:
        return ReadOutcome::Dropped;
    case HeadVerdict::NoBody:
        // GetPOSTDataInfo reads this text as the body's length, and the resize drops whatever
        // followed the header.
        head->contentLength = "0";
        request->resize(headerLength);
        return ReadOutcome::Complete;
    case HeadVerdict::Read:
        break;
    }
    const std::size_t total = headerLength + bodyLength;
    // Part of the body, or all of it, may have arrived with the header; only the rest is waited
    // for.
    while (request->size() < total) {
        const ssize_t n = ReceiveChunk(fd, request, deadline);
        if (n == 0)
            break; // handled with what arrived
        if (n < 0)
            return ReadOutcome::Dropped;
    }
    // A chunk is not cut to the declared length. With 200 bytes of header, 50 of body and 300
    // received, the last 50 are removed.
    if (request->size() > total)
        request->resize(total);
    return ReadOutcome::Complete;
}
