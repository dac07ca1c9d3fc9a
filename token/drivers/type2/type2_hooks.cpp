// The hook block this system installs for the type-2 driver, its simple
// entries and the default-application description.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"
#include "kvslotdialog.h"

#include <algorithm>
#include <time.h>

using namespace kv::type2;

// The order is fixed, because KvHookEntry is asked by position with the size word as 0: 1 is the
// transmit entry, 10 the profile values, 11 the confirmation update and 12 the default
// application.
extern const BlkType2HookTag g_blkType2Hook = {
    sizeof(BlkType2HookTag),
    Type2HookTransmit,
    Type2HookReadDevInfo,
    Type2HookGetData,
    Type2HookCopyPin,
    Type2HookBuildVerifyPin,
    Type2HookBuildChangePin,
    Type2HookInitToken,
    nullptr, // the dialog trailer: none, the context carries an empty one
    Type2HookGetDrvVersion,
    Type2HookGetProfileParam,
    Type2HookPrepareConfirm,
    nullptr, // the default application: the built-in builder
};

namespace {

constexpr uint32_t kUserRetries = 6;
constexpr uint32_t kSoRetries = 14;
constexpr uint32_t kCreateRights = 17;
constexpr uint32_t kConfirmRequest = 0x10004;
constexpr uint32_t kUpdateRequest = 1;

// The items of an initialisation record of kind 3; NULL pointers take the defaults.
#pragma pack(push, 1)
struct InitItems {
    const char *label;
    const char *appName;
    const uint8_t *soPin;
    uint32_t soLen;
    uint32_t soRetries;
    const uint8_t *userPin;
    uint32_t userLen;
    uint32_t userRetries;
};
#pragma pack(pop)
// Three pointers, two words, a pointer and two words make 24 + 8 + 8 + 8 = 48 bytes, which holds
// only with 8-byte pointers. The items are copied byte by byte out of the record, so this layout
// must not shift.
static_assert(sizeof(InitItems) == 48, "initialisation items");

// The label an initialisation writes: the record's own in mode 0 when it
// names one (the caller would write it next), else the profile's.
void RecordLabel(const BlkInitTokenParamTag *param, uint32_t kind, const ProductProfile *profile,
                 char (&label)[KV_T2_LABEL_MAX + 1])
{
    const BlkInitTokenInPlaceTag *record = param && kind == 0 ? &param->blkInPlace : nullptr;
    // The record's label counts only if it is not empty, fits and has no NUL within its length.
    // Otherwise the profile's word is used.
    if (record && record->u4LabelLen > 0 && record->u4LabelLen <= KV_T2_LABEL_MAX &&
        !memchr(record->au1Label, 0, record->u4LabelLen)) {
        memcpy(label, record->au1Label, record->u4LabelLen);
        return;
    }
    // No terminator is written in either case: the caller passes a zeroed array, and at most all
    // but its last byte is filled.
    memcpy(label, profile->szDeviceWord, std::min(sizeof(profile->szDeviceWord), sizeof(label) - 1));
}

} // namespace

namespace kv {
namespace type2 {

const BlkDrvFunTag &Ops()
{
    // Built at the first call and constant afterwards; C++ runs this initialisation once even if
    // several threads arrive together.
    static const BlkDrvFunTag table = [] {
        BlkDrvFunTag t = {};
        t.u4Size = sizeof(t);
        t.u4Version = DRV_TABLE_VERSION;
        HookGetType2DrvFunList(&t);
        return t;
    }();
    return table;
}

KvResult BuildDefaultApp(uint32_t, uint8_t *out)
{
    if (!out)
        return KV_T2_ERR_ARG;
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    Type2DefaultApp d;
    memset(&d, 0, sizeof(d));
    FieldSet(d.name, sizeof(d.name), profile->szAppName);
    // The length is capped at 64 for this PIN and the SO PIN, so the copies stay within 64 bytes:
    // a profile length of 80 copies 64.
    d.userPinLen = profile->u4DefaultUserPinLen <= 64 ? profile->u4DefaultUserPinLen : 64;
    memcpy(d.userPin, profile->au1DefaultUserPin, d.userPinLen);
    d.userPinMin = profile->u4UserPinMinLen;
    d.userPinMax = profile->u4UserPinMaxLen;
    d.userRetries = kUserRetries;
    d.soPinLen = profile->u4DefaultSoPinLen <= 64 ? profile->u4DefaultSoPinLen : 64;
    memcpy(d.soPin, profile->au1DefaultSoPin, d.soPinLen);
    d.soPinMin = profile->u4SoPinMinLen;
    d.soPinMax = profile->u4SoPinMaxLen;
    d.soRetries = kSoRetries;
    d.rights = kCreateRights;
    memcpy(out, &d, sizeof(d));
    // The local copy holds both default PINs and is wiped once out has them.
    KvMemSafeClear(&d, sizeof(d));
    return 0;
}

KvResult DefaultApp(uint32_t slot, Type2DefaultApp *out)
{
    // The built-in block leaves entry 12 null, so BuildDefaultApp runs unless an installed block
    // brings its own builder. out is zeroed first, so fields a builder skips read as 0.
    auto hook = reinterpret_cast<PFN_Type2HookDefaultApp>(KvHookEntry(Type2HookBlock(), 12));
    memset(out, 0, sizeof(*out));
    KvResult rc = hook ? hook(slot, reinterpret_cast<uint8_t *>(out))
                       : BuildDefaultApp(slot, reinterpret_cast<uint8_t *>(out));
    // Whatever an outside builder wrote, the lengths stay within their fields;
    // a failed description leaves no PIN behind.
    out->name[sizeof(out->name) - 1] = 0;
    if (rc == 0 && (out->userPinLen > sizeof(out->userPin) || out->soPinLen > sizeof(out->soPin)))
        rc = KV_T2_ERR_ARG;
    if (rc != 0)
        KvMemSafeClear(out, sizeof(*out));
    return rc;
}

} // namespace type2
} // namespace kv

KvResult Type2HookTransmit(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp,
                           uint32_t *ioRespLen)
{
    // Type2SendSecure arrives here through entry 1 of the hook block; this is where the secure SM2
    // channel is chosen.
    return DevSlotTransmit(slot, kTransmitSecureSm2, apdu, len, resp, ioRespLen);
}

KvResult Type2HookReadDevInfo(uint32_t slot, uint8_t *buf, uint32_t *ioLen)
{
    Type2DevInfo info;
    KvResult rc = Type2CopyDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    // A serial number of full length has no closing NUL. If its last byte is set, all 32 bytes
    // count; otherwise it ends at the first NUL.
    uint32_t n = info.serial[31] ? 32 : uint32_t(strnlen(info.serial, 32));
    return KvGetReturnData(info.serial, n, buf, ioLen);
}

KvResult Type2HookGetData(uint32_t slot, uint32_t random, uint8_t *buf, uint32_t len)
{
    return Type2GetRandom(slot, random ? 1 : 0, buf, len);
}

KvResult Type2HookCopyPin(uint32_t, const uint8_t *pin, uint32_t len, uint8_t *buf, uint32_t *ioLen)
{
    return KvGetReturnData(pin, len, buf, ioLen);
}

KvResult Type2HookInitToken(uint32_t slot, BlkInitTokenParamTag *param)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    Type2DefaultApp d;
    if ((rc = DefaultApp(slot, &d)) != 0)
        return rc;
    // Zeroed items mean that every default applies; a null param takes this way as well, with kind
    // 0.
    InitItems items = {};
    uint32_t kind = 0;
    if (param)
        memcpy(&kind, param, sizeof(kind));
    // Only a record of kind 3 carries items, starting 8 bytes in. The pointers in them still
    // belong to the caller.
    if (kind == 3)
        memcpy(&items, reinterpret_cast<const uint8_t *>(param) + 8, sizeof(items));
    char label[KV_T2_LABEL_MAX + 1] = {};
    RecordLabel(param, kind, profile, label);
    if (!items.label)
        items.label = label;
    // Only what every program knows can be finished by another: the default
    // application with the default PINs; no PIN is kept on the card for it.
    const uint32_t labelLen = uint32_t(strnlen(items.label, 64));
    // A single item of the caller's own, or a label that is empty or too long for this way, leads
    // to the separate steps below.
    if (!items.appName && !items.soPin && !items.userPin && profile->u4FixedAppMode == 1 && labelLen > 0 &&
        labelLen <= Type2InitMarkedLabelMax()) {
        rc = Type2InitWhole(slot, d, items.label, labelLen);
        KvMemSafeClear(&d, sizeof(d));
        return rc;
    }
    if (!items.appName)
        items.appName = d.name;
    // PIN, length and retries are replaced together, so a default PIN never meets a foreign
    // length. These pointers lead into d, which therefore may be wiped only after DrvAppCreate.
    if (!items.soPin)
        items.soPin = d.soPin, items.soLen = d.soPinLen, items.soRetries = d.soRetries;
    if (!items.userPin)
        items.userPin = d.userPin, items.userLen = d.userPinLen, items.userRetries = d.userRetries;
    const BlkDrvFunTag &ops = Ops();
    rc = ops.DrvAppDelete(slot, items.appName);
    // 6A8B from the deletion counts like success, and the new application is created. Any other
    // error stops here, before the label or the application is written.
    if (rc == 0 || CardSw(rc) == 0x6A8B) {
        // The result is not looked at, so a label that cannot be written does not prevent the
        // application from being created.
        ops.DrvChangeLabel(slot, items.label, uint32_t(strnlen(items.label, 64)));
        uint32_t app = 0;
        rc = ops.DrvAppCreate(slot, items.appName, reinterpret_cast<const char *>(items.soPin), items.soLen,
                              items.soRetries, reinterpret_cast<const char *>(items.userPin), items.userLen,
                              items.userRetries, d.rights, &app);
    }
    KvMemSafeClear(&d, sizeof(d));
    return rc;
}

KvResult Type2HookGetDrvVersion(uint32_t, const char *, uint32_t *word1, uint32_t *word2)
{
    if (!word1 || !word2)
        return KV_T2_ERR_ARG;
    *word1 = 0;
    *word2 = 0x010103;
    return 0;
}

KvResult Type2HookGetProfileParam(uint32_t, uint32_t selector, uint32_t *word1, uint32_t *word2)
{
    if (!word1 || !word2)
        return KV_T2_ERR_ARG;
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    // 15 and 16 are the kinds RunConfirm passes for enrolling and verifying; it reads the first
    // word as the timeout in seconds and the second as the display word. Other selectors succeed
    // with two zeros.
    const uint32_t *pair = selector == 15   ? profile->blkType2Param15
                           : selector == 16 ? profile->blkType2Param16
                                            : nullptr;
    *word1 = pair ? pair[0] : 0;
    *word2 = pair ? pair[1] : 0;
    return 0;
}

KvResult Type2HookPrepareConfirm(uint32_t, uint32_t value, void *request)
{
    if (!request)
        return KV_T2_ERR_ARG;
    const tagBlkUiParam *in = static_cast<const tagBlkUiParam *>(request);
    uint32_t kind = in->payload.confirm.confirmKind;
    // Requests of another type are left alone and count as success. An update request is taken
    // only for the two fingerprint kinds.
    if (in->type != kConfirmRequest && !(in->type == kUpdateRequest && (kind == 15 || kind == 16)))
        return 0;
    tagBlkUiParam *copy = nullptr;
    // The changes go into a copy, so the caller's record keeps its own deadline and value.
    KvResult rc = KvMemAlloc(reinterpret_cast<void **>(&copy), in, sizeof(*copy));
    if (rc != 0)
        return rc;
    BlkUiConfirmPayloadTag &p = copy->payload.confirm;
    // The countdown starts again from now with each status: with countdownSeconds of 30 the window
    // gets another 30 seconds. As in RunConfirm, only the low 32 bits of the milliseconds are
    // kept.
    p.deadline = uint32_t((uint64_t(time(nullptr)) + p.countdownSeconds) * 1000u);
    p.operationValue = value;
    UiDlgUpdate(copy);
    KvMemFree(reinterpret_cast<void **>(&copy));
    return 0;
}
