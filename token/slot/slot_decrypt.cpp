// Private-key decryption and enveloped key import, with the retry that
// reorders an SM2 ciphertext for the token after verifying the cached PIN.
#include "slot_keys.h"

#include <string.h>

namespace {

// Decrypts with a container's private key and imports enveloped key pairs. Both paths first send
// the caller's data to the driver as it stands. If that fails for a reason other than a missing
// login, and the data can be an SM2 ciphertext, they reorder it, verify the cached PIN and try
// once more within the same SlotWithCtx call. Decrypted bytes stay in self-wiping heap blocks
// until KvGetReturnData hands them out, and the narrower import functions end in
// SlotCntEnvImportAsymKey2.
constexpr uint32_t kDecMinBuffer = 512;
constexpr uint32_t kSm2MinCipher = 96;
constexpr uint32_t kRawFlag = 0x80000000u;
constexpr uint32_t kCachedUserPin = 1;

// A heap block that is wiped before it is freed, on every path.
struct SecretBlock {
    void *p = nullptr;
    uint32_t n = 0;
    // Call it once per block, as nothing here frees an earlier p. A failed allocation leaves n at
    // 0. Do not copy a block: both copies would free the same p.
    KvResult Alloc(uint32_t size)
    {
        KvResult rc = KvMemAlloc(&p, nullptr, size);
        n = rc == KV_OK ? size : 0;
        return rc;
    }
    uint8_t *Bytes() { return static_cast<uint8_t *>(p); }
    ~SecretBlock()
    {
        if (p) {
            KvMemSafeClear(p, n);
            KvMemFree(&p);
        }
    }
};

uint32_t OrderWord(const BlkSlotCtxTag *ctx) { return ctx->blkDevInfo.u4DriverWord2; }

// Verifies the cached user PIN of the application for a retry.
KvResult VerifyCachedPin(const BlkSlotCtxTag *ctx, uint32_t app)
{
    return SlotCachePinVerifyEx(SlotMakeAppHandle(ctx->u4SlotId, app), kCachedUserPin);
}

// PKCS#1 type-2 padding removal; every malformed block gives the same error.
KvResult RemovePadding(const uint8_t *block, uint32_t len, uint32_t keyLen, uint8_t *plain,
                       uint32_t *plainLen)
{
    uint32_t n = 0;
    // Removing padding can only shorten a block, so an n above len is treated as malformed.
    // *plainLen is written on success only.
    if (KvPaddingRemove(block, len, KV_PAD_PKCS1_TYPE2, keyLen, plain, &n) != KV_OK || n > len)
        return KV_ERR_INVALID_DATA;
    *plainLen = n;
    return KV_OK;
}

} // namespace

KvResult SlotCntDec(uint32_t cnt, uint32_t spec, uint32_t mode, const void *data, uint32_t len, void *out,
                    uint32_t *outLen)
{
    KvResult rc = SlotPreCall(cnt, spec, mode, data, len, out, outLen);
    if (rc != KV_OK)
        return rc;
    // The driver gets the low byte of mode; larger values are refused unless the raw flag is set.
    // So 0x01 and 0x80000001 pass and 0x101 does not. Null data is accepted only with a len of 0.
    if (!outLen || (spec != 1 && spec != 2) || (mode >= 256 && !(mode & kRawFlag)) || (len && !data))
        return KV_ERR_SLOT_PARAM;
    return SlotWithCtx(SlotHandleSlot(cnt), [&](BlkSlotCtxTag *ctx) -> KvResult {
        uint32_t app = SlotHandleApp(cnt), index = SlotHandleCnt(cnt);
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof(key));
        // Read for its algorithm and byte length, which decide on the retry and on the padding
        // removal below.
        KvResult r = SLOT_DRV(ctx, DrvCntReadPubKey, app, index, spec, &key);
        if (r != KV_OK)
            return r;
        // The local buffer has at least 512 bytes, because a padded block can be longer than the
        // plaintext the caller has room for: an *outLen of 128 gives 512, one of 2048 gives 2048.
        uint32_t bufLen = *outLen > kDecMinBuffer ? *outLen : kDecMinBuffer;
        SecretBlock plainBlock;
        if (plainBlock.Alloc(bufLen) != KV_OK)
            return KV_ERR_SLOT_DEC_BUFFER;
        const auto *in = static_cast<const uint8_t *>(data);
        uint32_t got = bufLen;
        r = SLOT_DRV(ctx, DrvCntDec, app, index, spec, mode & 0xFFu, in, len, plainBlock.Bytes(), &got);
        // A missing login goes back at once; otherwise an SM2 key could reach the cached PIN check
        // below.
        if (r == KV_ERR_SLOT_NOT_LOGGED_IN)
            return r;
        if (r != KV_OK) {
            // Unless the key is SM2, the mode byte is 1 and there are at least 96 bytes, the
            // driver's first error stands. Otherwise the result of the PIN check or of the second
            // attempt replaces it.
            if (key.algorithm != KV_SLOT_KEY_SM2 || (mode & 0xFFu) != 1 || len < kSm2MinCipher)
                return r;
            SecretBlock reordered;
            if (reordered.Alloc(len) != KV_OK)
                return KV_ERR_SLOT_DEC_BUFFER;
            SlotSm2Reorder(in, len, OrderWord(ctx), reordered.Bytes());
            r = VerifyCachedPin(ctx, app);
            if (r != KV_OK)
                return r;
            // The first attempt may have changed got, which must tell the driver the full buffer
            // size again.
            got = bufLen;
            r = SLOT_DRV(ctx, DrvCntDec, app, index, spec, 1u,
                         static_cast<const uint8_t *>(reordered.Bytes()), len, plainBlock.Bytes(), &got);
            if (r != KV_OK)
                return r;
        }
        // The driver reports got, and it serves as a read length from here on.
        if (got > bufLen)
            return KV_ERR_INVALID_DATA;
        // For RSA without the raw flag, a 256-byte block around a 16-byte message comes back as 16
        // bytes; with the flag all 256 go out.
        if (key.algorithm == KV_SLOT_KEY_RSA && !(mode & kRawFlag)) {
            SecretBlock unpadded;
            if (unpadded.Alloc(bufLen) != KV_OK)
                return KV_ERR_SLOT_DEC_BUFFER;
            uint32_t n = 0;
            r = RemovePadding(plainBlock.Bytes(), got, key.byteLen, unpadded.Bytes(), &n);
            if (r != KV_OK)
                return r;
            return KvGetReturnData(unpadded.Bytes(), n, out, outLen);
        }
        return KvGetReturnData(plainBlock.Bytes(), got, out, outLen);
    });
}

KvResult SlotCntEnvImportAsymKey2(uint32_t cnt, uint32_t spec, uint32_t kind,
                                  const BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key)
{
    KvResult rc = SlotPreCall(cnt, spec, kind, envelope, key);
    if (rc != KV_OK)
        return rc;
    if (!envelope || (spec != 1 && spec != 2) || kind >= 3)
        return KV_ERR_SLOT_PARAM;
    return SlotWithCtx(SlotHandleSlot(cnt), [&](BlkSlotCtxTag *ctx) -> KvResult {
        uint32_t app = SlotHandleApp(cnt), index = SlotHandleCnt(cnt);
        KvResult r = SLOT_DRV(ctx, DrvCntEnvImportAsymKey, app, index, spec, kind, envelope, key);
        if (r == KV_OK || r == KV_ERR_SLOT_NOT_LOGGED_IN || envelope->u4Kind != KV_ENVELOPE_KIND_SM2)
            return r;
        // The SM2 ciphertext is the session key's when the selector is set;
        // a selector of 0 marks the flat SM2 envelope, whose key pair itself
        // is the SM2 ciphertext in the second buffer.
        const bool sessionKey = envelope->u4Selector != 0;
        const uint8_t *cipher = sessionKey ? envelope->pu1SessionKey : envelope->pu1PriKey;
        uint32_t len = sessionKey ? envelope->u4SessionKeyLen : envelope->u4PriKeyLen;
        if (!cipher || len < kSm2MinCipher)
            return r;
        SecretBlock reordered;
        if (reordered.Alloc(len) != KV_OK)
            return KV_ERR_NO_MEMORY;
        SlotSm2Reorder(cipher, len, OrderWord(ctx), reordered.Bytes());
        // A shallow copy: the caller's envelope stays as it was, and one pointer is turned to the
        // reordered bytes while the others still lead to the caller's buffers. The block must
        // therefore outlive the driver call.
        BlkEnvelopedKeyTag copy = *envelope;
        (sessionKey ? copy.pu1SessionKey : copy.pu1PriKey) = reordered.Bytes();
        r = VerifyCachedPin(ctx, app);
        if (r != KV_OK)
            return r;
        return SLOT_DRV(ctx, DrvCntEnvImportAsymKey, app, index, spec, kind,
                        static_cast<const BlkEnvelopedKeyTag *>(&copy), key);
    });
}

KvResult SlotCntEnvImportAsymKeyWithKeySpec(uint32_t cnt, uint32_t spec, uint32_t kind,
                                            const BlkEnvelopedKeyTag *envelope, BlkAsymKeyV1Tag *key)
{
    if (!key)
        return SlotCntEnvImportAsymKey2(cnt, spec, kind, envelope, nullptr);
    BlkAsymKeyTag full;
    KvResult rc = SlotKeyFromV1(key, &full);
    if (rc == KV_OK)
        rc = SlotCntEnvImportAsymKey2(cnt, spec, kind, envelope, &full);
    // The converted key may hold private parts, so it is wiped after a failed conversion or import
    // too.
    KvMemSafeClear(&full, sizeof(full));
    return rc;
}

KvResult SlotCntEnvImportAsymKey(uint32_t cnt, uint32_t kind, const BlkEnvelopedKeyTag *envelope,
                                 BlkAsymKeyV1Tag *key)
{
    // Spec 1 is the exchange key, as in SlotCntReadCert.
    return SlotCntEnvImportAsymKeyWithKeySpec(cnt, 1, kind, envelope, key);
}
