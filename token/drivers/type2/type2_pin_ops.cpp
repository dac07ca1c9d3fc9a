// PIN operations: preparation, verification, change, local and remote
// unblock, the per-application PIN caches, PIN information, the login state
// and the security state. Command buffers holding cryptograms are wiped.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kPinMax = 64;
// The length takes 2 bytes and the 80 marker 1, so 29 + 3 = 32 and, below, 61 + 3 = 64. These
// limits must stay in step with PinBlock.
constexpr uint32_t kChangePinMax = 29;  // the change command's 32-byte block
constexpr uint32_t kUnblockPinMax = 61; // the unblock command's 64-byte block
constexpr uint32_t kHeldLen = 64;
constexpr KvResult kNotBlocked = 0xE0603015u;
constexpr KvResult kBadRecord = 0xE0600013u;
constexpr KvResult kBadPlace = KV_T2_ERR_NO_FP_VALUE;

// The low four bits of a 63Cx card status hold the tries left, so they are masked out of the
// comparison. 0xE06163C3 matches with 3 tries left, and 0xE06163C0 with none.
bool WrongPin(KvResult rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; }

// One command with its answer; both wiped when it goes.
struct Command {
    uint8_t cmd[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    uint8_t answer[KV_T2_BUFFER_SIZE];
    ~Command() { KvMemSafeClear(this, sizeof(*this)); }
    // Type2SendSecure gets the full answer size on each call. The length returned is dropped,
    // since the callers here need only the status.
    KvResult Send(uint32_t slot)
    {
        uint32_t n = sizeof(answer);
        return Type2SendSecure(slot, 0, 0, cmd, len, answer, &n);
    }
};

// The remote-unblock record as the caller lays it out.
struct RemoteUnblock {
    uint32_t mode;
    uint32_t hashAlg;
    const uint8_t *value;
    uint32_t valueLen;
    const uint8_t *second;
    uint32_t secondLen;
};

// Tries left of the user fingerprint back to their maximum.
void FpTriesFull(Type2AppRecord *r) { r->fpInfo[1] = r->fpInfo[0]; }

// Place 1 lies in the application entry, place 2 in its record. Any other place gives null, which
// DrvCachePinGet reports as an error and DrvCachePinSet takes as nothing to store. Every type but
// 1 selects the fingerprint slot, so callers must limit the type to 1 or 6 first.
uint8_t *CachedPin(Type2AppEntry *e, Type2AppRecord *r, uint32_t pinType, uint32_t place)
{
    if (place == 1)
        return pinType == 1 ? e->userPin : e->fpPin;
    if (place == 2)
        return pinType == 1 ? r->userPin : r->fpPin;
    return nullptr;
}

// After a PIN state change: other processes drop their PIN information, and
// this one reads the user PIN's afresh.
KvResult AfterPinChange(Type2DrvContext *ctx, Type2AppRecord *r)
{
    Type2PublishPinChange(ctx, r);
    Type2PinInfo info;
    KvResult rc = Type2PinInfoGet(ctx, r, 1, &info);
    if (rc == 0)
        FpTriesFull(r);
    return rc;
}

} // namespace

namespace kv {
namespace type2 {

// Types 1 and 2 go through entry 4 of the hook block. Types 17 and 18 bypass it: the caller's type
// is rewritten to 1 or 2 and the PIN is handed back as given, so a call with 17 returns with
// *pinType at 1.
KvResult DrvPreparePin(uint32_t slot, uint32_t *pinType, const char *pin, uint32_t len, uint8_t *out,
                       uint32_t *outLen)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    if (!pinType || len > kPinMax || (!pin && len))
        return KV_T2_ERR_ARG;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(pin);
    if (*pinType == 1 || *pinType == 2) {
        auto copy = reinterpret_cast<PFN_Type2HookCopyPin>(KvHookEntry(Type2HookBlock(), 4));
        return copy ? copy(slot, p, len, out, outLen) : KV_ERR_INVALID_DATA;
    }
    if (*pinType == 17)
        *pinType = 1;
    else if (*pinType == 18)
        *pinType = 2;
    return KvGetReturnData(p, len, out, outLen);
}

KvResult DrvVerifyPin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin, uint32_t len)
{
    ProductProfile *profile = nullptr;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0 || (rc = Begin(slot, &ctx)) != 0)
        return rc;
    if (len > kPinMax)
        return KV_T2_ERR_ARG;
    Type2AppRecord *r = nullptr;
    // Type 5 needs no application record, so r stays null for it, and each later use of r is
    // behind a test for type 1 or 2. For the others a failed read of the PIN information returns
    // here, before a try is spent.
    if (pinType != 5) {
        Type2PinInfo info;
        if ((rc = BeginApp(slot, app, &ctx, nullptr, &r)) != 0 ||
            (rc = Type2PinInfoGet(ctx, r, pinType, &info)) != 0)
            return rc;
    }
    // The entry number fixes the signature: 5 is the verify builder, 4 the PIN copy and 6 the
    // change builder. A wrong number would call a function through the wrong type.
    auto build = reinterpret_cast<PFN_Type2HookBuildVerifyPin>(KvHookEntry(Type2HookBlock(), 5));
    if (!build)
        return KV_ERR_INVALID_DATA;
    Command c;
    if ((rc = build(slot, app, pinType, pin, len, c.cmd, &c.len)) != 0)
        return rc;
    rc = c.Send(slot);
    // The card has just reported the count, so the record is updated without another query:
    // 0xE06163C4 sets the tries left to 4. This must come before the general error return below.
    if (pinType == 1 && WrongPin(rc)) {
        r->pinInfo[1] = rc & 0xF;
        return rc;
    }
    if (rc != 0 || (pinType != 1 && pinType != 2))
        return rc;
    if (pinType == 1)
        r->pinInfo[1] = r->pinInfo[0];
    // The profile decides whether a successful login also restores the fingerprint tries: bit 1 of
    // the mask applies to the user PIN, bit 2 to type 2.
    if (profile->u4VerifyPinInfoMask & (pinType == 1 ? 1u : 2u))
        FpTriesFull(r);
    return 0;
}

KvResult DrvChangePin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *oldPin, uint32_t oldLen,
                      const uint8_t *newPin, uint32_t newLen)
{
    if (pinType != 1 && pinType != 2 && pinType != 5)
        return KV_T2_ERR_ARG;
    // Type 5 escapes the 29-byte limit because its command carries a 16-byte key derived from the
    // new PIN, not the PIN itself.
    if (oldLen > kPinMax || newLen > kPinMax || (pinType != 5 && newLen > kChangePinMax))
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    if (rc != 0)
        return rc;
    auto build = reinterpret_cast<PFN_Type2HookBuildChangePin>(KvHookEntry(Type2HookBlock(), 6));
    if (!build)
        return KV_ERR_INVALID_DATA;
    Command c;
    if ((rc = build(slot, app, pinType, oldPin, oldLen, newPin, newLen, c.cmd, &c.len)) != 0)
        return rc;
    rc = c.Send(slot);
    // Only the user PIN has its tries kept in pinInfo, so the other types return the card's status
    // as it is.
    if (pinType != 1)
        return rc;
    if (WrongPin(rc)) {
        r->pinInfo[1] = rc & 0xF;
        return rc;
    }
    if (rc != 0)
        return rc;
    // The card has accepted the new PIN, so both counters go back to their maximum before other
    // processes are told. A failure to publish is returned even though the PIN has already
    // changed.
    r->pinInfo[1] = r->pinInfo[0];
    FpTriesFull(r);
    return Type2PublishPinChange(ctx, r);
}

KvResult DrvUnblockPin(uint32_t slot, uint32_t app, const uint8_t *soPin, uint32_t soLen,
                       const uint8_t *userPin, uint32_t userLen)
{
    if (soLen > kPinMax || userLen > kUnblockPinMax)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    if (rc != 0)
        return rc;
    Command c;
    // This calls the builder directly instead of going through the hook block. The id comes from
    // the record, so BeginApp must have succeeded first.
    if ((rc = BuildUnblockPin(slot, uint16_t(r->appId), soPin, soLen, userPin, userLen, c.cmd, &c.len)) != 0)
        return rc;
    rc = c.Send(slot);
    // Tested before the general error return, so that the card's 6986 reaches the caller as its
    // own result code instead of a raw status.
    if (CardSw(rc) == 0x6986)
        return kNotBlocked;
    if (rc != 0)
        return rc;
    return AfterPinChange(ctx, r);
}

KvResult DrvUnblockPinRemote(uint32_t slot, uint32_t app, const BlkRemoteUnblockTag *param, const uint8_t *,
                             uint32_t, const uint8_t *data, uint32_t dataLen)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    // The held value serves one attempt, whatever its outcome.
    uint8_t held[kHeldLen];
    // The length is tested and the value copied out before the context is cleared. Clearing comes
    // ahead of all checks on the arguments, so even a call with a bad record uses up the value.
    bool haveHeld = ctx->remoteLen == kHeldLen;
    memcpy(held, ctx->remote, sizeof(held));
    ctx->remoteLen = 0;
    KvMemSafeClear(ctx->remote, sizeof(ctx->remote));
    RemoteUnblock rec = {};
    if (param)
        memcpy(&rec, param, sizeof(rec));
    Type2AppRecord *r = nullptr;
    uint8_t *cipher = nullptr;
    uint32_t cipherLen = 0;
    // Each step runs only if the ones before it succeeded. SM2 encryption is called twice, first
    // without a buffer to learn the size and then into the allocated one; the halves of held serve
    // as the two 32-byte coordinates of the public key.
    if (!param || rec.mode != 1)
        rc = kBadRecord;
    else if (!haveHeld)
        rc = KV_T2_ERR_NOT_OPEN;
    else if ((!data && dataLen) || (!rec.value && rec.valueLen))
        rc = KV_T2_ERR_ARG;
    else if ((rc = BeginApp(slot, app, &ctx, nullptr, &r)) == 0 &&
             (rc = KvSm2Enc(held, held + 32, data, dataLen, nullptr, &cipherLen)) == 0 &&
             (rc = KvMemAlloc(reinterpret_cast<void **>(&cipher), nullptr, cipherLen)) == 0 &&
             (rc = KvSm2Enc(held, held + 32, data, dataLen, cipher, &cipherLen)) == 0)
        rc = Type2CmdRemoteUnblock(slot, uint16_t(r->appId), rec.hashAlg, rec.value, rec.valueLen, cipher,
                                   cipherLen);
    KvMemSafeClear(held, sizeof(held));
    // cipher is non-null only once the allocation has been reached, so this one exit serves every
    // branch above.
    if (cipher) {
        KvMemSafeClear(cipher, cipherLen);
        KvMemFree(reinterpret_cast<void **>(&cipher));
    }
    // A zero rc means BeginApp has run, so r is set by the time AfterPinChange uses it.
    return rc != 0 ? rc : AfterPinChange(ctx, r);
}

// Here the caller names the place through kind, whereas DrvCachePinSet takes it from the profile's
// u4PinCacheMode. A record is found only if the two agree. record must have room for
// KV_T2_PIN_RECORD_SIZE bytes.
KvResult DrvCachePinGet(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t kind, uint8_t *record)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &e, &r);
    if (rc != 0)
        return rc;
    if ((pinType != 1 && pinType != 6) || !record)
        return KV_T2_ERR_ARG;
    uint8_t *place = CachedPin(e, r, pinType, kind);
    if (!place)
        return kBadPlace;
    memcpy(record, place, KV_T2_PIN_RECORD_SIZE);
    return 0;
}

// A null record wipes the slot, which is how DrvCachePinClr works. Only the place named by the
// profile is touched.
KvResult DrvCachePinSet(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *record)
{
    ProductProfile *profile = nullptr;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0 || (rc = BeginApp(slot, app, &ctx, &e, &r)) != 0)
        return rc;
    if (pinType != 1 && pinType != 6)
        return KV_T2_ERR_ARG;
    uint8_t *place = CachedPin(e, r, pinType, profile->u4PinCacheMode);
    // A cache mode other than 1 or 2 means nothing is kept, so both storing and clearing succeed
    // without effect.
    if (!place)
        return 0;
    if (record)
        memcpy(place, record, KV_T2_PIN_RECORD_SIZE);
    else
        KvMemSafeClear(place, KV_T2_PIN_RECORD_SIZE);
    return 0;
}

KvResult DrvCachePinClr(uint32_t slot, uint32_t app, uint32_t pinType)
{
    return DrvCachePinSet(slot, app, pinType, nullptr);
}

KvResult DrvRefreshInfo(uint32_t slot, uint32_t kind, uint32_t value)
{
    ProductProfile *profile = nullptr;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0 || (rc = Begin(slot, &ctx)) != 0)
        return rc;
    // A value of 0 follows the profile's cache mode, 1 selects place 1, and anything else passes
    // 0.
    uint32_t place = value == 0 ? profile->u4PinCacheMode : value == 1 ? 1 : 0;
    Type2PinCacheClear(ctx, kind, place);
    return 0;
}

KvResult DrvGetPinInfo(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                       uint32_t *defaultFlag)
{
    if (!maxTries || !triesLeft || !defaultFlag)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    Type2PinInfo info = {};
    // Type 5 is asked of the device, so the application handle is not looked at. Types 6 and 7
    // read fingerprint information, whose fields are mapped onto the PIN ones so that all types
    // share the exit below. The outputs are written only on success.
    if (pinType == 5) {
        rc = Type2CmdGetDevKeyInfo(slot, 0, &info);
    } else {
        Type2AppRecord *r = nullptr;
        if ((rc = BeginApp(slot, app, &ctx, nullptr, &r)) != 0)
            return rc;
        if (pinType == 6 || pinType == 7) {
            Type2FpInfo fp;
            if ((rc = Type2FpInfoGet(ctx, r, pinType == 6 ? 1 : 0, &fp)) == 0)
                info.maxRetries = fp.first, info.remaining = fp.second, info.defaultPin = fp.state;
        } else if (pinType == 1 || pinType == 2) {
            rc = Type2PinInfoGet(ctx, r, pinType, &info);
        } else {
            return KV_T2_ERR_ARG;
        }
    }
    if (rc != 0)
        return rc;
    *maxTries = info.maxRetries;
    *triesLeft = info.remaining;
    *defaultFlag = info.defaultPin ? 1 : 0;
    return 0;
}

KvResult DrvResetLoginState(uint32_t slot, uint32_t app, uint32_t pinType)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &r);
    if (rc != 0)
        return rc;
    if (pinType != 1 && pinType != 6)
        return KV_T2_ERR_ARG;
    // All ones is kept as a special value: clearing one flag in it would leave a number that looks
    // like a state with every other flag set.
    if (r->state != 0xFFFFFFFFu)
        r->state &= ~(pinType == 1 ? KV_T2_APP_PIN_INFO : KV_T2_APP_FP_INFO);
    // Both places are cleared, whatever cache mode the profile sets, unlike DrvCachePinClr.
    Type2PinCacheClear(ctx, pinType, 1);
    Type2PinCacheClear(ctx, pinType, 2);
    if (pinType == 6)
        Type2FpForget(ctx, r->name);
    return 0;
}

KvResult DrvClearSecureState(uint32_t slot, uint32_t app)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *r = nullptr;
    Type2DevSummary *s = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0 || (rc = Type2DevSummaryGet(slot, reinterpret_cast<uint8_t *>(ctx->cache), &s)) != 0 ||
        (rc = BeginApp(slot, app, &ctx, nullptr, &r)) != 0)
        return rc;
    // Contents of private object files read under the login go with it.
    Type2ObjFilesDrop(ctx);
    // The file contents are dropped before this command, so they are gone even if the card refuses
    // it. The cached PINs are cleared only once it has succeeded.
    if ((rc = Type2CmdClearSecureState(slot, uint16_t(r->appId))) != 0)
        return rc;
    Type2FpRecord fps;
    // The list is read only when value228 is 5, and fps.count is looked at only after that read
    // succeeded. Results inside this block do not affect the return value, which comes from
    // clearing the user PIN cache.
    if (s->value228 == 5 && Type2FpListGet(ctx, r, 1, &fps) == 0 && fps.count > 0) {
        Type2FpInfo info;
        Type2CmdFpInfo(slot, uint16_t(r->appId), 1, 1, &info);
        DrvCachePinClr(slot, app, 6);
    }
    return DrvCachePinClr(slot, app, 1);
}

} // namespace type2
} // namespace kv
