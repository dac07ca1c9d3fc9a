// Arbitrary token answers to the secure channel: key-agreement answers of any
// length and content, and enciphered answers to wrapped commands. Input: one
// byte choosing the transmit mode (2, 3 or 4) and whether a session is already
// established (bit 7), then answers as [u16 length, little-endian][bytes];
// the lengths 0xFFFF and 0xFFFE stand for the status words 6A82 and 6FF2.
#include "transport/secure_channel.h"

#include <string.h>

namespace {

const uint8_t *g_next;
size_t g_left;

KvResult ScriptedTransmit(void *, uint32_t, const uint8_t *, uint32_t, uint8_t *response, uint32_t *ioRespLen)
{
    if (g_left < 2)
        return KV_ERR_DEV_PIPE;
    uint32_t length = g_next[0] | (uint32_t)g_next[1] << 8;
    g_next += 2;
    g_left -= 2;
    if (length == 0xFFFF)
        return 0xE0616A82u;
    if (length == 0xFFFE)
        return KV_ERR_DEV_TOKEN_GONE;
    if (length > g_left)
        length = (uint32_t)g_left;
    if (length > *ioRespLen)
        return KV_ERR_DEV_READ;
    memcpy(response, g_next, length);
    *ioRespLen = length;
    g_next += length;
    g_left -= length;
    return KV_OK;
}

KvResult ScriptedOps(uint32_t, TransportOps *ops)
{
    ops->Transmit = ScriptedTransmit;
    return KV_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    DevSlotSetOpsProvider(ScriptedOps);
    uint32_t mode = 2 + data[0] % 3;
    DeviceSlotLocal local = {};
    DeviceSlotRecord record = {};
    record.transportType = KV_TRANSPORT_HID;
    if (data[0] & 0x80) {
        local.session.flags = KV_SLOT_SESSION_UP | (mode == kTransmitSecureSm2 ? KV_SLOT_SESSION_SM4 : 0u);
        memset(local.session.sessionKey, 0x5A, sizeof(local.session.sessionKey));
    }
    g_next = data + 1;
    g_left = size - 1;

    static const uint8_t kCommand[] = {0x80, 0xEE, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
    uint8_t response[64];
    uint32_t len = sizeof(response);
    DevSlotSecureTransmit(&local, &record, mode, kCommand, sizeof(kCommand), response, &len);
    if (len > sizeof(response))
        __builtin_trap();
    DevSlotSetOpsProvider(nullptr);
    return 0;
}
