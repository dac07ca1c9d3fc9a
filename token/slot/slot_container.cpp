// Containers: named holders of up to two key pairs with their certificates.
#include "slot_storage.h"

#include <string.h>

#include <vector>

using namespace slotstore;

namespace {

// Creates, finds, deletes and lists containers, and reads or writes their certificates. Each
// exported function hands a lambda to WithApp, which supplies the slot's context and the
// application index; the lambda checks the arguments and reaches the driver through SLOT_DRV.
// Drivers deal in container indexes, so results become handles on the way out, and SlotHandleCnt
// takes the index from a handle on the way in. Optional hooks can refuse a create, a delete or a
// replacing write before the driver is asked to do it.
constexpr uint32_t kCntNameListSize = 33281;
constexpr uint32_t kNoticeCertBefore = 0x80;
constexpr uint32_t kNoticeCertAfter = 0x100;
constexpr uint32_t kNoticeChanged = 0x10;
// A bit of the deletion mask, not a notice: it shares the value 0x10 with kNoticeChanged but goes
// to the deletion check, joined with the key number as 0x11 or 0x12.
constexpr uint32_t kDeleteCert = 0x10;

typedef KvResult (*PFN_SlotHookRefreshCnt)(uint32_t app, const char *name);
typedef KvResult (*PFN_SlotHookCntDeleteCheck)(uint32_t cnt, uint32_t mask);

// Key bits 0x1 and 0x2 with the part bits 0x10 and 0x20 in any non-empty
// combination, or exactly one key with one of its halves.
bool DeleteMaskOk(uint32_t mask)
{
    // The four exact values come first because 0x1000 and 0x2000 lie outside 0x33 and would fail
    // the default test. There 0x13 passes, 0x44 fails on its stray bits, and 0x1003 fails because
    // a half goes with exactly one key.
    switch (mask) {
    case 0x1001:
    case 0x1002:
    case 0x2001:
    case 0x2002:
        return true;
    default:
        return mask != 0 && (mask & ~0x33u) == 0;
    }
}

bool KeySpecOk(uint32_t spec) { return spec == 1 || spec == 2; }

// Just the low 16 bits of app go into the handle: 0x00050102 and 0x0102 give the same result for
// the same index.
uint32_t CntHandle(uint32_t app, uint32_t index) { return SlotMakeCntHandle(app & 0xFFFFu, index); }

} // namespace

KvResult SlotCntCreate(uint32_t app, const char *name, uint32_t *cnt)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!NameOk(name, kMaxCntName) || !cnt)
            return KV_ERR_SLOT_PARAM;
        *cnt = 0;
        // The room hook frees a full container table of containers without
        // certificates before the new one is made.
        auto room = reinterpret_cast<PFN_SlotHookRefreshCnt>(g_blkSlotHook.SlotHookRefreshCnt);
        // Without a hook this step is skipped. A failing hook ends the create with its own error
        // and leaves *cnt at 0.
        if (room) {
            KvResult r = room(app, name);
            if (r != KV_OK)
                return r;
        }
        uint32_t index = 0;
        KvResult r = SLOT_DRV(ctx, DrvCntCreate, appIndex, name, &index);
        if (r == KV_OK)
            *cnt = SlotMakeCntHandle(SlotMakeAppHandle(ctx->u4SlotId, appIndex), index);
        return r;
    });
}

KvResult SlotCntFind(uint32_t app, const char *name, uint32_t *cnt)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!NameOk(name, kMaxCntName) || !cnt)
            return KV_ERR_SLOT_PARAM;
        *cnt = 0;
        uint32_t index = 0;
        KvResult r = SLOT_DRV(ctx, DrvCntFind, appIndex, name, &index);
        // On failure *cnt keeps the 0 set above, so the caller is not left with a stale handle.
        if (r == KV_OK)
            *cnt = CntHandle(app, index);
        return r;
    });
}

KvResult SlotCntDelete(uint32_t cnt, uint32_t mask)
{
    return WithApp(cnt, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!DeleteMaskOk(mask))
            return KV_ERR_SLOT_PARAM;
        auto check = reinterpret_cast<PFN_SlotHookCntDeleteCheck>(g_blkSlotHook.SlotHookCntDeleteCheck);
        // The hook gets the whole handle and the checked mask; its refusal returns before
        // DrvCntDelete is called.
        if (check) {
            KvResult r = check(cnt, mask);
            if (r != KV_OK)
                return r;
        }
        return SLOT_DRV(ctx, DrvCntDelete, appIndex, SlotHandleCnt(cnt), mask);
    });
}

KvResult SlotCntList(uint32_t app, uint32_t *handles, uint32_t *count)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!count)
            return KV_ERR_SLOT_PARAM;
        uint32_t local[kMaxListIds] = {}, n = kMaxListIds;
        KvResult r = SLOT_DRV(ctx, DrvCntList, appIndex, local, &n);
        if (r != KV_OK)
            return r;
        // The driver reports n and the loop below runs up to it, so it is capped at the array's
        // size first.
        if (n > kMaxListIds)
            n = kMaxListIds;
        for (uint32_t i = 0; i < n; ++i)
            local[i] = CntHandle(app, local[i]);
        return KvGetReturnCount(local, n, handles, count, sizeof(uint32_t));
    });
}

KvResult SlotCntListName(uint32_t app, char *names, uint32_t *len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        std::vector<char> local(kCntNameListSize, '\0');
        uint32_t n = kCntNameListSize;
        KvResult r = SLOT_DRV(ctx, DrvCntListName, appIndex, local.data(), &n);
        // n comes from the driver, so CopyOutNameList gets the real capacity of the buffer beside
        // it.
        return r != KV_OK ? r : CopyOutNameList(local.data(), n, kCntNameListSize, names, len);
    });
}

KvResult SlotCntGetInfo(uint32_t cnt, void *info)
{
    return WithApp(cnt, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        return info ? SLOT_DRV(ctx, DrvCntGetInfo, appIndex, SlotHandleCnt(cnt), info) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotCntReadCert(uint32_t cnt, uint32_t spec, void *cert, uint32_t *len)
{
    return WithApp(cnt, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!KeySpecOk(spec) || !len)
            return KV_ERR_SLOT_PARAM;
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        KvResult r = SLOT_DRV(ctx, DrvCntGetInfo, appIndex, SlotHandleCnt(cnt), static_cast<void *>(&info));
        if (r != KV_OK)
            return r;
        // Spec 2 picks the signing key, and 1, the one other value KeySpecOk lets through, the
        // exchange key. A certificate counts as present when its length is not zero and its flag
        // is set; either one alone gives KV_ERR_SLOT_NO_CERT.
        const BlkCntKeyInfoTag &key = spec == 2 ? info.blkSignKey : info.blkExchangeKey;
        if (key.u4CertLen == 0 || !(key.u4Flags & KV_CNT_KEY_CERT))
            return KV_ERR_SLOT_NO_CERT;
        // A null cert asks for the size alone: *len receives it and the certificate is not read.
        if (!cert) {
            *len = key.u4CertLen;
            return KV_OK;
        }
        // With a buffer of 100 bytes and a certificate of 700, *len becomes 700 and the call fails
        // before the driver writes anything to cert.
        if (*len < key.u4CertLen) {
            *len = key.u4CertLen;
            return KV_ERR_SLOT_SHORT_BUFFER;
        }
        return SLOT_DRV(ctx, DrvCntReadCert, appIndex, SlotHandleCnt(cnt), spec, static_cast<uint8_t *>(cert),
                        len);
    });
}

KvResult SlotCntWriteCert(uint32_t cnt, uint32_t spec, const void *cert, uint32_t len)
{
    KvResult rc = SlotPreCall(cnt, spec, cert, len);
    if (rc != KV_OK)
        return rc;
    return WithApp(cnt, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        // The replace bit travels inside spec. It is masked off for the range check and for the
        // deletion check, while the driver gets spec with the bit still in it.
        const bool replace = (spec & KV_CNT_CERT_REPLACE) != 0;
        if (!KeySpecOk(spec & ~KV_CNT_CERT_REPLACE) || len == 0 || !cert)
            return KV_ERR_SLOT_PARAM;
        // A replace removes the certificate there: the deletion check has its say.
        auto check = reinterpret_cast<PFN_SlotHookCntDeleteCheck>(g_blkSlotHook.SlotHookCntDeleteCheck);
        if (replace && check) {
            KvResult r = check(cnt, kDeleteCert | (spec & ~KV_CNT_CERT_REPLACE));
            if (r != KV_OK)
                return r;
        }
        // The notices frame the write: one before it, two once it has succeeded. Their results are
        // ignored, so a failed notice does not change the outcome.
        SLOT_DRV(ctx, DrvNotifyChange, kNoticeCertBefore);
        KvResult r = SLOT_DRV(ctx, DrvCntWriteCert, appIndex, SlotHandleCnt(cnt), spec,
                              static_cast<const uint8_t *>(cert), len);
        if (r != KV_OK)
            return r;
        SLOT_DRV(ctx, DrvNotifyChange, kNoticeCertAfter);
        SLOT_DRV(ctx, DrvNotifyChange, kNoticeChanged);
        return KvResult(KV_OK);
    });
}
