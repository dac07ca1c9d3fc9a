// PIN verification, change and unblock on the recording driver's PIN token,
// and the PIN cache following the token's answers.
#include "pin_fixture.h"

namespace {

using pintest::PinTest;
using pintoken::CardOf;

// Operation numbers under which the recording driver logs its calls. Count and recdrv::CallsOf
// find calls by these numbers alone, so a number that does not match the recorder's would let a
// check for "no such call" pass without testing anything.
constexpr uint32_t kPrepare = 67, kVerify = 68, kChange = 69, kUnblock = 70, kUnblockRemote = 71,
                   kCacheGet = 72, kCacheClr = 74, kRefreshInfo = 75, kDevAuth = 65, kChangeDevAuth = 66;

// Runs a table of calls against two tokens, one of type 1 and one of type 2. Each case checks the
// result together with what reached the driver, because a right return code alone would not show
// that a refused PIN stayed on this side.
TEST_F(PinTest, VerifyPinChecksItsArgumentsAndSendsOnlyCardForms)
{
    Slots slots = StartBoth();
    // The kind 17 case hands over the first four bytes of the card form of "1234" instead of the
    // PIN itself. The length goes with the pointer as its own argument, so the call does not
    // depend on a terminator.
    const std::string card17(reinterpret_cast<const char *>(CardOf("1234").data()), 4);
    struct Case {
        const char *name;
        uint32_t tokenType, verifyEntry, kind;
        const char *pin;
        uint32_t len;
        KvResult rc;
        int verifyKind; // kind DrvVerifyPin received, -1 none
        uint32_t devAuth;
    } cases[] = {
        {"kind 5 on type 1", 1, 0, 5, "dev1", 4, KV_ERR_SLOT_PARAM, -1, 0},
        {"kind 5 on type 2", 2, 0, 5, "dev1", 4, KV_OK, 5, 0},
        {"kind 8", 2, 0, 8, "1234", 4, KV_ERR_SLOT_PARAM, -1, 0},
        {"kind 0", 2, 0, 0, "1234", 4, KV_ERR_SLOT_PARAM, -1, 0},
        {"no PIN, length 0", 2, 0, 1, nullptr, 0, KV_OK, -1, 0},
        {"PIN with length 0", 2, 0, 1, "1234", 0, KV_ERR_SLOT_PARAM, -1, 0},
        {"length without PIN", 2, 0, 1, nullptr, 4, KV_ERR_SLOT_PARAM, -1, 0},
        {"user PIN", 2, 0, 1, "1234", 4, KV_OK, 1, 0},
        {"administrator PIN", 1, 0, 2, "admin8", 6, KV_OK, 2, 0},
        {"kind 17 passes as kind 1", 2, 0, 17, card17.c_str(), 4, KV_OK, 1, 0},
        {"device authentication", 2, 0, 4, "authkey", 7, KV_OK, -1, 1},
        {"PIN entered on the token", 2, 5, 1, nullptr, 0, KV_SLOT_PIN_LOCKED | 9, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t slot = c.tokenType == 1 ? slots.type1 : slots.type2;
        // Each case needs its own start: the checks below count verify and device authentication
        // calls from zero, so calls left from the case before would break them.
        Fresh(slot, c.tokenType, c.verifyEntry, 0);
        // Kinds 4 and 5 are called with the bare slot as handle, the others with a handle for
        // application 1. The driver then sees application 255 for kind 5 and application 1 for the
        // user and administrator PINs.
        uint32_t handle = c.kind == 4 || c.kind == 5 ? slot : SlotMakeAppHandle(slot, 1);
        // Something must be in the cache beforehand, or the check that a call without a PIN
        // empties it would pass on a cache that was empty all along.
        ASSERT_EQ(KV_OK, SlotCachePinSet(SlotMakeAppHandle(slot, 1), "1234", 4));
        // Storing a PIN in the cache prepares it too, so the count is taken after the store and
        // compared with that value, not with zero.
        size_t prepares = Count(kPrepare);
        EXPECT_EQ(c.rc, SlotVerifyPin(handle, c.kind, c.pin, c.len));
        auto verifies = recdrv::CallsOf(kVerify);
        if (c.verifyKind < 0) {
            EXPECT_TRUE(verifies.empty());
        } else {
            ASSERT_EQ(1u, verifies.size());
            EXPECT_EQ(uint64_t(c.verifyKind), verifies[0].args[2]);
            EXPECT_EQ(c.kind == 4 || c.kind == 5 ? 255u : 1u, verifies[0].args[1]);
        }
        EXPECT_EQ(c.devAuth, Count(kDevAuth));
        // Arguments must be refused before the PIN is turned into its card form. An unchanged
        // count shows that the refusal came first.
        if (c.rc == KV_ERR_SLOT_PARAM)
            EXPECT_EQ(prepares, Count(kPrepare));
        // No PIN and length 0 means "forget the cached PINs" only when the token has no PIN entry
        // of its own. With verifyEntry 5 the same arguments go to the driver as a verification,
        // which is why that case is left out here.
        if (c.pin == nullptr && c.len == 0 && c.verifyEntry == 0)
            EXPECT_EQ(0u, pintoken::CachedCount());
        EXPECT_TRUE(pintoken::OnlyPreparedReceived());
    }
}

// A call without a PIN is a local logout of the cache: it succeeds, empties the cache and sends
// nothing to the token.
TEST_F(PinTest, VerifyWithoutPinForgetsTheCachedPins)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // A PIN the token accepts is cached by the verification itself, without a separate store call.
    ASSERT_EQ(KV_OK, SlotVerifyPin(handle, 1, "1234", 4));
    EXPECT_EQ(1u, pintoken::CachedCount());
    EXPECT_EQ(KV_OK, SlotVerifyPin(handle, 1, nullptr, 0));
    EXPECT_EQ(0u, pintoken::CachedCount());
    // Still the one verification from the first call, so the call without a PIN did not reach the
    // driver.
    EXPECT_EQ(1u, Count(kVerify));
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerify(handle));
}

// Covers both paths of a change: kind 4 goes to the device key operation, kinds 1 and 2 to the PIN
// change operation. The two counts in each case make sure that a call takes one path and not the
// other.
TEST_F(PinTest, ChangePinChecksItsArgumentsAndClearsTheCacheOnUserPinChanges)
{
    uint32_t slot = Start();
    // The two lengths on either side of the limit for a device key: 36 bytes are accepted and 37
    // are refused.
    const std::string key36(36, 'k'), key37(37, 'k');
    struct Case {
        const char *name;
        uint32_t changeEntry, kind;
        const char *oldPin;
        uint32_t oldLen;
        const char *newPin;
        uint32_t newLen;
        KvResult rc;
        uint32_t changes, devAuthChanges;
        // The cache is emptied when a user PIN change reaches the token, whatever the answer, and
        // when the token refuses an administrator PIN change. A successful administrator change
        // keeps it, since the cached user PIN is still right. Refused arguments leave it alone.
        bool cacheCleared;
    } cases[] = {
        {"device key of 37 bytes", 0, 4, nullptr, 0, key37.c_str(), 37, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"device key of 36 bytes", 0, 4, nullptr, 0, key36.c_str(), 36, KV_OK, 0, 1, false},
        {"device key with an old key", 0, 4, "old", 3, key36.c_str(), 36, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"kind 3", 0, 3, "1234", 4, "5678", 4, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"kind 8", 0, 8, "1234", 4, "5678", 4, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"no new PIN", 0, 1, "1234", 4, nullptr, 0, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"no old PIN", 0, 1, nullptr, 0, "5678", 4, KV_ERR_SLOT_PARAM, 0, 0, false},
        {"user PIN", 0, 1, "1234", 4, "5678", 4, KV_OK, 1, 0, true},
        {"wrong user PIN", 0, 1, "9999", 4, "5678", 4, KV_SLOT_PIN_LOCKED | 9, 1, 0, true},
        {"administrator PIN", 0, 2, "admin8", 6, "admin9", 6, KV_OK, 1, 0, false},
        {"wrong administrator PIN", 0, 2, "nope", 4, "admin9", 6, KV_SLOT_PIN_LOCKED | 9, 1, 0, true},
        {"entered on the token", 5, 2, nullptr, 0, nullptr, 0, KV_SLOT_PIN_LOCKED | 9, 1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(slot, 2, 0, c.changeEntry);
        uint32_t handle = c.kind == 4 ? slot : SlotMakeAppHandle(slot, 1);
        // Exactly one entry is cached before the change, so the count afterwards is 1 if the cache
        // was kept and 0 if it was cleared.
        ASSERT_EQ(KV_OK, SlotCachePinSet(SlotMakeAppHandle(slot, 1), "1234", 4));
        EXPECT_EQ(c.rc, SlotChangePin(handle, c.kind, c.oldPin, c.oldLen, c.newPin, c.newLen));
        EXPECT_EQ(c.changes, Count(kChange));
        EXPECT_EQ(c.devAuthChanges, Count(kChangeDevAuth));
        EXPECT_EQ(c.cacheCleared ? 0u : 1u, pintoken::CachedCount());
        if (c.rc == KV_ERR_SLOT_PARAM)
            EXPECT_EQ(1u, Count(kPrepare)); // the one of the cache store above
        EXPECT_TRUE(pintoken::OnlyPreparedReceived());
    }
}

// Walks one handle through the events that fill or empty the cache. The steps build on each other,
// so their order matters.
TEST_F(PinTest, TheCacheFollowsTheToken)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));

    // A right PIN is stored; the cache then verifies with the same card form.
    ASSERT_EQ(KV_OK, SlotVerifyPin(handle, 1, "1234", 4));
    ASSERT_EQ(KV_OK, SlotCachePinVerifyEx(handle, 0));
    auto verifies = recdrv::CallsOf(kVerify);
    // One verification comes from the caller's PIN and one from the cached copy. The last value
    // received must equal the card form of "1234", which shows that the cache replays what was
    // sent the first time.
    ASSERT_EQ(2u, verifies.size());
    EXPECT_TRUE(CardOf("1234") == pintoken::W().received.back());
    EXPECT_EQ(1u, verifies[1].args[2]);

    // A wrong PIN clears kinds 1 and 6.
    recdrv::Reset();
    pintoken::Install(shared_);
    SetAttr(slot, 0, 0);
    // Puts an entry back without asking the token, so that the wrong PIN has something to clear.
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 9, SlotVerifyPin(handle, 1, "4321", 4));
    auto clears = recdrv::CallsOf(kCacheClr);
    ASSERT_EQ(2u, clears.size());
    EXPECT_EQ(1u, clears[0].args[2]);
    EXPECT_EQ(6u, clears[1].args[2]);
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));

    // A successful unblock clears too.
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    // The unblock sets "2222" as the new user PIN, so the cached "1234" would fail from now on and
    // cost a try. The next verification with "2222" shows that the token did take the new PIN.
    EXPECT_EQ(KV_OK, SlotUnblockPin(handle, "admin8", 6, "2222", 4));
    EXPECT_EQ(0u, pintoken::CachedCount());
    EXPECT_EQ(KV_OK, SlotVerifyPin(handle, 1, "2222", 4));
    // The verification just before filled the cache again, so this explicit clear has an entry to
    // remove.
    EXPECT_EQ(KV_OK, SlotCachePinClr(handle));
    EXPECT_EQ(0u, pintoken::CachedCount());
    EXPECT_TRUE(pintoken::OnlyPreparedReceived());
}

TEST_F(PinTest, PlaceWordZeroNeverReadsTheDriversCache)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    ASSERT_EQ(KV_OK, SlotVerifyPin(handle, 1, "1234", 4));
    // The mode is switched only after a PIN was cached. The entry therefore exists, and the
    // refusal must come from the mode, before the driver's cache is asked. Both values of the flag
    // are tried because the fingerprint path must obey the mode too.
    pintest::Profile()->u4PinCacheMode = KV_PIN_PLACE_NONE;
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 1));
    EXPECT_EQ(0u, Count(kCacheGet));
}

TEST_F(PinTest, AnEntryWithNoTriesLeftIsDroppedOnSight)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    // Sets the remaining tries of the user PIN to zero directly in the recorder's state, with the
    // PIN still in the cache.
    recdrv::State(slot).pins[1].triesLeft = 0;
    EXPECT_EQ(KV_ERR_SLOT_NO_CACHED_PIN, SlotCachePinVerifyEx(handle, 0));
    EXPECT_EQ(0u, pintoken::CachedCount());
    // The tries are looked at before the cached PIN is used: the entry goes away and no
    // verification is sent.
    EXPECT_EQ(0u, Count(kVerify));
}

// Follows the choice between the cached fingerprint, kind 6, and the cached user PIN, kind 1. The
// fingerprint is taken only when the flag is 1 and the token has enrolled fingers.
TEST_F(PinTest, FingerprintTokensTryTheCachedFingerprintFirst)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    pintoken::TokenOf(slot).devKind = 5;
    pintoken::TokenOf(slot).fingers = 2;
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    // The parameter word carries the kind in its top byte and a further value below it, so 6u <<
    // 24 | 1 is kind 6 with value 1. An accepted finger adds a second cache entry beside the user
    // PIN.
    ASSERT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 6u << 24 | 1));
    EXPECT_EQ(2u, pintoken::CachedCount());

    recdrv::Reset();
    pintoken::Install(shared_);
    pintoken::TokenOf(slot).devKind = 5;
    pintoken::TokenOf(slot).fingers = 2;
    SetAttr(slot, 0, 0);
    // Install cleared the cache: store both again, then look at the order.
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    ASSERT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 6u << 24 | 1));
    pintoken::TokenOf(slot).fpValue = {0x00}; // the cached value no longer matches
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 4, SlotCachePinVerifyEx(handle, 1));
    auto gets = recdrv::CallsOf(kCacheGet);
    // One read from the cache, of kind 6: after the token refuses the cached fingerprint, its
    // answer is returned and the user PIN is not tried in its place.
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ(6u, gets[0].args[2]);

    // Without the flag, or without enrolled fingers, only the user PIN.
    for (uint32_t flag : {0u, 1u}) {
        if (flag)
            pintoken::TokenOf(slot).fingers = 0;
        recdrv::Reset();
        pintoken::Install(shared_);
        pintoken::TokenOf(slot).devKind = 5;
        pintoken::TokenOf(slot).fingers = flag ? 0 : 2;
        SetAttr(slot, 0, 0);
        ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
        EXPECT_EQ(KV_OK, SlotCachePinVerifyEx(handle, flag));
        gets = recdrv::CallsOf(kCacheGet);
        ASSERT_EQ(1u, gets.size());
        EXPECT_EQ(1u, gets[0].args[2]);
    }
}

TEST_F(PinTest, FingerprintParameterRefreshesOnAWrongFingerAndRefusesOtherKinds)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    pintoken::TokenOf(slot).fpAnswer = KV_SLOT_PIN_LOCKED | 3;
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 3,
              SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 6u << 24 | 2));
    auto refresh = recdrv::CallsOf(kRefreshInfo);
    ASSERT_EQ(1u, refresh.size());
    // A refused finger makes the slot layer refresh the token's information for kind 6. The
    // recorded arguments are the slot, the kind and 0.
    EXPECT_EQ((std::vector<uint64_t>{slot, 6, 0}), refresh[0].args);
    auto fp = recdrv::CallsOf(122);
    ASSERT_EQ(1u, fp.size());
    // The low part of the parameter word reaches the driver: 6u << 24 | 2 arrives as 2.
    EXPECT_EQ(2u, fp[0].args[3]);
    EXPECT_EQ(0u, pintoken::CachedCount());

    // Kind 5 in the top byte is refused before the driver is called, so the fingerprint operation
    // still has only its first call.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 5u << 24 | 1));
    EXPECT_EQ(1u, recdrv::CallsOf(122).size());

    pintoken::TokenOf(slot).fpAnswer = KV_OK;
    EXPECT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamFingerprint, nullptr, 0, 6u << 24 | 1));
    EXPECT_EQ(1u, pintoken::CachedCount());
    EXPECT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamClearPins, nullptr, 0, 0));
    EXPECT_EQ(0u, pintoken::CachedCount());
}

TEST_F(PinTest, UnblockAndRemoteUnblockCheckTheirArguments)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUnblockPin(handle, nullptr, 0, "2222", 4));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUnblockPin(handle, "admin8", 6, "2222", 0));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 9, SlotUnblockPin(handle, "wrong", 5, "2222", 4));
    const uint8_t response[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        BlkRemoteUnblockTag record;
        // When false the call gets a null record, which the empty record in the table could not
        // express.
        bool withRecord;
        const char *pin;
        uint32_t len;
        KvResult rc;
    } cases[] = {
        {"no record", {}, false, "2222", 4, KV_ERR_SLOT_PARAM},
        {"no PIN", {1, 0x80000006u, response, 8, nullptr, 0}, true, nullptr, 4, KV_ERR_SLOT_PARAM},
        {"mode 2", {2, 0x80000006u, response, 8, response, 8}, true, "2222", 4, KV_ERR_SLOT_PARAM},
        {"mode 1 without response",
         {1, 0x80000006u, nullptr, 0, nullptr, 0},
         true,
         "2222",
         4,
         KV_ERR_SLOT_PARAM},
        {"mode 0 without second item",
         {0, 0x80000006u, response, 8, nullptr, 0},
         true,
         "2222",
         4,
         KV_ERR_SLOT_PARAM},
        {"mode 1 PIN too long",
         {1, 0x80000006u, response, 8, nullptr, 0},
         true,
         "0123456789abcdefX",
         17,
         KV_ERR_SLOT_PARAM},
        {"mode 1", {1, 0x80000006u, response, 8, nullptr, 0}, true, "2222", 4, KV_OK},
        {"mode 0", {0, 0x80000006u, response, 8, response, 8}, true, "2222", 4, KV_OK},
    };
    // The limit must be set before the cases run: the PIN of 17 characters is one above it and has
    // to be refused.
    pintest::Profile()->u4UserPinMaxLen = 16;
    std::vector<std::vector<uint8_t>> newPins;
    recdrv::OnDrvUnblockPinRemote([&newPins](uint32_t, uint32_t, const BlkRemoteUnblockTag *, const uint8_t *,
                                             uint32_t, const uint8_t *pin, uint32_t len) -> KvResult {
        // Copies the bytes while the call is running, so that the form of each new PIN can be
        // compared after the loop.
        newPins.emplace_back(pin, pin + len);
        return KV_OK;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is not reset between these cases, so each one compares with the count
        // before it: one more call on success, none on a refusal.
        size_t before = Count(kUnblockRemote);
        EXPECT_EQ(c.rc, SlotUnblockPinRemote(handle, c.withRecord ? &c.record : nullptr, 1, c.pin, c.len));
        EXPECT_EQ(before + (c.rc == KV_OK ? 1 : 0), Count(kUnblockRemote));
    }
    auto remote = recdrv::CallsOf(kUnblockRemote);
    ASSERT_EQ(2u, remote.size());
    EXPECT_EQ(0u, remote[0].args[4]); // mode 1: no old PIN
    ASSERT_EQ(2u, newPins.size());
    EXPECT_TRUE(std::vector<uint8_t>({'2', '2', '2', '2'}) == newPins[0]); // mode 1: the PIN as given
    // Mode 0 sends the new PIN in its card form, unlike mode 1.
    EXPECT_TRUE(CardOf("2222") == newPins[1]);
}

TEST_F(PinTest, PinInformationCopiesOnlyTheOutputsGiven)
{
    uint32_t slot = Start();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // Maximum tries, tries left and the default mark, in that order. The three values differ, so
    // outputs that were swapped would show up.
    recdrv::State(slot).pins[2] = {6, 4, 1};
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    EXPECT_EQ(KV_OK, SlotGetPinInfo(handle, 2, &maxTries, &left, &isDefault));
    EXPECT_EQ(6u, maxTries);
    EXPECT_EQ(4u, left);
    EXPECT_EQ(1u, isDefault);
    EXPECT_EQ(KV_OK, SlotGetPinInfo(handle, 2, nullptr, &left, nullptr));
    // Kind 17 is refused here although SlotVerifyPin accepts it as another form of kind 1.
    for (uint32_t kind : {0u, 3u, 4u, 8u, 17u})
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetPinInfo(handle, kind, &maxTries, &left, &isDefault)) << kind;
    EXPECT_EQ(KV_OK, SlotGetPinInfo(handle, 5, nullptr, nullptr, nullptr));
}

} // namespace
