// The process-wide list of attached token interfaces, kept up to date by
// libusb hot-plug events and filtered by vendor/product id.
#pragma once

#include "transport/usb_device.h"

namespace KvUsb {

constexpr uint32_t kMaxDevices = 32;

struct UsbDeviceEntry {
    libusb_device *device;
    uint64_t location;
    uint8_t busNumber;
    uint32_t interfaceClass;
    uint8_t interfaceNumber;
    IKvUsbDevice *object; // one reference held by the table; NULL = free row
};

class IKvUsbDeviceManager : public virtual IKvRef {
public:
    virtual KvResult Init(const DeviceFilterBlock &filter) = 0;
    virtual KvResult Final() = 0;
    virtual KvResult Reinit() = 0;
    virtual KvResult Idle() = 0;
    virtual KvResult List(IKvUsbDevice **objects, uint32_t *ioCount, uint32_t interfaceClass) = 0;
    virtual IKvUsbDevice *FindByName(const char *interfaceName) = 0;
};

class CKvUsbDeviceManager : public IKvUsbDeviceManager, public virtual CKvRef {
public:
    CKvUsbDeviceManager();
    ~CKvUsbDeviceManager() override;
    KvResult Final() override;
    KvResult Reinit() override;
    KvResult List(IKvUsbDevice **objects, uint32_t *ioCount, uint32_t interfaceClass) override;
    IKvUsbDevice *FindByName(const char *interfaceName) override;

protected:
    void Lock();
    void Unlock();
    void ReleaseRows();

    VidPidList allow_[kListCount];
    DeviceFilterBlock filter_;
    BlkMutexTag *mutex_ = nullptr;
    UsbDeviceEntry rows_[kMaxDevices];
};

class CKvUsbDeviceManagerOS : public CKvUsbDeviceManager {
public:
    ~CKvUsbDeviceManagerOS() override;
    KvResult Init(const DeviceFilterBlock &filter) override;
    KvResult Final() override;
    KvResult Idle() override;
    KvResult List(IKvUsbDevice **objects, uint32_t *ioCount, uint32_t interfaceClass) override;
    IKvUsbDevice *FindByName(const char *interfaceName) override;

    void Arrived(libusb_device *device);
    void Left(libusb_device *device);
    // Lets libusb deliver the pending hot-plug events on the calling thread.
    void PumpEvents();

private:
    void AddInterface(libusb_device *device, const libusb_device_descriptor &descriptor,
                      const libusb_interface_descriptor &interface, uint64_t location, uint8_t bus,
                      const char *location_text);

    libusb_context *context_ = nullptr;
    libusb_hotplug_callback_handle callback_ = 0;
    bool starting_ = false;
};

// Applies the transport mask and the deny lists to the allow lists of a
// filter block. Result: the effective allow lists.
void EffectiveAllowLists(const DeviceFilterBlock &filter, VidPidList out[kListCount]);
bool VidPidMatches(const VidPidList &list, uint16_t vendorId, uint16_t productId);

// The one manager shared by the three transports (NULL when the spin lock
// was not obtained).
IKvUsbDeviceManager *DevUsbManagerAcquire();
void DevUsbManagerRelease(IKvUsbDeviceManager *manager);

} // namespace KvUsb

// Every device look-up of the transports (enumeration, open, presence)
// first applies the hot-plug events pending in the USB library. Between
// DevTransportBatchBegin and DevTransportBatchEnd on one thread only the
// first look-up does: a refresh handles the events once and sees one view of
// the devices. Batches nest.
void DevTransportBatchBegin(void);
void DevTransportBatchEnd(void);

// Applies the hot-plug events pending in the USB library and answers how
// many times a token interface arrived in or left this process's device
// table so far. Equal answers mean that a refresh would find the same
// devices: a test as cheap as the event check itself (no device is listed).
uint64_t DevTransportChangeCount(void);
