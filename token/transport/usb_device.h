// Reference-counted USB device objects: one interface of one attached device,
// opened around every exchange or kept open for a hold of several, moving HID
// reports, CCID messages or raw bulk data.
#pragma once

#include "transport/kvtransport.h"

#include <libusb.h>
#include <mutex>
#include <stdint.h>

namespace KvUsb {

class IKvRef {
public:
    virtual ~IKvRef() {}
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint32_t GetId() = 0;
};

class CKvRef : public virtual IKvRef {
public:
    CKvRef();
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetId() override;

private:
    uint32_t refCount_;
    uint32_t id_;
};

} // namespace KvUsb

#define KV_USB_NAME_MAX 4096

struct UsbDeviceInfo {
    libusb_device *device;
    libusb_device_handle *handle;
    uint64_t location;
    uint8_t busNumber;
    uint32_t interfaceClass;
    char deviceName[KV_USB_NAME_MAX];
    char interfaceName[KV_USB_NAME_MAX];
    uint8_t interfaceNumber;
    uint8_t bulkOut;
    uint8_t bulkIn;
    uint16_t vendorId;
    uint16_t productId;
};

namespace KvUsb {

// Largest HID report and CCID message this transport moves.
constexpr uint32_t kMaxTransfer = 4112;
constexpr uint32_t kCcidHeader = 10;

class IKvUsbDevice : public virtual IKvRef {
public:
    virtual uint32_t SetInfo(const UsbDeviceInfo &info) = 0;
    virtual const char *GetInterfaceName() = 0;
    virtual const char *GetDeviceName() = 0;
    virtual uint32_t GetVidPid() = 0;
    virtual uint8_t GetInterfaceNumber() = 0;
    virtual uint64_t GetLocation() = 0;
    virtual uint8_t GetBusNumber() = 0;
    virtual uint32_t GetInterfaceClass() = 0;
    virtual KvResult Open() = 0;
    virtual KvResult Close() = 0;
    // A hold keeps the interface open and claimed from Hold to LetGo, so that
    // no other program's command falls between the exchanges it covers: Open
    // and Close around each exchange leave it as it is meanwhile. Hold gives
    // KV_ERR_DEV_CLAIMED while another handle (another program) has the
    // interface claimed.
    virtual KvResult Hold() = 0;
    virtual void LetGo() = 0;
    virtual KvResult Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs) = 0;
    virtual KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs) = 0;
};

class CKvUsbDevice : public IKvUsbDevice, public virtual CKvRef {
public:
    CKvUsbDevice();
    ~CKvUsbDevice() override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t SetInfo(const UsbDeviceInfo &info) override;
    const char *GetInterfaceName() override;
    const char *GetDeviceName() override;
    uint32_t GetVidPid() override;
    uint8_t GetInterfaceNumber() override;
    uint64_t GetLocation() override;
    uint8_t GetBusNumber() override;
    uint32_t GetInterfaceClass() override;
    KvResult Open() override;
    KvResult Close() override;
    KvResult Hold() override;
    void LetGo() override;

protected:
    // One bulk transfer; clears the halt of the endpoint when it fails.
    KvResult Bulk(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *moved, uint32_t timeoutMs,
                  bool writing);
    UsbDeviceInfo info_;

private:
    // Opens and claims; *claimedElsewhere tells a claim refused because
    // another handle has it. The caller holds openMutex_.
    KvResult OpenLocked(bool *claimedElsewhere);
    void CloseLocked();

    // Opening, closing and the hold change the handle as one step each.
    std::mutex openMutex_;
    bool held_ = false;
    // The libusb references AddRef took and Release has not given back, all on
    // one device, and the references taken while the object had no device.
    std::mutex libusbRefsMutex_;
    libusb_device *referenced_ = nullptr;
    uint32_t libusbRefs_ = 0;
    uint32_t bareRefs_ = 0;
};

class CKvUsbDeviceHid : public CKvUsbDevice {
public:
    KvResult Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs) override;
    KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs) override;
};

class CKvUsbDeviceCcid : public CKvUsbDevice {
public:
    KvResult Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs) override;
    KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs) override;

private:
    uint8_t sequence_ = 0;
};

class CKvUsbDeviceScsi : public CKvUsbDevice {
public:
    KvResult Write(const uint8_t *data, uint32_t length, uint32_t timeoutMs) override;
    KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t timeoutMs) override;
};

// Status of a libusb transfer result (negative error or 0).
KvResult UsbResultStatus(int result, bool writing);
// Whether a transfer of the calling thread timed out since the last look;
// the look forgets it.
bool UsbTakeTimedOut();

// Builds the 10-byte CCID command header: XfrBlock with data, IccPowerOn
// without. The message buffer must hold length + 10 bytes.
KvResult CcidBuildCommand(uint8_t sequence, const uint8_t *data, uint32_t length, uint8_t *message,
                          uint32_t capacity, uint32_t *messageLen);
// Checks a CCID answer and points at its data.
KvResult CcidCheckAnswer(const uint8_t *message, uint32_t length, const uint8_t **data, uint32_t *dataLen);

} // namespace KvUsb
