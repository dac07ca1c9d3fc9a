// OstrelCertServer: the HTTP signing server for pages on this machine. One
// connection at a time; each answer is sent by a child process so that the
// server returns to accepting at once. Takes no arguments.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "KvWebPeer.h"
#include "SealSer.h"

namespace {

constexpr int kBacklog = 10;
// A connection's whole request must arrive within this time from its accept,
// and its whole answer leave within this time: a client that trickles bytes
// cannot hold the server (or an answering child) for longer.
constexpr int kRequestSeconds = 10;
constexpr int kAnswerSeconds = 10;
constexpr int kReapIntervalMs = 1000;
// Children that answer other accounts' connections, at most: each is a
// process of this account for up to the answer's time, and another account
// must not fill this account's process limit. Beyond it the server answers
// itself, without waiting for the client to read.
constexpr std::size_t kMaxRefusingChildren = 8;

// Milliseconds from now to the deadline (CLOCK_MONOTONIC), 0 once it passed.
int MillisecondsLeft(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec + 999999) / 1000000;
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until the connection is ready for the events or the deadline passed.
bool WaitReady(int fd, short events, const timespec &deadline)
{
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd ready = {fd, events, 0};
        const int n = poll(&ready, 1, left);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// The child's whole job: send, stop sending, read what the client still
// sends (so that closing does not reset the connection before the client
// read the answer), close and _exit, all within the answer's time. A request
// read whole leaves nothing to read unless more already waits: then the
// child ends at once, so that it does not keep the server's memory shared
// (and copied on every write) for the client's round trip. Only
// async-signal-safe calls: the parent may have other threads (the token
// library's).
[[noreturn]] void SendAndExit(int listener, int fd, const std::string &response, bool readWhole)
{
    close(listener);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kAnswerSeconds;
    std::size_t sent = 0;
    while (sent < response.size()) {
        if (!WaitReady(fd, POLLOUT, deadline))
            break;
        const ssize_t n =
            send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            static const char kMessage[] = "send error\n";
            (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char sink[kReceiveChunk];
    std::size_t drained = 0;
    if (readWhole && recv(fd, sink, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        drained = kRequestBufferSize;
    while (drained < kRequestBufferSize && WaitReady(fd, POLLIN, deadline)) {
        const ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        drained += static_cast<std::size_t>(n);
    }
    close(fd);
    _exit(0);
}

void ReapChildren(std::vector<pid_t> *children)
{
    for (std::size_t i = 0; i < children->size();) {
        int status = 0;
        if (waitpid((*children)[i], &status, WNOHANG) == 0) {
            ++i;
        } else {
            (*children)[i] = children->back();
            children->pop_back();
        }
    }
}

// Another account's connection while the children that answer such ones are
// all busy: the refusal goes into the connection's buffer, what the client
// sent so far is read (so that the close does not reset the connection
// before the client read the answer), and the connection closes.
void RefuseHere(int fd, const std::string &response)
{
    (void)!send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char sink[kReceiveChunk];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

void ServeConnection(int listener, int fd, std::vector<pid_t> *children, std::vector<pid_t> *refusing)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestSeconds);
    std::string request;
    request.reserve(kReceiveChunk);
    RequestHead head;
    // The server acts with its account's rights: another account's program
    // is answered before anything of its request is read.
    const ReadOutcome outcome =
        kvweb::PeerIsOwnAccount(fd) ? ReadRequest(fd, &request, &head, deadline) : ReadOutcome::OtherAccount;
    std::string functionName;
    std::string answerText;
    std::string response;
    if (outcome == ReadOutcome::Complete) {
        response = AnswerRequest(request, head, &functionName, &answerText);
    } else if (outcome != ReadOutcome::Dropped) {
        response = RefusalResponse(outcome);
        functionName = outcome == ReadOutcome::Forbidden      ? "(refused: Host or Origin)"
                       : outcome == ReadOutcome::OtherAccount ? "(refused: another account)"
                                                              : "(refused: too large)";
    }
    // The request may carry a PIN.
    if (!request.empty())
        OPENSSL_cleanse(&request[0], request.size());
    if (outcome == ReadOutcome::Dropped) {
        close(fd);
        return;
    }

    // The request's text is not printed: a Login carries the PIN.
    std::printf("recv msg from client: function %s\n", functionName.c_str());
    std::printf("\n\n return value is: %s\n", answerText.c_str());
    std::fflush(stdout);
    // Done before fork: every page the server writes while a child lives is
    // copied for it.
    std::string().swap(request);
    std::string().swap(functionName);
    std::string().swap(answerText);
    std::vector<pid_t> *mine = outcome == ReadOutcome::OtherAccount ? refusing : children;
    if (mine == refusing && refusing->size() >= kMaxRefusingChildren) {
        RefuseHere(fd, response);
        return;
    }
    if (mine->size() == mine->capacity())
        mine->reserve(mine->size() + 16);
    const pid_t child = fork();
    if (child == 0)
        SendAndExit(listener, fd, response, outcome == ReadOutcome::Complete);
    if (child > 0)
        mine->push_back(child);
    close(fd);
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::printf("create socket error: %s(errno: %d)\n", std::strerror(errno), errno);
        return 0;
    }
    // Restarting must not wait for the closed connections' TIME_WAIT; a
    // second listener on the port is still refused.
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kCertServerPort);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
        std::printf("bind socket error: %s(errno: %d)\n", std::strerror(errno), errno);
        return 0;
    }
    if (listen(listener, kBacklog) < 0) {
        std::printf("listen socket error: %s(errno: %d)\n", std::strerror(errno), errno);
        return 0;
    }
    std::printf("======waiting for client's request======\n");
    std::fflush(stdout);

    std::vector<pid_t> children;
    std::vector<pid_t> refusing;
    for (;;) {
        ReapChildren(&children);
        ReapChildren(&refusing);
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, kReapIntervalMs) <= 0)
            continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::printf("accept socket error: %s(errno: %d)", std::strerror(errno), errno);
            std::fflush(stdout);
            continue;
        }
        ServeConnection(listener, fd, &children, &refusing);
    }
}
