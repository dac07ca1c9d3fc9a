// Decryption with a container's private key on the card (RSA in one command,
// SM2 as a stream carried from call to call) and encryption on the host with
// its public key (RSA with PKCS#1 v1.5 or raw, SM2 in parts). The stream
// states live in the driver context, one per container and key spec; the
// card keeps one SM2 decryption, so each state also keeps the start number of
// the card's stream it began (type1_card_states.h).
#include "fat_internal.h"
#include "type1_card_states.h"
#include "type1_keyref.h"

#include <string.h>

namespace {

constexpr uint32_t kC1 = 64, kC3 = 32;

struct DecState {
    BlkT1Sm2StreamTag stream;
    uint16_t start;
};
static_assert(sizeof(DecState) <= sizeof(BlkZuzEvaroCtxTag::au1DecStates[0]), "decryption state size");

KvResult CipherKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, BlkZuzEvaroCtxTag **ctx)
{
    KvResult rc = Type1AppCtx(slot, app, ctx);
    if (rc != 0)
        return rc;
    uint8_t *record = nullptr;
    if ((rc = Type1ResolveContainer(*ctx, cnt, &record)) != 0)
        return rc;
    return spec == 1 || spec == 2 ? 0 : KV_ERR_SLOT_PARAM;
}

KvResult RsaDecrypt(uint32_t slot, uint16_t keyRef, const uint8_t *in, uint32_t len, uint8_t *out,
                    uint32_t *outLen)
{
    // The card's answer is the plain block: it stays in a wiped buffer until copied out.
    FatWipedBuffer plain(KV_T1_BULK_REPLY);
    if (!plain.data())
        return KV_ERR_NO_MEMORY;
    uint32_t got = plain.size();
    KvResult rc = FatCmdDecrypt(slot, keyRef, in, len, plain.data(), &got);
    return rc != 0 ? rc : KvGetReturnData(plain.data(), got, out, outLen);
}

KvResult RsaEncrypt(const BlkAsymKeyTag &key, uint32_t raw, const uint8_t *in, uint32_t len, uint8_t *out,
                    uint32_t *outLen)
{
    const uint32_t modLen = key.byteLen;
    if (modLen == 0 || modLen > sizeof(key.body.rsa.modulus))
        return KV_ERR_T1_REPLY;
    if (!out || *outLen < modLen) {
        const bool query = !out;
        *outLen = modLen;
        return query ? 0 : KV_ERR_BUFFER_TOO_SMALL;
    }
    FatWipedBuffer block(modLen);
    if (!block.data())
        return KV_ERR_NO_MEMORY;
    KvResult rc = 0;
    if (raw) {
        if (len != modLen)
            return KV_ERR_SLOT_PARAM;
        memcpy(block.data(), in, len);
    } else {
        uint32_t padded = modLen;
        rc = KvPadding(in, len, KV_PAD_PKCS1_TYPE2, modLen, block.data(), &padded);
        if (rc == 0 && padded != modLen)
            rc = KV_ERR_SLOT_PARAM;
    }
    if (rc == 0)
        rc = KvRsaEnc(modLen, key.body.rsa.modulus, key.body.rsa.pubExp, key.body.rsa.pubExpLen, block.data(),
                      out);
    if (rc == 0)
        *outLen = modLen;
    return rc;
}

// C1 || C2 || C3 of a whole message rearranged in place to C1 || C3 || C2.
KvResult ToC1C3C2(uint8_t *cipher, uint32_t len)
{
    const uint32_t c2 = len - kC1 - kC3;
    uint8_t c3[kC3];
    memcpy(c3, cipher + kC1 + c2, kC3);
    memmove(cipher + kC1 + kC3, cipher + kC1, c2);
    memcpy(cipher + kC1, c3, kC3);
    KvMemSafeClear(c3, sizeof(c3));
    return 0;
}

KvResult Sm2Encrypt(BlkZuzEvaroCtxTag *ctx, const BlkAsymKeyTag &key, BlkSm2EncCtxTag *state, bool final,
                    const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    const uint64_t need = (uint64_t)len + (state->started ? 0 : kC1) + (final ? kC3 : 0);
    if (need > 0xFFFFFFFFu)
        return KV_ERR_SLOT_PARAM;
    if (!out || *outLen < need) {
        const bool query = !out;
        *outLen = (uint32_t)need;
        return query ? 0 : KV_ERR_BUFFER_TOO_SMALL;
    }
    KvResult rc = KvSm2EncEx(key.body.sm2.x, key.body.sm2.y, final ? 1 : 0, state, in, len, out, outLen);
    if (rc != 0 || !final)
        return rc;
    // The message is complete: the next call starts a new one.
    KvMemSafeClear(state, sizeof(*state));
    // A token that stores C1 || C3 || C2 gets that order, possible only for a
    // message encrypted in this one call.
    if (ctx->au4DevWords[5] != 0) {
        if (*outLen != (uint64_t)len + kC1 + kC3)
            return KV_ERR_SM2_LENGTH;
        rc = ToC1C3C2(out, *outLen);
    }
    return rc;
}

} // namespace

KvResult Type1DrvCntDec(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t mode,
                        const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint16_t keyRef = 0;
    uint8_t keyAlg = 0;
    KvResult rc = CipherKey(slot, app, cnt, spec, &ctx);
    if (rc != 0 || (rc = Type1ResolvePrivateKey(ctx, cnt, spec, &keyRef, &keyAlg)) != 0)
        return rc;
    if (!outLen || (len && !in))
        return KV_ERR_SLOT_PARAM;
    if (keyAlg != KV_T1_KEY_ALG_SM2)
        return RsaDecrypt(slot, keyRef, in, len, out, outLen);
    auto *state = reinterpret_cast<DecState *>(ctx->au1DecStates[Type1KeyStateIndex(cnt, spec)]);
    const bool starting = !state->stream.u4Started;
    // A stream whose card state another decryption replaced is over unsent.
    if (!starting && !Type1CardOwns(ctx, kT1CardSm2, state->start)) {
        KvMemSafeClear(state, sizeof(*state));
        return KV_ERR_T1_NOT_STARTED;
    }
    rc = FatSm2DecryptStream(slot, keyRef, &state->stream, mode != 0, in, len, out, outLen);
    // A first piece or a whole text replaced the card's stream (a size query
    // or a short buffer sends nothing).
    if (starting && out && rc != KV_ERR_T1_SMALL)
        state->start = Type1CardStart(ctx, kT1CardSm2);
    // A stream that failed on the card is over: the next call starts a new message.
    if (rc != 0 && rc != KV_ERR_T1_SMALL)
        KvMemSafeClear(state, sizeof(*state));
    return rc;
}

KvResult Type1DrvCntEnc(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t mode, uint32_t raw,
                        const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const uint8_t *block = nullptr;
    uint32_t n = 0;
    KvResult rc = CipherKey(slot, app, cnt, spec, &ctx);
    if (rc != 0 || (rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PUB, &block, &n)) != 0)
        return rc;
    if (!outLen || (len && !in))
        return KV_ERR_SLOT_PARAM;
    BlkAsymKeyTag key;
    if ((rc = Type1ReadSlotPubKey(ctx, block, n, &key)) != 0)
        return rc;
    if (key.algorithm == KV_ASYM_ALG_RSA)
        return RsaEncrypt(key, raw, in, len, out, outLen);
    if (key.algorithm != KV_ASYM_ALG_SM2)
        return KV_ERR_SLOT_PARAM;
    auto *state = reinterpret_cast<BlkSm2EncCtxTag *>(ctx->au1EncStates[Type1KeyStateIndex(cnt, spec)]);
    return Sm2Encrypt(ctx, key, state, (mode & 0xFF) != 0, in, len, out, outLen);
}
