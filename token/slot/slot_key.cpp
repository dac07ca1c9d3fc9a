// Container key pairs: generation, public-key reading, key writing, temporary
// key pairs, device signatures, key-pair checks, token random numbers and
// public-key encryption. Thin forwarders to the driver with their checks.
#include "slot_keys.h"

#include <string.h>

namespace {

// Container key calls check their arguments, mostly after asking SlotPreCall, and then hand the
// work to the driver inside WithCnt, which finds the slot from the container handle. Calls that
// concern a whole slot use SlotWithCtx directly. The functions taking the old key record are
// wrappers: they convert through a full current record on the stack, call the function for that
// record and wipe the temporary on success and failure alike.
constexpr uint32_t kNotifyKeyChange = 0x40;
constexpr uint32_t kEncryptedPubKeyBuffer = 16384;
constexpr uint32_t kMaxKeyRequestWord = 12;
constexpr uint32_t kRawFlag = 0x80000000u;

bool SpecOk(uint32_t spec) { return spec == 1 || spec == 2; }

// Runs fn(ctx, application, container index) on the slot of a container handle.
template <typename Fn> KvResult WithCnt(uint32_t cnt, Fn fn)
{
    // The handle is taken apart here, so the callers' lambdas work with the application and the
    // container index and need no knowledge of the handle's layout.
    return SlotWithCtx(SlotHandleSlot(cnt),
                       [&](BlkSlotCtxTag *ctx) { return fn(ctx, SlotHandleApp(cnt), SlotHandleCnt(cnt)); });
}

bool GenKeySizeOk(uint32_t alg, uint32_t bits)
{
    // The sizes are a fixed list, not a range: RSA with 3072 bits is refused, as is an algorithm
    // other than RSA and SM2.
    if (alg == KV_SLOT_KEY_RSA)
        return bits == 1024 || bits == 2048 || bits == 4096;
    return alg == KV_SLOT_KEY_SM2 && bits == 256;
}

} // namespace

KvResult SlotCntGenKey(uint32_t cnt, uint32_t spec, uint32_t alg, uint32_t bits, uint32_t usage,
                       void *reserved)
{
    // This comes before the parameter checks, so a refusal by the gate is reported even when the
    // arguments are bad too.
    KvResult rc = SlotPreCall(cnt, spec, alg, bits, usage, reserved);
    if (rc != KV_OK)
        return rc;
    if (!SlotProfile())
        return KV_ERR_SLOT_PROFILE;
    if (!GenKeySizeOk(alg, bits) || !SpecOk(spec))
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        // The driver is told of the change before the key pair is made; if that fails, no
        // generation is attempted and the old state stays.
        KvResult r = SLOT_DRV(ctx, DrvNotifyChange, kNotifyKeyChange);
        if (r != KV_OK)
            return r;
        return SLOT_DRV(ctx, DrvCntGenKey, app, index, spec, alg, bits, usage);
    });
}

KvResult SlotCntReadPubKey2(uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key)
{
    KvResult rc = SlotPreCall(cnt, spec, key);
    if (rc != KV_OK)
        return rc;
    if (!SpecOk(spec) || !key)
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        // Fields the driver does not fill read as zero. The caller's earlier contents are gone
        // even if the read then fails.
        memset(key, 0, sizeof(*key));
        return SLOT_DRV(ctx, DrvCntReadPubKey, app, index, spec, key);
    });
}

KvResult SlotCntReadPubKey(uint32_t cnt, uint32_t spec, BlkAsymKeyV1Tag *key)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    BlkAsymKeyTag full;
    // The record starts uninitialised, and a failed check returns before it is cleared, so it may
    // be converted only after KV_OK.
    KvResult rc = SlotCntReadPubKey2(cnt, spec, &full);
    if (rc == KV_OK)
        rc = SlotKeyToV1(&full, key);
    KvMemSafeClear(&full, sizeof(full));
    return rc;
}

KvResult SlotCntWriteAsymKey(uint32_t cnt, uint32_t spec, uint32_t kind, const BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    KvResult rc = SlotPreCall(cnt, spec, kind, key);
    if (rc != KV_OK)
        return rc;
    if (!SpecOk(spec))
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        void *copy = nullptr;
        // The driver works on a heap copy of the record, which may hold a private key. It is
        // therefore wiped before it is freed, whether or not the write succeeded.
        KvResult r = KvMemAlloc(&copy, key, sizeof(*key));
        if (r != KV_OK)
            return r;
        // Only kind 1 means public key alone. Kind 0 from SlotCntWritePriKey, and every other
        // value, asks for the private part as well.
        uint32_t withPrivate = kind == 1 ? 0 : 1;
        r = SLOT_DRV(ctx, DrvCntWriteAsymKey, app, index, spec, static_cast<const BlkAsymKeyTag *>(copy),
                     withPrivate);
        KvMemSafeClear(copy, sizeof(*key));
        KvMemFree(&copy);
        return r;
    });
}

namespace {

// The public and the private writer differ only in the kind they pass. A record that SlotKeyFromV1
// refuses never reaches the token.
KvResult WriteV1(uint32_t cnt, uint32_t spec, uint32_t kind, const BlkAsymKeyV1Tag *key)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    BlkAsymKeyTag full;
    KvResult rc = SlotKeyFromV1(key, &full);
    if (rc == KV_OK)
        rc = SlotCntWriteAsymKey(cnt, spec, kind, &full);
    KvMemSafeClear(&full, sizeof(full));
    return rc;
}

} // namespace

KvResult SlotCntWritePubKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyV1Tag *key)
{
    return WriteV1(cnt, spec, 1, key);
}

KvResult SlotCntWritePriKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyV1Tag *key)
{
    return WriteV1(cnt, spec, 0, key);
}

// The record is the driver's request record (mode, value and 15 bytes), passed
// by address: a 32-bit word cannot carry it in a 64-bit process.
KvResult SlotCntReadEncryptedPubKey(uint32_t cnt, uint32_t *request, const void *record, void *buffer,
                                    uint32_t *len)
{
    // Only the first request word is checked: 0 to 12 pass, 13 is refused. A null buffer is not
    // stopped here but goes on to KvGetReturnData.
    if (!request || request[0] > kMaxKeyRequestWord || !record || !len)
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t) -> KvResult {
        void *work = nullptr;
        // The driver writes into a work buffer of fixed size, so the caller's own length matters
        // only when the result is handed over.
        KvResult r = KvMemAlloc(&work, nullptr, kEncryptedPubKeyBuffer);
        if (r != KV_OK)
            return r;
        uint32_t workLen = kEncryptedPubKeyBuffer;
        r = SLOT_DRV(ctx, DrvCntReadEncryptedPubKey, app, static_cast<const uint32_t *>(request), record,
                     static_cast<uint8_t *>(work), &workLen);
        // The reported length is checked before it is used: 16385 would make the copy read beyond
        // the 16384 bytes allocated.
        if (r == KV_OK)
            r = workLen > kEncryptedPubKeyBuffer ? KV_ERR_INVALID_DATA
                                                 : KvGetReturnData(work, workLen, buffer, len);
        KvMemFree(&work);
        return r;
    });
}

KvResult SlotGenTempAsymKey2(uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    KvResult rc = SlotPreCall(slot, alg, bits, key);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(slot,
                       [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvGenTempAsymKey, alg, bits, key); });
}

KvResult SlotGenTempAsymKey(uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyV1Tag *key)
{
    // The old record's RSA fields hold 256 bytes, that is 2048 bits, so a larger key is refused
    // before the token spends time generating it.
    if (!key || (alg == KV_SLOT_KEY_RSA && bits > 2048))
        return KV_ERR_SLOT_PARAM;
    BlkAsymKeyTag full;
    memset(&full, 0, sizeof(full));
    // SlotKeyToV1 chooses the body by the algorithm and copies the length, so both are preset from
    // the request; 2048 bits give 256.
    full.algorithm = alg;
    full.byteLen = bits / 8;
    KvResult rc = SlotGenTempAsymKey2(slot, alg, bits, &full);
    if (rc == KV_OK)
        rc = SlotKeyToV1(&full, key);
    KvMemSafeClear(&full, sizeof(full));
    return rc;
}

KvResult SlotCntGetDevSignature(uint32_t cnt, uint32_t arg, void *record)
{
    KvResult rc = SlotPreCall(cnt, arg, record);
    if (rc != KV_OK)
        return rc;
    if (!record)
        return KV_ERR_SLOT_PARAM;
    uint32_t fourth = 0;
    // The record must have at least 16 readable bytes. The word is copied out because an untyped
    // pointer promises no alignment.
    memcpy(&fourth, static_cast<const uint8_t *>(record) + 12, sizeof(fourth));
    if (fourth != 0 && fourth != 1 && fourth != 0x7000)
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvCntGetDevSignature, app, index, arg, record);
    });
}

KvResult SlotCntCheckKeypairMatch(uint32_t cnt, uint32_t spec, uint32_t *result)
{
    // The arguments are checked inside the lambda, so a slot that cannot be reached is reported
    // before a bad spec or a null result.
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) -> KvResult {
        if (!SpecOk(spec) || !result)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvCntCheckKeypairMatch, app, index, spec, result);
    });
}

KvResult SlotGenRand(uint32_t slot, void *buffer, uint32_t length)
{
    KvResult rc = SlotPreCall(slot, buffer, length);
    if (rc != KV_OK)
        return rc;
    // A length of zero is an error here, not an empty success.
    if (!buffer || length == 0)
        return KV_ERR_SLOT_PARAM;
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) {
        return SLOT_DRV(ctx, DrvGenRandom, static_cast<uint8_t *>(buffer), length);
    });
}

KvResult SlotCntEnc(uint32_t cnt, uint32_t spec, uint32_t mode, const void *data, uint32_t len, void *out,
                    uint32_t *outLen)
{
    KvResult rc = SlotPreCall(cnt, spec, mode, data, len, out, outLen);
    if (rc != KV_OK)
        return rc;
    // Modes 0 to 255 pass as they are, and larger ones need the top bit. 0x101 is refused,
    // 0x80000001 becomes mode 1 with the raw argument 1, and bits 8 to 30 are dropped. A null out
    // is let through to the driver, but outLen is required.
    if (!data || len == 0 || !outLen || !SpecOk(spec) || (mode >= 256 && !(mode & kRawFlag)))
        return KV_ERR_SLOT_PARAM;
    return WithCnt(cnt, [&](BlkSlotCtxTag *ctx, uint32_t app, uint32_t index) {
        return SLOT_DRV(ctx, DrvCntEnc, app, index, spec, mode & 0xFFu, (mode & kRawFlag) ? 1u : 0u,
                        static_cast<const uint8_t *>(data), len, static_cast<uint8_t *>(out), outLen);
    });
}
