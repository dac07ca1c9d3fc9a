// Application operations: listing, opening, ids, information, closing and
// deletion of the token's applications.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"
#include "slot/kvslotapi.h"

using namespace kv::type2;

namespace
{

constexpr uint32_t kAppListRoom = 8449;
constexpr uint32_t kChangeApps = 0x10;

// The application's handle entry and, when it is in the shared directory, its record.
void ForgetApp(Type2DrvContext *ctx, uint32_t slot, const char *name)
{
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    if (Type2AppFindOpen(ctx, name, &e, &r) == 0 && e) {
        uint32_t handle = e->handle;
        Type2AppDropHostState(ctx, e);
        DrvCachePinClr(slot, handle, 1);
        DrvCachePinClr(slot, handle, 6);
        memset(e, 0, sizeof(*e));
    }
    if ((r = FindAppRecord(ctx->cache, name)) != nullptr)
        Type2AppForget(ctx, r);
}

} // namespace

namespace kv
{
namespace type2
{

KvResult DrvAppEnum(uint32_t slot, char *names, uint32_t *len)
{
    if (!len)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    char *list = nullptr;
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(&list), nullptr, kAppListRoom)) != 0)
        return rc;
    uint32_t listLen = kAppListRoom;
    if ((rc = Type2CmdEnumApps(slot, list, &listLen)) == 0)
        rc = KvGetReturnData(list, listLen, names, len);
    KvMemFree(reinterpret_cast<void **>(&list));
    return rc;
}

KvResult DrvAppOpen(uint32_t slot, const char *name, uint32_t *app)
{
    if (!name || !app)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    Type2AppEntry *e = nullptr;
    if ((rc = Type2AppOpenByName(ctx, name, &e, nullptr)) != 0)
        return rc;
    *app = e->handle;
    return 0;
}

KvResult DrvAppGetId(uint32_t slot, uint32_t app, uint32_t *id)
{
    if (!id)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    if (rc != 0)
        return rc;
    *id = r->appId;
    return 0;
}

KvResult DrvAppClose(uint32_t slot, uint32_t app)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    return rc != 0 ? rc : Type2AppClose(ctx, app, 0, 0);
}

KvResult DrvAppGetInfo(uint32_t slot, uint32_t app, void *info)
{
    if (!info)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &e, &r);
    if (rc != 0)
        return rc;
    BlkAppInfoTag out = {};
    out.u4Size = sizeof(BlkAppInfoTag);
    FieldSet(out.szName, sizeof(out.szName), r->name);
    out.u4Word1 = r->openWord;
    // Bytes 4-7 of the open answer, read as the card sends them.
    out.u4Word2 = uint32_t(r->openByte4) << 24 | uint32_t(r->openByte5) << 16 | r->openValue6;
    memcpy(info, &out, sizeof(out));
    return 0;
}

KvResult DrvAppDelete(uint32_t slot, const char *name)
{
    if (!name)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    if ((rc = Type2CmdDeleteApp(slot, name)) != 0)
        return rc;
    ForgetApp(ctx, slot, name);
    Type2PublishChange(ctx, kChangeApps);
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    return 0;
}

} // namespace type2
} // namespace kv
