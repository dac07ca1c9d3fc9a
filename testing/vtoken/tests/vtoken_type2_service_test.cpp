// The type-2 card behind a whole virtual token: HID type-2 transport through
// the stand-in library, the card file across a service restart.
#include "host_helpers.h"
#include "type2_host.h"
#include "usb_session.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

class Type2ServiceTest : public VtokenTest
{
  protected:
    Bytes Ask(libusb_device_handle *h, const Bytes &apdu)
    {
        EXPECT_EQ(Hid2Send(h, apdu), 0);
        return Hid2Collect(h);
    }
};

TEST_F(Type2ServiceTest, CardAnswersOverHid2AndKeepsItsStateAcrossRestarts)
{
    std::string file = service_->Folder() + "/type2.card";
    Create("kind=hid2 card=type2 cardfile=" + file);
    {
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        EXPECT_EQ(Ask(open.handle, Ext(0x02, Text("persisted label"))), SwOnly(0x9000));
        Bytes info = Ask(open.handle, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
        ASSERT_EQ(info.size(), 290u);
        EXPECT_EQ(Bytes(info.end() - 2, info.end()), SwOnly(0x9000));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[132])), "persisted label");
        EXPECT_EQ(Ask(open.handle, Tlv(0xD0, Text("serial"))), SwOnly(0x6982)) << "an S command sent plain";
        EXPECT_EQ(Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}).size(), 10u);
    }
    service_->Stop();
    ASSERT_TRUE(service_->Start());
    Create("kind=hid2 card=type2 cardfile=" + file);
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    Bytes info = Ask(open.handle, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(info.size(), 290u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[132])), "persisted label");
}

} // namespace
} // namespace vt
