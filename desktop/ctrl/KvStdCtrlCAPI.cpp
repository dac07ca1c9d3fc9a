// The control API frame: the published function list and the counted start
// and stop of the API (base library and the binding of the token library).
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

#define KV_CTRL_ENTRY_Done(name) name,
#define KV_CTRL_ENTRY_Todo(name) nullptr,
#define KV_CTRL_ENTRY(n, name, params, state) KV_CTRL_ENTRY_##state(name)
const BlkCtrlFunTag s_blkCtrlFuncList = {KV_CTRL_FUN_TABLE_SIZE, KV_CTRL_FUNCTIONS(KV_CTRL_ENTRY)};
#undef KV_CTRL_ENTRY

// Starts of the API not yet matched by a release.
uint32_t sv_u4RefCount = 0;
// The base library and the Slot API were started. Only the first start does
// so: the Slot API counts its own starts, and the one release that stops it
// would leave the token library bound after a second start.
bool sv_bStarted = false;

} // namespace

KvResult KvCtrlGetFuncList(BlkCtrlFunTag *list)
{
    if (list == nullptr)
        return KV_ERR_PARAM;
    uint32_t given = list->u4Size;
    memset(list, 0, given);
    uint32_t count = given < KV_CTRL_FUN_TABLE_SIZE ? given : KV_CTRL_FUN_TABLE_SIZE;
    memcpy(list, &s_blkCtrlFuncList, count);
    list->u4Size = count;
    return KV_OK;
}

KvResult KvCtrlInit(void *pReserved, uint32_t u4Reserved)
{
    (void)pReserved;
    (void)u4Reserved;
    ++sv_u4RefCount;
    if (sv_bStarted)
        return KV_OK;
    KvResult rv = KvCommonLibInit();
    if (rv != KV_OK)
        return rv;
    rv = LoadSlotApi();
    sv_bStarted = rv == KV_OK;
    return rv;
}

KvResult KvCtrlRelease(void *pReserved, uint32_t u4Reserved)
{
    (void)pReserved;
    (void)u4Reserved;
    if (sv_u4RefCount == 0)
        return KV_OK;
    if (--sv_u4RefCount != 0)
        return KV_OK;
    KvResult rv = FreeSlotApi();
    if (rv != KV_OK)
        return rv;
    sv_bStarted = false;
    return KvCommonLibRelease();
}
