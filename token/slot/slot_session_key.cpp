// Session keys held in the token: creation with an optional wrapped export,
// import (unwrapped on the host side on type-1 tokens), search, destruction
// and the init/update/final operations. Handles are key id << 32 | owner's
// container handle.
#include "slot_keys.h"

#include <string.h>

namespace {

// SlotSKeyImport turns any u4Kind other than 1 and 3 into kKindWrapped, so the import helpers have
// just these three values to tell apart.
constexpr uint32_t kKindDevice = 1, kKindWrapped = 2, kKindRaw = 3;
// KeyWork allocates and wipes this many bytes, and the same number is the capacity offered to
// SlotCntDec and the cap for the final driver call, so these must change together.
constexpr uint32_t kWorkBuffer = 512;
// ImportType2 does not retry wrapped data shorter than this: 95 bytes keep the first error, 96 may
// be tried again.
constexpr uint32_t kSm2MinCipher = 96;
constexpr uint32_t kSm2WrapExtra = 96;

// Runs fn(ctx, application, container index) on the slot of a handle.
template <typename Fn> KvResult WithOwner(uint32_t owner, Fn fn)
{
    // The owner handle is split here into slot, application and container index, so callers pass
    // the handle whole and get the parts their driver call needs.
    return SlotWithCtx(SlotHandleSlot(owner), [&](BlkSlotCtxTag *ctx) {
        return fn(ctx, SlotHandleApp(owner), SlotHandleCnt(owner));
    });
}

// Builds a container handle on the given slot from the fixed device application and container.
// Import and find both use it, which is why a key stored as kind 1 can be found again from any
// container handle of that slot.
uint32_t DeviceOwner(uint32_t slot)
{
    // The shift binds tighter than the bitwise or, so the container index lands at bit 16 and up,
    // above the application index.
    return SlotMakeAppHandle(slot, KV_SKEY_DEVICE_APP) | KV_SKEY_DEVICE_CNT << 16;
}

// The wrapping-key check: a known algorithm, an RSA key of 128, 256 or 512
// bytes or an SM2 key, and room for the wrapped key when a buffer is given.
KvResult CheckWrap(uint32_t alg, const BlkAsymKeyTag *wrapKey, const void *out, const uint32_t *outLen,
                   bool keyOptional)
{
    uint32_t keyLen = 0;
    // Besides refusing an unknown algorithm, this fills keyLen, which the SM2 size below depends
    // on.
    if (SlotSymmKeyLen(alg, &keyLen) != KV_OK)
        return KV_ERR_SLOT_PARAM;
    // Without a wrapping key the call passes only if the key is optional and neither output
    // pointer is given. SlotSKeyCreate allows that, SlotSKeyExport does not.
    if (!wrapKey)
        return keyOptional && !out && !outLen ? KV_OK : KV_ERR_SLOT_PARAM;
    // An RSA result is as long as the modulus whatever the session key, so a 256-byte RSA key
    // needs 256 bytes. An SM2 result grows with the key: a 16-byte session key needs 16 + 96 = 112
    // bytes.
    uint32_t need = 0;
    if (wrapKey->algorithm == KV_SLOT_KEY_RSA &&
        (wrapKey->byteLen == 128 || wrapKey->byteLen == 256 || wrapKey->byteLen == 512))
        need = wrapKey->byteLen;
    else if (wrapKey->algorithm == KV_SLOT_KEY_SM2 && wrapKey->byteLen == 32)
        need = keyLen + kSm2WrapExtra;
    else
        return KV_ERR_SLOT_PARAM;
    // With a null buffer no room is checked and outLen may be null as well; the pointers then go
    // on to the driver as they are.
    if (out) {
        if (!outLen)
            return KV_ERR_SLOT_PARAM;
        // *outLen is left as the caller set it; the needed size is not written back here.
        if (*outLen < need)
            return KV_ERR_SLOT_SHORT_BUFFER;
    }
    return KV_OK;
}

// A 512-byte buffer for a plain session key, wiped before it is freed.
struct KeyWork {
    // Stays null until Alloc runs, so the destructor has nothing to wipe or free when a function
    // leaves before that.
    uint8_t *p = nullptr;
    KvResult Alloc()
    {
        void *v = nullptr;
        KvResult rc = KvMemAlloc(&v, nullptr, kWorkBuffer);
        p = static_cast<uint8_t *>(v);
        return rc;
    }
    // Runs on every way out of the owning scope, including early error returns. A KeyWork must not
    // be copied, since both objects would then free the same buffer.
    ~KeyWork()
    {
        if (p) {
            // The whole buffer is wiped because KeyWork does not know how many bytes were used.
            KvMemSafeClear(p, kWorkBuffer);
            void *v = p;
            KvMemFree(&v);
        }
    }
};

// Type-1 tokens: kinds 1 and 2 reach the driver as kind 1 with the plain key.
KvResult ImportType1(BlkSlotCtxTag *ctx, uint32_t owner, uint32_t kind, const BlkSKeyParamTag *param,
                     const uint8_t *data, uint32_t len, uint32_t *keyId)
{
    uint32_t app = SlotHandleApp(owner), index = SlotHandleCnt(owner);
    // Kind 3 goes to the driver with the caller's record and data untouched, so no plain copy of
    // the key is made on this path.
    if (kind == kKindRaw)
        return SLOT_DRV(ctx, DrvSKeyImport, app, index, static_cast<const void *>(param), data, len, keyId);
    uint8_t record[KV_SKEY_PARAM_SIZE] = {};
    // Bounded by the caller's own u4Size, so a shorter record is not read past its end and the
    // missing tail stays zero. A larger u4Size is cut to the local size.
    memcpy(record, param, param->u4Size < sizeof(record) ? param->u4Size : sizeof(record));
    KeyWork work;
    if (work.Alloc() != KV_OK)
        return KV_ERR_NO_MEMORY;
    // In: the room in the work buffer. Out, after SlotCntDec: the length of the unwrapped key,
    // which is what the driver is given.
    uint32_t plainLen = kWorkBuffer;
    if (kind == kKindWrapped) {
        // The container key chosen by u4KeySpec unwraps the data on the host. If this fails, the
        // work buffer is still wiped by its destructor.
        KvResult rc = SlotCntDec(owner, param->u4KeySpec, 1, data, len, work.p, &plainLen);
        if (rc != KV_OK)
            return rc;
    } else {
        // This copy has no bound of its own. It relies on SlotSKeyImport, which lets kind 1
        // through only when len equals the algorithm's key length.
        memcpy(work.p, data, len);
        plainLen = len;
    }
    uint32_t plainKind = kKindDevice;
    // The data is plain by now, so a kind of 2 would no longer describe it. The change is made in
    // the local record because the caller's is const, and by offset because the copy is a byte
    // array.
    memcpy(record + offsetof(BlkSKeyParamTag, u4Kind), &plainKind, sizeof(plainKind));
    // The key still goes under the owner's application and container: a wrapped key stays in the
    // caller's container although its record now says kind 1.
    return SLOT_DRV(ctx, DrvSKeyImport, app, index, static_cast<const void *>(record),
                    static_cast<const uint8_t *>(work.p), plainLen, keyId);
}

// Type-2 tokens: the record and data as given; an SM2-wrapped key the token
// refuses is tried once more with its ciphertext reordered.
KvResult ImportType2(BlkSlotCtxTag *ctx, uint32_t owner, uint32_t kind, const BlkSKeyParamTag *param,
                     const uint8_t *data, uint32_t len, uint32_t *keyId)
{
    uint32_t app = SlotHandleApp(owner), index = SlotHandleCnt(owner);
    KvResult rc =
        SLOT_DRV(ctx, DrvSKeyImport, app, index, static_cast<const void *>(param), data, len, keyId);
    // A missing login is returned at once so that the caller sees that error rather than the
    // result of a retry. Kinds 1 and 3 and short data have no ciphertext worth reordering.
    if (rc == KV_OK || rc == KV_ERR_SLOT_NOT_LOGGED_IN || kind != kKindWrapped || len < kSm2MinCipher)
        return rc;
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    // The container says which type of key it holds, which decides whether a reorder makes sense.
    // If the query fails, its error replaces that of the first import.
    KvResult r = SLOT_DRV(ctx, DrvCntGetInfo, app, index, static_cast<void *>(&info));
    if (r != KV_OK)
        return r;
    // Key spec 2 selects the signing key; any other value means the exchange key.
    const BlkCntKeyInfoTag &block = param->u4KeySpec == 2 ? info.blkSignKey : info.blkExchangeKey;
    if (block.u4Alg != 1) // not an SM2 key
        return rc;
    void *copy = nullptr;
    if (KvMemAlloc(&copy, nullptr, len) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // The reordered ciphertext goes to a separate buffer of the same length, since the caller's
    // data is const. The layout depends on a word from the device information.
    SlotSm2Reorder(data, len, ctx->blkDevInfo.u4DriverWord2, static_cast<uint8_t *>(copy));
    // The PIN is verified again before the second import. A failure skips the driver call but
    // still reaches the wipe and free below, and its error is what the caller gets.
    r = SlotCachePinVerifyEx(SlotMakeAppHandle(ctx->u4SlotId, app), 1);
    if (r == KV_OK)
        r = SLOT_DRV(ctx, DrvSKeyImport, app, index, static_cast<const void *>(param),
                     static_cast<const uint8_t *>(copy), len, keyId);
    KvMemSafeClear(copy, len);
    KvMemFree(&copy);
    return r;
}

} // namespace

// Creates a key in the container and, when a wrapping key is given, has the driver return it
// wrapped in the same call. The arguments are checked before the slot is taken, and *key is
// written only on success.
KvResult SlotSKeyCreate(uint32_t cnt, uint32_t alg, uint32_t mode, const BlkAsymKeyTag *wrapKey,
                        void *wrapped, uint32_t *wrappedLen, uint64_t *key)
{
    KvResult rc = SlotPreCall(cnt, alg, mode, wrapKey, wrapped, wrappedLen, key);
    if (rc != KV_OK)
        return rc;
    rc = CheckWrap(alg, wrapKey, wrapped, wrappedLen, true);
    if (rc != KV_OK)
        return rc;
    if (!key)
        return KV_ERR_SLOT_PARAM;
    return WithOwner(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        uint32_t keyId = 0;
        KvResult r = SLOT_DRV(ctx, DrvSKeyCreate, app, index, alg, mode, wrapKey,
                              static_cast<uint8_t *>(wrapped), wrappedLen, &keyId);
        if (r == KV_OK)
            *key = SlotMakeSKeyHandle(cnt, keyId);
        return r;
    });
}

// Makes a handle for a key id the caller already knows. The id is passed by value, so the handle
// holds that same id next to cnt.
KvResult SlotSKeyCreateHandle(uint32_t cnt, uint32_t alg, uint32_t mode, uint32_t keyId, uint64_t *key)
{
    KvResult rc = SlotPreCall(cnt, alg, mode, keyId, key);
    if (rc != KV_OK)
        return rc;
    // The null length pointer makes this a plain test of whether the algorithm is known.
    if (SlotSymmKeyLen(alg, nullptr) != KV_OK || !key)
        return KV_ERR_SLOT_PARAM;
    return WithOwner(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        // The token type is stored in the slot context, so this test has to wait until the slot is
        // held.
        if (ctx->u4TokenType != 2)
            return KV_ERR_SLOT_NOT_TYPE2;
        KvResult r = SLOT_DRV(ctx, DrvSKeyCreateHandle, app, index, alg, mode, keyId);
        if (r == KV_OK)
            *key = SlotMakeSKeyHandle(cnt, keyId);
        return r;
    });
}

// Wraps an existing key for export. The wrapping key is required here, and the size check uses the
// alg argument, not anything looked up from the key handle.
KvResult SlotSKeyExport(uint64_t key, uint32_t alg, const BlkAsymKeyTag *wrapKey, void *wrapped,
                        uint32_t *wrappedLen)
{
    KvResult rc = SlotPreCall(key, alg, wrapKey, wrapped, wrappedLen);
    if (rc != KV_OK)
        return rc;
    rc = CheckWrap(alg, wrapKey, wrapped, wrappedLen, false);
    if (rc != KV_OK)
        return rc;
    return WithOwner(SlotSKeyCnt(key), [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvSKeyExport, app, index, SlotSKeyId(key), alg, wrapKey,
                        static_cast<uint8_t *>(wrapped), wrappedLen);
    });
}

KvResult SlotSKeyImport(uint32_t cnt, const BlkSKeyParamTag *param, const void *data, uint32_t len,
                        uint64_t *key)
{
    KvResult rc = SlotPreCall(cnt, param, data, len, key);
    if (rc != KV_OK)
        return rc;
    if (!param || !data || len == 0 || !key)
        return KV_ERR_SLOT_PARAM;
    uint32_t keyLen = 0;
    if (SlotSymmKeyLen(param->u4Alg, &keyLen) != KV_OK)
        return KV_ERR_SLOT_PARAM;
    // This folded value steers the choices below, but the caller's record is not changed: on
    // type-2 tokens the driver sees the original u4Kind.
    uint32_t kind = param->u4Kind == kKindDevice || param->u4Kind == kKindRaw ? param->u4Kind : kKindWrapped;
    // Plain key data must have exactly the algorithm's length: 24 bytes for a 16-byte key are
    // refused. Wrapped and raw data are not compared, as their length need not match.
    if (kind == kKindDevice && len != keyLen)
        return KV_ERR_SLOT_PARAM;
    // For a device key cnt only supplies the slot; the key itself goes under the fixed device
    // container.
    uint32_t owner = kind == kKindDevice ? DeviceOwner(SlotHandleSlot(cnt)) : cnt;
    // WithOwner is not used because the import helpers want the whole owner handle, which the
    // unwrapping call also takes.
    return SlotWithCtx(SlotHandleSlot(owner), [&](BlkSlotCtxTag *ctx) -> KvResult {
        uint32_t keyId = 0;
        const auto *bytes = static_cast<const uint8_t *>(data);
        KvResult r = ctx->u4TokenType == 1 ? ImportType1(ctx, owner, kind, param, bytes, len, &keyId)
                                           : ImportType2(ctx, owner, kind, param, bytes, len, &keyId);
        // The handle is built on owner, not cnt, so later calls on a device key reach the
        // container that holds it. Key id 5 gives 5 << 32 | owner.
        if (r == KV_OK)
            *key = SlotMakeSKeyHandle(owner, keyId);
        return r;
    });
}

// Looks a key up by its parameter record, choosing the owner by the same rule as SlotSKeyImport.
// When the driver reports an error, *key keeps its old value.
KvResult SlotSKeyFind(uint32_t cnt, const BlkSKeyParamTag *param, uint64_t *key)
{
    KvResult rc = SlotPreCall(cnt, param, key);
    if (rc != KV_OK)
        return rc;
    if (!key || !param || SlotSymmKeyLen(param->u4Alg, nullptr) != KV_OK)
        return KV_ERR_SLOT_PARAM;
    uint32_t owner = param->u4Kind == kKindDevice ? DeviceOwner(SlotHandleSlot(cnt)) : cnt;
    return WithOwner(owner, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        uint32_t keyId = 0;
        KvResult r = SLOT_DRV(ctx, DrvSKeyFind, app, index, static_cast<const void *>(param), &keyId);
        if (r == KV_OK)
            *key = SlotMakeSKeyHandle(owner, keyId);
        return r;
    });
}

// Both the container and the key id come out of the handle, so nothing else is needed. No table of
// handles is kept here, and the caller must drop its copy of the value.
KvResult SlotSKeyDestroy(uint64_t key)
{
    KvResult rc = SlotPreCall(key);
    if (rc != KV_OK)
        return rc;
    return WithOwner(SlotSKeyCnt(key), [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvSKeyDestroy, app, index, SlotSKeyId(key));
    });
}

KvResult SlotSKeyOperationInit(uint64_t key, const BlkSKeyOpParamTag *param, void *reserved)
{
    KvResult rc = SlotPreCall(key, param, reserved);
    if (rc != KV_OK)
        return rc;
    // Padding is 0 or 1 and the mode 0, 1 or 4; other values are stopped before the slot is taken.
    // The reserved argument goes no further than SlotPreCall.
    if (!param || param->u4Padding > 1 || (param->u4Mode != 0 && param->u4Mode != 1 && param->u4Mode != 4))
        return KV_ERR_SLOT_PARAM;
    return WithOwner(SlotSKeyCnt(key), [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvSKeyOperationInit, app, index, SlotSKeyId(key),
                        static_cast<const void *>(param));
    });
}

KvResult SlotSKeyOperationUpdate(uint64_t key, const void *in, uint32_t len, void *out, uint32_t *outLen)
{
    KvResult rc = SlotPreCall(key, in, len, out, outLen);
    if (rc != KV_OK)
        return rc;
    // Empty input succeeds without a driver call and reports zero output, so callers may feed
    // chunks of any size, including none.
    if (!in || len == 0) {
        if (outLen)
            *outLen = 0;
        return KV_OK;
    }
    // The driver writes straight into the caller's buffer here, unlike SlotSKeyOperationFinal,
    // which goes through a wiped work buffer.
    return WithOwner(SlotSKeyCnt(key), [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvSKeyOperationUpdate, app, index, SlotSKeyId(key),
                        static_cast<const uint8_t *>(in), len, static_cast<uint8_t *>(out), outLen);
    });
}

KvResult SlotSKeyOperationFinal(uint64_t key, void *out, uint32_t *outLen)
{
    KvResult rc = SlotPreCall(key, out, outLen);
    if (rc != KV_OK)
        return rc;
    if (!outLen)
        return KV_ERR_SLOT_PARAM;
    return WithOwner(SlotSKeyCnt(key), [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        // A null buffer is passed on to the driver as it is, with outLen, and no work buffer is
        // needed.
        if (!out)
            return SLOT_DRV(ctx, DrvSKeyOperationFinal, app, index, SlotSKeyId(key),
                            static_cast<uint8_t *>(nullptr), outLen);
        KeyWork work;
        if (work.Alloc() != KV_OK)
            return KV_ERR_NO_MEMORY;
        // The driver sees the caller's room: it answers a short buffer with
        // the length before it ends the operation, which the caller can then
        // finish with a buffer of that length.
        uint32_t n = *outLen < kWorkBuffer ? *outLen : kWorkBuffer;
        // The driver overwrites n, so the room it was offered is kept for the check after the
        // call.
        const uint32_t room = n;
        KvResult r = SLOT_DRV(ctx, DrvSKeyOperationFinal, app, index, SlotSKeyId(key), work.p, &n);
        if (r == KV_ERR_SLOT_SHORT_BUFFER) {
            *outLen = n;
            return r;
        }
        if (r != KV_OK)
            return r;
        // A driver claiming more than it was offered is refused: with a room of 16, an answer of
        // 32 is an error, and no bytes are copied out.
        if (n > room)
            return KV_ERR_INVALID_DATA;
        return KvGetReturnData(work.p, n, out, outLen);
    });
}

// First step of an SM2 key agreement. The driver's id is packed into the same handle form as a
// session key, and SlotSm2KeyAgreeGenKey takes it apart again to finish.
KvResult SlotSm2KeyAgreeGenData(uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode, const void *id,
                                uint32_t idLen, BlkAsymKeyTag *tmpPub, uint64_t *agreement)
{
    KvResult rc = SlotPreCall(cnt, role, alg, mode, id, idLen, tmpPub, agreement);
    if (rc != KV_OK)
        return rc;
    if (SlotSymmKeyLen(alg, nullptr) != KV_OK || idLen == 0 || !id || !tmpPub || !agreement)
        return KV_ERR_SLOT_PARAM;
    return WithOwner(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        uint32_t keyId = 0;
        KvResult r = SLOT_DRV(ctx, DrvSm2KeyAgreeGenData, app, index, role, alg, mode,
                              static_cast<const uint8_t *>(id), idLen, tmpPub, &keyId);
        if (r == KV_OK)
            *agreement = SlotMakeSKeyHandle(cnt, keyId);
        return r;
    });
}

// The responding side does it in one call: it already has the sponsor's id and both public keys,
// so the driver returns its own temporary key and the session key together, with no agreement
// handle in between.
KvResult SlotSm2KeyAgreeGenDataAndKey(uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode,
                                      const void *sponsorId, uint32_t sponsorIdLen, const void *ownId,
                                      uint32_t ownIdLen, const BlkAsymKeyTag *sponsorPub,
                                      const BlkAsymKeyTag *sponsorTmpPub, BlkAsymKeyTag *ownTmpPub,
                                      uint64_t *key)
{
    KvResult rc = SlotPreCall(cnt, role, alg, mode, sponsorId, sponsorIdLen, ownId, ownIdLen, sponsorPub,
                              sponsorTmpPub, ownTmpPub, key);
    if (rc != KV_OK)
        return rc;
    if (SlotSymmKeyLen(alg, nullptr) != KV_OK || !sponsorId || !ownId || !sponsorPub || !sponsorTmpPub ||
        !ownTmpPub || !key || sponsorIdLen == 0 || ownIdLen == 0)
        return KV_ERR_SLOT_PARAM;
    return WithOwner(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        uint32_t keyId = 0;
        KvResult r = SLOT_DRV(ctx, DrvSm2KeyAgreeGenDataAndKey, app, index, role, alg, mode,
                              static_cast<const uint8_t *>(sponsorId), sponsorIdLen,
                              static_cast<const uint8_t *>(ownId), ownIdLen, sponsorPub, sponsorTmpPub,
                              ownTmpPub, &keyId);
        if (r == KV_OK)
            *key = SlotMakeSKeyHandle(cnt, keyId);
        return r;
    });
}

KvResult SlotSm2KeyAgreeGenKey(uint64_t agreement, const void *id, uint32_t idLen, const BlkAsymKeyTag *pub,
                               const BlkAsymKeyTag *tmpPub, uint64_t *key)
{
    KvResult rc = SlotPreCall(agreement, id, idLen, pub, tmpPub, key);
    if (rc != KV_OK)
        return rc;
    // The new key belongs to the container that began the agreement, so the caller does not name
    // one again.
    uint32_t owner = SlotSKeyCnt(agreement);
    return WithOwner(owner, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        uint32_t keyId = 0;
        KvResult r = SLOT_DRV(ctx, DrvSm2KeyAgreeGenKey, app, index, SlotSKeyId(agreement),
                              static_cast<const uint8_t *>(id), idLen, pub, tmpPub, &keyId);
        // A null key pointer is accepted: the driver's result is returned, just without a handle.
        if (r == KV_OK && key)
            *key = SlotMakeSKeyHandle(owner, keyId);
        return r;
    });
}
