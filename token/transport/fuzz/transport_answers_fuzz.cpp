// Arbitrary token answers through a made-up device object into the answer
// parsers of every transport. Input: one byte choosing the transport and the
// command, one byte for the response room, then answers as
// [u16 length, little-endian][bytes] (0xFFFF: a USB time-out).
#include "transport/tests/transport_scripted_device.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

using kv::transport::HidTransportHandle;
using kv::transport::ScsiTransportHandle;
using kvtest::ScriptedDevice;

// Points at the local device of the current run, so that FakeWrappedRead draws on the same
// scripted answers. It is set before the exchange and cleared before the run returns.
ScriptedDevice *g_device;

KvResult FakeWrappedWrite(ScsiTransportHandle *, uint32_t, const uint8_t *, uint32_t blockLen,
                          const uint8_t *, uint32_t)
{
    return blockLen == 16 ? KV_OK : KV_ERR_DEV_PARAM;
}

KvResult FakeWrappedRead(ScsiTransportHandle *, uint32_t, const uint8_t *, uint32_t, uint8_t *buffer,
                         uint32_t *ioLength)
{
    const uint8_t *answer;
    uint32_t length;
    if (!g_device->Next(&answer, &length))
        return KV_ERR_DEV_PIPE;
    // The mark must be tested before the clamp below, which would turn it into an ordinary length.
    if (length == ScriptedDevice::kTimeoutMark)
        return KV_ERR_DEV_USB_TIMEOUT;
    if (length > *ioLength)
        length = *ioLength;
    memcpy(buffer, answer, length);
    *ioLength = length;
    return KV_OK;
}

void NoSleep(uint32_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    kv::transport::TransportSetSleepHook(NoSleep);
    uint8_t select = data[0];
    // The room reaches past the 3344 bytes of the longest type-1 answer report, so responses meet
    // both too little room and plenty.
    uint32_t room = data[1] * 17u; // 0 .. 4335
    data += 2;
    size -= 2;

    static const uint8_t kApdu[] = {0x00, 0xB0, 0x00, 0x00, 0xFF};
    static const uint8_t kWait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00};
    const uint8_t *command = nullptr;
    uint32_t commandLen = 0;
    // Bits 3 and 4 choose the command, bits 0 to 2 the transport: 0x11 gives the wait command (2)
    // on type-1 under a session (1).
    switch ((select >> 3) & 3) {
    case 0:
    case 1:
        command = kApdu;
        commandLen = sizeof(kApdu);
        break;
    case 2:
        command = kWait;
        commandLen = sizeof(kWait);
        break;
    default:
        break; // status request
    }

    const uint32_t kGuard = 32;
    // The parser is told of room bytes only; the 32 bytes of 0xA5 behind them show any write past
    // the end.
    std::vector<uint8_t> response(room + kGuard, 0xA5);
    uint32_t length = room;
    uint32_t transport = select & 7;
    ScriptedDevice device(data, size, transport == 3);
    g_device = &device;
    switch (transport) {
    case 0:
    case 1:
    case 2: {
        // Type-1 plain, type-1 under a session, type-2.
        HidTransportHandle handle;
        kv::transport::HidHandleInit(&handle, &device, transport == 2 ? 2 : 1);
        if (transport == 1) {
            // A session id other than 0 makes Hid1Exchange skip the key request, so the first
            // scripted answer already meets the encrypted-frame parser. It must follow
            // HidHandleInit, which zeroes the handle.
            handle.sessionId = 0x01020304;
            memset(handle.sessionKey, 0x3C, sizeof(handle.sessionKey));
        }
        kv::transport::HidExchange(&handle, transport == 1, command, commandLen, response.data(), &length);
        break;
    }
    case 3:
        kv::transport::CcidExchange(&device, command, commandLen, response.data(), &length);
        break;
    default: {
        ScsiTransportHandle handle;
        kv::transport::ScsiHandleInit(&handle, &device, transport == 4 ? 1 : 2);
        // Set after ScsiHandleInit, so that the fakes are what the handle holds when the protocol
        // runs.
        handle.wrappedWrite = FakeWrappedWrite;
        handle.wrappedRead = FakeWrappedRead;
        handle.protocol(&handle, command, commandLen, response.data(), &length);
        break;
    }
    }
    for (uint32_t i = room; i < room + kGuard; ++i)
        if (response[i] != 0xA5)
            abort();
    g_device = nullptr;
    return 0;
}
