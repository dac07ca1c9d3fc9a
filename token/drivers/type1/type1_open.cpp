// Opening a type-1 token: the driver context with its mounted volume, the
// leading block and device record the Slot layer keeps, and the driver
// operations the hook block reads through its sources.
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kLeadingBlock = 16;
constexpr uint32_t kLabelAt = 4;
constexpr uint32_t kLabelLenAt = 36;
constexpr uint32_t kLabelMax = 32;

template <typename T> uint32_t Bounded(uint32_t len, const T &field)
{
    return len < sizeof(field) ? len : (uint32_t)sizeof(field);
}

// The token label of the token record (caller-buffer convention).
KvResult GetLabel(uint32_t slot, char *label, uint32_t *len)
{
    if (!len)
        return KV_ERR_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *record = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0 || (rc = Type1LoadTokenRecord(ctx, &record)) != 0)
        return rc;
    uint32_t n = record[kLabelLenAt] < kLabelMax ? record[kLabelLenAt] : kLabelMax;
    return KvGetReturnData(record + kLabelAt, n, label, len);
}

const BlkT1DrvSourcesTag g_driverSources = {GetLabel, Type1DrvGetPinInfo, Type1DrvGetUiContext};

} // namespace

KvResult Type1DrvOpen(uint32_t slot, uint8_t *identity, uint8_t *devInfo)
{
    if (!identity || !devInfo)
        return KV_ERR_SLOT_PARAM;
    KvResult rc = ZuzEvaroOpen(slot);
    if (rc != 0)
        return rc;
    memset(identity, 0, kLeadingBlock);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if ((rc = Type1GetCtx(slot, &ctx)) != 0)
        return rc;
    // A select another process made before this open may not match what the
    // card has selected now: every process selects again.
    ZuzEvaroCache(ctx)->u2SelectedEf = 0;
    memcpy(identity, ctx->pu1Cache, kLeadingBlock);

    BlkSlotDevInfoTag rec;
    memset(&rec, 0, sizeof(rec));
    rec.u4DriverWord1 = ctx->u2Attr0201;
    rec.u4SerialLen = Bounded(ctx->u4SerialLen, rec.au1Serial);
    memcpy(rec.au1Serial, ctx->au1Serial, rec.u4SerialLen);
    rec.u4DevIdLen = Bounded(ctx->u4IdentLen, ctx->au1Ident);
    memcpy(rec.au1DevId, ctx->au1Ident, rec.u4DevIdLen);
    rec.u4DriverWord2 = ctx->au4DevWords[5];
    memcpy(devInfo, &rec, sizeof(rec));

    // The hook entries that show the label, the PIN information or a dialog
    // reach this driver's operations from now on.
    Type1SetDrvSources(&g_driverSources);
    return 0;
}
