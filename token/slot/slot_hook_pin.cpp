// Entries of the Slot hook block that decide without a dialog: the PIN
// policy, the PIN-cache place, the signature length of a key, the sign
// defaults and the room-making hook of container creation.
#include "slot_pin.h"
#include "transport/devslot.h"

#include <string.h>

namespace {

// These entries of the Slot hook block answer from the product profile, the token information or
// their arguments alone, without asking a person. The policy and cache entries look the profile up
// on every call, while the signature length and the sign defaults depend only on what is passed
// in. SlotHookRefreshCnt is the one that deletes: it reaches the driver through the slot's context
// and removes containers once the token's table is full.
constexpr uint32_t kTokenType2 = 2;
constexpr uint32_t kAlgSm2 = 2;
constexpr uint32_t kCntListMax = 128;
constexpr uint32_t kCntInfoSize = 256; // the record is 132 bytes; room for a driver that writes more
constexpr uint32_t kCntSignBlockFlags = 76;
constexpr uint32_t kCntExchBlockFlags = 104;
constexpr uint32_t kCntCertPresent = 0x4;
constexpr uint32_t kCntDeleteAll = 0x33;
constexpr char kDefaultSm2UserId[] = "1234567812345678";

// Operation kind -> place of its triple in the profile (-1: none).
int PolicyIndex(uint32_t operation)
{
    switch (operation) {
    // Operations 0 and 3 share triple 3, and operation 6 takes triple 0, so an operation number
    // must not be used as an index itself.
    case 0:
    case 3:
        return 3;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 4;
    case 5:
        return 5;
    case 6:
        return 0;
    case 8:
        return 6;
    // Operation 7 has no triple either, but SlotHookGetPinPolicy answers it before it asks for an
    // index.
    default:
        return -1;
    }
}

} // namespace

// Without a profile or readable token information the result is still KV_OK and the outputs stay
// untouched, so a caller has to preset them.
KvResult SlotHookGetPinPolicy(uint32_t slot, uint32_t operation, uint32_t *requirement, uint32_t *feature,
                              uint32_t *third)
{
    ProductProfile *profile = SlotProfile();
    if (!profile)
        return KV_OK;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    if (SlotGetTokenInfo(slot, &info) != KV_OK)
        return KV_OK;
    if (operation == 7) {
        if (requirement)
            *requirement = 1;
        if (feature)
            *feature = 0;
        if (third)
            *third = 0;
        return KV_OK;
    }
    int index = PolicyIndex(operation);
    // Only the third output is cleared here; requirement and feature keep the caller's values.
    if (index < 0) {
        if (third)
            *third = 0;
        return KV_OK;
    }
    const BlkPinPolicyTag &policy = profile->blkPinPolicy[index];
    uint32_t need = policy.u4Value;
    // On a type 2 token a profile value of 0 is raised to 1 for these three operations: operation
    // 5 then reports 1, while operation 2 still reports 0.
    if (need == 0 && info.u4TokenType == kTokenType2 && (operation == 1 || operation == 5 || operation == 6))
        need = 1;
    if (requirement)
        *requirement = need;
    if (feature)
        *feature = policy.u4Enable;
    // Operations 0 and 3 read the same triple but part here: 0 reports 1 whatever the profile
    // says, 3 reports the stored value.
    if (third)
        *third = operation == 0 ? 1 : policy.u4Third;
    return KV_OK;
}

KvResult SlotHookGetCachePlace(uint32_t, uint32_t kind, uint32_t *place)
{
    ProductProfile *profile = SlotProfile();
    if (!profile)
        return KV_ERR_SLOT_PROFILE;
    if (place)
        *place = kind == kPinUser ? profile->u4PinCacheMode : 0;
    return KV_OK;
}

KvResult SlotHookKeyBytes(uint32_t, uint32_t alg, uint32_t bits, uint32_t, uint32_t *out)
{
    // An SM2 signature is two numbers of the key's length: 256 bits give 256 / 8 * 2 = 64 bytes,
    // where a 2048-bit RSA key gives 256.
    if (out)
        *out = alg == kAlgSm2 ? bits / 8 * 2 : bits / 8;
    return KV_OK;
}

KvResult SlotHookSignParamDefaults(uint32_t, uint32_t hashAlg, const uint8_t *message, uint32_t len,
                                   SlotSignParam *out)
{
    if (!out)
        return KV_OK;
    memset(out, 0, sizeof(*out));
    out->u4HashAlg = hashAlg;
    // The pointer is stored, not the bytes, so the message has to outlive the use of this record.
    out->pu1Message = message;
    out->u4MessageLen = len;
    out->u4DataType = 1;
    out->u4CharSet = 0xFFFFFFFFu;
    out->u4HashedLen = len;
    out->u4UseZ = 1;
    // The terminating zero is left out: the array has 17 bytes, 16 are copied and 16 is the
    // length.
    memcpy(out->au1UserId, kDefaultSm2UserId, sizeof(kDefaultSm2UserId) - 1);
    out->u4UserIdLen = sizeof(kDefaultSm2UserId) - 1;
    return KV_OK;
}

KvResult SlotHookRefreshCnt(uint32_t app, const char *)
{
    uint32_t slot = SlotHandleSlot(app), appIndex = SlotHandleApp(app);
    void *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    KvResult rc = DevSlotGetProp(slot, KV_SLOT_PROP_CONTEXT, &buffer, &size);
    if (rc != KV_OK)
        return rc;
    if (!buffer || size < sizeof(BlkSlotCtxTag))
        return KV_ERR_SLOT_BAD_SLOT;
    auto ctx = static_cast<BlkSlotCtxTag *>(buffer);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    rc = SLOT_DRV(ctx, DrvGetTokenInfo, &info);
    if (rc != KV_OK)
        return rc;
    if (info.u4MaxContainers == 0xFFFFFFFFu)
        return KV_OK;
    uint32_t indexes[kCntListMax] = {}, count = kCntListMax;
    rc = SLOT_DRV(ctx, DrvCntList, appIndex, indexes, &count);
    if (rc != KV_OK)
        return rc;
    if (count > kCntListMax)
        count = kCntListMax;
    // With a maximum of 8, seven containers return here and eight go on. A maximum above 128
    // always returns, because count is capped at kCntListMax.
    if (count == 0 || count < info.u4MaxContainers)
        return KV_OK;
    // The table is full: containers without a certificate make room.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t record[kCntInfoSize] = {};
        rc = SLOT_DRV(ctx, DrvCntGetInfo, appIndex, indexes[i], static_cast<void *>(record));
        if (rc != KV_OK)
            return rc;
        uint32_t signFlags = 0, exchFlags = 0;
        memcpy(&signFlags, record + kCntSignBlockFlags, sizeof(signFlags));
        memcpy(&exchFlags, record + kCntExchBlockFlags, sizeof(exchFlags));
        // The flag in either block keeps the container.
        if ((signFlags | exchFlags) & kCntCertPresent)
            continue;
        // The loop does not stop at the first free place: each listed container without the flag
        // goes. After a failure the earlier deletions stand.
        rc = SLOT_DRV(ctx, DrvCntDelete, appIndex, indexes[i], kCntDeleteAll);
        if (rc != KV_OK)
            return rc;
    }
    return KV_OK;
}
