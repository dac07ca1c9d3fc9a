// Socket toolkit: stream and datagram sockets over IPv4.
#include "runtime/socket_common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kv {
namespace {

// Does the socket work for both halves; a handle is the file descriptor widened to 64 bits.
// SendAll and Receive follow the transport type in the half's record, not the socket itself.
// Client stream sockets stay non-blocking after the timed connect, so the transfer loops turn
// EAGAIN into a wait bounded by the socket's own timeout. A received datagram makes its sender the
// half's next destination, which is how replies find their way. System failures come back as the
// errno number cast to KvResult.
constexpr int kConnectWaitMs = 5000;
constexpr int32_t kWorkBufferSize = 32768;

KvResult LastError() { return static_cast<KvResult>(errno); }

int Fd(uint64_t sock) { return static_cast<int>(sock); }

// Takes numeric IPv4 text only, no host names; null stands for every local address, as a bind
// needs it.
sockaddr_in Address(const char *text, uint16_t port)
{
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = text != nullptr ? inet_addr(text) : htonl(INADDR_ANY);
    return address;
}

// Waits for the socket to become ready; the socket's own timeout bounds the
// wait (none set: no limit), as a blocking call would.
bool WaitReady(int fd, short events, int which)
{
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, which, &tv, &len);
    // poll takes -1 as no limit, while a zero timeval means the same to the socket. A timeout of 2
    // s becomes 2 * 1000 + 0 = 2000 ms.
    int timeoutMs =
        (tv.tv_sec == 0 && tv.tv_usec == 0) ? -1 : static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    struct pollfd p = {fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // poll leaves errno alone on a timeout, so it is set here for the callers, which return
    // LastError().
    if (n == 0)
        errno = EAGAIN;
    // Errors and hang-ups count as ready too; the caller's next send or recv then reports them.
    return n > 0;
}

} // namespace

void SetDestination(SocketHalf *half, const char *address, uint16_t port)
{
    // A null address changes only the port. Text that already lies in the half's own buffer is not
    // copied onto itself.
    if (address != nullptr && address != half->addressText) {
        KvStrCopy(half->addressText, sizeof(half->addressText), address);
    }
    // The record points into the half, so the caller's string may go away after the call.
    half->destination->address = half->addressText;
    half->destination->port = port;
}

KvResult StreamConnect(const BlkCommSocketParamTag *param, uint64_t *outSocket)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return LastError();
    // Non-blocking mode has to be set before connect, or the kernel's own, much longer limit would
    // apply instead of kConnectWaitMs.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // Saved first, because close may overwrite errno.
        KvResult r = LastError();
        close(fd);
        return r;
    }
    sockaddr_in address = Address(param->address, param->port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return KV_ERR_TIMEOUT;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int pending = 0;
        socklen_t len = sizeof(pending);
        // A socket turns writable when the connect fails as well, so SO_ERROR has to tell the
        // outcome. A refused connection leaves ECONNREFUSED in pending and is reported as
        // KV_ERR_TIMEOUT, like a silent host.
        if (poll(&p, 1, kConnectWaitMs) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 ||
            pending != 0) {
            close(fd);
            return KV_ERR_TIMEOUT;
        }
    }
    *outSocket = static_cast<uint64_t>(fd);
    return KV_OK;
}

KvResult DatagramBind(uint16_t port, uint64_t *outSocket)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return LastError();
    int on = 1;
    sockaddr_in address = Address(nullptr, port);
    // Address reuse takes effect only if it is set before bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        KvResult r = LastError();
        close(fd);
        return r;
    }
    *outSocket = static_cast<uint64_t>(fd);
    return KV_OK;
}

KvResult SendAll(SocketHalf *half, uint64_t sock, const void *data, int32_t length)
{
    if (data == nullptr || length < 0)
        return KV_ERR_PARAM;
    const char *p = static_cast<const char *>(data);
    if (half->type == KV_COMM_STREAM) {
        int32_t sent = 0;
        // Repeats until the kernel has taken everything: if the first send of 10 bytes takes 4,
        // the next starts at p + 4 with 6 left. A length of 0 succeeds without a send.
        while (sent < length) {
            // A peer that went away gives an error, never SIGPIPE.
            ssize_t n = send(Fd(sock), p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // EINTR retries at once; EAGAIN first waits for buffer room, at most for the send
                // timeout.
                if (errno == EAGAIN && !WaitReady(Fd(sock), POLLOUT, SO_SNDTIMEO))
                    return LastError();
                continue;
            }
            if (n <= 0)
                return n < 0 ? LastError() : static_cast<KvResult>(EPIPE);
            sent += static_cast<int32_t>(n);
        }
        return KV_OK;
    }
    if (half->type == KV_COMM_DATAGRAM) {
        sockaddr_in to = Address(half->destination->address, half->destination->port);
        // A datagram goes out whole or not at all, so there is no loop. Sending 0 bytes returns n
        // == 0 and is reported as EIO.
        ssize_t n = sendto(Fd(sock), p, static_cast<size_t>(length), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr *>(&to), sizeof(to));
        return n > 0 ? KV_OK : (n < 0 ? LastError() : static_cast<KvResult>(EIO));
    }
    return KV_ERR_PARAM;
}

KvResult Receive(SocketHalf *half, uint64_t sock, void *buffer, int32_t *ioLength)
{
    if (sock == 0)
        return KV_ERR_PARAM;
    if (buffer == nullptr || ioLength == nullptr || *ioLength < 0)
        return KV_ERR_PARAM;
    std::vector<char> work;
    try {
        work.resize(kWorkBufferSize);
    } catch (...) {
        return KV_ERR_NO_MEMORY;
    }
    char *out = static_cast<char *>(buffer);
    if (half->type == KV_COMM_STREAM) {
        // From here on *ioLength counts the bytes delivered, so after a failure it tells how much
        // of the buffer is filled. For 40000 wanted bytes the first recv asks for 32768 and, if it
        // gets them all, the next for 7232.
        const int32_t wanted = *ioLength;
        *ioLength = 0;
        while (*ioLength < wanted) {
            int32_t missing = wanted - *ioLength;
            ssize_t n = recv(Fd(sock), work.data(),
                             static_cast<size_t>(missing < kWorkBufferSize ? missing : kWorkBufferSize), 0);
            if (n > 0) {
                memcpy(out + *ioLength, work.data(), static_cast<size_t>(n));
                *ioLength += static_cast<int32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Nothing has arrived yet: a non-blocking socket returns EAGAIN here without waiting,
            // and a peer that has closed gives ECONNRESET.
            if (*ioLength == 0)
                return n < 0 ? LastError() : static_cast<KvResult>(ECONNRESET);
            // Part of the data has arrived: wait for the rest like a blocking
            // receive; a closed peer ends with what has arrived.
            if (n == 0)
                return KV_OK;
            if (errno != EAGAIN || !WaitReady(Fd(sock), POLLIN, SO_RCVTIMEO))
                return LastError();
        }
        return KV_OK;
    }
    if (half->type == KV_COMM_DATAGRAM) {
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t n =
            recvfrom(Fd(sock), work.data(), work.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0)
            return n < 0 ? LastError() : static_cast<KvResult>(EAGAIN);
        // What does not fit is lost, since the datagram has already left the queue: 1500 bytes
        // into a buffer of 1000 deliver 1000.
        int32_t copied = static_cast<int32_t>(n) < *ioLength ? static_cast<int32_t>(n) : *ioLength;
        memcpy(out, work.data(), static_cast<size_t>(copied));
        *ioLength = copied;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        // The next SendAll of this half goes to this sender, replacing a destination set by Init
        // or a multicast join.
        SetDestination(half, text, ntohs(from.sin_port));
        return KV_OK;
    }
    return KV_ERR_PARAM;
}

KvResult GetTimeout(uint64_t sock, int32_t which, int32_t *seconds)
{
    if (seconds == nullptr || (which != KV_COMM_RECV_TIMEOUT && which != KV_COMM_SEND_TIMEOUT)) {
        return KV_ERR_PARAM;
    }
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    if (getsockopt(Fd(sock), SOL_SOCKET, which == KV_COMM_RECV_TIMEOUT ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                   &len) != 0) {
        return LastError();
    }
    *seconds = static_cast<int32_t>(tv.tv_sec + tv.tv_usec / 1000000);
    return KV_OK;
}

KvResult SetTimeout(uint64_t sock, int32_t which, const int32_t *seconds)
{
    if (seconds == nullptr || (which != KV_COMM_RECV_TIMEOUT && which != KV_COMM_SEND_TIMEOUT)) {
        return KV_ERR_PARAM;
    }
    // Negative values become 0, which the socket takes as no limit.
    timeval tv = {*seconds < 0 ? 0 : *seconds, 0};
    if (setsockopt(Fd(sock), SOL_SOCKET, which == KV_COMM_RECV_TIMEOUT ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                   sizeof(tv)) != 0) {
        return LastError();
    }
    return KV_OK;
}

// Needs a connected socket; on a datagram socket that was never connected getpeername fails with
// ENOTCONN.
KvResult PeerInfo(uint64_t sock, BlkCommPeerInfoTag *info)
{
    if (info == nullptr || info->address == nullptr)
        return KV_ERR_PARAM;
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    if (getpeername(Fd(sock), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return LastError();
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    // The caller's address buffer must hold 4096 bytes, the capacity passed here.
    KvStrCopy(info->address, 4096, text);
    info->port = ntohs(peer.sin_port);
    return KV_OK;
}

} // namespace kv
