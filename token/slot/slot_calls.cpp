// The calls under way in the library: counted so that its last stop frees
// nothing a call of another thread still uses, and shut out from that stop
// to the next start.
#include "kvslot.h"
#include "transport/devslot.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

// The threads inside a call, and the depth of this thread's calls.
std::atomic<uint32_t> g_callsUnderWay{0};
thread_local uint32_t ts_callDepth = 0;
std::atomic<bool> g_shut{false};

constexpr uint32_t kLookMs = 1;

// A child after fork has only the thread that forked. The library its
// parent started is not its own: its calls are shut out until it starts the
// library afresh, so that none uses what the parent's threads held.
void CountOnlyThisThreadInChild()
{
    g_callsUnderWay.store(ts_callDepth != 0 ? 1u : 0u);
    g_shut.store(true);
}
const int g_forkHandler = pthread_atfork(nullptr, nullptr, CountOnlyThisThreadInChild);

} // namespace

bool SlotCallEnter(bool shutOut)
{
    if (ts_callDepth == 0) {
        SlotForgetAnswer();
        // Counted before the look at the mark, which the stop sets before it
        // counts: either this call sees it, or the stop sees this call.
        g_callsUnderWay.fetch_add(1);
        if (shutOut && g_shut.load()) {
            g_callsUnderWay.fetch_sub(1);
            return false;
        }
    } else if (shutOut && g_shut.load()) {
        return false;
    }
    ++ts_callDepth;
    return true;
}

void SlotCallLeave(void)
{
    if (ts_callDepth == 0 || --ts_callDepth != 0)
        return;
    SlotForgetAnswer();
    g_callsUnderWay.fetch_sub(1);
}

void SlotCallsShut(bool on) { g_shut.store(on); }

bool SlotCallsEnded(uint32_t timeoutMs)
{
    const uint32_t own = ts_callDepth != 0 ? 1u : 0u;
    for (uint32_t waited = 0; g_callsUnderWay.load() > own; waited += kLookMs) {
        if (timeoutMs != KV_WAIT_INFINITE && waited >= timeoutMs)
            return false;
        usleep(kLookMs * 1000);
    }
    return true;
}
