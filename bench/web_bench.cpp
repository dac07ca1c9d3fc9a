// The local web servers under the load of 8 concurrent clients for 10 s,
// side by side with plain reference servers (an echo server on the same
// WebSocket library with and without the service's 50 ms pause, and an HTTP
// responder with the same accept/read/fork/send loop), and the CPU time of
// the idle WebSocket service. Each case starts the programs it measures on
// the virtual token service of the benchmark program.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_service.h"

namespace {

constexpr int kClients = 8;
// WsIdleCpu also uses this as its sampling window, so changing it alters both the load cases and
// the idle case.
constexpr auto kLoadTime = std::chrono::seconds(10);
constexpr uint16_t kServicePort = 8672;
// The echo port and the plain HTTP port are repeated as text in the argument lists of WsEcho50,
// WsEcho and HttpPlain. Both places must change together, or the clients knock on a port where
// nothing listens.
constexpr uint16_t kEchoPort = 8673;
constexpr uint16_t kCertPort = 16800;
constexpr uint16_t kPlainPort = 16801;

// Returns a connected loopback socket that the caller must close, or -1.
int Connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        close(fd);
        return -1;
    }
    // Without this, a small request could wait in the kernel for the acknowledgement of earlier
    // data, and that delay would count as server time.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A server that stays silent for 30 s makes recv fail, so the client thread ends and the join
    // in Load can finish.
    const timeval timeout = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// A program under measurement, with the stand-in USB library first on its
// library path; stopped with SIGTERM.
struct Server {
    pid_t pid = -1;

    // Returns as soon as the port accepts a connection, or after 3000 tries 10 ms apart, about 30
    // s. It reports no failure; the clients notice through their own connects.
    Server(const char *path, std::vector<std::string> args, uint16_t port)
    {
        vt::TheBenchService();
        pid = fork();
        if (pid == 0) {
            // Set in the child only, so the benchmark's own environment stays unchanged.
            setenv("LD_LIBRARY_PATH", KV_STANDIN_DIR, 1);
            std::vector<char *> argv{const_cast<char *>(path)};
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(path, argv.data());
            // Reached only when execv fails. _exit keeps the child from running the exit handlers
            // and flushing the stdio buffers copied from the benchmark.
            _exit(127);
        }
        for (int i = 0; i < 3000; ++i) {
            const int fd = Connect(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Waiting for the exit matters because the next case may start another program on the same
    // port, as the two echo cases do.
    ~Server()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

bool SendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; a SIGPIPE
        // would end the whole benchmark.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, char *out, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = recv(fd, out + got, length - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A minimal WebSocket client: handshake, masked text frames, whole frames back.
int WsOpen(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return -1;
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string head;
    char c;
    if (!SendAll(fd, handshake))
        return close(fd), -1;
    // Reading one byte at a time stops exactly after the blank line, so a frame that follows at
    // once stays in the socket for WsReceive.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && ReadExact(fd, &c, 1))
        head.push_back(c);
    if (head.compare(0, 12, "HTTP/1.1 101") != 0)
        return close(fd), -1;
    return fd;
}

// Sends the text as one masked frame. The text must stay below 65536 bytes, because the longest
// length form written here has two bytes.
bool WsSend(int fd, const std::string &text)
{
    std::string frame;
    // Final fragment, opcode 1 (text).
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
        // The value 126 announces a two-byte big-endian length. The 1012-byte request of WsLoad
        // gives FE 03 F4, since 0x03F4 is 1012.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(text.size() >> 8));
        frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i)
        frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return SendAll(fd, frame);
}

// Reads one unmasked frame, as servers send them, and drops its content. A frame that is not text,
// such as a ping or a close, counts as failure.
bool WsReceive(int fd)
{
    unsigned char head[2];
    if (!ReadExact(fd, reinterpret_cast<char *>(head), 2))
        return false;
    uint64_t length = head[1] & 0x7F;
    unsigned char extended[8];
    if (length == 126) {
        if (!ReadExact(fd, reinterpret_cast<char *>(extended), 2))
            return false;
        length = (uint64_t(extended[0]) << 8) | extended[1];
    } else if (length == 127) {
        if (!ReadExact(fd, reinterpret_cast<char *>(extended), 8))
            return false;
        length = 0;
        for (unsigned char b : extended)
            length = (length << 8) | b;
    }
    // The length is checked before the payload is allocated, so a bad header cannot ask for more
    // than 1 MiB.
    if ((head[0] & 0x0F) != 1 || length > (1u << 20))
        return false;
    std::string payload(length, '\0');
    // The payload must be read to its end, or the next call would take its bytes for a frame
    // header.
    return ReadExact(fd, &payload[0], length);
}

// 8 clients, each keeping one request outstanding for the load time; the
// number of answers.
template <typename OneRequest> int64_t Load(OneRequest oneRequest)
{
    std::atomic<int64_t> answered{0};
    const auto end = std::chrono::steady_clock::now() + kLoadTime;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop goes on changing it; the references stay
        // valid because the threads are joined before the return.
        clients.emplace_back([&, i] {
            // The clock is read only between requests, so one begun just before the end is still
            // finished and counted. A failed request ends its own client and leaves the others
            // running.
            while (std::chrono::steady_clock::now() < end) {
                if (!oneRequest(i))
                    break;
                ++answered;
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    return answered;
}

void WsLoad(benchmark::State &state, const char *program, std::vector<std::string> args, uint16_t port)
{
    Server server(program, args, port);
    std::vector<int> fds;
    // Connecting before the timed loop keeps the handshakes out of the figure. A failed open
    // leaves -1, and that client then stops at its first request.
    for (int i = 0; i < kClients; ++i)
        fds.push_back(WsOpen(port));
    const std::string request =
        "{\"Type\":\"kvLongDataTrans\",\"TabID\":\"b\",\"InputMsg\":\"" + std::string(960, 'x') + "\"}";
    int64_t answered = 0;
    // Each thread uses only its own connection, so answers cannot mix. The count is assigned, not
    // added, which fits the single iteration set at registration.
    for (auto _ : state)
        answered = Load([&](int i) { return fds[i] >= 0 && WsSend(fds[i], request) && WsReceive(fds[i]); });
    for (int fd : fds)
        close(fd);
    state.SetItemsProcessed(answered);
}

void WsOurs(benchmark::State &state) { WsLoad(state, KV_WEB_SERVICE_PATH, {}, kServicePort); }
void WsEcho50(benchmark::State &state) { WsLoad(state, KV_WEB_ECHO_PATH, {"8673", "50"}, kEchoPort); }
void WsEcho(benchmark::State &state) { WsLoad(state, KV_WEB_ECHO_PATH, {"8673", "0"}, kEchoPort); }

bool HttpPost(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return false;
    static const std::string kBody = "{\"function\":\"Nope\"}";
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
        kBody;
    bool ok = SendAll(fd, request);
    std::string answer;
    char chunk[1024];
    ssize_t n;
    // The answer ends when the server closes the connection, so that close is part of the measured
    // time.
    while (ok && (n = recv(fd, chunk, sizeof(chunk), 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return ok && answer.compare(0, 12, "HTTP/1.1 257") == 0;
}

// Unlike WsLoad, every request opens a new connection, so connecting is part of the load.
void HttpLoad(benchmark::State &state, const char *program, std::vector<std::string> args, uint16_t port)
{
    Server server(program, args, port);
    int64_t answered = 0;
    for (auto _ : state)
        answered = Load([&](int) { return HttpPost(port); });
    state.SetItemsProcessed(answered);
}

void HttpOurs(benchmark::State &state) { HttpLoad(state, KV_WEB_CERT_SERVER_PATH, {}, kCertPort); }
void HttpPlain(benchmark::State &state) { HttpLoad(state, KV_WEB_PLAIN_HTTP_PATH, {"16801"}, kPlainPort); }

// CPU time (user + system) of a process in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one.
    std::size_t pos = text.rfind(')');
    unsigned long utime = 0, stime = 0;
    // Skips the eleven fields from the state onward to reach user and system time, both in clock
    // ticks. If the file cannot be read, both stay 0.
    if (pos != std::string::npos)
        std::sscanf(text.c_str() + pos + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The idle service with 10 open connections: the share of one core it uses.
void WsIdleCpu(benchmark::State &state)
{
    Server server(KV_WEB_SERVICE_PATH, {}, kServicePort);
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i)
        fds.push_back(WsOpen(kServicePort));
    double percent = 0;
    for (auto _ : state) {
        // Only the difference counts, which leaves out start-up and the handshakes: 0.05 s of CPU
        // time over 10 s gives 0.5 percent.
        const double before = CpuSeconds(server.pid);
        std::this_thread::sleep_for(kLoadTime);
        percent =
            (CpuSeconds(server.pid) - before) * 100.0 / std::chrono::duration<double>(kLoadTime).count();
    }
    for (int fd : fds)
        close(fd);
    state.counters["cpu_percent_of_one_core"] = percent;
    std::printf("figure web_ws_idle10_cpu percent_of_one_core=%.3f\n", percent);
}

} // namespace

// One iteration already lasts the whole load time. Rates need real time because the main thread
// mostly waits in join and uses hardly any CPU time.
BENCHMARK(WsOurs)->Name("web_ws_load8/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(WsEcho50)->Name("web_ws_load8/echo50")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(WsEcho)->Name("web_ws_load8/echo")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(HttpOurs)->Name("web_http_load8/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(HttpPlain)->Name("web_http_load8/plain")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(WsIdleCpu)->Name("web_ws_idle_cpu")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
