// SM9 operations from several threads at once, with the first use of the
// shared parameters and generator tables happening inside the threads.
#include "kvbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Four threads wait at a shared flag and are released together, so that their first calls into the
// library overlap. Each one signs and verifies, then wraps and unwraps a key, using only local
// buffers. Failures are summed in an atomic counter that is read after all threads have joined.
// Initialising explicitly afterwards must still succeed.
TEST(Sm9Threads, ConcurrentFirstUseAndOperations)
{
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            uint8_t ks[32] = {0}, ke[32] = {0};
            // The keys are small but never zero (2 to 5 here, 7 to 10 below), so none is drawn and
            // each thread has its own.
            ks[31] = static_cast<uint8_t>(i + 2);
            ke[31] = static_cast<uint8_t>(i + 7);
            uint8_t pubS[128], dsA[64], h[32], S[64], pubE[64], deB[128];
            const uint8_t msg[] = "threads";
            bool ok = KvSM9GenMasterSignKey(ks, pubS) == KV_SM9_OK &&
                      KvSM9GenUserSignKey(1, ks, "Alice", dsA) == KV_SM9_OK &&
                      KvSM9Sign(pubS, dsA, msg, sizeof msg, h, S) == KV_SM9_OK &&
                      KvSM9Verify(1, pubS, "Alice", msg, sizeof msg, h, S) == KV_SM9_OK &&
                      KvSM9GenMasterEncKey(ke, pubE) == KV_SM9_OK &&
                      KvSM9GenUserEncKey(3, ke, "Bob", deB) == KV_SM9_OK;
            uint8_t c[64], k1[16], k2[16];
            ok = ok && KvSM9KeyEncap(3, pubE, "Bob", 16, c, k1) == KV_SM9_OK &&
                 KvSM9KeyDecap("Bob", deB, c, 16, k2) == KV_SM9_OK && std::memcmp(k1, k2, 16) == 0;
            if (!ok)
                ++failures;
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(KvSm9Init(), KV_SM9_OK);
}

} // namespace
