// The account behind a loopback connection and behind a loopback port, as
// both servers ask for it: connections and listeners of this account, of
// another account (a child switched to another uid, where the test runs as
// root), and of nobody any more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KvWebOrigin.h"
#include "KvWebPeer.h"

namespace {

// An account that owns nothing on this machine.
constexpr uid_t kOtherUid = 48231;

int Family(const std::string &address) { return address.find(':') == std::string::npos ? AF_INET : AF_INET6; }

// A TCP socket bound to the address and port (0: any free one); -1 when the
// bind fails.
int Bound(const std::string &address, unsigned port)
{
    const int family = Family(address);
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage = {};
    socklen_t length;
    if (family == AF_INET) {
        auto &in = reinterpret_cast<sockaddr_in &>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        length = sizeof(in);
    } else {
        // Has to come before bind: Linux refuses to change this option on a bound IPv6 socket.
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
        length = sizeof(in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// For a failed descriptor of -1, getsockname leaves the zeroed storage alone and the result is 0.
// A child whose bind failed thus reports 0, which the tests take as no listener.
unsigned PortOf(int fd)
{
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in &>(storage).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 &>(storage).sin6_port);
}

int Listening(const std::string &address, unsigned port = 0)
{
    const int fd = Bound(address, port);
    // From here the kernel completes connections by itself and queues them, so a single thread can
    // connect first and accept afterwards.
    if (fd >= 0)
        listen(fd, 8);
    return fd;
}

// The client is bound to the server's own address at a free port; the same address then serves as
// the target with only its port changed.
int Connected(const std::string &address, unsigned port)
{
    const int fd = Bound(address, 0);
    sockaddr_storage storage = {};
    socklen_t length = sizeof(storage);
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    if (storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(storage).sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6 &>(storage).sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&storage), length)) << strerror(errno);
    return fd;
}

int Accepted(int listener)
{
    pollfd ready = {listener, POLLIN, 0};
    EXPECT_EQ(1, poll(&ready, 1, 10000));
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A child of the other account that runs the job (which makes sockets and
// returns a number for the test, a port) and keeps its sockets until the test
// lets it go.
class OtherAccount {
public:
    // Returns only once the job is over, since the read below waits for the child's number, so the
    // child's sockets exist before the test goes on. A failed pipe, fork or account switch leaves
    // the value at 0.
    explicit OtherAccount(const std::function<unsigned()> &job)
    {
        int toTest[2], toChild[2];
        if (pipe2(toTest, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toTest[0]);
            // The child must not keep this write end, or its own read further down would not see
            // the pipe end when the test closes its copy.
            close(toChild[1]);
            unsigned value = 0;
            // The user id goes last: once root is given up, the child may no longer change its
            // groups. If a step fails, the job is not run and 0 is sent.
            if (setgroups(0, nullptr) == 0 && setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
                setresuid(kOtherUid, kOtherUid, kOtherUid) == 0)
                value = job();
            (void)!write(toTest[1], &value, sizeof(value));
            char done;
            (void)!read(toChild[0], &done, 1);
            _exit(0);
        }
        // With this copy closed, a child that dies before writing ends the read with 0 bytes
        // instead of leaving it blocked.
        close(toTest[1]);
        close(toChild[0]);
        release_ = toChild[1];
        if (read(toTest[0], &value_, sizeof(value_)) != sizeof(value_))
            value_ = 0;
        close(toTest[0]);
    }
    // Closing the pipe is what ends the child's read, so it has to come before waitpid, which
    // would otherwise wait for ever.
    ~OtherAccount()
    {
        if (release_ >= 0)
            close(release_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    unsigned value() const { return value_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    unsigned value_ = 0;
};

TEST(WebPeer, ConnectionsOfThisAccount)
{
    for (const char *address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const int listener = Listening(address);
        ASSERT_GE(listener, 0);
        const unsigned port = PortOf(listener);

        // Ours, connected.
        const int client = Connected(address, port);
        const int served = Accepted(listener);
        uid_t uid = 12345;
        EXPECT_TRUE(kvweb::PeerAccount(served, &uid));
        EXPECT_EQ(geteuid(), uid);
        EXPECT_TRUE(kvweb::PeerIsOwnAccount(served));

        // Ours, but its program closed it before the server looked: nobody
        // holds it any more (what the kernel keeps of it names no account,
        // or root's).
        const int gone = Connected(address, port);
        // The connection is already in the listener's queue, so it can still be accepted after its
        // client is gone.
        close(gone);
        const int orphan = Accepted(listener);
        EXPECT_FALSE(kvweb::PeerIsOwnAccount(orphan));
        EXPECT_FALSE(kvweb::PeerAccount(orphan, &uid));

        // Not a connection at all.
        EXPECT_FALSE(kvweb::PeerIsOwnAccount(listener));
        EXPECT_FALSE(kvweb::PeerIsOwnAccount(-1));
        for (int fd : {client, served, orphan, listener})
            close(fd);
    }
}

// A client's IPv6 socket that reaches an IPv4 listener through a mapped
// address is found as well.
TEST(WebPeer, ConnectionFromAMappedAddress)
{
    const int listener = Listening("127.0.0.1");
    ASSERT_GE(listener, 0);
    const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turned off explicitly, since the system's default may be on, and a mapped address could then
    // not be reached. The client is an IPv6 socket to the kernel while the accepted end is IPv4,
    // so the lookup has to bridge the two.
    const int only = 0;
    setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(PortOf(listener)));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to))) << strerror(errno);
    const int served = Accepted(listener);
    EXPECT_TRUE(kvweb::PeerIsOwnAccount(served));
    for (int fd : {client, served, listener})
        close(fd);
}

TEST(WebPeer, ConnectionsOfAnotherAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account's connection needs root to switch a child to another uid";
    for (const char *address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const int listener = Listening(address);
        ASSERT_GE(listener, 0);
        const unsigned port = PortOf(listener);
        // The child connects while this object is built and holds its socket until the end of the
        // loop's pass, so the peer is still there for the checks below.
        OtherAccount his([&] { return static_cast<unsigned>(Connected(address, port) >= 0); });
        EXPECT_EQ(1u, his.value());
        const int fromHim = Accepted(listener);
        uid_t uid = 0;
        EXPECT_TRUE(kvweb::PeerAccount(fromHim, &uid));
        EXPECT_EQ(kOtherUid, uid);
        EXPECT_FALSE(kvweb::PeerIsOwnAccount(fromHim));
        close(fromHim);
        close(listener);
    }
}

TEST(WebPeer, LoopbackPortsOfThisAccount)
{
    const int ours4 = Listening("127.0.0.1");
    const int ours6 = Listening("::1");
    const int oursAny = Listening("0.0.0.0");
    ASSERT_GE(ours4, 0);
    ASSERT_GE(ours6, 0);
    ASSERT_GE(oursAny, 0);
    const unsigned port4 = PortOf(ours4), port6 = PortOf(ours6), portAny = PortOf(oursAny);
    const int closed = Listening("127.0.0.1");
    const unsigned unserved = PortOf(closed);
    close(closed);

    struct Case {
        const char *host;
        unsigned port;
        bool own;
    } cases[] = {
        {"127.0.0.1", port4, true},     {"localhost", port4, true}, // nothing on ::1 at that port
        {"LocalHost", port4, true},     {"app.localhost", port4, true},
        {"127.0.0.2", port4, false}, // a listener on 127.0.0.1 serves no other address
        {"[::1]", port4, false},        {"[::1]", port6, true},
        {"localhost", port6, true},     {"127.0.0.1", port6, false},
        {"127.0.0.1", portAny, true}, // the wildcard listener takes loopback connections
        {"127.0.0.2", portAny, true},   {"localhost", unserved, false},
        {"127.0.0.1", unserved, false}, {"127.0.0.1", 0, false},
        {"127.0.0.1", 70000, false},    {"example.com", port4, false},
        {"128.0.0.1", port4, false},    {"[::2]", port6, false},
        {"[::1", port6, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.own, kvweb::LoopbackPortIsOwnAccount(c.host, c.port)) << c.host << ":" << c.port;

    for (int fd : {ours4, ours6, oursAny})
        close(fd);
}

TEST(WebPeer, LoopbackPortsOfAnotherAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account's listeners need root to switch a child to another uid";
    // A port ours on 127.0.0.1 that is free on ::1 for his listener there:
    // "localhost" at that port may reach either.
    int ours = -1;
    unsigned shared = 0;
    for (int i = 0; i < 20 && shared == 0; ++i) {
        ours = Listening("127.0.0.1");
        const int probe = Bound("::1", PortOf(ours));
        if (probe >= 0) {
            close(probe);
            shared = PortOf(ours);
        } else {
            close(ours);
        }
    }
    ASSERT_NE(0u, shared);
    OtherAccount his([] { return PortOf(Listening("127.0.0.1")); });
    // This second child inherits the pipe end that releases the first, so it has to finish before
    // the first can see its pipe close. Locals are destroyed in reverse order, which sees to that;
    // swapping the release order would leave waitpid hanging.
    OtherAccount beside([shared] { return PortOf(Listening("::1", shared)); });
    ASSERT_NE(0u, his.value());
    ASSERT_EQ(shared, beside.value());
    struct Case {
        const char *host;
        unsigned port;
        bool own;
    } cases[] = {
        {"127.0.0.1", his.value(), false}, {"localhost", his.value(), false}, {"127.0.0.1", shared, true},
        {"localhost", shared, false},      {"[::1]", shared, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.own, kvweb::LoopbackPortIsOwnAccount(c.host, c.port)) << c.host << ":" << c.port;
    // The same through the origin a page sends.
    const std::string origin = "http://127.0.0.1:" + std::to_string(his.value());
    EXPECT_FALSE(kvweb::OriginOfOwnAccount(origin));
    EXPECT_FALSE(kvweb::RequestAllowed("127.0.0.1:16800", true, origin, 16800, "http://127.0.0.1:*"));
    close(ours);
}

TEST(WebPeer, OriginsOfThisAccount)
{
    const int ours = Listening("127.0.0.1");
    const int ours6 = Listening("::1");
    const std::string port = std::to_string(PortOf(ours));
    const std::string port6 = std::to_string(PortOf(ours6));
    const int closed = Listening("127.0.0.1");
    const std::string unserved = std::to_string(PortOf(closed));
    close(closed);
    struct Case {
        std::string origin;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:" + port, true},
        {"https://localhost:" + port, true},
        {"http://[::1]:" + port6, true},
        {"http://localhost:" + unserved, false},
        {"http://[::1]:" + port, false},
        {"https://service.example.com", true}, // not on this machine: the list alone decides
        {"null", false},
        {"http://127.0.0.1:" + port + "/path", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.own, kvweb::OriginOfOwnAccount(c.origin)) << c.origin;
    close(ours);
    close(ours6);
}

} // namespace
