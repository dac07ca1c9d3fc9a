// The cost of the Slot API frame: SlotGetTokenInfo on one slot with the
// recording driver answering at once, next to a bare DevSlotLock/DevSlotUnlock
// pair, from 1 and 4 threads and from 2 processes; the CPU time of one
// SlotList with 0, 1 and 4 tokens; and the CPU a process spends while its
// monitor thread watches one token (KV_BENCH_MONITOR_SECONDS, default 10).
#include "bench_service.h"
#include "kvslot.h"
#include "kvslotclient.h"
#include "recording_driver.h"
#include "transport/devslot.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCallsPerThread = 20000;

double CpuSeconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A product code of its own and the library started with the given number
// of plugged tokens; the slots attached.
struct SlotSession {
    std::vector<uint32_t> tokens;
    std::vector<uint32_t> slots;

    explicit SlotSession(int tokenCount)
    {
        vt::BenchService &service = vt::TheBenchService();
        vt::ControlClient control(service.socket);
        static uint32_t sequence = 0;
        ProductProfile *profile = nullptr;
        g_blkProductHook.HookGetProductProfile(&profile);
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x5B000000u + sequence++);
        profile->u4ProductCode = code;
        profile->blkDevSlotInit.productId = code;
        for (int i = 0; i < tokenCount; ++i) {
            std::vector<std::string> answer;
            if (control.Command("create kind=hid2 pid=0xC10F ports=" + std::to_string(i + 1), &answer) &&
                !answer.empty())
                tokens.push_back(uint32_t(std::stoul(answer[0].substr(answer[0].find('=') + 1))));
        }
        recdrv::Reset();
        recdrv::SetRecording(false);
        SlotLibInit();
        uint32_t ids[32], count = 32;
        if (SlotList(1, ids, &count) == KV_OK)
            slots.assign(ids, ids + count);
    }

    ~SlotSession()
    {
        SlotLibFinal();
        vt::ControlClient control(vt::TheBenchService().socket);
        for (uint32_t id : tokens)
            control.Command("remove id=" + std::to_string(id));
        recdrv::Reset();
    }
};

KvResult TokenInfoCall(uint32_t slot)
{
    BlkTokenInfoTag info;
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    return SlotGetTokenInfo(slot, &info);
}

KvResult LockPair(uint32_t slot)
{
    KvResult rc = DevSlotLock(slot, KV_WAIT_INFINITE);
    return rc != KV_OK ? rc : DevSlotUnlock(slot);
}

// Each iteration: kCallsPerThread calls from each of `threads` threads in
// each of `processes` processes (the extra ones forked for the iteration).
void Calls(benchmark::State &state, KvResult (*call)(uint32_t), int threads, int processes)
{
    SlotSession session(1);
    if (session.slots.size() != 1) {
        state.SkipWithError("no slot");
        return;
    }
    uint32_t slot = session.slots[0];
    std::atomic<int> failures{0};
    // The calling thread makes one share of the calls, so the benchmark's
    // own timing (of this thread) sizes the runs sensibly.
    auto loop = [&] {
        for (int i = 0; i < kCallsPerThread; ++i)
            if (call(slot) != KV_OK)
                ++failures;
    };
    auto run = [&] {
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(loop);
        loop();
        for (auto &t : pool)
            t.join();
    };
    double wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int p = 1; p < processes; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                run();
                _exit(failures ? 1 : 0);
            }
            children.push_back(pid);
        }
        run();
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failures;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failures)
        state.SkipWithError("calls failed");
    // Calls per second of wall-clock time, over every thread and process.
    double calls = double(state.iterations()) * kCallsPerThread * threads * processes;
    state.counters["items_per_second"] = wall > 0 ? calls / wall : 0;
}

void SlotCall1(benchmark::State &s) { Calls(s, TokenInfoCall, 1, 1); }
void LockPair1(benchmark::State &s) { Calls(s, LockPair, 1, 1); }
void SlotCall4(benchmark::State &s) { Calls(s, TokenInfoCall, 4, 1); }
void LockPair4(benchmark::State &s) { Calls(s, LockPair, 4, 1); }
void SlotCall2P(benchmark::State &s) { Calls(s, TokenInfoCall, 1, 2); }
void LockPair2P(benchmark::State &s) { Calls(s, LockPair, 1, 2); }

BENCHMARK(SlotCall1)->Name("slot_call/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(LockPair1)->Name("slot_call/lockpair")->Unit(benchmark::kMillisecond);
BENCHMARK(SlotCall4)->Name("slot_call_4threads/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(LockPair4)->Name("slot_call_4threads/lockpair")->Unit(benchmark::kMillisecond);
BENCHMARK(SlotCall2P)->Name("slot_call_2procs/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(LockPair2P)->Name("slot_call_2procs/lockpair")->Unit(benchmark::kMillisecond);

// CPU time of one SlotList once the tokens are attached (the steady state of
// the monitor's pass).
void SlotListCpu(benchmark::State &state)
{
    SlotSession session(int(state.range(0)));
    if (session.slots.size() != size_t(state.range(0))) {
        state.SkipWithError("tokens not attached");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        uint32_t ids[32], count = 32;
        double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        KvResult rc = SlotList(1, ids, &count);
        cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
        if (rc != KV_OK) {
            state.SkipWithError("SlotList failed");
            return;
        }
    }
    state.counters["cpu_us"] = cpu * 1e6 / double(state.iterations());
}
BENCHMARK(SlotListCpu)->Name("slot_list_cpu")->Arg(0)->Arg(1)->Arg(4)->Iterations(200);

void NoEvents(uint32_t, uint32_t) {}

// The share of one core a process uses while its monitor thread watches one
// token through the control library's client.
void MonitorCpu(benchmark::State &state)
{
    vt::BenchToken token("kind=hid2 pid=0xC10F ports=9");
    setenv("KV_SLOT_TEST_PRODUCT", "pid", 1);
    const char *text = getenv("KV_BENCH_MONITOR_SECONDS");
    int seconds = text ? atoi(text) : 10;
    double share = 0;
    for (auto _ : state) {
        if (XSlotLibInit(KV_SLOT_RECORDING_LIB, 7, NoEvents) != KV_OK) {
            state.SkipWithError("client not started");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        share = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) / seconds;
        XSlotLibFinal();
    }
    unsetenv("KV_SLOT_TEST_PRODUCT");
    state.counters["core_percent"] = share * 100;
}
BENCHMARK(MonitorCpu)->Name("slot_monitor_cpu")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
