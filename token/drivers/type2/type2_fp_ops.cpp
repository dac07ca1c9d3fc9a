// Fingerprint operations (PIN types 6 user and 7 SO) and the confirmation on
// the token: a window shows while the token waits for a finger, and a step
// asks the token for its state until the finger was read, the user cancelled
// or the token gave up.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"
#include "kvslotdialog.h"

#include <time.h>

using namespace kv::type2;

namespace {

constexpr uint32_t kVerifyKind = 16;
constexpr uint32_t kEnrolKind = 15;
constexpr uint32_t kUiConfirmRequest = 4;
constexpr uint32_t kFingers = 10;
constexpr uint32_t kAliasField = 17;
constexpr uint32_t kCachedValueLen = 24;
constexpr uint32_t kAttrConfirmWordAt = 272;
// In the codes starting with E061 the low half is the status word of the token: 0xE06190F0 carries
// 90F0. The E060 codes come from this side.
constexpr KvResult kWaiting = 0xE06190F0u;
constexpr KvResult kTokenTimeOut = 0xE0616FF9u;
constexpr KvResult kTokenCancel = 0xE0616FF8u;
constexpr KvResult kTokenCancelled = 0xE0616FFAu;
constexpr KvResult kTimedOut = 0xE0603008u;
constexpr KvResult kCancelled = 0xE0603007u;
constexpr KvResult kNoWindow = 0xE060300Au;
constexpr KvResult kNoMatch = 0xE06163CFu;
constexpr KvResult kBlocked = 0xE06163C0u;
constexpr KvResult kBlockedCard = 0xE0616983u;
constexpr uint32_t kRetryPauseMs = 300;

// Matches each status word 90xx, including the 90F0 of kWaiting, so Step has to test kWaiting
// first.
bool Progress(KvResult rc) { return (rc & 0xFFFFFF00u) == 0xE0619000u; }
// Matches 63C0 to 63CF, and so both kBlocked and kNoMatch.
bool WrongFinger(KvResult rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; }

// The window, the payload it shows and what the steps found.
struct Confirm {
    uint32_t slot = 0;
    // Set when the window opens and valid until RunConfirm closes it; UpdateWithStatus does
    // nothing while it is null.
    tagBlkUiParam *record = nullptr;
    BlkUiConfirmPayloadTag payload;
    uint32_t timeout = 0;
    uint32_t triesLeft = 0;
    Answer last; // the token's last successful answer
};

// Copies the word in host byte order; the offset need not be aligned.
void PutWord(BlkUiConfirmPayloadTag &p, uint32_t at, uint32_t v) { memcpy(p.operationData + at, &v, 4); }

void Pause(uint32_t ms)
{
    // nanosleep wants less than a full second in the second field: 300 ms become 0 s and 300000000
    // ns, 1500 ms become 1 s and 500000000 ns.
    struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

void UpdateWithStatus(Confirm *c, uint32_t status)
{
    // The result of the hook is dropped, so a window that cannot be redrawn does not end the wait
    // for the finger.
    auto prepare = reinterpret_cast<PFN_Type2HookPrepareConfirm>(KvHookEntry(Type2HookBlock(), 11));
    if (prepare && c->record)
        prepare(c->slot, status, c->record);
}

// One round: the token's confirmation state through the secure path.
uint32_t Step(uint32_t slot, tagBlkUiParam *, void *data, uint32_t *, uint32_t *again)
{
    // A round that settles nothing returns 0 with *again set to 1. It is cleared beforehand, so
    // every other exit ends the wait, with 0 for success or with an error.
    Confirm *c = static_cast<Confirm *>(data);
    static const uint8_t kQuery[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    *again = 0;
    Answer a;
    a.len = sizeof(a.data);
    KvResult rc = Type2SendSecure(slot, 0, 0, kQuery, sizeof(kQuery), a.data, &a.len);
    // A reported length above the buffer becomes an error before any answer byte is looked at.
    if (rc == 0 && a.len > sizeof(a.data))
        rc = KV_T2_ERR_ANSWER;
    if (rc == 0 && a.len > 0 && a.data[0] != 0) {
        // A finger that did not match: the next two bytes are the tries left.
        c->triesLeft = a.len >= 3 ? uint32_t(a.data[1] << 8 | a.data[2]) : 0;
        // The bytes 01 00 03 give three tries left and kNoMatch. With no tries left, or an answer
        // too short to hold the count, the result is kBlocked.
        rc = c->triesLeft == 0 ? kBlocked : kNoMatch;
    } else if (rc == 0) {
        // DrvFpVerify takes the value to be cached from this copy and wipes it afterwards.
        c->last = a;
        return 0;
    }
    // Nothing has changed on the token, so the window is left alone. Below the Progress test this
    // case would be redrawn in every round.
    if (rc == kWaiting) {
        *again = 1;
        return 0;
    }
    if (rc == kTokenTimeOut)
        return kTimedOut;
    if (Progress(rc)) {
        UpdateWithStatus(c, rc & 0xFF);
        *again = 1;
        return 0;
    }
    // The pause keeps the message for the wrong finger visible for a moment, since the window
    // closes once this step has returned its error.
    if (rc == kNoMatch) {
        UpdateWithStatus(c, rc & 0xFF);
        Pause(kRetryPauseMs);
        return kNoMatch;
    }
    // kBlocked passes through unchanged; DrvFpVerify needs exactly this code to set its stored
    // tries to zero.
    if (WrongFinger(rc))
        return rc;
    // All remaining failures end as cancelled, the token's own cancel words and a failed
    // transmission alike.
    return kCancelled;
}

void CancelStep(uint32_t slot) { Type2CmdFpEnrolStatus(slot); }

// Shows the window, sends the command and, while the token waits for a
// finger, runs the steps; the window is closed in every case.
template <typename Send>
KvResult RunConfirm(uint32_t slot, uint32_t app, uint32_t kind, uint32_t triesLeft, uint32_t attempt,
                    Confirm *c, Send send)
{
    // The profile hook supplies the timeout and the display word for this kind. Without the hook
    // no window opens and no command is sent.
    auto param = reinterpret_cast<PFN_Type2HookGetProfileParam>(KvHookEntry(Type2HookBlock(), 10));
    if (!param)
        return KV_ERR_INVALID_DATA;
    uint32_t second = 0;
    KvResult rc = param(slot, kind, &c->timeout, &second);
    if (rc != 0)
        return rc;
    c->slot = slot;
    c->triesLeft = triesLeft;
    // DrvFpVerify uses one Confirm for several attempts, so the payload of the attempt before is
    // cleared here.
    memset(&c->payload, 0, sizeof(c->payload));
    c->payload.confirmKind = kind;
    c->payload.display = second;
    PutWord(c->payload, 0, triesLeft);
    PutWord(c->payload, 4, attempt);
    uint8_t *attr = nullptr;
    uint32_t size = sizeof(attr);
    // The word is optional and stays 0 if the property is missing. size starts as that of a
    // pointer, so the test for 276 bytes passes only when the call has put the size of the block
    // there.
    if (DevSlotGetProp(slot, KV_T2_PROP_ATTR, &attr, &size) == 0 && attr && size >= kAttrConfirmWordAt + 4)
        memcpy(&c->payload.confirmWord, attr + kAttrConfirmWordAt, 4);
    c->payload.countdownSeconds = c->timeout;
    BlkUiRequestCtxTag ui;
    if ((rc = DrvGetUiContext(slot, app, kUiConfirmRequest, &ui)) != 0)
        return rc;
    c->record = nullptr;
    if (UiDlgStartConfirm(&ui, &c->payload, &c->record) != 0)
        return kNoWindow;
    // The window is already open when the command goes out. Its result decides whether there is a
    // wait at all.
    rc = send(c->timeout);
    // The milliseconds are computed in 64 bits and cut to the low 32, so the deadline wraps about
    // every 49.7 days. With a timeout of 0 it stays 0.
    if (c->timeout != 0)
        c->payload.deadline = uint32_t((uint64_t(time(nullptr)) + c->timeout) * 1000u);
    uint16_t sw = uint16_t(rc);
    // The token is waiting for a finger if it answers 90E0 to 90E9, or up to 90EA when enrolling.
    // 0xE06190E3 starts the steps with 90E3; plain success or another error skips them and is
    // returned as it is.
    bool waiting = (rc & 0xFFFF0000u) == KV_ERR_CARD_SW_BASE && sw >= 0x90E0 &&
                   sw <= (kind == kEnrolKind ? 0x90EA : 0x90E9);
    if (waiting) {
        c->payload.operationValue = sw;
        PutWord(c->payload, 0, triesLeft);
        PutWord(c->payload, 4, attempt);
        UiDlgUpdateConfirm(c->record, &c->payload);
        uint32_t len = 0;
        // From here on the outcome of the steps replaces the waiting status of the command.
        rc = UiDlgRunSteps(slot, c->record, Step, CancelStep, c, &len);
    }
    if (c->record)
        UiDlgClose(&c->record);
    return rc;
}

struct Fp {
    // Both pointers are filled in by BeginApp and are not freed in this file.
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *rec = nullptr;
    uint8_t who = 0; // 1 user, 0 SO
    bool user() const { return who == 1; }
};

KvResult FpBegin(uint32_t slot, uint32_t app, uint32_t pinType, Fp *fp)
{
    // The application is opened before the PIN type is looked at, so an error from BeginApp is
    // reported first.
    KvResult rc = BeginApp(slot, app, &fp->ctx, nullptr, &fp->rec);
    if (rc != 0)
        return rc;
    if (pinType != 6 && pinType != 7)
        return KV_T2_ERR_ARG;
    fp->who = pinType == 6 ? 1 : 0;
    return 0;
}

void DropFpInfo(Fp &fp)
{
    // All ones is a marker and not a set of flags. Clearing a bit would turn it into an ordinary
    // state, so it is left alone.
    if (fp.rec->state != 0xFFFFFFFFu)
        fp.rec->state &= ~KV_T2_APP_FP_INFO;
    Type2FpForget(fp.ctx, fp.rec->name);
}

KvResult FpList(uint32_t slot, uint32_t app, uint32_t pinType, Fp *fp, Type2FpRecord *list)
{
    KvResult rc = FpBegin(slot, app, pinType, fp);
    if (rc == 0)
        rc = Type2FpListGet(fp->ctx, fp->rec, fp->who, list);
    // The callers index by this count without a check of their own, and the fixed record of
    // DrvFpEnumAlias has room for ten entries.
    if (rc == 0 && list->count > kFingers)
        rc = KV_T2_ERR_SIG_SMALL;
    return rc;
}

} // namespace

namespace kv {
namespace type2 {

KvResult DrvFpEnum(uint32_t slot, uint32_t app, uint32_t pinType, uint8_t *map, uint32_t *len)
{
    Fp fp;
    Type2FpRecord list;
    KvResult rc = FpList(slot, app, pinType, &fp, &list);
    if (rc != 0)
        return rc;
    if (!len)
        return KV_T2_ERR_ARG;
    // With three fingers and *len of 2, the caller gets 3 back together with the error. A null map
    // serves to ask for the size; it is accepted as success only when the list is empty.
    if (*len < list.count || (!map && list.count)) {
        *len = list.count;
        return KV_T2_ERR_SIG_SMALL;
    }
    for (uint32_t i = 0; i < list.count; ++i)
        map[i] = list.entries[i].id;
    *len = list.count;
    return 0;
}

KvResult DrvFpGetAlias(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t index, char *alias,
                       uint32_t *len)
{
    Fp fp;
    KvResult rc = FpBegin(slot, app, pinType, &fp);
    if (rc != 0)
        return rc;
    if (index >= kFingers)
        return KV_T2_ERR_NOT_OPEN;
    Type2FpRecord list;
    if ((rc = FpList(slot, app, pinType, &fp, &list)) != 0)
        return rc;
    for (uint32_t i = 0; i < list.count; ++i) {
        const Type2FpEntry &e = list.entries[i];
        // An alias may fill its field without a closing NUL, so the field size bounds the search.
        // A finger with an empty alias ends in the same error as an unknown one.
        uint32_t n = uint32_t(strnlen(reinterpret_cast<const char *>(e.alias), sizeof(e.alias)));
        if (e.id == index && n > 0)
            return KvGetReturnData(e.alias, n, alias, len);
    }
    return KV_T2_ERR_NOT_OPEN;
}

KvResult DrvFpEnumAlias(uint32_t slot, uint32_t app, uint32_t pinType, void *aliases)
{
    Fp fp;
    Type2FpRecord list;
    KvResult rc = FpList(slot, app, pinType, &fp, &list);
    if (rc != 0)
        return rc;
    if (!aliases)
        return KV_T2_ERR_ARG;
    // 233 bytes: size word at 4, PIN type at 8, count at 12, entries of 22 bytes from 17.
    uint8_t out[233] = {};
    uint32_t size = sizeof(out);
    memcpy(out + 4, &size, 4);
    memcpy(out + 8, &pinType, 4);
    // At most ten, so one byte holds the count and the rest of its word stays zero.
    out[12] = list.count;
    for (uint32_t i = 0; i < list.count; ++i) {
        // Entries lie 22 bytes apart, but the last one needs only 18. For i = 9 it starts at 215,
        // its alias ends at 231 and its NUL is byte 232, the last of the 233.
        uint8_t *e = out + 17 + 22 * i;
        e[0] = list.entries[i].id;
        memcpy(e + 1, list.entries[i].alias, sizeof(list.entries[i].alias)); // the 17th byte stays NUL
    }
    // aliases comes without a length, so the caller must provide the full 233 bytes.
    memcpy(aliases, out, sizeof(out));
    return 0;
}

KvResult DrvFpRegister(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t finger, uint32_t index,
                       const char *alias)
{
    ProductProfile *profile = nullptr;
    Fp fp;
    KvResult rc = Profile(&profile);
    if (rc != 0 || (rc = FpBegin(slot, app, pinType, &fp)) != 0)
        return rc;
    // A longer alias is cut to 16 bytes and a null one becomes empty, so the name always passes
    // the length check of Type2CmdFpEnrol.
    char name[17] = {};
    if (alias)
        memcpy(name, alias, strnlen(alias, 16));
    Confirm c;
    // The timeout of the window also goes to the token as valueB. A nonzero index selects the
    // longer form of the command and is sent as its last word.
    rc = RunConfirm(slot, app, kEnrolKind, 0, 1, &c, [&](uint32_t timeout) {
        return Type2CmdFpEnrol(slot, uint16_t(fp.rec->appId), fp.who, uint8_t(finger), name,
                               uint16_t(profile->u4Type2WordA), uint16_t(timeout), index != 0,
                               uint16_t(index));
    });
    // The finger list and the tries kept for this application date from before the enrolment, so
    // they must be read again.
    if (rc == 0 && fp.user())
        DropFpInfo(fp);
    return rc;
}

KvResult DrvFpUnregister(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t index)
{
    Fp fp;
    KvResult rc = FpBegin(slot, app, pinType, &fp);
    // The index is cut to a byte, and 0xFF reaches the form of the command without an index.
    if (rc != 0 || (rc = Type2CmdFpDelete(slot, uint16_t(fp.rec->appId), fp.who, uint8_t(index))) != 0)
        return rc;
    if (fp.user()) {
        // Besides the stored list the cached PIN goes too, as it may rest on the finger just
        // deleted.
        DropFpInfo(fp);
        DrvCachePinClr(slot, app, 6);
    }
    return 0;
}

KvResult DrvFpSetString(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t, const char *text)
{
    Fp fp;
    KvResult rc = FpBegin(slot, app, pinType, &fp);
    if (rc != 0 || (rc = Type2CmdFpSetText(slot, uint16_t(fp.rec->appId), fp.who, text)) != 0)
        return rc;
    // Only the stored list is dropped; the KV_T2_APP_FP_INFO bit stays set, unlike in DropFpInfo.
    if (fp.user())
        Type2FpForget(fp.ctx, fp.rec->name);
    return 0;
}

KvResult DrvFpVerify(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t finger, uint8_t *result,
                     uint32_t *len)
{
    ProductProfile *profile = nullptr;
    Fp fp;
    KvResult rc = Profile(&profile);
    if (rc != 0 || (rc = FpBegin(slot, app, pinType, &fp)) != 0)
        return rc;
    // The long form of the command is used only if the caller has room for a value and the profile
    // allows caching. Otherwise result and *len are not touched.
    bool wanted = result && len && profile->u4PinCacheMode != 0;
    // finger is used here as the number of attempts, and 0 counts as one.
    uint32_t attempts = finger ? finger : 1;
    Confirm c;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        Type2FpInfo info;
        if ((rc = Type2FpInfoGet(fp.ctx, fp.rec, fp.who, &info)) != 0)
            return rc;
        rc = RunConfirm(slot, app, kVerifyKind, info.second, attempt, &c, [&](uint32_t) {
            return Type2CmdFpVerify(slot, uint16_t(fp.rec->appId), fp.who, wanted ? 1 : 0);
        });
        // Only a finger that did not match earns another attempt; success, a block, a cancel or a
        // timeout ends the loop.
        if (rc != kNoMatch)
            break;
        if (fp.user() && fp.rec->state != 0xFFFFFFFFu)
            fp.rec->fpInfo[1] = c.triesLeft;
    }
    if (rc == 0 && wanted) {
        // The value lies in bytes 3 to 26, so the answer needs at least 27. A *len of 0 tells the
        // caller that the finger was accepted but there is nothing to cache.
        if (c.last.len > 26 && *len >= kCachedValueLen) {
            memcpy(result, c.last.data + 3, kCachedValueLen);
            *len = kCachedValueLen;
        } else {
            *len = 0;
        }
    }
    KvMemSafeClear(c.last.data, sizeof(c.last.data));
    // fpInfo[1] holds the tries left and fpInfo[0] the full number: a match restores the full
    // number, a block sets zero. Other results leave the count from the loop.
    if (fp.user() && fp.rec->state != 0xFFFFFFFFu) {
        if (rc == 0)
            fp.rec->fpInfo[1] = fp.rec->fpInfo[0];
        else if (rc == kBlocked || rc == kBlockedCard)
            fp.rec->fpInfo[1] = 0;
    }
    return rc;
}

KvResult DrvFpVerifyCached(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *value, uint32_t len)
{
    if (!value || len != kCachedValueLen)
        return KV_T2_ERR_ARG;
    Fp fp;
    KvResult rc = FpBegin(slot, app, pinType, &fp);
    if (rc != 0)
        return rc;
    uint8_t random[16], mac[32], sent[kCachedValueLen];
    uint32_t macLen = sizeof(mac);
    if ((rc = DrvGenRandom(slot, random, sizeof(random))) == 0 &&
        (rc = KvHmac(KV_HASH_SHA256, value, len, random, sizeof(random), mac, &macLen)) == 0 && macLen < 16)
        rc = KV_ERR_INVALID_DATA;
    if (rc == 0) {
        // The 24 bytes sent are the first 8 of the value and the first 16 of the 32-byte HMAC over
        // the value and the random.
        memcpy(sent, value, 8);
        memcpy(sent + 8, mac, 16);
        rc = Type2CmdFpVerifyCached(slot, uint16_t(fp.rec->appId), fp.who, KV_HASH_SHA256, sent);
    }
    // The wiping comes before the result is looked at, so it also happens when a step above has
    // failed.
    KvMemSafeClear(random, sizeof(random));
    KvMemSafeClear(mac, sizeof(mac));
    KvMemSafeClear(sent, sizeof(sent));
    // The command layer has turned 6A83 and 6A8C into this code: the token no
    // longer knows the value, so keeping it would only fail every later login.
    if (rc == KV_T2_ERR_NO_FP_VALUE)
        DrvCachePinClr(slot, app, pinType);
    return rc;
}

} // namespace type2
} // namespace kv
