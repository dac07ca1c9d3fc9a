// The cipher and the clock of cached PINs. Entries that stay in this process
// are keyed by a constant drawn once per process, so a record carried to
// another process is useless there; entries of the shared place, which other
// processes of the user read, are keyed by the build's shared constant.
#include "kv_build_settings.h"
#include "slot_pin.h"

#include <pthread.h>
#include <string.h>

#include <mutex>
#include <new>

namespace {

constexpr uint32_t kBlock = 8;
constexpr uint32_t kConstantSize = 16;
constexpr uint32_t kKeyBuffer = 64;

std::mutex g_processKeyMutex;
// A child after fork has only the thread that forked: a thread of its
// parent may have held the mutex at the fork.
void FreshProcessKeyMutexInChild() { new (&g_processKeyMutex) std::mutex(); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshProcessKeyMutexInChild);
uint8_t g_processKey[kConstantSize];
bool g_processKeyDrawn = false;

uint8_t HexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    return uint8_t(c - 'A' + 10);
}

void SharedConstant(uint8_t out[kConstantSize])
{
    static_assert(sizeof(KV_PIN_CACHE_SHARED_KEY) == 2 * kConstantSize + 1, "shared PIN-cache key length");
    const char *hex = KV_PIN_CACHE_SHARED_KEY;
    for (uint32_t i = 0; i < kConstantSize; ++i)
        out[i] = uint8_t(HexNibble(hex[2 * i]) << 4 | HexNibble(hex[2 * i + 1]));
}

KvResult ProcessConstant(uint8_t out[kConstantSize])
{
    std::lock_guard<std::mutex> lock(g_processKeyMutex);
    if (!g_processKeyDrawn) {
        KvResult rc = KvGetRand(g_processKey, kConstantSize);
        if (rc != KV_OK)
            return rc;
        g_processKeyDrawn = true;
    }
    memcpy(out, g_processKey, kConstantSize);
    return KV_OK;
}

} // namespace

KvResult SlotPinCacheKey(uint32_t slotId, uint32_t place, uint8_t key[64])
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    memset(key, 0, kKeyBuffer);
    uint8_t material[kConstantSize + 4];
    KvResult rc = KV_OK;
    if (place == KV_PIN_PLACE_SHARED)
        SharedConstant(material);
    else
        rc = ProcessConstant(material);
    if (rc != KV_OK)
        return rc;
    for (uint32_t i = 0; i < 4; ++i)
        material[kConstantSize + i] = uint8_t(slotId >> (8 * i));
    BlkHashCtxTag *hash = nullptr;
    rc = KvHashInit(&hash, nullptr, KV_HASH_SHA1);
    if (rc == KV_OK)
        rc = KvHashUpdate(hash, material, sizeof(material));
    if (rc == KV_OK)
        rc = KvHashFinal(hash, key); // 20 bytes; the first 16 are the two-key 3DES key
    if (hash)
        KvHashRelease(hash);
    KvMemSafeClear(material, sizeof(material));
    if (rc != KV_OK)
        KvMemSafeClear(key, kKeyBuffer);
    return rc;
}

KvResult SlotPinCacheEncrypt(uint32_t slotId, uint32_t place, const uint8_t *plain, uint32_t len,
                             BlkPinCacheTag *record)
{
    // PKCS#5 padding always adds a byte: 63 bytes fill the 64-byte field.
    if (!plain || !record || len == 0 || len >= sizeof(record->au1Cipher))
        return KV_ERR_SLOT_PARAM;
    uint8_t key[kKeyBuffer];
    uint8_t padded[sizeof(record->au1Cipher)];
    KvResult rc = SlotPinCacheKey(slotId, place, key);
    uint32_t paddedLen = sizeof(padded);
    if (rc == KV_OK)
        rc = KvPadding(plain, len, KV_PAD_PKCS7, kBlock, padded, &paddedLen);
    if (rc == KV_OK && (paddedLen > sizeof(record->au1Cipher) || paddedLen % kBlock))
        rc = KV_ERR_SLOT_PARAM;
    uint32_t cipherLen = sizeof(record->au1Cipher);
    if (rc == KV_OK)
        rc = KvSymmEncEcb(KV_SYMM_3DES_2KEY, key, padded, paddedLen, record->au1Cipher, &cipherLen);
    if (rc == KV_OK)
        record->u4Length = cipherLen;
    KvMemSafeClear(key, sizeof(key));
    KvMemSafeClear(padded, sizeof(padded));
    return rc;
}

KvResult SlotPinCacheDecrypt(uint32_t slotId, uint32_t place, const BlkPinCacheTag *record, uint8_t *plain,
                             uint32_t *len)
{
    if (!record || !plain || !len)
        return KV_ERR_SLOT_PARAM;
    // The record comes from a cache other processes can write: nothing is
    // deciphered past the field, and only whole blocks.
    uint32_t cipherLen = record->u4Length;
    if (cipherLen == 0 || cipherLen > sizeof(record->au1Cipher) || cipherLen % kBlock)
        return KV_ERR_SLOT_NO_CACHED_PIN;
    if (*len < cipherLen)
        return KV_ERR_SLOT_SHORT_BUFFER;
    uint8_t key[kKeyBuffer];
    uint8_t padded[sizeof(record->au1Cipher)];
    KvResult rc = SlotPinCacheKey(slotId, place, key);
    uint32_t paddedLen = sizeof(padded);
    if (rc == KV_OK)
        rc = KvSymmDecEcb(KV_SYMM_3DES_2KEY, key, record->au1Cipher, cipherLen, padded, &paddedLen);
    uint32_t plainLen = *len;
    if (rc == KV_OK && KvPaddingRemove(padded, paddedLen, KV_PAD_PKCS7, kBlock, plain, &plainLen) != KV_OK)
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    if (rc == KV_OK)
        *len = plainLen;
    else
        KvMemSafeClear(plain, *len);
    KvMemSafeClear(key, sizeof(key));
    KvMemSafeClear(padded, sizeof(padded));
    return rc;
}

static uint32_t CacheNow() { return uint32_t(KvOsGetTickCount64() / 1000); }

uint32_t SlotPinCacheStamp(uint32_t lifetime) { return lifetime ? CacheNow() + lifetime : 0; }

uint32_t SlotPinCacheExpired(uint32_t stamp) { return stamp != 0 && stamp < CacheNow() ? 1 : 0; }

uint32_t SlotPinCacheKeyPlace(const ProductProfile *profile)
{
    if (profile &&
        (profile->u4PinCacheMode == KV_PIN_PLACE_SHARED || profile->u4ProductCode == kCustomerPlnk))
        return KV_PIN_PLACE_SHARED;
    return KV_PIN_PLACE_PROCESS;
}
