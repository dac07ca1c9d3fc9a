// This process's own login kept on the card. Another program on the token
// ends the card's verified state between two holds of this one when it logs
// out, gives a wrong PIN or closes its application; this process's login has
// not ended. A command the card then refuses for want of a login is sent again
// (transport) once the card is verified from the PIN this process cached at
// its own verification. Only the logins of this process count: one that never
// logged in, or logged out, is never verified from another's. A login that
// cannot be kept so (the card shows a try spent, or refuses the cached PIN)
// has ended: its cached PIN is forgotten, and the command answers that the
// login is wanted.
#include "slot_pin.h"
#include "transport/devslot.h"

#include <pthread.h>
#include <string.h>

#include <mutex>
#include <new>

namespace {

constexpr uint32_t kSlots = KV_SLOT_LAST - KV_SLOT_FIRST + 1;
constexpr uint32_t kApps = 256;

struct OwnLogins {
    uint8_t instance[sizeof(BlkSlotCtxTag::au1InstanceId)];
    uint8_t apps[kApps / 8];
};

std::mutex g_ownMutex;
// A child after fork has only the thread that forked: a thread of its
// parent may have held the mutex at the fork.
void FreshOwnMutexInChild() { new (&g_ownMutex) std::mutex(); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshOwnMutexInChild);
OwnLogins g_own[kSlots];

bool ValidSlot(uint32_t slot) { return slot >= KV_SLOT_FIRST && slot <= KV_SLOT_LAST; }

// The context of the slot, when this thread holds it.
BlkSlotCtxTag *HeldContext(uint32_t slot)
{
    void *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    if (!ValidSlot(slot) || DevSlotGetProp(slot, KV_SLOT_PROP_CONTEXT, &buffer, &size) != KV_OK || !buffer ||
        size < sizeof(BlkSlotCtxTag))
        return nullptr;
    BlkSlotCtxTag *ctx = static_cast<BlkSlotCtxTag *>(buffer);
    if (__atomic_load_n(&ctx->u8HolderTid, __ATOMIC_ACQUIRE) != KvOsGetCurrentTid())
        return nullptr;
    return ctx;
}

// The applications of this process's logins on the token of the context.
void OwnApps(const BlkSlotCtxTag *ctx, uint8_t apps[kApps / 8])
{
    memset(apps, 0, kApps / 8);
    std::lock_guard<std::mutex> lock(g_ownMutex);
    const OwnLogins &own = g_own[ctx->u4SlotId - KV_SLOT_FIRST];
    if (memcmp(own.instance, ctx->au1InstanceId, sizeof(own.instance)) == 0)
        memcpy(apps, own.apps, sizeof(own.apps));
}

// Verifies the card from the application's cached PIN: the fingerprint
// value first, then the user PIN. A login not kept is forgotten.
KvResult KeepApp(BlkSlotCtxTag *ctx, uint32_t app, const ProductProfile *profile)
{
    uint8_t work[KV_PIN_CARD_MAX];
    KvResult rc = KV_ERR_SLOT_NO_CACHED_PIN;
    for (uint32_t kind : {uint32_t(kPinUserFp), uint32_t(kPinUser)}) {
        rc = SlotPinCacheVerifyKind(ctx, app, kind, profile, work, sizeof(work));
        if (rc != KV_ERR_SLOT_NO_CACHED_PIN)
            break;
    }
    KvMemSafeClear(work, sizeof(work));
    if (rc != KV_OK)
        SlotPinCacheClear(ctx, app);
    return rc;
}

} // namespace

void SlotOwnLoginNote(const BlkSlotCtxTag *ctx, uint32_t app, bool on)
{
    if (!ctx || !ValidSlot(ctx->u4SlotId) || app >= kApps)
        return;
    std::lock_guard<std::mutex> lock(g_ownMutex);
    OwnLogins &own = g_own[ctx->u4SlotId - KV_SLOT_FIRST];
    if (memcmp(own.instance, ctx->au1InstanceId, sizeof(own.instance)) != 0) {
        // Another token in the slot: none of the logins noted are of it.
        memset(&own, 0, sizeof(own));
        memcpy(own.instance, ctx->au1InstanceId, sizeof(own.instance));
    }
    const uint8_t bit = uint8_t(1u << (app % 8));
    own.apps[app / 8] = on ? uint8_t(own.apps[app / 8] | bit) : uint8_t(own.apps[app / 8] & ~bit);
}

KvResult SlotKeepOwnLogin(uint32_t slotId)
{
    BlkSlotCtxTag *ctx = HeldContext(slotId);
    ProductProfile *profile = ctx ? SlotProfile() : nullptr;
    if (!profile)
        return KV_ERR_SLOT_NO_CACHED_PIN;
    uint8_t apps[kApps / 8];
    OwnApps(ctx, apps);
    bool kept = false;
    for (uint32_t app = 0; app < kApps; ++app)
        if (apps[app / 8] & (1u << (app % 8)))
            kept = KeepApp(ctx, app, profile) == KV_OK || kept;
    return kept ? KV_OK : KV_ERR_SLOT_NO_CACHED_PIN;
}
