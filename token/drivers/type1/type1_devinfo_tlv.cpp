// The device-information TLV list of the dialog trailer (hook entry 19):
// u16 tag and u16 length, both little-endian, then the value.
#include "fat_internal.h"

#include <atomic>
#include <string.h>

namespace {

// Gathers a device identity, a label, the remaining PIN tries and an attribute word as tagged
// nodes, then flattens them into the caller's buffer. The label and PIN figures come through
// callbacks whose pointer is held here for the whole process, so it must be registered before a
// list is built. Codec and nodes last for one build, and a null buffer only asks for the size.
std::atomic<const BlkT1DrvSourcesTag *> g_sources{nullptr};

uint32_t ParseLe(const uint8_t *data, uint32_t avail, uint32_t *tag, uint32_t *len, uint32_t *constructed)
{
    if (avail <= 4)
        return 0;
    uint32_t t = data[0] | data[1] << 8, l = data[2] | data[3] << 8;
    // With 9 bytes available, 02 00 05 00 gives tag 2 and length 5, which just fits; with 8 the
    // element is refused. The check above keeps the subtraction from wrapping.
    if (l > avail - 4)
        return 0;
    *tag = t;
    *len = l;
    if (constructed)
        *constructed = 0;
    return 4;
}

uint32_t EncodeLe(uint32_t value, uint8_t *out)
{
    // A null out only asks for the width, which is two bytes for tag and length alike.
    if (out) {
        out[0] = (uint8_t)value;
        out[1] = (uint8_t)(value >> 8);
    }
    return 2;
}

struct ListBuilder {
    BlkTlvCodecTag *codec = nullptr;
    BlkTlvNodeTag *first = nullptr;
    ~ListBuilder()
    {
        // Nodes are freed before the codec they were made with.
        if (first)
            KvTlvTreeFree(&first);
        if (codec)
            KvTlvDeinit(codec);
    }
    KvResult Add(uint32_t tag, const void *value, uint32_t len)
    {
        BlkTlvNodeTag *node = nullptr;
        KvResult rc = KvTlvNewOneNode2(codec, tag, len, value, &node);
        if (rc != 0)
            return rc;
        if (!first) {
            first = node;
            return 0;
        }
        rc = KvTlvTreeAddSibling(codec, first, node);
        // A node that was not linked is outside the tree the destructor frees.
        if (rc != 0)
            KvTlvTreeFree(&node);
        return rc;
    }
};

} // namespace

void Type1SetDrvSources(const BlkT1DrvSourcesTag *sources) { g_sources.store(sources); }

const BlkT1DrvSourcesTag *Type1DrvSources(void) { return g_sources.load(); }

KvResult Type1HookBuildDevInfoTlv(uint32_t slot, uint32_t app, uint32_t kind, uint8_t *buffer, uint16_t *len)
{
    // Kinds 0, 3 and 9 upwards succeed with an empty list.
    if (kind != 1 && kind != 2 && (kind < 4 || kind > 8)) {
        if (len)
            *len = 0;
        return 0;
    }
    if (!len)
        return KV_ERR_PARAM;
    // Loaded once, so the callbacks checked are the ones called even if another set is stored
    // meanwhile.
    const BlkT1DrvSourcesTag *sources = g_sources.load();
    if (!sources || !sources->GetLabel || !sources->GetPinInfo)
        return KV_ERR_INVALID_DATA;

    ListBuilder list;
    KvResult rc = KvTlvInit(ParseLe, EncodeLe, EncodeLe, &list.codec);
    if (rc != 0)
        return rc;

    uint8_t ident[32];
    uint32_t identLen = sizeof(ident);
    if ((rc = FatCmdReadDevIdent(slot, ident, &identLen)) != 0 || (rc = list.Add(1, ident, identLen)) != 0)
        return rc;

    char label[256];
    uint32_t labelLen = sizeof(label);
    if ((rc = sources->GetLabel(slot, label, &labelLen)) != 0)
        return rc;
    // A longer count would make Add read past label.
    if (labelLen > sizeof(label))
        return KV_ERR_T1_REPLY;
    if ((rc = list.Add(2, label, labelLen)) != 0)
        return rc;

    uint32_t maxTries = 0, left = 0, isDefault = 0;
    if ((rc = sources->GetPinInfo(slot, app, 1, &maxTries, &left, &isDefault)) != 0 ||
        (rc = list.Add(3, &left, sizeof(left))) != 0)
        return rc;

    void *attr = nullptr;
    if ((rc = SlotGetDrvAttr(slot, &attr)) != 0)
        return rc;
    uint32_t word = attr ? static_cast<const BlkT1DrvAttrTag *>(attr)->u4Word26 : 0;
    if ((rc = list.Add(8, &word, sizeof(word))) != 0)
        return rc;

    uint32_t size = 0;
    if ((rc = KvTlvTreeFlat(list.codec, list.first, nullptr, &size)) != 0)
        return rc;
    if (size > 0xFFFF)
        return KV_ERR_T1_PARAM;
    if (buffer) {
        // The needed size goes back so the caller can retry with a larger buffer.
        if (*len < size) {
            *len = (uint16_t)size;
            return KV_ERR_NO_MEMORY;
        }
        uint32_t written = *len;
        if ((rc = KvTlvTreeFlat(list.codec, list.first, buffer, &written)) != 0)
            return rc;
    }
    *len = (uint16_t)size;
    return 0;
}
