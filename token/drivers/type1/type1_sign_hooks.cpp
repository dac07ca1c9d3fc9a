// Signing with confirmation on the token (entry 14) and the host-side
// verification of RSA and SM2 signatures (entries 15 and 16).
#include "fat_internal.h"
#include "type1_profile.h"

#include <string.h>

namespace {

// Signs on the token while a dialog shows the text, and verifies RSA and SM2 signatures on the
// host. Signing opens the window, sends the message to the card in block-aligned pieces and, if
// the card then waits for the user, polls until a signature or an error comes back. Verification
// instead hashes the message here through Digest and passes the result to the RSA or SM2 check.
// Both sides read the same parameter record, whose chaining value, when present, stands for the
// part of the message already hashed.
constexpr uint32_t kFirstPiece = 1920;
constexpr uint32_t kFirstPieceWithZ = 1888;
constexpr uint32_t kPieceRoom = 2048;

// All sizes are in bytes. State and digest can differ: 0x80000004 carries a 64-byte state but
// yields 48 bytes.
struct HashSizes {
    uint32_t id, block, state, digest;
};
constexpr HashSizes kHashSizes[] = {
    {0x80000001u, 64, 16, 16},  {0x80000002u, 64, 20, 20},  {0x80000003u, 64, 32, 32},
    {0x80000004u, 128, 64, 48}, {0x80000005u, 128, 64, 64}, {0x80000006u, 64, 32, 32},
    {0x80000007u, 64, 36, 36},
};

// A chaining value also rules out adding Z, because Z is the first input of the hash and could no
// longer be put in front.
bool HasMidValue(const BlkT1SignParamTag *p) { return p->u4MidValueLen != 0; }

// The digest of the message the parameters describe, from scratch or from a
// chaining value, with Z first for an SM2 key that asks for it.
KvResult Digest(const BlkAsymKeyTag *key, const BlkT1SignParamTag *p, uint8_t *digest, uint32_t *digestLen)
{
    uint32_t len = 0;
    KvResult rc = HashAlgGetSizes(p->u4HashAlgId, nullptr, nullptr, &len);
    if (rc != 0)
        return rc;
    if (p->u4MidValueLen > sizeof(p->au1MidValue) || (p->u4MessageLen && !p->pu1Message))
        return KV_ERR_PARAM;
    BlkHashCtxTag *ctx = nullptr;
    if ((rc = KvHashInit(&ctx, nullptr, p->u4HashAlgId)) != 0)
        return rc;
    if (!HasMidValue(p)) {
        if (key->algorithm == KV_ASYM_ALG_SM2 && p->u4UseZ == 1) {
            // One byte more than the 64 that are copied at most, so the identifier always ends in
            // a zero; a longer one is cut.
            char id[65] = {};
            memcpy(id, p->au1UserId, p->u4UserIdLen < 64 ? p->u4UserIdLen : 64);
            uint8_t z[32];
            rc = KvSm2GetZa(id, key->body.sm2.x, key->body.sm2.y, z);
            if (rc == 0)
                rc = KvHashUpdate(ctx, z, sizeof(z));
        }
    } else {
        rc = KvHashSetMidValue(ctx, p->au1MidValue, p->u4Absorbed);
    }
    if (rc == 0 && p->u4MessageLen)
        rc = KvHashUpdate(ctx, p->pu1Message, p->u4MessageLen);
    if (rc == 0)
        rc = KvHashFinal(ctx, digest);
    // Every path after KvHashInit must come through here to release the context, so the steps
    // above collect rc instead of returning.
    KvHashRelease(ctx);
    if (rc == 0)
        *digestLen = len;
    return rc;
}

} // namespace

KvResult HashAlgGetSizes(uint32_t hashId, uint32_t *blockLen, uint32_t *stateLen, uint32_t *digestLen)
{
    for (const HashSizes &h : kHashSizes)
        if (h.id == hashId) {
            if (blockLen)
                *blockLen = h.block;
            if (stateLen)
                *stateLen = h.state;
            if (digestLen)
                *digestLen = h.digest;
            return 0;
        }
    // For an unknown hash the output sizes are left untouched.
    return 0xFFFFFFFEu;
}

KvResult Type1HookRsaVerify(void *, const BlkAsymKeyTag *key, const BlkT1SignParamTag *param,
                            const uint8_t *sig, uint32_t sigLen)
{
    if (!key || !param || !sig || key->algorithm != KV_ASYM_ALG_RSA || key->byteLen > 512)
        return KV_ERR_PARAM;
    if (sigLen != key->byteLen)
        return KV_ERR_VERIFY;
    uint8_t info[128];
    uint32_t oidLen = KvHashGetOid(param->u4HashAlgId, nullptr);
    uint32_t digestLen = 0;
    // The 64 bytes reserved after the prefix fit the longest digest in kHashSizes, whichever hash
    // is chosen. This must be checked before the prefix and digest are written.
    if (oidLen + 64 > sizeof(info))
        return KV_ERR_PARAM;
    KvHashGetOid(param->u4HashAlgId, info);
    KvResult rc = Digest(key, param, info + oidLen, &digestLen);
    if (rc != 0)
        return rc;
    return KvRsaVerify(key->byteLen, key->body.rsa.modulus, key->body.rsa.pubExp, key->body.rsa.pubExpLen,
                       info, oidLen + digestLen, sig, sigLen);
}

KvResult Type1HookSm2Verify(void *, const BlkAsymKeyTag *key, const BlkT1SignParamTag *param,
                            const uint8_t *sig, uint32_t sigLen)
{
    if (!key || !param || !sig || key->algorithm != KV_ASYM_ALG_SM2)
        return KV_ERR_PARAM;
    if (sigLen != 64)
        return KV_ERR_VERIFY;
    // Digest writes its result before the length is checked below, so the buffer must hold 64
    // bytes although only 32 are accepted.
    uint8_t digest[64];
    uint32_t digestLen = 0;
    KvResult rc = Digest(key, param, digest, &digestLen);
    if (rc != 0)
        return rc;
    if (digestLen != 32)
        return KV_ERR_PARAM;
    return KvSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + 32);
}

// Sends the message in display-signing pieces; the last reply is the signature.
static KvResult SendSignPieces(uint32_t slot, uint32_t keyFile, uint32_t keyAlg, uint32_t signCode,
                               const BlkT1SignParamTag *p, uint8_t *sig, uint32_t *sigLen)
{
    uint32_t blockLen = 0;
    KvResult rc = HashAlgGetSizes(p->u4HashAlgId, &blockLen, nullptr, nullptr);
    if (rc != 0)
        return rc;
    if (p->u4MidValueLen > 255 || (p->u4MessageLen && !p->pu1Message))
        return KV_ERR_PARAM;
    BlkT1SignDisplayTag head = {};
    head.u2KeyRef = (uint16_t)keyFile;
    head.u1SignCode = (uint8_t)signCode;
    head.pu1Head = p->au1MidValue;
    head.u4HeadLen = p->u4MidValueLen;
    head.u4Code = p->u4Absorbed;
    head.u1Flag = (uint8_t)p->u4DisplayCharSet;
    // With Z the first piece is 32 bytes shorter, the size of Z, so Z and piece together again
    // make 1920 bytes, a whole number of 64-byte or 128-byte blocks.
    uint32_t first = keyAlg == 1 && !HasMidValue(p) && p->u4UseZ == 1 ? kFirstPieceWithZ : kFirstPiece;
    const uint8_t *msg = p->pu1Message;
    uint32_t len = p->u4MessageLen;
    if (len <= first)
        return FatCmdSignDisplay(slot, 0x01, &head, msg, len, sig, sigLen);
    uint32_t room = *sigLen;
    if ((rc = FatCmdSignDisplay(slot, 0x04, &head, msg, first, nullptr, nullptr)) != 0)
        return rc;
    // Later pieces are whole blocks too, 1984 bytes for a 64-byte block and 1920 for 128. With the
    // former, 5000 bytes without Z go as 1920 (0x04), 1984 (0x05) and 1096 (0x06).
    uint32_t done = first, piece = kPieceRoom - blockLen;
    // The strict comparison keeps a remainder of exactly one piece for the final command, which is
    // therefore never empty.
    while (len - done > piece) {
        if ((rc = FatCmdSignDisplay(slot, 0x05, nullptr, msg + done, piece, nullptr, nullptr)) != 0)
            return rc;
        done += piece;
    }
    *sigLen = room;
    return FatCmdSignDisplay(slot, 0x06, nullptr, msg + done, len - done, sig, sigLen);
}

KvResult Type1HookSignWithConfirm(uint32_t slot, uint32_t keyFile, uint32_t keyAlg, uint32_t signCode,
                                  const BlkT1SignParamTag *param, uint8_t *sig, uint32_t *sigLen)
{
    if (!param || !sig || !sigLen)
        return KV_ERR_PARAM;
    BlkUiConfirmPayloadTag *payload = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&payload), nullptr, sizeof(*payload)) != 0 || !payload)
        return KV_ERR_NO_MEMORY;
    // Kind 1 is the kind whose deadline Type1HookPrepareConfirm renews.
    payload->confirmKind = 1;
    // The search stops one byte before the end of the field, so a text without a terminator is not
    // read past it.
    size_t textLen = strnlen(param->szDisplay, sizeof(param->szDisplay) - 1);
    payload->operationValue = textLen ? 1 : 0;
    memcpy(payload->operationData + (1048 - 16), param->szDisplay, textLen);

    KvResult rc = 0;
    tagBlkUiParam *record = nullptr;
    bool started = false;
    uint32_t countdown = 0, displayWord = 0;
    PFN_T1ConfirmParam confirmParam = Type1Hook<PFN_T1ConfirmParam>(17);
    const BlkT1DrvSourcesTag *sources = Type1DrvSources();
    BlkUiRequestCtxTag ctx = {};
    // Type1DrvOpen registers the sources, so a type-1 token must have been opened before a
    // signature can be confirmed.
    if (!confirmParam || !sources || !sources->GetUiContext)
        rc = KV_ERR_INVALID_DATA;
    if (rc == 0)
        rc = confirmParam(slot, 1, &countdown, &displayWord);
    if (rc == 0) {
        payload->display = displayWord;
        rc = sources->GetUiContext(slot, 0, 4, &ctx);
    }
    // The window opens before the first piece is sent, so the text is already up when the token
    // starts to wait.
    if (rc == 0) {
        rc = UiDlgStartConfirm(&ctx, payload, &record);
        started = rc == 0;
    }
    // Sending may change *sigLen, so the caller's room is kept for the poll, which fills the same
    // buffer.
    uint32_t room = *sigLen;
    if (rc == 0) {
        rc = SendSignPieces(slot, keyFile, keyAlg, signCode, param, sig, sigLen);
        if (rc == KV_T1_SW(0x6FEB))
            rc = KV_ERR_T1_LOCKED_KEY;
    }
    if (rc == KV_T1_SW(0x908C) || rc == KV_T1_SW(0x908A)) {
        // The token waits for the user: show the count-down and poll.
        *sigLen = room;
        payload->countdownSeconds = countdown;
        // The count-down runs from the moment the token waits, not from the opening of the window,
        // so the time spent sending pieces is not taken from the user.
        payload->deadline = Type1Deadline(countdown);
        if (record)
            UiDlgUpdateConfirm(record, payload);
        rc = UiDlgRunSteps(slot, record, FatConfirmPollStep, FatCancelStep, sig, sigLen);
    }
    if (started)
        UiDlgClose(&record);
    // The payload holds the text being signed, so it is wiped before the memory is freed, on
    // failure as well.
    KvMemSafeClear(payload, sizeof(*payload));
    KvMemFree(reinterpret_cast<void **>(&payload));
    return rc;
}
