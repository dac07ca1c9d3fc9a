#include "KvWebPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kvweb {
namespace {

// One end of a TCP connection: family, address (network order) and port.
struct End {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    std::uint16_t port = 0; // host order
};

struct Found {
    uid_t uid = 0;
    int state = 0;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint32_t inode = 0;
};

enum class Lookup { Found, None, Failed };

bool EndOf(const sockaddr_storage &address, End *end)
{
    end->family = address.ss_family;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        std::memcpy(end->address, &in.sin_addr, sizeof(in.sin_addr));
        end->port = ntohs(in.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        std::memcpy(end->address, &in6.sin6_addr, sizeof(in6.sin6_addr));
        end->port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

// The socket-diagnostics socket of this thread, kept from its first lookup
// (a new one per lookup would cost more than the lookup); -1 while none is
// open.
int &DiagSocket()
{
    thread_local int fd = -1;
    return fd;
}

// Closes the thread's socket after a failure: an answer that came late must
// not be taken for the next lookup's.
void DropDiagSocket()
{
    int &fd = DiagSocket();
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Asks the kernel for the TCP socket whose own end is `local` and whose other
// end is `remote`; when no connection has those ends, the kernel answers with
// the listener a connection to `local` would reach. One request, one answer,
// within a second.
Lookup LookUp(const End &local, const End &remote, Found *found)
{
    int &nl = DiagSocket();
    if (nl < 0) {
        nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (nl < 0)
            return Lookup::Failed;
        const timeval limit = {1, 0};
        setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    thread_local std::uint32_t sequence = 0;
    ++sequence;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof(message));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    std::memcpy(message.request.id.idiag_src, local.address, sizeof(local.address));
    std::memcpy(message.request.id.idiag_dst, remote.address, sizeof(remote.address));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &message, sizeof(message), 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
        DropDiagSocket();
        return Lookup::Failed;
    }
    alignas(nlmsghdr) unsigned char answer[1024];
    sockaddr_nl from = {};
    socklen_t fromLength = sizeof(from);
    ssize_t n;
    do {
        n = recvfrom(nl, answer, sizeof(answer), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    } while (n < 0 && errno == EINTR);
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    // Only the kernel's answer to this request counts.
    if (n <= 0 || from.nl_pid != 0 || !NLMSG_OK(header, static_cast<unsigned>(n)) ||
        header->nlmsg_seq != sequence) {
        DropDiagSocket();
        return Lookup::Failed;
    }
    if (header->nlmsg_type == NLMSG_ERROR && NLMSG_PAYLOAD(header, 0) >= sizeof(nlmsgerr)) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        return error->error == -ENOENT ? Lookup::None : Lookup::Failed;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || NLMSG_PAYLOAD(header, 0) < sizeof(inet_diag_msg)) {
        DropDiagSocket();
        return Lookup::Failed;
    }
    const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    found->uid = socket->idiag_uid;
    found->state = socket->idiag_state;
    found->localPort = ntohs(socket->id.idiag_sport);
    found->remotePort = ntohs(socket->id.idiag_dport);
    found->inode = socket->idiag_inode;
    return Lookup::Found;
}

// States of a connection's socket that a program still holds open: a closed
// one (time-wait) the kernel keeps without its owner.
bool Connected(int state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

bool EndsWithNoCase(const std::string &text, const char *suffix)
{
    const std::size_t length = std::strlen(suffix);
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[text.size() - length + i];
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != suffix[i])
            return false;
    }
    return true;
}

// The loopback addresses a page's host names: both for "localhost" (and the
// names under it, which browsers keep on this machine); none for a host
// elsewhere.
int LoopbackEnds(std::string_view host, unsigned port, End ends[2])
{
    const std::string name(host);
    int count = 0;
    if (EndsWithNoCase("." + name, ".localhost")) {
        ends[0].family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", ends[0].address);
        ends[1].family = AF_INET6;
        inet_pton(AF_INET6, "::1", ends[1].address);
        count = 2;
    } else if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        ends[0].family = AF_INET6;
        if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), ends[0].address) == 1 &&
            IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr *>(ends[0].address)))
            count = 1;
    } else {
        ends[0].family = AF_INET;
        if (inet_pton(AF_INET, name.c_str(), ends[0].address) == 1 && ends[0].address[0] == 127)
            count = 1;
    }
    for (int i = 0; i < count; ++i)
        ends[i].port = static_cast<std::uint16_t>(port);
    return count;
}

} // namespace

bool PeerAccount(int fd, uid_t *uid)
{
    sockaddr_storage localAddress = {}, peerAddress = {};
    socklen_t localLength = sizeof(localAddress), peerLength = sizeof(peerAddress);
    End local, peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&localAddress), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peerAddress), &peerLength) != 0 ||
        !EndOf(localAddress, &local) || !EndOf(peerAddress, &peer) || local.family != peer.family)
        return false;
    // The peer's socket: its own end is our peer, its other end is us.
    Found found;
    if (LookUp(peer, local, &found) != Lookup::Found)
        return false;
    if (!Connected(found.state) || found.inode == 0 || found.localPort != peer.port ||
        found.remotePort != local.port)
        return false;
    *uid = found.uid;
    return true;
}

bool PeerIsOwnAccount(int fd)
{
    uid_t uid = 0;
    return PeerAccount(fd, &uid) && uid == geteuid();
}

bool LoopbackHost(std::string_view host)
{
    End ends[2];
    return LoopbackEnds(host, 0, ends) > 0;
}

bool LoopbackPortIsOwnAccount(std::string_view host, unsigned port)
{
    if (port == 0 || port > 65535)
        return false;
    End ends[2];
    const int count = LoopbackEnds(host, port, ends);
    int listeners = 0;
    for (int i = 0; i < count; ++i) {
        // Port 0 at the other end: no connection has it, so the answer is the
        // listener itself.
        End nobody;
        nobody.family = ends[i].family;
        Found found;
        switch (LookUp(ends[i], nobody, &found)) {
        case Lookup::Failed:
            return false;
        case Lookup::None:
            continue;
        case Lookup::Found:
            if (found.state != TCP_LISTEN || found.localPort != port || found.uid != geteuid())
                return false;
            ++listeners;
        }
    }
    return listeners > 0;
}

} // namespace kvweb
