// Container operations: card ids, listing, finding, creating and the
// container-information record, all on the host caches where they can be.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_ops.h"
#include "slot/kvslotapi.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kCntListRoom = 33281;

// The three flags are independent: after DrvCntDelete drops only the public key object, a half can
// report a private key without a public one. Key length is kept in bytes and reported in bits, so
// 32 becomes 256.
void PutKeyInfo(BlkCntKeyInfoTag *out, const Type2CntHalf &h)
{
    out->u4Flags = (h.present ? KV_CNT_KEY_PUBLIC : 0) | (h.held ? KV_CNT_KEY_PRIVATE : 0) |
                   (h.certPresent ? KV_CNT_KEY_CERT : 0);
    out->u4Alg = h.isSm2;
    out->u4Bits = uint32_t(h.keyLen) * 8;
    out->u4CertLen = h.certLen;
    out->u4CertObjLen = h.objLen[0];
    out->u4PubObjLen = h.objLen[1];
    out->u4PriObjLen = h.objLen[2];
}

// The container of an opened application.
KvResult BeginCnt(uint32_t slot, uint32_t app, uint32_t cnt, Type2CntRecord **out)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    // An application failure is returned before the container handle is looked at.
    return rc != 0 ? rc : Type2CntGet(ctx, r, cnt, out);
}

// A whole change left unfinished (a container's parts deleted in several
// commands) is made before the containers are listed, so that no part is
// listed that the change takes when a later read finishes it. One that
// wants a login this process lacks is left.
KvResult SettleBeforeListing(Type2DrvContext *ctx, const Type2AppRecord *r)
{
    const KvResult rc = Type2JournalSettle(ctx, r);
    // Only this status is passed over; any other failure to settle stops the listing or the
    // search.
    return CardSw(rc) == 0x6982 ? 0 : rc;
}

} // namespace

namespace kv {
namespace type2 {

// Gives the card's id from the container record, not the handle the caller passed in; *id is
// written only on success.
KvResult DrvCntGetId(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t *id)
{
    if (!id)
        return KV_T2_ERR_ARG;
    Type2CntRecord *r = nullptr;
    KvResult rc = BeginCnt(slot, app, cnt, &r);
    if (rc != 0)
        return rc;
    *id = r->cntId;
    return 0;
}

// Returns handles, opening each listed container to get one. On entry *count is the room in
// indexes; a null indexes only asks for the number.
KvResult DrvCntList(uint32_t slot, uint32_t app, uint32_t *indexes, uint32_t *count)
{
    if (!count)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &e, &r);
    // A change another program left unfinished goes first.
    if (rc == 0)
        rc = SettleBeforeListing(ctx, r);
    if (rc != 0)
        return rc;
    char *names = nullptr;
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(&names), nullptr, kCntListRoom)) != 0)
        return rc;
    uint32_t len = kCntListRoom - 1;
    if ((rc = Type2EnumNames(ctx, r->appId, KV_T2_LIST_CONTAINERS, names, &len)) == 0)
        rc = Type2CntReconcile(ctx, app, r, names, len);
    uint32_t n = 0;
    // The list ends with an empty name; the buffer's spare byte ends the last one.
    for (uint32_t at = 0; rc == 0 && at < len && names[at]; at += uint32_t(strlen(names + at)) + 1) {
        Type2CntName *entry = nullptr;
        if ((rc = Type2CntOpen(ctx, e, names + at, &entry, nullptr)) != 0) {
            // The walk goes on with the next name and the vanished one is not counted. Dropping
            // the kept lists does not disturb it, because names is this call's own buffer. Other
            // errors end the loop but still reach the free below.
            if (Type2CntVanished(ctx, rc)) {
                rc = 0;
                continue;
            }
            break;
        }
        if (indexes && n < *count)
            indexes[n] = entry->handle;
        // Counting goes on past the caller's room so that the full number can be reported: with
        // room for 2 and 5 containers, two handles are written, *count becomes 5 and the call
        // returns KV_T2_ERR_SIG_SMALL.
        n++;
    }
    // Freed before rc is examined, so the error paths of the loop release the buffer as well.
    KvMemFree(reinterpret_cast<void **>(&names));
    if (rc != 0)
        return rc;
    if (indexes && n > *count) {
        *count = n;
        return KV_T2_ERR_SIG_SMALL;
    }
    *count = n;
    return 0;
}

KvResult DrvCntListName(uint32_t slot, uint32_t app, char *names, uint32_t *len)
{
    if (!len)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    if (rc == 0)
        rc = SettleBeforeListing(ctx, r);
    if (rc != 0)
        return rc;
    // On entry *len must be the true size of names, since that many bytes are cleared here.
    if (names)
        memset(names, 0, *len);
    // A null names asks for the length alone; there is then no list to reconcile the records with,
    // so the call ends here.
    if ((rc = Type2EnumNames(ctx, r->appId, KV_T2_LIST_CONTAINERS, names, len)) != 0 || !names)
        return rc;
    return Type2CntReconcile(ctx, app, r, names, *len);
}

// A name the card does not hold comes back as the open's error, unlike in DrvCntList, where a
// vanished container is skipped.
KvResult DrvCntFind(uint32_t slot, uint32_t app, const char *name, uint32_t *cnt)
{
    if (!name || !cnt)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &e, &r);
    if (rc == 0)
        rc = SettleBeforeListing(ctx, r);
    if (rc != 0)
        return rc;
    Type2CntName *entry = nullptr;
    if ((rc = Type2CntOpen(ctx, e, name, &entry, nullptr)) != 0)
        return rc;
    *cnt = entry->handle;
    return 0;
}

KvResult DrvCntCreate(uint32_t slot, uint32_t app, const char *name, uint32_t *cnt)
{
    if (!name || !cnt)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &e, &r);
    // A failure to settle ends the creation whatever its status, where listing would let 0x6982
    // pass. It must come before the create, so that an unfinished change cannot write into the new
    // container.
    if (rc == 0)
        rc = Type2JournalSettleForChange(ctx, r);
    if (rc != 0)
        return rc;
    Type2CntName *entry = nullptr;
    if ((rc = Type2CntCreate(ctx, e, name, &entry)) != 0)
        return rc;
    *cnt = entry->handle;
    // Reached only after the creation succeeded; a failed one leaves this bit and the device
    // information property as they were.
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    return 0;
}

// The result is built in a local block and copied out whole, so info is untouched on failure. No
// size is passed: the caller must supply room for a full BlkCntInfoTag.
KvResult DrvCntGetInfo(uint32_t slot, uint32_t app, uint32_t cnt, void *info)
{
    if (!info)
        return KV_T2_ERR_ARG;
    Type2CntRecord *r = nullptr;
    KvResult rc = BeginCnt(slot, app, cnt, &r);
    if (rc != 0)
        return rc;
    BlkCntInfoTag out = {};
    FieldSet(out.szName, sizeof(out.szName), r->name);
    // FieldSet cuts a long name to fit and keeps a closing NUL, so the length is taken from the
    // stored copy and matches what the caller sees.
    out.u4NameLen = uint32_t(strnlen(out.szName, sizeof(out.szName)));
    PutKeyInfo(&out.blkSignKey, r->sign);
    PutKeyInfo(&out.blkExchangeKey, r->exch);
    memcpy(info, &out, sizeof(out));
    return 0;
}

} // namespace type2
} // namespace kv
