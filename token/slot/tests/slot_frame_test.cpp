// The Slot API frame on the virtual token and the recording driver: the
// function table, start and stop, device events, the rescan and the slot
// locks across threads and processes.
#include "../../transport/tests/transport_child_process.h"
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace slottest;
using child::Channel;
using child::Reap;
using child::Spawn;

using Clock = std::chrono::steady_clock;
int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- The function table ------------------------------------------------------

struct RawList {
    uint64_t words[KV_SLOT_FUN_TABLE_SIZE / 8];
    BlkSlotFunTag *table() { return reinterpret_cast<BlkSlotFunTag *>(words); }
};

// The place a program finds: its locks are its own (they stay held through
// its dialogs) and its list and poll deliver its callbacks' events; the library's
// own interfaces lock for their calls only and their callbacks only mark.
template <auto fn> uint64_t PublishedPlace()
{
    return reinterpret_cast<uint64_t>(SlotPlace<fn>::kProgramPlace);
}
template <> uint64_t PublishedPlace<SlotLock>()
{
    return reinterpret_cast<uint64_t>(SlotPlace<SlotProgramLock>::kProgramPlace);
}
template <> uint64_t PublishedPlace<SlotLockTimeout>()
{
    return reinterpret_cast<uint64_t>(SlotPlace<SlotProgramLockTimeout>::kProgramPlace);
}

TEST(SlotFunctionList, EveryPlaceHoldsItsFunctionAndShortRecordsGetWholePlaces)
{
    RawList full, own;
    memset(full.words, 0xCC, sizeof(full.words));
    memset(own.words, 0xCC, sizeof(own.words));
    full.table()->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    own.table()->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    ASSERT_EQ(KV_OK, SlotGetFunctionList(full.table()));
    ASSERT_EQ(KV_OK, SlotGetOwnFunctionList(own.table()));
    EXPECT_EQ(KV_SLOT_FUN_TABLE_SIZE, full.table()->u4Size);
    EXPECT_EQ(0x00060300u, full.table()->u4Version);
#define CHECK_PLACE(n, name, ret, params, args, client, state) \
    EXPECT_EQ(PublishedPlace<name>(), full.words[n]) << #name; \
    EXPECT_EQ(reinterpret_cast<uint64_t>(SlotPlace<name>::kPlace), own.words[n]) << #name;
    KV_SLOT_FUNCTIONS(CHECK_PLACE)
#undef CHECK_PLACE
    for (uint32_t place = 143; place <= 145; ++place) {
        EXPECT_EQ(0u, full.words[place]) << place;
        EXPECT_EQ(0u, own.words[place]) << place;
    }

    for (uint32_t size : {16u, 20u}) {
        RawList part;
        memset(part.words, 0xCC, sizeof(part.words));
        part.table()->u4Size = size;
        part.table()->u4Version = 0x12345678;
        ASSERT_EQ(KV_OK, SlotGetFunctionList(part.table()));
        EXPECT_EQ(size, part.table()->u4Size);
        EXPECT_EQ(0x12345678u, part.table()->u4Version);
        EXPECT_EQ(reinterpret_cast<uint64_t>(&SlotLibInit), part.words[1]);
        // Beyond the caller's size nothing is written; within it no half pointer.
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(part.words);
        for (uint32_t i = 16; i < size; ++i)
            EXPECT_EQ(0, bytes[i]) << size << " byte " << i;
        for (uint32_t i = size; i < 32; ++i)
            EXPECT_EQ(0xCC, bytes[i]) << size << " byte " << i;
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetFunctionList(nullptr));
}

TEST(SlotFunctionList, RemainingPlaceholders)
{
    std::string names;
    uint32_t count = 0;
    for (const char *const *p = SlotPlaceholderNames(); *p; ++p, ++count)
        names += std::string(" ") + *p;
    std::printf("%u Slot functions are placeholders:%s\n", count, names.c_str());
    // Every Slot group has landed: no function is a placeholder any more.
    EXPECT_EQ(0u, count);
}

TEST(SlotHookBlock, GateAndDialogModeEntriesAreFilled)
{
    EXPECT_EQ(0xB0u, g_blkSlotHook.u8Size);
    EXPECT_EQ(reinterpret_cast<void *>(SlotHookPreCall), KvHookEntry(&g_blkSlotHook, 19));
    EXPECT_EQ(reinterpret_cast<void *>(SlotHookZero), KvHookEntry(&g_blkSlotHook, 20));
    for (uint32_t entry : {1u, 2u, 21u})
        EXPECT_EQ(nullptr, KvHookEntry(&g_blkSlotHook, entry)) << entry;
    uint32_t mode = 7;
    EXPECT_EQ(KV_OK, SlotHookZero(&mode));
    EXPECT_EQ(0u, mode);
    // No remote sessions on this platform: the gate passes whatever it is given.
    EXPECT_EQ(KV_OK, SlotPreCall(1u, static_cast<void *>(nullptr), 3u));
}

// ---- Events ------------------------------------------------------------------

// The library's own receivers (their callbacks only mark) get each set at
// once, in number order.
TEST(SlotEvents, DeliveredToEveryCallbackInNumberOrder)
{
    TakeEvents();
    ASSERT_EQ(KV_OK, SlotRegOwnEventCallback(5, 1, Record<5>));
    ASSERT_EQ(KV_OK, SlotRegOwnEventCallback(2, 1, Record<2>));
    const struct {
        uint32_t flags;
        std::vector<uint32_t> values;
    } cases[] = {
        {3, {2, 1}}, {0x600, {0x400, 0x200}}, {0x5FC, {4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400}}, {9, {1}},
        {0, {}},
    };
    for (const auto &c : cases) {
        SlotFireEvent(7, c.flags);
        std::vector<Event> expected;
        for (uint32_t number : {2u, 5u})
            for (uint32_t v : c.values)
                expected.push_back({number, 7, v});
        EXPECT_EQ(expected, TakeEvents()) << std::hex << c.flags;
    }
    for (uint32_t bad : {0u, 9u}) {
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotRegDevEventCallback(bad, 1, Record<1>));
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotRegOwnEventCallback(bad, 1, Record<1>));
    }
    SlotRegOwnEventCallback(5, 0, nullptr);
    SlotFireEvent(7, 1);
    EXPECT_EQ((std::vector<Event>{{2, 7, 1}}), TakeEvents());
    SlotRegOwnEventCallback(2, 0, nullptr);
}

class SlotFrame : public SlotVtokenTest {};

TEST_F(SlotFrame, GetEventReportsFlagsPolledAtAnEarlierAcquireAndThenNothing)
{
    Token();
    uint32_t slot = StartWithOneSlot();
    SlotRegOwnEventCallback(1, 1, Record<1>);
    TakeEvents();
    // The hook outlives the test body (the fixture's final detach polls once
    // more), so it owns its state instead of pointing into this frame.
    auto next = std::make_shared<std::atomic<uint32_t>>(0x10);
    recdrv::OnDrvGetEvent([next](uint32_t, uint32_t, uint32_t *flags) {
        *flags = next->exchange(0);
        return KvResult(KV_OK);
    });
    BlkSlotInfoTag info;
    ASSERT_EQ(KV_OK, SlotGetInfo(slot, &info)); // the acquire polls 0x10
    EXPECT_TRUE(TakeEvents().empty());
    uint32_t events = 0;
    ASSERT_EQ(KV_OK, SlotGetEvent(slot, &events));
    EXPECT_EQ(0x10u, events);
    EXPECT_EQ((std::vector<Event>{{1, slot, 0x10}}), TakeEvents());
    ASSERT_EQ(KV_OK, SlotGetEvent(slot, &events));
    EXPECT_EQ(0u, events);
    EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, SlotGetEvent(slot + 1, &events));
}

// A program's callback (registered through the published table) may wait
// for anything, so it gets the events a rescan or a poll found only at the
// end of a program's list or poll that holds no slot, oldest first, while
// the library's own receivers get them at once, under a hold too. A list
// made under the program's own lock delivers nothing, nor does any call that
// looks for no events (the program may make it holding locks of its own
// that its callback takes). Events of a start that ended are never
// delivered.
TEST_F(SlotFrame, AProgramsCallbacksGetEventsOnlyAtTheEndOfAListOrPollThatHoldsNoSlot)
{
    Token();
    const uint32_t slot = StartWithOneSlot();
    BlkSlotFunTag program;
    program.u4Size = sizeof(program);
    ASSERT_EQ(KV_OK, SlotGetFunctionList(&program));
    ASSERT_EQ(KV_OK, program.SlotRegDevEventCallback(1, 1, Record<1>));
    ASSERT_EQ(KV_OK, SlotRegOwnEventCallback(2, 1, Record<2>));
    TakeEvents();
    uint32_t listed[8], count = 8;
    auto list = [&](const BlkSlotFunTag &table) {
        count = 8;
        return table.SlotList(1, listed, &count);
    };

    ASSERT_EQ(KV_OK, program.SlotLock(slot));
    SlotFireEvent(slot, SLOT_EVENT_REMOVED);
    SlotFireEvent(slot, SLOT_EVENT_INSERTED);
    SlotFireEvent(slot, 0x10);
    EXPECT_EQ((std::vector<Event>{{2, slot, 2}, {2, slot, 1}, {2, slot, 0x10}}), TakeEvents());
    ASSERT_EQ(KV_OK, list(program));
    EXPECT_TRUE(TakeEvents().empty()) << "delivered under the program's lock";
    ASSERT_EQ(KV_OK, program.SlotUnlock(slot));
    EXPECT_TRUE(TakeEvents().empty()) << "delivered by the unlock";
    BlkSlotInfoTag info;
    BlkTokenInfoTag token;
    token.u4Size = sizeof(token);
    token.u4Version = 2;
    uint8_t random[8];
    const struct {
        const char *name;
        std::function<KvResult()> call;
    } otherCalls[] = {
        {"SlotGetInfo", [&] { return program.SlotGetInfo(slot, &info); }},
        {"SlotGetTokenInfo", [&] { return program.SlotGetTokenInfo(slot, &token); }},
        {"SlotGenRand", [&] { return program.SlotGenRand(slot, random, sizeof random); }},
        {"SlotLock and SlotUnlock",
         [&] {
             const KvResult rc = program.SlotLock(slot);
             return rc != KV_OK ? rc : program.SlotUnlock(slot);
         }},
    };
    // Whatever they answer: a call delivers at its end, after its work.
    for (const auto &call : otherCalls) {
        call.call();
        EXPECT_TRUE(TakeEvents().empty()) << "delivered by " << call.name;
    }
    ASSERT_EQ(KV_OK, list(program));
    EXPECT_EQ((std::vector<Event>{{1, slot, 2}, {1, slot, 1}, {1, slot, 0x10}}), TakeEvents());
    ASSERT_EQ(KV_OK, list(program));
    EXPECT_TRUE(TakeEvents().empty()) << "delivered twice";

    // The library's own calls deliver nothing of a program's; its poll does.
    SlotFireEvent(slot, 0x20);
    EXPECT_EQ((std::vector<Event>{{2, slot, 0x20}}), TakeEvents());
    BlkSlotFunTag own;
    own.u4Size = sizeof(own);
    ASSERT_EQ(KV_OK, SlotGetOwnFunctionList(&own));
    ASSERT_EQ(KV_OK, list(own));
    EXPECT_TRUE(TakeEvents().empty());
    ASSERT_EQ(KV_OK, program.SlotGetEvent(slot, nullptr));
    EXPECT_EQ((std::vector<Event>{{1, slot, 0x20}}), TakeEvents());

    SlotFireEvent(slot, 0x40);
    TakeEvents();
    ASSERT_EQ(KV_OK, SlotLibFinal());
    ASSERT_EQ(KV_OK, SlotLibInit());
    EXPECT_EQ(1u, List().size());
    ASSERT_EQ(KV_OK, list(program));
    for (const Event &e : TakeEvents())
        EXPECT_NE(0x40u, e.value) << "an event of the start that ended";
}

// Events a program does not take in time (nothing lists or polls) fill its
// queue: no removal is lost then, and an insertion found after a removal is
// never delivered without it, whatever else the slots report meanwhile.
TEST_F(SlotFrame, AFullQueueOfAProgramsEventsLosesNoRemoval)
{
    Token();
    const uint32_t slot = StartWithOneSlot();
    BlkSlotFunTag program;
    program.u4Size = sizeof(program);
    ASSERT_EQ(KV_OK, SlotGetFunctionList(&program));
    ASSERT_EQ(KV_OK, program.SlotRegDevEventCallback(1, 1, Record<1>));
    // Another slot's change notices, beyond the queue's room.
    const uint32_t other = slot % KV_DEV_SLOT_COUNT + 1;
    constexpr int kNotices = 300;
    const struct {
        const char *name;
        std::vector<uint32_t> before, after; // the slot's events around the notices
        std::vector<uint32_t> delivered;     // its insertions and removals delivered
    } rows[] = {
        {"a removal", {SLOT_EVENT_REMOVED}, {}, {SLOT_EVENT_REMOVED}},
        {"a removal and an insertion",
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED},
         {},
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED}},
        {"a removal, an insertion and a notice",
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED, 0x10},
         {},
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED}},
        {"a removal before and an insertion after",
         {SLOT_EVENT_REMOVED},
         {SLOT_EVENT_INSERTED},
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED}},
        {"an insertion and a removal", {SLOT_EVENT_INSERTED, SLOT_EVENT_REMOVED}, {}, {SLOT_EVENT_REMOVED}},
        {"a removal, an insertion and a removal",
         {SLOT_EVENT_REMOVED, SLOT_EVENT_INSERTED, SLOT_EVENT_REMOVED},
         {},
         {SLOT_EVENT_REMOVED}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TakeEvents();
        for (uint32_t flags : row.before)
            SlotFireEvent(slot, flags);
        for (int i = 0; i < kNotices; ++i)
            SlotFireEvent(other, 0x10);
        for (uint32_t flags : row.after)
            SlotFireEvent(slot, flags);
        uint32_t listed[8], count = 8;
        ASSERT_EQ(KV_OK, program.SlotList(1, listed, &count));
        std::vector<uint32_t> delivered;
        size_t notices = 0;
        for (const Event &e : TakeEvents()) {
            if (e.slot == slot && (e.value == SLOT_EVENT_INSERTED || e.value == SLOT_EVENT_REMOVED))
                delivered.push_back(e.value);
            notices += e.slot == other;
        }
        EXPECT_EQ(row.delivered, delivered);
        EXPECT_GT(notices, 0u) << "the other slot's notices";
    }
}

// ---- Start and stop ------------------------------------------------------------

std::atomic<uint32_t> g_hidInits{0}, g_hidReleases{0};
std::atomic<bool> g_failHidInit{false};
KvResult (*g_realHidInit)(void);
KvResult (*g_realHidRelease)(void);
KvResult CountingInit() { return g_failHidInit ? KV_ERR_DEV_OPEN : (++g_hidInits, g_realHidInit()); }
KvResult CountingRelease() { return ++g_hidReleases, g_realHidRelease(); }
KvResult CountingProvider(uint32_t type, TransportOps *ops)
{
    KvResult rc = DevTransportGetOps(type, ops);
    if (rc == KV_OK && type == KV_TRANSPORT_HID) {
        g_realHidInit = ops->Init;
        g_realHidRelease = ops->Release;
        ops->Init = CountingInit;
        ops->Release = CountingRelease;
    }
    return rc;
}

TEST_F(SlotFrame, InitsAndFinalsAreCountedAndAFailedStartLeavesNothing)
{
    DevSlotSetOpsProvider(CountingProvider);
    g_hidInits = g_hidReleases = 0;
    EXPECT_EQ(0xFFFFFFFFu, SlotLibFinal());

    g_failHidInit = true;
    EXPECT_EQ(KV_ERR_DEV_OPEN, SlotLibInit());
    EXPECT_EQ(0u, SlotLibRefCount());
    g_failHidInit = false;

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KV_OK, SlotLibInit());
    EXPECT_EQ(1u, g_hidInits.load());
    EXPECT_EQ(KV_OK, SlotLibFinal());
    EXPECT_EQ(KV_OK, SlotLibFinal());
    EXPECT_EQ(0u, g_hidReleases.load());
    EXPECT_EQ(KV_OK, SlotLibFinal());
    EXPECT_EQ(1u, g_hidReleases.load());
    EXPECT_EQ(0xFFFFFFFFu, SlotLibFinal());

    // Eight threads at once: one start-up, one shut-down, count 0 at the end.
    g_hidInits = g_hidReleases = 0;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            EXPECT_EQ(KV_OK, SlotLibInit());
            EXPECT_EQ(KV_OK, SlotLibFinal());
        });
    ASSERT_EQ(KV_OK, SlotLibInit());
    go = 1;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(KV_OK, SlotLibFinal());
    EXPECT_EQ(0u, SlotLibRefCount());
    EXPECT_EQ(1u, g_hidInits.load());
    EXPECT_EQ(1u, g_hidReleases.load());
}

// ---- Rescan --------------------------------------------------------------------

TEST_F(SlotFrame, RescanReportsRemovalsBeforeInsertionsAndShutDownIsSilent)
{
    uint32_t first = Token();
    SlotRegOwnEventCallback(3, 1, Record<3>);
    SlotRegOwnEventCallback(1, 1, Record<1>);
    uint32_t slotA = StartWithOneSlot();
    EXPECT_EQ((std::vector<Event>{{1, slotA, 1}, {3, slotA, 1}}), TakeEvents());

    // NULL list or count: refused before any rescan.
    Token();
    uint32_t ids[32], count = 5;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotList(1, nullptr, &count));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotList(1, ids, nullptr));
    EXPECT_TRUE(TakeEvents().empty());

    std::vector<uint32_t> listed = List();
    ASSERT_EQ(2u, listed.size());
    uint32_t slotB = listed[0] == slotA ? listed[1] : listed[0];
    EXPECT_EQ((std::vector<Event>{{1, slotB, 1}, {3, slotB, 1}}), TakeEvents());
    uint32_t all[32], allCount = 0;
    ASSERT_EQ(KV_OK, SlotList(0, all, &allCount));
    EXPECT_EQ(32u, allCount);

    Ok("unplug id=" + std::to_string(first));
    Token();
    listed = List();
    ASSERT_EQ(2u, listed.size());
    std::vector<Event> events = TakeEvents();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ((Event{1, slotA, 2}), events[0]);
    EXPECT_EQ((Event{3, slotA, 2}), events[1]);
    EXPECT_EQ(1u, events[2].value);
    EXPECT_NE(slotB, events[2].slot);
    auto removedCloses = recdrv::CallsOf(2);
    ASSERT_EQ(1u, removedCloses.size());
    EXPECT_EQ(slotA, removedCloses[0].args[0]);
    EXPECT_EQ(1u, removedCloses[0].args[1]);

    recdrv::Reset();
    ASSERT_EQ(KV_OK, SlotLibFinal());
    auto closes = recdrv::CallsOf(2);
    EXPECT_EQ(2u, closes.size());
    for (const auto &c : closes)
        EXPECT_EQ(0u, c.args[1]);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(SlotFrame, DriverOpenIsRetriedByItsFailureAndAFailedAttachLeavesNothing)
{
    Token();
    ASSERT_EQ(KV_OK, SlotLibInit());
    SlotRegOwnEventCallback(1, 1, Record<1>);
    const struct {
        KvResult first;
        int64_t minGapMs, maxGapMs;
    } cases[] = {
        {KV_ERR_DEV_PIPE, 190, 2000},
        {KV_ERR_DEV_USB_TIMEOUT, 190, 2000},
        {0xE0616FFAu, 0, 150},
    };
    for (const auto &c : cases) {
        std::vector<Clock::time_point> times;
        recdrv::OnDrvOpen([&](uint32_t slot, uint8_t *identity, uint8_t *) {
            times.push_back(Clock::now());
            ReportTokenType(slot, identity);
            return times.size() == 1 ? c.first : KvResult(KV_OK);
        });
        std::vector<uint32_t> ids = List();
        ASSERT_EQ(1u, ids.size()) << std::hex << c.first;
        ASSERT_EQ(2u, times.size());
        int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - times[0]).count();
        EXPECT_GE(gap, c.minGapMs) << std::hex << c.first;
        EXPECT_LE(gap, c.maxGapMs) << std::hex << c.first;
        EXPECT_EQ(1u, TakeEvents().size());
        SlotDetach(ids[0], 0, 0);
        DevSlotClose(ids[0]);
    }

    // An open that keeps failing: no context, no open device, and the next
    // rescan tries again.
    recdrv::Reset();
    recdrv::SetResult(1, 0xE0601004u);
    uint32_t ids[32], count = 32;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotList(1, ids, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(1u, recdrv::CallsOf(1).size());
    uint32_t open[32], openCount = 0;
    ASSERT_EQ(KV_OK, DevSlotList(1, open, &openCount));
    EXPECT_EQ(0u, openCount);
    EXPECT_TRUE(TakeEvents().empty());
    recdrv::SetResult(1, KV_OK);
    EXPECT_EQ(1u, List().size());
    EXPECT_EQ(1u, TakeEvents().size());
}

TEST_F(SlotFrame, TokensWithoutADriverAreNotAttachedAndTheRescanGoesOn)
{
    Device("kind=hid2 pid=0xB00A");
    Token();
    ASSERT_EQ(KV_OK, SlotLibInit());
    uint32_t ids[32], count = 32;
    SlotList(1, ids, &count);
    ASSERT_EQ(1u, count);
    BlkSlotInfoTag info;
    EXPECT_EQ(KV_OK, SlotGetInfo(ids[0], &info));
    EXPECT_EQ(KV_SLOT_IN_USE | KV_SLOT_OPEN, info.u4Flags & (KV_SLOT_IN_USE | KV_SLOT_OPEN));
    EXPECT_NE(nullptr, strstr(info.szDevName, "Location_"));
    EXPECT_EQ(0u, info.u4Reserved);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetInfo(ids[0], nullptr));
}

// ---- Locks ---------------------------------------------------------------------

TEST_F(SlotFrame, LocksCountPerHolderAndTimeOutAgainstAnotherProcess)
{
    Token();
    // The child starts after this process has attached the token and then
    // holds the slot until told to let go.
    Channel fromChild, toChild;
    pid_t pid = Spawn([&] {
        uint32_t slot = toChild.Get();
        uint32_t ok = SlotLibInit() == KV_OK && List().size() == 1 && SlotLock(slot) == KV_OK;
        fromChild.Put(ok);
        toChild.Get();
        SlotUnlock(slot);
        SlotLibFinal();
    });
    uint32_t slot = StartWithOneSlot();
    ASSERT_NE(0u, slot);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KV_OK, SlotLock(slot));
    KvResult other = 0;
    std::thread([&] { other = SlotUnlock(slot); }).join();
    EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, other);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KV_OK, SlotUnlock(slot));
    EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, SlotUnlock(slot));
    for (uint32_t bad : {0u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, SlotLock(bad));
        EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, SlotUnlock(bad));
    }

    toChild.Put(slot);
    ASSERT_EQ(1u, fromChild.Get());
    auto start = Clock::now();
    EXPECT_EQ(KV_ERR_SLOT_LOCK_TIMEOUT, SlotLockTimeout(slot, 300));
    int64_t waited = MsSince(start);
    EXPECT_GE(waited, 280);
    EXPECT_LT(waited, 2000);
    toChild.Put(1);
    EXPECT_EQ(0, Reap(pid));
    EXPECT_EQ(KV_OK, SlotLockTimeout(slot, 2000));
    EXPECT_EQ(KV_OK, SlotUnlock(slot));
}

// Another process holds a token before this one first meets it: plugged
// while this process runs, or there when it starts. The list whose rescan
// meets it answers with the other token, while the hold lasts. A lock of
// that slot, which names the token, attaches it itself and waits for the
// hold within its own time; once the hold ended, it attaches the token. What
// a listing reads of the slot (its information, its token's) answers at once
// that the slot has no token, while the hold lasts, and attaches the token
// once it ended.
enum class FirstMeeting { kPluggedMeanwhile, kAtStart };
enum class NamingCall { kLock, kGetInfo, kGetTokenInfo };

struct FirstMeetingRow {
    const char *name;
    FirstMeeting meeting;
    NamingCall call;
};

// A listing's call on the slot; a slot it reports without its token answers
// as one without a device.
KvResult Describe(uint32_t slot, NamingCall call)
{
    if (call == NamingCall::kGetInfo) {
        BlkSlotInfoTag info;
        memset(&info, 0, sizeof(info));
        const KvResult rc = SlotGetInfo(slot, &info);
        return rc == KV_OK && !(info.u4Flags & KV_SLOT_IN_USE) ? KV_ERR_SLOT_BAD_SLOT : rc;
    }
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    return SlotGetTokenInfo(slot, &info);
}

class SlotFirstMeeting : public SlotFrame, public ::testing::WithParamInterface<FirstMeetingRow> {};

TEST_P(SlotFirstMeeting, TheListAnswersWhileTheHoldLastsAndACallThatNamesTheSlotAttachesIt)
{
    const FirstMeetingRow row = GetParam();
    const bool meanwhile = row.meeting == FirstMeeting::kPluggedMeanwhile;
    if (!meanwhile)
        Token();
    // The holder locks the token of the slot it is not told.
    Channel fromChild, toChild;
    pid_t pid = Spawn([&] {
        const uint32_t other = toChild.Get();
        std::vector<uint32_t> ids;
        if (SlotLibInit() == KV_OK)
            ids = List();
        uint32_t held = 0;
        for (uint32_t id : ids)
            if (id != other && SlotLock(id) == KV_OK)
                held = id;
        fromChild.Put(held);
        toChild.Get();
        SlotUnlock(held);
        SlotLibFinal();
    });
    ASSERT_EQ(KV_OK, SlotLibInit());
    uint32_t other = 0;
    if (meanwhile) {
        Token();
        const std::vector<uint32_t> ids = List();
        ASSERT_EQ(1u, ids.size());
        other = ids[0];
        Token();
    }
    toChild.Put(other);
    const uint32_t held = fromChild.Get();
    ASSERT_NE(0u, held);
    ASSERT_NE(0xDEADBEEFu, held);
    if (!meanwhile)
        Token();

    auto start = Clock::now();
    std::future<std::vector<uint32_t>> listed = std::async(std::launch::async, [this] { return List(); });
    bool answered = listed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    printf("the list answered after %lld ms\n", (long long)MsSince(start));
    EXPECT_TRUE(answered) << "the list waits for the other process's hold";
    if (!answered) {
        toChild.Put(1);
        listed.get();
        EXPECT_EQ(0, Reap(pid));
        return;
    }
    const std::vector<uint32_t> ids = listed.get();
    ASSERT_EQ(1u, ids.size()) << "the list, while the hold lasts";
    EXPECT_NE(held, ids[0]);

    if (row.call == NamingCall::kLock) {
        start = Clock::now();
        EXPECT_EQ(KV_ERR_SLOT_LOCK_TIMEOUT, SlotLockTimeout(held, 300)) << "a lock of the held token's slot";
        const int64_t waited = MsSince(start);
        EXPECT_GE(waited, 280);
        EXPECT_LT(waited, 2000);
        toChild.Put(1);
        EXPECT_EQ(KV_OK, SlotLock(held)) << "a lock of the held token's slot, once the hold ends";
        EXPECT_EQ(KV_OK, SlotUnlock(held));
        EXPECT_EQ(0, Reap(pid));
    } else {
        // The holder keeps the token until the call answered.
        std::future<KvResult> described =
            std::async(std::launch::async, [held, &row] { return Describe(held, row.call); });
        answered = described.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the call on the held token's slot waits for the other process's hold";
        toChild.Put(1);
        EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, described.get()) << "the held token's slot, while the hold lasts";
        EXPECT_EQ(0, Reap(pid));
        EXPECT_EQ(KV_OK, Describe(held, row.call)) << "the held token's slot, once the hold ended";
    }
    EXPECT_EQ(2u, List().size());
}

const FirstMeetingRow kSlotFirstMeetingRows[] = {
    {"PluggedMeanwhile", FirstMeeting::kPluggedMeanwhile, NamingCall::kLock},
    {"AtStart", FirstMeeting::kAtStart, NamingCall::kLock},
    {"PluggedMeanwhileSlotInfo", FirstMeeting::kPluggedMeanwhile, NamingCall::kGetInfo},
    {"AtStartSlotInfo", FirstMeeting::kAtStart, NamingCall::kGetInfo},
    {"PluggedMeanwhileTokenInfo", FirstMeeting::kPluggedMeanwhile, NamingCall::kGetTokenInfo},
    {"AtStartTokenInfo", FirstMeeting::kAtStart, NamingCall::kGetTokenInfo},
};

INSTANTIATE_TEST_SUITE_P(HeldBeforeItIsMet, SlotFirstMeeting, ::testing::ValuesIn(kSlotFirstMeetingRows),
                         [](const ::testing::TestParamInfo<FirstMeetingRow> &info) {
                             return std::string(info.param.name);
                         });

struct InFlight {
    std::atomic<int32_t> now;
    std::atomic<int32_t> overlaps;
    std::atomic<int32_t> calls;
};

TEST_F(SlotFrame, CallsOnOneSlotNeverOverlapAcrossThreadsAndProcesses)
{
    Token();
    auto *shared = static_cast<InFlight *>(
        mmap(nullptr, sizeof(InFlight), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(shared));
    new (shared) InFlight{};
    recdrv::SetRecording(false);
    recdrv::OnDrvGetTokenInfo([shared](uint32_t, BlkTokenInfoTag *) {
        if (shared->now.fetch_add(1) != 0)
            shared->overlaps.fetch_add(1);
        shared->calls.fetch_add(1);
        usleep(50);
        shared->now.fetch_sub(1);
        return KvResult(KV_OK);
    });
    constexpr int kThreads = 8, kCalls = 40;
    Channel ready, go;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p)
        children.push_back(Spawn([&] {
            std::vector<uint32_t> ids;
            if (SlotLibInit() == KV_OK)
                ids = List();
            ready.Put(ids.size() == 1 ? ids[0] : 0);
            go.Get();
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < kCalls; ++i) {
                        BlkTokenInfoTag info = {};
                        info.u4Size = KV_TOKEN_INFO_SIZE;
                        if (SlotGetTokenInfo(ids[0], &info) != KV_OK)
                            ++failures;
                    }
                });
            for (auto &t : threads)
                t.join();
            SlotLibFinal();
            _exit(failures ? 1 : 0);
        }));
    uint32_t first = ready.Get(), second = ready.Get();
    EXPECT_NE(0u, first);
    EXPECT_EQ(first, second);
    go.Put(1);
    go.Put(1);
    for (pid_t pid : children)
        EXPECT_EQ(0, Reap(pid));
    EXPECT_EQ(2 * kThreads * kCalls, shared->calls.load());
    EXPECT_EQ(0, shared->overlaps.load());
    munmap(shared, sizeof(InFlight));
}

} // namespace
