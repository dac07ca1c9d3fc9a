// Helpers of the client tests: the thread count of the process and the
// events a callback saw, with the thread that delivered them.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace clienttest {

inline int ThreadCount()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    fclose(f);
    return n;
}

struct Seen {
    uint32_t slot, event;
    std::thread::id thread;
};

inline std::mutex g_mutex;
inline std::condition_variable g_changed;
inline std::vector<Seen> g_seen;

inline void OnEvent(uint32_t slot, uint32_t event)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back({slot, event, std::this_thread::get_id()});
    g_changed.notify_all();
}

// Waits for an event of the value; the milliseconds it took, or -1.
inline int64_t WaitForEvent(uint32_t event, Seen *out, int64_t limitMs = 3000)
{
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        for (size_t i = 0; i < g_seen.size(); ++i)
            if (g_seen[i].event == event) {
                *out = g_seen[i];
                g_seen.erase(g_seen.begin(), g_seen.begin() + i + 1);
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                    .count();
            }
        if (g_changed.wait_until(lock, start + std::chrono::milliseconds(limitMs)) == std::cv_status::timeout)
            return -1;
    }
}

} // namespace clienttest
