// The Host and Origin checks both servers run before acting on a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "KvWebOrigin.h"

namespace {

// Checks the rules that decide whether a web request may be acted on: the Host must name loopback
// and, if it gives a port, the server's own; an Origin, if sent, must match an entry of the list.
// A loopback origin must also belong to a port this account is serving at that moment, so the last
// test opens a real listener and closes it again. Entries below are separated by spaces, and one
// with * as its port takes an origin with or without a port.
constexpr const char *kAllowed =
    "https://service.example.com http://localhost:* https://localhost:* http://127.0.0.1:* https://127.0.0.1:* "
    "http://[::1]:* https://[::1]:*";

TEST(WebOrigin, HostTable)
{
    struct Case {
        const char *host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8672", true},
        {"127.0.0.1", true},
        {"localhost:8672", true},
        {"LocalHost", true},
        {"[::1]:8672", true},
        {"[::1]", true},
        {"127.0.0.1:8673", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:08672x", false},
        {"evil.example:8672", false},
        {"127.0.0.2:8672", false},
        {"localhost.evil.example", false},
        {"[::1", false},
        {"[::1]x", false},
        {"", false},
        {"::1", false},
        {"127.0.0.1:99999999", false},
        {"127.0.0.1 :8672", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvweb::HostAllowed(c.host, 8672), c.allowed) << c.host;
}

TEST(WebOrigin, OriginTable)
{
    struct Case {
        const char *origin;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8000", true},
        {"http://127.0.0.1", true},
        {"HTTP://LOCALHOST:3000", true},
        {"https://[::1]:443", true},
        {"https://service.example.com", true},
        {"https://Service.Example.COM", true},
        {"https://service.example.com:8443", false}, // exact entry: no other port
        {"http://service.example.com", false},
        {"http://127.0.0.2:8000", false},
        {"null", false},
        {"https://evil.example", false},
        {"https://service.example.com.evil.example", false},
        {"http://127.0.0.1:*", false}, // a wildcard is only for entries
        {"http://127.0.0.1:80/path", false},
        {"http://user@127.0.0.1:80", false},
        {"ftp://127.0.0.1:21", false},
        {"", false},
        {"://127.0.0.1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvweb::OriginAllowed(c.origin, kAllowed), c.allowed) << c.origin;
    // An empty list admits no origin, not even a loopback one.
    EXPECT_FALSE(kvweb::OriginAllowed("http://127.0.0.1:80", ""));
}

TEST(WebOrigin, RequestNeedsHostAndAllowedOrigin)
{
    // A page on a loopback port counts only where this account serves it.
    const int page = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(page, reinterpret_cast<sockaddr *>(&address), length));
    ASSERT_EQ(0, listen(page, 1));
    ASSERT_EQ(0, getsockname(page, reinterpret_cast<sockaddr *>(&address), &length));
    const std::string ours = "http://localhost:" + std::to_string(ntohs(address.sin_port));
    // With no Origin header, marked by the false, the Host alone decides.
    EXPECT_TRUE(kvweb::RequestAllowed("127.0.0.1:16800", false, "", 16800, kAllowed));
    EXPECT_TRUE(kvweb::RequestAllowed("127.0.0.1:16800", true, ours, 16800, kAllowed));
    EXPECT_TRUE(
        kvweb::RequestAllowed("127.0.0.1:16800", true, "https://service.example.com", 16800, kAllowed));
    // Serving the port is not enough: this list has no loopback entry.
    EXPECT_FALSE(kvweb::RequestAllowed("127.0.0.1:16800", true, ours, 16800, "https://service.example.com"));
    EXPECT_FALSE(kvweb::RequestAllowed("127.0.0.1:16800", true, "null", 16800, kAllowed));
    EXPECT_FALSE(kvweb::RequestAllowed("evil.example:16800", false, "", 16800, kAllowed));
    // Closing the listener turns the same origin from allowed to refused, so ownership has to be
    // asked anew for each request.
    close(page);
    EXPECT_FALSE(kvweb::RequestAllowed("127.0.0.1:16800", true, ours, 16800, kAllowed))
        << "nobody serves it now";
}

} // namespace
