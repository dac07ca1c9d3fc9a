// A lock-free ring of fixed-size log records in a caller buffer, which may be
// shared between processes: every change of a shared position is one 32-bit
// compare-and-swap on the buffer's words.
#include "kvbase.h"

#include <stddef.h>
#include <string.h>
#include <time.h>

namespace {

constexpr uint32_t kItemSize = sizeof(tagBlkLogItem);
constexpr uint32_t kSlotsOffset = sizeof(BlkLockfreeQueueTag);
// A reservation that has not been published for this long belongs to a
// producer that stopped (it died or was killed); it is taken over.
constexpr uint64_t kStallBeforeTakeoverNs = 1000000000u;
// Waits between looks at another producer's reservation: short at first,
// since a live producer publishes within microseconds, then longer.
constexpr long kFirstWaitNs = 20000;
constexpr long kLongestWaitNs = 1000000;

static_assert(sizeof(tagBlkLogItem) == 5120, "log records are 5120 bytes");
static_assert(offsetof(BlkLockfreeQueueTag, reserve) == 4 && offsetof(BlkLockfreeQueueTag, read) == 8 &&
                  offsetof(BlkLockfreeQueueTag, commit) == 12 &&
                  offsetof(BlkLockfreeQueueTag, heartbeat) == 16 &&
                  offsetof(BlkLockfreeQueueTag, listening) == 20,
              "queue header layout");

bool PowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t Load(const volatile int32_t &word)
{
    return static_cast<uint32_t>(__atomic_load_n(&word, __ATOMIC_ACQUIRE));
}

bool Cas(volatile int32_t &word, uint32_t expected, uint32_t desired)
{
    return KvAtomicCAS32(&word, static_cast<int32_t>(expected), static_cast<int32_t>(desired)) != 0;
}

uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Sleeps instead of spinning, so a busy processor neither slows the wait
// down nor is kept busy by it.
void Nap(long *waitNs)
{
    timespec pause = {0, *waitNs};
    nanosleep(&pause, nullptr);
    if (*waitNs < kLongestWaitNs)
        *waitNs = *waitNs * 2 > kLongestWaitNs ? kLongestWaitNs : *waitNs * 2;
}

} // namespace

CLockfreeArrayQueue::CLockfreeArrayQueue() : m_buffer(nullptr), m_capacity(0) {}

CLockfreeArrayQueue::~CLockfreeArrayQueue() = default;

BlkLockfreeQueueTag *CLockfreeArrayQueue::Header() const
{
    return reinterpret_cast<BlkLockfreeQueueTag *>(m_buffer);
}

tagBlkLogItem *CLockfreeArrayQueue::Slot(uint32_t position) const
{
    return reinterpret_cast<tagBlkLogItem *>(m_buffer + kSlotsOffset + PosToIndex(position) * kItemSize);
}

bool CLockfreeArrayQueue::Bound() const
{
    return m_buffer != nullptr && m_capacity != 0 && Load(Header()->capacity) == m_capacity;
}

uint32_t CLockfreeArrayQueue::CalcBufferLen(uint32_t capacity)
{
    const uint64_t length = static_cast<uint64_t>(capacity) * kItemSize + kSlotsOffset + 1;
    if (capacity == 0 || length > 0xFFFFFFFFu)
        return 0;
    return static_cast<uint32_t>(length);
}

bool CLockfreeArrayQueue::CheckBuffer(const void *buffer, uint32_t capacity)
{
    if (buffer == nullptr)
        return false;
    uint32_t word = 0;
    memcpy(&word, buffer, sizeof(word));
    return word != 0 && word == capacity;
}

uint32_t CLockfreeArrayQueue::Initialize(void *buffer, uint32_t bufferLength, uint32_t capacity,
                                         uint32_t attach)
{
    if (buffer == nullptr || !PowerOfTwo(capacity) || m_buffer != nullptr)
        return 0;
    if (CalcBufferLen(capacity) == 0 || bufferLength != CalcBufferLen(capacity))
        return 0;
    if (attach) {
        if (!CheckBuffer(buffer, capacity))
            return 0;
    } else {
        memset(buffer, 0, bufferLength);
        memcpy(buffer, &capacity, sizeof(capacity));
    }
    m_buffer = static_cast<uint8_t *>(buffer);
    m_capacity = capacity;
    return 1;
}

void CLockfreeArrayQueue::Finalize()
{
    m_buffer = nullptr;
    m_capacity = 0;
}

uint32_t CLockfreeArrayQueue::PosToIndex(uint32_t position) const
{
    return m_capacity == 0 ? 0 : position & (m_capacity - 1);
}

uint32_t CLockfreeArrayQueue::Push(const tagBlkLogItem &item)
{
    if (!Bound())
        return 1;
    BlkLockfreeQueueTag *h = Header();
    bool waiting = false;
    uint32_t stalledAt = 0;
    uint64_t stalledSince = 0;
    long waitNs = kFirstWaitNs;
    for (;;) {
        // The reserve position is read first: a read position taken after it
        // is never older, so the fullness test cannot let a ring of N - 1
        // records grow to N (which would look empty).
        const uint32_t reserve = Load(h->reserve);
        const uint32_t commit = Load(h->commit);
        const uint32_t read = Load(h->read);
        if (PosToIndex(reserve + 1) == PosToIndex(read))
            return 0xFFFFFFFFu;
        if (Load(h->commit) != reserve) {
            // Another producer is writing its record. A producer that is only
            // descheduled must not be taken over (its record would be published
            // half written): the takeover needs the same reservation to have
            // stalled for a long time, measured on the monotonic clock alone.
            if (!waiting || commit != stalledAt) {
                waiting = true;
                stalledAt = commit;
                stalledSince = MonotonicNs();
                waitNs = kFirstWaitNs;
            }
            if (MonotonicNs() - stalledSince < kStallBeforeTakeoverNs) {
                Nap(&waitNs);
                continue;
            }
            // Take over from a producer that stopped between reserving and publishing.
            if (!Cas(h->commit, commit, reserve))
                continue;
        }
        if (!Cas(h->reserve, reserve, reserve + 1))
            continue;
        memcpy(Slot(reserve), &item, kItemSize);
        Cas(h->commit, reserve, reserve + 1);
        return 0;
    }
}

uint32_t CLockfreeArrayQueue::Pop(tagBlkLogItem *items, uint32_t *ioCount)
{
    if (ioCount == nullptr)
        return 1;
    const uint32_t wanted = *ioCount;
    *ioCount = 0;
    if (!Bound() || items == nullptr || wanted == 0)
        return 1;
    for (;;) {
        const uint32_t read = Load(Header()->read);
        const uint32_t commit = Load(Header()->commit);
        uint32_t n = 0;
        while (n < wanted && PosToIndex(read + n) != PosToIndex(commit))
            ++n;
        if (n == 0)
            return 0xFFFFFFFFu;
        for (uint32_t j = 0; j < n; ++j)
            memcpy(&items[j], Slot(read + j), kItemSize);
        if (Cas(Header()->read, read, read + n)) {
            *ioCount = n;
            return 0;
        }
    }
}

uint32_t CLockfreeArrayQueue::Discard(uint32_t count)
{
    if (!Bound())
        return 0;
    const uint32_t wanted = count > m_capacity ? m_capacity : count;
    const uint32_t read = Load(Header()->read);
    const uint32_t commit = Load(Header()->commit);
    uint32_t n = 0;
    while (n < wanted && PosToIndex(read + n) != PosToIndex(commit))
        ++n;
    if (n == 0)
        return 1;
    return Cas(Header()->read, read, read + n) ? 1 : 0;
}

uint32_t CLockfreeArrayQueue::Count() const
{
    if (!Bound())
        return 0;
    // Free-running counters: their unsigned difference is the count.
    return Load(Header()->reserve) - Load(Header()->read);
}

uint32_t CLockfreeArrayQueue::AddConsumerHeartbeatCount()
{
    if (!Bound())
        return 0;
    KvAtomicAdd32(&Header()->heartbeat, 1);
    return 1;
}

uint32_t CLockfreeArrayQueue::GetConsumerHeartbeatCount() const
{
    return Bound() ? Load(Header()->heartbeat) : 0;
}

uint32_t CLockfreeArrayQueue::AddConsumerListeningCount()
{
    if (!Bound())
        return 0;
    for (;;) {
        uint32_t value = Load(Header()->listening);
        if (value == 0xFFFFFFFFu)
            return 0;
        if (Cas(Header()->listening, value, value + 1))
            return 1;
    }
}

uint32_t CLockfreeArrayQueue::SubConsumerListeningCount()
{
    if (!Bound())
        return 0;
    for (;;) {
        uint32_t value = Load(Header()->listening);
        if (value == 0)
            return 0;
        if (Cas(Header()->listening, value, value - 1))
            return 1;
    }
}

uint32_t CLockfreeArrayQueue::ResetConsumerListeningCount()
{
    if (!Bound())
        return 0;
    uint32_t value = Load(Header()->listening);
    return Cas(Header()->listening, value, 0) ? 1 : 0;
}

uint32_t CLockfreeArrayQueue::GetConsumerListeningCount() const
{
    return Bound() ? Load(Header()->listening) : 0;
}
