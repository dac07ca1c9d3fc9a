/*
 * Moves data to and from one USB interface through libusb and manages the lifetime of the object
 * that stands for it. The manager fills an object with SetInfo and then takes the first reference;
 * from there on, the last Release deletes it. Open must succeed before Write or Read, which
 * otherwise give KV_ERR_DEV_NO_DEVICE. HID data travels as control transfers, while CCID and mass
 * storage share Bulk, CCID wrapping its data in a 10-byte header. openMutex_ guards the handle's
 * opening and closing, and a second mutex guards the count of libusb references.
 */
#include "transport/usb_device.h"

#include <atomic>
#include <string.h>

namespace KvUsb {

namespace {

std::atomic<uint32_t> g_nextObjectId{0};

// Ten retries mean up to eleven attempts with ten pauses of 50 ms between them, so a device that
// stays unavailable costs at least half a second.
constexpr int kOpenRetries = 10;
constexpr uint32_t kOpenRetryMs = 50;

constexpr uint8_t kHidSetReportType = 0x21;
constexpr uint8_t kHidGetReportType = 0xA1;
constexpr uint8_t kHidSetReport = 9;
constexpr uint8_t kHidGetReport = 1;
// Report type 3 (feature) in the high byte of the request value; the report number is ORed into
// the low byte.
constexpr uint16_t kHidFeatureReport = 0x0300;

constexpr uint8_t kCcidXfrBlock = 0x6F;
constexpr uint8_t kCcidIccPowerOn = 0x62;
constexpr uint8_t kCcidDataBlock = 0x80;

void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t *p)
{
    // The top byte is cast before the shift because a value of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// The count starts at 0, not 1: whoever creates an object must call AddRef before a Release can
// balance it. The first id is 1.
CKvRef::CKvRef() : refCount_(0), id_(g_nextObjectId.fetch_add(1) + 1) {}

uint32_t CKvRef::AddRef() { return __atomic_add_fetch(&refCount_, 1, __ATOMIC_SEQ_CST); }

uint32_t CKvRef::Release()
{
    uint32_t left = __atomic_sub_fetch(&refCount_, 1, __ATOMIC_SEQ_CST);
    // The object is gone once this returns 0, so a caller must not touch it after its own Release.
    if (left == 0)
        delete this;
    return left;
}

uint32_t CKvRef::GetId() { return id_; }

namespace {

// Kept per thread, so one thread's timeout is not taken for another's. A later successful transfer
// does not clear it; only UsbTakeTimedOut does.
thread_local bool ts_timedOut = false;

} // namespace

bool UsbTakeTimedOut()
{
    const bool timedOut = ts_timedOut;
    ts_timedOut = false;
    return timedOut;
}

KvResult UsbResultStatus(int result, bool writing)
{
    // Positive values count as success too, since a libusb control transfer returns the number of
    // bytes it moved.
    if (result >= 0)
        return KV_OK;
    switch (result) {
    case LIBUSB_ERROR_PIPE:
        return KV_ERR_DEV_PIPE;
    case LIBUSB_ERROR_TIMEOUT:
        ts_timedOut = true;
        return KV_ERR_DEV_USB_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
        return KV_ERR_DEV_NO_DEVICE;
    default:
        return writing ? KV_ERR_DEV_WRITE : KV_ERR_DEV_READ;
    }
}

CKvUsbDevice::CKvUsbDevice() { memset(&info_, 0, sizeof(info_)); }

// Runs without openMutex_: after the last Release nobody else may be using the object. The handle
// can still be closed here although the counted libusb references are back, as libusb_open takes
// one of its own.
CKvUsbDevice::~CKvUsbDevice() { CloseLocked(); }

uint32_t CKvUsbDevice::AddRef()
{
    {
        std::lock_guard<std::mutex> lock(libusbRefsMutex_);
        // While libusb references are out, further ones go to the same device even if the record
        // has changed since, so that Release can return them all through referenced_.
        libusb_device *device = libusbRefs_ ? referenced_ : info_.device;
        if (device) {
            libusb_ref_device(device);
            referenced_ = device;
            ++libusbRefs_;
        } else {
            ++bareRefs_;
        }
    }
    return CKvRef::AddRef();
}

// A reference taken before the object had its record holds no libusb
// reference: it is given back first, so that the object keeps its device for
// as long as a reference that took one is held.
uint32_t CKvUsbDevice::Release()
{
    {
        std::lock_guard<std::mutex> lock(libusbRefsMutex_);
        if (bareRefs_ > 0) {
            --bareRefs_;
        } else if (libusbRefs_ > 0) {
            --libusbRefs_;
            libusb_unref_device(referenced_);
        }
    }
    // The lock has ended with the inner block, because this call may delete the object together
    // with its mutex.
    return CKvRef::Release();
}

// Returns 1 when the record was taken and 0, with the old record kept, when it names no device. It
// takes no lock, so it belongs before the object is shared with other threads.
uint32_t CKvUsbDevice::SetInfo(const UsbDeviceInfo &info)
{
    if (!info.device)
        return 0;
    info_ = info;
    info_.deviceName[sizeof(info_.deviceName) - 1] = 0;
    info_.interfaceName[sizeof(info_.interfaceName) - 1] = 0;
    return 1;
}

// A null info_.device marks an object without a record; the getters then answer with an empty
// string or 0. The returned text lives inside the object and lasts no longer than it does.
const char *CKvUsbDevice::GetInterfaceName() { return info_.device ? info_.interfaceName : ""; }

const char *CKvUsbDevice::GetDeviceName() { return info_.device ? info_.deviceName : ""; }

uint32_t CKvUsbDevice::GetVidPid()
{
    // Vendor 0x1234 and product 0x5678 give 0x12345678.
    return info_.device ? (static_cast<uint32_t>(info_.vendorId) << 16 | info_.productId) : 0;
}

uint8_t CKvUsbDevice::GetInterfaceNumber() { return info_.device ? info_.interfaceNumber : 0; }

uint64_t CKvUsbDevice::GetLocation() { return info_.device ? info_.location : 0; }

uint8_t CKvUsbDevice::GetBusNumber() { return info_.device ? info_.busNumber : 0; }

uint32_t CKvUsbDevice::GetInterfaceClass() { return info_.device ? info_.interfaceClass : 0; }

KvResult CKvUsbDevice::Open()
{
    std::lock_guard<std::mutex> lock(openMutex_);
    bool claimedElsewhere = false;
    return OpenLocked(&claimedElsewhere);
}

KvResult CKvUsbDevice::OpenLocked(bool *claimedElsewhere)
{
    if (!info_.device)
        return KV_ERR_DEV_NO_DEVICE;
    // Opens are not counted: a second Open reuses the handle, and a single Close then closes it
    // unless a hold is on.
    if (info_.handle)
        return KV_OK;
    libusb_device_handle *handle = nullptr;
    for (int attempt = 0;; ++attempt) {
        if (libusb_open(info_.device, &handle) == 0 && handle)
            break;
        handle = nullptr;
        if (attempt == kOpenRetries)
            return KV_ERR_DEV_OPEN;
        KvOsSleep(kOpenRetryMs);
    }
    // Covers the lower interfaces as well: for interface 2 it looks at 0, 1 and 2. The detach
    // result is not checked, so a driver that stays on this interface shows up as a failed claim
    // below.
    for (int number = 0; number <= info_.interfaceNumber; ++number)
        if (libusb_kernel_driver_active(handle, number) == 1)
            libusb_detach_kernel_driver(handle, number);
    const int claim = libusb_claim_interface(handle, info_.interfaceNumber);
    if (claim != 0) {
        // The handle is stored only after a successful claim, so a non-null info_.handle means the
        // interface is open and claimed.
        libusb_close(handle);
        *claimedElsewhere = claim == LIBUSB_ERROR_BUSY;
        return KV_ERR_DEV_OPEN;
    }
    info_.handle = handle;
    return KV_OK;
}

KvResult CKvUsbDevice::Close()
{
    std::lock_guard<std::mutex> lock(openMutex_);
    // During a hold the handle stays, and the caller still gets KV_OK.
    if (!held_)
        CloseLocked();
    return KV_OK;
}

void CKvUsbDevice::CloseLocked()
{
    if (info_.handle) {
        libusb_release_interface(info_.handle, info_.interfaceNumber);
        libusb_close(info_.handle);
        info_.handle = nullptr;
    }
}

KvResult CKvUsbDevice::Hold()
{
    std::lock_guard<std::mutex> lock(openMutex_);
    // Holds do not nest: a second Hold succeeds without counting, and the first LetGo ends both.
    if (held_)
        return KV_OK;
    bool claimedElsewhere = false;
    KvResult rc = OpenLocked(&claimedElsewhere);
    if (rc == KV_OK)
        held_ = true;
    return claimedElsewhere ? KV_ERR_DEV_CLAIMED : rc;
}

void CKvUsbDevice::LetGo()
{
    std::lock_guard<std::mutex> lock(openMutex_);
    // Without a hold this leaves a handle opened by a plain Open alone.
    if (held_) {
        held_ = false;
        CloseLocked();
    }
}

KvResult CKvUsbDevice::Bulk(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *moved,
                            uint32_t timeoutMs, bool writing)
{
    int transferred = 0;
    int rc =
        libusb_bulk_transfer(info_.handle, endpoint, data, static_cast<int>(length), &transferred, timeoutMs);
    if (rc != 0) {
        // A stalled endpoint refuses further transfers until its halt is cleared, so it is cleared
        // before the next exchange. The error returned is that of the transfer, and *moved keeps
        // its old value.
        libusb_clear_halt(info_.handle, endpoint);
        return UsbResultStatus(rc, writing);
    }
    if (moved)
        *moved = transferred < 0 ? 0 : static_cast<uint32_t>(transferred);
    return KV_OK;
}

// ---- HID feature reports ----

KvResult CKvUsbDeviceHid::Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (!data || length == 0 || length > kMaxTransfer)
        return KV_ERR_DEV_PARAM;
    // The first data byte is the report number and is also sent as part of the data: 0x05 makes
    // the request value 0x0305.
    int rc =
        libusb_control_transfer(info_.handle, kHidSetReportType, kHidSetReport, kHidFeatureReport | data[0],
                                0, const_cast<uint8_t *>(data), static_cast<uint16_t>(length), timeoutMs);
    // UsbResultStatus would take 0 for success, so a transfer that moved nothing is caught here.
    if (rc == 0)
        return KV_ERR_DEV_WRITE;
    return UsbResultStatus(rc, true);
}

KvResult CKvUsbDeviceHid::Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (!buffer || !ioLength || *ioLength == 0 || *ioLength > 0xFFFF)
        return KV_ERR_DEV_PARAM;
    // On entry buffer[0] must hold the number of the wanted report; the answer then overwrites it.
    int rc =
        libusb_control_transfer(info_.handle, kHidGetReportType, kHidGetReport, kHidFeatureReport | buffer[0],
                                0, buffer, static_cast<uint16_t>(*ioLength), timeoutMs);
    if (rc == 0)
        return KV_ERR_DEV_WRITE;
    return UsbResultStatus(rc, false);
}

// ---- CCID messages ----

KvResult CcidBuildCommand(uint8_t sequence, const uint8_t *data, uint32_t length, uint8_t *message,
                          uint32_t capacity, uint32_t *messageLen)
{
    if (!data)
        length = 0;
    // The header size is checked first so that the subtraction cannot wrap. With a capacity of
    // 4112 bytes, at most 4102 bytes of data fit.
    if (capacity < kCcidHeader || length > capacity - kCcidHeader)
        return KV_ERR_DEV_PARAM;
    memset(message, 0, kCcidHeader);
    message[0] = length ? kCcidXfrBlock : kCcidIccPowerOn;
    // Five bytes of data with sequence 0 give the header 6F 05 00 00 00 00 00 00 00 00 and a
    // message of 15 bytes.
    PutLe32(message + 1, length);
    message[6] = sequence;
    if (!length)
        message[7] = 1; // power select 5.0 V
    else
        memcpy(message + kCcidHeader, data, length);
    *messageLen = length + kCcidHeader;
    return KV_OK;
}

KvResult CcidCheckAnswer(const uint8_t *message, uint32_t length, const uint8_t **data, uint32_t *dataLen)
{
    if (length < kCcidHeader || message[0] != kCcidDataBlock)
        return KV_ERR_DEV_READ;
    // The length check above makes the header readable and the subtraction valid. A 12-byte
    // message must declare exactly 2 bytes of data; *data then points into the message and is
    // valid only as long as it.
    uint32_t declared = GetLe32(message + 1);
    if (declared != length - kCcidHeader)
        return KV_ERR_DEV_READ;
    // A chain parameter of 1 or 3 announces a continuation; the tokens of
    // this system answer in one block, so a chained answer is refused.
    if (message[9] == 1 || message[9] == 3)
        return KV_ERR_DEV_READ;
    *data = message + kCcidHeader;
    *dataLen = declared;
    return KV_OK;
}

KvResult CKvUsbDeviceCcid::Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (length >= 0x10000)
        return KV_ERR_DEV_PARAM;
    uint8_t message[kMaxTransfer];
    uint32_t messageLen = 0;
    // Null data or a length of 0 is not refused: it sends a power-on message instead.
    KvResult rc = CcidBuildCommand(0, data, length, message, sizeof(message), &messageLen);
    if (rc != KV_OK)
        return rc;
    sequence_ = 1;
    return Bulk(info_.bulkOut, message, messageLen, nullptr, timeoutMs, true);
}

KvResult CKvUsbDeviceCcid::Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (!ioLength)
        return KV_ERR_DEV_PARAM;
    uint8_t message[kMaxTransfer];
    uint32_t received = 0;
    KvResult rc = Bulk(info_.bulkIn, message, sizeof(message), &received, timeoutMs, false);
    if (rc != KV_OK)
        return rc;
    const uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    rc = CcidCheckAnswer(message, received, &data, &dataLen);
    if (rc != KV_OK)
        return rc;
    // The data still lies in the local message buffer, so it has to be handed over before this
    // method returns.
    return KvGetReturnData(data, dataLen, buffer, ioLength);
}

// ---- Mass storage: raw bulk ----

KvResult CKvUsbDeviceScsi::Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (!data || length == 0)
        return KV_ERR_DEV_PARAM;
    // libusb uses one non-const pointer type for both directions; an outgoing transfer only reads
    // from it.
    return Bulk(info_.bulkOut, const_cast<uint8_t *>(data), length, nullptr, timeoutMs, true);
}

KvResult CKvUsbDeviceScsi::Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs)
{
    if (!info_.handle)
        return KV_ERR_DEV_NO_DEVICE;
    if (!buffer || !ioLength || *ioLength == 0)
        return KV_ERR_DEV_PARAM;
    // *ioLength is read as the room in the buffer and then receives the number of bytes that
    // arrived. A short answer is a success; a failed read leaves the length unchanged.
    return Bulk(info_.bulkIn, buffer, *ioLength, ioLength, timeoutMs, false);
}

} // namespace KvUsb
