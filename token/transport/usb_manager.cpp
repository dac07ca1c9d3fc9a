/*
 * Keeps the table of attached USB interfaces that pass the allow and deny lists, and the one
 * manager a process shares. Init starts libusb and registers a hot-plug callback, which adds rows
 * through Arrived and AddInterface and removes them through Left. No thread is started here to
 * handle events: List, FindByName and the change count call PumpEvents, which applies waiting
 * notices on the calling thread. The table lock guards rows and lists, while a spin lock guards
 * the creation and release of the manager. A caller gets objects with a reference of its own, so
 * they outlive their row.
 */
#include "transport/usb_manager.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace KvUsb {

namespace {

constexpr uint16_t kAny = KV_VIDPID_ANY;
// 300 attempts with 10 ms between them: TakeSpin gives up after about three seconds.
constexpr int kSpinAttempts = 300;
constexpr uint32_t kSpinWaitMs = 10;
constexpr uint16_t kCompositeProductHigh = 0xFD;

uint16_t VendorOf(uint32_t id) { return static_cast<uint16_t>(id >> 16); }
uint16_t ProductOf(uint32_t id) { return static_cast<uint16_t>(id); }

void RemoveIf(VidPidList &list, bool (*drop)(uint32_t entry, uint32_t deny), uint32_t deny)
{
    // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it was
    // looked at. Dropping B from A, B, C leaves A, C, zeros behind them and a count of 2.
    uint32_t kept = 0;
    uint32_t count = list.count > KV_VIDPID_MAX ? KV_VIDPID_MAX : list.count;
    for (uint32_t i = 0; i < count; ++i)
        if (!drop(list.ids[i], deny))
            list.ids[kept++] = list.ids[i];
    for (uint32_t i = kept; i < KV_VIDPID_MAX; ++i)
        list.ids[i] = 0;
    list.count = kept;
}

int ListIndexOfClass(uint32_t interfaceClass)
{
    switch (interfaceClass) {
    case KV_USB_CLASS_HID:
        return kListHid;
    case KV_USB_CLASS_CCID:
        return kListCcid;
    case KV_USB_CLASS_MSD:
        return kListMsd;
    default:
        // A class without a list of its own; AddInterface ignores such interfaces.
        return -1;
    }
}

// The new object has no reference yet: the caller either takes one or deletes it. An unknown class
// gives null.
IKvUsbDevice *NewDeviceOfClass(uint32_t interfaceClass)
{
    switch (interfaceClass) {
    case KV_USB_CLASS_HID:
        return new CKvUsbDeviceHid();
    case KV_USB_CLASS_CCID:
        return new CKvUsbDeviceCcid();
    case KV_USB_CLASS_MSD:
        return new CKvUsbDeviceScsi();
    default:
        return nullptr;
    }
}

int LIBUSB_CALL DevUsbHotplugCallback(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                      void *userData)
{
    auto *manager = static_cast<CKvUsbDeviceManagerOS *>(userData);
    if (!device || !manager)
        return 0;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        manager->Arrived(device);
    else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        manager->Left(device);
    // A return of 0 keeps the callback registered; libusb drops a callback that returns 1.
    return 0;
}

// 0 is free and 1 is taken.
volatile int32_t g_managerSpin = 0;
CKvUsbDeviceManagerOS *g_manager = nullptr;
// A child after fork shares the parent's USB context and its connection to
// the devices: it makes a manager of its own. The inherited one stays
// referenced here and is never used or released.
pid_t g_managerPid = 0;
CKvUsbDeviceManagerOS *g_parentManager = nullptr;
// The manager of this process while its transports are started, for the
// change count; a child after fork has none until it starts its own.
std::atomic<CKvUsbDeviceManagerOS *> g_started{nullptr};
void ForgetStartedInChild() { g_started.store(nullptr); }
// The variable exists so that the handler is registered during static initialisation. Only the
// child's slot of pthread_atfork is used.
const int g_startedForkHandler = pthread_atfork(nullptr, nullptr, ForgetStartedInChild);

bool TakeSpin()
{
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
        // Every successful TakeSpin needs its DropSpin; one left out would make later callers wait
        // the full time and fail.
        if (KvAtomicCAS32(&g_managerSpin, 0, 1))
            return true;
        KvOsSleep(kSpinWaitMs);
    }
    return false;
}

void DropSpin() { KvAtomicCAS32(&g_managerSpin, 1, 0); }

// Arrivals and departures applied to the device table of this process.
std::atomic<uint64_t> g_tableChanges{0};

// The batch of look-ups this thread is in (depth 0: none), and whether one
// of them has handled the pending events already.
thread_local uint32_t t_batchDepth = 0;
thread_local bool t_batchPumped = false;

} // namespace

bool VidPidMatches(const VidPidList &list, uint16_t vendorId, uint16_t productId)
{
    uint32_t count = list.count > KV_VIDPID_MAX ? KV_VIDPID_MAX : list.count;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t v = VendorOf(list.ids[i]);
        uint16_t p = ProductOf(list.ids[i]);
        // Each half of an entry may be the wildcard on its own: vendor 0x1234 with any product
        // matches all devices of that vendor. An empty list matches nothing.
        if ((v == kAny || v == vendorId) && (p == kAny || p == productId))
            return true;
    }
    return false;
}

// Works out, for each transport, the allow entries left after the deny entries have been applied.
// A transport whose bit is missing from the mask gets an empty list, which shuts out its devices
// in AddInterface.
void EffectiveAllowLists(const DeviceFilterBlock &filter, VidPidList out[kListCount])
{
    for (int t = 0; t < kListCount; ++t) {
        out[t] = filter.allow[t];
        if (out[t].count > KV_VIDPID_MAX)
            out[t].count = KV_VIDPID_MAX;
        if (!(filter.transportMask & (1u << t))) {
            memset(&out[t], 0, sizeof(out[t]));
            continue;
        }
        const VidPidList &deny = filter.deny[t];
        uint32_t denyCount = deny.count > KV_VIDPID_MAX ? KV_VIDPID_MAX : deny.count;
        for (uint32_t i = 0; i < denyCount; ++i) {
            uint32_t entry = deny.ids[i];
            // A deny entry for any vendor empties the list whatever its product half says, so the
            // remaining deny entries need no look.
            if (VendorOf(entry) == kAny) {
                memset(&out[t], 0, sizeof(out[t]));
                break;
            }
            if (ProductOf(entry) == kAny)
                RemoveIf(
                    out[t], [](uint32_t e, uint32_t d) { return VendorOf(e) == VendorOf(d); }, entry);
            else
                RemoveIf(
                    out[t], [](uint32_t e, uint32_t d) { return e == d; }, entry);
        }
    }
}

// ---- Table and lists ----

CKvUsbDeviceManager::CKvUsbDeviceManager()
{
    memset(allow_, 0, sizeof(allow_));
    memset(&filter_, 0, sizeof(filter_));
    memset(rows_, 0, sizeof(rows_));
    KvMutexCreate(nullptr, &mutex_);
}

CKvUsbDeviceManager::~CKvUsbDeviceManager()
{
    ReleaseRows();
    if (mutex_)
        KvMutexDestroy(mutex_);
}

void CKvUsbDeviceManager::Lock()
{
    // Init calls ReleaseRows while it holds this lock, so the mutex must let its owner take it a
    // second time.
    if (mutex_)
        KvMutexWait(mutex_, KV_WAIT_INFINITE);
}

void CKvUsbDeviceManager::Unlock()
{
    if (mutex_)
        KvMutexRelease(mutex_);
}

void CKvUsbDeviceManager::ReleaseRows()
{
    Lock();
    for (auto &row : rows_) {
        // This gives back the table's reference only; an object that a caller still holds lives on
        // without a row.
        if (row.object)
            row.object->Release();
        memset(&row, 0, sizeof(row));
    }
    Unlock();
}

KvResult CKvUsbDeviceManager::Final()
{
    ReleaseRows();
    return KV_OK;
}

KvResult CKvUsbDeviceManager::Reinit()
{
    // Init takes the filter by reference and writes filter_ itself, so it is given a copy.
    DeviceFilterBlock filter = filter_;
    return Init(filter);
}

KvResult CKvUsbDeviceManager::List(IKvUsbDevice **objects, uint32_t *ioCount, uint32_t interfaceClass)
{
    // Room for kMaxDevices objects is demanded however few are attached; a smaller array is
    // refused before the table is read.
    if (!objects || !ioCount || *ioCount < kMaxDevices)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t count = 0;
    Lock();
    for (auto &row : rows_) {
        if (row.object && row.object->GetInterfaceClass() == interfaceClass) {
            // The reference is taken under the lock, so Left cannot drop the last one between
            // finding the object and handing it out. The caller must release each object it gets.
            row.object->AddRef();
            objects[count++] = row.object;
        }
    }
    Unlock();
    *ioCount = count;
    return KV_OK;
}

IKvUsbDevice *CKvUsbDeviceManager::FindByName(const char *interfaceName)
{
    // An object without a record reports an empty name, so an empty search text must not be
    // allowed to match.
    if (!interfaceName || !*interfaceName)
        return nullptr;
    IKvUsbDevice *found = nullptr;
    Lock();
    for (auto &row : rows_) {
        if (row.object && KvStrICmp(row.object->GetInterfaceName(), interfaceName) == 0) {
            row.object->AddRef();
            found = row.object;
            break;
        }
    }
    Unlock();
    return found;
}

// ---- libusb ----

CKvUsbDeviceManagerOS::~CKvUsbDeviceManagerOS() { Final(); }

KvResult CKvUsbDeviceManagerOS::Init(const DeviceFilterBlock &filter)
{
    if (filter.transportMask == 0)
        return KV_ERR_DEV_NOT_STARTED;
    VidPidList effective[kListCount];
    EffectiveAllowLists(filter, effective);
    if (effective[kListHid].count == 0 && effective[kListCcid].count == 0 && effective[kListMsd].count == 0)
        return KV_ERR_DEV_NOT_STARTED;

    // libusb's own lock is never taken while the table lock is held: the
    // hot-plug callback takes them in the other order.
    Lock();
    // On a manager that is already running, a further Init only replaces the filter and the lists.
    // They apply to later arrivals; rows already in the table stay.
    filter_ = filter;
    memcpy(allow_, effective, sizeof(allow_));
    // starting_ covers the time in which context_ is still null, so that two threads do not both
    // start libusb. The second one returns KV_OK at once, possibly before the first has finished.
    bool start = !context_ && !starting_;
    if (start)
        starting_ = true;
    Unlock();
    if (!start)
        return KV_OK;

    libusb_context *context = nullptr;
    libusb_hotplug_callback_handle callback = 0;
    int rc = libusb_init(&context);
    if (rc == 0) {
        Lock();
        __atomic_store_n(&context_, context, __ATOMIC_RELEASE);
        Unlock();
        // The callback runs at once for every device already attached.
        rc = libusb_hotplug_register_callback(
            context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, DevUsbHotplugCallback, this, &callback);
    }
    Lock();
    if (rc == 0) {
        callback_ = callback;
    } else {
        __atomic_store_n(&context_, static_cast<libusb_context *>(nullptr), __ATOMIC_RELEASE);
        // Devices may have been added before the registration failed. Their libusb references must
        // be back before libusb_exit below.
        ReleaseRows();
    }
    starting_ = false;
    Unlock();
    if (rc != 0 && context)
        libusb_exit(context);
    // A libusb error is passed on as its own number, cast to KvResult.
    return static_cast<KvResult>(rc);
}

KvResult CKvUsbDeviceManagerOS::Final()
{
    Lock();
    // The context is taken out of the member under the lock, so a second Final finds null and only
    // one caller shuts libusb down.
    libusb_context *context = context_;
    libusb_hotplug_callback_handle callback = callback_;
    __atomic_store_n(&context_, static_cast<libusb_context *>(nullptr), __ATOMIC_RELEASE);
    callback_ = 0;
    Unlock();
    if (context) {
        // Wakes a thread that is handling events on this context.
        libusb_interrupt_event_handler(context);
        // Called without the table lock because of the lock order described in Init. It comes
        // before ReleaseRows so that no later arrival fills the table again.
        libusb_hotplug_deregister_callback(context, callback);
        // The rows give their libusb references back before the context goes.
        ReleaseRows();
        libusb_exit(context);
    }
    ReleaseRows();
    return KV_OK;
}

KvResult CKvUsbDeviceManagerOS::Idle() { return KV_OK; }

void CKvUsbDeviceManagerOS::PumpEvents()
{
    // Within a batch only the first look-up handles events; the others work on the table as it
    // then stands.
    if (t_batchDepth > 0) {
        if (t_batchPumped)
            return;
        t_batchPumped = true;
    }
    // Hot-plug notices are applied on the calling thread; the table lock is
    // not held here so that a thread inside the callback never waits on us.
    // The context is written under it and read without it.
    libusb_context *context = __atomic_load_n(&context_, __ATOMIC_ACQUIRE);
    if (!context)
        return;
    // With a zero timeout libusb handles what is pending and returns without waiting.
    timeval zero = {0, 0};
    libusb_handle_events_timeout_completed(context, &zero, nullptr);
}

KvResult CKvUsbDeviceManagerOS::List(IKvUsbDevice **objects, uint32_t *ioCount, uint32_t interfaceClass)
{
    // Pumping comes before the base class takes the table lock, so the list reflects devices that
    // have just come or gone.
    PumpEvents();
    return CKvUsbDeviceManager::List(objects, ioCount, interfaceClass);
}

IKvUsbDevice *CKvUsbDeviceManagerOS::FindByName(const char *interfaceName)
{
    PumpEvents();
    return CKvUsbDeviceManager::FindByName(interfaceName);
}

void CKvUsbDeviceManagerOS::Arrived(libusb_device *device)
{
    // Runs inside the libusb callback, so this lock is taken while libusb may hold its own. Code
    // that holds the table lock must therefore not call into event handling or registration.
    Lock();
    libusb_device_descriptor descriptor;
    // A first sieve over all three lists saves reading the configurations of unwanted devices.
    // AddInterface checks again, against the list of the interface's own class.
    bool allowed = libusb_get_device_descriptor(device, &descriptor) == 0 &&
                   (VidPidMatches(allow_[kListHid], descriptor.idVendor, descriptor.idProduct) ||
                    VidPidMatches(allow_[kListCcid], descriptor.idVendor, descriptor.idProduct) ||
                    VidPidMatches(allow_[kListMsd], descriptor.idVendor, descriptor.idProduct));
    uint8_t ports[32];
    int portCount = allowed ? libusb_get_port_numbers(device, ports, sizeof(ports)) : 0;
    // A device without a port path, such as a root hub, or one whose path cannot be read is left
    // out.
    if (portCount > 0) {
        uint64_t location = 0;
        // One byte for each port from the root down: ports 1, 4, 2 give 0x010402, printed as
        // 10402. Eight ports fill the 64 bits.
        for (int i = 0; i < portCount && i < 8; ++i)
            location = location << 8 | ports[i];
        char locationText[24];
        snprintf(locationText, sizeof(locationText), "%llX", static_cast<unsigned long long>(location));
        uint8_t bus = libusb_get_bus_number(device);
        int configurations = descriptor.bNumConfigurations ? descriptor.bNumConfigurations : 1;
        for (int c = 0; c < configurations; ++c) {
            libusb_config_descriptor *config = nullptr;
            if (libusb_get_config_descriptor(device, static_cast<uint8_t>(c), &config) != 0 || !config)
                continue;
            int interfaces = config->bNumInterfaces ? config->bNumInterfaces : 1;
            for (int i = 0; i < interfaces; ++i) {
                const libusb_interface &iface = config->interface[i];
                if (iface.num_altsetting < 1 || !iface.altsetting)
                    continue;
                // Only the first alternate setting is considered.
                AddInterface(device, descriptor, iface.altsetting[0], location, bus, locationText);
            }
            // Freed after the loop because AddInterface reads the endpoints from it; it keeps
            // their addresses, not pointers into the descriptor.
            libusb_free_config_descriptor(config);
        }
    }
    Unlock();
}

void CKvUsbDeviceManagerOS::AddInterface(libusb_device *device, const libusb_device_descriptor &descriptor,
                                         const libusb_interface_descriptor &interface, uint64_t location,
                                         uint8_t bus, const char *locationText)
{
    // The record holds two names of 4096 bytes each, so it is put on the heap rather than the
    // callback's stack. The caller must hold the table lock, since rows_ and allow_ are used
    // below.
    UsbDeviceInfo *info = new UsbDeviceInfo;
    memset(info, 0, sizeof(*info));
    info->device = device;
    info->location = location;
    info->busNumber = bus;
    info->interfaceClass = interface.bInterfaceClass;
    info->interfaceNumber = interface.bInterfaceNumber;
    info->vendorId = descriptor.idVendor;
    info->productId = descriptor.idProduct;

    bool skip = false;
    if (interface.bInterfaceClass == KV_USB_CLASS_HID) {
        // For a product such as 0xFD03 only HID interface 0 is kept; its other HID interfaces get
        // no row.
        skip = (descriptor.idProduct >> 8) == kCompositeProductHigh && interface.bInterfaceNumber != 0;
    } else if (interface.bInterfaceClass == KV_USB_CLASS_MSD ||
               interface.bInterfaceClass == KV_USB_CLASS_CCID) {
        int bulkSeen = 0;
        for (int e = 0; e < interface.bNumEndpoints && bulkSeen < 2; ++e) {
            const libusb_endpoint_descriptor &endpoint = interface.endpoint[e];
            // The low two bits of the attributes give the transfer type, and the top bit of the
            // address gives the direction. The search ends after two bulk endpoints; a direction
            // not found leaves its address at 0.
            if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                info->bulkIn = endpoint.bEndpointAddress;
            else
                info->bulkOut = endpoint.bEndpointAddress;
            ++bulkSeen;
        }
    }
    // Vendor 0x1234, product 0x0001, bus 1 and ports 1, 4 give
    // IOUSB#Vid_1234&Pid_0001#Bus_01#Location_104. The name depends on identity and position
    // alone, so the same device in the same port gets it again.
    snprintf(info->deviceName, sizeof(info->deviceName), "IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_%s",
             descriptor.idVendor, descriptor.idProduct, bus, locationText);
    snprintf(info->interfaceName, sizeof(info->interfaceName), "%.512s#Class=%02X,Interface=%02X",
             info->deviceName, interface.bInterfaceClass, interface.bInterfaceNumber);

    int list = ListIndexOfClass(interface.bInterfaceClass);
    if (!skip && list >= 0 && VidPidMatches(allow_[list], descriptor.idVendor, descriptor.idProduct)) {
        IKvUsbDevice *object = NewDeviceOfClass(interface.bInterfaceClass);
        if (object && object->SetInfo(*info)) {
            // This becomes the table's reference. It follows SetInfo so that it also takes a
            // libusb reference, which keeps row.device valid for as long as the row exists.
            object->AddRef();
            UsbDeviceEntry *free = nullptr;
            bool known = false;
            // The whole table is searched even after a free row is found, because the same
            // interface may sit in a later row. That happens when several configurations describe
            // it.
            for (auto &row : rows_) {
                if (!row.object) {
                    if (!free)
                        free = &row;
                } else if (row.location == location && row.busNumber == bus &&
                           row.interfaceClass == interface.bInterfaceClass &&
                           row.interfaceNumber == interface.bInterfaceNumber) {
                    known = true;
                }
            }
            // With a full table the interface is dropped without an error. The release takes the
            // count back to 0 and deletes the object.
            if (known || !free) {
                object->Release();
            } else {
                *free = {device, location, bus, interface.bInterfaceClass, interface.bInterfaceNumber,
                         object};
                g_tableChanges.fetch_add(1, std::memory_order_release);
            }
        } else {
            // No reference was taken on this path, so Release would not balance; a null object is
            // fine for delete.
            delete object;
        }
    }
    delete info;
}

void CKvUsbDeviceManagerOS::Left(libusb_device *device)
{
    Lock();
    for (auto &row : rows_) {
        // A device with several interfaces has several rows, so the loop goes on after a match.
        // Comparing addresses works because the row's reference keeps libusb from freeing the
        // device and reusing its address.
        if (row.object && row.device == device) {
            row.object->Release();
            memset(&row, 0, sizeof(row));
            g_tableChanges.fetch_add(1, std::memory_order_release);
        }
    }
    Unlock();
}

// ---- The process-wide manager ----

IKvUsbDeviceManager *DevUsbManagerAcquire()
{
    if (!TakeSpin())
        return nullptr;
    if (g_manager && g_managerPid != getpid()) {
        g_parentManager = g_manager;
        g_manager = nullptr;
    }
    // The first caller creates the manager and later ones share it. g_manager holds no reference
    // of its own, so the last DevUsbManagerRelease deletes the object.
    if (!g_manager) {
        g_manager = new CKvUsbDeviceManagerOS();
        g_managerPid = getpid();
        g_started.store(g_manager);
    }
    g_manager->AddRef();
    IKvUsbDeviceManager *manager = g_manager;
    DropSpin();
    return manager;
}

void DevUsbManagerRelease(IKvUsbDeviceManager *manager)
{
    if (!manager || !TakeSpin())
        return;
    // Compared before the release, after which the pointer may no longer be valid. Releasing a
    // manager that is not the current one leaves the globals alone.
    const bool current = manager == g_manager;
    if (manager->Release() == 0 && current) {
        g_started.store(nullptr);
        g_manager = nullptr;
    }
    DropSpin();
}

} // namespace KvUsb

void DevTransportBatchBegin(void)
{
    // Batches nest, and only the outermost start allows a new round of event handling: an inner
    // Begin and End pair leaves the flag as it is.
    if (KvUsb::t_batchDepth++ == 0)
        KvUsb::t_batchPumped = false;
}

void DevTransportBatchEnd(void)
{
    // An End without a Begin is ignored; going below 0 would wrap the unsigned depth and leave the
    // thread in a batch for good.
    if (KvUsb::t_batchDepth > 0)
        --KvUsb::t_batchDepth;
}

uint64_t DevTransportChangeCount(void)
{
    // The transports hold the manager from their start to their release, and
    // the slot layer asks only in between, so no reference is taken here: the
    // spin lock would make concurrent calls wait for each other.
    if (KvUsb::CKvUsbDeviceManagerOS *manager = KvUsb::g_started.load(std::memory_order_acquire))
        manager->PumpEvents();
    // The count only grows and belongs to the whole process, so a caller compares it with the
    // value it saw before: a difference means that rows were added or removed in between.
    return KvUsb::g_tableChanges.load(std::memory_order_acquire);
}
