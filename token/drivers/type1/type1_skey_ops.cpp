// Encryption, decryption and MAC with a session key in steps: on the card
// (80 CC 01/04 start, 02 whole blocks, 03 the last block) with the held-back
// tail and PKCS#5 padding on the host side, or, for three-key triple DES
// whose bytes the host knows, entirely in a host cipher context.
#include "type1_card_states.h"
#include "type1_skeys.h"

#include <string.h>

namespace {

// Mode values as they arrive in the operation parameters; Type1DrvSKeyOperationInit refuses any
// other value before a cipher is started.
constexpr uint32_t kModeEcb = 0, kModeCbc = 1, kModeMac = 4;
constexpr uint32_t kMaxIv = 64;
constexpr uint32_t kMaxBlock = 16;
// HostMacUpdate feeds the cipher at most this many bytes at a time, so its stack buffer stays
// small whatever the input length.
constexpr uint32_t kHostChunk = 1024;

// Fields of the operation parameters (u32 algorithm, direction, mode,
// padding, IV length, then the IV).
struct OpParams {
    uint32_t alg, direction, mode, padding, ivLen;
    const uint8_t *iv;
};

// Copies the words with memcpy, so param needs no alignment. The IV is not copied: iv points at
// byte 20 of the caller's buffer and is usable only while that buffer lives. No length is checked
// here; Init compares ivLen with kMaxIv before either cipher reads the IV.
OpParams ReadParams(const void *param)
{
    const uint8_t *p = static_cast<const uint8_t *>(param);
    OpParams o;
    memcpy(&o.alg, p, 4);
    memcpy(&o.direction, p + 4, 4);
    memcpy(&o.mode, p + 8, 4);
    memcpy(&o.padding, p + 12, 4);
    memcpy(&o.ivLen, p + 16, 4);
    o.iv = p + 20;
    return o;
}

bool Encrypting(const BlkFatSessionKeyTag *rec) { return rec->u4Direction != 0; }

// The card's mode byte: bit 0 decryption, bit 1 CBC; 4 for a MAC.
uint8_t CardMode(const OpParams &o)
{
    if (o.mode == kModeMac)
        return 4;
    // CBC decryption (direction 0, mode 1) gives 1 | 2 = 3, CBC encryption 2, ECB decryption 1 and
    // ECB encryption 0.
    return (uint8_t)((o.direction ? 0 : 1) | (o.mode == kModeCbc ? 2 : 0));
}

// The record of a started operation, after the application check.
KvResult StartedRecord(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, BlkFatSessionKeyTag **rec,
                       const BlkT1SymmAlgTag **alg)
{
    KvResult rc = Type1SKeyOfApp(slot, app, cnt, keyId, rec);
    // A handle the caller owns but has not started gets the same answer as a record of another
    // application or container.
    if (rc == 0 && !((*rec)->u4Flags & KV_T1_SKEY_STARTED))
        rc = KV_ERR_T1_SKEY_MISMATCH;
    if (rc == 0)
        rc = Type1SymmAlg((*rec)->u4Alg, alg);
    return rc;
}

// Returns the record to idle but keeps the key, algorithm and in-use bit, so the handle can be
// started again. u4Mac, u4Direction and u4Padding also keep their values, and CardFinal still
// reads them after this call.
void EndOperation(BlkFatSessionKeyTag *rec)
{
    Type1SKeyDropHostCipher(rec);
    KvMemSafeClear(rec->au1Tail, sizeof(rec->au1Tail));
    rec->u4TailLen = 0;
    rec->u4Flags &= ~KV_T1_SKEY_STARTED;
    Type1SKeySetCipherStart(rec, 0);
}

// Whether the card still runs the operation this record started; a record
// whose operation another start replaced ends its own, so that its next
// start runs again.
bool CardStillRuns(uint32_t slot, BlkFatSessionKeyTag *rec)
{
    // A host operation keeps its whole state in pHostCipher, so starts on the card cannot displace
    // it.
    if (rec->pHostCipher)
        return true;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    // The card's operation belongs to this record only while the start number saved in its flags
    // is still the current one for the cipher. A context that cannot be had counts as a lost
    // operation too.
    if (Type1GetCtx(slot, &ctx) == 0 && Type1CardOwns(ctx, kT1CardCipher, Type1SKeyCipherStart(rec)))
        return true;
    EndOperation(rec);
    return false;
}

// Gives the two host cipher errors a caller can act on the driver's own codes; all others, success
// included, pass through unchanged.
KvResult MapHostError(KvResult rc)
{
    if (rc == KV_ERR_DATA_LENGTH)
        return KV_ERR_T1_SKEY_PARAM;
    if (rc == KV_ERR_BUFFER_TOO_SMALL)
        return KV_ERR_T1_SKEY_SHORT;
    return rc;
}

// Host MAC: CBC encryption whose output only moves the chain; the last cipher
// block is kept in the tail.
KvResult HostMacUpdate(BlkFatSessionKeyTag *rec, uint32_t block, const uint8_t *in, uint32_t len)
{
    uint8_t out[kHostChunk + kMaxBlock];
    KvResult rc = 0;
    // An input of 2500 bytes goes through as 1024, 1024 and 452. The cipher context carries the
    // chain from one piece to the next, so the cuts do not change the MAC.
    for (uint32_t done = 0; done < len && rc == 0;) {
        uint32_t n = len - done < kHostChunk ? len - done : kHostChunk;
        uint32_t got = sizeof(out);
        rc = KvSymmCipherUpdate(rec->pHostCipher, 1, out, &got, in + done, n);
        // An update that completes no block returns less than a block; the tail then keeps the
        // last cipher block of an earlier piece, which is still the current chain value.
        if (rc == 0 && got >= block) {
            memcpy(rec->au1Tail, out + got - block, block);
            rec->u4TailLen = block;
        }
        done += n;
    }
    KvMemSafeClear(out, sizeof(out));
    return rc;
}

KvResult HostUpdate(BlkFatSessionKeyTag *rec, const BlkT1SymmAlgTag *alg, const uint8_t *in, uint32_t len,
                    uint8_t *out, uint32_t *outLen)
{
    // A MAC update produces no output, and outLen may be null here because the public update
    // requires it only for the other modes.
    if (rec->u4Mac) {
        KvResult rc = HostMacUpdate(rec, alg->u1Block, in, len);
        if (outLen)
            *outLen = 0;
        return MapHostError(rc);
    }
    uint32_t need = 0;
    // The output length is worked out before any input is fed to the cipher, so a size query or a
    // short buffer consumes nothing and the caller can pass the same input again.
    KvResult rc = Encrypting(rec) ? KvSymCipherEncryptGetOutLen(rec->pHostCipher, &need, len, 0)
                                  : KvSymCipherDecryptGetOutLen(rec->pHostCipher, &need, len, 0);
    if (rc != 0) {
        *outLen = 0;
        return MapHostError(rc);
    }
    if (!out) {
        *outLen = need;
        return 0;
    }
    if (*outLen < need) {
        *outLen = need;
        return KV_ERR_T1_SKEY_SHORT;
    }
    rc = KvSymmCipherUpdate(rec->pHostCipher, rec->u4Direction, out, outLen, in, len);
    if (rc != 0)
        *outLen = 0;
    return MapHostError(rc);
}

KvResult HostFinal(BlkFatSessionKeyTag *rec, const BlkT1SymmAlgTag *alg, uint8_t *out, uint32_t *outLen)
{
    KvResult rc = 0;
    if (rec->u4Mac) {
        // The MAC covers whole blocks only, at least one.
        uint32_t pending = 0;
        // Here u4TailLen is the length of the saved cipher block, not of waiting input. It stays 0
        // until one whole block has gone through, so a MAC over no data is refused.
        if (KvSymCipherEncryptGetOutLen(rec->pHostCipher, &pending, 0, 1) != 0 ||
            rec->u4TailLen != alg->u1Block)
            return KV_ERR_T1_SKEY_PARAM;
        if (*outLen < alg->u1Block) {
            *outLen = alg->u1Block;
            return KV_ERR_T1_SKEY_SHORT;
        }
        memcpy(out, rec->au1Tail, alg->u1Block);
        *outLen = alg->u1Block;
    } else {
        rc = MapHostError(KvSymmCipherFinal(rec->pHostCipher, rec->u4Direction, out, outLen));
    }
    // Only success ends the operation. After KV_ERR_T1_SKEY_SHORT the record is still started, and
    // the caller can repeat the final step with a larger buffer.
    if (rc == 0)
        EndOperation(rec);
    return rc;
}

// Whole blocks to the card in pieces that fit a command and its answer: the
// card takes whole blocks only, so a piece is never cut inside a block.
KvResult SendBlocks(uint32_t slot, const BlkFatSessionKeyTag *rec, const BlkT1SymmAlgTag *alg,
                    const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = FatCmdGetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    // A cipher answer is as long as its input, so a piece must fit both the command and the reply
    // limit.
    const uint32_t limit = info->u2MaxCommand < info->u2MaxReply ? info->u2MaxCommand : info->u2MaxReply;
    // Rounds down to whole blocks: a limit of 250 gives 240 for 16-byte blocks and 248 for 8-byte
    // blocks.
    const uint32_t piece = limit / alg->u1Block * alg->u1Block;
    // With a limit below one block the loop would advance by 0 and never end.
    if (piece == 0)
        return KV_ERR_T1_REPLY;
    uint32_t total = 0;
    for (uint32_t done = 0; done < len && rc == 0; done += piece) {
        const uint32_t n = len - done < piece ? len - done : piece;
        uint8_t scratch[kMaxBlock];
        // In a MAC the caller's out may be null, so whatever the card answers goes to scratch and
        // is dropped.
        uint32_t got = rec->u4Mac ? sizeof(scratch) : n;
        rc = FatCmdCipherUpdate(slot, alg->u1CardCode, data + done, n, rec->u4Mac ? scratch : out + total,
                                &got);
        KvMemSafeClear(scratch, sizeof(scratch));
        // Each piece is written at out + total, so a reply of another length would shift all the
        // output after it.
        if (rc == 0 && !rec->u4Mac && got != n)
            rc = KV_ERR_T1_REPLY;
        total += rec->u4Mac ? 0 : got;
    }
    *outLen = total;
    return rc;
}

// Tail and input joined; the first `send` bytes go to the card, the rest
// becomes the new tail.
KvResult CardUpdate(uint32_t slot, BlkFatSessionKeyTag *rec, const BlkT1SymmAlgTag *alg, const uint8_t *in,
                    uint32_t len, uint8_t *out, uint32_t *outLen)
{
    const uint32_t block = alg->u1Block;
    // Added in 64 bits so that a tail plus a length near 4 GiB cannot wrap; totals above 32 bits
    // are refused below, before anything is allocated or sent.
    const uint64_t total = (uint64_t)rec->u4TailLen + len;
    // With 16-byte blocks, a tail of 5 and 35 new bytes make 40: 32 are sent and 8 kept. With 43
    // new bytes the total is 48: an encryption sends all 48, while a MAC or a padded decryption
    // sends 32 and keeps 16, because the final step needs a block to work on.
    uint32_t rest = (uint32_t)(total % block);
    // A MAC and a padded decryption keep a whole block for the final step.
    if (rest == 0 && (rec->u4Mac || (rec->u4Padding && !Encrypting(rec))))
        rest = total < block ? (uint32_t)total : block;
    const uint64_t send = total - rest;
    if (total > 0xFFFFFFFFu) {
        if (outLen)
            *outLen = 0;
        return KV_ERR_T1_SKEY_PARAM;
    }
    // Size queries and short buffers return before the tail or the card's chain changes, so the
    // same input can be given again.
    if (!rec->u4Mac) {
        if (!out) {
            *outLen = (uint32_t)send;
            return 0;
        }
        if (*outLen < send) {
            *outLen = (uint32_t)send;
            return KV_ERR_T1_SKEY_SHORT;
        }
    }
    uint8_t *joined = nullptr;
    const uint8_t *data = in;
    // Without a tail the input is sent straight from the caller's buffer; the joined copy is made
    // only when held-back bytes have to come first.
    if (rec->u4TailLen) {
        void *mem = nullptr;
        if (KvMemAlloc(&mem, nullptr, (uint32_t)total) != 0 || !mem) {
            if (outLen)
                *outLen = 0;
            return KV_ERR_NO_MEMORY;
        }
        joined = static_cast<uint8_t *>(mem);
        memcpy(joined, rec->au1Tail, rec->u4TailLen);
        memcpy(joined + rec->u4TailLen, in, len);
        data = joined;
    }
    // Points at the first byte that is not sent. It has to be chosen while u4TailLen still holds
    // the old length, which tells whether the data lies in joined or in the input.
    const uint8_t *tailSrc = (rec->u4TailLen ? joined : in) + send;
    uint32_t got = 0;
    // When everything is held back, as with 5 bytes of a first block, the card is not called and
    // the bytes only join the tail.
    KvResult rc = send > 0 ? SendBlocks(slot, rec, alg, data, (uint32_t)send, out, &got) : 0;
    // The tail is replaced only once the card has taken all blocks; on an error it keeps its old
    // bytes and length.
    if (rc == 0) {
        uint8_t tail[sizeof(rec->au1Tail)];
        memcpy(tail, tailSrc, rest);
        KvMemSafeClear(rec->au1Tail, sizeof(rec->au1Tail));
        memcpy(rec->au1Tail, tail, rest);
        rec->u4TailLen = rest;
        KvMemSafeClear(tail, sizeof(tail));
    }
    // The joined copy holds the caller's data, so it is cleared over its full length before it is
    // freed.
    if (joined) {
        KvMemSafeClear(joined, (uint32_t)total);
        void *mem = joined;
        KvMemFree(&mem);
    }
    if (outLen)
        *outLen = rc == 0 && !rec->u4Mac ? got : 0;
    return rc;
}

// Finishes in one of three ways: a MAC or padded decryption sends the block CardUpdate kept, an
// unpadded cipher has nothing left to send, and a padded encryption pads the tail and sends that.
KvResult CardFinal(uint32_t slot, BlkFatSessionKeyTag *rec, const BlkT1SymmAlgTag *alg, uint8_t *out,
                   uint32_t *outLen)
{
    const uint32_t block = alg->u1Block;
    uint8_t last[kMaxBlock];
    uint32_t lastLen = block;
    if (rec->u4Mac || (rec->u4Padding && !Encrypting(rec))) {
        // CardUpdate leaves a full block here whenever the input was a nonzero multiple of the
        // block length; any other tail means the data had a wrong length or never came.
        if (rec->u4TailLen != block)
            return KV_ERR_T1_SKEY_PARAM;
        memcpy(last, rec->au1Tail, block);
    } else if (!rec->u4Padding) {
        // All whole blocks have already been answered by the updates, so leftover bytes mean the
        // input was no multiple of the block length. The card gets no final command in this case.
        if (rec->u4TailLen != 0)
            return KV_ERR_T1_SKEY_PARAM;
        EndOperation(rec);
        *outLen = 0;
        return 0;
    } else {
        // A tail of 5 bytes in an 8-byte block gets three bytes of value 3; an empty tail becomes
        // a whole block of padding, so the padded form is always one block.
        KvResult rc = CipherPaddingPkcs5(block, rec->au1Tail, rec->u4TailLen, last, &lastLen);
        if (rc != 0)
            return rc;
    }
    // Checked before the card finishes: its answer cannot be asked for again.
    if (*outLen < block) {
        *outLen = block;
        // The record stays started with its tail, so a retry builds the same last block again. A
        // padded decryption needs room for a full block too, though it will write less.
        KvMemSafeClear(last, sizeof(last));
        return KV_ERR_T1_SKEY_SHORT;
    }
    uint8_t result[kMaxBlock];
    uint32_t resultLen = sizeof(result);
    KvResult rc = FatCmdCipherFinal(slot, alg->u1CardCode, last, lastLen, result, &resultLen);
    KvMemSafeClear(last, sizeof(last));
    if (rc != 0)
        return rc;
    // The card has finished by now, so the record ends even if the length or the padding of the
    // answer is refused below.
    EndOperation(rec);
    if (resultLen != block) {
        rc = KV_ERR_T1_REPLY;
    } else if (rec->u4Padding && !rec->u4Mac && !Encrypting(rec)) {
        uint8_t plain[kMaxBlock];
        uint32_t plainLen = 0;
        // The padding is removed into a local buffer, so out receives bytes only once the padding
        // has been accepted. An 8-byte block ending in three bytes of value 3 yields 5 bytes.
        rc = KvPaddingRemove(result, block, KV_PAD_PKCS7, block, plain, &plainLen);
        if (rc == 0) {
            memcpy(out, plain, plainLen);
            *outLen = plainLen;
        }
        KvMemSafeClear(plain, sizeof(plain));
    } else {
        memcpy(out, result, block);
        *outLen = block;
    }
    KvMemSafeClear(result, sizeof(result));
    return rc;
}

} // namespace

KvResult Type1DrvSKeyOperationInit(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId,
                                   const void *param)
{
    BlkFatSessionKeyTag *rec = nullptr;
    KvResult rc = Type1SKeyOfApp(slot, app, cnt, keyId, &rec);
    if (rc != 0)
        return rc;
    if (!param)
        return KV_ERR_T1_SKEY_PARAM;
    const OpParams o = ReadParams(param);
    if (o.alg != rec->u4Alg)
        return KV_ERR_T1_SKEY_MISMATCH;
    // A start on an operation that still runs succeeds without touching it: mode, IV and tail stay
    // as they were, and the new parameters are not applied. A record whose card operation was
    // displaced is ended by the check and started anew.
    if ((rec->u4Flags & KV_T1_SKEY_STARTED) && CardStillRuns(slot, rec))
        return 0;
    const BlkT1SymmAlgTag *alg = nullptr;
    if ((rc = Type1SymmAlg(o.alg, &alg)) != 0)
        return rc;
    if ((o.mode != kModeEcb && o.mode != kModeCbc && o.mode != kModeMac) || o.ivLen > kMaxIv)
        return KV_ERR_T1_SKEY_PARAM;
    // A MAC is computed by encrypting, whatever direction the caller gave.
    const uint32_t direction = o.mode == kModeMac ? 1 : (o.direction ? 1 : 0);
    BlkSymmCipherCtxTag *host = nullptr;
    // The host path needs the key bytes, so a three-key triple DES key held on the card (length 0)
    // runs there like the other algorithms.
    if (o.alg == KV_SYMM_3DES_3KEY && rec->u4KeyLen != 0) {
        // A MAC runs as a CBC encryption without padding.
        const uint32_t mode = o.mode == kModeEcb ? KV_SYMM_MODE_ECB : KV_SYMM_MODE_CBC;
        const uint32_t padding = o.mode == kModeMac ? 0 : o.padding;
        rc = KvSymmCipherInit(0, o.alg, alg->u1Block, rec->au1Key, rec->u4KeyLen, o.ivLen ? o.iv : nullptr,
                              o.ivLen, mode, padding, &host);
        if (rc != 0)
            return rc == KV_ERR_PARAM ? KV_ERR_T1_SKEY_PARAM : rc;
    }
    uint16_t start = 0;
    if (!host) {
        BlkZuzEvaroCtxTag *ctx = nullptr;
        if ((rc = Type1GetCtx(slot, &ctx)) != 0)
            return rc;
        // The agreed key stays on the card only until the next agreement.
        if (rec->u4KeyLen == 0 && Type1SKeyCardKey(rec) == KV_T1_AGREED_KEY_ID &&
            !Type1CardOwns(ctx, kT1CardAgree, Type1SKeyAgreedStart(rec)))
            return KV_ERR_T1_NOT_STARTED;
        // The start replaces the card's operation, also when it fails.
        start = Type1CardStart(ctx, kT1CardCipher);
        // Known key bytes travel with the command under key id 0; otherwise the command names the
        // key on the card and carries no bytes.
        if (rec->u4KeyLen != 0)
            rc = FatCmdCipherInit(slot, alg->u1CardCode, 0, rec->au1Key, rec->u4KeyLen, CardMode(o), o.iv,
                                  o.ivLen);
        else
            rc = FatCmdCipherInit(slot, alg->u1CardCode, (uint8_t)Type1SKeyCardKey(rec), nullptr, 0,
                                  CardMode(o), o.iv, o.ivLen);
    }
    if (rc != 0)
        return rc;
    // The new operation is written to the record only after its cipher has started, so a failed
    // start never marks it as started. The old host context is released before its pointer is
    // overwritten.
    Type1SKeyDropHostCipher(rec);
    rec->pHostCipher = host;
    rec->u4Mac = o.mode == kModeMac ? 1 : 0;
    rec->u4Direction = direction;
    rec->u4Padding = o.padding ? 1 : 0;
    KvMemSafeClear(rec->au1Tail, sizeof(rec->au1Tail));
    rec->u4TailLen = 0;
    rec->u4Flags |= KV_T1_SKEY_STARTED;
    // A host operation stores 0 here, since it has no start on the card. The setter changes only
    // bits 16-31 and leaves the flag just set.
    Type1SKeySetCipherStart(rec, start);
    return 0;
}

KvResult Type1DrvSKeyOperationUpdate(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId,
                                     const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    BlkFatSessionKeyTag *rec = nullptr;
    const BlkT1SymmAlgTag *alg = nullptr;
    KvResult rc = StartedRecord(slot, app, cnt, keyId, &rec, &alg);
    if (rc == 0 && !CardStillRuns(slot, rec))
        rc = KV_ERR_T1_NOT_STARTED;
    if (rc == 0 && !outLen && !rec->u4Mac)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0 && len && !in)
        rc = KV_ERR_T1_SKEY_PARAM;
    // Empty input succeeds with no output and leaves the operation as it is, so HostUpdate and
    // CardUpdate only see nonzero lengths.
    if (rc != 0 || len == 0) {
        if (outLen)
            *outLen = 0;
        return rc;
    }
    if (rec->pHostCipher)
        return HostUpdate(rec, alg, in, len, out, outLen);
    return CardUpdate(slot, rec, alg, in, len, out, outLen);
}

KvResult Type1DrvSKeyOperationFinal(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint8_t *out,
                                    uint32_t *outLen)
{
    BlkFatSessionKeyTag *rec = nullptr;
    const BlkT1SymmAlgTag *alg = nullptr;
    KvResult rc = StartedRecord(slot, app, cnt, keyId, &rec, &alg);
    if (rc != 0)
        return rc;
    if (!CardStillRuns(slot, rec))
        return KV_ERR_T1_NOT_STARTED;
    if (!outLen)
        return KV_ERR_T1_SKEY_PARAM;
    // A null out asks for the size and does not end the operation. The answer is one block even
    // where CardFinal will write less, as after a padded decryption.
    if (!out) {
        *outLen = alg->u1Block;
        return 0;
    }
    if (rec->pHostCipher)
        return HostFinal(rec, alg, out, outLen);
    return CardFinal(slot, rec, alg, out, outLen);
}
