// Formatting a type-1 token: the format step of the hook block under a
// confirmation window, then the new volume read into the cache this process
// and the others already map.
#include "type1_confirm.h"
#include "type1_store.h"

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

// The label field the initialisation record gives the token; false when it
// keeps the token's label. A label the record cannot hold is refused.
KvResult LabelOf(const BlkInitTokenParamTag *param, uint8_t field[KV_T1_LABEL_FIELD], bool *given)
{
    *given = false;
    const BlkInitTokenInPlaceTag &p = param->blkInPlace;
    if (param->u4Mode != 0 || p.u4LabelLen == KV_INIT_LEN_KEEP)
        return 0;
    if (p.u4LabelLen > KV_T1_LABEL_MAX)
        return KV_ERR_SLOT_PARAM;
    memset(field, 0, KV_T1_LABEL_FIELD);
    memcpy(field, p.au1Label, p.u4LabelLen);
    field[KV_T1_LABEL_MAX] = (uint8_t)p.u4LabelLen;
    *given = true;
    return 0;
}

// Whether the format step certainly left the old volume: cancelled or timed
// out on the token, or never sent. (Another status word may follow a
// format: the change form answers its PIN change's.)
bool FormatNotRun(KvResult rc)
{
    return rc == KV_ERR_T1_CANCELLED || rc == KV_T1_SW(0x6FF8) || rc == KV_T1_SW(0x6FF9) ||
           rc == KV_ERR_T1_DIALOG_START || rc == KV_ERR_INVALID_DATA;
}

// Formats with the step, hands the card's reply to out when giveReply, wipes it
// and reads the new volume. The record's label goes on the card right before
// the format's command, which keeps it (type1_init_label.cpp), or, on a token
// with no token record to carry it, after the format.
KvResult FormatToken(uint32_t slot, const BlkInitTokenParamTag *param,
                     const std::function<KvResult(uint8_t *, uint32_t *)> &step, bool giveReply, uint8_t *out,
                     uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr, *mounted = nullptr;
    uint8_t field[KV_T1_LABEL_FIELD];
    bool labelled = false, ahead = false, after = false;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0 || (param && (rc = LabelOf(param, field, &labelled)) != 0))
        return rc;
    after = labelled && Type1GetMountedCtx(slot, &mounted) != 0;
    auto labelThenFormat = [&](uint8_t *reply, uint32_t *replyLen) {
        KvResult r = labelled && !after ? Type1LabelAhead(ctx, field, &ahead, &after) : 0;
        return r != 0 ? r : step(reply, replyLen);
    };
    uint8_t reply[kReplyRoom];
    uint32_t replyLen = sizeof(reply);
    rc = RunFormat(slot, labelThenFormat, reply, &replyLen);
    if (rc == 0 && giveReply)
        rc = KvGetReturnData(reply, replyLen, out, outLen);
    KvMemSafeClear(reply, sizeof(reply));
    if (rc != 0) {
        // The old label goes back at once when the old volume is certainly
        // there; else whoever reads the record next finds the sign.
        uint8_t *record = nullptr;
        if (ahead && FormatNotRun(rc)) {
            ctx->u4AreasReadInHold &= ~KV_T1_LABEL_AHEAD;
            Type1LoadTokenRecord(ctx, &record);
        }
        return rc;
    }
    if ((rc = Reread(slot, ctx)) != 0 || !after)
        return rc;
    return Type1WriteLabelField(ctx, field);
}

} // namespace

KvResult Type1DrvInitToken(uint32_t slot, BlkInitTokenParamTag *param)
{
    PFN_T1FormatStep format = Type1Hook<PFN_T1FormatStep>(13);
    // Without a format step nothing is formatted, nor labelled.
    return FormatToken(
        slot, format ? param : nullptr,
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
        slot, format && auth ? param : nullptr,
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
