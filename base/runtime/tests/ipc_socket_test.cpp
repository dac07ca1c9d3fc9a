// The socket toolkit over the loopback interface.
#include "kvbase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the socket toolkit against itself on the loopback interface, with the client and server
// ends in one process. Stream tests start from StreamPair, which connects a client to a listener
// on a port chosen by the kernel; the datagram test sets up its two sockets itself. Sockets travel
// as 64-bit numbers that hold plain descriptors, so the tests also use system calls on them, and 0
// stands for no socket. Receive calls take the room in their length argument and return the number
// of bytes in it, so it must be set again before each call.
int64_t ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A port of the given kind that nothing listens on right now.
uint16_t FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    // The port is still 0 here, which lets the kernel pick a free one; getsockname then tells
    // which. Closing the socket frees the port for the test.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    close(fd);
    return ntohs(address.sin_port);
}

// Finds the port the kernel gave a socket, converted from network to host byte order.
uint16_t LocalPort(uint64_t sock)
{
    sockaddr_in address;
    socklen_t len = sizeof(address);
    getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr *>(&address), &len);
    return ntohs(address.sin_port);
}

// A listening server on a free port and a client connected to it.
struct StreamPair {
    uint64_t listener = 0, server = 0, client = 0;
    StreamPair()
    {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow; tests can check the members afterwards.
        BlkCommSocketParamTag param = {"127.0.0.1", 0, 4};
        EXPECT_EQ(KV_OK, KvCommServerInit(KV_COMM_STREAM, &param, &listener));
        param.port = LocalPort(listener);
        // The kernel completes the connection for a listening socket by itself, so one thread can
        // connect first and accept afterwards.
        EXPECT_EQ(KV_OK, KvCommClientInit(KV_COMM_STREAM, &param, &client));
        EXPECT_EQ(KV_OK, KvCommServerWaitConnect(listener, &server));
    }
    ~StreamPair()
    {
        // A test that closes one of these itself must set the member to 0, or the descriptor would
        // be closed twice.
        for (uint64_t s : {listener, server, client}) {
            if (s != 0)
                close(static_cast<int>(s));
        }
    }
};

TEST(IpcSocket, StreamConnectOutcomes)
{
    BlkCommSocketParamTag closed = {"127.0.0.1", FreePort(SOCK_STREAM), 0};
    uint64_t sock = 0;
    auto start = Clock::now();
    // A port without a listener is reported as a timeout, yet at once: the limit of one second
    // shows that no long wait comes before it.
    EXPECT_EQ(KV_ERR_TIMEOUT, KvCommClientInit(KV_COMM_STREAM, &closed, &sock));
    EXPECT_LT(ElapsedMs(start), 1000);

    StreamPair pair;
    ASSERT_NE(0u, pair.client);
    // The client socket stays non-blocking after connecting, which the receive without data
    // further down relies on.
    EXPECT_TRUE(fcntl(static_cast<int>(pair.client), F_GETFL) & O_NONBLOCK);
    char address[4096] = {0};
    BlkCommPeerInfoTag info = {address, 0};
    ASSERT_EQ(KV_OK, KvCommClientGetServerInfo(pair.client, &info));
    EXPECT_STREQ("127.0.0.1", address);
    EXPECT_EQ(LocalPort(pair.listener), info.port);

    // A non-blocking receive with nothing there yet answers EAGAIN.
    char byte;
    int32_t length = 1;
    EXPECT_EQ(11u, KvCommClientRecvData(pair.client, &byte, &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(KV_ERR_PARAM, KvCommClientInit(7, &closed, &sock));
    EXPECT_EQ(KV_ERR_PARAM, KvCommClientRecvData(0, &byte, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvCommClientSendData(pair.client, nullptr, 1));
}

TEST(IpcSocket, MegabyteReachesASlowReaderIntact)
{
    StreamPair pair;
    // Small buffers make the non-blocking sender wait for the reader.
    int small = 16 * 1024;
    setsockopt(static_cast<int>(pair.client), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<uint8_t> data(1 << 20);
    // The product repeats every 256 bytes, so the shifted part adds 1 for each 4096: byte 0 is 0
    // and byte 4096 is 1. Lost or swapped blocks therefore show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    KvResult sent = 0xFFFFFFFFu;
    // Sending needs its own thread, since a megabyte does not fit the small buffers and the call
    // returns only when the reader has drained enough.
    std::thread sender(
        [&] { sent = KvCommClientSendData(pair.client, data.data(), static_cast<int32_t>(data.size())); });

    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(64 * 1024);
    while (received.size() < data.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int32_t length = static_cast<int32_t>(chunk.size());
        ASSERT_EQ(KV_OK, KvCommServerRecvData(pair.server, chunk.data(), &length));
        received.insert(received.end(), chunk.begin(), chunk.begin() + length);
    }
    // The join has to come before sent is read, as the sender thread writes it.
    sender.join();
    EXPECT_EQ(KV_OK, sent);
    EXPECT_TRUE(received == data);
}

TEST(IpcSocket, SendToAClosedPeerFailsWithoutSignal)
{
    StreamPair pair;
    close(static_cast<int>(pair.server));
    // Marks the server end as closed, so the destructor skips it.
    pair.server = 0;
    std::vector<uint8_t> block(64 * 1024, 1);
    KvResult r = KV_OK;
    // The first sends can still succeed, because the kernel accepts data before the peer's reset
    // arrives. The loop repeats with short pauses until an error shows; a SIGPIPE left at its
    // default would end the whole test program.
    for (int i = 0; i < 50 && r == KV_OK; ++i) {
        r = KvCommClientSendData(pair.client, block.data(), static_cast<int32_t>(block.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(KV_OK, r); // and the process is still here
}

TEST(IpcSocket, Timeouts)
{
    StreamPair pair;
    struct Case {
        // A negative timeout is stored as 0, so -5 reads back as 0, while 3 and 7 come back
        // unchanged.
        int32_t which, set, expected;
    } cases[] = {{KV_COMM_RECV_TIMEOUT, -5, 0}, {KV_COMM_SEND_TIMEOUT, 3, 3}, {KV_COMM_RECV_TIMEOUT, 7, 7}};
    for (const Case &c : cases) {
        ASSERT_EQ(KV_OK, KvCommClientSetParam(pair.client, c.which, &c.set));
        int32_t seconds = -1;
        ASSERT_EQ(KV_OK, KvCommClientGetParam(pair.client, c.which, &seconds));
        EXPECT_EQ(c.expected, seconds);
    }
    int32_t seconds = 1;
    // An unknown selector, 3 or 0, and a null value are each refused with the same code.
    EXPECT_EQ(KV_ERR_PARAM, KvCommClientSetParam(pair.client, 3, &seconds));
    EXPECT_EQ(KV_ERR_PARAM, KvCommClientSetParam(pair.client, 1, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCommServerGetParam(pair.server, 0, &seconds));
}

TEST(IpcSocket, DatagramsTruncateAndAnswerTheSender)
{
    const uint16_t port = FreePort(SOCK_DGRAM);
    BlkCommSocketParamTag clientParam = {"127.0.0.1", port, 0};
    uint64_t client = 0, server = 0;
    // The client is created first because it receives on the shared port number and the server
    // sends to it; a datagram sent before that would be lost.
    ASSERT_EQ(KV_OK, KvCommClientInit(KV_COMM_DATAGRAM, &clientParam, &client));
    BlkCommSocketParamTag serverParam = {"127.0.0.1", port, 0};
    ASSERT_EQ(KV_OK, KvCommServerInit(KV_COMM_DATAGRAM, &serverParam, &server));
    // With these timeouts a lost datagram fails the test after a second instead of blocking it.
    int32_t oneSecond = 1;
    KvCommClientSetParam(client, KV_COMM_RECV_TIMEOUT, &oneSecond);
    KvCommServerSetParam(server, KV_COMM_RECV_TIMEOUT, &oneSecond);

    std::vector<uint8_t> datagram(100);
    for (size_t i = 0; i < datagram.size(); ++i)
        datagram[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(KV_OK, KvCommServerSendData(server, datagram.data(), 100));
    uint8_t buffer[100] = {0};
    int32_t length = 40;
    ASSERT_EQ(KV_OK, KvCommClientRecvData(client, buffer, &length));
    EXPECT_EQ(40, length);
    EXPECT_EQ(0, memcmp(buffer, datagram.data(), 40));
    // Of the 100 bytes sent only 40 were asked for. Byte 40 of the datagram has the value 40, so a
    // zero here shows that nothing was written past the requested length.
    EXPECT_EQ(0, buffer[40]);

    // The sender became the destination of the client's next send.
    EXPECT_EQ(LocalPort(server), g_blkCommClientParam.port);
    // No address is passed, so the answer can reach the server only through the sender remembered
    // by the receive above.
    ASSERT_EQ(KV_OK, KvCommClientSendData(client, "pong", 4));
    length = sizeof(buffer);
    ASSERT_EQ(KV_OK, KvCommServerRecvData(server, buffer, &length));
    EXPECT_EQ(4, length);
    EXPECT_EQ(0, memcmp(buffer, "pong", 4));
    close(static_cast<int>(client));
    close(static_cast<int>(server));
}

} // namespace
