/*
 * Holds the steps a transport needs around its exchanges, from starting the USB manager to turning
 * status words into results. SharedInit takes a reference on the process-wide manager and starts
 * it with the filter last stored by DevTransportSetFilter, so the filter has to be set first.
 * Listing, finding and the presence check work through that manager and give
 * KV_ERR_DEV_NOT_STARTED before SharedInit and after SharedRelease. DevTransportGetOps is the way
 * in: it fills the operation table for one transport type.
 */
#include "transport/transport_internal.h"

#include <atomic>
#include <string.h>

namespace kv {
namespace transport {

namespace {

DeviceFilterBlock g_filter;
std::atomic<void (*)(uint32_t)> g_sleepHook{nullptr};

} // namespace

bool IsWaitCommand(const uint8_t *command, uint32_t length, uint32_t *timeoutMs)
{
    static const uint8_t marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!command || length != kWaitCommandLen || memcmp(command, marker, 4) != 0)
        return false;
    uint32_t ms;
    memcpy(&ms, command + 4, sizeof(ms)); // host byte order
    if (timeoutMs)
        *timeoutMs = ms;
    return true;
}

KvResult StatusWordResult(uint8_t sw1, uint8_t sw2)
{
    // SW1 is the high byte: 0x6A and 0x82 make 0x6A82, which comes back combined with
    // KV_ERR_CARD_SW_BASE, while 0x90 and 0x00 make 0x9000 and give KV_OK.
    uint32_t sw = static_cast<uint32_t>(sw1) << 8 | sw2;
    return sw == 0x9000 ? KV_OK : (KV_ERR_CARD_SW_BASE | sw);
}

KvResult MapExchangeFailure(KvResult rc)
{
    // Only the upper 16 bits choose: 0xE0610005 has the range 0xE0610000 and passes unchanged, a
    // code outside both ranges becomes KV_ERR_DEV_PIPE.
    uint32_t range = rc & 0xFFFF0000u;
    if (rc == KV_OK || range == 0xE0600000u || range == 0xE0610000u)
        return rc;
    return KV_ERR_DEV_PIPE;
}

KvResult CopyAnswer(const uint8_t *data, uint32_t length, uint8_t *response, uint32_t *ioRespLen)
{
    if (!ioRespLen)
        return KV_ERR_DEV_PARAM;
    // A refused copy leaves both the buffer and *ioRespLen as they were. An empty answer needs no
    // buffer and sets the length to 0.
    if (length > *ioRespLen || (length && !response))
        return KV_ERR_BUFFER_TOO_SMALL;
    if (length)
        memcpy(response, data, length);
    *ioRespLen = length;
    return KV_OK;
}

void Wipe(void *data, size_t length)
{
    // Writes through a volatile pointer may not be dropped, even when the buffer is not read again
    // afterwards.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
    while (length--)
        *p++ = 0;
}

void TransportSleep(uint32_t ms)
{
    void (*hook)(uint32_t) = g_sleepHook.load();
    if (hook)
        hook(ms);
    else
        KvOsSleep(ms);
}

void TransportSetSleepHook(void (*hook)(uint32_t ms)) { g_sleepHook.store(hook); }

KvResult SharedInit(SharedTransport &transport)
{
    KvUsb::IKvUsbDeviceManager *manager = KvUsb::DevUsbManagerAcquire();
    if (!manager)
        return KV_ERR_DEV_NOT_STARTED;
    // Stored before Init runs, so that SharedRelease can give the reference back even when Init
    // fails.
    transport.manager = manager;
    return manager->Init(g_filter);
}

KvResult SharedRelease(SharedTransport &transport)
{
    if (transport.manager) {
        KvUsb::IKvUsbDeviceManager *manager = transport.manager;
        // Final comes first because the release may delete the manager. With the pointer cleared,
        // a second SharedRelease does nothing.
        manager->Final();
        transport.manager = nullptr;
        KvUsb::DevUsbManagerRelease(manager);
    }
    return KV_OK;
}

KvResult SharedEnumerate(SharedTransport &transport, PFN_DevEnumCallback callback,
                         bool (*hidden)(KvUsb::IKvUsbDevice *device))
{
    if (!callback)
        return KV_ERR_DEV_PARAM;
    if (!transport.manager)
        return KV_ERR_DEV_NOT_STARTED;
    KvUsb::IKvUsbDevice *objects[KvUsb::kMaxDevices];
    uint32_t count = KvUsb::kMaxDevices;
    KvResult rc = transport.manager->List(objects, &count, transport.interfaceClass);
    if (rc != KV_OK)
        return rc;
    for (uint32_t i = 0; i < count; ++i) {
        if (!hidden || !hidden(objects[i]))
            callback(objects[i]->GetInterfaceName(), nullptr, objects[i]->GetVidPid(),
                     transport.transportType);
        // List added a reference to each object, hidden ones included. The name given to the
        // callback lies inside the object, so it is not to be used after this point without a
        // copy.
        objects[i]->Release();
    }
    return KV_OK;
}

// On KV_OK the caller owns a reference to *out and must release it.
KvResult SharedFind(SharedTransport &transport, const char *name, KvUsb::IKvUsbDevice **out)
{
    if (!transport.manager)
        return KV_ERR_DEV_NOT_STARTED;
    if (!name || !out)
        return KV_ERR_DEV_PARAM;
    *out = transport.manager->FindByName(name);
    return *out ? KV_OK : KV_ERR_DEV_NO_DEVICE;
}

KvResult SharedCheckPresent(SharedTransport &transport, KvUsb::IKvUsbDevice *device)
{
    if (!transport.manager)
        return KV_ERR_DEV_NOT_STARTED;
    KvUsb::IKvUsbDevice *found = transport.manager->FindByName(device->GetInterfaceName());
    if (!found)
        return KV_ERR_DEV_NO_DEVICE;
    // A device plugged again into the same port gets the same name but a new object, so the
    // pointers decide, not the names.
    bool same = found == device;
    found->Release();
    return same ? KV_OK : KV_ERR_DEV_NO_DEVICE;
}

} // namespace transport
} // namespace kv

void DevTransportSetFilter(const DeviceFilterBlock *filter)
{
    // A null filter stores zeros; with no transport bit set, the next SharedInit gives
    // KV_ERR_DEV_NOT_STARTED.
    if (filter)
        kv::transport::g_filter = *filter;
    else
        memset(&kv::transport::g_filter, 0, sizeof(kv::transport::g_filter));
}

KvResult DevTransportGetOps(uint32_t transportType, TransportOps *ops)
{
    if (!ops)
        return KV_ERR_DEV_PARAM;
    // Cleared first, so an unknown transport type leaves no stale entries in the table.
    memset(ops, 0, sizeof(*ops));
    switch (transportType) {
    case KV_TRANSPORT_HID:
        kv::transport::HidTransportOps(ops);
        return KV_OK;
    case KV_TRANSPORT_CCID:
        kv::transport::CcidTransportOps(ops);
        return KV_OK;
    case KV_TRANSPORT_MSD:
        kv::transport::ScsiTransportOps(ops);
        return KV_OK;
    default:
        return KV_ERR_DEV_PARAM;
    }
}
