// The device manager against the virtual token: allow and deny lists,
// interface names, hot-plug, opening, and references left behind.
#include "transport_fixture.h"
#include "usb_session.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace kvtest {
namespace {

using KvUsb::EffectiveAllowLists;

// Packs the ids from the front into a zeroed VidPidList, so List({}) has count 0. Nothing here
// checks the bound, so the caller must not pass more ids than the array in VidPidList holds.
VidPidList List(std::initializer_list<uint32_t> ids)
{
    VidPidList l = {};
    for (uint32_t id : ids)
        l.ids[l.count++] = id;
    return l;
}

// Copies just the first count entries, so a comparison does not depend on what lies behind them in
// the array.
std::vector<uint32_t> Ids(const VidPidList &l) { return std::vector<uint32_t>(l.ids, l.ids + l.count); }

// An id carries the vendor in its upper 16 bits and the product in its lower 16, and FFFF in a
// half is a wildcard. Deny entry 0x2B4CFFFF therefore removes 0x2B4C0001 and 0x2B4C0003 from the
// allow list and leaves 0x12340001. The survivors must keep their order, because the lists are
// compared as vectors.
TEST(TransportAllowList, DenyEntriesWildcardsAndTransportBits)
{
    struct Case {
        const char *what;
        uint32_t mask;
        VidPidList allow, deny;
        std::vector<uint32_t> hid; // effective HID list
    };
    const Case cases[] = {
        {"no deny", 1, List({0x2B4C0001, 0x2B4C0002}), List({}), {0x2B4C0001, 0x2B4C0002}},
        {"exact deny",
         1,
         List({0x2B4C0001, 0x2B4C0002, 0x12340001}),
         List({0x2B4C0002}),
         {0x2B4C0001, 0x12340001}},
        {"vendor deny", 1, List({0x2B4C0001, 0x12340001, 0x2B4C0003}), List({0x2B4CFFFF}), {0x12340001}},
        {"any vendor empties", 1, List({0x2B4C0001}), List({0xFFFF0001, 0x12340001}), {}},
        {"deny after empty ignored", 1, List({0x2B4C0001, 0x12340001}), List({0x12340001, 0xFFFFFFFF}), {}},
        {"transport bit clear", 2, List({0x2B4C0001}), List({}), {}},
        {"deny without match", 1, List({0x2B4C0001}), List({0x2B4C0009}), {0x2B4C0001}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The block starts zeroed and only the HID lists are filled. The HID list takes part when
        // bit 1 of the mask is set; with mask 2 it must come out empty although an id is allowed.
        DeviceFilterBlock f = {};
        f.transportMask = c.mask;
        f.allow[kListHid] = c.allow;
        f.deny[kListHid] = c.deny;
        VidPidList out[kListCount];
        EffectiveAllowLists(f, out);
        EXPECT_EQ(Ids(out[kListHid]), c.hid);
    }
}

TEST(TransportAllowList, WildcardMatchesAndInitRefusals)
{
    // The first entry stands for product 0005 of any vendor, the second for any product of vendor
    // 2B4C. 1111:0006 below fails both, the first by its product and the second by its vendor.
    VidPidList l = List({0xFFFF0005, 0x2B4CFFFF});
    EXPECT_TRUE(KvUsb::VidPidMatches(l, 0x1111, 0x0005));
    EXPECT_TRUE(KvUsb::VidPidMatches(l, 0x2B4C, 0x7777));
    EXPECT_FALSE(KvUsb::VidPidMatches(l, 0x1111, 0x0006));

    KvUsb::CKvUsbDeviceManagerOS manager;
    DeviceFilterBlock f = MakerFilter(0);
    EXPECT_EQ(manager.Init(f), KV_ERR_DEV_NOT_STARTED);
    f = MakerFilter(7);
    // One entry with vendor FFFF in every deny list must make Init refuse as well, so a filter
    // that leaves nothing to look for does not start the manager.
    for (auto &deny : f.deny)
        deny = List({0xFFFF0000});
    EXPECT_EQ(manager.Init(f), KV_ERR_DEV_NOT_STARTED);

    // Init was refused twice, so the manager has no devices to report. List must still reject room
    // for four objects, which shows that it checks the capacity itself and not the number of
    // devices found.
    KvUsb::IKvUsbDevice *few[4];
    uint32_t count = 4;
    EXPECT_EQ(manager.List(few, &count, KV_USB_CLASS_HID), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(manager.FindByName(""), nullptr);
}

class TransportManagerTest : public TransportTest {};

// The location packs the port path one byte per port and prints it in hex without the leading
// zero: ports 1.4 give 0x0104, printed as 104. The vendor, product and class digits are upper
// case, while the bus number is lower case.
TEST_F(TransportManagerTest, InterfaceNamesFollowBusPortsClassAndNumber)
{
    Create("kind=hid2 ports=1.4 bus=3");
    Create("kind=ccid ports=2 bus=1");
    Create("kind=msd1 ports=1.2.3.4.5.6.7 bus=12");
    Create("kind=hidpair ports=5 bus=1");
    Create("kind=hid1 vid=0x1234 ports=6"); // another vendor: not listed
    char hid[128], pair[128];
    snprintf(hid, sizeof(hid), "IOUSB#Vid_%04X&Pid_C10F#Bus_03#Location_104#Class=03,Interface=00",
             kMakerVid);
    snprintf(pair, sizeof(pair), "IOUSB#Vid_%04X&Pid_FD01#Bus_01#Location_5#Class=03,Interface=00",
             kMakerVid);
    // Collected in a set, so the order in which the HID devices are listed does not matter. The
    // hidpair token is expected under a single name, that of interface 00.
    std::set<std::string> hidNames;
    for (auto &n : Names(KV_TRANSPORT_HID))
        hidNames.insert(n);
    EXPECT_EQ(hidNames, (std::set<std::string>{hid, pair}));

    char ccid[128], msd[128];
    snprintf(ccid, sizeof(ccid), "IOUSB#Vid_%04X&Pid_0002#Bus_01#Location_2#Class=0B,Interface=00",
             kMakerVid);
    // Bus 12 prints as 0c. Seven ports fill seven bytes, 01 02 03 04 05 06 07, which is why a
    // location needs more than 32 bits.
    snprintf(msd, sizeof(msd), "IOUSB#Vid_%04X&Pid_0003#Bus_0c#Location_1020304050607#Class=08,Interface=00",
             kMakerVid);
    EXPECT_EQ(Names(KV_TRANSPORT_CCID), std::vector<std::string>{ccid});
    EXPECT_EQ(Names(KV_TRANSPORT_MSD), std::vector<std::string>{msd});
}

// An open handle belongs to one device object and not to a name. After a replug the name comes
// back unchanged, but it then stands for a new object, and the old handle has to keep reporting
// that its device is gone.
TEST_F(TransportManagerTest, ReplugKeepsTheNameAndPresenceFollowsTheDevice)
{
    uint32_t id = Create("kind=ccid ports=1.4");
    void *handle = OpenOnly(KV_TRANSPORT_CCID, 0);
    ASSERT_NE(handle, nullptr);
    std::string name = Names(KV_TRANSPORT_CCID)[0];
    EXPECT_EQ(Ops(KV_TRANSPORT_CCID).CheckPresent(handle), KV_OK);

    Ok("unplug id=" + std::to_string(id));
    EXPECT_TRUE(Names(KV_TRANSPORT_CCID).empty());
    EXPECT_EQ(Ops(KV_TRANSPORT_CCID).CheckPresent(handle), KV_ERR_DEV_NO_DEVICE);
    // Only a failure is required here, not a particular code; the exact code for a departed device
    // is checked through CheckPresent above.
    EXPECT_NE(Transmit(KV_TRANSPORT_CCID, handle, Apdu({0x00, 0xB0, 0, 0, 0})).rc, KV_OK);

    // The handle's departed object still holds its libusb device.
    EXPECT_EQ(Counter("refs"), 1);

    Ok("plug id=" + std::to_string(id));
    EXPECT_EQ(Names(KV_TRANSPORT_CCID), std::vector<std::string>{name});
    // One reference belongs to the departed object that the old handle keeps alive, the other to
    // the object made for the replugged device.
    EXPECT_EQ(Counter("refs"), 2);
    // The old handle holds the departed object, not the new one.
    EXPECT_EQ(Ops(KV_TRANSPORT_CCID).CheckPresent(handle), KV_ERR_DEV_NO_DEVICE);
}

// A device object against the stand-in library alone: the service's figure
// is 1 while the process holds a libusb reference on the device, 0 when not,
// negative when more were given back than taken.
class TransportDeviceObjectTest : public vt::VtokenTest {};

// Each case plays its letters on a fresh object and compares the figure after every AddRef and
// Release. In ASARR the first AddRef comes before any device is recorded, so the figure stays 0;
// the second raises it to 1, the next Release leaves it at 1 and the last brings it to 0.
TEST_F(TransportDeviceObjectTest, ReleaseGivesBackOnlyTheLibusbReferencesAddRefTook)
{
    struct Case {
        const char *what;
        const char *steps;           // A AddRef, S SetInfo, R Release; the last Release destroys the object
        std::vector<long long> refs; // the figure after each A and R
    };
    const Case cases[] = {
        {"record first", "SAARR", {1, 1, 1, 0}},
        {"referenced before the record", "ASARR", {0, 1, 1, 0}},
        {"only referenced before the record", "ASR", {0, 0}},
    };
    Create("kind=hid2");
    vt::UsbSession usb;
    libusb_device *device = usb.Only();
    ASSERT_NE(device, nullptr);
    // The list keeps the device even when a faulty object gives back more
    // than it took; the session's own reference goes.
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(usb.ctx, &list), 1);
    // Gives back the session's own reference, and the clear after it makes the session forget the
    // device, so that it is not given back a second time. The list's hold does not show in the
    // figure, which is why 0 is expected next.
    libusb_unref_device(device);
    usb.attached.clear();
    ASSERT_EQ(Counter("refs"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // There is no delete in this test: the last Release of a case destroys the object, so the
        // pointer must not be used after the loop.
        auto *object = new KvUsb::CKvUsbDeviceHid();
        UsbDeviceInfo info = {};
        info.device = device;
        std::vector<long long> seen;
        for (const char *step = c.steps; *step; ++step) {
            if (*step == 'S') {
                EXPECT_EQ(object->SetInfo(info), 1u);
                // SetInfo adds no entry to seen, so the five steps SAARR are compared with four
                // figures.
                continue;
            }
            if (*step == 'A')
                object->AddRef();
            else
                object->Release();
            seen.push_back(Counter("refs"));
        }
        EXPECT_EQ(seen, c.refs);
        // A figure of -2 makes this loop take two references, so one failing case does not shift
        // the numbers of the cases after it.
        for (long long n = Counter("refs"); n < 0; ++n) // the next case starts even
            libusb_ref_device(device);
    }
    // The second argument also drops the references the list holds, so this must come after the
    // last use of device.
    libusb_free_device_list(list, 1);
}

// The 33rd interface is left out without making the enumeration fail. Counting the distinct names
// as well shows that the 32 entries are different devices and not repeats.
TEST_F(TransportManagerTest, TableHoldsThirtyTwoInterfacesAndDropsTheRest)
{
    for (int i = 1; i <= 33; ++i)
        Create("kind=hid2 ports=2." + std::to_string(i));
    auto names = Names(KV_TRANSPORT_HID);
    EXPECT_EQ(names.size(), 32u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 32u);
}

// Opening the USB device is tried again after a failure, while a claim held by someone else is
// reported at once. The calls.open counter only grows, so each part works with the difference from
// a value read beforehand.
TEST_F(TransportManagerTest, OpenRetriesTheDeviceButNotTheClaim)
{
    uint32_t id = Create("kind=ccid");
    void *handle = OpenOnly(KV_TRANSPORT_CCID, 0);
    ASSERT_NE(handle, nullptr);
    Ok("rule id=" + std::to_string(id) + " prefix=00B0 pattern=3 sw=9000");

    long long opensBefore = Counter("calls.open");
    Ok("fault id=" + std::to_string(id) + " name=open_fail count=-1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Transmit(KV_TRANSPORT_CCID, handle, Apdu({0x00, 0xB0, 0, 0, 3})).rc, KV_ERR_DEV_OPEN);
    auto took = std::chrono::steady_clock::now() - start;
    // Eleven opens are the first attempt and ten repetitions. Ten pauses of 50 ms make 500 ms, and
    // the lower bound of 450 ms below leaves some margin.
    EXPECT_EQ(Counter("calls.open") - opensBefore, 11);
    EXPECT_GE(took, std::chrono::milliseconds(450));

    Ok("clear-faults id=" + std::to_string(id));
    // Three failures are within the ten repetitions, so the fourth open succeeds and the caller
    // sees no error.
    Ok("fault id=" + std::to_string(id) + " name=open_fail count=3");
    EXPECT_EQ(Transmit(KV_TRANSPORT_CCID, handle, Apdu({0x00, 0xB0, 0, 0, 3})).rc, KV_OK);

    Ok("fault id=" + std::to_string(id) + " name=claim_held value=0");
    opensBefore = Counter("calls.open");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Transmit(KV_TRANSPORT_CCID, handle, Apdu({0x00, 0xB0, 0, 0, 3})).rc, KV_ERR_DEV_OPEN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)); // no 50 ms retries
    EXPECT_EQ(Counter("calls.open") - opensBefore, 1);
    // The open itself worked and only the claim failed, so the USB handle must have been closed
    // again on that error path.
    EXPECT_EQ(Counter("handles"), 0);
}

// With a kernel driver bound to the interface, the exchange must work without help from the
// caller, and the driver is detached exactly once over the open and the transmit.
TEST_F(TransportManagerTest, OpenDetachesABoundKernelDriver)
{
    uint32_t id = Create("kind=ccid kernel=1");
    Ok("rule id=" + std::to_string(id) + " prefix=00B0 pattern=3 sw=9000");
    void *handle = OpenOnly(KV_TRANSPORT_CCID, 0);
    ASSERT_NE(handle, nullptr);
    Answer a = Transmit(KV_TRANSPORT_CCID, handle, Apdu({0x00, 0xB0, 0, 0, 3}));
    EXPECT_EQ(a.rc, KV_OK);
    EXPECT_EQ(a.data, (Bytes{0, 1, 2}));
    EXPECT_EQ(Counter("calls.detach_kernel_driver"), 1);
}

// A name without readable ids is a parameter error, while one that has ids but fits no listed
// device means no device. The answers to a null handle differ by transport: HID says no device,
// CCID says bad parameter.
TEST_F(TransportManagerTest, OpenAndPresenceRefuseBadArguments)
{
    Create("kind=hid2");
    void *handle = nullptr;
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).Open("IOUSB#no ids here", 2, &handle), KV_ERR_DEV_PARAM);
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).Open("IOUSB#Vid_1&Pid_2#unknown", 2, &handle), KV_ERR_DEV_NO_DEVICE);
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).Open(nullptr, 2, &handle), KV_ERR_DEV_PARAM);
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).CheckPresent(nullptr), KV_ERR_DEV_NO_DEVICE);
    EXPECT_EQ(Ops(KV_TRANSPORT_CCID).CheckPresent(nullptr), KV_ERR_DEV_PARAM);
    EXPECT_EQ(Ops(KV_TRANSPORT_MSD).Close(nullptr), KV_ERR_DEV_PARAM);
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).Enumerate(nullptr), KV_ERR_DEV_PARAM);
    // Names compare without regard to case.
    std::string name = Names(KV_TRANSPORT_HID)[0];
    for (auto &ch : name)
        ch = static_cast<char>(tolower(ch));
    ASSERT_EQ(Ops(KV_TRANSPORT_HID).Open(name.c_str(), 2, &handle), KV_OK);
    EXPECT_EQ(Ops(KV_TRANSPORT_HID).Close(handle), KV_OK);
}

// Four devices stay plugged in while a fifth comes and goes, so each listing must show four or
// five distinct names. The worker threads only count problems in bad, and the main thread judges
// the total after joining them.
TEST_F(TransportManagerTest, TwoThreadsListWhileDevicesComeAndGo)
{
    const int kSteady = 4;
    for (int i = 1; i <= kSteady; ++i)
        Create("kind=ccid ports=3." + std::to_string(i));
    uint32_t moving = Create("kind=ccid ports=4");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto lister = [&] {
        // Each thread pairs its own acquire with a release at the end, so neither depends on the
        // other for the manager's lifetime.
        KvUsb::IKvUsbDeviceManager *manager = KvUsb::DevUsbManagerAcquire();
        while (!stop) {
            KvUsb::IKvUsbDevice *objects[32];
            uint32_t count = 32;
            if (manager->List(objects, &count, KV_USB_CLASS_CCID) != KV_OK)
                ++bad;
            std::set<std::string> seen;
            for (uint32_t i = 0; i < count; ++i) {
                seen.insert(objects[i]->GetInterfaceName());
                // The device may have gone between List and this lookup, so a null result is not
                // counted as an error. An object that is found carries a reference that has to be
                // released.
                KvUsb::IKvUsbDevice *found = manager->FindByName(objects[i]->GetInterfaceName());
                if (found)
                    found->Release();
                // List hands out every object with a reference for the caller. It is given back
                // last, because the name is read from the object in the lines before.
                objects[i]->Release();
            }
            if (seen.size() != count || count < kSteady || count > kSteady + 1)
                ++bad;
        }
        KvUsb::DevUsbManagerRelease(manager);
    };
    std::thread a(lister), b(lister);
    // Every round ends with a plug, so all five devices are present when the names are counted at
    // the end.
    for (int i = 0; i < 20; ++i) {
        Ok("unplug id=" + std::to_string(moving));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Ok("plug id=" + std::to_string(moving));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Names(KV_TRANSPORT_CCID).size(), static_cast<size_t>(kSteady + 1));
}

// The type must be exactly one of the values 1, 2 and 4. A combination such as 3, which is 1 and 2
// together, is refused like an unknown value.
TEST(TransportTable, OnlyTheThreeUsbTypesHaveOperations)
{
    const struct {
        uint32_t type;
        KvResult rc;
    } cases[] = {{1, KV_OK},
                 {2, KV_OK},
                 {4, KV_OK},
                 {0, KV_ERR_DEV_PARAM},
                 {3, KV_ERR_DEV_PARAM},
                 {128, KV_ERR_DEV_PARAM},
                 {256, KV_ERR_DEV_PARAM}};
    for (const auto &c : cases) {
        TransportOps ops;
        // The table starts with non-null rubbish, so a refused type passes only if
        // DevTransportGetOps clears every entry itself.
        memset(&ops, 0x5A, sizeof(ops));
        EXPECT_EQ(DevTransportGetOps(c.type, &ops), c.rc) << c.type;
        // Walks the table as an array of pointers, which works only as long as TransportOps
        // consists of nothing but pointer-sized function entries.
        void *const *entries = reinterpret_cast<void *const *>(&ops);
        for (size_t i = 0; i < sizeof(ops) / sizeof(void *); ++i)
            EXPECT_EQ(entries[i] != nullptr, c.rc == KV_OK) << c.type << " entry " << i;
    }
}

} // namespace
} // namespace kvtest
