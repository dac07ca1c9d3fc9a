// Slot properties: values of the shared record and of the local record, and
// the per-process buffers the drivers attach to a slot.
#include "transport/devslot_state.h"

#include <string.h>

using kv::devslot::ProcessState;
using kv::devslot::State;
using kv::devslot::ValidSlotId;

namespace {

bool IsBufferProp(uint32_t propId) { return propId >= kSlotPropBufferFirst && propId <= kSlotPropBufferLast; }

// A short buffer fails with the caller's size unchanged; success sets it to 4. The memcpy lets out
// be unaligned.
KvResult PutU32(uint32_t value, void *out, uint32_t *ioSize)
{
    if (*ioSize < sizeof(uint32_t))
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(out, &value, sizeof(value));
    *ioSize = sizeof(value);
    return 0;
}

} // namespace

KvResult DevSlotGetProp(uint32_t slotId, uint32_t propId, void *out, uint32_t *ioSize)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    if (!out || !ioSize)
        return KV_ERR_DEV_PARAM;
    uint32_t index = slotId - 1;
    DeviceSlotLocal &local = state.locals[index];

    // The caller gets the slot's own pointer, not a copy, so out must have room for a pointer; the
    // incoming size is not read. DevSlotSetProp frees that memory when it empties or enlarges the
    // buffer, and so does DevSlotFinal.
    if (IsBufferProp(propId)) {
        uint32_t b = propId - kSlotPropBufferFirst;
        if (!local.buffers[b]) {
            *ioSize = 0;
            return KV_ERR_DEV_PARAM;
        }
        *static_cast<uint8_t **>(out) = local.buffers[b];
        *ioSize = local.bufferSizes[b];
        return 0;
    }
    if (propId == kSlotPropTokenType)
        return PutU32(local.tokenType, out, ioSize);
    // Unknown properties are refused before the table is looked at; the ones left need the shared
    // record, which exists only between start and stop.
    if (propId != kSlotPropName && propId != kSlotPropFlags && propId != kSlotPropVidPid)
        return KV_ERR_DEV_PARAM;
    if (!state.table)
        return KV_ERR_DEV_NOT_STARTED;
    const DeviceSlotRecord &rec = state.table->records[index];
    switch (propId) {
    case kSlotPropName: {
        // The caller's size is left as it was; the copy always ends in a NUL.
        if (*ioSize == 0)
            return KV_ERR_BUFFER_TOO_SMALL;
        char *text = static_cast<char *>(out);
        // The bound keeps the scan inside the field even if the shared name has no terminator. A
        // 20-character name with a size of 8 gives n = 7 and the NUL at text[7], and still returns
        // 0.
        size_t n = strnlen(rec.name, sizeof(rec.name) - 1);
        if (n > *ioSize - 1)
            n = *ioSize - 1;
        memcpy(text, rec.name, n);
        text[n] = '\0';
        return 0;
    }
    case kSlotPropFlags:
        return PutU32(SlotFlags(rec), out, ioSize);
    default:
        return PutU32(rec.vidPid, out, ioSize);
    }
}

KvResult DevSlotSetProp(uint32_t slotId, uint32_t propId, const void *data, uint32_t size)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    uint32_t index = slotId - 1;

    if (propId == kSlotPropChaining) {
        if (!data || size < sizeof(uint32_t))
            return KV_ERR_DEV_PARAM;
        if (!state.table)
            return KV_ERR_DEV_NOT_STARTED;
        uint32_t value;
        memcpy(&value, data, sizeof(value));
        // Zero leaves the flag as it is: this property can set chaining but not clear it.
        if (value != 0)
            SlotFlagsSet(state.table->records[index], KV_SLOT_CHAINING);
        return 0;
    }
    if (!IsBufferProp(propId))
        return KV_ERR_DEV_PARAM;

    DeviceSlotLocal &local = state.locals[index];
    uint32_t b = propId - kSlotPropBufferFirst;
    // Size 0 drops the buffer, whatever data is.
    if (size == 0) {
        if (local.buffers[b])
            KvMemFree((void **)&local.buffers[b]);
        local.bufferSizes[b] = 0;
        return 0;
    }
    // A buffer that is large enough is reused with its recorded size: writing 16 bytes into one of
    // 64 keeps 64 and the last 48 bytes.
    if (!local.buffers[b] || local.bufferSizes[b] < size) {
        if (local.buffers[b])
            KvMemFree((void **)&local.buffers[b]);
        // Cleared first, so a failed allocation does not leave the old size recorded.
        local.bufferSizes[b] = 0;
        void *fresh = nullptr;
        if (KvMemAlloc(&fresh, nullptr, size) != 0 || !fresh)
            return KV_ERR_DEV_NO_MEMORY;
        local.buffers[b] = static_cast<uint8_t *>(fresh);
        local.bufferSizes[b] = size;
    }
    // Without data the whole buffer is zeroed, not just the first size bytes.
    if (data)
        memcpy(local.buffers[b], data, size);
    else
        memset(local.buffers[b], 0, local.bufferSizes[b]);
    return 0;
}
