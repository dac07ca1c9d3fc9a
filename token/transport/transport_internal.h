// Shared pieces of the three transports: handle records, the exchange
// functions behind Transmit/Status (usable with any device object), the
// common TransportOps entries and the clock the busy waits use.
#pragma once

#include "transport/usb_manager.h"

namespace kv {
namespace transport {

constexpr uint32_t kWaitUnlimited = 0xFFFFFFFFu;
constexpr uint32_t kWaitCommandLen = 8;

// An 8-byte command FF FF FF FF <u32 ms> is only a wait for the answer of the
// command sent before; its time-out is stored in *timeoutMs.
bool IsWaitCommand(const uint8_t *command, uint32_t length, uint32_t *timeoutMs);

// The status code of a card status word.
KvResult StatusWordResult(uint8_t sw1, uint8_t sw2);

// Codes outside the device and card ranges become a pipe error.
KvResult MapExchangeFailure(KvResult rc);

// Copies an answer into the caller's buffer; nothing is written when it does
// not fit.
KvResult CopyAnswer(const uint8_t *data, uint32_t length, uint8_t *response, uint32_t *ioRespLen);

// Clears secrets in a way the compiler keeps.
void Wipe(void *data, size_t length);

// Sleeps of the busy waits; tests that feed made-up answers replace it.
void TransportSleep(uint32_t ms);
void TransportSetSleepHook(void (*hook)(uint32_t ms));

// ---- HID ----

typedef KvResult (*PFN_ReportWriter)(KvUsb::IKvUsbDevice *device, const uint8_t *report, uint32_t length);
typedef KvResult (*PFN_ReportReader)(KvUsb::IKvUsbDevice *device, uint8_t *report, uint32_t *ioLength);

struct HidTransportHandle {
    KvUsb::IKvUsbDevice *device;
    uint8_t receiveReportId;
    uint32_t plainFallback; // the token answered that it offers no transport session
    uint32_t sessionId;
    uint8_t sessionKey[16];
    uint32_t tokenType;
    PFN_ReportWriter writer;
    PFN_ReportReader reader;
};

// Type-1 report geometry.
struct Hid1Geometry {
    uint8_t reportId;
    uint32_t length;  // L
    uint32_t padding; // p
};
bool Hid1GeometryFor(uint32_t payloadLen, Hid1Geometry *out);
uint32_t Hid1LengthOfId(uint8_t reportId);
uint32_t Hid1MaxPadding(uint8_t reportId);

void HidHandleInit(HidTransportHandle *handle, KvUsb::IKvUsbDevice *device, uint32_t tokenType);
// The exchange of Transmit on an opened device.
KvResult HidExchange(HidTransportHandle *handle, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                     uint8_t *response, uint32_t *ioRespLen);

// ---- CCID ----

KvResult CcidExchange(KvUsb::IKvUsbDevice *device, const uint8_t *command, uint32_t commandLen,
                      uint8_t *response, uint32_t *ioRespLen);

// ---- Mass storage ----

struct ScsiTransportHandle;
typedef KvResult (*PFN_WrappedWrite)(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                                     uint32_t blockLen, const uint8_t *data, uint32_t dataLen);
typedef KvResult (*PFN_WrappedRead)(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                                    uint32_t blockLen, uint8_t *buffer, uint32_t *ioLength);
typedef KvResult (*PFN_BlockProtocol)(ScsiTransportHandle *handle, const uint8_t *command,
                                      uint32_t commandLen, uint8_t *response, uint32_t *ioRespLen);

struct ScsiTransportHandle {
    KvUsb::IKvUsbDevice *device;
    uint32_t tokenType;
    PFN_WrappedWrite wrappedWrite;
    PFN_WrappedRead wrappedRead;
    PFN_BlockProtocol protocol;
};

void ScsiHandleInit(ScsiTransportHandle *handle, KvUsb::IKvUsbDevice *device, uint32_t tokenType);
KvResult ScsiWrappedWrite(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                          uint32_t blockLen, const uint8_t *data, uint32_t dataLen);
KvResult ScsiWrappedRead(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                         uint32_t blockLen, uint8_t *buffer, uint32_t *ioLength);

// ---- Operations every transport shares ----

struct SharedTransport {
    uint32_t transportType;
    uint32_t interfaceClass;
    KvUsb::IKvUsbDeviceManager *manager;
};

KvResult SharedInit(SharedTransport &transport);
KvResult SharedRelease(SharedTransport &transport);
KvResult SharedEnumerate(SharedTransport &transport, PFN_DevEnumCallback callback,
                         bool (*hidden)(KvUsb::IKvUsbDevice *device));
// The attached object of that name with one reference for the caller.
KvResult SharedFind(SharedTransport &transport, const char *name, KvUsb::IKvUsbDevice **out);
KvResult SharedCheckPresent(SharedTransport &transport, KvUsb::IKvUsbDevice *device);

// The tables of the three transports.
void HidTransportOps(TransportOps *ops);
void CcidTransportOps(TransportOps *ops);
void ScsiTransportOps(TransportOps *ops);

} // namespace transport
} // namespace kv
