// The responder control's end while a responder connects: the responders it
// knows are ended, and one that connects meanwhile is left no reader that
// outlives the control.
#include "responder_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace {

// A connection to the control's socket that says hello, as a responder does.
int ConnectAndSayHello(const sockaddr_un &address, const std::string &hello)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        write(fd, hello.data(), hello.size()) != ssize_t(hello.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer ends the connection (or it fails).
void ReadToEnd(int fd)
{
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Reads until the control's "go" or the end of the connection: whether it
// said go.
bool ToldToGo(int fd)
{
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(n));
        if (text.find("go\n") != std::string::npos)
            return true;
    }
    return false;
}

TEST(ResponderControlEnd, AResponderThatConnectsWhileTheControlEndsItsRespondersIsLeftNoReader)
{
    auto control = std::make_unique<dlg::ResponderControl>();
    ASSERT_TRUE(control->Listening());
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", control->Socket().c_str());
    const std::string hello = "hello pid=0\n";
    int ended[2];
    ASSERT_EQ(0, pipe(ended));
    // A responder that stays after its connection ended: the control's end
    // waits for its process meanwhile.
    const pid_t responder = fork();
    ASSERT_GE(responder, 0);
    if (responder == 0) {
        const int fd = ConnectAndSayHello(address, hello);
        if (fd < 0)
            _exit(2);
        ReadToEnd(fd);
        if (write(ended[1], "e", 1) != 1)
            _exit(3);
        pause();
        _exit(0);
    }
    close(ended[1]);
    ASSERT_TRUE(control->WaitForCount("hello", 1, 60000)) << "the responder did not connect";

    std::thread ending([&control] { control.reset(); });
    char byte = 0;
    const bool endedByControl = read(ended[0], &byte, 1) == 1;
    // Another responder connects while the control waits for the first one
    // to end. A reader made for it now would outlive the control (its end
    // aborts the test, and the reader writes into the freed control).
    const int late = ConnectAndSayHello(address, hello);
    const bool toldToGo = late >= 0 && ToldToGo(late);
    ending.join();
    EXPECT_TRUE(endedByControl) << "the control did not end the responder's connection";
    EXPECT_GE(late, 0) << "the second responder could not connect";
    EXPECT_FALSE(toldToGo) << "the control served a responder that connected while it ended";
    if (late >= 0)
        close(late);
    close(ended[0]);
    kill(responder, SIGKILL);
    waitpid(responder, nullptr, 0);
}

} // namespace
