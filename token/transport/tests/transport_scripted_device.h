// A device object that plays back prepared answers and keeps what was
// written to it; no USB underneath. Answers come from a byte stream as
// [u16 length, little-endian][bytes]; length 0xFFFF is a USB time-out.
#pragma once

#include "transport/transport_internal.h"

#include <string.h>
#include <vector>

namespace kvtest {

// Reads consume the script in order and writes are only recorded, so the answers do not depend on
// what was sent. The object keeps a plain pointer to the script, and the caller must keep those
// bytes alive as long as the device.
class ScriptedDevice : public KvUsb::IKvUsbDevice {
public:
    static constexpr uint32_t kTimeoutMark = 0xFFFF;

    ScriptedDevice(const uint8_t *data, size_t size, bool ccidMessages)
        : data_(data), size_(size), ccid_(ccidMessages)
    {
    }
    // References are not counted and Release never destroys the object; its owner decides its
    // lifetime.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    uint32_t GetId() override { return 1; }
    uint32_t SetInfo(const UsbDeviceInfo &) override { return 1; }
    const char *GetInterfaceName() override { return "scripted"; }
    const char *GetDeviceName() override { return "scripted"; }
    uint32_t GetVidPid() override { return 0; }
    uint8_t GetInterfaceNumber() override { return 0; }
    uint64_t GetLocation() override { return 0; }
    uint8_t GetBusNumber() override { return 0; }
    uint32_t GetInterfaceClass() override { return 0; }
    KvResult Open() override { return KV_OK; }
    KvResult Close() override { return KV_OK; }
    KvResult Hold() override { return KV_OK; }
    void LetGo() override {}
    // A planned failure is used up first and is not recorded: with failWrites at 2, two calls fail
    // and the third is stored.
    KvResult Write(const uint8_t *data, uint32_t length, uint32_t) override
    {
        if (failWrites > 0) {
            --failWrites;
            return KV_ERR_DEV_WRITE;
        }
        // Caps the memory used and ends a caller that would go on writing for ever.
        if (writes.size() >= 64)
            return KV_ERR_DEV_WRITE;
        writes.emplace_back(data, data + length);
        return KV_OK;
    }
    KvResult Read(uint8_t *buffer, uint32_t *ioLength, uint32_t) override
    {
        const uint8_t *answer;
        uint32_t length;
        if (!Next(&answer, &length))
            return KV_ERR_DEV_READ;
        // This test must come before any use of answer, which Next leaves unset for a time-out.
        if (length == kTimeoutMark)
            return KV_ERR_DEV_USB_TIMEOUT;
        if (ccid_) {
            const uint8_t *data;
            uint32_t dataLen;
            KvResult rc = KvUsb::CcidCheckAnswer(answer, length, &data, &dataLen);
            return rc != KV_OK ? rc : KvGetReturnData(data, dataLen, buffer, ioLength);
        }
        // Reports keep their requested length, like a control transfer.
        memcpy(buffer, answer, length < *ioLength ? length : *ioLength);
        // An answer of 8 bytes to a request for 64 is followed by 56 zero bytes, and ioLength
        // stays 64. A longer answer is cut to the request.
        if (length < *ioLength)
            memset(buffer + length, 0, *ioLength - length);
        return KV_OK;
    }
    // The next answer; false when the script has ended.
    bool Next(const uint8_t **answer, uint32_t *length)
    {
        // pos_ never passes size_, so the subtraction cannot wrap. A single byte left over ends
        // the script.
        if (size_ - pos_ < 2)
            return false;
        uint32_t n = data_[pos_] | (data_[pos_ + 1] << 8);
        pos_ += 2;
        if (n == kTimeoutMark) {
            *length = n;
            return true;
        }
        // A length beyond the end is cut to what is left: 10 announced with 4 remaining gives an
        // answer of 4 bytes.
        if (n > size_ - pos_)
            n = static_cast<uint32_t>(size_ - pos_);
        *answer = data_ + pos_;
        *length = n;
        pos_ += n;
        return true;
    }

    std::vector<std::vector<uint8_t>> writes;
    int failWrites = 0;

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ccid_;
};

} // namespace kvtest
