// A lock-free ring of fixed-size log records in a caller buffer, which may be
// shared between processes: every change of a shared position is one 32-bit
// compare-and-swap on the buffer's words.
#include "kvbase.h"

#include <sched.h>
#include <string.h>

namespace {

constexpr uint32_t kItemSize = sizeof(tagBlkLogItem);
constexpr uint32_t kCapacityWord = 0;
constexpr uint32_t kReserveWord = 4;
constexpr uint32_t kReadWord = 8;
constexpr uint32_t kCommitWord = 12;
constexpr uint32_t kHeartbeatWord = 16;
constexpr uint32_t kListeningWord = 20;
constexpr uint32_t kSlotsOffset = 64;
constexpr int kYieldsBeforeTakeover = 999;
constexpr uint64_t kStallBeforeTakeoverMs = 1000;

static_assert(sizeof(tagBlkLogItem) == 5120, "log records are 5120 bytes");

bool PowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t Load(volatile int32_t* word) { return static_cast<uint32_t>(__atomic_load_n(word, __ATOMIC_ACQUIRE)); }

bool Cas(volatile int32_t* word, uint32_t expected, uint32_t desired) {
    return KvAtomicCAS32(word, static_cast<int32_t>(expected), static_cast<int32_t>(desired)) != 0;
}

}  // namespace

CLockfreeArrayQueue::CLockfreeArrayQueue() : m_buffer(nullptr), m_capacity(0) {}

CLockfreeArrayQueue::~CLockfreeArrayQueue() = default;

volatile int32_t* CLockfreeArrayQueue::Word(uint32_t offset) const {
    return reinterpret_cast<volatile int32_t*>(m_buffer + offset);
}

bool CLockfreeArrayQueue::Bound() const {
    return m_buffer != nullptr && m_capacity != 0 && Load(Word(kCapacityWord)) == m_capacity;
}

uint32_t CLockfreeArrayQueue::CalcBufferLen(uint32_t capacity) {
    const uint64_t length = static_cast<uint64_t>(capacity) * kItemSize + kSlotsOffset + 1;
    if (capacity == 0 || length > 0xFFFFFFFFu) return 0;
    return static_cast<uint32_t>(length);
}

bool CLockfreeArrayQueue::CheckBuffer(const void* buffer, uint32_t capacity) {
    if (buffer == nullptr) return false;
    uint32_t word = 0;
    memcpy(&word, buffer, sizeof(word));
    return word != 0 && word == capacity;
}

uint32_t CLockfreeArrayQueue::Initialize(void* buffer, uint32_t bufferLength, uint32_t capacity,
                                         uint32_t attach) {
    if (buffer == nullptr || !PowerOfTwo(capacity) || m_buffer != nullptr) return 0;
    if (CalcBufferLen(capacity) == 0 || bufferLength != CalcBufferLen(capacity)) return 0;
    if (attach) {
        if (!CheckBuffer(buffer, capacity)) return 0;
    } else {
        memset(buffer, 0, bufferLength);
        memcpy(buffer, &capacity, sizeof(capacity));
    }
    m_buffer = static_cast<uint8_t*>(buffer);
    m_capacity = capacity;
    return 1;
}

void CLockfreeArrayQueue::Finalize() {
    m_buffer = nullptr;
    m_capacity = 0;
}

uint32_t CLockfreeArrayQueue::PosToIndex(uint32_t position) const {
    return m_capacity == 0 ? 0 : position & (m_capacity - 1);
}

uint32_t CLockfreeArrayQueue::Push(const tagBlkLogItem& item) {
    if (!Bound()) return 1;
    int yields = 0;
    uint32_t stalledAt = 0;
    uint64_t stalledSince = 0;
    for (;;) {
        // The reserve position is read first: a read position taken after it
        // is never older, so the fullness test cannot let a ring of N - 1
        // records grow to N (which would look empty).
        const uint32_t reserve = Load(Word(kReserveWord));
        const uint32_t commit = Load(Word(kCommitWord));
        const uint32_t read = Load(Word(kReadWord));
        if (PosToIndex(reserve + 1) == PosToIndex(read)) return 0xFFFFFFFFu;
        if (Load(Word(kCommitWord)) != reserve) {
            // Another producer is writing its record. A producer that is only
            // descheduled must not be taken over (its record would be published
            // half written): the takeover also needs the same reservation to
            // have stalled for a long time.
            if (yields == 0 || commit != stalledAt) {
                stalledAt = commit;
                stalledSince = KvOsGetTickCount64();
                yields = 0;
            }
            if (yields < kYieldsBeforeTakeover ||
                KvOsGetTickCount64() - stalledSince < kStallBeforeTakeoverMs) {
                ++yields;
                sched_yield();
                continue;
            }
            // Take over from a producer that stopped between reserving and publishing.
            if (!Cas(Word(kCommitWord), commit, reserve)) continue;
        }
        if (!Cas(Word(kReserveWord), reserve, reserve + 1)) continue;
        memcpy(m_buffer + kSlotsOffset + PosToIndex(reserve) * kItemSize, &item, kItemSize);
        Cas(Word(kCommitWord), reserve, reserve + 1);
        return 0;
    }
}

uint32_t CLockfreeArrayQueue::Pop(tagBlkLogItem* items, uint32_t* ioCount) {
    if (ioCount == nullptr) return 1;
    const uint32_t wanted = *ioCount;
    *ioCount = 0;
    if (!Bound() || items == nullptr || wanted == 0) return 1;
    for (;;) {
        const uint32_t read = Load(Word(kReadWord));
        const uint32_t commit = Load(Word(kCommitWord));
        uint32_t n = 0;
        while (n < wanted && PosToIndex(read + n) != PosToIndex(commit)) ++n;
        if (n == 0) return 0xFFFFFFFFu;
        for (uint32_t j = 0; j < n; ++j) {
            memcpy(&items[j], m_buffer + kSlotsOffset + PosToIndex(read + j) * kItemSize, kItemSize);
        }
        if (Cas(Word(kReadWord), read, read + n)) {
            *ioCount = n;
            return 0;
        }
    }
}

uint32_t CLockfreeArrayQueue::Discard(uint32_t count) {
    if (!Bound()) return 0;
    const uint32_t wanted = count > m_capacity ? m_capacity : count;
    const uint32_t read = Load(Word(kReadWord));
    const uint32_t commit = Load(Word(kCommitWord));
    uint32_t n = 0;
    while (n < wanted && PosToIndex(read + n) != PosToIndex(commit)) ++n;
    if (n == 0) return 1;
    return Cas(Word(kReadWord), read, read + n) ? 1 : 0;
}

uint32_t CLockfreeArrayQueue::Count() const {
    if (!Bound()) return 0;
    // Free-running counters: their unsigned difference is the count.
    return Load(Word(kReserveWord)) - Load(Word(kReadWord));
}

uint32_t CLockfreeArrayQueue::AddConsumerHeartbeatCount() {
    if (!Bound()) return 0;
    KvAtomicAdd32(Word(kHeartbeatWord), 1);
    return 1;
}

uint32_t CLockfreeArrayQueue::GetConsumerHeartbeatCount() const {
    return Bound() ? Load(Word(kHeartbeatWord)) : 0;
}

uint32_t CLockfreeArrayQueue::AddConsumerListeningCount() {
    if (!Bound()) return 0;
    for (;;) {
        uint32_t value = Load(Word(kListeningWord));
        if (value == 0xFFFFFFFFu) return 0;
        if (Cas(Word(kListeningWord), value, value + 1)) return 1;
    }
}

uint32_t CLockfreeArrayQueue::SubConsumerListeningCount() {
    if (!Bound()) return 0;
    for (;;) {
        uint32_t value = Load(Word(kListeningWord));
        if (value == 0) return 0;
        if (Cas(Word(kListeningWord), value, value - 1)) return 1;
    }
}

uint32_t CLockfreeArrayQueue::ResetConsumerListeningCount() {
    if (!Bound()) return 0;
    uint32_t value = Load(Word(kListeningWord));
    return Cas(Word(kListeningWord), value, 0) ? 1 : 0;
}

uint32_t CLockfreeArrayQueue::GetConsumerListeningCount() const {
    return Bound() ? Load(Word(kListeningWord)) : 0;
}
