// The function tables, the one published to programs and the one of the
// library's own interfaces: each place counts its calls as calls under way
// (slot_calls.cpp).
#include "kvslot.h"

#include <string.h>

namespace {

void FillTable(BlkSlotFunTag *table, bool program)
{
    memset(table, 0, sizeof(*table));
    table->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    table->u4Version = KV_SLOT_FUN_VERSION;
#define KV_SLOT_FILL_PLACE(n, name, ret, params, args, client, state) \
    table->name = program ? SlotPlace<name>::kProgramPlace : SlotPlace<name>::kPlace;
    KV_SLOT_FUNCTIONS(KV_SLOT_FILL_PLACE)
#undef KV_SLOT_FILL_PLACE
}

KvResult CopyTable(const BlkSlotFunTag &table, BlkSlotFunTag *list)
{
    if (!list)
        return KV_ERR_SLOT_PARAM;
    uint32_t size = list->u4Size;
    uint32_t version = list->u4Version;
    if (size >= KV_SLOT_FUN_TABLE_SIZE) {
        memset(list, 0, size);
        memcpy(list, &table, sizeof(table));
        return KV_OK;
    }
    // A shorter record keeps its header and gets only whole pointer places,
    // never the first bytes of a pointer that does not fit.
    uint32_t places = size >= 8 ? (size - 8) / 8 : 0;
    memset(list, 0, size);
    memcpy(reinterpret_cast<uint8_t *>(list) + 8, reinterpret_cast<const uint8_t *>(&table) + 8, 8 * places);
    list->u4Size = size;
    list->u4Version = version;
    return KV_OK;
}

} // namespace

// A program's locks are its own: they stay held through its dialogs. Its
// callbacks get their events at the end of its calls.
extern "C" KV_EXPORT KvResult SlotGetFunctionList(BlkSlotFunTag *list)
{
    BlkSlotFunTag table;
    FillTable(&table, true);
    table.SlotLock = SlotPlace<SlotProgramLock>::kProgramPlace;
    table.SlotLockTimeout = SlotPlace<SlotProgramLockTimeout>::kProgramPlace;
    return CopyTable(table, list);
}

KvResult SlotGetOwnFunctionList(BlkSlotFunTag *list)
{
    BlkSlotFunTag table;
    FillTable(&table, false);
    return CopyTable(table, list);
}
