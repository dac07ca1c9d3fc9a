// The digest a hash object hands to signing and verification: the signing
// parameters of the hook block, the DER test of sign mode bit 0x2 and the SM2
// digest over Z and the message; SlotCntSignHash and the verifications.
#include "slot_keys.h"

#include <string.h>

namespace {

// Binary 111, so the DER test bit is set. Clearing kSignModeDerTest from it leaves 5.
constexpr uint32_t kSignModeDefault = 7;
constexpr uint32_t kSignModeDerTest = 0x2;
// Bit 0x2 is set here too, so verification applies the same DER test as signing.
constexpr uint32_t kVerifySignMode = 3;
constexpr uint32_t kDataTypePlain = 1;
constexpr uint32_t kDataTypeDisplay = 3;
// Marks parameters that name no character set; SlotCntSignHash then leaves the token's setting
// alone.
constexpr uint32_t kNoCharSet = 0xFFFFFFFFu;

bool MessageHeld(const SlotHashObject *obj) { return obj->pMessage != nullptr; }

// Gives null without a message, matching the zero from MessageLen, so the two can be passed on
// together without a test.
const uint8_t *MessageData(SlotHashObject *obj)
{
    return obj->pMessage ? KvArrayGetData(obj->pMessage) : nullptr;
}

uint32_t MessageLen(const SlotHashObject *obj) { return obj->pMessage ? KvArrayGetSize(obj->pMessage) : 0; }

// The signing parameters of the object, from the hook block when it holds a
// message, else the defaults without message and without Z.
KvResult LoadParams(uint32_t slot, SlotHashObject *obj)
{
    // Loaded once per object, so SlotHashGetDataType and a later SlotHashPrepare work from the
    // same parameters until SlotHashForgetParams clears them.
    if (obj->u4HaveParams)
        return KV_OK;
    SlotSignParam &p = obj->blkParam;
    if (MessageHeld(obj)) {
        auto hook = reinterpret_cast<PFN_SlotHookSignParamDefaults>(g_blkSlotHook.SlotHookSignParamDefaults);
        if (!hook)
            return KV_ERR_SLOT_PROFILE;
        KvResult rc = hook(slot, obj->u4Alg, MessageData(obj), MessageLen(obj), &p);
        if (rc != KV_OK)
            return rc;
        // The length is cut to the array so that later readers of the user id stay inside it.
        if (p.u4UserIdLen > sizeof(p.au1UserId))
            p.u4UserIdLen = sizeof(p.au1UserId);
    } else {
        // Zeroing leaves the message pointer null and the Z flag off, so SlotHashPrepare takes the
        // plain digest path.
        memset(&p, 0, sizeof(p));
        p.u4HashAlg = obj->u4Alg;
        p.u4DataType = kDataTypePlain;
        p.u4CharSet = kNoCharSet;
    }
    // Set only after success, so a failed hook is asked again on the next call.
    obj->u4HaveParams = 1;
    return KV_OK;
}

// Objects that may be prepared: finished, with their message when they had one.
KvResult CheckPreparable(const SlotHashObject *obj)
{
    if (!obj->u4Finished)
        return KV_ERR_SLOT_NOT_PREPARED;
    if (obj->u4MessageLost)
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

// One DER SEQUENCE whose header and content are the whole message.
bool SingleDerSequence(const uint8_t *data, uint32_t len)
{
    uint16_t tag = 0;
    uint32_t content = 0, head = 0;
    // Null, empty or malformed data is simply not a sequence; it is no error for the caller.
    if (!data || len == 0 || KvDerGetTagAndLen(data, len, &tag, &content, &head) != KV_OK)
        return false;
    // Added in 64 bits so that a huge content length cannot wrap round to match. The bytes 30 03
    // 02 01 05 pass with 2 + 3 = 5; one byte after them makes the length 6 and fails.
    return tag == 0x30 && uint64_t(head) + content == len;
}

// SM3 over Z (from the parameters' user id and the key's point) and the message.
KvResult Sm2Digest(SlotHashObject *obj, const BlkAsymKeyTag *key)
{
    const SlotSignParam &p = obj->blkParam;
    uint32_t alg = SlotHostHashAlg(p.u4HashAlg);
    // Z is defined with SM3, so another hash algorithm cannot be combined with it.
    if (alg != KV_HASH_SM3)
        return KV_ERR_SLOT_PARAM;
    // One byte longer than the longest id and zeroed first, so the string stays terminated even
    // when the id fills its whole size.
    char id[KV_SM2_USER_ID_SIZE + 1] = {};
    memcpy(id, p.au1UserId, p.u4UserIdLen < KV_SM2_USER_ID_SIZE ? p.u4UserIdLen : KV_SM2_USER_ID_SIZE);
    uint8_t z[32];
    KvResult rc = KvSm2GetZa(id, key->body.sm2.x, key->body.sm2.y, z);
    if (rc != KV_OK)
        return rc;
    BlkHashCtxTag *ctx = nullptr;
    rc = KvHashInit(&ctx, nullptr, alg);
    if (rc == KV_OK)
        rc = KvHashUpdate(ctx, z, sizeof(z));
    // With an empty message the digest covers Z alone.
    if (rc == KV_OK && MessageLen(obj))
        rc = KvHashUpdate(ctx, MessageData(obj), MessageLen(obj));
    if (rc == KV_OK)
        rc = KvHashFinal(ctx, obj->au1SignDigest);
    if (rc == KV_OK)
        obj->u4SignDigestLen = 32;
    // Runs on success and failure alike, whenever a context exists.
    if (ctx)
        KvHashRelease(ctx);
    return rc;
}

// Sign mode, SM2 flag and container key block for SlotCntSignHash.
KvResult SignMode(BlkSlotCtxTag *ctx, uint32_t app, uint32_t cnt, uint32_t spec,
                  const BlkCntKeyInfoTag &block, uint32_t *mode, uint32_t *sm2Flag)
{
    *mode = kSignModeDefault;
    *sm2Flag = 0;
    KvResult rc = SLOT_DRV(ctx, DrvCntGetSignMode, app, cnt, spec, mode);
    // A driver without this query is not a failure: the mode is set back to the default and
    // adjusted from the driver's attributes. Other errors are returned.
    if (rc == KV_ERR_SLOT_NOT_SUPPORTED) {
        *mode = kSignModeDefault;
        // With the confirm bit the mode becomes 5 and the DER test is skipped. Otherwise an SM2
        // key on a driver with the flag word set reaches the same end through sm2Flag.
        if (SlotDrvAttrWord(ctx->u4SlotId, KV_DRV_ATTR_CONFIRM) & 1)
            *mode &= ~kSignModeDerTest;
        else if (block.u4Alg == 1 && SlotDrvAttrWord(ctx->u4SlotId, KV_DRV_ATTR_SM2_FLAG) != 0)
            *sm2Flag = 1;
        return KV_OK;
    }
    return rc;
}

KvResult SignLen(uint32_t slot, const BlkAsymKeyTag &key, uint32_t dataType, uint32_t *need)
{
    auto hook = reinterpret_cast<PFN_SlotHookKeyBytes>(g_blkSlotHook.SlotHookKeyBytes);
    if (!hook)
        return KV_ERR_SLOT_PROFILE;
    // The hook takes the key size in bits: a byteLen of 256 is passed as 2048.
    return hook(slot, key.algorithm, key.byteLen * 8, dataType, need);
}

} // namespace

uint32_t SlotDrvAttrWord(uint32_t slot, uint32_t offset)
{
    void *attr = nullptr;
    // Missing attributes read as 0, which callers take as the feature being off.
    if (SlotGetDrvAttr(slot, &attr) != KV_OK || !attr)
        return 0;
    uint32_t word = 0;
    // Copied bytewise because the offset need not be aligned. The offset is not checked, so it
    // must lie inside the attribute record.
    memcpy(&word, static_cast<const uint8_t *>(attr) + offset, sizeof(word));
    return word;
}

// Drops what was derived for signing but keeps the finished digest and the message, so
// SlotHashPrepare can start again, for instance with another key.
void SlotHashForgetParams(SlotHashObject *obj)
{
    KvMemSafeClear(&obj->blkParam, sizeof(obj->blkParam));
    KvMemSafeClear(obj->au1SignDigest, sizeof(obj->au1SignDigest));
    obj->u4SignDigestLen = 0;
    obj->u4Absorbed = 0;
    obj->u4HaveParams = 0;
    obj->u4Prepared = 0;
}

KvResult SlotHashPrepare(BlkSlotCtxTag *ctx, SlotHashObject *obj, uint32_t signMode, const BlkAsymKeyTag *key,
                         uint32_t sm2Flag)
{
    KvResult rc = CheckPreparable(obj);
    // A prepared object is returned as it is, even if the key differs from the first one.
    // SlotHashForgetParams must run before a digest for another key can be made.
    if (rc != KV_OK || obj->u4Prepared)
        return rc;
    rc = LoadParams(ctx->u4SlotId, obj);
    if (rc != KV_OK)
        return rc;
    SlotSignParam &p = obj->blkParam;
    if ((signMode & kSignModeDerTest) && !sm2Flag) {
        // A message that is one whole DER sequence counts as plain data. Anything else is refused
        // only if its type is display; other types carry on.
        if (SingleDerSequence(p.pu1Message, p.u4MessageLen))
            p.u4DataType = kDataTypePlain;
        else if (p.u4DataType == kDataTypeDisplay)
            return KV_ERR_SLOT_NOT_PREPARED;
    }
    // Z depends on the public key, which is why the digest cannot be made before a key is known.
    // Without Z the finished digest is copied unchanged.
    if (key && key->algorithm == KV_SLOT_KEY_SM2 && p.u4UseZ == 1) {
        rc = Sm2Digest(obj, key);
        if (rc != KV_OK)
            return rc;
    } else {
        if (obj->u4DigestLen > sizeof(obj->au1SignDigest))
            return KV_ERR_INVALID_DATA;
        memcpy(obj->au1SignDigest, obj->au1Digest, obj->u4DigestLen);
        obj->u4SignDigestLen = obj->u4DigestLen;
    }
    // From here the digest stands for the message, so the parameters drop their pointer to it and
    // only the length is remembered. The type becomes plain, which is also what SignLen is given
    // afterwards.
    obj->u4Absorbed = p.u4MessageLen;
    p.u4DataType = kDataTypePlain;
    p.pu1Message = nullptr;
    p.u4MessageLen = 0;
    p.u4HashedLen = 0;
    obj->u4Prepared = 1;
    return KV_OK;
}

KvResult SlotHashGetDataType(uint32_t hash, uint32_t *type)
{
    if (!type)
        return KV_ERR_SLOT_PARAM;
    // The slot number sits in the top byte of the hash handle: 0x02000005 belongs to slot 2.
    return SlotWithCtx(hash >> 24, [&](BlkSlotCtxTag *ctx) -> KvResult {
        SlotHashObject *obj = SlotHashFind(ctx, hash);
        if (!obj)
            return KV_ERR_SLOT_NO_OBJECT;
        // Only the parameters: the digest waits for the key of the first
        // signature or verification, which an SM2 Z digest needs.
        KvResult rc = CheckPreparable(obj);
        if (rc == KV_OK)
            rc = LoadParams(ctx->u4SlotId, obj);
        if (rc != KV_OK)
            return rc;
        *type = (SlotDrvAttrWord(ctx->u4SlotId, KV_DRV_ATTR_CONFIRM) & 1) ? kDataTypePlain
                                                                          : obj->blkParam.u4DataType;
        return KV_OK;
    });
}

KvResult SlotCntSignHash(uint32_t cnt, uint32_t spec, uint32_t hash, void *sig, uint32_t *sigLen)
{
    KvResult rc = SlotPreCall(cnt, spec, hash, sig, sigLen);
    if (rc != KV_OK)
        return rc;
    if (!sigLen || (spec != 1 && spec != 2))
        return KV_ERR_SLOT_PARAM;
    return SlotWithCtx(SlotHandleSlot(cnt), [&](BlkSlotCtxTag *ctx) -> KvResult {
        uint32_t app = SlotHandleApp(cnt), index = SlotHandleCnt(cnt);
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        KvResult r = SLOT_DRV(ctx, DrvCntGetInfo, app, index, static_cast<void *>(&info));
        if (r != KV_OK)
            return r;
        const BlkCntKeyInfoTag &block = spec == 2 ? info.blkSignKey : info.blkExchangeKey;
        // Checked before the hash object is touched, so a container that cannot sign leaves the
        // object unprepared.
        if (!(block.u4Flags & KV_CNT_KEY_PRIVATE))
            return KV_ERR_SLOT_NO_PRIVATE_KEY;
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof(key));
        r = SLOT_DRV(ctx, DrvCntReadPubKey, app, index, spec, &key);
        if (r != KV_OK)
            return r;
        uint32_t mode = 0, sm2Flag = 0;
        r = SignMode(ctx, app, index, spec, block, &mode, &sm2Flag);
        if (r != KV_OK)
            return r;
        SlotHashObject *obj = SlotHashFind(ctx, hash);
        if (!obj)
            return KV_ERR_SLOT_NO_OBJECT;
        r = SlotHashPrepare(ctx, obj, mode, &key, sm2Flag);
        if (r != KV_OK)
            return r;
        uint32_t need = 0;
        r = SignLen(ctx->u4SlotId, key, obj->blkParam.u4DataType, &need);
        if (r != KV_OK)
            return r;
        // A length query comes after the preparation, so it already fixes the object's digest for
        // this key.
        if (!sig) {
            *sigLen = need;
            return KV_OK;
        }
        // The needed length is written back, but the code is the parameter error, not the
        // short-buffer one.
        if (*sigLen < need) {
            *sigLen = need;
            return KV_ERR_SLOT_PARAM;
        }
        // The character set has to be in place before the sign call; if it cannot be set, nothing
        // is signed.
        if (obj->blkParam.u4CharSet != kNoCharSet) {
            r = SLOT_DRV(ctx, DrvSetCharSet, obj->blkParam.u4CharSet);
            if (r != KV_OK)
                return r;
        }
        return SLOT_DRV(ctx, DrvCntSignHash, app, index, spec, obj->blkParam.u4HashAlg,
                        static_cast<const uint8_t *>(obj->au1SignDigest), obj->u4SignDigestLen, 0u,
                        static_cast<uint8_t *>(sig), sigLen);
    });
}

KvResult SlotVerifySignHash2(uint32_t slot, const BlkAsymKeyTag *key, uint32_t hash, const void *sig,
                             uint32_t sigLen)
{
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        SlotHashObject *obj = SlotHashFind(ctx, hash);
        if (!obj)
            return KV_ERR_SLOT_NO_OBJECT;
        if (!sig || !key || (key->algorithm != KV_SLOT_KEY_RSA && key->algorithm != KV_SLOT_KEY_SM2))
            return KV_ERR_SLOT_PARAM;
        // No container is involved, so the sign mode is a constant and the SM2 flag is 0, which
        // keeps the DER test on.
        KvResult rc = SlotHashPrepare(ctx, obj, kVerifySignMode, key, 0);
        if (rc != KV_OK)
            return rc;
        return SLOT_DRV(ctx, DrvVerifySignHash, key, obj->blkParam.u4HashAlg,
                        static_cast<const uint8_t *>(obj->au1SignDigest), obj->u4SignDigestLen,
                        static_cast<const uint8_t *>(sig), sigLen);
    });
}

KvResult SlotVerifySignHash(uint32_t slot, const BlkAsymKeyV1Tag *key, uint32_t hash, const void *sig,
                            uint32_t sigLen)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    // The older key layout is widened into a local full key so that both verifications share one
    // path. It is cleared whether or not the conversion worked.
    BlkAsymKeyTag full;
    KvResult rc = SlotKeyFromV1(key, &full);
    if (rc == KV_OK)
        rc = SlotVerifySignHash2(slot, &full, hash, sig, sigLen);
    KvMemSafeClear(&full, sizeof(full));
    return rc;
}
