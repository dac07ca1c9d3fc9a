// Helpers shared by the storage functions of the Slot layer (applications,
// containers, files, objects and token management).
#pragma once

#include "kvslot.h"

#include <string.h>

namespace slotstore {

constexpr uint32_t kTokenType1 = 1;
constexpr uint32_t kTokenType2 = 2;
constexpr uint32_t kMaxAppName = 32;
constexpr uint32_t kMaxCntName = 64;
constexpr uint32_t kMaxFileName = 32;
constexpr uint32_t kMaxListIds = 512;

// Runs fn(ctx) between acquire and release of the slot.
template <typename Fn> KvResult WithSlot(uint32_t slot, Fn fn)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireWait(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    rc = fn(ctx);
    SlotRelease(ctx);
    return rc;
}

// Runs fn(ctx, application index) on the slot of an application or
// container handle.
template <typename Fn> KvResult WithApp(uint32_t handle, Fn fn)
{
    return WithSlot(SlotHandleSlot(handle),
                    [&](BlkSlotCtxTag *ctx) { return fn(ctx, SlotHandleApp(handle)); });
}

// Length of a name, read no further than max + 1 characters.
inline uint32_t NameLen(const char *name, uint32_t max)
{
    return name ? uint32_t(strnlen(name, size_t(max) + 1)) : 0;
}

// A name of 1 to max characters.
inline bool NameOk(const char *name, uint32_t max)
{
    uint32_t n = NameLen(name, max);
    return n >= 1 && n <= max;
}

// The process's product profile; KV_ERR_INVALID_DATA when the hook is missing.
inline KvResult Profile(ProductProfile **profile)
{
    *profile = nullptr;
    if (!g_blkProductHook.HookGetProductProfile)
        return KV_ERR_INVALID_DATA;
    KvResult rc = g_blkProductHook.HookGetProductProfile(profile);
    if (rc == KV_OK && !*profile)
        rc = KV_ERR_INVALID_DATA;
    return rc;
}

// Copies out a NUL-separated list of which the driver filled n bytes of a
// buffer of cap bytes; a result of at most one byte is reported as length 0.
inline KvResult CopyOutNameList(const char *list, uint32_t n, uint32_t cap, char *out, uint32_t *len)
{
    if (n > cap)
        n = cap;
    if (n <= 1) {
        *len = 0;
        return KV_OK;
    }
    return KvGetReturnData(list, n, out, len);
}

} // namespace slotstore
