/*
 * Carries messages over a Unix stream socket, each with a four-byte length in front, and reads
 * bounded numbers from text. Sending and receiving both run through MoveAll, which waits with poll
 * and then moves what it can until the whole count is done or the deadline passes. ConnectService
 * hands out the descriptor, which the caller has to close. After a false result the stream may
 * stand in the middle of a message, so the next message cannot be expected to start cleanly.
 */
#include "wire.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

// A point in time after which a wait gives up; none for timeoutMs < 0.
class Deadline {
public:
    explicit Deadline(int timeoutMs)
        : unlimited_(timeoutMs < 0),
          end_(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
    {
    }
    // Milliseconds left for poll(): -1 without limit, 0 once passed.
    int Left() const
    {
        if (unlimited_)
            return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        // The cast cuts off fractions, so 2.7 ms left becomes 2 and is passed on as 3; otherwise
        // poll would return just before the end.
        return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
    }
    bool Passed() const { return !unlimited_ && Clock::now() >= end_; }

private:
    bool unlimited_;
    Clock::time_point end_;
};

// Waits until fd is ready for events; false when the deadline passes first.
bool WaitFor(int fd, short events, const Deadline &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, deadline.Left());
        if (n > 0)
            return true; // readiness, hang-up or error: the next call tells which
        if (n < 0 && errno != EINTR)
            return false;
        // Tested after poll, so even a time-out of 0 looks at the descriptor once. An interrupted
        // wait goes on with the time that is left.
        if (deadline.Passed())
            return false;
    }
}

// Moves n bytes with step(offset, count), a non-blocking send or recv, until all are moved, the
// peer is gone or the deadline passes.
template <typename Step> bool MoveAll(int fd, short events, size_t n, const Deadline &deadline, Step step)
{
    size_t done = 0;
    // With n = 0 this returns true without waiting, which lets an empty body through.
    while (done < n) {
        if (!WaitFor(fd, events, deadline))
            return false;
        ssize_t k = step(done, n - done);
        if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero from recv means that the peer has closed.
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t *p, size_t n, const Deadline &deadline)
{
    return MoveAll(fd, POLLOUT, n, deadline, [&](size_t at, size_t count) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. MSG_DONTWAIT
        // keeps the call from blocking past the deadline on a blocking socket.
        return send(fd, p + at, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

bool ReadAll(int fd, uint8_t *p, size_t n, const Deadline &deadline)
{
    return MoveAll(fd, POLLIN, n, deadline,
                   [&](size_t at, size_t count) { return recv(fd, p + at, count, MSG_DONTWAIT); });
}

bool Send(int fd, const Bytes &body, const Deadline &deadline)
{
    Bytes framed;
    framed.reserve(body.size() + 4);
    uint32_t n = static_cast<uint32_t>(body.size());
    // Lowest byte first: a body of 300 bytes gets 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        framed.push_back(static_cast<uint8_t>(n >> (8 * i)));
    framed.insert(framed.end(), body.begin(), body.end());
    return WriteAll(fd, framed.data(), framed.size(), deadline);
}

bool Receive(int fd, Bytes &body, const Deadline &deadline)
{
    uint8_t head[4];
    if (!ReadAll(fd, head, 4, deadline))
        return false;
    // The top byte is widened before the shift, since 0x80 and above would not fit a signed int.
    uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
    // Checked before the resize, so a wild length cannot claim gigabytes of memory.
    if (n > kMaxMessage)
        return false;
    body.resize(n);
    return ReadAll(fd, body.data(), n, deadline);
}

} // namespace

bool ParseNumber(const std::string &text, unsigned long long low, unsigned long long high,
                 unsigned long long &out)
{
    // strtoull itself would skip leading spaces and accept a sign, turning -1 into a huge value.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char *end = nullptr;
    // The base is fixed, so 010 is ten and not octal, and 0x1F is 31. errno is cleared first
    // because strtoull sets it only on failure.
    unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || !end || *end != '\0' || (hex && !std::isxdigit(static_cast<unsigned char>(text[2]))))
        return false;
    if (v < low || v > high)
        return false;
    out = v;
    return true;
}

bool AnswerTimeoutFromEnvironment(int &timeoutMs)
{
    timeoutMs = kDefaultAnswerTimeoutMs;
    const char *text = std::getenv(kAnswerTimeoutVariable);
    if (!text)
        return true;
    unsigned long long v = 0;
    if (!ParseNumber(text, 1, kMaxAnswerTimeoutMs, v))
        return false;
    timeoutMs = static_cast<int>(v);
    return true;
}

bool SendMessage(int fd, const Bytes &body, int timeoutMs) { return Send(fd, body, Deadline(timeoutMs)); }

bool ReceiveMessage(int fd, Bytes &body, int timeoutMs) { return Receive(fd, body, Deadline(timeoutMs)); }

bool Exchange(int fd, const Bytes &request, Bytes &answer, int timeoutMs)
{
    // One deadline covers both halves, so time spent sending is missing from the wait for the
    // answer.
    Deadline deadline(timeoutMs);
    return Send(fd, request, deadline) && Receive(fd, answer, deadline);
}

int ConnectService(const std::string &path, int timeoutMs)
{
    sockaddr_un addr{};
    // The path needs room for its closing zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A Unix socket refuses a non-blocking connect with EAGAIN while the
    // service's queue of new connections is full: try again until the deadline.
    Deadline deadline(timeoutMs);
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            break;
        if (errno != EAGAIN && errno != EINTR) {
            close(fd);
            return -1;
        }
        if (deadline.Passed()) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only the connect had to be non-blocking; the caller gets an ordinary blocking socket.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace vt
