// Token management: initialisation, the label, fingerprint enrolment, APDU
// pass-through and reset, and the remote authentication challenge.
#include "slot_storage_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace slottest;

// Checks the calls that change or unlock a token by comparing their results with what the
// recording driver logged and which notices went out. The fixture supplies the attached slot, the
// profile limits and the notice list, while recstore holds the labels and fingers that the tests
// prepare or inspect. Logs and notices pile up during a test, so expectations are either totals or
// differences from a count taken just before the call. Installing a recdrv hook replaces the
// scripted answer for the calls that follow.
class SlotTokenMgmt : public SlotStorageTest {
protected:
    size_t Count(uint32_t op) { return recdrv::CallsOf(op).size(); }
};

// Builds a record that is zero apart from the four given values, so the cache flag is off unless a
// test sets it afterwards.
BlkInitTokenParamTag InitRecord(uint32_t mode, uint32_t labelLen, uint32_t pinLen, uint32_t word168 = 0)
{
    BlkInitTokenParamTag p;
    memset(&p, 0, sizeof(p));
    p.u4Mode = mode;
    p.blkInPlace.u4LabelLen = labelLen;
    p.blkInPlace.u4UserPinLen = pinLen;
    p.blkInPlace.u4Word168 = word168;
    return p;
}

TEST_F(SlotTokenMgmt, InitialisationChecksRefreshesAndAnnounces)
{
    uint32_t slot = Attach(1);
    const uint32_t keep = KV_INIT_LEN_KEEP;
    // Lengths of 64 pass and 65 fails, and in mode 1 the extra word may be 32 but not 33. Modes
    // above 3 are refused. The refresh column is false for a success only when mode 0 keeps both
    // label and PIN; changing just one of them is enough for a refresh.
    struct Case {
        const char *what;
        BlkInitTokenParamTag param;
        KvResult rc;
        bool refresh;
    } cases[] = {
        {"mode 4", InitRecord(4, 0, 0), KV_ERR_SLOT_PARAM, false},
        {"label 65", InitRecord(0, 65, 0), KV_ERR_SLOT_PARAM, false},
        {"PIN 65", InitRecord(0, 0, 65), KV_ERR_SLOT_PARAM, false},
        {"all zero", InitRecord(0, 0, 0), KV_OK, true},
        {"both kept", InitRecord(0, keep, keep), KV_OK, false},
        {"label kept", InitRecord(0, keep, 8), KV_OK, true},
        {"64 each", InitRecord(0, 64, 64), KV_OK, true},
        {"mode 1 PIN 65", InitRecord(1, 0, 65), KV_ERR_SLOT_PARAM, false},
        {"mode 1 word 33", InitRecord(1, 0, 8, 33), KV_ERR_SLOT_PARAM, false},
        {"mode 1 word 32", InitRecord(1, 0xFFFF, 8, 32), KV_OK, true},
        {"mode 2", InitRecord(2, 0xFFFF, 0xFFFF), KV_OK, true},
        {"mode 3", InitRecord(3, 0, 0), KV_OK, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The logs keep growing over the rows, so each row notes the counts first and then checks
        // the difference.
        size_t inits = Count(8), refreshes = Count(75), notices = Notices().size();
        EXPECT_EQ(c.rc, SlotInitToken(slot, &c.param));
        // The comparison yields 0 or 1, which makes the expected increase one for an accepted
        // record and none for a refused one.
        EXPECT_EQ(inits + (c.rc == KV_OK), Count(8)); // refused ones never reach the driver
        EXPECT_EQ(notices + (c.rc == KV_OK), Notices().size());
        if (c.rc == KV_OK) {
            EXPECT_EQ(0x8u, Notices().back());
        }
        std::vector<recdrv::Call> calls = recdrv::CallsOf(75);
        // Must be an assertion that stops the test, because the next lines index the last two
        // entries of this list.
        ASSERT_EQ(refreshes + (c.refresh ? 2 : 0), calls.size());
        if (c.refresh) {
            // A refresh is a pair of driver calls in fixed order, with 1 first and 6 second.
            EXPECT_EQ(1u, calls[calls.size() - 2].args[1]);
            EXPECT_EQ(6u, calls.back().args[1]);
        }
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitToken(slot, nullptr));

    // A failed initialisation skips refresh, cache and notice.
    recdrv::OnDrvInitToken([](uint32_t, BlkInitTokenParamTag *) { return KvResult(0xE0607777u); });
    BlkInitTokenParamTag param = InitRecord(1, 0, 4);
    // The flag is set so that the zero count for op 73 below means something: caching was asked
    // for and still skipped because the driver failed.
    param.blkInPlace.u4CachePin = 1;
    size_t refreshes = Count(75), notices = Notices().size();
    // The driver's own code comes back unchanged rather than being mapped to a Slot error.
    EXPECT_EQ(0xE0607777u, SlotInitToken(slot, &param));
    EXPECT_EQ(refreshes, Count(75));
    EXPECT_EQ(notices, Notices().size());
    EXPECT_EQ(0u, Count(73));
}

TEST_F(SlotTokenMgmt, ModeOneCachesTheNewUserPinForTheNextCachedVerification)
{
    uint32_t slot = Attach(1);
    // Replaces a zero cache mode so that the test does not depend on the profile's setting; a mode
    // that is already set stays as it is.
    if (profile_->u4PinCacheMode == 0)
        profile_->u4PinCacheMode = 1;
    // Stands in for the driver's cache. The application goes in the upper 32 bits of the key and
    // the kind in the lower, so application 1 with kind 1 becomes 0x100000001.
    std::map<uint64_t, std::array<uint8_t, 72>> cache;
    recdrv::OnDrvPreparePin(
        [](uint32_t, uint32_t *, const char *pin, uint32_t len, uint8_t *out, uint32_t *n) {
            // Passes the PIN through unaltered, which lets the final comparison use the plain
            // digits.
            memcpy(out, pin, len);
            *n = len;
            return KvResult(KV_OK);
        });
    recdrv::OnDrvCachePinSet([&](uint32_t, uint32_t app, uint32_t kind, const uint8_t *record) {
        // Indexing the map creates the entry when it is missing, so a first store and a
        // replacement take the same path. Records are taken to be 72 bytes, the size of the array.
        std::copy(record, record + 72, cache[uint64_t(app) << 32 | kind].begin());
        return KvResult(KV_OK);
    });
    recdrv::OnDrvCachePinGet([&](uint32_t, uint32_t app, uint32_t kind, uint32_t, uint8_t *record) {
        auto it = cache.find(uint64_t(app) << 32 | kind);
        // A miss leaves the caller's record untouched and still reports success, so a lookup under
        // the wrong key shows up as wrong PIN bytes and not as an error code.
        if (it != cache.end())
            std::copy(it->second.begin(), it->second.end(), record);
        return KvResult(KV_OK);
    });
    std::string verified;
    recdrv::OnDrvVerifyPin([&](uint32_t, uint32_t, uint32_t, const uint8_t *pin, uint32_t len) {
        verified.assign(reinterpret_cast<const char *>(pin), len);
        return KvResult(KV_OK);
    });

    BlkInitTokenParamTag param = InitRecord(1, 0, 6);
    memcpy(param.blkInPlace.au1UserPin, "246810", 6);
    ASSERT_EQ(KV_OK, SlotInitToken(slot, &param)); // no cache flag
    EXPECT_TRUE(cache.empty());
    // The same record is sent again with just this flag changed, so the entry that now appears in
    // the cache is due to the flag.
    param.blkInPlace.u4CachePin = 1;
    ASSERT_EQ(KV_OK, SlotInitToken(slot, &param));
    ASSERT_EQ(1u, cache.size());
    // No PIN is passed here, so the digits that reach the verify hook must come from the record
    // stored by the initialisation.
    ASSERT_EQ(KV_OK, SlotCachePinVerifyEx(slot, 0));
    EXPECT_EQ("246810", verified);
}

TEST_F(SlotTokenMgmt, RemoteInitialisationChecksBothRecords)
{
    uint32_t slot = Attach(1);
    uint8_t item[4] = {1, 2, 3, 4};
    uint8_t auth[64] = {};
    const uint8_t *itemPtr = item;
    uint32_t itemLen = sizeof(item);
    // Copies the pointer itself, not the four bytes it points to, to offset 16; the length follows
    // at 24, which fits 8-byte pointers. item must stay alive while the record is in use.
    memcpy(auth + 16, &itemPtr, sizeof(itemPtr));
    memcpy(auth + 24, &itemLen, sizeof(itemLen));
    auto *remote = reinterpret_cast<const BlkRemoteUnblockTag *>(auth);
    BlkInitTokenParamTag param = InitRecord(0, KV_INIT_LEN_KEEP, KV_INIT_LEN_KEEP);

    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, nullptr, &param, 0, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, remote, nullptr, 0, 0));
    // Mode 1 is accepted by the local initialisation but refused in the remote one. The label
    // limit of 64 holds for both.
    BlkInitTokenParamTag mode1 = InitRecord(1, 0, 0), label65 = InitRecord(0, 65, 0);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, remote, &mode1, 0, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, remote, &label65, 0, 0));
    // Spoils one field at a time. The first byte is set back to 0 before the length is cleared, so
    // each refusal has a single cause.
    auth[0] = 1;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, remote, &param, 0, 0));
    auth[0] = 0;
    memset(auth + 24, 0, 4);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotInitTokenRemote(slot, remote, &param, 0, 0));
    // None of the six refused calls reached the driver.
    EXPECT_EQ(0u, Count(10));

    memcpy(auth + 24, &itemLen, sizeof(itemLen));
    ASSERT_EQ(KV_OK, SlotInitTokenRemote(slot, remote, &param, 0, 0));
    EXPECT_EQ(1u, Count(10));
    EXPECT_EQ(2u, Count(75)); // refreshed even with both lengths kept
    // Comparing the whole list shows that the success sent exactly one notice and the refusals
    // sent none.
    EXPECT_EQ(std::vector<uint64_t>{0x8}, Notices());
}

TEST_F(SlotTokenMgmt, LabelWithinTheProfileLimits)
{
    uint32_t slot = Attach(2);
    // The boundary strings are built from the profile, so these two checks stop the test early if
    // the limit is unset or too large for it.
    ASSERT_GT(profile_->u4LabelMaxLen, 0u);
    ASSERT_LT(profile_->u4LabelMaxLen, 200u);
    // One label at the limit and one a single character over it, so an off-by-one in either
    // direction fails.
    std::string longest(profile_->u4LabelMaxLen, 'L'), tooLong(profile_->u4LabelMaxLen + 1, 'L');
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotChangeLabel(slot, tooLong.c_str()));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotChangeLabel(slot, nullptr));
    EXPECT_EQ(0u, Count(16));
    EXPECT_TRUE(Notices().empty());
    ASSERT_EQ(KV_OK, SlotChangeLabel(slot, longest.c_str()));
    EXPECT_EQ(longest, recstore::Of(slot).label);
    EXPECT_EQ(std::vector<uint64_t>{0x10}, Notices());
    recdrv::OnDrvChangeLabel([](uint32_t, const char *, uint32_t) { return KvResult(0xE0601000u); });
    EXPECT_EQ(0xE0601000u, SlotChangeLabel(slot, longest.c_str()));
    // The list still holds the single notice from the successful change, so the failed one
    // announced nothing.
    EXPECT_EQ(std::vector<uint64_t>{0x10}, Notices());
}

TEST_F(SlotTokenMgmt, FingerprintEnrolment)
{
    uint32_t slot = Attach(2);
    uint32_t app = 1u << 8 | slot;
    // Fingers are kept per PIN type: type 6 starts with finger 3 enrolled, and type 7 has none.
    recstore::Of(slot).fingers[6] = {{3, "thumb"}};
    // Finger 3 is already enrolled, and this is answered without asking the driver, as the zero
    // count for op 117 below confirms.
    EXPECT_EQ(0xE0603109u, SlotFpRegister(app, 6, 3, 1, "again"));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpRegister(app, 6, 10, 1, "ten"));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpRegister(app, 5, 4, 1, "five"));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpRegister(app, 6, 4, 1, nullptr));
    // The alias limit is 16 characters: this one has 17, and the one accepted below has exactly
    // 16.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpRegister(app, 6, 4, 1, "seventeen-letters"));
    EXPECT_EQ(0u, Count(117));
    ASSERT_EQ(KV_OK, SlotFpRegister(app, 6, 4, 1, "sixteen-letters!"));
    std::vector<recdrv::Call> reg = recdrv::CallsOf(117);
    ASSERT_EQ(1u, reg.size());
    // After the first argument come application 1 from the handle, type 6, finger 4 and the
    // caller's last number.
    EXPECT_EQ((std::vector<uint64_t>{reg[0].args[0], 1, 6, 4, 1}),
              std::vector<uint64_t>(reg[0].args.begin(), reg[0].args.begin() + 5));

    uint8_t indexes[16];
    uint32_t count = sizeof(indexes);
    ASSERT_EQ(KV_OK, SlotFpEnum(app, 6, indexes, &count));
    // Finger 3 was prepared and 4 enrolled through the call above, so the listing reflects both.
    // count now holds the number of entries instead of the buffer size.
    EXPECT_EQ((std::vector<uint8_t>{3, 4}), std::vector<uint8_t>(indexes, indexes + count));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpEnum(app, 6, indexes, nullptr));

    // Unregistering: nothing enrolled sends nothing; 255 removes all.
    EXPECT_EQ(KV_OK, SlotFpUnregister(app, 6, 7));
    // Removing everything from a type without fingers succeeds without a driver call, as does
    // removing finger 7, which is not enrolled.
    EXPECT_EQ(KV_OK, SlotFpUnregister(app, 7, 255));
    EXPECT_EQ(0u, Count(118));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpUnregister(app, 6, 10));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpUnregister(app, 8, 3));
    ASSERT_EQ(KV_OK, SlotFpUnregister(app, 6, 255));
    ASSERT_EQ(1u, Count(118));
    // The value 255 goes to the driver as it is, in one call, and is not broken down into one
    // removal per finger.
    EXPECT_EQ(255u, recdrv::CallsOf(118)[0].args[3]);
    EXPECT_TRUE(recstore::Of(slot).fingers[6].empty());
}

TEST_F(SlotTokenMgmt, FingerprintAliases)
{
    uint32_t slot = Attach(2);
    uint32_t app = 1u << 8 | slot;
    recstore::Of(slot).fingers[7] = {{0, "index"}, {9, "little-finger-16"}};
    uint32_t len = 0;
    ASSERT_EQ(KV_OK, SlotFpGetAlias(app, 7, 0, nullptr, &len));
    // 16 characters and the terminator. The size query gives this upper bound without reading the
    // alias, hence the zero count for op 120 and the same answer for the short name of finger 0.
    EXPECT_EQ(17u, len);
    EXPECT_EQ(0u, Count(120));
    char alias[17];
    len = sizeof(alias);
    ASSERT_EQ(KV_OK, SlotFpGetAlias(app, 7, 9, alias, &len));
    EXPECT_STREQ("little-finger-16", alias);
    EXPECT_EQ(17u, len);
    // The name has five letters, so five bytes leave no room for the terminator.
    len = 5;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotFpGetAlias(app, 7, 0, alias, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpGetAlias(app, 7, 0, alias, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpGetAlias(app, 1, 0, alias, &len));

    BlkFpEnumInfoTag info;
    memset(&info, 0, sizeof(info));
    // One byte below the smallest size accepted here, 233.
    info.u4Size = 232;
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotFpEnumAlias(app, 7, &info));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpEnumAlias(app, 7, nullptr));
    info.u4Size = 233;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFpEnumAlias(app, 2, &info));
    ASSERT_EQ(KV_OK, SlotFpEnumAlias(app, 7, &info));
    EXPECT_EQ(233u, info.u4Size);
    EXPECT_EQ(7u, info.u4PinType);
    ASSERT_EQ(2, info.u1Count);
    // Index 1 is the second prepared entry; the finger number 9 is stored in the entry and is not
    // its position.
    EXPECT_EQ(9, SlotFpAliasAt(&info, 1)->u1Finger);
    EXPECT_STREQ("little-finger-16", SlotFpAliasAt(&info, 1)->szAlias);

    // A driver's count and aliases never lead a reader past the record.
    recdrv::OnDrvFpEnumAlias([](uint32_t, uint32_t, uint32_t, void *out) {
        auto *record = static_cast<BlkFpEnumInfoTag *>(out);
        // Leaves the first 12 bytes alone and fills the rest with letters, so no alias has a
        // terminator of its own.
        memset(reinterpret_cast<uint8_t *>(record) + 12, 'z', sizeof(*record) - 12);
        record->u1Count = 200;
        return KvResult(KV_OK);
    });
    ASSERT_EQ(KV_OK, SlotFpEnumAlias(app, 7, &info));
    // The claimed 200 is cut to 10, which is as far as the loop below reads.
    EXPECT_EQ(10, info.u1Count);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(16u, strnlen(SlotFpAliasAt(&info, i)->szAlias, 17)) << i;
}

TEST_F(SlotTokenMgmt, ApduAnswersStayWithinTheirBuffers)
{
    uint32_t slot = Attach(2);
    uint32_t given = 0;
    recdrv::OnDrvSendApdu([&](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *reply, uint32_t *len) {
        given = *len;
        memset(reply, 0xA5, 10);
        *len = 10;
        return KvResult(KV_OK);
    });
    const uint8_t command[5] = {0x00, 0xCA, 0x00, 0x00, 0x00};
    // Without an answer buffer and length the call still succeeds. The driver is then given 4112
    // bytes of room, so the answer has somewhere to go.
    ASSERT_EQ(KV_OK, SlotSendApdu(slot, command, 5, nullptr, nullptr));
    EXPECT_EQ(4112u, given);
    ASSERT_EQ(1u, Count(26));
    EXPECT_EQ(0u, recdrv::CallsOf(26)[0].args[1]); // plain
    uint8_t answer[16];
    uint32_t len = 9;
    // The needed 10 is known only once the driver has answered, so the command has already run
    // when this error comes back. Trying again sends it a second time.
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotSendApdu(slot, command, 5, answer, &len));
    EXPECT_EQ(10u, len);
    len = sizeof(answer);
    ASSERT_EQ(KV_OK, SlotSendApduPlus(slot, command, 5, answer, &len, 1));
    EXPECT_EQ(10u, len);
    // The last parameter of the longer call arrives as the driver's second argument, where the
    // plain call has 0.
    EXPECT_EQ(1u, recdrv::CallsOf(26).back().args[1]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSendApdu(slot, nullptr, 5, answer, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSendApdu(slot, command, 5, answer, nullptr));

    // The driver's answer for an answer larger than the work buffer passes through.
    recdrv::OnDrvSendApdu([](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *len) {
        *len = 5000;
        return KvResult(KV_ERR_BUFFER_TOO_SMALL);
    });
    len = sizeof(answer);
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotSendApdu(slot, command, 5, answer, &len));
    // When the driver itself fails, the caller's length stays at 16 and the 5000 is not passed on.
    // The earlier case returns the same code but does update the length.
    EXPECT_EQ(uint32_t(sizeof(answer)), len);
}

TEST_F(SlotTokenMgmt, ResetAnswer)
{
    uint32_t slot = Attach(1);
    uint32_t given = 0;
    recdrv::OnDrvReset([&](uint32_t, uint8_t *reply, uint32_t *len) {
        given = *len;
        memset(reply, 0x3B, 12);
        *len = 12;
        return KvResult(KV_OK);
    });
    // With both pointers null the error arrives after the driver call, so a failed result does not
    // mean that the token was left alone.
    EXPECT_EQ(KV_ERR_PARAM, SlotReset(slot, nullptr, nullptr));
    EXPECT_EQ(1u, Count(27)); // the reset happened
    EXPECT_EQ(1024u, given);
    uint8_t answer[12];
    // A buffer without a length is refused before the driver, with a different code, and the count
    // stays at 1.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotReset(slot, answer, nullptr));
    EXPECT_EQ(1u, Count(27));
    uint32_t len = 0;
    ASSERT_EQ(KV_OK, SlotReset(slot, nullptr, &len));
    EXPECT_EQ(12u, len);
    // One byte short of the 12-byte answer.
    len = 11;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotReset(slot, answer, &len));
    len = sizeof(answer);
    ASSERT_EQ(KV_OK, SlotReset(slot, answer, &len));
    // Looks at the last byte, which shows that the answer was copied in full.
    EXPECT_EQ(0x3B, answer[11]);
    ASSERT_EQ(KV_OK, SlotSet2GSignTimeOut(slot, 30));
    EXPECT_EQ(30u, recdrv::CallsOf(31)[0].args[1]);
}

TEST_F(SlotTokenMgmt, RemoteAuthenticationChallenge)
{
    uint32_t slot = Attach(2);
    uint8_t data[32] = {};
    uint32_t len = sizeof(data);
    // The data pointer is required even when its length is 0.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetRemoteAuthParamEx(slot, 1, nullptr, 0, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetRemoteAuthParamEx(slot, 1, data, 0, nullptr));
    // Type 2 is refused on a handle with an application index, yet passes below on the bare slot;
    // type 1 passes with the index.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetRemoteAuthParamEx(2u << 8 | slot, 2, data, 4, &len));
    EXPECT_EQ(0u, Count(9));
    ASSERT_EQ(KV_OK, SlotGetRemoteAuthParamEx(2u << 8 | slot, 1, data, 4, &len));
    ASSERT_EQ(KV_OK, SlotGetRemoteAuthParam(slot, 2, data, &len));
    std::vector<recdrv::Call> calls = recdrv::CallsOf(9);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(2u, calls[0].args[1]); // the handle's application
    EXPECT_EQ(4u, calls[0].args[4]);
    // Without an application the driver gets 255 in its place. The short form of the call has no
    // length parameter and sends 0, while the first call passed on its 4.
    EXPECT_EQ(255u, calls[1].args[1]);
    EXPECT_EQ(0u, calls[1].args[4]);
}

} // namespace
