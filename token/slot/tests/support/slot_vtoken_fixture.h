// A Slot layer test on the virtual token: each test gets a token service of
// its own and a product code of its own (so the slot table, the slot mutexes
// and the dialog service are its own), the recording driver reset, and the
// callbacks recorded in delivery order.
#pragma once

#include "kvslot.h"
#include "recording_driver.h"
#include "transport/devslot.h"
#include "vtoken_fixture.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace slottest {

struct Event {
    uint32_t number, slot, value;
    bool operator==(const Event &o) const { return number == o.number && slot == o.slot && value == o.value; }
};

inline std::mutex g_eventMutex;
inline std::vector<Event> g_events;

template <uint32_t N> void Record(uint32_t slot, uint32_t value)
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_events.push_back({N, slot, value});
}

inline std::vector<Event> TakeEvents()
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    std::vector<Event> out;
    out.swap(g_events);
    return out;
}

// A fresh product code for every test of the process.
inline void UseOwnProductCode()
{
    static uint32_t sequence = 0;
    ProductProfile *profile = nullptr;
    ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile));
    uint32_t code = (uint32_t(getpid()) << 8) ^ (0x5A000000u + sequence++);
    profile->u4ProductCode = code;
    profile->blkDevSlotInit.productId = code;
}

// The identity a driver reports for the slot's token type.
inline void ReportTokenType(uint32_t slot, uint8_t *identity)
{
    uint32_t type = 0, size = sizeof(type);
    DevSlotGetProp(slot, kSlotPropTokenType, &type, &size);
    memcpy(identity + 4, &type, sizeof(type));
}

class SlotVtokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        UseOwnProductCode();
        recdrv::Reset();
        TakeEvents();
    }

    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        for (uint32_t n = 1; n <= 8; ++n)
            SlotRegDevEventCallback(n, 0, nullptr);
        DevSlotSetOpsProvider(nullptr);
        recdrv::Reset();
        vt::VtokenTest::TearDown();
    }

    // Tokens, each at a port of its own: a type-2 token, a type-1 token and
    // any other kind.
    uint32_t Token() { return Device("kind=hid2 pid=0xC10F"); }
    uint32_t Type1Token() { return Device("kind=hid1 pid=0x0001"); }
    uint32_t Device(const std::string &args) { return Create(args + " ports=" + std::to_string(++port_)); }
    uint32_t port_ = 0;

    std::vector<uint32_t> List(uint32_t flag = 1)
    {
        uint32_t ids[32], count = 32;
        KvResult rc = SlotList(flag, ids, &count);
        EXPECT_EQ(KV_OK, rc);
        return rc == KV_OK ? std::vector<uint32_t>(ids, ids + count) : std::vector<uint32_t>{};
    }

    // Starts the library and attaches the one token the test created.
    uint32_t StartWithOneSlot()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        std::vector<uint32_t> ids = List();
        EXPECT_EQ(1u, ids.size());
        return ids.empty() ? 0 : ids[0];
    }
};

} // namespace slottest
