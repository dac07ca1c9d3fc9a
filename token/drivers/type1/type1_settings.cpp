// Settings of the token that the user confirms on the token: the token
// parameter, the signing time-out and the protection key with its version.
#include "type1_confirm.h"
#include "type1_profile.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Changes token settings by handing a card command to Type1RunConfirm, together with the statuses
// by which the token says it is waiting for the user. Each operation checks its input and reads
// what it needs before the confirmation starts, so a bad argument or a failed read ends it early.
// The lambdas capture locals by reference and run within that call. After a confirmed parameter
// change the local cache is corrected first and the other processes are told next; the protection
// key update may first read the current version to derive the following one.
constexpr size_t kParamValueAt = 8;
constexpr uint32_t kProtectKeyWithTrailer = 24;

// The next protection-key version: two ASCII digits, "99" wraps to "01".
uint16_t NextVersion(uint16_t version)
{
    // Both bytes must be ASCII digits, tens in the high byte: "09" (0x3039) carries to "10"
    // (0x3130), and "99" carries past '9' in both places and restarts at "01", so "00" is not
    // reached from there.
    uint8_t tens = (uint8_t)(version >> 8), units = (uint8_t)(version + 1);
    if (units > '9') {
        units = '0';
        ++tens;
    }
    if (tens > '9')
        return (uint16_t)('0' << 8 | '1');
    return (uint16_t)(tens << 8 | units);
}

KvResult BuildTrailer(uint32_t slot, BlkT1ProtectKeyTrailerTag *trailer)
{
    uint16_t info[KV_T1_PROTECT_INFO_WORDS] = {0};
    KvResult rc = Type1DrvGetProtectKeyInfo(slot, info);
    // This one status is reported as a cancellation; other errors pass through unchanged.
    if (rc == KV_T1_SW(0x6FF8))
        return KV_ERR_T1_CANCELLED;
    if (rc != 0)
        return rc;
    trailer->u2Version = NextVersion(info[0]);
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return KV_ERR_INVALID_DATA;
    char text[32];
    // Local time, not UTC. struct tm counts years from 1900 and months from 0, hence the two
    // additions, and the zero padding keeps every field at a fixed place.
    snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    memcpy(trailer->szTime, text, sizeof(trailer->szTime));
    static const uint8_t kLast[4] = {0x11, 0x22, 0x33, 0x44};
    memcpy(trailer->au1Last, kLast, sizeof(kLast));
    return 0;
}

} // namespace

KvResult Type1DrvSetParam(uint32_t slot, void *param)
{
    if (!param)
        return KV_ERR_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    uint32_t word;
    memcpy(&word, static_cast<const uint8_t *>(param) + kParamValueAt, sizeof(word));
    // Only the low byte of the word reaches the card and the cache: 0x0105 is sent as 0x05. The
    // memcpy above makes no demand on the alignment of param.
    const uint8_t value = (uint8_t)word;
    Type1ConfirmOp op;
    op.kind = 13;
    op.askCountdown = false;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x908E); };
    rc = Type1RunConfirm(
        slot, op, nullptr, [&](BlkUiConfirmPayloadTag &) { return FatCmdSetParam(slot, value); }, nullptr,
        nullptr);
    // A write confirmed only after the wait did not pass through the command's
    // own cache update: the cache must not keep showing the old value.
    BlkFatDevInfoTag *info = rc == 0 ? FatDevInfoPeek(slot) : nullptr;
    if (info)
        info->u2TokenParam = (uint16_t)(KV_T1_PARAM_VALID | value);
    // The other processes keep the parameter in their own caches: the change
    // tells them to read it again.
    if (rc == 0 && ctx->pu1Cache)
        Type1PublishChange(ctx, 0x10);
    return rc;
}

KvResult Type1DrvSet2GSignTimeOut(uint32_t slot, uint32_t timeout)
{
    PFN_T1ConfirmParam confirmParam = Type1Hook<PFN_T1ConfirmParam>(17);
    if (!confirmParam)
        return KV_ERR_INVALID_DATA;
    uint32_t countdown = 0, display = 0;
    // Selector 4 is asked although the window's kind is 14; Type1HookGetKeyParam maps both to the
    // same profile pair.
    KvResult rc = confirmParam(slot, 4, &countdown, &display);
    if (rc != 0)
        return rc;
    PFN_T1Transmit transmit = Type1Hook<PFN_T1Transmit>(1);
    // This window shows the count-down in the deadline word until the token
    // waits; the count-down word stays 0.
    Type1ConfirmOp op;
    op.kind = 14;
    op.askCountdown = false;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x9087); };
    return Type1RunConfirm(
        slot, op,
        [&](BlkUiConfirmPayloadTag &p) {
            p.display = display;
            p.deadline = countdown;
        },
        [&](BlkUiConfirmPayloadTag &p) -> KvResult {
            // A missing transmit entry becomes the result of the card step rather than an early
            // return.
            if (!transmit)
                return KV_ERR_INVALID_DATA;
            // The time-out travels high byte first in 16 bits, so 300 is sent as 01 2C and
            // anything above 65535 loses its upper bits.
            const uint8_t cmd[9] = {
                0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, (uint8_t)(timeout >> 8), (uint8_t)timeout};
            KvResult r = transmit(slot, cmd, sizeof(cmd), nullptr, nullptr);
            // Once the token waits, the word changes from plain seconds to an absolute deadline; a
            // count-down of 0 stays 0.
            if (r == KV_T1_SW(0x9087) && countdown != 0)
                p.deadline = Type1Deadline(countdown);
            return r;
        },
        nullptr, nullptr);
}

KvResult Type1DrvGetProtectKeyInfo(uint32_t slot, uint16_t *info)
{
    if (!info)
        return KV_ERR_SLOT_PARAM;
    uint16_t version = 0, word1 = 0;
    uint8_t rest[14];
    uint32_t restLen = sizeof(rest);
    KvResult rc = FatCmdGetProtectKeyInfo(slot, &version, &word1, rest, &restLen);
    if (rc != 0)
        return rc;
    // The caller's array must hold KV_T1_PROTECT_INFO_WORDS words. It is written only on success,
    // and a short answer leaves the remaining words 0.
    memset(info, 0, KV_T1_PROTECT_INFO_WORDS * sizeof(uint16_t));
    info[0] = version;
    info[1] = word1;
    memcpy(info + 2, rest, restLen);
    return 0;
}

KvResult Type1DrvUpdateProtectKey(uint32_t slot, const void *key)
{
    if (!key)
        return KV_ERR_SLOT_PARAM;
    const BlkT1ProtectKeyTag *record = static_cast<const BlkT1ProtectKeyTag *>(key);
    // The length comes from the caller's record and must be checked before au1Key is read by it.
    if (record->u4KeyLen > sizeof(record->au1Key))
        return KV_ERR_SLOT_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (ctx->u4CustomerCode != kCustomerPlnk)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    BlkT1ProtectKeyTrailerTag trailer;
    // The trailer goes along only for a 24-byte key on a token whose attribute word is 0x200 or
    // higher; otherwise the command gets a null pointer and the trailer stays unset.
    const bool withTrailer = record->u4KeyLen == kProtectKeyWithTrailer && ctx->u2Attr0201 > 0x1FF;
    if (withTrailer && (rc = BuildTrailer(slot, &trailer)) != 0)
        return rc;

    Type1ConfirmOp op;
    op.kind = 6;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x9082) || Type1SwIn(r, 0x9090, 0x90AF); };
    return Type1RunConfirm(
        slot, op,
        [](BlkUiConfirmPayloadTag &p) {
            p.display = 0;
            p.operationValue = 10;
        },
        [&](BlkUiConfirmPayloadTag &p) {
            KvResult r = FatCmdUpdateProtectKey(slot, record->au1Key, record->u4KeyLen,
                                                withTrailer ? &trailer : nullptr);
            // The low four bits of the waiting status replace the initial 10 in the window: 0x9095
            // shows 5.
            if (r == KV_T1_SW(0x9082) || Type1SwIn(r, 0x9090, 0x90AF))
                p.operationValue = r & 0xF;
            return r;
        },
        nullptr, nullptr);
}
