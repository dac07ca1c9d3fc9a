// Helpers of the client tests: the thread count of the process, the events
// a callback saw, with the thread that delivered them, a wait and a watchdog.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// Polls until done() holds; false when limitMs passed first.
template <class Done> bool WaitUntil(Done done, int64_t limitMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends the program when the test is not over in time, naming what hangs:
// calls that wait for each other never return.
class Watchdog {
public:
    Watchdog(int seconds, const char *what)
        : thread_([this, seconds, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return over_; })) {
                  fprintf(stderr, "not over after %d s: %s\n", seconds, what);
                  _exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false;
    std::thread thread_;
};

} // namespace clienttest
