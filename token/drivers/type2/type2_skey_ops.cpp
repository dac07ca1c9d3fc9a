// Session keys: the per-process table of the keys the token holds for this
// process, their creation, import, export and destruction, and the
// init/update/final steps, with the bytes that do not fill a block kept on
// the host between steps and the PKCS#5 padding added and removed here.
#include "drivers/type2/type2_keys_internal.h"
#include "skf/skf_convert.h"
#include "slot/kvslotapi.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint32_t kModeEcb = 0, kModeCbc = 1, kModeMac = 4;
constexpr uint32_t kKindPlain = 1, kKindWrapped = 2;
constexpr uint32_t kSm2Head = 96;         // C1 (X, Y) and C3 of a raw SM2 ciphertext
constexpr uint32_t kCommandOverhead = 32; // command bytes around an update piece
constexpr uint32_t kMaxBlock = 16;

// One element of the session-key table (168 bytes).
struct SessionRecord {
    uint32_t keyHandle;
    uint32_t cnt;
    uint32_t app;
    uint32_t mac;
    uint32_t encrypt;
    uint32_t alg;
    uint32_t padding;
    uint32_t buffered;
    uint8_t buffer[128];
    uint8_t reserved[8];
};
static_assert(sizeof(SessionRecord) == KV_T2_SKEY_ELEMENT, "session-key record size");

bool ModeKnown(uint32_t mode) { return mode == kModeEcb || mode == kModeCbc || mode == kModeMac; }

SessionRecord *FindRecord(Type2DrvContext *ctx, uint32_t keyHandle, uint32_t cnt, uint32_t app)
{
    SessionRecord key = {};
    key.keyHandle = keyHandle, key.cnt = cnt, key.app = app;
    void *found = nullptr;
    if (!ctx->sessions || KvListFind(ctx->sessions, &key, &found) != 0)
        return nullptr;
    return static_cast<SessionRecord *>(found);
}

// Puts a record in the table, replacing one of the same key (its buffer wiped).
KvResult PutRecord(Type2DrvContext *ctx, const SessionRecord &rec)
{
    if (!ctx->sessions)
        return KV_T2_ERR_NOT_OPEN;
    SessionRecord *old = FindRecord(ctx, rec.keyHandle, rec.cnt, rec.app);
    if (!old)
        return KvListAdd(ctx->sessions, const_cast<SessionRecord *>(&rec));
    KvMemSafeClear(old, sizeof(*old));
    *old = rec;
    return 0;
}

SessionRecord NewRecord(uint32_t keyHandle, uint32_t cnt, uint32_t app)
{
    SessionRecord r = {};
    r.keyHandle = keyHandle, r.cnt = cnt, r.app = app;
    return r;
}

// Ends the running operation of a record: the state words to the end cleared.
void ClearOperation(SessionRecord *r)
{
    KvMemSafeClear(reinterpret_cast<uint8_t *>(r) + offsetof(SessionRecord, mac),
                   sizeof(*r) - offsetof(SessionRecord, mac));
}

// The block length of an algorithm the token runs. The card's algorithm words
// include AES, which the SKF check does not know; it passes here as well.
KvResult BlockLength(uint32_t alg, uint32_t *block)
{
    bool aes = alg == KV_SYMM_AES128 || alg == KV_SYMM_AES192 || alg == KV_SYMM_AES256;
    KvResult rc = aes ? 0 : SkfCheckCipherType(alg, nullptr);
    if (rc != 0)
        return rc;
    if (KvSymmGetInfo(alg, block, nullptr) != 0 || *block == 0 || *block > kMaxBlock)
        return KV_SAR_NOT_SUPPORTED;
    return 0;
}

// The container, the stored record and the cipher block length of a session key.
KvResult BeginRecord(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, CntScope *o,
                     SessionRecord **r, uint32_t *block)
{
    KvResult rc = BeginCnt(slot, app, cnt, o);
    if (rc != 0)
        return rc;
    *r = FindRecord(o->ctx, keyId, cnt, app);
    return *r ? BlockLength((*r)->alg, block) : KV_ERR_NOT_FOUND;
}

KvResult SessionKeyLength(uint32_t alg, uint32_t *keyLen)
{
    uint32_t block = 0;
    if (KvSymmGetInfo(alg, &block, keyLen) != 0 || *keyLen == 0 || *keyLen > KV_T2_SKEY_MAX)
        return KV_T2_ERR_ARG;
    return 0;
}

bool IsRsa(const BlkAsymKeyTag *key) { return key->algorithm == KV_ASYM_ALG_RSA; }

// The card's ECC cipher record as raw C1 || C3 || C2 into a caller's buffer.
KvResult PutRawCipher(const Type2EccCipher &c, uint8_t *out, uint32_t *ioLen)
{
    uint32_t need = c.cipherLen + kSm2Head;
    if (!out || *ioLen < need) {
        *ioLen = need;
        return KV_ERR_SLOT_SHORT_BUFFER;
    }
    memcpy(out, c.x + 32, 32);
    memcpy(out + 32, c.y + 32, 32);
    memcpy(out + 64, c.hash, 32);
    memcpy(out + kSm2Head, c.cipher, c.cipherLen);
    *ioLen = need;
    return 0;
}

uint16_t KeyId(uint32_t keyHandle) { return uint16_t(keyHandle); }

Type2SymOp OpOf(const SessionRecord &r)
{
    return r.mac ? kType2Mac : r.encrypt ? kType2Encrypt : kType2Decrypt;
}

// The largest whole-block piece one update command carries.
KvResult PieceLength(Type2DrvContext *ctx, uint32_t block, uint32_t *piece)
{
    Type2DevSummary *summary = nullptr;
    KvResult rc = Type2DevSummaryGet(ctx->slotId, reinterpret_cast<uint8_t *>(ctx->cache), &summary);
    if (rc != 0)
        return rc;
    uint32_t limit = summary->maxAnswer;
    if (limit > KV_T2_BUFFER_SIZE)
        limit = KV_T2_BUFFER_SIZE; // one command buffer
    // A device reporting less than one block after the overhead still gets a block a command.
    uint32_t n = limit > kCommandOverhead ? (limit - kCommandOverhead) / block * block : 0;
    *piece = n ? n : block;
    return 0;
}

} // namespace

KvResult DrvSKeyCreate(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t alg, uint32_t mode,
                       const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen, uint32_t *keyId)
{
    if (!ModeKnown(mode) || !wrapKey || !outLen || !keyId)
        return KV_T2_ERR_ARG;
    uint32_t keyLen = 0;
    KvResult rc = SessionKeyLength(alg, &keyLen);
    if (rc != 0)
        return rc;
    // The wrapped key's length is known before the token makes the key: a short
    // buffer learns it with nothing made.
    uint32_t need = IsRsa(wrapKey) ? wrapKey->byteLen : keyLen + kSm2Head;
    if (!out || *outLen < need) {
        *outLen = need;
        return KV_ERR_SLOT_SHORT_BUFFER;
    }
    CntScope o;
    if ((rc = BeginCnt(slot, app, cnt, &o)) != 0)
        return rc;
    uint16_t id = 0;
    if (IsRsa(wrapKey)) {
        uint8_t wrapped[512];
        uint32_t n = sizeof(wrapped);
        rc = Type2CmdGenSKeyRsa(slot, o.AppId(), o.CntId(), wrapKey, alg, mode, wrapped, &n, &id);
        if (rc != 0)
            return rc;
        if (n != wrapKey->byteLen)
            return KV_T2_ERR_ANSWER;
        memcpy(out, wrapped, n);
        *outLen = n;
    } else {
        Type2EccCipher cipher;
        rc = Type2CmdGenSKeyEcc(slot, o.AppId(), o.CntId(), wrapKey, alg, mode, &cipher, &id);
        if (rc == 0 && cipher.cipherLen != keyLen)
            rc = KV_T2_ERR_ANSWER;
        if (rc == 0)
            rc = PutRawCipher(cipher, out, outLen);
        KvMemSafeClear(&cipher, sizeof(cipher));
        if (rc != 0)
            return rc;
    }
    if ((rc = PutRecord(o.ctx, NewRecord(id, cnt, app))) != 0)
        return rc;
    *keyId = id;
    return 0;
}

KvResult DrvSKeyCreateHandle(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t mode,
                             uint32_t keyId)
{
    if (!ModeKnown(mode))
        return KV_T2_ERR_ARG;
    CntScope o;
    KvResult rc = BeginCnt(slot, app, cnt, &o);
    if (rc != 0)
        return rc;
    if (FindRecord(o.ctx, keyId, cnt, app))
        return KV_ERR_CREATE_OBJECT;
    SessionRecord r = NewRecord(keyId, cnt, app);
    r.mac = mode == kModeMac;
    return PutRecord(o.ctx, r);
}

KvResult DrvSKeyExport(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint32_t,
                       const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen)
{
    if (!wrapKey || !outLen || keyId > 0xFFFF)
        return KV_T2_ERR_ARG;
    if (IsRsa(wrapKey) && (!out || *outLen < wrapKey->byteLen)) {
        *outLen = wrapKey->byteLen;
        return KV_ERR_SLOT_SHORT_BUFFER;
    }
    CntScope o;
    KvResult rc = BeginCnt(slot, app, cnt, &o);
    if (rc != 0)
        return rc;
    if (IsRsa(wrapKey)) {
        uint8_t wrapped[512];
        uint32_t n = sizeof(wrapped);
        rc = Type2CmdExportSKeyRsa(slot, o.AppId(), o.CntId(), KeyId(keyId), wrapKey, wrapped, &n);
        if (rc != 0)
            return rc;
        if (n != wrapKey->byteLen)
            return KV_T2_ERR_ANSWER;
        memcpy(out, wrapped, n);
        *outLen = n;
        return 0;
    }
    Type2EccCipher cipher;
    rc = Type2CmdExportSKeyEcc(slot, o.AppId(), o.CntId(), KeyId(keyId), wrapKey, &cipher);
    if (rc == 0)
        rc = PutRawCipher(cipher, out, outLen);
    KvMemSafeClear(&cipher, sizeof(cipher));
    return rc;
}

KvResult DrvSKeyImport(uint32_t slot, uint32_t app, uint32_t cnt, const void *param, const uint8_t *data,
                       uint32_t len, uint32_t *keyId)
{
    if (!param || !data || !len || !keyId)
        return KV_T2_ERR_ARG;
    BlkSKeyParamTag p;
    memcpy(&p, param, offsetof(BlkSKeyParamTag, au1Rest));
    if (p.u4Kind != kKindPlain && p.u4Kind != kKindWrapped)
        return KV_T2_ERR_UNSUPPORTED;
    // Checked before the token makes the key: a refused mode would leave it there out of reach.
    if (!ModeKnown(p.u4Mode) || !Type2MapCipherId(p.u4Alg, p.u4Mode))
        return KV_T2_ERR_ARG;
    CntScope o;
    KvResult rc = BeginCnt(slot, app, cnt, &o);
    if (rc != 0)
        return rc;
    uint16_t id = 0;
    if (p.u4Kind == kKindPlain) {
        rc = Type2CmdImportSKey(slot, o.AppId(), o.CntId(), p.u4Alg, p.u4Mode, data, len, &id);
    } else {
        const Type2CntHalf &half = p.u4KeySpec == 1 ? o.cnt->exch : o.cnt->sign;
        if (half.isSm2 != 1) {
            rc = Type2CmdImportSKeyWrapped(slot, o.AppId(), o.CntId(), p.u4Alg, p.u4Mode, data, len, &id);
        } else {
            // C1 || C3 || C2 becomes bits, X, Y, C3, u32 length of C2, C2.
            if (len <= kSm2Head || len > KV_T2_BUFFER_SIZE)
                return KV_T2_ERR_ARG;
            uint8_t blob[KV_T2_BUFFER_SIZE + 8];
            uint32_t bits = uint32_t(half.keyLen) * 8, c2 = len - kSm2Head;
            const uint8_t head[4] = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8),
                                     uint8_t(bits)};
            const uint8_t size[4] = {uint8_t(c2 >> 24), uint8_t(c2 >> 16), uint8_t(c2 >> 8), uint8_t(c2)};
            memcpy(blob, head, 4);
            memcpy(blob + 4, data, kSm2Head);
            memcpy(blob + 4 + kSm2Head, size, 4);
            memcpy(blob + 8 + kSm2Head, data + kSm2Head, c2);
            rc = Type2CmdImportSKeyWrapped(slot, o.AppId(), o.CntId(), p.u4Alg, p.u4Mode, blob, len + 8, &id);
            KvMemSafeClear(blob, len + 8);
        }
    }
    if (rc != 0)
        return rc;
    SessionRecord r = NewRecord(id, cnt, app);
    r.mac = p.u4Mode == kModeMac;
    if ((rc = PutRecord(o.ctx, r)) != 0)
        return rc;
    *keyId = id;
    return 0;
}

KvResult DrvSKeyDestroy(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId)
{
    if (keyId > 0xFFFF)
        return KV_T2_ERR_ARG;
    CntScope o;
    KvResult rc = BeginCnt(slot, app, cnt, &o);
    if (rc == 0)
        rc = Type2CmdDestroySKey(slot, o.AppId(), o.CntId(), KeyId(keyId));
    if (rc != 0)
        return rc;
    SessionRecord *r = FindRecord(o.ctx, keyId, cnt, app);
    if (!r)
        return KV_ERR_NOT_FOUND;
    KvMemSafeClear(r->buffer, sizeof(r->buffer));
    SessionRecord key = NewRecord(keyId, cnt, app); // the stored record is freed by the delete
    return KvListDelete(o.ctx->sessions, &key);
}

KvResult DrvSKeyOperationInit(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, const void *param)
{
    if (!param || keyId > 0xFFFF)
        return KV_T2_ERR_ARG;
    BlkSKeyOpParamTag p;
    memcpy(&p, param, sizeof(p));
    Type2CipherParam c = {};
    c.symmAlg = p.u4Alg;
    c.mode = p.u4Mode;
    c.ivLen = p.u4Mode == kModeEcb ? 0 : p.u4IvLen > sizeof(c.iv) ? uint32_t(sizeof(c.iv)) : p.u4IvLen;
    memcpy(c.iv, p.au1Iv, c.ivLen);
    c.padding = p.u4Padding;
    Type2SymOp op;
    if (p.u4Mode == kModeMac)
        op = kType2Mac;
    else if (p.u4Mode == kModeEcb || p.u4Mode == kModeCbc)
        op = p.u4Direction ? kType2Encrypt : kType2Decrypt;
    else
        return KV_T2_ERR_ARG;
    if (!Type2MapCipherId(p.u4Alg, p.u4Mode))
        return KV_T2_ERR_ARG;
    CntScope o;
    KvResult rc = BeginCnt(slot, app, cnt, &o);
    if (rc == 0)
        rc = Type2CmdSymInit(slot, op, o.AppId(), o.CntId(), KeyId(keyId), &c);
    if (rc != 0)
        return rc;
    SessionRecord r = NewRecord(keyId, cnt, app);
    r.mac = op == kType2Mac;
    r.encrypt = op == kType2Encrypt;
    r.alg = p.u4Alg;
    r.padding = p.u4Padding;
    return PutRecord(o.ctx, r);
}

KvResult DrvSKeyOperationUpdate(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, const uint8_t *in,
                                uint32_t len, uint8_t *out, uint32_t *outLen)
{
    if ((!in && len) || !outLen)
        return KV_T2_ERR_ARG;
    CntScope o;
    SessionRecord *r = nullptr;
    uint32_t b = 0, piece = 0;
    KvResult rc = BeginRecord(slot, app, cnt, keyId, &o, &r, &b);
    if (rc != 0 || (rc = PieceLength(o.ctx, b, &piece)) != 0)
        return rc;
    uint64_t total = uint64_t(r->buffered) + len;
    uint32_t keep = uint32_t(total % b);
    // A MAC, and a padded decryption, keep a whole block for the final step.
    if (keep == 0 && total > 0 && (r->mac || (!r->encrypt && r->padding)))
        keep = b;
    uint64_t now = total - keep;
    Type2SymOp op = OpOf(*r);
    if (op != kType2Mac) {
        if (!out) {
            *outLen = uint32_t(now);
            return 0;
        }
        if (*outLen < now) {
            *outLen = uint32_t(now);
            return KV_ERR_SLOT_SHORT_BUFFER;
        }
    }
    // The buffered bytes lead the first piece, which is joined in a work buffer;
    // every later piece goes straight from the input.
    uint8_t work[KV_T2_BUFFER_SIZE];
    bool joined = false;
    uint32_t done = 0, used = 0; // output written, input taken
    uint32_t held = r->buffered;
    for (uint64_t left = now; left > 0 && rc == 0;) {
        uint32_t n = left < piece ? uint32_t(left) : piece;
        uint32_t fromHeld = held < n ? held : n;
        const uint8_t *data = in + used;
        if (fromHeld) {
            memcpy(work, r->buffer, fromHeld);
            memmove(r->buffer, r->buffer + fromHeld, held - fromHeld);
            held -= fromHeld;
            if (n > fromHeld)
                memcpy(work + fromHeld, in + used, n - fromHeld);
            data = work;
            joined = true;
        }
        used += n - fromHeld;
        uint32_t got = op == kType2Mac ? 0 : *outLen - done;
        rc = Type2CmdSymUpdate(slot, op, o.AppId(), o.CntId(), KeyId(keyId), data, n,
                               op == kType2Mac ? nullptr : out + done, &got);
        done += got;
        left -= n;
    }
    if (joined)
        KvMemSafeClear(work, sizeof(work));
    if (rc != 0)
        return rc;
    // What stays: the rest of the old buffer, then the input's tail.
    uint32_t tail = len - used;
    KvMemSafeClear(r->buffer + held, sizeof(r->buffer) - held);
    if (tail)
        memcpy(r->buffer + held, in + used, tail);
    r->buffered = held + tail;
    *outLen = done;
    return 0;
}

KvResult DrvSKeyOperationFinal(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint8_t *out,
                               uint32_t *outLen)
{
    if (!outLen)
        return KV_T2_ERR_ARG;
    CntScope o;
    SessionRecord *r = nullptr;
    uint32_t b = 0;
    KvResult rc = BeginRecord(slot, app, cnt, keyId, &o, &r, &b);
    if (rc != 0)
        return rc;
    if (!out) {
        *outLen = b;
        return 0;
    }
    Type2SymOp op = OpOf(*r);
    uint8_t data[sizeof(r->buffer) + kMaxBlock];
    uint32_t n = r->buffered;
    memcpy(data, r->buffer, n);
    if (op == kType2Encrypt && r->padding) {
        n = sizeof(data);
        if ((rc = KvPadding(r->buffer, r->buffered, KV_PAD_PKCS7, b, data, &n)) != 0) {
            KvMemSafeClear(data, sizeof(data));
            return rc;
        }
    }
    uint8_t answer[sizeof(data)];
    uint32_t got = sizeof(answer);
    if (n % b != 0) {
        // The token's decryption is still ended, on the buffer made up to whole blocks.
        if (op == kType2Decrypt) {
            uint32_t whole = (n + b - 1) / b * b;
            memset(data + n, 0, whole - n);
            Type2CmdSymFinal(slot, op, o.AppId(), o.CntId(), KeyId(keyId), data, whole, answer, &got);
        }
        ClearOperation(r);
        KvMemSafeClear(data, sizeof(data));
        KvMemSafeClear(answer, sizeof(answer));
        return KV_T2_ERR_ARG;
    }
    // The caller's buffer must hold the whole answer before the token ends the operation.
    uint32_t need = op == kType2Mac ? b : n;
    if (*outLen < need) {
        *outLen = need;
        KvMemSafeClear(data, sizeof(data));
        return KV_ERR_SLOT_SHORT_BUFFER;
    }
    rc = Type2CmdSymFinal(slot, op, o.AppId(), o.CntId(), KeyId(keyId), data, n, answer, &got);
    KvMemSafeClear(data, sizeof(data));
    if (rc != 0) // the record stays as it was
        return rc;
    // The token's operation is over from here on.
    bool unpad = op == kType2Decrypt && r->padding;
    ClearOperation(r);
    if (got > *outLen)
        rc = KV_T2_ERR_ANSWER;
    else if (unpad && got > 0) {
        uint32_t plain = *outLen;
        rc = KvPaddingRemove(answer, got, KV_PAD_PKCS7, b, out, &plain);
        got = plain;
    } else if (got) {
        memcpy(out, answer, got);
    }
    KvMemSafeClear(answer, sizeof(answer));
    if (rc == 0)
        *outLen = got;
    return rc;
}

} // namespace type2
} // namespace kv
