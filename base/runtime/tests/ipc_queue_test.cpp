// The lock-free ring of log records, in one process and across two.
#include "kvbase.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Drives the log record ring through its return codes, its order and its shared memory layout,
// first with queues in one process, then with producers and consumers in two processes over one
// mapping. Records built by Item carry their producer and sequence, so a consumer can read both
// back with Field, rebuild the record and compare the whole of it with Same. A queue object must
// be initialized on a buffer before use, and one that attaches needs a ring already created there.
// Initialize answers 1 for success, while Push and Pop answer 0.
tagBlkLogItem Item(uint32_t producer, uint32_t sequence)
{
    tagBlkLogItem item;
    // The fill has to come before the two copies, which overwrite the first eight bytes of data.
    // memset keeps just the low byte of the value, so producer 1 with sequence 2 fills the record
    // with 33, and a record mixed from two pushes most likely differs from both.
    memset(&item, static_cast<int>(producer * 31 + sequence), sizeof(item));
    memcpy(item.data, &producer, 4);
    memcpy(item.data + 4, &sequence, 4);
    return item;
}

// Comparing raw bytes works because Item fills the whole structure, so bytes outside data also
// have known values.
bool Same(const tagBlkLogItem &a, const tagBlkLogItem &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Reads back what Item stored: which 0 is the producer, 1 the sequence. Copying instead of casting
// the pointer avoids any alignment or aliasing demand on data.
uint32_t Field(const tagBlkLogItem &item, int which)
{
    uint32_t value;
    memcpy(&value, item.data + 4 * which, 4);
    return value;
}

TEST(IpcQueue, InitializeChecksItsBuffer)
{
    const uint32_t n = 4;
    std::vector<uint8_t> buffer(CLockfreeArrayQueue::CalcBufferLen(n));
    // Four slots of 5120 bytes and 65 bytes beside them make 20545. For 1u << 20 slots the product
    // alone is 5368709120, above the largest 32-bit value, so the length is reported as 0.
    EXPECT_EQ(4u * 5120u + 65u, buffer.size());
    EXPECT_EQ(0u, CLockfreeArrayQueue::CalcBufferLen(0));
    EXPECT_EQ(0u, CLockfreeArrayQueue::CalcBufferLen(1u << 20)); // does not fit 32 bits

    CLockfreeArrayQueue queue;
    // Each row spoils one argument of a call that would otherwise succeed: no buffer, a capacity
    // of 3, a length one byte short, a capacity of 0, and attaching while the buffer holds no ring
    // yet. These must run before the successful Initialize below, which would make the last row
    // valid.
    struct Case {
        void *buffer;
        uint32_t length, capacity, attach;
    } refused[] = {
        {nullptr, static_cast<uint32_t>(buffer.size()), n, 0},
        {buffer.data(), static_cast<uint32_t>(buffer.size()), 3, 0},
        {buffer.data(), static_cast<uint32_t>(buffer.size()) - 1, n, 0},
        {buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0},
        {buffer.data(), static_cast<uint32_t>(buffer.size()), n, 1}, // nothing to attach to
    };
    for (const Case &c : refused) {
        EXPECT_EQ(0u, queue.Initialize(c.buffer, c.length, c.capacity, c.attach));
    }
    tagBlkLogItem item = Item(0, 0);
    uint32_t count = 1;
    // Code 1 means the queue has no buffer, which differs from the 0xFFFFFFFF of a full or empty
    // ring. Pop also sets the count to 0, so a caller that reads just the count sees no records.
    EXPECT_EQ(1u, queue.Push(item));
    EXPECT_EQ(1u, queue.Pop(&item, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, queue.Count());

    ASSERT_EQ(1u, queue.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 0));
    // An object that already has its buffer refuses a second Initialize, even with identical
    // arguments.
    EXPECT_EQ(0u, queue.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 0));
    EXPECT_TRUE(CLockfreeArrayQueue::CheckBuffer(buffer.data(), n));
    EXPECT_FALSE(CLockfreeArrayQueue::CheckBuffer(buffer.data(), 8));
    // Positions keep counting past the capacity and are reduced to a slot: 7 modulo 4 is slot 3.
    EXPECT_EQ(3u, queue.PosToIndex(7));
    queue.Finalize();
    EXPECT_EQ(1u, queue.Push(item));
}

TEST(IpcQueue, HoldsCapacityMinusOneInPushOrder)
{
    const uint32_t n = 4;
    std::vector<uint8_t> buffer(CLockfreeArrayQueue::CalcBufferLen(n));
    CLockfreeArrayQueue writer, reader;
    // The writer creates the ring and the reader attaches to it, so the order of these two calls
    // matters. Everything the reader sees afterwards comes from the buffer, not from the writer
    // object.
    ASSERT_EQ(1u, writer.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 0));
    ASSERT_EQ(1u, reader.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 1));

    std::vector<tagBlkLogItem> out(10);
    // Several laps around the ring, so positions wrap the slot index.
    for (uint32_t lap = 0; lap < 3; ++lap) {
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(0u, writer.Push(Item(lap, i)));
        // With four slots the fourth push finds the ring full, since one slot stays unused. Three
        // records per lap therefore start lap 1 at position 3, and its records land in slots 3, 0
        // and 1.
        EXPECT_EQ(0xFFFFFFFFu, writer.Push(Item(lap, 3)));
        EXPECT_EQ(3u, reader.Count());
        uint32_t count = 1;
        ASSERT_EQ(0u, reader.Pop(out.data(), &count));
        EXPECT_EQ(1u, count);
        // The count is the room offered on entry and the number delivered on return. Asking for 10
        // with two records left succeeds with 2, and writing from out[1] on puts the lap's three
        // records side by side for the comparison.
        count = 10;
        ASSERT_EQ(0u, reader.Pop(out.data() + 1, &count));
        ASSERT_EQ(2u, count);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(Same(out[i], Item(lap, i))) << lap << " " << i;
        }
        count = 10;
        EXPECT_EQ(0xFFFFFFFFu, reader.Pop(out.data(), &count));
        EXPECT_EQ(0u, count);
    }
    // Discard drops what was committed, up to the count asked for.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(0u, writer.Push(Item(9, i)));
    EXPECT_EQ(1u, reader.Discard(2));
    EXPECT_EQ(1u, reader.Count());
    // Asking for more than is there drops the one record left, and the last call shows that
    // discarding from an empty ring still answers 1.
    EXPECT_EQ(1u, reader.Discard(10));
    EXPECT_EQ(0u, reader.Count());
    EXPECT_EQ(1u, reader.Discard(1));
}

// Runs `work` on one processor of this process, next to `busyLoops` threads
// spinning on that same processor.
void OnOneBusyProcessor(int busyLoops, const std::function<void()> &work)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    int cpu = 0;
    // Takes the first processor this process may use; processor 0 can be outside the allowed set,
    // for instance in a container.
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < busyLoops; ++i) {
        busy.emplace_back([&] {
            // Each thread pins itself, so the calling thread keeps its own affinity and later
            // tests are not confined to one processor.
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::thread worker([&] {
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        work();
    });
    // The worker is joined before stop is set, so the load lasts for the whole of the work. All
    // threads must be joined before returning because they refer to local variables here.
    worker.join();
    stop = true;
    for (auto &t : busy)
        t.join();
}

// Counts processor time of the calling thread alone, so sleeping adds nothing, and both readings
// of an interval must be taken on the same thread. For example, 1 s and 250000000 ns give 1250.
uint64_t ThreadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(IpcQueue, ProducerThatStoppedAfterReservingIsTakenOver)
{
    // The takeover waits about one second of wall time however busy the
    // processor is, and sleeps meanwhile.
    const struct {
        int busyLoops;
    } cases[] = {{0}, {4}};
    for (const auto &c : cases) {
        SCOPED_TRACE("busy loops " + std::to_string(c.busyLoops));
        const uint32_t n = 4;
        std::vector<uint8_t> buffer(CLockfreeArrayQueue::CalcBufferLen(n));
        CLockfreeArrayQueue queue;
        ASSERT_EQ(1u, queue.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 0));
        // A producer reserved position 0 and died before publishing it.
        uint32_t reserved = 1;
        // Moves the reserve position on by hand without committing a record, so the ring looks as
        // if a producer had claimed position 0 and gone silent.
        memcpy(buffer.data() + offsetof(BlkLockfreeQueueTag, reserve), &reserved, 4);
        uint32_t pushed = 1;
        std::chrono::steady_clock::duration waited{};
        uint64_t cpuMs = 0;
        OnOneBusyProcessor(c.busyLoops, [&] {
            // Both clocks are read inside the worker, because the processor time belongs to the
            // thread that calls Push. Starting the worker thread is left out of the wall time as
            // well.
            const auto start = std::chrono::steady_clock::now();
            const uint64_t cpuStart = ThreadCpuMs();
            pushed = queue.Push(Item(1, 1));
            cpuMs = ThreadCpuMs() - cpuStart;
            waited = std::chrono::steady_clock::now() - start;
        });
        ASSERT_EQ(0u, pushed);
        // Only a long stall is taken over, never a producer that is merely slow.
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::milliseconds(2500))
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        // Waiting by spinning on an otherwise idle processor would cost close to 1000 ms, so a
        // limit of 250 shows that the wait sleeps.
        EXPECT_LT(cpuMs, 250u);
        std::vector<tagBlkLogItem> out(4);
        uint32_t count = 4;
        ASSERT_EQ(0u, queue.Pop(out.data(), &count));
        // The abandoned position comes out as a record of its own ahead of the pushed one, hence
        // two records, with the real one at index 1. The content of the first is left unchecked.
        ASSERT_EQ(2u, count);
        EXPECT_TRUE(Same(out[1], Item(1, 1)));
    }
}

TEST(IpcQueue, ConsumerCounters)
{
    const uint32_t n = 2;
    std::vector<uint8_t> buffer(CLockfreeArrayQueue::CalcBufferLen(n));
    CLockfreeArrayQueue queue;
    EXPECT_EQ(0u, queue.AddConsumerHeartbeatCount());
    ASSERT_EQ(1u, queue.Initialize(buffer.data(), static_cast<uint32_t>(buffer.size()), n, 0));
    EXPECT_EQ(1u, queue.AddConsumerHeartbeatCount());
    EXPECT_EQ(1u, queue.GetConsumerHeartbeatCount());
    EXPECT_EQ(0u, queue.SubConsumerListeningCount()); // never below 0
    // Both additions answer 1 although the counter reaches 2, so the answer means success and is
    // not the new count.
    EXPECT_EQ(1u, queue.AddConsumerListeningCount());
    EXPECT_EQ(1u, queue.AddConsumerListeningCount());
    EXPECT_EQ(2u, queue.GetConsumerListeningCount());
    EXPECT_EQ(1u, queue.SubConsumerListeningCount());
    EXPECT_EQ(1u, queue.ResetConsumerListeningCount());
    EXPECT_EQ(0u, queue.GetConsumerListeningCount());
    uint32_t full = 0xFFFFFFFFu;
    // Sets the listening counter to its maximum directly in the buffer, as reaching it by
    // additions would take over four billion calls. The next addition must be refused instead of
    // wrapping to 0.
    memcpy(buffer.data() + 20, &full, 4);
    EXPECT_EQ(0u, queue.AddConsumerListeningCount()); // never wraps
}

// 4 producers and 2 consumers, half of each in a forked process, over a
// shared mapping: every record arrives exactly once.
TEST(IpcQueue, ProducersAndConsumersInTwoProcesses)
{
    // The ring holds 63 records at a time while 1200 pass through, so positions wrap many times
    // and producers can meet a full ring.
    constexpr uint32_t kCapacity = 64;
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kPerProducer = 300;
    constexpr uint32_t kTotal = kProducers * kPerProducer;
    struct Tally {
        std::atomic<uint32_t> consumed;
        std::atomic<uint32_t> seen[kProducers][kPerProducer];
        std::atomic<uint32_t> damaged;
    };
    const uint32_t queueLength = CLockfreeArrayQueue::CalcBufferLen(kCapacity);
    const size_t mapLength = queueLength + sizeof(Tally);
    // The mapping has to be shared and made before the fork; both processes then see the same ring
    // and the same tally at the same address.
    void *map = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    uint8_t *queueBuffer = static_cast<uint8_t *>(map);
    Tally *tally = new (queueBuffer + ((queueLength + 63) & ~63u)) Tally();
    CLockfreeArrayQueue creator;
    ASSERT_EQ(1u, creator.Initialize(queueBuffer, queueLength, kCapacity, 0));

    // Runs one process's half: two producer threads starting at firstProducer and one consumer
    // thread. The process attaches with a queue object of its own, which its three threads share.
    auto work = [&](uint32_t firstProducer) {
        CLockfreeArrayQueue queue;
        if (queue.Initialize(queueBuffer, queueLength, kCapacity, 1) != 1)
            return false;
        std::vector<std::thread> threads;
        for (uint32_t p = firstProducer; p < firstProducer + 2; ++p) {
            threads.emplace_back([&queue, p] {
                for (uint32_t i = 0; i < kPerProducer; ++i) {
                    tagBlkLogItem item = Item(p, i);
                    while (queue.Push(item) != 0)
                        std::this_thread::yield();
                }
            });
        }
        threads.emplace_back([&queue, tally] {
            std::vector<tagBlkLogItem> items(8);
            // A lost record would keep the consumers waiting: give up after 30 s.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The consumed total is common to both processes, so a consumer stops when the two
            // together have taken 1200 records, whichever of them took more.
            while (tally->consumed.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
                uint32_t count = 8;
                if (queue.Pop(items.data(), &count) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                for (uint32_t j = 0; j < count; ++j) {
                    uint32_t p = Field(items[j], 0), i = Field(items[j], 1);
                    // The range checks come first and stop the evaluation, so a damaged producer
                    // or sequence number never indexes the seen table.
                    if (p >= kProducers || i >= kPerProducer || !Same(items[j], Item(p, i))) {
                        tally->damaged.fetch_add(1);
                    } else {
                        tally->seen[p][i].fetch_add(1);
                    }
                }
                // Damaged records count as consumed too, so damage shows up in its own check and
                // does not keep the loops waiting. Adding after the tallies means a full total
                // implies that they are complete.
                tally->consumed.fetch_add(count);
            }
        });
        for (std::thread &t : threads)
            t.join();
        return true;
    };

    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    pid_t child = fork();
    if (child == 0)
        _exit(work(2) ? 0 : 1);
    // The parent does its half before waiting for the child, whose consumer needs the parent's 600
    // records to reach the total.
    EXPECT_TRUE(work(0));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(kTotal, tally->consumed.load());
    EXPECT_EQ(0u, tally->damaged.load());
    // Counts records not seen exactly once: a lost one has 0, one delivered twice has 2. The total
    // alone could hide a loss balanced by a duplicate.
    uint32_t wrong = 0;
    for (uint32_t p = 0; p < kProducers; ++p) {
        for (uint32_t i = 0; i < kPerProducer; ++i)
            wrong += tally->seen[p][i].load() != 1;
    }
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(0u, creator.Count());
    munmap(map, mapLength);
}

} // namespace
