// The token parameter and the dialog context a confirmation or PIN dialog of
// this token starts from.
#include "type1_profile.h"

#include <string.h>

namespace {

// The parameter record carries its value in the u32 at offset 8.
constexpr size_t kParamValueAt = 8;

} // namespace

KvResult Type1DrvGetParam(uint32_t slot, void *param)
{
    if (!param)
        return KV_ERR_PARAM;
    uint8_t value = 0;
    // An unreadable parameter reads as 1 (secure input on).
    uint32_t word = FatCmdGetParam(slot, &value) == 0 ? value : 1;
    memcpy(static_cast<uint8_t *>(param) + kParamValueAt, &word, sizeof(word));
    return 0;
}

KvResult Type1DrvGetUiContext(uint32_t slot, uint32_t app, uint32_t kind, BlkUiRequestCtxTag *ctx)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    if (rc != 0)
        return rc;
    if (!ctx)
        return KV_ERR_SLOT_PARAM;
    ProductProfile *profile = nullptr;
    if ((rc = Type1Profile(&profile)) != 0)
        return rc;
    if (!profile)
        return KV_ERR_INVALID_DATA;
    uint8_t param[12] = {0};
    if ((rc = Type1DrvGetParam(slot, param)) != 0)
        return rc;
    uint32_t secure = 0;
    memcpy(&secure, param + kParamValueAt, sizeof(secure));
    memset(ctx, 0, sizeof(*ctx));
    ctx->slotId = slot;
    // The product's PIN-dialog option, as the type-2 driver takes it: an
    // asynchronous dialog is watched and closed when its token goes. The
    // dialog-mode word only chooses how the dialog bridge starts.
    ctx->async = profile->u4PinDialogOption;
    ctx->secureInput = secure != 0 ? 1 : 0;
    ctx->trailerLength = sizeof(ctx->trailer);
    ctx->userMin = profile->u4UserPinMinLen;
    ctx->userMax = profile->u4UserPinMaxLen;
    ctx->adminMin = profile->u4SoPinMinLen;
    ctx->adminMax = profile->u4SoPinMaxLen;
    ctx->labelMin = profile->u4LabelMinLen;
    ctx->labelMax = profile->u4LabelMaxLen;
    PFN_T1DevInfoTlv build = Type1Hook<PFN_T1DevInfoTlv>(19);
    uint16_t len = ctx->trailerLength;
    if (!build || build(slot, app, kind, ctx->trailer, &len) != 0 || len > sizeof(ctx->trailer))
        len = 0;
    ctx->trailerLength = len;
    return 0;
}
