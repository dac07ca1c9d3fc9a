// The slot table over the real HID transport and the virtual token: slot ids
// shared by processes, a replug at another port, and the slot lock passing
// from a killed holder to a waiter.
#include "transport/devslot.h"
#include "kv_build_settings.h"
#include "transport_child_process.h"
#include "vtoken_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using child::Channel;
using child::Reap;
using child::Spawn;

class SlotTableVtokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        static uint32_t sequence = 0;
        filter_.productId = ((uint32_t)getpid() << 8) ^ (0x69000000u + sequence++);
        filter_.transportMask = KV_TRANSPORT_HID;
        filter_.allow[kListHid].count = 1;
        filter_.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
    }

    // Starts the slot layer and lists the slots opened by the enumeration
    // (ids in ascending order of registration); 0 entries on failure.
    std::vector<uint32_t> StartSlots()
    {
        uint32_t ids[32], count = 32;
        if (DevSlotInit(&filter_) != 0 || DevSlotEnumerate(ids, &count) != 0)
            return {};
        return std::vector<uint32_t>(ids, ids + count);
    }

    static uint32_t SlotAtPorts(const char *location)
    {
        for (uint32_t slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
            DeviceSlotRecord *rec = nullptr;
            DevSlotGetRecords(slot, nullptr, &rec);
            if (rec && (rec->flags & KV_SLOT_IN_USE) && strstr(rec->name, location))
                return slot;
        }
        return 0;
    }

    // The token's answer to one command, as a result: 0 or a card status,
    // never a transport failure, while the connection works.
    static KvResult Exchange(uint32_t slot)
    {
        static const uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        uint8_t answer[256];
        uint32_t len = sizeof(answer);
        return DevSlotTransmit(slot, kTransmitPlain, getChallenge, sizeof(getChallenge), answer, &len);
    }

    DeviceFilterBlock filter_ = {};
};

TEST_F(SlotTableVtokenTest, ProcessesAgreeOnSlotIdsAndAReplugMovesTheToken)
{
    uint32_t first = Create("kind=hid2 pid=" + std::to_string(0xC10F) + " ports=2");
    Channel fromHolder, toHolder, fromSecond;
    pid_t holder = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromHolder.Put(ids.size() == 1 ? ids[0] : 0);
        toHolder.Get();
        DevSlotFinal();
    });
    ASSERT_EQ(1u, fromHolder.Get());

    Create("kind=hid2 pid=" + std::to_string(0xC10F) + " ports=1");
    pid_t second = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromSecond.Put((uint32_t)ids.size());
        fromSecond.Put(SlotAtPorts("Location_2#"));
        fromSecond.Put(SlotAtPorts("Location_1#"));
        DevSlotFinal();
    });
    EXPECT_EQ(2u, fromSecond.Get());
    EXPECT_EQ(1u, fromSecond.Get());
    EXPECT_EQ(2u, fromSecond.Get());
    EXPECT_EQ(0, Reap(second));

    // In this process: the token at port 2 moves to port 4.
    ASSERT_EQ(2u, StartSlots().size());
    Ok("replug id=" + std::to_string(first) + " ports=4");
    uint32_t fresh[32], freshCount = 32;
    ASSERT_EQ(0u, DevSlotEnumerate(fresh, &freshCount));
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(3u, fresh[0]);
    EXPECT_EQ(3u, SlotAtPorts("Location_4#"));

    uint32_t removed[32], removedCount = 32;
    freshCount = 32;
    ASSERT_EQ(0u, DevSlotRefresh(removed, &removedCount, fresh, &freshCount));
    ASSERT_EQ(1u, removedCount);
    EXPECT_EQ(1u, removed[0]);
    EXPECT_EQ(0u, freshCount);
    const struct {
        uint32_t slot, state;
    } states[] = {{1, KV_SLOT_STATE_ABSENT}, {2, KV_SLOT_STATE_PRESENT}, {3, KV_SLOT_STATE_PRESENT}};
    for (auto s : states) {
        uint32_t state = 0;
        ASSERT_EQ(0u, DevSlotGetState(s.slot, &state));
        EXPECT_EQ(s.state, state) << s.slot;
    }
    EXPECT_EQ(0u, DevSlotFinal());

    toHolder.Put(1);
    EXPECT_EQ(0, Reap(holder));
}

TEST_F(SlotTableVtokenTest, SlotLockTimesOutAndPassesOnWhenTheHolderIsKilled)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    Channel fromHolder, fromWaiter, toWaiter;
    pid_t holder = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromHolder.Put(ids.size() == 1 ? DevSlotLock(ids[0], KV_WAIT_INFINITE) : 0xFFFFFFFFu);
        pause();
    });
    ASSERT_EQ(0u, fromHolder.Get());
    pid_t waiter = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        bool ok = ids.size() == 1;
        fromWaiter.Put(ok ? DevSlotLock(ids[0], 100) : 0xFFFFFFFFu);
        toWaiter.Get();
        fromWaiter.Put(ok ? DevSlotLock(ids[0], 5000) : 0xFFFFFFFFu);
        DevSlotFinal();
    });
    EXPECT_EQ(0xE060000Bu, fromWaiter.Get());
    kill(holder, SIGKILL);
    Reap(holder);
    toWaiter.Put(1);
    EXPECT_EQ(0u, fromWaiter.Get());
    EXPECT_EQ(0, Reap(waiter));
}

// A child forked from a process that started the slot layer starts afresh:
// it finds the token again through a connection of its own, and the slot
// lock its parent holds is held for it as well. The parent goes on unharmed.
TEST_F(SlotTableVtokenTest, AForkedChildStartsAfreshAndItsParentGoesOn)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    ASSERT_EQ(0u, DevSlotLock(ids[0], 0));
    KvResult answer = Exchange(ids[0]);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;

    Channel fromChild;
    pid_t kid = Spawn([&] {
        std::vector<uint32_t> own = StartSlots();
        fromChild.Put(own.size() == 1 ? own[0] : 0);
        fromChild.Put(own.size() == 1 ? DevSlotLock(own[0], 100) : 0xFFFFFFFFu);
        fromChild.Put(own.size() == 1 ? Exchange(own[0]) : 0xFFFFFFFFu);
        fromChild.Put(DevSlotFinal());
    });
    EXPECT_EQ(ids[0], fromChild.Get());
    EXPECT_EQ(0xE060000Bu, fromChild.Get());
    EXPECT_EQ(answer, fromChild.Get());
    EXPECT_EQ(0u, fromChild.Get());
    EXPECT_EQ(0, Reap(kid));

    EXPECT_EQ(answer, Exchange(ids[0]));
    EXPECT_EQ(0u, DevSlotUnlock(ids[0]));
    EXPECT_EQ(0u, DevSlotFinal());
}

} // namespace
