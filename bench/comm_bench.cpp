// Round trip of a 1 KiB request over the shared-memory channel next to an
// echo over a Unix-domain socket pair between two processes. Besides the
// mean time, each case reports the median and 99th percentile.
#include "kvbase.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRequestSize = 1024;

// Client and server each build their own copy from the same name, which is how they meet on one
// channel. Zeroing first leaves the fields not set here at zero, and snprintf cuts an overlong
// name to fit. The data size of 4096 matches the server's buffer and leaves ample room for the
// 1024-byte request.
BlkCommInitParamTag ChannelParam(const std::string &name)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof(param));
    param.type = 1;
    snprintf(param.shm.name, sizeof(param.shm.name), "%s", name.c_str());
    param.shm.dataSize = 4096;
    return param;
}

// Times each round trip of `exchange` and reports median and 99th percentile.
// Samples are kept across the library's repeated runs of one case, so that
// the percentiles of the slow channel rest on every round trip measured.
template <typename Exchange>
void TimeRoundTrips(benchmark::State &state, std::vector<double> &samples, Exchange exchange)
{
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!exchange()) {
            // SkipWithError doesn't leave the loop by itself, so the break has to follow it. The
            // failed exchange adds no sample.
            state.SkipWithError("exchange failed");
            break;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Without samples the indexing below would read from an empty vector, as happens when the very
    // first exchange fails.
    if (samples.empty())
        return;
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_us"] = sorted[sorted.size() / 2];
    // With 1000 samples the median is taken at index 500 and the 99th percentile at index 990;
    // with a single sample both are index 0.
    state.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    state.counters["samples"] = static_cast<double>(sorted.size());
}

// Forks a server that echoes each request, waits on a pipe for its start-up result, then connects
// as client and measures. The child never leaves its branch: it loops until the parent kills it.
void ChannelRoundTrip(benchmark::State &state)
{
    KvCommonLibInit();
    const std::string name = "kvbench comm " + std::to_string(getpid());
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t server = fork();
    if (server == 0) {
        BlkCommInitParamTag param = ChannelParam(name);
        void *channel = nullptr;
        KvResult r = KvCommConnectAsServer(&param, &channel);
        // Reports the outcome only after the channel has been set up, so the parent doesn't try to
        // connect too early.
        if (write(ready[1], &r, sizeof(r)) != sizeof(r))
            _exit(1);
        std::vector<uint8_t> buffer(4096);
        for (;;) {
            // Holds the buffer's capacity going into the listen call and the length to echo
            // afterwards, so it must be reset on each pass.
            uint32_t size = static_cast<uint32_t>(buffer.size());
            if (KvCommListen(channel, buffer.data(), &size) != KV_OK)
                continue;
            BlkCommNotifyDataTag answer = {3, buffer.data(), size};
            KvCommNotify(channel, &answer);
        }
    }
    KvResult started = KV_ERR_GENERAL;
    // A short read counts as a failed start, so the case is skipped instead of measured.
    if (read(ready[0], &started, sizeof(started)) != sizeof(started))
        started = KV_ERR_GENERAL;
    close(ready[0]);
    close(ready[1]);
    BlkCommInitParamTag param = ChannelParam(name);
    void *channel = nullptr;
    if (started != KV_OK || KvCommConnect(&param, 2000, &channel) != KV_OK) {
        state.SkipWithError("channel not started");
    } else {
        std::vector<uint8_t> request(kRequestSize, 0x5A), response(kRequestSize);
        // Static, so it outlives this call: the library may enter the function several times for
        // one case, and each entry adds to the same samples.
        static std::vector<double> samples;
        TimeRoundTrips(state, samples, [&] {
            return KvCommCommit(channel, request.data(), kRequestSize, response.data(), kRequestSize) ==
                   KV_OK;
        });
    }
    kill(server, SIGKILL);
    // Waits until the server is really gone, which also leaves no zombie behind; only then does
    // the parent give up its own end.
    waitpid(server, nullptr, 0);
    // As the last holder, our disconnect removes the channel's objects.
    if (channel != nullptr)
        KvCommDisconnect(channel);
    KvCommonLibRelease();
}

void UnixSocketRoundTrip(benchmark::State &state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        // If the child kept its copy of the parent's end, closing that end in the parent would
        // never show up here as end of file, and the parent's waitpid would hang.
        close(pair[0]);
        std::vector<uint8_t> buffer(kRequestSize);
        for (;;) {
            size_t got = 0;
            // A stream socket may deliver a request in parts, for example 600 bytes and then 424,
            // so reading goes on until all 1024 have arrived.
            while (got < kRequestSize) {
                ssize_t n = read(pair[1], buffer.data() + got, kRequestSize - got);
                if (n <= 0)
                    _exit(0);
                got += static_cast<size_t>(n);
            }
            if (write(pair[1], buffer.data(), kRequestSize) != static_cast<ssize_t>(kRequestSize))
                _exit(0);
        }
    }
    // With the parent's copy closed, an echo process that dies shows up as end of file in the
    // reads below rather than as an endless wait.
    close(pair[1]);
    std::vector<uint8_t> request(kRequestSize, 0x5A), response(kRequestSize);
    static std::vector<double> samples;
    TimeRoundTrips(state, samples, [&] {
        if (write(pair[0], request.data(), kRequestSize) != static_cast<ssize_t>(kRequestSize))
            return false;
        size_t got = 0;
        while (got < kRequestSize) {
            ssize_t n = read(pair[0], response.data() + got, kRequestSize - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    });
    // Closing this end is the stop signal: the child's read returns 0 and it exits, so the wait
    // that follows can finish.
    close(pair[0]);
    waitpid(echo, nullptr, 0);
}

} // namespace

// Both names share the part before the slash, which makes the driver print them as one comparison.
BENCHMARK(ChannelRoundTrip)->Name("comm_round_trip_1k/ours");
BENCHMARK(UnixSocketRoundTrip)->Name("comm_round_trip_1k/uds");
