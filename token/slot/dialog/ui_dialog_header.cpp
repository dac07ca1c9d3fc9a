// The header every dialog request starts with, and the wipe of builder records.
#include "kvslotdialog.h"
#include "ui_dialog_internal.h"

#include <atomic>

namespace {

std::atomic<PFN_UiDlgWipeObserver> g_wipeObserver{nullptr};

} // namespace

void UiDlgWipeRecord(tagBlkUiParam *record)
{
    KvMemSafeClear(record, sizeof *record);
    // Loaded once into a local, so removing the observer on another thread cannot turn it null
    // between test and call.
    if (PFN_UiDlgWipeObserver observer = g_wipeObserver.load())
        observer(record);
}

void UiDlgSetWipeObserver(PFN_UiDlgWipeObserver observer) { g_wipeObserver.store(observer); }

uint32_t UiDlgBuildHeader(uint32_t kind, const BlkUiRequestCtxTag *ctx, tagBlkUiParam *record)
{
    if (!ctx || !record)
        return KV_ERR_UI_PARAM;
    const uint32_t tid = static_cast<uint32_t>(KvOsGetCurrentTid());
    record->sessionKey = tid;
    record->threadId = tid;
    // This range also keeps the shift below valid: kind 0 would wrap kind - 1 around.
    if (kind < UI_KIND_FIRST || kind > UI_KIND_LAST)
        return KV_ERR_UI_EXCHANGE;
    record->type = UI_REQ_KIND_BASE + kind;
    record->async = ctx->async;
    if (record->secureInput != 1) {
        // Bit kind - 1 marks a secret kind, so kind 5 reads bit 4. A record already set to 1 skips
        // this.
        const bool secret = (UiSecureKindMask() >> (kind - 1)) & 1u;
        record->secureInput = ctx->secureInput != 0 && secret ? 1u : 0u;
    }
    return 0;
}
