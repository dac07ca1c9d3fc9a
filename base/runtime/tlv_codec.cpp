// The standard TLV codec.
//   tag:    one byte, or two when the low five bits of the first are set;
//           bit 0x20 of the first byte marks a constructed node
//   length: short form below 0x80, 0x80 for 0, 0x81-0x84 + 1-4 bytes;
//           written always as 0x83 + 3 bytes, or 0x84 + 4 bytes
#include "runtime/tlv_codec.h"

namespace kv {

namespace {

constexpr uint8_t kTwoByteTagMark = 0x1F;
constexpr uint8_t kConstructedBit = 0x20;
constexpr uint8_t kLongFormBase = 0x80;
constexpr uint8_t kMaxLengthBytes = 4;

} // namespace

uint32_t TlvStdParse(const uint8_t *data, uint32_t avail, uint32_t *tag, uint32_t *len, uint32_t *constructed)
{
    if (data == nullptr || avail < 2)
        return 0;
    uint32_t pos = 0;
    const uint8_t first = data[pos++];
    uint32_t t = first;
    if ((first & kTwoByteTagMark) == kTwoByteTagMark) {
        if (avail < 3)
            return 0;
        t = static_cast<uint32_t>(first) << 8 | data[pos++];
    }
    const uint8_t lenByte = data[pos++];
    uint32_t l = 0;
    if (lenByte < kLongFormBase) {
        l = lenByte;
    } else {
        const uint32_t count = lenByte - kLongFormBase; // 0x80 reads as length 0
        if (count > kMaxLengthBytes || avail - pos < count)
            return 0;
        for (uint32_t i = 0; i < count; ++i)
            l = l << 8 | data[pos++];
    }
    if (avail - pos < l)
        return 0;
    if (tag != nullptr)
        *tag = t;
    if (len != nullptr)
        *len = l;
    if (constructed != nullptr)
        *constructed = (first & kConstructedBit) != 0 ? 1 : 0;
    return pos;
}

uint32_t TlvStdEncodeTag(uint32_t tag, uint8_t *out)
{
    if (tag < 0x100) {
        if (out != nullptr)
            out[0] = static_cast<uint8_t>(tag);
        return 1;
    }
    if (out != nullptr) {
        out[0] = static_cast<uint8_t>(tag >> 8);
        out[1] = static_cast<uint8_t>(tag);
    }
    return 2;
}

uint32_t TlvStdEncodeLength(uint32_t len, uint8_t *out)
{
    const uint32_t bytes = len < (1u << 24) ? 3 : 4;
    if (out != nullptr) {
        out[0] = static_cast<uint8_t>(kLongFormBase + bytes);
        for (uint32_t i = 0; i < bytes; ++i)
            out[1 + i] = static_cast<uint8_t>(len >> (8 * (bytes - 1 - i)));
    }
    return 1 + bytes;
}

} // namespace kv
