// Application operations: listing, opening, ids, information, closing and
// deletion of the token's applications.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"
#include "slot/kvslotapi.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kAppListRoom = 8449;
constexpr uint32_t kChangeApps = 0x10;
// The PIN copies into the zeroed description rely on this bound, which DrvAppCreate checks before
// it touches the slot.
constexpr uint32_t kPinRoom = 16;
constexpr uint32_t kAppNameMax = 32;
constexpr KvResult kErrAppExists = 0xE0603109u;
constexpr KvResult kErrNoHook = 0xE0600003u;

// All ones marks a value that was not set and is sent as 0; any other value, such as 5, passes
// unchanged.
uint32_t ZeroUnset(uint32_t v) { return v == 0xFFFFFFFFu ? 0 : v; }

// The profile's own application, or every application in mode 1, is created
// with the extended command that carries the driver-version words.
KvResult SendCreate(Type2DrvContext *ctx, const ProductProfile *profile, const char *name,
                    const Type2AppDesc *desc)
{
    // Comparing 33 characters includes the terminator of a 32-character name, so a name that
    // merely begins with the profile's name does not match. The strnlen test rules out a profile
    // name that is too long or unterminated within that range.
    bool own = profile->u4FixedAppMode == 1 &&
               strnlen(profile->szAppName, sizeof(profile->szAppName)) <= kAppNameMax &&
               strncmp(name, profile->szAppName, kAppNameMax + 1) == 0;
    if (!own && ctx->mode != 1)
        return Type2CmdCreateApp(ctx->slotId, desc);
    // Without the hook the extended command has no version words to carry, so the creation stops
    // before anything is sent to the card.
    const BlkType2HookTag *hooks = Type2HookBlock();
    if (!hooks || !hooks->Type2HookGetDrvVersion)
        return kErrNoHook;
    uint32_t a = 0, b = 0;
    KvResult rc = hooks->Type2HookGetDrvVersion(ctx->slotId, name, &a, &b);
    return rc != 0 ? rc : Type2CmdCreateAppEx(ctx->slotId, desc, a, b);
}

} // namespace

namespace kv {
namespace type2 {

// Removes what the host keeps about an application that is gone from the card. The open count is
// ignored and no close command is sent, so the deletion on the card has to come first.
void ForgetApp(Type2DrvContext *ctx, uint32_t slot, const char *name)
{
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    if (Type2AppFindOpen(ctx, name, &e, &r) == 0 && e) {
        // The handle is saved because the PIN cache calls need it, and the entry must be wiped
        // last: Type2AppDropHostState finds its items by the entry's name and handle.
        uint32_t handle = e->handle;
        Type2AppDropHostState(ctx, e);
        DrvCachePinClr(slot, handle, 1);
        DrvCachePinClr(slot, handle, 6);
        memset(e, 0, sizeof(*e));
    }
    // The shared record is looked up separately, since it can exist through another process when
    // this one has no entry for the name.
    if ((r = FindAppRecord(ctx->cache, name)) != nullptr)
        Type2AppForget(ctx, r);
}

KvResult DrvAppCreate(uint32_t slot, const char *name, const char *soPin, uint32_t soLen, uint32_t soRetries,
                      const char *userPin, uint32_t userLen, uint32_t userRetries, uint32_t rights,
                      uint32_t *app)
{
    // A null PIN is accepted with length 0 and leaves its field in the description all zero.
    if (!name || !app || !NameLength(name, kAppNameMax) || (!soPin && soLen) || (!userPin && userLen))
        return KV_T2_ERR_ARG;
    // A longer PIN would be cut by the card while every login hashes the whole
    // PIN: the application could never be logged into.
    if (soLen > kPinRoom || userLen > kPinRoom)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2DevSummary *summary = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc == 0)
        rc = Type2DevSummaryGet(slot, reinterpret_cast<uint8_t *>(ctx->cache), &summary);
    if (rc != 0)
        return rc;
    // This finds applications that have a shared record. For one that exists on the card without a
    // record, the card's own answer to the create command decides.
    if (FindAppRecord(ctx->cache, name))
        return kErrAppExists;
    ProductProfile *profile = nullptr;
    if (Profile(&profile) != 0 || !profile)
        return kErrNoHook;
    // Starting from zeros gives the padding that the fixed-width fields need on the wire.
    Type2AppDesc desc = {};
    memcpy(desc.name, name, strnlen(name, sizeof(desc.name)));
    if (soLen)
        memcpy(desc.soPin, soPin, soLen);
    if (userLen)
        memcpy(desc.userPin, userPin, userLen);
    desc.soRetries = soRetries;
    desc.userRetries = userRetries;
    desc.createRights = rights;
    desc.byteA = uint8_t(ZeroUnset(summary->byte230));
    desc.byteB = uint8_t(ZeroUnset(summary->byte231));
    desc.valueC = uint16_t(ZeroUnset(summary->value232));
    rc = SendCreate(ctx, profile, name, &desc);
    // Cleared before the result is looked at, so the PIN copies leave the stack on success and on
    // failure alike.
    KvMemSafeClear(&desc, sizeof(desc));
    if (rc != 0)
        return rc;
    Type2AppEntry *e = nullptr;
    rc = Type2AppOpenByName(ctx, name, &e, nullptr);
    // The kept device summary is dropped even if opening failed: the application exists on the
    // card by now, so the summary from before the creation is out of date.
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    if (rc != 0)
        return rc;
    *app = e->handle;
    return 0;
}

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
    // Goes in as the room of the buffer and comes back as the length of the list. KvGetReturnData
    // then applies the caller's own length, and the buffer is freed on either result.
    uint32_t listLen = kAppListRoom;
    if ((rc = Type2CmdEnumApps(slot, list, &listLen)) == 0)
        rc = KvGetReturnData(list, listLen, names, len);
    KvMemFree(reinterpret_cast<void **>(&list));
    return rc;
}

// The handle belongs to this process. Opening the same name again returns the same handle and
// raises its count, so each open needs its own DrvAppClose.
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

// The id returned is the card's own number for the application, taken from the shared record; it
// is not the handle passed in.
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
    // With both flags 0 this takes back one open. A handle that is not open counts as closed and
    // gives success.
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
    // For the second word, open bytes 0x01 and 0x02 with the value 0x0304 give 0x01020304.
    out.u4Word1 = r->openWord;
    // Bytes 4-7 of the open answer, read as the card sends them.
    out.u4Word2 = uint32_t(r->openByte4) << 24 | uint32_t(r->openByte5) << 16 | r->openValue6;
    // The block is complete before it is copied, so a failed call leaves info untouched. The
    // caller must provide sizeof(BlkAppInfoTag) bytes, as no length is passed.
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
    // The card goes first: if it refuses, the application still exists and its entry, record and
    // kept PINs must stay usable.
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
