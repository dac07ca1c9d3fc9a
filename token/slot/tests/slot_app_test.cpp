// Applications: the marker-file emulation of named applications on type-1
// tokens and the forwarding to the driver on type-2 tokens.
#include "slot_storage_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace slottest;

// Expected both for a name that has no marker and for one whose marker says deleted; callers
// cannot tell the two apart.
constexpr uint32_t kNoApp = 0xE060310Au;
constexpr uint32_t kExists = 0xE0603109u;
constexpr uint32_t kListFull = 0xE060310Bu;

// One recorded PIN change. The tests expect kind 2 for the SO PIN and kind 1 for the user PIN.
struct PinChange {
    uint64_t kind;
    std::string oldPin, newPin;
    bool operator==(const PinChange &o) const
    {
        // Compares all three members, which lets a test check a whole vector of changes, order
        // included, in one expectation.
        return std::tie(kind, oldPin, newPin) == std::tie(o.kind, o.oldPin, o.newPin);
    }
};

// Fixture that records PIN changes in changes_ and finds marker files in the recorded store. A
// test makes the changes fail by setting changeResult_, which the hook reads at the time of the
// call.
class SlotApp : public SlotStorageTest {
protected:
    void SetUp() override
    {
        SlotStorageTest::SetUp();
        // The card form of a PIN is the PIN itself here, so changes can be read back.
        recdrv::OnDrvPreparePin(
            [](uint32_t, uint32_t *, const char *pin, uint32_t len, uint8_t *out, uint32_t *outLen) {
                memcpy(out, pin, len);
                *outLen = len;
                return KvResult(KV_OK);
            });
        recdrv::OnDrvChangePin([this](uint32_t, uint32_t, uint32_t kind, const uint8_t *oldPin,
                                      uint32_t oldLen, const uint8_t *newPin, uint32_t newLen) {
            // Recorded before the result is returned, so a change that fails is counted as well.
            changes_.push_back({kind, std::string(reinterpret_cast<const char *>(oldPin), oldLen),
                                std::string(reinterpret_cast<const char *>(newPin), newLen)});
            return changeResult_;
        });
    }

    std::string Fixed() const { return profile_->szAppName; }
    // Name of the file that stands for an application: with the prefix "krv_app_", the application
    // "pay" has the marker "krv_app_pay".
    std::string Marker(const std::string &name) const
    {
        return std::string(profile_->szAppNamePrefix) + name;
    }

    // Finds the marker by file name and returns null if there is none. It does not look at the
    // deleted byte, so the marker of a deleted application is found too. The result points into
    // the store, so look it up again after calls that change the files.
    const recstore::File *MarkerFile(uint32_t slot, const std::string &name)
    {
        for (const auto &f : recstore::Of(slot).files)
            if (f.second.name == Marker(name))
                return &f.second;
        return nullptr;
    }

    std::vector<PinChange> changes_;
    KvResult changeResult_ = KV_OK;
};

TEST_F(SlotApp, Type1WithoutMarkersListsTheFixedNameAndItsDeletionEmptiesTheList)
{
    uint32_t slot = Attach(1);
    ASSERT_FALSE(Fixed().empty());
    char list[64];
    uint32_t len = 0;
    // A null list asks for the length only.
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, nullptr, &len));
    // The two extra bytes are the terminator of the name and the empty entry that closes the list;
    // a three-letter name would give 5.
    EXPECT_EQ(Fixed().size() + 2, len);
    len = sizeof(list);
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, list, &len));
    ASSERT_EQ(Fixed().size() + 2, len);
    EXPECT_EQ(Fixed(), list);
    EXPECT_EQ(0, list[len - 1]);
    // Leaves room for the letters but for neither of the two zero bytes.
    len = uint32_t(Fixed().size());
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotAppEnum(slot, list, &len));

    uint32_t app = 0;
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, Fixed().c_str(), &app));
    // On a type-1 token the application handle is just the slot number.
    EXPECT_EQ(slot, app);

    // Deleting the fixed application records it as deleted and empties its containers.
    recstore::Of(slot).containers = {{"one", true, {}}, {"two", true, {}}};
    ASSERT_EQ(KV_OK, SlotAppDelete(slot, Fixed().c_str()));
    const recstore::File *marker = MarkerFile(slot, Fixed());
    ASSERT_NE(nullptr, marker);
    // Byte 2 set to 1 is the deletion mark. The file did not exist before, so deleting the fixed
    // application has to create it.
    EXPECT_EQ(Bytes({0, 0, 1}, 32), marker->data);
    std::vector<recdrv::Call> deletes = recdrv::CallsOf(47);
    // Call 47 is the container deletion, expected once for each of the two containers.
    ASSERT_EQ(2u, deletes.size());
    for (const recdrv::Call &c : deletes)
        EXPECT_EQ(0x33u, c.args[3]);
    EXPECT_FALSE(recstore::Of(slot).containers[1].live);

    len = sizeof(list);
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, list, &len));
    // An empty list has length 0, without even the closing zero byte.
    EXPECT_EQ(0u, len);
    // The marker left by the deletion keeps the fixed name from being offered again, although
    // without any marker it would be.
    EXPECT_EQ(kNoApp, SlotAppOpen(slot, Fixed().c_str(), &app));
    EXPECT_EQ(kNoApp, SlotAppDelete(slot, Fixed().c_str()));
    EXPECT_EQ(kNoApp, SlotAppDelete(slot, "other"));
}

TEST_F(SlotApp, DeletingANamedApplicationMarksItsMarkerAndEmptiesItsContainers)
{
    uint32_t slot = Attach(1);
    // Byte 2 is 0, so the application is live. The 0x5A behind it would reveal a rewrite of the
    // whole marker.
    recstore::AddFile(slot, Marker("pay"), Bytes({4, 1, 0, 0x5A}, 32));
    recstore::Of(slot).containers = {{"one", true, {}}, {"two", true, {}}, {"three", true, {}}};
    ASSERT_EQ(KV_OK, SlotAppDelete(slot, "pay"));
    // Only byte 2 is written; the rest of the marker stays.
    std::vector<recdrv::Call> writes = recdrv::CallsOf(88);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(2u, writes[0].args[4]);
    EXPECT_EQ(1u, writes[0].args[5]);
    EXPECT_EQ(Bytes({4, 1, 1, 0x5A}, 32), MarkerFile(slot, "pay")->data);
    for (const recstore::Container &c : recstore::Of(slot).containers)
        EXPECT_FALSE(c.live) << c.name;
    EXPECT_EQ(3u, recdrv::CallsOf(47).size());
    uint32_t app = 0;
    EXPECT_EQ(kNoApp, SlotAppOpen(slot, "pay", &app));
    EXPECT_EQ(kNoApp, SlotAppDelete(slot, "pay"));

    // A container that cannot be deleted ends the deletion with its code.
    ASSERT_EQ(KV_OK, SlotAppCreate(slot, "pay", nullptr, 0, 3, "user-pin", 8, 3, 0, &app));
    // Set up anew, because the format during creation has emptied the store.
    recstore::Of(slot).containers = {{"one", true, {}}, {"two", true, {}}};
    recdrv::OnDrvCntDelete([](uint32_t, uint32_t, uint32_t, uint32_t) { return KvResult(0xE0602222u); });
    size_t before = recdrv::CallsOf(47).size();
    EXPECT_EQ(0xE0602222u, SlotAppDelete(slot, "pay"));
    // One more call and not two: after the first container fails, the second is not tried.
    EXPECT_EQ(before + 1, recdrv::CallsOf(47).size());
}

TEST_F(SlotApp, CreatingALiveApplicationTouchesNothing)
{
    uint32_t slot = Attach(1);
    recstore::AddFile(slot, Marker("pay"), Bytes({4, 1, 0}, 32));
    uint32_t app = 0;
    // The marker is found live before anything else happens, so neither the PINs nor the token are
    // touched.
    EXPECT_EQ(kExists, SlotAppCreate(slot, "pay", "so-pin-1", 8, 5, "user-pin", 8, 7, 0, &app));
    EXPECT_TRUE(recdrv::CallsOf(88).empty()); // no file write
    EXPECT_TRUE(recdrv::CallsOf(8).empty());  // no format
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(Bytes({4, 1, 0}, 32), MarkerFile(slot, "pay")->data);
}

TEST_F(SlotApp, ADeletedApplicationComesBackByCreationWhichReinitialisesTheToken)
{
    uint32_t slot = Attach(1);
    recstore::Store &store = recstore::Of(slot);
    store.label = "office";
    store.containers = {{"mail-key", true, {}}};
    // "pay" is marked deleted and "mail" is live, so the test sees how both fare when "pay" is
    // created again.
    recstore::AddFile(slot, Marker("pay"), Bytes({4, 1, 1}, 32));
    recstore::AddFile(slot, Marker("mail"), Bytes({4, 1, 0}, 32));

    uint32_t app = 0;
    EXPECT_EQ(kNoApp, SlotAppOpen(slot, "pay", &app));
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, "mail", &app));
    EXPECT_EQ(slot, app);
    char list[64];
    uint32_t len = sizeof(list);
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, list, &len));
    // Four letters, the terminator and the closing zero byte make 6; the deleted "pay" is left
    // out.
    EXPECT_EQ(std::string("mail\0\0", 6), std::string(list, len));

    // Cleared because the opening of "mail" has already stored the slot number here.
    app = 0;
    ASSERT_EQ(KV_OK, SlotAppCreate(slot, "pay", "so-secret", 9, 6, "user-pin", 8, 9, 0, &app));
    EXPECT_EQ(slot, app);
    // One format with the label kept and the user-PIN retry count.
    std::vector<recdrv::Call> formats = recdrv::CallsOf(8);
    ASSERT_EQ(1u, formats.size());
    EXPECT_EQ("office", store.label);
    // Both default PINs of the profile are changed to the given ones.
    std::string defaultSo(reinterpret_cast<const char *>(profile_->au1DefaultSoPin),
                          profile_->u4DefaultSoPinLen);
    std::string defaultUser(reinterpret_cast<const char *>(profile_->au1DefaultUserPin),
                            profile_->u4DefaultUserPinLen);
    // Order matters in this comparison: the SO PIN is changed first, then the user PIN, each
    // starting from its default, which the format has put back.
    std::vector<PinChange> expected = {{2, defaultSo, "so-secret"}, {1, defaultUser, "user-pin"}};
    EXPECT_EQ(expected, changes_);
    // The format took the other application and every container with it.
    EXPECT_TRUE(store.containers.empty());
    EXPECT_EQ(nullptr, MarkerFile(slot, "mail"));
    ASSERT_NE(nullptr, MarkerFile(slot, "pay"));
    // A new marker, not the old one revived: byte 0 is now the 6 passed after the SO PIN, where
    // the old file held 4, and byte 2 is live again.
    EXPECT_EQ(Bytes({6, 1, 0}, 32), MarkerFile(slot, "pay")->data);
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, "pay", &app));
    len = sizeof(list);
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, list, &len));
    EXPECT_EQ(std::string("pay\0\0", 5), std::string(list, len));
}

TEST_F(SlotApp, InitialisationRecordOfACreationKeepsTheLabel)
{
    uint32_t slot = Attach(1);
    recstore::Of(slot).label = "office";
    BlkInitTokenParamTag seen{};
    recdrv::OnDrvInitToken([&](uint32_t, BlkInitTokenParamTag *param) {
        // Copies the record, since the pointer need not outlive the driver call.
        seen = *param;
        return KvResult(KV_OK);
    });
    uint32_t app = 0;
    ASSERT_EQ(KV_OK, SlotAppCreate(slot, "pay", nullptr, 0, 6, "user-pin", 8, 9, 0, &app));
    EXPECT_EQ(0u, seen.u4Mode);
    // The current label is read and written back with its real length, 6 for "office", instead of
    // being left to the keep marker.
    EXPECT_EQ(6u, seen.blkInPlace.u4LabelLen);
    EXPECT_EQ(0, memcmp(seen.blkInPlace.au1Label, "office", 6));
    // The format sets no user PIN of its own; the PIN given to the creation arrives through the
    // separate PIN change checked below.
    EXPECT_EQ(0u, seen.blkInPlace.u4UserPinLen);
    // The retry count passed after the user PIN.
    EXPECT_EQ(9, seen.blkInPlace.u1UserRetries);
    // Without an SO PIN only the user PIN changes.
    ASSERT_EQ(1u, changes_.size());
    EXPECT_EQ(1u, changes_[0].kind);
}

TEST_F(SlotApp, AFailureAfterTheFormatLeavesTheDefaultPinsAndNoMarker)
{
    uint32_t slot = Attach(1);
    // Makes the first PIN change fail, which comes after the format.
    changeResult_ = 0xE0603456u;
    uint32_t app = 0;
    EXPECT_EQ(0xE0603456u, SlotAppCreate(slot, "pay", "so-secret", 9, 6, "user-pin", 8, 9, 0, &app));
    EXPECT_EQ(1u, recdrv::CallsOf(8).size());
    // Only the SO PIN change was tried; its failure ends the creation before the user PIN.
    EXPECT_EQ(1u, changes_.size());
    // The marker is written after the PIN changes, so an unfinished creation does not show up as
    // an application.
    EXPECT_EQ(nullptr, MarkerFile(slot, "pay"));
}

TEST_F(SlotApp, CreationWithoutANameSetsTheTokenUp)
{
    uint32_t slot = Attach(1);
    uint32_t app = 0;
    // A null name is a valid request on a type-1 token: format and both PIN changes run, but no
    // marker is written.
    ASSERT_EQ(KV_OK, SlotAppCreate(slot, nullptr, "so-secret", 9, 6, "user-pin", 8, 9, 0, &app));
    EXPECT_EQ(slot, app);
    EXPECT_EQ(1u, recdrv::CallsOf(8).size());
    EXPECT_EQ(2u, changes_.size());
    EXPECT_TRUE(recstore::Of(slot).files.empty());
}

TEST_F(SlotApp, NamesOutsideTheirLimitsAreRefused)
{
    uint32_t slot = Attach(1);
    // "krv_app_" (8) + 25 characters = 33.
    std::string name33(32 - strlen(profile_->szAppNamePrefix) + 1, 'n');
    // One letter less, 24, gives exactly 32 with the prefix, the longest name allowed.
    std::string name32 = name33.substr(1);
    std::string name33Plain(33, 'n');
    uint32_t app = 0;
    // Over the limit only with the prefix, over it without the prefix, and empty.
    for (const std::string &name : {name33, name33Plain, std::string()}) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, name.c_str(), "s", 1, 1, "u", 1, 1, 0, &app));
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppOpen(slot, name.c_str(), &app));
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppDelete(slot, name.c_str()));
    }
    EXPECT_TRUE(recdrv::CallsOf(91).empty()); // refused before any lookup
    // The longest legal name passes the length check and gets as far as the lookup, so the answer
    // is "no such application" and not a parameter error.
    EXPECT_EQ(kNoApp, SlotAppOpen(slot, name32.c_str(), &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppOpen(slot, nullptr, &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppOpen(slot, "pay", nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppDelete(slot, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppEnum(slot, nullptr, nullptr));
    // The user PIN is required and at most 64 characters long.
    std::string pin65(65, '1');
    // A null PIN is refused even though its length says 1; the next two calls try lengths 0 and
    // 65, on either side of the allowed range.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, "pay", "s", 1, 1, nullptr, 1, 1, 0, &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, "pay", "s", 1, 1, "u", 0, 1, 0, &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, "pay", "s", 1, 1, pin65.c_str(), 65, 1, 0, &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, "pay", "s", 1, 1, "u", 1, 1, 0, nullptr));
    // None of the refused creations got as far as formatting the token.
    EXPECT_TRUE(recdrv::CallsOf(8).empty());
}

TEST_F(SlotApp, AListThatDoesNotFitReportsTheLengthSoFar)
{
    uint32_t slot = Attach(1);
    // 24-character names take 25 bytes each: 337 fit in the 8449-byte list, the 338th does not.
    std::string base(24 - 3, 'a');
    for (uint32_t i = 0; i < 340; ++i) {
        // Three digits and the terminator; the loop ends at 339, so the number never needs a
        // fourth digit.
        char suffix[4];
        snprintf(suffix, sizeof(suffix), "%03u", i);
        recstore::AddFile(slot, Marker(base + suffix), Bytes({1, 1, 0}, 32));
    }
    // Larger than the internal list, so the limit that is hit is not the caller's buffer.
    std::vector<char> list(10000);
    uint32_t len = uint32_t(list.size());
    EXPECT_EQ(kListFull, SlotAppEnum(slot, list.data(), &len));
    // 337 * 25 + 1 = 8426 with the closing byte. A 338th name would need 8450 bytes, more than
    // 8449.
    EXPECT_EQ(337u * 25 + 1, len);
}

TEST_F(SlotApp, FixedApplicationModeHasOneApplicationAndWritesNothing)
{
    uint32_t slot = Attach(1);
    // Mode 2 knows the fixed application only, and its state is not kept in markers.
    profile_->u4AppMode = 2;
    char list[64];
    uint32_t len = sizeof(list);
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, list, &len));
    EXPECT_EQ(Fixed().size() + 2, len);
    uint32_t app = 0;
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, Fixed().c_str(), &app));
    EXPECT_EQ(slot, app);
    EXPECT_EQ(kNoApp, SlotAppOpen(slot, "other", &app));
    // Creating another name is refused as unsupported, while opening one is answered as not found.
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotAppCreate(slot, "other", "s", 1, 1, "u", 1, 1, 0, &app));
    // Creating or deleting the fixed application reports success without a format or a file write,
    // as the call counts below show.
    ASSERT_EQ(KV_OK, SlotAppCreate(slot, Fixed().c_str(), "s", 1, 1, "u", 1, 1, 0, &app));
    EXPECT_EQ(KV_OK, SlotAppDelete(slot, Fixed().c_str()));
    EXPECT_TRUE(recdrv::CallsOf(8).empty());
    EXPECT_TRUE(recdrv::CallsOf(89).empty());
    EXPECT_TRUE(recdrv::CallsOf(88).empty());

    // With mode 1 even the fixed name is refused by all four operations on this type-1 token.
    profile_->u4AppMode = 1;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppEnum(slot, list, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppOpen(slot, Fixed().c_str(), &app));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppDelete(slot, Fixed().c_str()));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, Fixed().c_str(), "s", 1, 1, "u", 1, 1, 0, &app));
}

TEST_F(SlotApp, Type2CreationEnforcesThePinLimitsOfTheProfile)
{
    uint32_t slot = Attach(2);
    // Stands in for the token's own creation and hands out application index 3.
    recdrv::OnDrvAppCreate([](uint32_t, const char *, const char *, uint32_t, uint32_t, const char *,
                              uint32_t, uint32_t, uint32_t, uint32_t *app) {
        *app = 3;
        return KvResult(KV_OK);
    });
    profile_->u4SoPinMinLen = 8;
    profile_->u4SoPinMaxLen = 16;
    profile_->u4UserPinMinLen = 6;
    profile_->u4UserPinMaxLen = 16;
    // Serves as the text of every user PIN in the table. The length argument decides, so the same
    // 17 digits pass as a PIN of 16.
    const std::string pin17(17, '7');
    // The cases lie on and just outside the limits: SO PIN lengths 7 and 17 against 8 to 16, user
    // PIN lengths 5 and 17 against 6 to 16, and a null SO PIN with a valid length.
    struct Case {
        const char *so;
        uint32_t soLen, userLen;
        KvResult rc;
    } cases[] = {
        {"1234567", 7, 8, KV_ERR_SLOT_PARAM},   {pin17.c_str(), 17, 8, KV_ERR_SLOT_PARAM},
        {nullptr, 8, 8, KV_ERR_SLOT_PARAM},     {"12345678", 8, 5, KV_ERR_SLOT_PARAM},
        {"12345678", 8, 17, KV_ERR_SLOT_PARAM}, {"12345678", 8, 8, KV_OK},
        {pin17.c_str(), 16, 16, KV_OK},
    };
    for (const Case &c : cases) {
        // Puts both lengths into one number: 708 means an SO PIN of 7 and a user PIN of 8.
        SCOPED_TRACE(c.soLen * 100 + c.userLen);
        uint32_t app = 0;
        EXPECT_EQ(c.rc,
                  SlotAppCreate(slot, "pay", c.so, c.soLen, 5, pin17.c_str(), c.userLen, 7, 0x10, &app));
        if (c.rc == KV_OK) {
            // The handle carries the application index above the low byte and the slot in it;
            // index 3 on slot 2 would give 0x302.
            EXPECT_EQ(3u << 8 | slot, app);
        }
    }
    std::vector<recdrv::Call> calls = recdrv::CallsOf(34);
    // Only the two accepted cases reach the driver; the five refused ones stop before it.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(0x10u, calls[0].args[8]);
    uint32_t app = 0;
    // Unlike on a type-1 token, a creation without a name is refused here.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppCreate(slot, nullptr, "12345678", 8, 5, "123456", 6, 7, 0, &app));
}

TEST_F(SlotApp, Type2DeletionOpensDeletesAndPublishes)
{
    uint32_t slot = Attach(2);
    // Only "pay" exists, under index 2; other names get an error code of the driver's own.
    recdrv::OnDrvAppOpen([](uint32_t, const char *name, uint32_t *app) {
        *app = 2;
        return strcmp(name, "pay") == 0 ? KvResult(KV_OK) : KvResult(0xE0606A88u);
    });
    // The code from the failed opening comes back unchanged, and neither a deletion nor a notice
    // follows.
    EXPECT_EQ(0xE0606A88u, SlotAppDelete(slot, "mail"));
    EXPECT_TRUE(recdrv::CallsOf(36).empty());
    EXPECT_TRUE(Notices().empty());
    ASSERT_EQ(KV_OK, SlotAppDelete(slot, "pay"));
    EXPECT_EQ(1u, recdrv::CallsOf(36).size());
    // A single notice, sent for the successful deletion alone.
    EXPECT_EQ(std::vector<uint64_t>{0x400}, Notices());

    uint32_t app = 0;
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, "pay", &app));
    EXPECT_EQ(2u << 8 | slot, app);
    ASSERT_EQ(KV_OK, SlotAppClose(app));
    ASSERT_EQ(1u, recdrv::CallsOf(39).size());
    // Closing takes the index 2 back out of the handle and passes that on, not the whole handle.
    EXPECT_EQ(2u, recdrv::CallsOf(39)[0].args[1]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotAppGetInfo(app, nullptr));
    BlkAppInfoTag info{};
    EXPECT_EQ(KV_OK, SlotAppGetInfo(app, &info));
    EXPECT_EQ(KV_OK, SlotClearSecureState(app));
    ASSERT_EQ(1u, recdrv::CallsOf(40).size());
    // Clearing the secure state resolves the handle to the same index as closing does.
    EXPECT_EQ(2u, recdrv::CallsOf(40)[0].args[1]);
}

TEST_F(SlotApp, Type2ListsAreBoundedByTheirBuffers)
{
    uint32_t slot = Attach(2);
    // A driver that claims more than the list it was given.
    recdrv::OnDrvAppEnum([](uint32_t, char *names, uint32_t *len) {
        // Fills the whole list without a terminator, so nothing in the text itself marks an end.
        memset(names, 'x', *len);
        *len = 0xFFFFFFFFu;
        return KvResult(KV_OK);
    });
    uint32_t len = 0;
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, nullptr, &len));
    // The claimed length is cut to the size of the internal list, 8449 bytes.
    EXPECT_EQ(8449u, len);
    recdrv::OnDrvAppEnum([](uint32_t, char *names, uint32_t *len) {
        // An empty list as a driver may report it: only the closing zero byte, with length 1.
        names[0] = '\0';
        *len = 1;
        return KvResult(KV_OK);
    });
    // A value other than 0, so the check below proves that the length was written.
    len = 99;
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, nullptr, &len));
    // The lone zero byte is reported as length 0, the same answer an empty type-1 list gives.
    EXPECT_EQ(0u, len);
}

} // namespace
