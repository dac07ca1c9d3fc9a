// The stand-in USB library against the service: hot-plug notices, device
// identity and descriptors, claims across processes, departure, references.
#include "usb_session.h"
#include "vtoken_fixture.h"
#include "kv_build_settings.h"
#include "wire/wire.h"

#include <chrono>
#include <set>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vt {
namespace {

class UsbTest : public VtokenTest {};

// Three tokens are made but one is not plugged in, so exactly two arrivals are due, and they must
// be there as soon as the session has registered its callback.
TEST_F(UsbTest, EnumerateReportsAttachedDevicesBeforeRegistrationReturns)
{
    Create("kind=hid2");
    Create("kind=ccid");
    Create("kind=msd1 plug=0");
    UsbSession usb;
    ASSERT_EQ(usb.initResult, 0);
    ASSERT_EQ(usb.registerResult, 0);
    ASSERT_EQ(usb.notices.size(), 2u);
    // Created without bus= and ports=, the devices are on the service's bus,
    // each with a port path of its own.
    std::set<std::vector<uint8_t>> paths;
    for (const auto &n : usb.notices) {
        EXPECT_EQ(n.event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        // The callback has to run on the registering thread, not on one of the library's own.
        EXPECT_EQ(n.thread, std::this_thread::get_id());
        EXPECT_EQ(libusb_get_bus_number(n.device), libusb_get_bus_number(usb.notices[0].device));
        uint8_t ports[8];
        int depth = libusb_get_port_numbers(n.device, ports, 8);
        ASSERT_GT(depth, 0);
        // A set, so two devices sharing a port path would show up as a missing entry.
        paths.insert(std::vector<uint8_t>(ports, ports + depth));
    }
    EXPECT_EQ(paths, (std::set<std::vector<uint8_t>>{{1}, {2}}));
}

// Each token gets its own port from 1 to 33. The set of pointers catches a device reported twice
// in place of another, which the plain count would miss.
TEST_F(UsbTest, ThirtyThreeTokensAreAllReported)
{
    for (int i = 1; i <= 33; ++i)
        Create("kind=hid2 ports=" + std::to_string(i));
    UsbSession usb;
    EXPECT_EQ(usb.notices.size(), 33u);
    std::set<libusb_device *> distinct(usb.attached.begin(), usb.attached.end());
    EXPECT_EQ(distinct.size(), 33u);
}

TEST_F(UsbTest, LaterPlugsArriveOnlyInsideTheEventCallAndDepartureKeepsThePointer)
{
    UsbSession usb;
    ASSERT_EQ(usb.registerResult, 0);
    EXPECT_TRUE(usb.notices.empty());
    uint32_t id = Create("kind=hid1");
    // Gives a notice that wrongly comes from outside the event call time to show up before the
    // list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(usb.notices.empty()) << "a notice arrived outside the event call";
    usb.Pump();
    ASSERT_EQ(usb.notices.size(), 1u);
    libusb_device *arrived = usb.notices[0].device;
    EXPECT_EQ(usb.notices[0].event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);

    Ok("unplug id=" + std::to_string(id));
    usb.Pump();
    ASSERT_EQ(usb.notices.size(), 2u);
    EXPECT_EQ(usb.notices[1].event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    // The departure must carry the same pointer as the arrival, since that is how a caller finds
    // the device it knows.
    EXPECT_EQ(usb.notices[1].device, arrived);
    EXPECT_EQ(usb.notices[1].thread, std::this_thread::get_id());
    EXPECT_EQ(Counter("refs"), 0);
}

// Three notices are due in a fixed order: the first arrival, the departure of the old pointer,
// then an arrival with the new path. Departure first means that a caller never holds both at once.
TEST_F(UsbTest, ReplugAtAnotherPortIsANewDevice)
{
    uint32_t id = Create("kind=hid2 ports=1.4");
    UsbSession usb;
    libusb_device *first = usb.Only();
    ASSERT_NE(first, nullptr);
    Ok("replug id=" + std::to_string(id) + " ports=2");
    usb.Pump();
    ASSERT_EQ(usb.notices.size(), 3u);
    EXPECT_EQ(usb.notices[1].event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    EXPECT_EQ(usb.notices[1].device, first);
    EXPECT_EQ(usb.notices[2].event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    uint8_t ports[32];
    // The return value is the depth of the path: ports=2 is one level deep, where 1.4 was two.
    ASSERT_EQ(libusb_get_port_numbers(usb.notices[2].device, ports, 32), 1);
    EXPECT_EQ(ports[0], 2);
}

// Bit 7 of the address marks an endpoint towards the host, so 0x81 is IN 1 and 0x01 is OUT 1.
// Attributes 2 mean bulk and 3 interrupt.
struct EndpointWant {
    uint8_t address;
    uint8_t attributes;
};
// Class 3 is HID, 8 is mass storage and 0x0B is smart card.
struct InterfaceWant {
    uint8_t number;
    uint8_t cls;
    std::vector<EndpointWant> endpoints;
};
// pid is the product ID the device must report: the one given in create, or else the default for
// that kind.
struct DescriptorCase {
    const char *create;
    uint16_t pid;
    std::vector<InterfaceWant> interfaces;
};

// Every turn makes one token, checks it and removes it again, so that Only() finds a single device
// next time.
TEST_F(UsbTest, DescriptorsMatchEveryTokenLayout)
{
    const DescriptorCase cases[] = {
        {"kind=hid2", 0xC10F, {{0, 3, {{0x81, 3}}}}},
        {"kind=hid1 pid=0x0123", 0x0123, {{0, 3, {{0x81, 3}}}}},
        {"kind=ccid", 0x0002, {{0, 0x0B, {{0x01, 2}, {0x82, 2}, {0x83, 3}}}}},
        {"kind=msd1", 0x0003, {{0, 8, {{0x01, 2}, {0x82, 2}}}}},
        {"kind=hidpair pid=0xFD02", 0xFD02, {{0, 3, {{0x81, 3}}}, {1, 3, {{0x82, 3}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.create);
        uint32_t id = Create(std::string(c.create) + " bus=3 ports=1.4");
        UsbSession usb;
        libusb_device *dev = usb.Only();
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.idVendor, KV_MAKER_VENDOR_ID);
        EXPECT_EQ(d.idProduct, c.pid);
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_EQ(libusb_get_bus_number(dev), 3);
        uint8_t ports[32];
        ASSERT_EQ(libusb_get_port_numbers(dev, ports, 32), 2);
        EXPECT_EQ(ports[0], 1);
        EXPECT_EQ(ports[1], 4);
        uint8_t tooSmall[1];
        // The path 1.4 needs two bytes, so a buffer of one must be refused and not filled with
        // half a path.
        EXPECT_EQ(libusb_get_port_numbers(dev, tooSmall, 1), LIBUSB_ERROR_OVERFLOW);

        libusb_config_descriptor *config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0);
        // The counts are asserted before the loops, because the loops index the library's arrays
        // by the expected sizes.
        ASSERT_EQ(config->bNumInterfaces, c.interfaces.size());
        for (size_t i = 0; i < c.interfaces.size(); ++i) {
            ASSERT_GE(config->interface[i].num_altsetting, 1);
            const libusb_interface_descriptor &alt = config->interface[i].altsetting[0];
            EXPECT_EQ(alt.bInterfaceNumber, c.interfaces[i].number);
            EXPECT_EQ(alt.bInterfaceClass, c.interfaces[i].cls);
            ASSERT_EQ(alt.bNumEndpoints, c.interfaces[i].endpoints.size());
            for (size_t j = 0; j < c.interfaces[i].endpoints.size(); ++j) {
                EXPECT_EQ(alt.endpoint[j].bEndpointAddress, c.interfaces[i].endpoints[j].address);
                EXPECT_EQ(alt.endpoint[j].bmAttributes, c.interfaces[i].endpoints[j].attributes);
            }
        }
        libusb_free_config_descriptor(config);
        libusb_config_descriptor *none = nullptr;
        // With one configuration, 0 is the only valid index.
        EXPECT_EQ(libusb_get_config_descriptor(dev, 1, &none), LIBUSB_ERROR_NOT_FOUND);
        Ok("remove id=" + std::to_string(id));
    }
}

// A child process claims the interface and is then killed, which shows that a claim is exclusive
// between processes and ends with its holder.
TEST_F(UsbTest, ClaimOfAnotherProcessIsBusyUntilThatProcessDies)
{
    Create("kind=ccid");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The fork comes before this process opens its USB session, so each side has a connection of
    // its own and the child inherits none.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UsbSession usb;
        OpenInterface held(usb.Only(), 0);
        char byte = held.Ready() ? 'y' : 'n';
        // The child leaves with _exit so that it does not run the test framework's and the
        // fixture's clean-up a second time.
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child reports its claim; without this wait the parent could claim first.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    UsbSession usb;
    OpenInterface second(usb.Only(), 0);
    // Opening is shared between processes; only the claim is exclusive.
    EXPECT_EQ(second.openResult, 0);
    EXPECT_EQ(second.claimResult, LIBUSB_ERROR_BUSY);

    // SIGKILL lets no destructor run in the child, so the claim can only be dropped by the service
    // noticing that the process is gone.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    int claim = LIBUSB_ERROR_BUSY;
    // The service notices the death in its own time, so the claim is tried again for about a
    // second, 500 times 2 ms. An answer other than busy ends the loop at once.
    for (int i = 0; i < 500 && claim == LIBUSB_ERROR_BUSY; ++i) {
        claim = libusb_claim_interface(second.handle, 0);
        if (claim == LIBUSB_ERROR_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(claim, 0);
    close(ready[0]);
    close(ready[1]);
}

// Events are not pumped until the handle is closed, so the errors must come from the calls
// themselves and not from a delivered departure notice.
TEST_F(UsbTest, AfterUnplugOpenAndTransfersReportNoDevice)
{
    uint32_t id = Create("kind=hid2");
    UsbSession usb;
    libusb_device *dev = usb.Only();
    ASSERT_NE(dev, nullptr);
    libusb_ref_device(dev); // kept like a device object outliving its table row
    {
        OpenInterface open(dev, 0);
        ASSERT_TRUE(open.Ready());
        Ok("unplug id=" + std::to_string(id));
        unsigned char report[64] = {0x21};
        // A HID SET_REPORT, and below it the matching GET_REPORT. In 0x0321 the high byte 3 means
        // a feature report and the low byte is its ID, which also leads the buffer.
        EXPECT_EQ(libusb_control_transfer(open.handle, 0x21, 9, 0x0321, 0, report, 64, 100),
                  LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(libusb_control_transfer(open.handle, 0xA1, 1, 0x0321, 0, report, 64, 100),
                  LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(libusb_claim_interface(open.handle, 0), LIBUSB_ERROR_NO_DEVICE);
        libusb_device_handle *again = nullptr;
        EXPECT_EQ(libusb_open(dev, &again), LIBUSB_ERROR_NO_DEVICE);
    }
    usb.Pump();
    EXPECT_TRUE(usb.attached.empty());
    // The library has let go of the device with the notice; what remains is the reference taken at
    // the top of the test.
    EXPECT_EQ(Counter("refs"), 1);
    libusb_unref_device(dev);
    EXPECT_EQ(Counter("refs"), 0);
    EXPECT_EQ(Counter("handles"), 0);
    EXPECT_EQ(Counter("claims"), 0);
}

TEST_F(UsbTest, DeviceOutlivesLibraryExit)
{
    Create("kind=hid2");
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device *kept = nullptr;
    // Takes a reference of its own, because the pointer is used after the library is shut down.
    // Returning 0 keeps the callback registered.
    auto keep = [](libusb_context *, libusb_device *d, libusb_hotplug_event, void *out) {
        *static_cast<libusb_device **>(out) = libusb_ref_device(d);
        return 0;
    };
    libusb_hotplug_callback_handle h;
    // 3 asks for arrivals and departures, 1 for reporting devices already attached, and each -1
    // matches any value. Because of that flag kept is set before the call returns.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, 3, 1, -1, -1, -1, keep, &kept, &h), 0);
    ASSERT_NE(kept, nullptr);
    libusb_exit(ctx);
    libusb_device_descriptor d;
    EXPECT_EQ(libusb_get_device_descriptor(kept, &d), 0); // still a valid object
    libusb_unref_device(kept);                            // the last reference frees it
}

TEST_F(UsbTest, KernelDriverMustBeDetachedBeforeClaimAndStaysDetached)
{
    Create("kind=hidpair kernel=1");
    UsbSession usb;
    // OpenInterface opens the handle but cannot claim, since a kernel driver holds the interface.
    // The handle stays usable for the calls below.
    OpenInterface first(usb.Only(), 1);
    EXPECT_EQ(first.claimResult, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_kernel_driver_active(first.handle, 0), 1);
    EXPECT_EQ(libusb_kernel_driver_active(first.handle, 1), 1);
    EXPECT_EQ(libusb_detach_kernel_driver(first.handle, 1), 0);
    EXPECT_EQ(libusb_kernel_driver_active(first.handle, 1), 0);
    // The driver is already gone, so a second detach finds nothing.
    EXPECT_EQ(libusb_detach_kernel_driver(first.handle, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(first.handle, 1), 0);
    EXPECT_EQ(libusb_kernel_driver_active(first.handle, 7), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(first.handle);
    // Closed by hand above, so the pointer is cleared to keep the destructor from closing it
    // again.
    first.handle = nullptr;

    OpenInterface second(usb.Only(), 1);
    EXPECT_TRUE(second.Ready()) << "a detached driver is detached for every process";
    // Detaching works per interface: interface 0 was left alone and still has its driver.
    EXPECT_EQ(libusb_kernel_driver_active(second.handle, 0), 1);
}

TEST_F(UsbTest, InjectedOpenFailuresAndHeldClaims)
{
    uint32_t id = Create("kind=ccid");
    std::string dev = "id=" + std::to_string(id);
    // The fault is used up by the first two opens, so the third one succeeds.
    Ok("fault " + dev + " name=open_fail count=2");
    UsbSession usb;
    libusb_device_handle *h = nullptr;
    EXPECT_NE(libusb_open(usb.Only(), &h), 0);
    EXPECT_NE(libusb_open(usb.Only(), &h), 0);
    ASSERT_EQ(libusb_open(usb.Only(), &h), 0);
    Ok("fault " + dev + " name=claim_held value=0");
    // Busy although no process has claimed the interface.
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    libusb_close(h);
    // Failed opens count too: two refused and one that worked.
    EXPECT_EQ(Counter("calls.open"), 3);
    EXPECT_EQ(Counter("calls.close"), 1);
}

TEST_F(UsbTest, CallsAreCountedPerFunction)
{
    Create("kind=hid2");
    {
        // The block ends the session, so that the exit and deregister calls are already counted
        // below.
        UsbSession usb;
        usb.Pump();
        usb.Pump();
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        libusb_release_interface(open.handle, 0);
    }
    EXPECT_EQ(Counter("calls.init"), 1);
    EXPECT_EQ(Counter("calls.exit"), 1);
    EXPECT_EQ(Counter("calls.hotplug_register_callback"), 1);
    EXPECT_EQ(Counter("calls.hotplug_deregister_callback"), 1);
    // One for each Pump. Checks answered from the shared notice page are included, because the
    // service adds them to its count.
    EXPECT_EQ(Counter("calls.handle_events_timeout_completed"), 2);
    EXPECT_EQ(Counter("calls.claim_interface"), 1);
    EXPECT_EQ(Counter("calls.release_interface"), 1);
    EXPECT_EQ(Counter("calls.ref_device"), 1);
    EXPECT_EQ(Counter("calls.unref_device"), 1);
    EXPECT_EQ(Counter("refs"), 0);
}

// A process tells the service only when its own count for a device goes from none to one or back;
// the changes in between stay inside the process.
TEST_F(UsbTest, ReferencesAreCountedInTheProcessAndTheServiceSeesEachHolder)
{
    Create("kind=hid2");
    UsbSession sessions[2]; // two clients, each holding the device once
    libusb_device *devices[2] = {sessions[0].Only(), sessions[1].Only()};
    ASSERT_NE(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);
    // The expected values are totals over both clients after the step.
    struct Step {
        int client;
        int delta; // libusb_ref_device or libusb_unref_device
        long long refs, refCalls, unrefCalls;
    };
    // Both clients start with one reference, hence refs 2 and two ref calls. Client 0 goes up to 3
    // and back to 1 with no change, then to 0, which gives refs 1 and the first unref call. The
    // last two steps return each client to the single reference it began with.
    const Step steps[] = {
        {0, 1, 2, 2, 0},  {0, 1, 2, 2, 0},  {0, -1, 2, 2, 0}, // more of a held device: nothing to tell
        {0, -1, 2, 2, 0}, {0, -1, 1, 2, 1},                   // client 0 holds none
        {1, -1, 0, 2, 2}, {1, 1, 1, 3, 2},  {0, 1, 2, 4, 2},  // each holds its own again
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.delta > 0)
            libusb_ref_device(devices[s.client]);
        else
            libusb_unref_device(devices[s.client]);
        EXPECT_EQ(Counter("refs"), s.refs);
        EXPECT_EQ(Counter("calls.ref_device"), s.refCalls);
        EXPECT_EQ(Counter("calls.unref_device"), s.unrefCalls);
    }
}

// Uses no fixture, so no service is started. Both a missing variable and a path that leads nowhere
// must make libusb_init fail.
TEST(UsbStandalone, InitFailsWithoutTheService)
{
    unsetenv("KV_VTOKEN_SOCKET");
    libusb_context *ctx = nullptr;
    EXPECT_NE(libusb_init(&ctx), 0);
    setenv("KV_VTOKEN_SOCKET", "/nonexistent/vtoken.sock", 1);
    EXPECT_NE(libusb_init(&ctx), 0);
    unsetenv("KV_VTOKEN_SOCKET");
}

} // namespace
} // namespace vt
