// PKCS#11 through the token library as a client loads it: a session opened,
// queried and closed while another session of the slot stays open (against
// SoftHSM 2 on a token it initialises in a temporary folder), C_GetSlotList
// calls (each rescans the devices), and the share of one core a process uses
// while a thread waits in a blocking C_WaitForSlotEvent
// (KV_BENCH_MONITOR_SECONDS, default 10).
#include "pkcs11_module.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace p11bench;

double CpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void SessionCycle(benchmark::State &state, Module &m)
{
    if (!m.ready) {
        state.SkipWithError("library or token not available");
        return;
    }
    CK_SESSION_HANDLE keep = 0;
    if (m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &keep) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        return;
    }
    for (auto _ : state) {
        CK_SESSION_HANDLE h = 0;
        CK_SESSION_INFO info;
        if (m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK ||
            m.f->C_GetSessionInfo(h, &info) != CKR_OK || m.f->C_CloseSession(h) != CKR_OK) {
            state.SkipWithError("session cycle failed");
            break;
        }
    }
    m.f->C_CloseSession(keep);
    state.SetItemsProcessed(state.iterations());
}

void SessionCycleOurs(benchmark::State &state) { SessionCycle(state, Ours()); }
void SessionCycleSoftHsm(benchmark::State &state) { SessionCycle(state, Peer()); }
BENCHMARK(SessionCycleOurs)->Name("pkcs11_session_cycle/ours");
BENCHMARK(SessionCycleSoftHsm)->Name("pkcs11_session_cycle/softhsm");

void SlotList(benchmark::State &state)
{
    Module &m = Ours();
    if (!m.ready) {
        state.SkipWithError("library or token not available");
        return;
    }
    for (auto _ : state) {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (m.f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) {
            state.SkipWithError("C_GetSlotList failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SlotList)->Name("pkcs11_slot_list");

// The share of one core while a thread waits in a blocking C_WaitForSlotEvent.
void WaitCpu(benchmark::State &state)
{
    Module &m = Ours();
    if (!m.ready) {
        state.SkipWithError("library or token not available");
        return;
    }
    const char *text = getenv("KV_BENCH_MONITOR_SECONDS");
    int seconds = text ? atoi(text) : 10;
    double share = 0;
    for (auto _ : state) {
        std::thread waiter([&] {
            CK_SLOT_ID slot = 0;
            while (m.f->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double cpu = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        share = (CpuSeconds() - cpu) / seconds;
        // C_Finalize ends the wait (the module ends with the case).
        m.f->C_Finalize(nullptr);
        waiter.join();
        m.ready = false;
    }
    state.counters["core_percent"] = share * 100;
}
BENCHMARK(WaitCpu)->Name("pkcs11_wait_cpu")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
