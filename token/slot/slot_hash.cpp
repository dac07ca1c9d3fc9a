// Hash objects: kept in the slot's session-object list, hashing on the host
// and, for ids 1-6, on the token in whole blocks, with every fed byte kept
// for the SM2 Z digest and SlotGetParamEx id 2.
#include "slot_keys.h"

#include <string.h>

namespace {

constexpr uint32_t kChainBufferSize = 512;
// Room for a 4-byte length and the longest held state, the layout SlotHashSetValue reads.
constexpr uint32_t kHeldStateBuffer = 4 + KV_HASH_HELD_STATE_MAX;

// Feed stores message bytes through this pointer. It is shared by all slots and has no lock of its
// own, so it must not be changed while another thread is hashing.
PFN_SlotHashAppend g_append = KvArrayAppend;

bool OnToken(uint32_t alg) { return alg >= 1 && alg <= 6; }

// Meaningful only for the ids OnToken accepts. au1Tail must hold one byte less than the larger
// block, 127 bytes.
uint32_t TokenBlock(uint32_t alg) { return alg == 4 || alg == 5 ? 128 : 64; }

// The hash word for the driver: the short id, and in bits 16-31 a tag of the
// object, so that a token that keeps one hash tells two objects of one id apart.
uint32_t TokenHashWord(uint32_t alg, uint32_t handle) { return alg | (handle & 0xFFFFu) << 16; }

// Returns 0 when the host context cannot tell its length, so callers that copy a digest must treat
// 0 as an error.
uint32_t HostDigestLen(const SlotHashObject *obj)
{
    uint32_t digest = 0;
    if (KvHashGetInfo(obj->pHost, nullptr, nullptr, &digest) != KV_OK)
        return 0;
    return digest;
}

// pMessage must read null afterwards: Feed, SlotHashGetMessage and a second call here all test it
// to learn whether a message is still kept.
void DropMessage(SlotHashObject *obj)
{
    if (obj->pMessage)
        KvArrayReleaseEx(&obj->pMessage);
}

// Runs fn(ctx, object) with the slot of the handle taken.
template <typename Fn> KvResult WithHash(uint32_t handle, Fn fn)
{
    // The top byte of a handle is its slot, as SlotHashInit builds it, so the handle alone is
    // enough to find the context.
    return SlotWithCtx(handle >> 24, [&](BlkSlotCtxTag *ctx) -> KvResult {
        SlotHashObject *obj = SlotHashFind(ctx, handle);
        return obj ? fn(ctx, obj) : KV_ERR_SLOT_NO_OBJECT;
    });
}

// Sends the whole blocks of tail + data to the token and keeps the rest.
KvResult TokenUpdate(BlkSlotCtxTag *ctx, SlotHashObject *obj, const uint8_t *data, uint32_t len)
{
    // Added in 64 bits so that a length near the 32-bit limit is refused instead of wrapping to a
    // small allocation.
    uint64_t total = uint64_t(obj->u4TailLen) + len;
    if (total > 0xFFFFFFFFu)
        return KV_ERR_SLOT_PARAM;
    void *joined = nullptr;
    if (KvMemAlloc(&joined, nullptr, uint32_t(total)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    auto buf = static_cast<uint8_t *>(joined);
    memcpy(buf, obj->au1Tail, obj->u4TailLen);
    memcpy(buf + obj->u4TailLen, data, len);
    uint32_t block = TokenBlock(obj->u4Alg);
    // With 64-byte blocks, a tail of 10 and 120 new bytes make 130: 128 go to the token and 2 stay
    // as the new tail. A total below one block sends nothing.
    uint32_t whole = uint32_t(total) / block * block;
    KvResult rc = KV_OK;
    if (whole) {
        uint8_t chain[kChainBufferSize];
        uint32_t chainLen = sizeof(chain);
        rc = SLOT_DRV(ctx, DrvHashUpdate, TokenHashWord(obj->u4Alg, obj->u4Handle),
                      static_cast<const uint8_t *>(buf), whole, chain, &chainLen);
    }
    // The tail changes only after the driver has succeeded, so a failed update leaves the old tail
    // in place.
    if (rc == KV_OK) {
        obj->u4TailLen = uint32_t(total) - whole;
        memcpy(obj->au1Tail, buf + whole, obj->u4TailLen);
    }
    KvMemFree(&joined);
    return rc;
}

// Sends the remaining tail, always shorter than a block and possibly empty. The digest arrives in
// a local buffer, so the object is untouched when the driver fails or reports too great a length.
KvResult TokenFinal(BlkSlotCtxTag *ctx, SlotHashObject *obj)
{
    uint8_t digest[KV_SLOT_DIGEST_MAX];
    uint32_t digestLen = sizeof(digest);
    KvResult rc = SLOT_DRV(ctx, DrvHashFinal, TokenHashWord(obj->u4Alg, obj->u4Handle),
                           static_cast<const uint8_t *>(obj->au1Tail), obj->u4TailLen, digest, &digestLen);
    if (rc != KV_OK)
        return rc;
    if (digestLen > sizeof(digest))
        return KV_ERR_INVALID_DATA;
    memcpy(obj->au1Digest, digest, digestLen);
    obj->u4DigestLen = digestLen;
    obj->u4TailLen = 0;
    obj->u4TokenFinal = 1;
    return KV_OK;
}

// The data is hashed in one place only: on the token for ids 1 to 6, otherwise in the host
// context. The message copy follows a successful hash step, so when the append fails the hash has
// already taken the bytes.
KvResult Feed(BlkSlotCtxTag *ctx, SlotHashObject *obj, const uint8_t *data, uint32_t len)
{
    KvResult rc =
        OnToken(obj->u4Alg) ? TokenUpdate(ctx, obj, data, len) : KvHashUpdate(obj->pHost, data, len);
    if (rc != KV_OK || !obj->pMessage)
        return rc;
    if (g_append(obj->pMessage, data, len) != KV_OK) {
        // The object can no longer give the message its Z digest needs.
        DropMessage(obj);
        obj->u4MessageLost = 1;
        return KV_ERR_NO_MEMORY;
    }
    return KV_OK;
}

KvResult Finish(BlkSlotCtxTag *ctx, SlotHashObject *obj)
{
    if (OnToken(obj->u4Alg)) {
        // A digest already fetched or set by SlotHashSetValue is kept; the token is not asked to
        // finish a second time.
        if (!obj->u4TokenFinal) {
            KvResult rc = TokenFinal(ctx, obj);
            if (rc != KV_OK)
                return rc;
        }
    } else {
        uint32_t digestLen = HostDigestLen(obj);
        // A held-state object has nothing to compute: its digest bytes are those SlotHashSetValue
        // stored, so only the length is taken here.
        if (obj->u4Alg != KV_HASH_HELD_STATE) {
            if (digestLen == 0 || digestLen > sizeof(obj->au1Digest))
                return KV_ERR_INVALID_DATA;
            KvResult rc = KvHashFinal(obj->pHost, obj->au1Digest);
            if (rc != KV_OK)
                return rc;
        }
        obj->u4DigestLen = digestLen;
    }
    obj->u4Finished = 1;
    return KV_OK;
}

// The value of the object into out (kHeldStateBuffer bytes); its length.
KvResult Value(SlotHashObject *obj, uint8_t *out, uint32_t *valueLen)
{
    uint32_t digestLen = HostDigestLen(obj);
    if (obj->u4Alg == KV_HASH_HELD_STATE || !obj->u4Finished) {
        // The chaining state goes through a local buffer of its own length
        // and is handed out at the digest length.
        uint32_t cap = kHeldStateBuffer;
        KvResult rc = KvHashGetMidValueChecked(obj->pHost, out, &cap, nullptr);
        if (rc != KV_OK)
            return rc;
        // A state shorter than the digest is padded with zeros, so no uninitialized stack bytes
        // reach the caller: with 20 bytes of state and a digest length of 32, bytes 20 to 31 are
        // cleared.
        if (cap < digestLen)
            memset(out + cap, 0, digestLen - cap);
    } else {
        if (digestLen > sizeof(obj->au1Digest))
            return KV_ERR_INVALID_DATA;
        memcpy(out, obj->au1Digest, digestLen);
    }
    *valueLen = digestLen;
    return KV_OK;
}

} // namespace

// Null restores the default append.
void SlotHashSetAppend(PFN_SlotHashAppend append) { g_append = append ? append : KvArrayAppend; }

// Ids 1 to 6 get the top bit set for the host library, so 3 becomes 0x80000003; other ids pass
// unchanged.
uint32_t SlotHostHashAlg(uint32_t alg) { return OnToken(alg) ? alg | 0x80000000u : alg; }

// A bytewise copy: pHost and pMessage point to the same objects as in the source, so only one of
// the two records may release them.
void *SlotSessionObjDuplicate(const void *elem)
{
    void *copy = nullptr;
    if (KvMemAlloc(&copy, elem, sizeof(SlotHashObject)) != KV_OK)
        return nullptr;
    return copy;
}

// The context and message are released before the record is cleared, since clearing wipes the
// pointers to them. The record's own memory goes last.
void SlotSessionObjRelease(void *elem)
{
    auto obj = static_cast<SlotHashObject *>(elem);
    if (!obj)
        return;
    if (obj->pHost)
        KvHashRelease(obj->pHost);
    DropMessage(obj);
    KvMemSafeClear(obj, sizeof(*obj));
    KvMemFree(&elem);
}

// The slot check matters to SlotHashGetMessage, which gets slot and handle separately. The result
// points into the list, so it must not be used after the entry is deleted.
SlotHashObject *SlotHashFind(BlkSlotCtxTag *ctx, uint32_t handle)
{
    void *found = nullptr;
    if (!ctx || !ctx->pSessionObjects || (handle >> 24) != ctx->u4SlotId)
        return nullptr;
    if (KvListFind(ctx->pSessionObjects, &handle, &found) != KV_OK)
        return nullptr;
    return static_cast<SlotHashObject *>(found);
}

KvResult SlotHashInit(uint32_t slot, uint32_t alg, uint32_t *hash)
{
    if (!hash)
        return KV_ERR_SLOT_PARAM;
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!ctx->pSessionObjects)
            return KV_ERR_SLOT_BAD_SLOT;
        uint32_t id = 0;
        KvResult rc = KvListGenNewId(ctx->pSessionObjects, &id);
        if (rc != KV_OK)
            return rc;
        SlotHashObject obj;
        // Zeroing lets the cleanup below tell what was created, and starts the object with an
        // empty tail and no finished flags.
        memset(&obj, 0, sizeof(obj));
        obj.u4Alg = alg;
        // Slot 2 and id 5 give 0x02000005. The id must stay within 24 bits or it would run into
        // the slot number. The handle is needed before the driver call, whose hash word carries
        // its low 16 bits.
        obj.u4Handle = slot << 24 | id;
        rc = KvHashInit(&obj.pHost, nullptr, SlotHostHashAlg(alg));
        if (rc == KV_OK && OnToken(alg))
            rc = SLOT_DRV(ctx, DrvHashInit, TokenHashWord(alg, obj.u4Handle),
                          static_cast<const uint8_t *>(nullptr), 0u);
        if (rc == KV_OK)
            rc = KvArrayInit(&obj.pMessage);
        if (rc == KV_OK)
            rc = KvListAdd(ctx->pSessionObjects, &obj);
        // Any failure, including that of the list, leaves the context and message owned here.
        // After success they belong to the list's entry and must not be released.
        if (rc != KV_OK) {
            if (obj.pHost)
                KvHashRelease(obj.pHost);
            DropMessage(&obj);
            return rc;
        }
        *hash = obj.u4Handle;
        return KV_OK;
    });
}

// A null pointer is accepted with a zero length, so a call can finish the hash without adding
// data.
KvResult SlotHashData(uint32_t hash, const void *data, uint32_t len, uint32_t final)
{
    if (len && !data)
        return KV_ERR_SLOT_PARAM;
    return WithHash(hash, [&](BlkSlotCtxTag *ctx, SlotHashObject *obj) -> KvResult {
        if (obj->u4Finished)
            return KV_ERR_SLOT_HASH_FINISHED;
        if (len) {
            KvResult rc = Feed(ctx, obj, static_cast<const uint8_t *>(data), len);
            if (rc != KV_OK)
                return rc;
        }
        // When Finish fails the data of this call has already been fed, so passing it again would
        // hash it twice.
        return final ? Finish(ctx, obj) : KV_OK;
    });
}

// Reading does not finish the object. A null buffer asks for the length, and a short one gets the
// needed length along with the error.
KvResult SlotHashGetValue(uint32_t hash, void *buffer, uint32_t *len)
{
    if (!len)
        return KV_ERR_SLOT_PARAM;
    return WithHash(hash, [&](BlkSlotCtxTag *, SlotHashObject *obj) -> KvResult {
        uint32_t valueLen = HostDigestLen(obj);
        if (!buffer) {
            *len = valueLen;
            return KV_OK;
        }
        if (*len < valueLen) {
            *len = valueLen;
            return KV_ERR_SLOT_SHORT_BUFFER;
        }
        // The value is built locally, so a failure leaves the caller's buffer and length
        // unchanged.
        uint8_t value[kHeldStateBuffer];
        KvResult rc = Value(obj, value, &valueLen);
        if (rc == KV_OK) {
            memcpy(buffer, value, valueLen);
            *len = valueLen;
        }
        return rc;
    });
}

// No length is passed. A held-state value carries its own in the first 4 bytes: 32 there means the
// state lies in bytes 4 to 35. For other ids the caller must supply as many bytes as the digest
// has.
KvResult SlotHashSetValue(uint32_t hash, const void *value)
{
    if (!value)
        return KV_ERR_SLOT_PARAM;
    return WithHash(hash, [&](BlkSlotCtxTag *, SlotHashObject *obj) -> KvResult {
        auto bytes = static_cast<const uint8_t *>(value);
        if (obj->u4Alg == KV_HASH_HELD_STATE) {
            // A caller-held value is what gets signed and compared: it goes
            // into the digest as well as into the host context.
            uint32_t stateLen = 0;
            memcpy(&stateLen, bytes, sizeof(stateLen));
            // Checked before the state is used, since the length comes from the caller and sets
            // how much is copied into au1Digest.
            if (stateLen > sizeof(obj->au1Digest))
                return KV_ERR_SLOT_PARAM;
            KvResult rc = KvHashSetMidValue(obj->pHost, bytes + 4, stateLen);
            if (rc != KV_OK)
                return rc;
            // Cleared first so that a shorter state leaves no bytes of an earlier digest behind
            // it.
            memset(obj->au1Digest, 0, sizeof(obj->au1Digest));
            memcpy(obj->au1Digest, bytes + 4, stateLen);
            obj->u4DigestLen = stateLen;
        } else {
            uint32_t digestLen = HostDigestLen(obj);
            if (digestLen == 0 || digestLen > sizeof(obj->au1Digest))
                return KV_ERR_SLOT_PARAM;
            memcpy(obj->au1Digest, bytes, digestLen);
            obj->u4DigestLen = digestLen;
        }
        // Both flags are needed: the first makes SlotHashData refuse more data, the second keeps
        // Finish from replacing the value with the token's digest.
        obj->u4Finished = 1;
        obj->u4TokenFinal = 1;
        DropMessage(obj);
        // Parameters loaded or prepared before came from the dropped message
        // (and point into it): the object starts over with the value alone.
        SlotHashForgetParams(obj);
        return KV_OK;
    });
}

KvResult SlotHashRelease(uint32_t hash)
{
    return WithHash(hash, [&](BlkSlotCtxTag *ctx, SlotHashObject *) -> KvResult {
        // Deletes by handle, after WithHash has confirmed that the object exists.
        return KvListDelete(ctx->pSessionObjects, &hash);
    });
}

KvResult SlotHashGetMessage(uint32_t slot, uint32_t handle, void *buffer, uint32_t *len)
{
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        SlotHashObject *obj = SlotHashFind(ctx, handle);
        if (!obj)
            return KV_ERR_SLOT_NO_OBJECT;
        // A message dropped by SlotHashSetValue or a failed append reads as empty, with no error
        // from here; u4MessageLost marks the second case.
        if (!obj->pMessage)
            return KvGetReturnData("", 0, buffer, len);
        return KvGetReturnData(KvArrayGetData(obj->pMessage), KvArrayGetSize(obj->pMessage), buffer, len);
    });
}
