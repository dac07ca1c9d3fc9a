// The shared slot table: its layout in shared memory, slot ids agreed between
// processes, registration and removal, properties, start and stop, and the
// per-slot locks across processes.
#include "kv_thread_syscall.h"
#include "transport_child_process.h"
#include "transport_slot_fake.h"

#include "transport/devslot_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kMakerToken = 0x2B4CC10F;

std::string TableName(uint32_t productId)
{
    char name[80];
    snprintf(name, sizeof(name), "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", productId);
    return name;
}

using child::Channel;
using child::Reap;
using child::Spawn;

uint32_t SlotOfName(const std::string &name)
{
    for (uint32_t slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
        DeviceSlotRecord *rec = nullptr;
        DevSlotGetRecords(slot, nullptr, &rec);
        if (rec && (rec->flags & KV_SLOT_IN_USE) && name == rec->name)
            return slot;
    }
    return 0;
}

class SlotTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        filter_ = fake::OpenFilter();
    }
    void TearDown() override { DevSlotFinal(); }

    void Start(uint32_t expectedSlots)
    {
        ASSERT_EQ(0u, DevSlotInit(&filter_));
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(expectedSlots, count);
    }

    // One refresh; its removed and new slots stay in the members below.
    void Refresh()
    {
        removedCount = freshCount = 32;
        ASSERT_EQ(0u, DevSlotRefresh(removed, &removedCount, fresh, &freshCount));
    }

    // Another process that opens the only slot, answers what a lock of it
    // within 100 ms gives, then, once told, what a lock within 5 s gives.
    pid_t SpawnSecondLocker(Channel &from, Channel &to)
    {
        return Spawn([&] {
            uint32_t ids[32], count = 32;
            bool ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 1;
            from.Put(ok ? DevSlotLock(ids[0], 100) : 0xFFFFFFFFu);
            to.Get();
            from.Put(ok ? DevSlotLock(ids[0], 5000) : 0xFFFFFFFFu);
            DevSlotUnlock(ids[0]);
            DevSlotFinal();
        });
    }

    DeviceFilterBlock filter_;
    uint32_t removed[32] = {}, removedCount = 0, fresh[32] = {}, freshCount = 0;
};

TEST_F(SlotTableTest, RecordLayoutInSharedMemoryAndA33rdTokenWithoutSlot)
{
    for (unsigned port = 1; port <= 33; ++port)
        fake::Plug(kMakerToken, port);
    Start(32);

    BlkShareMemTag *mem = nullptr;
    ASSERT_EQ(0u, KvShareMemOpen(TableName(filter_.productId).c_str(), 0, &mem));
    uint32_t size = 0;
    ASSERT_EQ(0u, KvShareMemGetSize(mem, &size));
    EXPECT_EQ(262528u, size);
    for (uint32_t index : {0u, 31u}) {
        SCOPED_TRACE(index);
        uint32_t base = index * 8204, type = 0, flags = 0, vidPid = 0;
        char name[4096], description[4096];
        ASSERT_EQ(0u, KvShareMemRead(mem, base + 0, &type, 4));
        ASSERT_EQ(0u, KvShareMemRead(mem, base + 4, &flags, 4));
        ASSERT_EQ(0u, KvShareMemRead(mem, base + 8, name, sizeof(name)));
        ASSERT_EQ(0u, KvShareMemRead(mem, base + 4104, description, sizeof(description)));
        ASSERT_EQ(0u, KvShareMemRead(mem, base + 8200, &vidPid, 4));
        EXPECT_EQ(KV_TRANSPORT_HID, type);
        EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, flags);
        EXPECT_EQ(fake::DeviceName(kMakerToken, index + 1), name);
        EXPECT_STREQ("", description);
        EXPECT_EQ(kMakerToken, vidPid);
    }
    KvShareMemClose(mem);
}

TEST_F(SlotTableTest, ReplugAtAnotherPortGetsANewRecordAndTheOldSlotIsRemoved)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    fake::Unplug(1);
    fake::Plug(kMakerToken, 4);

    uint32_t ids[32], count = 32;
    ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(2u, ids[0]);

    Refresh();
    ASSERT_EQ(1u, removedCount);
    EXPECT_EQ(1u, removed[0]);
    EXPECT_EQ(0u, freshCount);
    // No thread held the slot: the refresh closed its handle.
    EXPECT_EQ(1u, fake::world().closes);

    struct {
        uint32_t slot, state;
    } states[] = {{1, KV_SLOT_STATE_ABSENT}, {2, KV_SLOT_STATE_PRESENT}, {40, KV_SLOT_STATE_ABSENT}};
    for (auto s : states) {
        uint32_t state = 0;
        EXPECT_EQ(0u, DevSlotGetState(s.slot, &state));
        EXPECT_EQ(s.state, state) << s.slot;
    }
    uint32_t flags = 0, sz = 4;
    ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropFlags, &flags, &sz));
    EXPECT_EQ(0u, flags);

    uint32_t list[32], listed = 0;
    ASSERT_EQ(0u, DevSlotList(1, list, &listed));
    ASSERT_EQ(1u, listed);
    EXPECT_EQ(2u, list[0]);
    ASSERT_EQ(0u, DevSlotList(0, list, &listed));
    EXPECT_EQ(32u, listed);

    // Until the caller has torn slot 1 down, neither the same token back in
    // its port nor another token gets slot 1.
    fake::Plug(kMakerToken, 1);
    fake::Plug(kMakerToken, 5);
    Refresh();
    EXPECT_EQ(0u, removedCount);
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(3u, fresh[0]);
    EXPECT_EQ(3u, SlotOfName(fake::DeviceName(kMakerToken, 5)));
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotDetachDone(0));
    ASSERT_EQ(0u, DevSlotDetachDone(1));
    Refresh();
    EXPECT_EQ(0u, removedCount);
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(1u, fresh[0]);
    EXPECT_EQ(1u, SlotOfName(fake::DeviceName(kMakerToken, 1)));
}

TEST_F(SlotTableTest, TwoProcessesGiveOneTokenTheSameSlot)
{
    const std::string shared = fake::DeviceName(kMakerToken, 2);
    Channel fromFirst, toFirst, fromSecond;
    pid_t first = Spawn([&] {
        fake::Plug(kMakerToken, 2);
        uint32_t ids[32], count = 32;
        uint32_t ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 1;
        fromFirst.Put(ok ? ids[0] : 0);
        toFirst.Get(); // keep the table alive until the second process is done
        DevSlotFinal();
    });
    uint32_t firstSlot = fromFirst.Get();
    EXPECT_EQ(1u, firstSlot);

    pid_t second = Spawn([&] {
        fake::Plug(kMakerToken, 1);
        fake::Plug(kMakerToken, 2);
        uint32_t ids[32], count = 32;
        uint32_t ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 2;
        fromSecond.Put(ok ? SlotOfName(shared) : 0);
        fromSecond.Put(ok ? SlotOfName(fake::DeviceName(kMakerToken, 1)) : 0);
        DevSlotFinal();
    });
    EXPECT_EQ(firstSlot, fromSecond.Get());
    EXPECT_EQ(2u, fromSecond.Get());
    toFirst.Put(1);
    EXPECT_EQ(0, Reap(second));
    EXPECT_EQ(0, Reap(first));
}

TEST_F(SlotTableTest, SlotLockTimesOutAcrossProcessesAndPassesToTheWaiterWhenTheHolderDies)
{
    fake::Plug(kMakerToken, 1);
    Channel fromHolder, fromWaiter, toWaiter;
    pid_t holder = Spawn([&] {
        uint32_t ids[32], count = 32;
        bool ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 1;
        fromHolder.Put(ok ? DevSlotLock(ids[0], KV_WAIT_INFINITE) : 0xFFFFFFFFu);
        pause();
    });
    ASSERT_EQ(0u, fromHolder.Get());

    pid_t waiter = SpawnSecondLocker(fromWaiter, toWaiter);
    EXPECT_EQ(KV_ERR_TIMEOUT, fromWaiter.Get());
    kill(holder, SIGKILL);
    Reap(holder);
    toWaiter.Put(1);
    EXPECT_EQ(0u, fromWaiter.Get());
    EXPECT_EQ(0, Reap(waiter));
}

// A process that closes a slot (its attach failed, or it found the token
// gone) leaves the record in use while another live process has the slot
// open: that process keeps listing it. The last process to close it, or one
// whose other holders have ended, marks it free.
TEST_F(SlotTableTest, ASlotStaysInUseWhileAnotherLiveProcessHasItOpen)
{
    for (bool otherEnds : {false, true}) {
        SCOPED_TRACE(otherEnds ? "the other process has ended" : "the other process lives");
        fake::Reset();
        filter_ = fake::OpenFilter();
        fake::Plug(kMakerToken, 1);
        Channel fromOther, toOther;
        pid_t other = Spawn([&] {
            uint32_t ids[32], count = 32;
            bool ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 1;
            fromOther.Put(ok ? ids[0] : 0);
            toOther.Get();
            uint32_t listed = 0;
            fromOther.Put(ok && DevSlotList(1, ids, &listed) == 0 ? listed : 0xFFFFFFFFu);
            toOther.Get();
            fromOther.Put(ok ? DevSlotClose(1) : 0xFFFFFFFFu);
            DevSlotFinal();
        });
        ASSERT_EQ(1u, fromOther.Get());
        Start(1);
        DeviceSlotRecord *rec = nullptr;
        ASSERT_EQ(0u, DevSlotGetRecords(1, nullptr, &rec));
        if (otherEnds) {
            kill(other, SIGKILL);
            Reap(other);
        }
        ASSERT_EQ(0u, DevSlotClose(1));
        if (otherEnds) {
            EXPECT_EQ(0u, SlotFlags(*rec)) << "a process that ended kept the slot in use";
        } else {
            EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, SlotFlags(*rec)) << "taken from the other process";
            toOther.Put(1);
            EXPECT_EQ(1u, fromOther.Get()) << "the other process stopped listing the slot";
            toOther.Put(1);
            EXPECT_EQ(0u, fromOther.Get());
            EXPECT_EQ(0u, SlotFlags(*rec)) << "the last close left the slot in use";
            EXPECT_EQ(0, Reap(other));
        }
        // Free again: the token is registered and opened afresh.
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        EXPECT_EQ(1u, ids[0]);
        EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, SlotFlags(*rec));
        ASSERT_EQ(0u, DevSlotFinal());
    }
}

TEST_F(SlotTableTest, PropertiesReadAndWriteAsTheirOwnerAllows)
{
    fake::Plug(kMakerToken, 1);
    Start(1);

    uint32_t value = 0, size = 4;
    ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropFlags, &value, &size));
    EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, value);
    ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropVidPid, &value, &size));
    EXPECT_EQ(kMakerToken, value);
    ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropTokenType, &value, &size));
    EXPECT_EQ(2u, value);

    // The name is cut to the caller's size and the size is left alone.
    char name[16 + 8];
    memset(name, 0x7E, sizeof(name));
    size = 16;
    ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropName, name, &size));
    EXPECT_EQ(16u, size);
    EXPECT_EQ(fake::DeviceName(kMakerToken, 1).substr(0, 15), name);
    EXPECT_EQ(std::string(8, 0x7E), std::string(name + 16, 8));

    // Chaining: 0 changes nothing, non-zero sets the flag.
    for (uint32_t write : {0u, 1u, 0u}) {
        ASSERT_EQ(0u, DevSlotSetProp(1, kSlotPropChaining, &write, 4));
        size = 4;
        ASSERT_EQ(0u, DevSlotGetProp(1, kSlotPropFlags, &value, &size));
        EXPECT_EQ(write == 1 || (value & KV_SLOT_CHAINING), (value & KV_SLOT_CHAINING) != 0);
    }
    EXPECT_NE(0u, value & KV_SLOT_CHAINING);

    // Buffer properties: unset, grown, reused when smaller, zero-filled, freed.
    uint8_t *buffer = nullptr;
    size = 99;
    EXPECT_EQ(KV_ERR_DEV_PARAM, DevSlotGetProp(1, 256, &buffer, &size));
    EXPECT_EQ(0u, size);
    std::vector<uint8_t> info(116, 0xAB);
    ASSERT_EQ(0u, DevSlotSetProp(1, 256, info.data(), 116));
    ASSERT_EQ(0u, DevSlotGetProp(1, 256, &buffer, &size));
    uint8_t *first = buffer;
    ASSERT_EQ(0u, DevSlotSetProp(1, 256, info.data(), 16));
    ASSERT_EQ(0u, DevSlotGetProp(1, 256, &buffer, &size));
    EXPECT_EQ(first, buffer);
    EXPECT_EQ(116u, size);
    ASSERT_EQ(0u, DevSlotSetProp(1, 263, nullptr, 40));
    ASSERT_EQ(0u, DevSlotGetProp(1, 263, &buffer, &size));
    EXPECT_EQ(40u, size);
    EXPECT_EQ(0u, KvMemCmpValue(buffer, 0, 40));
    ASSERT_EQ(0u, DevSlotSetProp(1, 256, nullptr, 0));
    EXPECT_EQ(KV_ERR_DEV_PARAM, DevSlotGetProp(1, 256, &buffer, &size));

    struct Refused {
        uint32_t slot, prop;
        bool write;
        KvResult expected;
    } refused[] = {
        {1, kSlotPropChaining, false, KV_ERR_DEV_PARAM},
        {1, kSlotPropName, true, KV_ERR_DEV_PARAM},
        {1, kSlotPropFlags, true, KV_ERR_DEV_PARAM},
        {1, kSlotPropVidPid, true, KV_ERR_DEV_PARAM},
        {1, kSlotPropTokenType, true, KV_ERR_DEV_PARAM},
        {1, 2, false, KV_ERR_DEV_PARAM},
        {1, 255, true, KV_ERR_DEV_PARAM},
        {1, 264, false, KV_ERR_DEV_PARAM},
        {0, kSlotPropFlags, false, KV_ERR_DEV_BAD_SLOT},
        {33, 256, true, KV_ERR_DEV_BAD_SLOT},
        {0xFFFFFFFFu, kSlotPropFlags, false, KV_ERR_DEV_BAD_SLOT},
    };
    for (const Refused &r : refused) {
        uint64_t out = 0;
        uint32_t sz = 8, data = 1;
        KvResult rc =
            r.write ? DevSlotSetProp(r.slot, r.prop, &data, 4) : DevSlotGetProp(r.slot, r.prop, &out, &sz);
        EXPECT_EQ(r.expected, rc) << r.slot << " " << r.prop << " " << r.write;
    }
}

TEST_F(SlotTableTest, ClassificationOfVendorAndProductIds)
{
    struct {
        uint32_t vidPid, type;
    } cases[] = {
        {0x1234ABCD, 4}, {0x00000000, 6}, {0x2B4CB00A, 5}, {0x2B4CB00B, 5}, {0x2B4CB006, 2}, {0x2B4C21FF, 2},
        {0x2B4C3100, 2}, {0x2B4C5142, 2}, {0x2B4C6101, 2}, {0x2B4CC10F, 2}, {0x2B4CFD02, 2}, {0x2B4CB007, 1},
        {0x2B4C2201, 1}, {0x2B4C0000, 1}, {0x0951B00A, 1}, {0x0951C10F, 1}, {0x1234ABCE, 1},
    };
    for (auto c : cases)
        EXPECT_EQ(c.type, DevClassify(c.vidPid)) << std::hex << c.vidPid;
}

TEST_F(SlotTableTest, VidPidFilterWithWildcardsAndDenyEntries)
{
    memset(filter_.allow, 0, sizeof(filter_.allow));
    filter_.allow[kListHid] = {2, {0x2B4CFFFF, 0xFFFF0001}};
    filter_.deny[kListHid] = {1, {0x2B4CB00A}};
    filter_.allow[kListCcid] = {1, {0xFFFFFFFF}};
    filter_.deny[kListCcid] = {1, {0x0951FFFF}};
    ASSERT_EQ(0u, DevSlotInit(&filter_));
    struct {
        uint32_t type, vidPid;
        KvResult expected;
    } cases[] = {
        {KV_TRANSPORT_HID, 0x2B4CC10F, 0},
        {KV_TRANSPORT_HID, 0x2B4CB00A, KV_ERR_DEV_REFUSED},
        {KV_TRANSPORT_HID, 0x09510001, 0},
        {KV_TRANSPORT_HID, 0x09510002, KV_ERR_DEV_REFUSED},
        {KV_TRANSPORT_CCID, 0x12345678, 0},
        {KV_TRANSPORT_CCID, 0x09511234, KV_ERR_DEV_REFUSED},
        {KV_TRANSPORT_MSD, 0x2B4CC10F, KV_ERR_DEV_REFUSED},
        {KV_TRANSPORT_TEST_ONLY, 0x1234ABCD, 0},
        {KV_TRANSPORT_TEST_ONLY, 0x2B4CC10F, KV_ERR_DEV_REFUSED},
        {KV_TRANSPORT_ANY, 0xDEADBEEF, 0},
        {3, 0x2B4CC10F, KV_ERR_DEV_REFUSED},
    };
    for (auto c : cases)
        EXPECT_EQ(c.expected, DevVidPidAllowed(c.type, c.vidPid)) << c.type << " " << std::hex << c.vidPid;
    EXPECT_EQ(KV_ERR_DEV_REFUSED, DevSlotOnDevice("x", "", 0x2B4CB00A, KV_TRANSPORT_HID));
}

TEST_F(SlotTableTest, StartRollsBackTransportsItStartedWhenALaterOneFails)
{
    struct {
        uint32_t mask, failing;
        KvResult expected;
    } cases[] = {
        {KV_TRANSPORT_HID | KV_TRANSPORT_CCID, KV_TRANSPORT_CCID, KV_ERR_DEV_OPEN},
        {KV_TRANSPORT_HID | KV_TRANSPORT_TEST_ONLY, 0, KV_ERR_DEV_PARAM},
        {KV_TRANSPORT_HID | KV_TRANSPORT_ANY, 0, KV_ERR_DEV_PARAM},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.mask);
        fake::Reset();
        fake::world().failInitOf = c.failing;
        DeviceFilterBlock f = fake::OpenFilter(c.mask);
        EXPECT_EQ(c.expected, DevSlotInit(&f));
        EXPECT_EQ(1u, fake::world().initCount[0]);
        EXPECT_EQ(1u, fake::world().releaseCount[0]);
        uint32_t state = 0;
        EXPECT_EQ(KV_ERR_DEV_NOT_STARTED, DevSlotGetState(1, &state));
    }
    fake::Reset();
    ASSERT_EQ(0u, DevSlotInit(&filter_));
    ASSERT_EQ(0u, DevSlotInit(&filter_));
    EXPECT_EQ(1u, fake::world().initCount[0]);
    ASSERT_EQ(0u, DevSlotFinal());
    EXPECT_EQ(1u, fake::world().releaseCount[0]);
}

TEST_F(SlotTableTest, FailedOpenUnmarksOnlyRecordsItMarked)
{
    for (bool registeredElsewhere : {false, true}) {
        SCOPED_TRACE(registeredElsewhere);
        fake::Reset();
        filter_ = fake::OpenFilter();
        fake::Plug(kMakerToken, 1);
        ASSERT_EQ(0u, DevSlotInit(&filter_));
        DeviceSlotRecord *rec = nullptr;
        DeviceSlotLocal *local = nullptr;
        ASSERT_EQ(0u, DevSlotGetRecords(1, &local, &rec));
        if (registeredElsewhere) { // as another process leaves it
            strcpy(rec->name, fake::DeviceName(kMakerToken, 1).c_str());
            rec->transportType = KV_TRANSPORT_HID;
            rec->flags = KV_SLOT_IN_USE | KV_SLOT_OPEN;
        }
        fake::world().openFailures = 1;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        EXPECT_EQ(0u, count);
        EXPECT_EQ(registeredElsewhere ? (KV_SLOT_IN_USE | KV_SLOT_OPEN) : 0u, rec->flags);
        EXPECT_EQ(0u, local->slotId);
        EXPECT_EQ(0u, local->attached);

        // The device is offered again at the next enumeration.
        count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(1u, local->attached);
        ASSERT_EQ(0u, DevSlotFinal());
    }
}

// Runs jobs one at a time on a thread of its own, each to its end, or on
// the caller's thread when made inline.
class JobThread {
public:
    explicit JobThread(bool own)
    {
        if (own)
            thread_ = std::thread([this] { Loop(); });
    }
    ~JobThread()
    {
        if (!thread_.joinable())
            return;
        Run(nullptr);
        thread_.join();
    }
    void Run(std::function<void()> job)
    {
        if (!thread_.joinable()) {
            if (job)
                job();
            return;
        }
        std::unique_lock<std::mutex> lock(m_);
        job_ = std::move(job);
        posted_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !posted_; });
    }

private:
    void Loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_);
            changed_.wait(lock, [&] { return posted_; });
            std::function<void()> job = std::move(job_);
            lock.unlock();
            if (job)
                job();
            lock.lock();
            posted_ = false;
            changed_.notify_all();
            if (!job)
                return;
        }
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool posted_ = false;
};

// A token pulled while a thread of the process holds its slot (twice, as
// nested calls do) is reported removed by the first refresh and refuses new
// commands, but its handle stays open under the holder: it is closed once,
// when the holder lets go of its last level. Until then the same token
// plugged in again gets no slot; the next refresh after the close gives it
// one. The refreshing thread is another one, or the holder itself.
TEST_F(SlotTableTest, RescanReportsAGoneTokenAtOnceAndClosesItsHandleWhenTheHolderLetsGo)
{
    for (bool holderRefreshes : {false, true}) {
        SCOPED_TRACE(holderRefreshes ? "the holder refreshes" : "another thread refreshes");
        fake::Reset();
        fake::Plug(kMakerToken, 1);
        Start(1);
        DeviceSlotLocal *local = nullptr;
        ASSERT_EQ(0u, DevSlotGetRecords(1, &local, nullptr));
        {
            JobThread holder(!holderRefreshes);
            holder.Run([] {
                ASSERT_EQ(0u, DevSlotLock(1, KV_WAIT_INFINITE));
                ASSERT_EQ(0u, DevSlotLock(1, KV_WAIT_INFINITE));
            });
            fake::Unplug(1);
            Refresh();
            ASSERT_EQ(1u, removedCount);
            EXPECT_EQ(1u, removed[0]);
            EXPECT_EQ(0u, fake::world().closes);
            EXPECT_NE(nullptr, local->handle);

            uint8_t command[] = {0x00, 0xA4, 0x00, 0x00}, answer[16];
            uint32_t answerLen = sizeof(answer);
            size_t sentBefore = fake::world().sent.size();
            holder.Run([&] {
                EXPECT_EQ(KV_ERR_DEV_NO_DEVICE,
                          DevSlotTransmit(1, kTransmitPlain, command, sizeof(command), answer, &answerLen));
            });
            EXPECT_EQ(sentBefore, fake::world().sent.size());
            uint32_t slotState = 0, ids[32], count = 0;
            ASSERT_EQ(0u, DevSlotGetState(1, &slotState));
            EXPECT_EQ(KV_SLOT_STATE_ABSENT, slotState);
            ASSERT_EQ(0u, DevSlotList(1, ids, &count));
            EXPECT_EQ(0u, count);

            // Reported once; the token back in its port waits for the close.
            fake::Plug(kMakerToken, 1);
            Refresh();
            EXPECT_EQ(0u, removedCount);
            EXPECT_EQ(0u, freshCount);
            EXPECT_EQ(0u, fake::world().closes);

            holder.Run([] { EXPECT_EQ(0u, DevSlotUnlock(1)); });
            EXPECT_EQ(0u, fake::world().closes);
            holder.Run([] { EXPECT_EQ(0u, DevSlotUnlock(1)); });
            EXPECT_EQ(1u, fake::world().closes);
            EXPECT_EQ(nullptr, local->handle);
        }
        // Closed, but its removal is not yet torn down by the caller.
        Refresh();
        EXPECT_EQ(0u, removedCount);
        EXPECT_EQ(0u, freshCount);
        ASSERT_EQ(0u, DevSlotDetachDone(1));
        Refresh();
        EXPECT_EQ(0u, removedCount);
        ASSERT_EQ(1u, freshCount);
        EXPECT_EQ(1u, fresh[0]);
        EXPECT_EQ(1u, fake::world().closes);
        EXPECT_EQ(0u, DevSlotLock(1, 1000));
        uint8_t status[8];
        uint32_t statusLen = sizeof(status);
        EXPECT_EQ(0u, DevSlotGetStatus(1, status, &statusLen));
        EXPECT_EQ(0u, DevSlotUnlock(1));
        EXPECT_EQ(0u, DevSlotClose(1));
        EXPECT_EQ(2u, fake::world().closes);
        ASSERT_EQ(0u, DevSlotFinal());
    }
}

// A thread holds a slot with a level it will never give back (taken for a
// caller that is gone) and one more for a call in progress when the slot is
// forsaken: a thread that waits for the slot waits until the call has ended
// and then stops waiting, no other thread takes the slot any more, and the
// tear-down's thread adopts it. The stop gives up the process's hold of the
// slot with the holder's locks: another process takes the slot while this
// one runs on.
TEST_F(SlotTableTest, AForsakenSlotEndsEveryWaitAndItsHoldGoesWithTheStop)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    JobThread holder(true);
    uint64_t holderTid = 0;
    holder.Run([&holderTid] {
        holderTid = KvOsGetCurrentTid();
        ASSERT_EQ(0u, DevSlotLock(1, KV_WAIT_INFINITE));
        ASSERT_EQ(0u, DevSlotLock(1, KV_WAIT_INFINITE));
    });
    std::promise<KvResult> waited;
    std::future<KvResult> waiterDone = waited.get_future();
    std::thread waiter([&waited] { waited.set_value(DevSlotLock(1, KV_WAIT_INFINITE)); });
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotForsake(1, KvOsGetCurrentTid(), 1)) << "forsaken by a non-holder";
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotAdopt(1)) << "adopted before it was forsaken";
    ASSERT_EQ(0u, DevSlotForsake(1, holderTid, 1));
    EXPECT_NE(std::future_status::ready, waiterDone.wait_for(std::chrono::milliseconds(0)))
        << "the wait ended during the holder's call";
    holder.Run([] { EXPECT_EQ(0u, DevSlotUnlock(1)); });
    ASSERT_EQ(std::future_status::ready, waiterDone.wait_for(std::chrono::seconds(30))) << "still waiting";
    EXPECT_EQ(KV_ERR_TIMEOUT, waiterDone.get());
    waiter.join();
    EXPECT_EQ(KV_ERR_TIMEOUT, DevSlotLock(1, 0));
    EXPECT_EQ(KV_ERR_NOT_OWNER, DevSlotUnlock(1));

    ASSERT_EQ(0u, DevSlotAdopt(1));
    EXPECT_EQ(0u, DevSlotLock(1, 0)) << "the adopter's own lock";
    EXPECT_EQ(0u, DevSlotUnlock(1));
    holder.Run([] { EXPECT_EQ(KV_ERR_TIMEOUT, DevSlotLock(1, 0)) << "the holder after the adoption"; });

    Channel fromOther, toOther;
    pid_t other = SpawnSecondLocker(fromOther, toOther);
    EXPECT_EQ(KV_ERR_TIMEOUT, fromOther.Get()) << "another process took the slot this one holds";
    ASSERT_EQ(0u, DevSlotFinal());
    toOther.Put(1);
    EXPECT_EQ(0u, fromOther.Get()) << "the stop kept the slot's hold";
    EXPECT_EQ(0, Reap(other));
}

// The library ends while another process holds the only slot, a thread of
// this one waits for that process and another thread waits behind it: both
// waits end at once, holding nothing, and the thread that tears the library
// down takes the slot within a short time, within this process alone, its
// token gone to it, so that nothing is sent to a token another process holds.
TEST_F(SlotTableTest, TheLibrarysEndEndsEveryWaitAndItsTearDownWaitsBriefly)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    Channel fromHolder, toHolder;
    pid_t holder = Spawn([&] {
        uint32_t ids[32], count = 32;
        bool ok = DevSlotInit(&filter_) == 0 && DevSlotEnumerate(ids, &count) == 0 && count == 1;
        fromHolder.Put(ok ? DevSlotLock(ids[0], KV_WAIT_INFINITE) : 0xFFFFFFFFu);
        toHolder.Get();
        DevSlotUnlock(ids[0]);
        DevSlotFinal();
    });
    ASSERT_EQ(0u, fromHolder.Get());
    // Each waiter is seen asleep in a system call, which it makes only inside
    // its lock: the first in its tries of the other process's lock, the
    // second at the gate behind it.
    auto waiter = [](std::atomic<pid_t> *tid) {
        std::future<KvResult> done = std::async(std::launch::async, [tid] {
            tid->store(pid_t(syscall(SYS_gettid)));
            return DevSlotLock(1, KV_WAIT_INFINITE);
        });
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               !(tid->load() && kvtest::ThreadSyscall(tid->load()) >= 0)) {
        }
        return done;
    };
    std::atomic<pid_t> firstTid{0}, secondTid{0};
    std::future<KvResult> first = waiter(&firstTid);
    std::future<KvResult> second = waiter(&secondTid);
    ASSERT_NE(std::future_status::ready, first.wait_for(std::chrono::milliseconds(0)));
    ASSERT_NE(std::future_status::ready, second.wait_for(std::chrono::milliseconds(0)));

    const auto start = std::chrono::steady_clock::now();
    DevSlotEnding();
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(30))) << "still waiting";
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(30))) << "still waiting";
    EXPECT_EQ(KV_ERR_TIMEOUT, first.get()) << "the waiter for the other process";
    EXPECT_EQ(KV_ERR_TIMEOUT, second.get()) << "the waiter behind it";
    EXPECT_EQ(0u, DevSlotLock(1, KV_WAIT_INFINITE)) << "the tear-down's lock";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(DevSlotHeldTokenGone(1)) << "a token another process holds was left to this process";
    DevSlotUnlock(1);
    uint32_t state = 0;
    EXPECT_EQ(0u, DevSlotGetState(1, &state));
    EXPECT_EQ(uint32_t(KV_SLOT_STATE_ABSENT), state);
    toHolder.Put(1);
    EXPECT_EQ(0, Reap(holder));
}

// A slot a refresh reports new is the refreshing thread's until it says the
// attach is done: other threads neither list nor lock it, and no refresh
// checks it or gives its token another slot, even if the token goes.
TEST_F(SlotTableTest, ANewSlotIsItsAttachersUntilTheAttachIsDone)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    fake::Plug(kMakerToken, 2);
    Refresh();
    ASSERT_EQ(1u, freshCount);
    ASSERT_EQ(2u, fresh[0]);

    JobThread other(true);
    auto seenBy = [&](JobThread &thread, uint32_t *listed, uint32_t *slotState, KvResult *lockRc) {
        thread.Run([&] {
            uint32_t ids[32];
            ASSERT_EQ(0u, DevSlotList(1, ids, listed));
            ASSERT_EQ(0u, DevSlotGetState(2, slotState));
            *lockRc = DevSlotLock(2, 0);
            if (*lockRc == 0)
                DevSlotUnlock(2);
        });
    };
    uint32_t listed = 0, slotState = 0;
    KvResult lockRc = 1;
    seenBy(other, &listed, &slotState, &lockRc);
    EXPECT_EQ(1u, listed);
    EXPECT_EQ(KV_SLOT_STATE_ABSENT, slotState);
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, lockRc) << "another thread locked a slot without its attach done";
    ASSERT_EQ(0u, DevSlotLock(2, 0)) << "the attacher locks it";
    ASSERT_EQ(0u, DevSlotUnlock(2));

    // Gone while attached: no refresh reports or reopens it meanwhile.
    fake::Unplug(2);
    Refresh();
    EXPECT_EQ(0u, removedCount);
    EXPECT_EQ(0u, freshCount);
    EXPECT_EQ(0u, fake::world().closes);
    // A failed attach closes it; back in its port, the token waits until the
    // attach is done, then takes its slot again.
    ASSERT_EQ(0u, DevSlotClose(2));
    fake::Plug(kMakerToken, 2);
    Refresh();
    EXPECT_EQ(0u, freshCount);
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotAttachDone(33));
    ASSERT_EQ(0u, DevSlotAttachDone(2));
    Refresh();
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(2u, fresh[0]);
    ASSERT_EQ(0u, DevSlotAttachDone(2));
    seenBy(other, &listed, &slotState, &lockRc);
    EXPECT_EQ(2u, listed);
    EXPECT_EQ(KV_SLOT_STATE_PRESENT, slotState);
    EXPECT_EQ(0u, lockRc);
    // Checked again by the refreshes once attached.
    fake::Unplug(2);
    Refresh();
    ASSERT_EQ(1u, removedCount);
    EXPECT_EQ(2u, removed[0]);
}

// A new slot whose attach could not take its lock yet stays open (other
// processes keep listing it) and out of every list and lock here; the next
// refresh of any thread reports it new again, or closes it without a removal
// if its token went meanwhile.
TEST_F(SlotTableTest, ASlotWhoseAttachWaitsIsReportedNewAgain)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    JobThread other(true);
    bool otherHolds = true;
    ASSERT_EQ(0u, DevSlotLock(1, 0));
    EXPECT_TRUE(DevSlotHoldsAny());
    other.Run([&] { otherHolds = DevSlotHoldsAny(); });
    EXPECT_FALSE(otherHolds) << "the lock of another thread counted";
    ASSERT_EQ(0u, DevSlotUnlock(1));
    EXPECT_FALSE(DevSlotHoldsAny());

    fake::Plug(kMakerToken, 2);
    Refresh();
    ASSERT_EQ(1u, freshCount);
    ASSERT_EQ(2u, fresh[0]);
    ASSERT_EQ(0u, DevSlotAttachLater(2));
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotAttachLater(0));
    DeviceSlotRecord *rec = nullptr;
    ASSERT_EQ(0u, DevSlotGetRecords(2, nullptr, &rec));
    EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, SlotFlags(*rec)) << "the record was given up";
    EXPECT_EQ(0u, fake::world().closes);
    uint32_t ids[32], listed = 0, slotState = 0;
    ASSERT_EQ(0u, DevSlotList(1, ids, &listed));
    EXPECT_EQ(1u, listed);
    ASSERT_EQ(0u, DevSlotGetState(2, &slotState));
    EXPECT_EQ(KV_SLOT_STATE_ABSENT, slotState);
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotLock(2, 0)) << "its first attacher still locks it";

    // Reported new to whichever thread refreshes next, which attaches it.
    KvResult lockRc = 1;
    other.Run([&] {
        Refresh();
        lockRc = DevSlotLock(2, 0);
        if (lockRc == 0)
            DevSlotUnlock(2);
    });
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(2u, fresh[0]);
    EXPECT_EQ(0u, removedCount);
    EXPECT_EQ(0u, lockRc);
    Refresh();
    EXPECT_EQ(0u, freshCount) << "reported to two threads at once";
    ASSERT_EQ(0u, DevSlotAttachDone(2));
    ASSERT_EQ(0u, DevSlotList(1, ids, &listed));
    EXPECT_EQ(2u, listed);

    // Waiting when its token goes: closed without a removal, and new again
    // once it is back.
    fake::Plug(kMakerToken, 3);
    Refresh();
    ASSERT_EQ(1u, freshCount);
    ASSERT_EQ(3u, fresh[0]);
    ASSERT_EQ(0u, DevSlotAttachLater(3));
    fake::Unplug(3);
    Refresh();
    EXPECT_EQ(0u, removedCount);
    EXPECT_EQ(0u, freshCount);
    EXPECT_EQ(1u, fake::world().closes);
    ASSERT_EQ(0u, DevSlotGetRecords(3, nullptr, &rec));
    EXPECT_EQ(0u, SlotFlags(*rec) & KV_SLOT_IN_USE);
    fake::Plug(kMakerToken, 3);
    Refresh();
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(3u, fresh[0]);
    ASSERT_EQ(0u, DevSlotAttachDone(3));
}

// A removed slot whose tear-down could not take its lock stays out of every
// lock and enumeration; the next refresh of any thread reports it removed
// again, once, and its token waits for the tear-down to be done.
TEST_F(SlotTableTest, ARemovedSlotWhoseTearDownWaitsIsReportedRemovedAgain)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    fake::Unplug(1);
    Refresh();
    ASSERT_EQ(1u, removedCount);
    ASSERT_EQ(1u, removed[0]);
    ASSERT_EQ(0u, DevSlotDetachLater(1));
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotDetachLater(0));
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotLock(1, 0)) << "a slot whose tear-down waits was locked";
    uint32_t ids[32], listed = 0;
    ASSERT_EQ(0u, DevSlotList(1, ids, &listed));
    EXPECT_EQ(0u, listed);

    // Reported again to whichever thread refreshes next, which may lock it;
    // the token back in its port waits.
    fake::Plug(kMakerToken, 1);
    JobThread other(true);
    KvResult lockRc = 1;
    other.Run([&] {
        Refresh();
        lockRc = DevSlotLock(1, 0);
        if (lockRc == 0)
            DevSlotUnlock(1);
    });
    ASSERT_EQ(1u, removedCount);
    EXPECT_EQ(1u, removed[0]);
    EXPECT_EQ(0u, freshCount);
    EXPECT_EQ(0u, lockRc);
    Refresh();
    EXPECT_EQ(0u, removedCount) << "reported removed again twice";
    EXPECT_EQ(0u, freshCount);
    EXPECT_EQ(1u, fake::world().closes);

    // Shut-down takes a waiting tear-down over at once.
    ASSERT_EQ(0u, DevSlotDetachLater(1));
    ASSERT_EQ(0u, DevSlotDetachResume(1));
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotDetachResume(1));
    EXPECT_EQ(0u, DevSlotLock(1, 0));
    EXPECT_EQ(0u, DevSlotUnlock(1));
    Refresh();
    EXPECT_EQ(0u, removedCount);

    ASSERT_EQ(0u, DevSlotDetachDone(1));
    Refresh();
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(1u, fresh[0]);
    ASSERT_EQ(0u, DevSlotAttachDone(1));
    ASSERT_EQ(0u, DevSlotDetachLater(1)) << "a slot not removed";
    EXPECT_EQ(0u, DevSlotLock(1, 0));
    EXPECT_EQ(0u, DevSlotUnlock(1));
}

TEST_F(SlotTableTest, CloseStatusAndUnopenedSlots)
{
    fake::Plug(kMakerToken, 1);
    Start(1);
    uint8_t status[8];
    uint32_t len = sizeof(status);
    ASSERT_EQ(0u, DevSlotGetStatus(1, status, &len));
    EXPECT_EQ(3u, len);
    len = sizeof(status);
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotGetStatus(2, status, &len));
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotGetStatus(0, status, &len));
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotClose(2));

    // The failed close left the table lock free for other threads.
    KvResult lockRc = 1;
    std::thread other([&] {
        lockRc = KvShareMemLockTimeout(kv::devslot::State().tableMem, 1000);
        if (lockRc == 0)
            KvShareMemUnlock(kv::devslot::State().tableMem);
    });
    other.join();
    EXPECT_EQ(0u, lockRc);

    EXPECT_EQ(0u, DevSlotClose(1));
    EXPECT_EQ(1u, fake::world().closes);
    EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotClose(1));
    EXPECT_EQ(KV_ERR_DEV_BAD_SLOT, DevSlotLock(0, 0));
    EXPECT_EQ(0u, DevSlotUnlock(33));
    uint32_t ids[32], count;
    EXPECT_EQ(KV_ERR_DEV_PARAM, DevSlotGetState(1, nullptr));
    ASSERT_EQ(0u, DevSlotFinal());
    EXPECT_EQ(KV_ERR_DEV_NOT_STARTED, DevSlotList(1, ids, &count));
    EXPECT_EQ(KV_ERR_DEV_NOT_STARTED, DevSlotRefresh(ids, &count, ids, &count));
}

} // namespace
