// An asynchronous dialog waited on without a step function ends when the
// token of its slot is unplugged.
#include "dialog_fixture.h"
#include "kv_build_settings.h"
#include "transport/devslot.h"
#include "vtoken_fixture.h"

#include <chrono>
#include <future>

namespace {

class UnplugTest : public vt::VtokenTest {
protected:
    // The socket variable is set before the bridge starts, because the server that comes up with
    // it has to find the responder.
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        KvCommonLibInit();
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        // UiBridgeInit returns 1 even when Select fails, so the WaitReady below is the real proof
        // of a server. The product code becomes part of the service name, so a fresh one gives
        // this test its own service.
        ASSERT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE, dlgtest::FreshProductCode(), nullptr));
        ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
        // Differs between test processes: pid 0x1234 gives 0x6A123400.
        filter_.productId = (static_cast<uint32_t>(getpid()) << 8) ^ 0x6A000000u;
        filter_.transportMask = KV_TRANSPORT_HID;
        filter_.allow[kListHid].count = 1;
        filter_.allow[kListHid].ids[0] = static_cast<uint32_t>(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
    }
    // The bridge stops first, while the slot layer and the responder it uses still exist.
    void TearDown() override
    {
        UiBridgeStop();
        DevSlotFinal();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
        vt::VtokenTest::TearDown();
    }

    std::unique_ptr<dlg::ResponderControl> control_;
    DeviceFilterBlock filter_ = {};
};

TEST_F(UnplugTest, UnpluggingTheSlotsTokenEndsTheWaitAsCancelled)
{
    uint32_t token = Create("kind=hid2 pid=" + std::to_string(0xC10F) + " ports=3");
    // count goes in as the room in ids and comes back as the number found.
    uint32_t ids[32], count = 32;
    ASSERT_EQ(0u, DevSlotInit(&filter_));
    ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(1u, UiDeviceStillPresent(ids[0]));

    // Far more running answers than the test can use up, so the dialog cannot finish by itself.
    ASSERT_TRUE(control_->Script(dlg::Answer(1, UI_STATUS_DONE).Running(1000000)));
    BlkUiRequestCtxTag ctx = {};
    ctx.async = 1;
    ctx.slotId = ids[0];
    // launch::async forces a thread of its own; a deferred call would not start until get().
    auto wait = std::async(std::launch::async, [&] {
        BlkUiPinAnswerTag pin = {};
        return UiDlgVerifyPin(&ctx, 1, 0, &pin);
    });
    EXPECT_EQ(std::future_status::timeout, wait.wait_for(std::chrono::milliseconds(600)))
        << "ended while present";
    Ok("unplug id=" + std::to_string(token));
    ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(KV_ERR_UI_CANCELLED, wait.get());
    EXPECT_EQ(0u, UiDeviceStillPresent(ids[0]));
}

} // namespace
