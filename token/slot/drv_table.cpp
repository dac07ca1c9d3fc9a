// Binding of a token type to its driver's operation table through the
// product hook block, and the driver's attribute record of a slot.
#include "kvslot.h"

#include "transport/devslot.h"

#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kPlaceSize = 8;
constexpr uint32_t kType1Entry = 2;
constexpr uint32_t kType2Entry = 3;

} // namespace

KvResult SlotBuildDrvTable(uint32_t tokenType, BlkDrvFunTag *table)
{
    if (!table)
        return KV_ERR_SLOT_PARAM;
    BlkDrvFunTag local;
    std::memset(&local, 0, sizeof(local));
    local.u4Size = KV_DRV_TABLE_SIZE;
    local.u4Version = DRV_TABLE_VERSION;

    uint32_t callerSize = table->u4Size, callerVersion = table->u4Version;
    if (callerSize < kHeaderSize + kPlaceSize)
        return KV_ERR_SLOT_PARAM;
    uint32_t entry = tokenType == 1 ? kType1Entry : tokenType == 2 ? kType2Entry : 0;
    if (!entry)
        return KV_ERR_SLOT_PARAM;
    auto fill = reinterpret_cast<PFN_HookGetDrvFunList>(KvHookEntry(&g_blkProductHook, entry));
    if (!fill)
        return KV_ERR_INVALID_DATA;
    KvResult rc = fill(&local);
    if (rc != KV_OK)
        return rc;

    std::memset(table, 0, callerSize);
    if (callerSize >= KV_DRV_TABLE_SIZE) {
        std::memcpy(table, &local, sizeof(local));
        table->u4Size = KV_DRV_TABLE_SIZE;
        table->u4Version = local.u4Version;
        return KV_OK;
    }
    // Only whole pointer places: half a pointer would be called as an address.
    uint32_t bytes = kHeaderSize + (callerSize - kHeaderSize) / kPlaceSize * kPlaceSize;
    std::memcpy(table, &local, bytes);
    table->u4Size = callerSize;
    table->u4Version = callerVersion;
    return KV_OK;
}

KvResult SlotGetDrvAttr(uint32_t slotId, void **record)
{
    uint32_t size = sizeof(void *);
    return DevSlotGetProp(slotId, KV_SLOT_PROP_DRV_ATTR, record, &size);
}
