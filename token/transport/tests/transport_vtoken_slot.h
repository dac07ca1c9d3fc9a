// One HID device of a token service on the device transport's slot layer: a
// filter that finds only the service's devices under a product id of this
// process (names of locks and tables stay private to the test), the slot
// found and opened, the device's trace read back, and the slot layer ended
// after the test.
#pragma once

#include "transport/devslot.h"
#include "kv_build_settings.h"
#include "model/bytes.h"
#include "test_bytes.h"
#include "vtoken_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vtslot {

using vt::H;

class ServiceSlotTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice());
        SetUpTest();
    }
    void TearDown() override
    {
        TearDownTest();
        if (started_) {
            CloseSlot();
            EXPECT_EQ(0u, DevSlotFinal());
        }
        vt::VtokenTest::TearDown();
    }
    // The device and what a shared fixture keeps for every test; then what
    // the test's own fixture adds, and takes down first.
    virtual void SetUpDevice() {}
    virtual void SetUpTest() {}
    virtual void TearDownTest() {}
    // What a test opened on the slot, closed before the slot layer ends.
    virtual void CloseSlot() {}

    // tag tells the test programs apart, a counter the tests of one program.
    void UseFilter(uint32_t tag)
    {
        static uint32_t sequence = 0;
        filter_.productId = ((uint32_t)getpid() << 8) ^ (tag + sequence++);
        filter_.transportMask = KV_TRANSPORT_HID;
        filter_.allow[kListHid].count = 1;
        filter_.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
    }
    // The slot layer started on the filter and its one slot found.
    void FindSlot()
    {
        ASSERT_EQ(0u, DevSlotInit(&filter_));
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
    }
    void OpenSlot()
    {
        ASSERT_NO_FATAL_FAILURE(FindSlot());
        ASSERT_EQ(0u, DevSlotOpen(slot_, 1));
    }

    // A type-1 card with the test's PINs (user 12345678, SO Admin1234), under
    // serial when one is given.
    void NewType1Card() { id_ = Create("kind=hid1 pid=0xD022 card=type1"); }
    void SetPins(const std::string &serial = "")
    {
        Card("set user_pin=12345678 so_pin=Admin1234 pins_reset=1" +
             (serial.empty() ? "" : " serial=" + serial));
    }

    std::string Id() const { return std::to_string(id_); }
    std::string IdArg() const { return "id=" + Id(); }
    std::vector<std::string> Card(const std::string &args) { return Ok("card id=" + Id() + " op=" + args); }
    // The value of key= in the card's status lines.
    std::string Status(const std::string &key)
    {
        for (const auto &line : Card("status"))
            if (line.compare(0, key.size() + 1, key + "=") == 0)
                return line.substr(key.size() + 1);
        return "";
    }
    std::vector<std::string> Trace(const std::string &what)
    {
        return Ok("trace " + IdArg() + " what=" + what);
    }
    void ClearTrace() { Ok("clear-trace " + IdArg()); }
    // The commands as the card saw them (inner commands of wrapped ones included).
    std::vector<vt::Bytes> Sent()
    {
        std::vector<vt::Bytes> out;
        for (const std::string &line : Trace("commands")) {
            vt::Bytes b;
            if (vt::FromHex(line.substr(0, line.find(' ')), b))
                out.push_back(b);
        }
        return out;
    }
    std::vector<vt::Bytes> SentWithHead(const vt::Bytes &head)
    {
        std::vector<vt::Bytes> out;
        for (const vt::Bytes &c : Sent())
            if (c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin()))
                out.push_back(c);
        return out;
    }

    DeviceFilterBlock filter_ = {};
    uint32_t id_ = 0, slot_ = 0;
    bool started_ = false;
};

} // namespace vtslot
