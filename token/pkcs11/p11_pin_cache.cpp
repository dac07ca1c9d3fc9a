// The security officer's PIN of the last C_Login(CKU_SO), kept enciphered
// with two-key triple DES under a random key of the slot record, for
// C_InitPIN.
#include "kvpkcs11.h"

#include <string.h>

namespace {

constexpr uint32_t kKeyLen = 16;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kAlg3Des2Key = 2;

// A null buffer is accepted. The length must still cover the whole allocation when this is called,
// since it sets how much is wiped.
void WipeFree(uint8_t **buffer, CK_ULONG *length)
{
    if (*buffer) {
        KvMemSafeClear(*buffer, uint32_t(*length));
        KvMemFree(reinterpret_cast<void **>(buffer));
    }
    *buffer = nullptr;
    *length = 0;
}

} // namespace

void pin_cache_clear(P11Slot *slot)
{
    WipeFree(&slot->pinCache, &slot->pinCacheLen);
    // With the key gone too, the next store draws a new one.
    WipeFree(&slot->pinKey, &slot->pinKeyLen);
}

CK_RV pin_cache_store(P11Slot *slot, const uint8_t *pin, CK_ULONG length)
{
    // The old PIN goes first, so a failure further down leaves no cached PIN instead of a stale
    // one.
    WipeFree(&slot->pinCache, &slot->pinCacheLen);
    if (!pin || length > 32)
        return CKR_ARGUMENTS_BAD;
    if (!slot->pinKey) {
        // The key is a secret of this process: it comes from the host's
        // random pool, never from the token's generator over USB.
        if (KvMemAlloc(reinterpret_cast<void **>(&slot->pinKey), nullptr, kKeyLen) != KV_OK)
            return CKR_HOST_MEMORY;
        slot->pinKeyLen = kKeyLen;
        if (KvGetRand(slot->pinKey, kKeyLen) != KV_OK) {
            // A non-null key counts as ready on the next store, so one that was not filled must
            // not stay.
            WipeFree(&slot->pinKey, &slot->pinKeyLen);
            return CKR_FUNCTION_FAILED;
        }
    }
    // PKCS#7 adds 1 to 16 bytes, so a full block grows by another: 6 gives 16, 16 gives 32, and
    // the longest PIN, 32, gives 48, which fits the 64 bytes of pin_cache_read.
    uint32_t cacheLen = uint32_t((length + kBlock) / kBlock * kBlock);
    uint8_t *cache = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&cache), nullptr, cacheLen) != KV_OK)
        return CKR_HOST_MEMORY;
    uint32_t padded = cacheLen;
    KvResult rc = KvPadding(pin, uint32_t(length), KV_PAD_PKCS7, kBlock, cache, &padded);
    uint32_t out = cacheLen;
    if (rc == KV_OK)
        rc = KvSymmEncEcb(kAlg3Des2Key, slot->pinKey, cache, padded, cache, &out);
    if (rc != KV_OK) {
        // The buffer may still hold the padded PIN in clear, as encryption works in place.
        KvMemSafeClear(cache, cacheLen);
        KvMemFree(reinterpret_cast<void **>(&cache));
        return CKR_FUNCTION_FAILED;
    }
    slot->pinCache = cache;
    slot->pinCacheLen = out;
    return CKR_OK;
}

CK_RV pin_cache_read(P11Slot *slot, uint8_t *buffer, CK_ULONG *length)
{
    if (!slot->pinCache || !slot->pinKey)
        return CKR_USER_NOT_LOGGED_IN;
    uint8_t plain[64];
    uint32_t plainLen = sizeof(plain);
    if (slot->pinCacheLen > sizeof(plain))
        return CKR_USER_NOT_LOGGED_IN;
    KvResult rc = KvSymmDecEcb(kAlg3Des2Key, slot->pinKey, slot->pinCache, uint32_t(slot->pinCacheLen), plain,
                               &plainLen);
    // On entry the length is the room in the caller's buffer; it becomes the PIN's length only on
    // success.
    uint32_t pinLen = uint32_t(*length);
    if (rc == KV_OK)
        rc = KvPaddingRemove(plain, plainLen, KV_PAD_PKCS7, kBlock, buffer, &pinLen);
    // Wiped before the result is checked, so that both outcomes clear the PIN from the stack.
    KvMemSafeClear(plain, sizeof(plain));
    if (rc != KV_OK)
        return CKR_USER_NOT_LOGGED_IN;
    *length = pinLen;
    return CKR_OK;
}
