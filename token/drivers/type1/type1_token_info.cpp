// The token information record of a type-1 token: label, serial text,
// PIN lengths and tries, space of both volume areas, token flags and, in the
// version-2 form, the maker texts, versions and capability words.
#include "kv_build_settings.h"
#include "type1_profile.h"
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kPropDevName = 3;
// Byte offsets into the token record. The 32 label bytes from 4 end where their length byte
// stands, at 36.
constexpr uint32_t kLabelAt = 4;
constexpr uint32_t kLabelLenAt = 36;
constexpr uint32_t kLabelMax = 32;
constexpr uint32_t kFlagsAt = 44;
constexpr uint32_t kMaxPinAt = 52;
constexpr uint32_t kMinPinAt = 53;
constexpr uint32_t kSerialTextMax = 32;
constexpr uint16_t kProtectedPathPid = 0xD022;

constexpr uint32_t kTokenInitialised = 0x400;
constexpr uint32_t kUserPinToChange = 0x80000;
constexpr uint32_t kNotActivated = 0x10000000;
constexpr uint32_t kProtectedPath = 0x100;

// The profile's device-authentication cipher: the id without its low byte
// gives the algorithm bits, the low byte the mode bits.
KvResult DevAuthBits(uint32_t algId, uint32_t *bits)
{
    static const BlkIdValueTag kAlgs[] = {
        {1024, 0x40000},
        {256, 0x20000},
        {512, 0x10000},
        {0x80000100, 0x100},
        {0x80000200, 0x200},
        {0x80000400, 0x400},
        {KV_ID_NOT_FOUND, KV_ID_NOT_FOUND},
    };
    static const BlkIdValueTag kModes[] = {
        {0x01, 0}, {0x02, 0x1}, {0x10, 0x4}, {KV_ID_NOT_FOUND, KV_ID_NOT_FOUND}};
    // An id of 0x402 splits into 0x400, which gives 0x40000, and 0x02, which gives 0x1, so the
    // result is 0x40001.
    const uint32_t alg = KvFindValueViaId(algId & ~0xFFu, kAlgs);
    const uint32_t mode = KvFindValueViaId(algId & 0xFFu, kModes);
    // The algorithm is judged first, so an id with both parts unknown gets this code. *bits is
    // written only when both parts are known.
    if (alg == KV_ID_NOT_FOUND)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    if (mode == KV_ID_NOT_FOUND)
        return 0x0A000003u;
    *bits = alg | mode;
    return 0;
}

// Returns the length and writes no terminator; a text that fills the whole room is copied in full,
// so out must hold room bytes.
uint32_t CopyText(const char *text, size_t room, uint8_t *out)
{
    uint32_t n = (uint32_t)strnlen(text, room);
    memcpy(out, text, n);
    return n;
}

} // namespace

KvResult Type1DrvGetTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    if (!info)
        return KV_ERR_SLOT_PARAM;
    // 588 asks for the version-2 record; 392 up to 587 get the version-0
    // form; a smaller record cannot hold either and is left untouched.
    const uint32_t asked = info->u4Size;
    if (asked < KV_TOKEN_INFO_V0_SIZE)
        return KV_ERR_SLOT_PARAM;
    // Only the exact size selects the version-2 form; a larger one falls back to version 0 as
    // well.
    const bool whole = asked == KV_TOKEN_INFO_SIZE;

    BlkZuzEvaroCtxTag *ctx = nullptr;
    ProductProfile *profile = nullptr;
    void *attrRecord = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0 || (rc = Type1Profile(&profile)) != 0)
        return rc;
    if (!profile)
        return KV_ERR_INVALID_DATA;
    if ((rc = SlotGetDrvAttr(slot, &attrRecord)) != 0)
        return rc;
    if (!attrRecord)
        return KV_ERR_INVALID_DATA;
    const BlkT1DrvAttrTag *attr = static_cast<const BlkT1DrvAttrTag *>(attrRecord);
    // The answer is built here and copied out in the last step, so every earlier return, including
    // the successful ones for a token without a volume or record, leaves the caller's record as it
    // was.
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    if ((rc = DevAuthBits(profile->u4DevAuthAlgId, &t.u4DevAuthAlg)) != 0)
        return rc;

    // Without a mounted volume, or a token record on it, there is nothing to
    // report; a record the card did not give is a failure, not an empty token.
    uint8_t *record = nullptr;
    // The cache pointer is tested first because the flags are read through it.
    if (!ctx->pu1Cache || !ctx->pu1Table || !(ZuzEvaroCache(ctx)->u4Flags & KV_T1_CACHE_MOUNTED))
        return 0;
    if ((rc = Type1LoadTokenRecord(ctx, &record)) != 0)
        return rc == KV_ERR_T1_NOT_FOUND ? 0 : rc;
    BlkZuzEvaroCacheTag *cache = ZuzEvaroCache(ctx);
    BlkFatDevInfoTag *dev = FatDevInfoPeek(slot);
    if (!dev)
        return KV_ERR_INVALID_DATA;

    t.u4Size = KV_TOKEN_INFO_SIZE;
    t.u4Version = 2;
    // The length byte comes from the record and can be up to 255, so it is capped before it sizes
    // the copy: 40 becomes 32.
    t.u4LabelLen = record[kLabelLenAt] < kLabelMax ? record[kLabelLenAt] : kLabelMax;
    memcpy(t.au1Label, record + kLabelAt, t.u4LabelLen);
    if (profile->u4TokenInfoFlag == 0) {
        char text[2 * kSerialTextMax + 1];
        // Each serial byte becomes two hex digits, so at most 16 bytes are converted to fit the
        // 32-character field.
        uint32_t n = ctx->u4SerialLen < kSerialTextMax / 2 ? ctx->u4SerialLen : kSerialTextMax / 2;
        uint32_t len = KvHex2AscNoZeroLeading(ctx->au1Serial, n, text);
        t.u4SerialLen = len < kSerialTextMax ? len : kSerialTextMax;
        memcpy(t.au1Serial, text, t.u4SerialLen);
    } else {
        t.u4SerialLen = ctx->u4IdentLen < kSerialTextMax ? ctx->u4IdentLen : kSerialTextMax;
        memcpy(t.au1Serial, ctx->au1Ident, t.u4SerialLen);
    }
    // Byte 1 goes highest, then byte 2, then byte 0: bytes 3, 1, 2 give 0x010203.
    t.u4CosVersion =
        (uint32_t)dev->au1DevBytes[1] << 16 | (uint32_t)dev->au1DevBytes[2] << 8 | dev->au1DevBytes[0];
    t.u4MinPinLen = record[kMinPinAt];
    t.u4MaxPinLen = record[kMaxPinAt];
    uint32_t isDefault = 0;
    if ((rc = Type1DrvGetPinInfo(slot, 0, 1, &t.u4MaxPinTries, &t.u4PinTriesLeft, &isDefault)) != 0)
        return rc;
    t.u4TotalSpace = dev->u4DevWord2;
    const BlkT1VolGeomTag &g = ctx->blkGeom;
    if ((rc = FatVolFreeSpace(ctx, &t.u4FreePublicMem, &t.u4FreePrivateMem)) != 0)
        return rc;
    t.u4FreeSpace = t.u4FreePublicMem + t.u4FreePrivateMem;
    // The public total adds the units to area 1's blocks: 100 blocks of 512 and 8 units of 1024
    // give 59392. The private total is area 2's blocks alone.
    t.u4TotalPublicMem = g.u4Blocks1 * g.u4BlockSize + g.u4Units * g.u4UnitSize;
    t.u4TotalPrivateMem = g.u4Blocks2 * g.u4BlockSize;
    t.u4MaxContainers = record[KV_T1_REC_COUNT_AT];

    uint32_t flags;
    // Copied bytewise because the record is a plain byte array with no alignment promised for a
    // 32-bit read.
    memcpy(&flags, record + kFlagsAt, sizeof(flags));
    flags |= kTokenInitialised;
    // From 0x200 on, or for these two customers, the PIN query's isDefault decides the bit both
    // ways, overriding the record; for other tokens the record's stored bit stands.
    if (ctx->u2Attr0201 > 0x1FF || ctx->u4CustomerCode == kCustomerWqde ||
        ctx->u4CustomerCode == kCustomerHmr)
        flags = isDefault ? flags | kUserPinToChange : flags & ~kUserPinToChange;
    if (cache->u4Flags & KV_T1_CACHE_KIND4)
        flags |= kNotActivated;
    if ((rc = FatCmdGetUsbIds(slot, &t.u2Vid, &t.u2Pid)) != 0)
        return rc;
    if (t.u2Vid == (uint16_t)(KV_MAKER_VENDOR_ID) && t.u2Pid == kProtectedPathPid)
        flags |= kProtectedPath;
    t.u4Flags = flags;
    uint32_t nameSize = sizeof(t.szDevName);
    if ((rc = DevSlotGetProp(slot, kPropDevName, t.szDevName, &nameSize)) != 0)
        return rc;
    // Ends the name even when the property fills the whole field, at the cost of its last byte.
    t.szDevName[sizeof(t.szDevName) - 1] = 0;

    t.u4FirstAppExists = 1;
    t.u4ManufacturerLen = CopyText(profile->szCompanyName, sizeof(profile->szCompanyName), t.au1Manufacturer);
    t.u4IssuerLen = CopyText(profile->szCaName, sizeof(profile->szCaName), t.au1Issuer);
    t.u4HwVersion = t.u4FwVersion = ctx->u2Attr0201;
    t.u4SymmCaps = 0x73605;
    t.u4AsymCaps = 15;
    t.u4HashCaps = 38;
    t.u4MaxEccInput = 0x797;
    t.u4MaxBlock = 0x80000000u;
    t.u4PinEntry = attr->u4ChangeEntry == 5 ? 4 : 1;
    t.u4DevKind = attr->u4ConfirmWord == 0 ? 3 : 2;
    const uint8_t slots = reinterpret_cast<const BlkFatVolHeaderTag *>(ctx->pu1Header)->blkCerts.u1Slots;
    // A header with zero certificate slots is reported as 0xFFFFFFFF, not as 0.
    t.u4CertSlots = slots ? slots : 0xFFFFFFFFu;
    t.u4Type2Word = 0xFFFFFFFFu;
    t.u4TokenType = cache->u4TokenType;

    // The version-0 form is the leading part of the same structure, so only the size and version
    // words change before the shorter copy.
    if (!whole) {
        t.u4Size = KV_TOKEN_INFO_V0_SIZE;
        t.u4Version = 0;
    }
    memcpy(info, &t, whole ? KV_TOKEN_INFO_SIZE : KV_TOKEN_INFO_V0_SIZE);
    return 0;
}
