// Stops another thread of the test at whatever point of the program's own
// code it has reached, so that the test can fork while that thread is halfway
// through something, and lets it go on afterwards. The thread is stopped only
// in the test program's own code (the library under test is linked into it),
// never in a shared library: the sanitizer runtime holds its allocator's
// locks there, also while it calls the C library (this compiler's address
// sanitizer takes none of them around a fork), and a child would wait for
// them for ever, whatever the code under test does.
#pragma once

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace kvtest {

class ThreadFreezer {
public:
    // Call before the thread to be stopped starts: the handler is installed
    // for the process.
    ThreadFreezer()
    {
        dl_iterate_phdr(CollectOwnCode, &OwnCode());
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = Handle;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(kSignal, &action, &m_previous);
    }
    ~ThreadFreezer()
    {
        Thaw();
        sigaction(kSignal, &m_previous, nullptr);
    }
    ThreadFreezer(const ThreadFreezer &) = delete;
    ThreadFreezer &operator=(const ThreadFreezer &) = delete;

    // Stops the thread where it is; false when it was outside the program's
    // own code, or did not stop within the bound (it is let go again either way).
    bool Freeze(pthread_t thread, std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        State().store(kAsked);
        if (pthread_kill(thread, kSignal) != 0)
            return false;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (State().load() == kAsked && std::chrono::steady_clock::now() < until)
            sched_yield();
        if (State().load() == kFrozen)
            return true;
        Thaw();
        return false;
    }
    void Thaw() { State().store(kRunning); }

private:
    static constexpr int kSignal = SIGUSR2;
    enum { kRunning, kAsked, kFrozen, kMissed };
    struct Range {
        uintptr_t begin, end;
    };

    static std::atomic<int> &State()
    {
        static std::atomic<int> state{kRunning};
        return state;
    }
    static std::vector<Range> &OwnCode()
    {
        static std::vector<Range> ranges;
        return ranges;
    }
    // The program itself is the object without a name.
    static int CollectOwnCode(dl_phdr_info *info, size_t, void *data)
    {
        if (info->dlpi_name && info->dlpi_name[0] != '\0')
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
                const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                static_cast<std::vector<Range> *>(data)->push_back({begin, begin + segment.p_memsz});
            }
        }
        return 0;
    }
    static bool InOwnCode(uintptr_t pc)
    {
        for (const Range &range : OwnCode())
            if (pc >= range.begin && pc < range.end)
                return true;
        return false;
    }
    // Async-signal-safe: relaxed loads spin, so that a sanitizer that
    // watches atomics takes none of its locks while the process forks.
    static void Handle(int, siginfo_t *, void *context)
    {
        const uintptr_t pc =
            static_cast<uintptr_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
        if (State().load(std::memory_order_relaxed) != kAsked)
            return;
        if (!InOwnCode(pc)) {
            State().store(kMissed);
            return;
        }
        State().store(kFrozen);
        while (State().load(std::memory_order_relaxed) == kFrozen)
            sched_yield();
    }

    struct sigaction m_previous;
};

} // namespace kvtest
