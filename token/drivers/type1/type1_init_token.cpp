// Formatting a type-1 token: the format step of the hook block under a
// confirmation window, then the new volume read into the cache this process
// and the others already map.
#include "type1_confirm.h"

#include <string.h>

namespace {

constexpr uint32_t kReplyRoom = 1024;
constexpr KvResult kFormatReplyBad = 0xE0603009u; // a format answer without its 90 00

// Hook entry 22: the format step with remote authorisation.
typedef KvResult (*PFN_T1RemoteFormat)(uint32_t slot, uint8_t keyByte, BlkInitTokenParamTag *param,
                                       const BlkRemoteUnblockTag *auth, uint8_t *reply, uint32_t *replyLen);

bool FormatWaits(KvResult rc) { return rc == KV_T1_SW(0x9083) || rc == KV_T1_SW(0x9085); }

// Runs one format step under the confirmation window; a token that waits for
// its button shows kind 5 instead of 2.
KvResult RunFormat(uint32_t slot, const std::function<KvResult(uint8_t *, uint32_t *)> &step, uint8_t *reply,
                   uint32_t *replyLen)
{
    Type1ConfirmOp op;
    op.kind = 2;
    op.mapCancel = true;
    op.waits = FormatWaits;
    *replyLen = kReplyRoom;
    KvResult rc = Type1RunConfirm(
        slot, op, nullptr,
        [&](BlkUiConfirmPayloadTag &p) {
            KvResult r = step(reply, replyLen);
            if (r == KV_T1_SW(0x9083))
                p.confirmKind = 5;
            return r;
        },
        reply, replyLen);
    if (rc == 0 && *replyLen > kReplyRoom)
        return KV_ERR_T1_REPLY;
    if (rc == 0 && *replyLen > 2 && (reply[*replyLen - 2] != 0x90 || reply[*replyLen - 1] != 0x00))
        return kFormatReplyBad;
    return rc;
}

// The new volume into the kept cache: the device words first (the format may
// change them), then header, descriptor and tables.
KvResult Reread(uint32_t slot, BlkZuzEvaroCtxTag *ctx)
{
    uint8_t words[KV_T1_DEV_WORDS_LEN];
    KvResult rc = FatCmdInvalidateDevInfo(slot);
    if (rc == 0)
        rc = FatCmdGetDevWords(slot, words);
    if (rc != 0)
        return rc;
    memcpy(ctx->au4DevWords, words, sizeof(words));
    // The size word keeps telling the size of the cache as it is mapped.
    const uint32_t size = ZuzEvaroCache(ctx)->u4Size;
    if ((rc = FatVolRebuild(ctx)) != 0)
        return rc;
    ZuzEvaroCache(ctx)->u4Size = size;
    ctx->pu1Header = ctx->pu1Cache + KV_T1_CACHE_HEADER_AT;
    return 0;
}

// Formats with the step, hands the card's reply to out when giveReply, wipes it
// and reads the new volume.
KvResult FormatToken(uint32_t slot, const std::function<KvResult(uint8_t *, uint32_t *)> &step,
                     bool giveReply, uint8_t *out, uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    uint8_t reply[kReplyRoom];
    uint32_t replyLen = sizeof(reply);
    rc = RunFormat(slot, step, reply, &replyLen);
    if (rc == 0 && giveReply)
        rc = KvGetReturnData(reply, replyLen, out, outLen);
    KvMemSafeClear(reply, sizeof(reply));
    return rc != 0 ? rc : Reread(slot, ctx);
}

} // namespace

KvResult Type1DrvInitToken(uint32_t slot, BlkInitTokenParamTag *param)
{
    PFN_T1FormatStep format = Type1Hook<PFN_T1FormatStep>(13);
    return FormatToken(
        slot,
        [&](uint8_t *out, uint32_t *outLen) {
            return format ? format(slot, param, out, outLen) : KV_ERR_INVALID_DATA;
        },
        false, nullptr, nullptr);
}

KvResult Type1DrvInitTokenRemote(uint32_t slot, BlkInitTokenParamTag *param, const BlkRemoteUnblockTag *auth,
                                 uint8_t *out, uint32_t *outLen)
{
    PFN_T1RemoteFormat format = Type1Hook<PFN_T1RemoteFormat>(22);
    return FormatToken(
        slot,
        [&](uint8_t *buffer, uint32_t *bufferLen) -> KvResult {
            // This build has no remote format step: the window was shown and
            // closes again.
            if (!format)
                return KV_ERR_INVALID_DATA;
            if (!auth)
                return KV_ERR_SLOT_PARAM;
            const BlkT1RemoteRecordTag remote = {auth->u4Mode, 0, auth->u4HashAlg};
            uint8_t keyByte = 0;
            KvResult r = FatRemoteKeyByte(&remote, &keyByte);
            return r != 0 ? r : format(slot, keyByte, param, auth, buffer, bufferLen);
        },
        true, out, outLen);
}
