// A token service per test plus the three transports started against it,
// and small helpers to drive one exchange.
#pragma once

#include "transport/transport_internal.h"
#include "kv_build_settings.h"
#include "model/bytes.h"
#include "vtoken_fixture.h"

#include <string>
#include <vector>

namespace kvtest {

using vt::Bytes;

constexpr uint16_t kMakerVid = static_cast<uint16_t>(KV_MAKER_VENDOR_ID);

inline uint32_t VidPid(uint16_t vid, uint16_t pid) { return static_cast<uint32_t>(vid) << 16 | pid; }

// Lets through any product of the maker's vendor id, in each of the allow lists. TransportTest
// starts all three transports under the default mask.
inline DeviceFilterBlock MakerFilter(uint32_t mask = 7)
{
    DeviceFilterBlock f = {};
    f.transportMask = mask;
    for (auto &list : f.allow) {
        list.count = 1;
        list.ids[0] = VidPid(kMakerVid, KV_VIDPID_ANY);
    }
    return f;
}

// The result of one exchange. The data is also filled when the card answered with an error word,
// but not for transport errors.
struct Answer {
    KvResult rc;
    Bytes data;
};

// Sets the filter before it starts the three transports, and shuts down in reverse: handles, then
// transports, then the token service. Tests that close a handle themselves must also take it out
// of open_, or TearDown closes it twice.
class TransportTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        DeviceFilterBlock filter = MakerFilter();
        DevTransportSetFilter(&filter);
        const uint32_t types[3] = {KV_TRANSPORT_HID, KV_TRANSPORT_CCID, KV_TRANSPORT_MSD};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(DevTransportGetOps(types[i], &ops_[i]), KV_OK);
            ASSERT_EQ(ops_[i].Init(), KV_OK);
        }
    }

    void TearDown() override
    {
        for (auto &[handle, ops] : open_)
            ops->Close(handle);
        open_.clear();
        // The entries start out zeroed, so the check skips transports that a broken-off SetUp
        // never fetched.
        for (auto &ops : ops_)
            if (ops.Release)
                ops.Release();
        if (service_ && service_->Running()) {
            // Nothing may stay referenced or open once the transports stopped.
            EXPECT_EQ(Counter("refs"), 0);
            EXPECT_EQ(Counter("handles"), 0);
        }
        vt::VtokenTest::TearDown();
    }

    // The index follows the order of the types array in SetUp. Any value other than HID or CCID
    // falls through to mass storage.
    TransportOps &Ops(uint32_t type)
    {
        return ops_[type == KV_TRANSPORT_HID ? 0 : type == KV_TRANSPORT_CCID ? 1 : 2];
    }

    std::vector<std::string> Names(uint32_t type)
    {
        // The callback captures nothing, so it collects into the static names_. Clearing first
        // keeps names from an earlier call out of the result.
        names_.clear();
        EXPECT_EQ(Ops(type).Enumerate([](const char *name, const char *description, uint32_t, uint32_t) {
            EXPECT_EQ(description, nullptr);
            names_.push_back(name);
        }),
                  KV_OK);
        return names_;
    }

    // Opens the only interface of that transport (closed in TearDown).
    void *OpenOnly(uint32_t type, uint32_t tokenType)
    {
        auto names = Names(type);
        // More than one device of the same transport is an error here, so a test that goes through
        // several kinds has to remove the old device before it creates the next.
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1)
            return nullptr;
        void *handle = nullptr;
        EXPECT_EQ(Ops(type).Open(names[0].c_str(), tokenType, &handle), KV_OK);
        if (handle)
            open_.push_back({handle, &Ops(type)});
        return handle;
    }

    Answer Transmit(uint32_t type, void *handle, const Bytes &command, uint32_t mode = 0,
                    uint32_t capacity = 4096)
    {
        // The 16 extra bytes are a guard: the transport is told the capacity alone, and a changed
        // A5 behind it reveals an overrun. An empty command asks for the status instead.
        std::vector<uint8_t> buffer(capacity + 16, 0xA5);
        uint32_t length = capacity;
        Answer a;
        if (command.empty())
            a.rc = Ops(type).Status(handle, buffer.data(), &length);
        else
            a.rc = Ops(type).Transmit(handle, mode, command.data(), static_cast<uint32_t>(command.size()),
                                      buffer.data(), &length);
        for (uint32_t i = capacity; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xA5) << "written past the buffer at " << i;
        // The reported length may exceed the capacity, so the copy is capped to stay inside the
        // caller's part of the buffer.
        if (a.rc == KV_OK || (a.rc & 0xFFFF0000u) == KV_ERR_CARD_SW_BASE)
            a.data.assign(buffer.begin(), buffer.begin() + std::min(length, capacity));
        return a;
    }

    // Trace lines start with a direction letter and a separator, which are cut off; 'o' selects
    // the frames that the host wrote.
    std::vector<std::string> Frames(uint32_t id, char direction)
    {
        std::vector<std::string> out;
        for (const auto &line : control_->Trace(id, "frames"))
            if (!line.empty() && line[0] == direction)
                out.push_back(line.substr(2));
        return out;
    }

    TransportOps ops_[3] = {};
    std::vector<std::pair<void *, TransportOps *>> open_;
    static inline std::vector<std::string> names_;
};

inline Bytes Apdu(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// The time goes into the last four bytes in host order, so 100 ms ends in 64 00 00 00 on a
// little-endian machine.
inline Bytes WaitCommand(uint32_t ms)
{
    Bytes c = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    memcpy(&c[4], &ms, 4);
    return c;
}

} // namespace kvtest
