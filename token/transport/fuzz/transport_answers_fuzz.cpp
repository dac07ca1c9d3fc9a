// Arbitrary token answers through a made-up device object into the answer
// parsers of every transport. Input: one byte choosing the transport and the
// command, one byte for the response room, then answers as
// [u16 length, little-endian][bytes].
#include "transport/transport_internal.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

using kv::transport::HidTransportHandle;
using kv::transport::ScsiTransportHandle;

class ScriptedDevice : public KvUsb::IKvUsbDevice {
public:
    ScriptedDevice(const uint8_t *data, size_t size, bool ccidMessages)
        : data_(data), size_(size), ccid_(ccidMessages)
    {
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    uint32_t GetId() override { return 1; }
    uint32_t SetInfo(const UsbDeviceInfo &) override { return 1; }
    const char *GetInterfaceName() override { return "fuzz"; }
    const char *GetDeviceName() override { return "fuzz"; }
    uint32_t GetVidPid() override { return 0; }
    uint8_t GetInterfaceNumber() override { return 0; }
    uint64_t GetLocation() override { return 0; }
    uint8_t GetBusNumber() override { return 0; }
    uint32_t GetInterfaceClass() override { return 0; }
    KvResult Open() override { return KV_OK; }
    KvResult Close() override { return KV_OK; }
    KvResult Write(const uint8_t *, uint32_t, uint32_t) override { return ++writes_ > 64 ? KV_ERR_DEV_WRITE : KV_OK; }
    KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t) override
    {
        const uint8_t *answer;
        uint32_t length;
        if (!Next(&answer, &length))
            return KV_ERR_DEV_READ;
        if (ccid_) {
            const uint8_t *data;
            uint32_t dataLen;
            KvResult rc = KvUsb::CcidCheckAnswer(answer, length, &data, &dataLen);
            return rc != KV_OK ? rc : KvGetReturnData(data, dataLen, buffer, ioLength);
        }
        // Reports keep their requested length, like a control transfer.
        memcpy(buffer, answer, length < *ioLength ? length : *ioLength);
        if (length < *ioLength)
            memset(buffer + length, 0, *ioLength - length);
        return KV_OK;
    }
    bool Next(const uint8_t **answer, uint32_t *length)
    {
        if (size_ - pos_ < 2)
            return false;
        uint32_t n = data_[pos_] | (data_[pos_ + 1] << 8);
        pos_ += 2;
        if (n > size_ - pos_)
            n = static_cast<uint32_t>(size_ - pos_);
        *answer = data_ + pos_;
        *length = n;
        pos_ += n;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ccid_;
    int writes_ = 0;
};

ScriptedDevice *g_device;

KvResult FakeWrappedWrite(ScsiTransportHandle *, uint32_t, const uint8_t *, uint32_t blockLen, const uint8_t *,
                          uint32_t)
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
    uint32_t room = data[1] * 17u; // 0 .. 4335
    data += 2;
    size -= 2;

    static const uint8_t kApdu[] = {0x00, 0xB0, 0x00, 0x00, 0xFF};
    static const uint8_t kWait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00};
    const uint8_t *command = nullptr;
    uint32_t commandLen = 0;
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
