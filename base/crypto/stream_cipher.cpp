// The streaming cipher context: chunks of any length, whole blocks through
// the ECB and CBC functions, the incomplete block and the CBC chaining vector
// carried from chunk to chunk, PKCS#5 padding added or removed at the end.
#include <string.h>

#include "crypto/bytes.h"
#include "kvbase.h"

using BlockFn = KvResult (*)(BlkSymmCipherCtxTag *, uint8_t *, uint32_t *, const uint8_t *, uint32_t,
                             uint32_t);

struct BlkSymmCipherCtxTag {
    uint32_t u4Tag;   // the caller's, never interpreted
    BlockFn pfnBlock; // always KvIntegrateBlockCipher
    uint32_t u4AlgId;
    uint32_t u4BlockLen;
    uint32_t u4Mode;    // 0 ECB, 1 CBC
    uint32_t u4Padding; // 1 PKCS#5
    uint8_t pu1Key[64];
    uint8_t pu1Iv[64];      // CBC chaining vector
    uint8_t pu1Partial[64]; // bytes not yet processed
    uint32_t u4PartialLen;
};

namespace {

constexpr uint32_t kMaxField = 64;

// Byte i of the buffered bytes followed by the new input.
struct Joined {
    const uint8_t *head;
    uint32_t headLen;
    const uint8_t *tail;
    void CopyOut(uint64_t from, uint64_t n, uint8_t *dst) const
    {
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t at = from + i;
            dst[i] = at < headLen ? head[at] : tail[at - headLen];
        }
    }
};

KvResult AllocWork(uint64_t n, void **ppWork)
{
    if (n > 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    return KvMemAlloc(ppWork, nullptr, static_cast<uint32_t>(n)) == KV_OK ? KV_OK : KV_ERR_NO_MEMORY;
}

void FreeWork(void **ppWork, uint64_t n)
{
    if (*ppWork == nullptr)
        return;
    kv::crypto::Wipe(*ppWork, n);
    KvMemFree(ppWork);
}

// Answers the caller who gave no output buffer (a size query, KV_OK) or one
// smaller than need (KV_ERR_BUFFER_TOO_SMALL) with the size needed in *outLen;
// returns false, touching nothing, when need bytes fit.
bool AnsweredSize(const uint8_t *out, uint32_t *outLen, uint32_t need, KvResult *answer)
{
    if (out != nullptr && *outLen >= need)
        return false;
    *answer = out == nullptr ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
    *outLen = need;
    return true;
}

// The final call of a context without padding: nothing more to write, and no
// incomplete block may be left over.
KvResult FinishUnpadded(const BlkSymmCipherCtxTag *ctx, uint32_t *outLen)
{
    if (ctx->u4PartialLen > 0)
        return KV_ERR_DATA_LENGTH;
    *outLen = 0;
    return KV_OK;
}

// Output size of the next update (atEnd false) or of the rest of the
// message (atEnd true) with inLen more input bytes; decryption with padding
// holds the last whole block back for the final call.
KvResult PendingOutLen(const BlkSymmCipherCtxTag *ctx, bool encrypt, uint32_t inLen, bool atEnd,
                       uint32_t *outLen)
{
    if (ctx == nullptr || outLen == nullptr)
        return KV_ERR_PARAM;
    const uint32_t b = ctx->u4BlockLen;
    const bool padding = ctx->u4Padding != 0;
    const uint64_t t = static_cast<uint64_t>(ctx->u4PartialLen) + inLen;
    const uint64_t r = t % b;
    uint64_t n = t - r;
    if (atEnd) {
        if (encrypt && padding)
            n += b;
        else if (r != 0)
            return KV_ERR_DATA_LENGTH;
    } else if (!encrypt && padding && r == 0 && n > b) {
        n -= b;
    }
    if (n > 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    *outLen = static_cast<uint32_t>(n);
    return KV_OK;
}

// Runs n bytes of (partial || input) through the block function; on success
// keeps the last `keep` bytes as the new partial block and moves the chain.
KvResult ProcessJoined(BlkSymmCipherCtxTag *ctx, bool encrypt, uint8_t *out, uint32_t *outLen,
                       const uint8_t *in, uint64_t n, uint64_t keep)
{
    Joined joined{ctx->pu1Partial, ctx->u4PartialLen, in};
    void *work = nullptr;
    KvResult rv = AllocWork(n, &work);
    if (rv != KV_OK)
        return rv;
    auto *buf = static_cast<uint8_t *>(work);
    joined.CopyOut(0, n, buf);
    uint8_t newPartial[kMaxField];
    joined.CopyOut(n, keep, newPartial);
    const uint32_t b = ctx->u4BlockLen;
    rv = ctx->pfnBlock(ctx, out, outLen, buf, static_cast<uint32_t>(n), encrypt ? 1 : 0);
    if (rv == KV_OK) {
        if (ctx->u4Mode == KV_SYMM_MODE_CBC)
            memcpy(ctx->pu1Iv, (encrypt ? out : buf) + n - b, b);
        memcpy(ctx->pu1Partial, newPartial, keep);
        ctx->u4PartialLen = static_cast<uint32_t>(keep);
    }
    kv::crypto::Wipe(newPartial, sizeof newPartial);
    FreeWork(&work, n);
    return rv;
}

// All-ones when a < b, else zero, for a and b below 2^31; no branch.
uint32_t LessMask(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }

// Length of the PKCS#7 padding closing the last block, or 0 when it is
// malformed: the last byte p must be 1..b and the p bytes before the end
// must all equal p. Every byte of the block is examined whatever p is, so
// the time taken says nothing about where the padding went wrong.
uint32_t CheckPadding(const uint8_t *block, uint32_t b)
{
    const uint32_t p = block[b - 1];
    uint32_t bad = 1u & ~(LessMask(0, p) & LessMask(p, b + 1)); // p outside 1..b
    for (uint32_t i = 0; i < b; ++i) {
        const uint32_t inPad = LessMask(i, p);
        bad |= inPad & (block[b - 1 - i] ^ p);
    }
    const uint32_t ok = LessMask(bad, 1); // all-ones when bad == 0
    return p & ok;
}

// Decrypts one padded message of len bytes into out, stripping the padding.
// A malformed padding gives KV_ERR_INVALID_DATA and writes nothing.
KvResult DecryptAndStrip(BlkSymmCipherCtxTag *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                         uint32_t *outLen)
{
    void *work = nullptr;
    KvResult rv = AllocWork(len, &work);
    if (rv != KV_OK)
        return rv;
    auto *buf = static_cast<uint8_t *>(work);
    uint32_t produced = len;
    rv = ctx->pfnBlock(ctx, buf, &produced, in, len, 0);
    if (rv == KV_OK) {
        const uint32_t p = CheckPadding(buf + len - ctx->u4BlockLen, ctx->u4BlockLen);
        if (p == 0) {
            rv = KV_ERR_INVALID_DATA;
        } else {
            memcpy(out, buf, len - p);
            *outLen = len - p;
        }
    }
    FreeWork(&work, len);
    return rv;
}

} // namespace

extern "C" {

KvResult KvIntegrateBlockCipher(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen,
                                const uint8_t *pu1In, uint32_t u4Len, uint32_t u4Encrypt)
{
    if (pCtx == nullptr)
        return KV_ERR_PARAM;
    if (pCtx->u4Mode == KV_SYMM_MODE_ECB)
        return u4Encrypt != 0 ? KvSymmEncEcb(pCtx->u4AlgId, pCtx->pu1Key, pu1In, u4Len, pu1Out, pu4OutLen)
                              : KvSymmDecEcb(pCtx->u4AlgId, pCtx->pu1Key, pu1In, u4Len, pu1Out, pu4OutLen);
    if (pCtx->u4Mode == KV_SYMM_MODE_CBC)
        return u4Encrypt != 0
                   ? KvSymmEncCbc(pCtx->u4AlgId, pCtx->pu1Key, pCtx->pu1Iv, pu1In, u4Len, pu1Out, pu4OutLen)
                   : KvSymmDecCbc(pCtx->u4AlgId, pCtx->pu1Key, pCtx->pu1Iv, pu1In, u4Len, pu1Out, pu4OutLen);
    return KV_ERR_PARAM;
}

KvResult CipherPaddingPkcs5(uint32_t u4BlockLen, const uint8_t *pu1In, uint32_t u4InLen, uint8_t *pu1Out,
                            uint32_t *pu4OutLen)
{
    if (pu4OutLen == nullptr || u4BlockLen == 0 || u4BlockLen > 255 || (pu1In == nullptr && u4InLen > 0))
        return KV_ERR_PARAM;
    const uint32_t p = u4BlockLen - u4InLen % u4BlockLen;
    const uint64_t total = static_cast<uint64_t>(u4InLen) + p;
    if (total > 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    KvResult answer = KV_OK;
    if (AnsweredSize(pu1Out, pu4OutLen, static_cast<uint32_t>(total), &answer))
        return answer;
    if (u4InLen > 0)
        memmove(pu1Out, pu1In, u4InLen);
    memset(pu1Out + u4InLen, static_cast<int>(p), p);
    *pu4OutLen = static_cast<uint32_t>(total);
    return KV_OK;
}

KvResult KvSymmCipherInit(uint32_t u4Tag, uint32_t u4AlgId, uint32_t u4BlockLen, const uint8_t *pu1Key,
                          uint32_t u4KeyLen, const uint8_t *pu1Iv, uint32_t u4IvLen, uint32_t u4Mode,
                          uint32_t u4Padding, BlkSymmCipherCtxTag **ppCtx)
{
    if (u4AlgId == KV_SYMM_RC4)
        return KV_ERR_NOT_SUPPORTED;
    uint32_t block = 0, keyLen = 0;
    if (KvSymmGetInfo(u4AlgId, &block, &keyLen) != KV_OK)
        return KV_ERR_PARAM;
    if (ppCtx == nullptr || pu1Key == nullptr || u4BlockLen > kMaxField)
        return KV_ERR_PARAM;
    if (u4BlockLen != block || u4KeyLen > kMaxField || u4KeyLen != keyLen || u4IvLen > kMaxField ||
        u4Mode >= 2)
        return KV_ERR_PARAM;
    void *mem = nullptr;
    if (KvMemAlloc(&mem, nullptr, sizeof(BlkSymmCipherCtxTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    auto *ctx = static_cast<BlkSymmCipherCtxTag *>(mem);
    ctx->u4Tag = u4Tag;
    ctx->pfnBlock = KvIntegrateBlockCipher;
    ctx->u4AlgId = u4AlgId;
    ctx->u4BlockLen = u4BlockLen;
    ctx->u4Mode = u4Mode;
    ctx->u4Padding = u4Padding;
    memcpy(ctx->pu1Key, pu1Key, u4KeyLen);
    if (pu1Iv != nullptr)
        memcpy(ctx->pu1Iv, pu1Iv, u4IvLen);
    *ppCtx = ctx;
    return KV_OK;
}

KvResult KvSymmCipherUpdate(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                            uint32_t *pu4OutLen, const uint8_t *pu1In, uint32_t u4InLen)
{
    if (pCtx == nullptr || pu4OutLen == nullptr || pu1In == nullptr || u4InLen == 0)
        return KV_ERR_PARAM;
    const uint32_t b = pCtx->u4BlockLen;
    const uint64_t t = static_cast<uint64_t>(pCtx->u4PartialLen) + u4InLen;
    const bool encrypt = u4Encrypt != 0;

    if (!encrypt && pCtx->u4Padding != 0) {
        // One block is always held back for the final call to find the padding.
        if (t <= b) {
            *pu4OutLen = 0;
            if (pu1Out != nullptr) {
                memcpy(pCtx->pu1Partial + pCtx->u4PartialLen, pu1In, u4InLen);
                pCtx->u4PartialLen = static_cast<uint32_t>(t);
            }
            return KV_OK;
        }
        const uint64_t keep = t % b != 0 ? t % b : b;
        const uint64_t n = t - keep;
        if (n > 0xFFFFFFFFu)
            return KV_ERR_DATA_LENGTH;
        if (pu1Out == nullptr) {
            *pu4OutLen = static_cast<uint32_t>(n);
            return KV_OK;
        }
        return ProcessJoined(pCtx, false, pu1Out, pu4OutLen, pu1In, n, keep);
    }

    const uint64_t keep = t % b;
    const uint64_t n = t - keep;
    if (n > 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    KvResult answer = KV_OK;
    if (AnsweredSize(pu1Out, pu4OutLen, static_cast<uint32_t>(n), &answer))
        return answer;
    if (n == 0) {
        memcpy(pCtx->pu1Partial + pCtx->u4PartialLen, pu1In, u4InLen);
        pCtx->u4PartialLen = static_cast<uint32_t>(t);
        *pu4OutLen = 0;
        return KV_OK;
    }
    return ProcessJoined(pCtx, encrypt, pu1Out, pu4OutLen, pu1In, n, keep);
}

KvResult KvSymCipherEncryptFinal(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (pCtx == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    const uint32_t b = pCtx->u4BlockLen;
    if (pCtx->u4Padding == 0)
        return FinishUnpadded(pCtx, pu4OutLen);
    KvResult answer = KV_OK;
    if (AnsweredSize(pu1Out, pu4OutLen, b, &answer))
        return answer;
    uint8_t last[kMaxField];
    uint32_t lastLen = sizeof last;
    KvResult rv = CipherPaddingPkcs5(b, pCtx->pu1Partial, pCtx->u4PartialLen, last, &lastLen);
    if (rv == KV_OK)
        rv = pCtx->pfnBlock(pCtx, pu1Out, pu4OutLen, last, lastLen, 1);
    kv::crypto::Wipe(last, sizeof last);
    return rv;
}

KvResult KvSymCipherDecryptFinal(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (pCtx == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    const uint32_t b = pCtx->u4BlockLen;
    if (pCtx->u4Padding == 0)
        return FinishUnpadded(pCtx, pu4OutLen);
    if (pCtx->u4PartialLen != b)
        return KV_ERR_DATA_LENGTH;
    KvResult answer = KV_OK;
    if (AnsweredSize(pu1Out, pu4OutLen, b, &answer))
        return answer;
    return DecryptAndStrip(pCtx, pCtx->pu1Partial, b, pu1Out, pu4OutLen);
}

KvResult KvSymmCipherFinal(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                           uint32_t *pu4OutLen)
{
    return u4Encrypt != 0 ? KvSymCipherEncryptFinal(pCtx, pu1Out, pu4OutLen)
                          : KvSymCipherDecryptFinal(pCtx, pu1Out, pu4OutLen);
}

KvResult KvSymmCipherOperation(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                               uint32_t *pu4OutLen, const uint8_t *pu1In, uint32_t u4InLen)
{
    if (pCtx == nullptr || pu1In == nullptr || u4InLen == 0 || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    const uint32_t b = pCtx->u4BlockLen;
    const bool padding = pCtx->u4Padding != 0;
    if (u4Encrypt != 0 && padding) {
        const uint64_t total = static_cast<uint64_t>(b) * (u4InLen / b + 1);
        if (total > 0xFFFFFFFFu)
            return KV_ERR_DATA_LENGTH;
        KvResult rv = KV_OK;
        if (AnsweredSize(pu1Out, pu4OutLen, static_cast<uint32_t>(total), &rv))
            return rv;
        void *work = nullptr;
        rv = AllocWork(total, &work);
        if (rv != KV_OK)
            return rv;
        uint32_t workLen = static_cast<uint32_t>(total);
        rv = CipherPaddingPkcs5(b, pu1In, u4InLen, static_cast<uint8_t *>(work), &workLen);
        if (rv == KV_OK)
            rv = pCtx->pfnBlock(pCtx, pu1Out, pu4OutLen, static_cast<uint8_t *>(work), workLen, 1);
        FreeWork(&work, total);
        return rv;
    }
    if (u4InLen % b != 0)
        return KV_ERR_DATA_LENGTH;
    KvResult answer = KV_OK;
    if (AnsweredSize(pu1Out, pu4OutLen, u4InLen, &answer))
        return answer;
    if (u4Encrypt == 0 && padding)
        return DecryptAndStrip(pCtx, pu1In, u4InLen, pu1Out, pu4OutLen);
    return pCtx->pfnBlock(pCtx, pu1Out, pu4OutLen, pu1In, u4InLen, u4Encrypt != 0 ? 1 : 0);
}

KvResult KvSymCipherEncryptGetOutLen(BlkSymmCipherCtxTag *pCtx, uint32_t *pu4OutLen, uint32_t u4InLen,
                                     uint32_t u4Final)
{
    return PendingOutLen(pCtx, true, u4InLen, u4Final != 0, pu4OutLen);
}

KvResult KvSymCipherDecryptGetOutLen(BlkSymmCipherCtxTag *pCtx, uint32_t *pu4OutLen, uint32_t u4InLen,
                                     uint32_t u4Final)
{
    return PendingOutLen(pCtx, false, u4InLen, u4Final != 0, pu4OutLen);
}

KvResult KvSymmCipherRelease(BlkSymmCipherCtxTag *pCtx)
{
    if (pCtx == nullptr)
        return KV_OK;
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
    void *mem = pCtx;
    KvMemFree(&mem);
    return KV_OK;
}

} // extern "C"
