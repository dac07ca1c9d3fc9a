// SKF through the token library as an application loads it: SKF_LockDev and
// SKF_UnlockDev on one device handle while 10,000 device handles of the token
// are registered, next to the same pair with one handle (peer one_handle: the
// ratio is the cost of the handle lists), and the CPU time (utime + stime of
// its thread, from /proc) of one caller idle in SKF_WaitForDevEvent with two
// tokens attached (KV_BENCH_SKF_WAIT_SECONDS, default 60).
#include "bench_service.h"
#include "skf_gmt0016.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gmt;

struct SkfLibrary {
    void *module = nullptr;
    SkfFunctions fn = {};
    std::string name; // the first token's device name
    unsigned tokens = 0;
    bool ready = false;

    SkfLibrary()
    {
        vt::ControlClient control(vt::TheBenchService().socket);
        std::string error;
        if (!control.Command("create kind=hid2 pid=0xC10F card=type2 ports=8", nullptr, &error) ||
            !control.Command("create kind=hid1 pid=0xD022 card=type1 ports=9", nullptr, &error)) {
            fprintf(stderr, "skf bench: %s\n", error.c_str());
            return;
        }
        module = dlopen(KV_BENCH_TOKEN_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            fprintf(stderr, "skf bench: %s\n", dlerror());
            return;
        }
#define SKF_BENCH_BIND(n, params)                                      \
    fn.n = reinterpret_cast<decltype(fn.n)>(dlsym(module, "SKF_" #n)); \
    if (!fn.n) {                                                       \
        fprintf(stderr, "skf bench: no SKF_%s\n", #n);                 \
        return;                                                        \
    }
        GMT_SKF_CALLED(SKF_BENCH_BIND)
#undef SKF_BENCH_BIND
        char list[256];
        ULONG size = sizeof(list);
        // The tokens appear once the library's rescan has opened them.
        for (int i = 0; i < 400; ++i) {
            size = sizeof(list);
            if (fn.EnumDev(TRUE_, list, &size) != SAR_OK)
                size = 0;
            if (size >= 33)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        tokens = size >= 17 ? (size - 1) / 16 : 0;
        if (tokens == 0) {
            fprintf(stderr, "skf bench: the library lists %u bytes of device names\n", unsigned(size));
            return;
        }
        name = list;
        ready = true;
    }
    DEVHANDLE Connect()
    {
        DEVHANDLE dev = nullptr;
        return fn.ConnectDev(&name[0], &dev) == SAR_OK ? dev : nullptr;
    }
};

SkfLibrary &Library()
{
    static SkfLibrary library;
    return library;
}

void LockUnlock(benchmark::State &state, size_t handles)
{
    SkfLibrary &lib = Library();
    if (!lib.ready) {
        state.SkipWithError("library or tokens not available");
        return;
    }
    std::vector<DEVHANDLE> devices;
    for (size_t i = 0; i < handles; ++i) {
        DEVHANDLE dev = lib.Connect();
        if (!dev) {
            state.SkipWithError("SKF_ConnectDev failed");
            break;
        }
        devices.push_back(dev);
    }
    DEVHANDLE dev = devices.empty() ? nullptr : devices[devices.size() / 2];
    for (auto _ : state) {
        if (lib.fn.LockDev(dev, 0xFFFFFFFF) != SAR_OK || lib.fn.UnlockDev(dev) != SAR_OK) {
            state.SkipWithError("lock pair failed");
            break;
        }
    }
    for (DEVHANDLE d : devices)
        lib.fn.DisConnectDev(d);
    state.SetItemsProcessed(state.iterations());
}

void LockUnlockMany(benchmark::State &state) { LockUnlock(state, 10000); }
void LockUnlockOne(benchmark::State &state) { LockUnlock(state, 1); }
BENCHMARK(LockUnlockMany)->Name("skf_lock_unlock/ours");
BENCHMARK(LockUnlockOne)->Name("skf_lock_unlock/one_handle");

// utime + stime of one thread of this process, in seconds.
double ThreadCpu(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    // The fields after the command name's closing parenthesis: state is the
    // third field, utime the fourteenth and stime the fifteenth.
    const char *at = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!at || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void WaitCpu(benchmark::State &state)
{
    SkfLibrary &lib = Library();
    if (!lib.ready) {
        state.SkipWithError("library or tokens not available");
        return;
    }
    const char *text = getenv("KV_BENCH_SKF_WAIT_SECONDS");
    int seconds = text ? atoi(text) : 60;
    double share = 0;
    for (auto _ : state) {
        // Events of the start are taken first, so the caller below stays idle.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            tid = pid_t(syscall(SYS_gettid));
            while (!stop.load()) {
                char name[32];
                ULONG len = sizeof(name), event = 0;
                if (lib.fn.WaitForDevEvent(name, &len, &event) != SAR_OK)
                    break;
            }
        });
        while (tid.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double before = ThreadCpu(tid.load());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        share = (ThreadCpu(tid.load()) - before) / seconds;
        stop = true;
        lib.fn.CancelWaitForDevEvent();
        waiter.join();
    }
    state.counters["core_percent"] = share * 100;
    state.counters["tokens"] = lib.tokens;
}
BENCHMARK(WaitCpu)->Name("skf_wait_cpu")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
