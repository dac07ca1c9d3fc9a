// The login state and the device lifecycle against the virtual type-1 card in
// process: the card form of a PIN, the cached PIN record in its two places,
// the cached PIN information and its bookkeeping, change polling and the
// reload, the device capability record and the end of the context.
#include "type1_profile.h"
#include "type1_volume_card.h"

#include <functional>

namespace {

using namespace t1v;

// The operations are called directly here and not through the table. u4PinCacheMode is the one
// profile field these tests change, so saving that field is enough.
class Type1LoginTest : public VolumeCardTest {
public:
    void SetUp() override
    {
        VolumeCardTest::SetUp();
        ASSERT_EQ(0u, Type1Profile(&profile_));
        ASSERT_NE(nullptr, profile_);
        savedMode_ = profile_->u4PinCacheMode;
    }
    void TearDown() override
    {
        profile_->u4PinCacheMode = savedMode_;
        VolumeCardTest::TearDown();
    }
    // Counts the PIN status commands in the sent log that carry the given selector in byte 7. The
    // size test comes first because shorter commands have no such byte.
    size_t PinStatusQueries(uint8_t selector)
    {
        size_t n = 0;
        for (const Bytes &c : Sent())
            n += c.size() > 7 && c[0] == 0x80 && c[1] == 0x33 && c[5] == 0xB9 && c[7] == selector;
        return n;
    }
    // A cached PIN record is 72 bytes long, and Record(0) is what an empty or cleared place looks
    // like.
    static Bytes Record(uint8_t fill) { return Bytes(72, fill); }

    ProductProfile *profile_ = nullptr;
    uint32_t savedMode_ = 0;
};

TEST_F(Type1LoginTest, PinInfoIsCachedForTheUserPinUntilTheBookkeeping)
{
    Open();
    ClearSent();
    // dflt starts at 9, a value the check for 0 or 1 below refuses, so an output left unwritten is
    // noticed.
    uint32_t maxTries = 0, left = 0, dflt = 9;
    ASSERT_EQ(0u, Type1DrvGetPinInfo(slot_, 0, 1, &maxTries, &left, &dflt));
    EXPECT_EQ(10u, maxTries);
    EXPECT_EQ(10u, left);
    EXPECT_LE(dflt, 1u);
    // Application 255 is accepted like 0 and shares its cached answer; outputs that are not wanted
    // may be null.
    ASSERT_EQ(0u, Type1DrvGetPinInfo(slot_, 255, 1, nullptr, &left, nullptr));
    EXPECT_EQ(10u, left);
    EXPECT_EQ(1u, PinStatusQueries(1)) << "the second call answers from the shared cache";

    // The token record asks for a new user PIN; the bookkeeping clears that.
    Login();
    uint32_t word = 0;
    ASSERT_EQ(0u, FatVolFind(ctx_, 0xF001, nullptr, 1, nullptr));
    // The word is read, bit 19 (0x80000) is added and the word is written back, so its other bits
    // keep their values.
    ASSERT_EQ(0u, FatVolRead(ctx_, 44, 4, (uint8_t *)&word));
    word |= 1u << 19;
    ASSERT_EQ(0u, FatVolWrite(ctx_, 44, 4, (const uint8_t *)&word));
    // Taken after the write above, so that just the bookkeeping's own changes are measured.
    uint32_t before = Cache()->u4CountTotal, count20 = Cache()->u4Count20, count10 = Cache()->u4Count10;
    ASSERT_EQ(0u, Type1PinStateBookkeeping(ctx_));
    EXPECT_EQ(count10 + 1, Cache()->u4Count10);
    EXPECT_EQ(count20 + 1, Cache()->u4Count20);
    // Two counters rise but the total rises by one: the 0x10 change moves the total with it, the
    // 0x20 change does not. A poll that goes by the total therefore sees one change here.
    EXPECT_EQ(before + 1, Cache()->u4CountTotal) << "the 0x20 counter rises alone";
    EXPECT_FALSE(Type1CacheValid(ctx_, KV_T1_VALID_TOKEN_RECORD | KV_T1_VALID_PIN_INFO));
    // Read from the card's own file and not through the volume, so the cleared bit is known to
    // have reached the card. The word at 44 needs a file of at least 48 bytes.
    Bytes record = CardFiles()[VolKey(1, 0xF001)].data;
    ASSERT_GE(record.size(), 48u);
    EXPECT_EQ(0u, Le32(record, 44) & (1u << 19));

    ClearSent();
    ASSERT_EQ(0u, Type1DrvGetPinInfo(slot_, 0, 1, &maxTries, &left, nullptr));
    EXPECT_EQ(1u, PinStatusQueries(1)) << "asked again after the bookkeeping";
    EXPECT_EQ(10u, left);
}

TEST_F(Type1LoginTest, OtherPinTypesAlwaysAskTheCard)
{
    Open();
    ClearSent();
    uint32_t maxTries = 0;
    // Two equal calls must give two queries; for the user PIN the second one would come from the
    // cache.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0u, Type1DrvGetPinInfo(slot_, 0, 2, &maxTries, nullptr, nullptr));
    EXPECT_EQ(2u, PinStatusQueries(3)) << "the SO PIN is asked with selector 3";
    EXPECT_EQ(10u, maxTries);
    EXPECT_FALSE(Type1CacheValid(ctx_, KV_T1_VALID_PIN_INFO));
}

TEST_F(Type1LoginTest, PreparePin)
{
    Open();
    const char *pin = "12345678";
    uint8_t out[128];
    // Both are in and out: len goes from capacity to written length, and type may come back
    // changed.
    uint32_t len = sizeof(out), type = 1;
    ASSERT_EQ(0u, Type1DrvPreparePin(slot_, &type, pin, 8, out, &len));
    EXPECT_EQ(card_.PinForm(pin), Bytes(out, out + len)) << "the card accepts this form";
    EXPECT_EQ(1u, type);

    // Types 17 and 18 come back as 1 and 2, that is 16 less, and 99 stays 99. In these three cases
    // the PIN text is copied as it is, without the card form.
    const struct {
        uint32_t type, typeAfter;
    } passThrough[] = {{17, 1}, {18, 2}, {99, 99}};
    for (const auto &c : passThrough) {
        len = sizeof(out);
        type = c.type;
        ASSERT_EQ(0u, Type1DrvPreparePin(slot_, &type, pin, 8, out, &len)) << c.type;
        EXPECT_EQ(c.typeAfter, type);
        EXPECT_EQ(std::string(pin), std::string((char *)out, len));
    }

    // Short buffer: the needed length and nothing written.
    uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    len = sizeof(small);
    // The loop left type at 99, which would pass the 8 characters through plain. Type 1 asks for
    // the card form, which needs 16 bytes for this PIN.
    type = 1;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, Type1DrvPreparePin(slot_, &type, pin, 8, small, &len));
    EXPECT_EQ(16u, len);
    EXPECT_EQ(0xEE, small[0]);

    ClearSent();
    // The output buffer has 128 bytes, so the refusal is about the PIN's length and not about
    // space.
    std::string longPin(65, '1');
    len = sizeof(out);
    EXPECT_EQ(0xE0603004u, Type1DrvPreparePin(slot_, &type, longPin.c_str(), 65, out, &len));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Type1LoginTest, CachedPinRecordInItsPlace)
{
    Open();
    const Bytes a = Record(0xA1);
    uint8_t got[72];
    // The profile's mode picks the place that set and clear work on, while get names its place
    // itself. 3 - mode is the other place: 2 for mode 1, 1 for mode 2.
    for (uint32_t mode : {1u, 2u}) {
        profile_->u4PinCacheMode = mode;
        ASSERT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 1, a.data()));
        ASSERT_EQ(0u, Type1DrvCachePinGet(slot_, 0, 1, mode, got));
        EXPECT_EQ(a, Bytes(got, got + 72)) << mode;
        // Reading an empty place succeeds and gives zeros; it is not an error.
        ASSERT_EQ(0u, Type1DrvCachePinGet(slot_, 0, 1, 3 - mode, got));
        EXPECT_EQ(Record(0), Bytes(got, got + 72)) << "the other place stays empty, mode " << mode;
        ASSERT_EQ(0u, Type1DrvCachePinClr(slot_, 0, 1));
        ASSERT_EQ(0u, Type1DrvCachePinGet(slot_, 0, 1, mode, got));
        EXPECT_EQ(Record(0), Bytes(got, got + 72));
    }

    profile_->u4PinCacheMode = 2;
    // The fill tells "copied an empty record" (0x00) from "copied nothing" (still 0x55), since the
    // call returns 0 in both cases.
    memset(got, 0x55, sizeof(got));
    EXPECT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 2, a.data())) << "only the user PIN is cached";
    EXPECT_EQ(0u, Type1DrvCachePinGet(slot_, 0, 2, 2, got));
    EXPECT_EQ(0x55, got[0]) << "nothing copied for another PIN type";
    EXPECT_EQ(Record(0), Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
    // Places 1 and 2 exist; 3 is refused with a code of its own.
    EXPECT_EQ(0xE060300Du, Type1DrvCachePinGet(slot_, 0, 1, 3, got));

    // Logging out forgets both places.
    ASSERT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 1, a.data()));
    // Mode 2 put the record into the shared cache, so the context's place is filled by hand to
    // have both occupied before the logout.
    memcpy(ctx_->au1PinCache, a.data(), 72);
    uint32_t m = 0;
    // Makes the PIN information valid first; otherwise the check that the logout drops it would
    // prove nothing.
    ASSERT_EQ(0u, Type1DrvGetPinInfo(slot_, 0, 1, &m, nullptr, nullptr));
    ASSERT_EQ(0u, Type1DrvResetLoginState(slot_, 0, 1));
    EXPECT_EQ(Record(0), Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
    EXPECT_EQ(Record(0), Bytes(ctx_->au1PinCache, ctx_->au1PinCache + 72));
    EXPECT_FALSE(Type1CacheValid(ctx_, KV_T1_VALID_PIN_INFO));

    ASSERT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 1, a.data()));
    ASSERT_EQ(0u, Type1DrvClearSecureState(slot_, 0));
    EXPECT_EQ(Record(0), Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));

    // Refresh kind 1: place 1 is the context's record, place 0 the profile's.
    memcpy(ctx_->au1PinCache, a.data(), 72);
    // With mode 2 this fills the shared place. Then (1, 1) clears the context's record and leaves
    // the shared one, (2, 0) leaves the shared one too, and (1, 0) finally clears it.
    ASSERT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 1, a.data()));
    ASSERT_EQ(0u, Type1DrvRefreshInfo(slot_, 1, 1));
    EXPECT_EQ(Record(0), Bytes(ctx_->au1PinCache, ctx_->au1PinCache + 72));
    EXPECT_EQ(a, Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
    ASSERT_EQ(0u, Type1DrvRefreshInfo(slot_, 2, 0));
    EXPECT_EQ(a, Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
    ASSERT_EQ(0u, Type1DrvRefreshInfo(slot_, 1, 0));
    EXPECT_EQ(Record(0), Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
}

TEST_F(Type1LoginTest, BadInputIsRefusedBeforeAnyCommand)
{
    Open();
    profile_->u4PinCacheMode = 2;
    const Bytes a = Record(0xA1);
    uint8_t got[72];
    uint32_t n = 0;
    // Application numbers other than 0 and 255 give 0xE0603005, null pointers 0xE0603004. The
    // arguments beside the bad one are valid, so the code can be tied to it.
    const struct {
        const char *what;
        std::function<KvResult()> call;
        KvResult code;
    } cases[] = {
        {"set app 1", [&] { return Type1DrvCachePinSet(slot_, 1, 1, a.data()); }, 0xE0603005u},
        {"get app 7", [&] { return Type1DrvCachePinGet(slot_, 7, 1, 2, got); }, 0xE0603005u},
        {"pin info app 2", [&] { return Type1DrvGetPinInfo(slot_, 2, 1, &n, &n, &n); }, 0xE0603005u},
        {"reset app 3", [&] { return Type1DrvResetLoginState(slot_, 3, 1); }, 0xE0603005u},
        {"clear app 4", [&] { return Type1DrvClearSecureState(slot_, 4); }, 0xE0603005u},
        {"set NULL record", [&] { return Type1DrvCachePinSet(slot_, 0, 1, nullptr); }, 0xE0603004u},
        {"get NULL record", [&] { return Type1DrvCachePinGet(slot_, 0, 1, 2, nullptr); }, 0xE0603004u},
        {"caps NULL", [&] { return Type1DrvGetDevCaps(slot_, nullptr); }, 0xE0603004u},
        {"event NULL", [&] { return Type1DrvGetEvent(slot_, 0, nullptr); }, 0xE0603004u},
    };
    // Compared once after the loop: none of the refused calls may leave a trace in the head of the
    // shared cache.
    Bytes cacheBefore(ctx_->pu1Cache, ctx_->pu1Cache + KV_T1_CACHE_HEAD);
    for (const auto &c : cases) {
        ClearSent();
        EXPECT_EQ(c.code, c.call()) << c.what;
        EXPECT_TRUE(Sent().empty()) << c.what;
    }
    EXPECT_EQ(cacheBefore, Bytes(ctx_->pu1Cache, ctx_->pu1Cache + KV_T1_CACHE_HEAD));
}

TEST_F(Type1LoginTest, DeviceCapabilityRecord)
{
    Open();
    uint8_t caps[32];
    // The fill would show up in the checked fields if the call skipped one of them.
    memset(caps, 0xEE, sizeof(caps));
    ASSERT_EQ(0u, Type1DrvGetDevCaps(slot_, caps));
    Bytes b(caps, caps + 32);
    EXPECT_EQ(0u, Le32(b, 0));
    EXPECT_EQ(ctx_->u2Attr0201, Le16(b, 10));
    uint16_t vid = 0, pid = 0;
    // The ids in the record at offsets 12 and 14 must agree with what the separate query returns.
    ASSERT_EQ(0u, Type1DrvGetVidPid(slot_, &vid, &pid));
    EXPECT_EQ(vid, Le16(b, 12));
    EXPECT_EQ(pid, Le16(b, 14));
    uint32_t hash = Le32(b, 16);
    // The value depends on the device, so the test allows zero or one of the four values
    // 0x80000002 to 0x80000005.
    EXPECT_TRUE(hash == 0 || (hash >= 0x80000002u && hash <= 0x80000005u)) << std::hex << hash;
    EXPECT_EQ(0x80000006u, Le32(b, 20));
    EXPECT_EQ(ctx_->au4DevWords[6], Le32(b, 28));
    // Both outputs are optional, and leaving out both is still a success.
    ASSERT_EQ(0u, Type1DrvGetVidPid(slot_, nullptr, nullptr));
}

TEST_F(Type1LoginTest, ChangePollingAndRefresh)
{
    Open();
    uint32_t flags = 0xFF;
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, flags);

    // Another process's change is seen only through the shared counters.
    Type1PublishChange(ctx_, 0x10 | 0x20 | 0x400);
    // The quick mode also leaves the change pending: the full poll after it still reports 0x10 +
    // 0x20 + 0x400 = 0x430.
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 1, &flags));
    EXPECT_EQ(0u, flags) << "the quick mode never raises";
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0x10u | 0x20u | 0x400u, flags);
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, flags) << "raised once";

    // Single counters that differ without the total raise nothing.
    Cache()->u4Count200 = Cache()->u4Count200 + 3;
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, flags);

    Type1PublishChange(ctx_, 0x08);
    ASSERT_EQ(0u, Type1DrvGetEvent(slot_, 0, &flags));
    // Now the total has moved, and the 0x200 difference held back above comes out together with
    // the new 0x08, giving 0x208.
    EXPECT_EQ(0x08u | 0x200u, flags);

    // Flag 0x08 drops this process's cached PIN; 0x04 rebuilds the image and
    // keeps the shared PIN record, the stamp and the counters.
    profile_->u4PinCacheMode = 2;
    const Bytes a = Record(0xA1);
    memcpy(ctx_->au1PinCache, a.data(), 72);
    ASSERT_EQ(0u, Type1DrvCachePinSet(slot_, 0, 1, a.data()));
    ASSERT_EQ(0u, Type1DrvRefreshCache(slot_, 0x08));
    EXPECT_EQ(Record(0), Bytes(ctx_->au1PinCache, ctx_->au1PinCache + 72));
    // These 48 bytes of the shared head hold the stamp and the counters, which a rebuild must not
    // reset.
    Bytes counters(ctx_->pu1Cache + 16, ctx_->pu1Cache + 64);
    ClearSent();
    ASSERT_EQ(0u, Type1DrvRefreshCache(slot_, 0x04));
    EXPECT_GT(Reads(), 0u) << "the header and tables are read again";
    // The rebuild replaced the image, so the context is taken again before the shared cache is
    // read through it.
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    EXPECT_EQ(a, Bytes(Cache()->au1PinCache, Cache()->au1PinCache + 72));
    EXPECT_EQ(counters, Bytes(ctx_->pu1Cache + 16, ctx_->pu1Cache + 64));
    ExpectImageEqualsCard();
    ClearSent();
    // A flag that asks for neither a PIN drop nor a rebuild causes no card traffic.
    ASSERT_EQ(0u, Type1DrvRefreshCache(slot_, 0x100));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Type1LoginTest, EndAccessAndClose)
{
    Open();
    // Known start values, so that both the newer stamp and the process id must have been written
    // by the end of access.
    Cache()->u8Stamp = 5;
    Cache()->u8Process = 0;
    ASSERT_EQ(0u, Type1DrvEndAccess(slot_));
    EXPECT_GT(Cache()->u8Stamp, 5u);
    EXPECT_EQ((uint64_t)getpid(), Cache()->u8Process);

    ASSERT_EQ(0u, Type1DrvClose(slot_, 0));
    BlkZuzEvaroCtxTag *ctx = nullptr;
    EXPECT_NE(0u, Type1GetCtx(slot_, &ctx));
    void *attr = nullptr;
    SlotGetDrvAttr(slot_, &attr);
    EXPECT_EQ(nullptr, attr) << "the driver attribute record is freed";
    uint32_t flags = 0;
    // After the close a poll fails; it does not open the slot again on its own.
    EXPECT_NE(0u, Type1DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, Type1DrvClose(slot_, 1)) << "a second close finds nothing to do";
}

TEST_F(Type1LoginTest, DeviceOperations)
{
    Open();
    char text[64];
    uint32_t len = sizeof(text);
    ASSERT_EQ(0u, Type1DrvGetWarningMsg(slot_, text, &len));
    EXPECT_STREQ("", text);
    ASSERT_EQ(0u, Type1DrvSetWarningMsg(slot_, "Unplug the key"));
    len = sizeof(text);
    ASSERT_EQ(0u, Type1DrvGetWarningMsg(slot_, text, &len));
    EXPECT_STREQ("Unplug the key", text);
    len = 4;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, Type1DrvGetWarningMsg(slot_, text, &len));
    // 14 characters plus the terminating zero, so the needed length counts the terminator here,
    // unlike the label's.
    EXPECT_EQ(15u, len);

    // A raw command may select any file and change any: the volume trusts
    // no selection made before it, reads its image from the card again,
    // selecting its file itself, and reads what the card holds.
    ASSERT_NE(0u, Cache()->u2SelectedEf);
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x00};
    uint8_t reply[256];
    len = sizeof(reply);
    ClearSent();
    // The result is not checked, because the test is about the effect on the volume and not about
    // whether this file exists on the card.
    Type1DrvSendApdu(slot_, 0, select, sizeof(select), reply, &len);
    EXPECT_EQ(2u, Selects()) << "the raw command's, then the volume's own";
    ExpectImageEqualsCard();
    // Eight bytes read through the volume must match the card's own file, which shows that the
    // reads go to the right file after the foreign selection.
    ASSERT_EQ(0u, FatVolFind(ctx_, 0xF001, nullptr, 1, nullptr));
    Bytes record(8);
    ASSERT_EQ(0u, FatVolRead(ctx_, 0, 8, record.data()));
    Bytes onCard = CardFiles()[VolKey(1, 0xF001)].data;
    onCard.resize(8);
    EXPECT_EQ(onCard, record);

    uint8_t ident[64];
    len = sizeof(ident);
    ASSERT_EQ(0u, Type1DrvGetMediaId(slot_, ident, &len));
    EXPECT_EQ(Bytes(ctx_->au1Ident, ctx_->au1Ident + ctx_->u4IdentLen), Bytes(ident, ident + len));

    ClearSent();
    EXPECT_EQ(0xE0600003u, Type1DrvGetRemoteAuthParam(slot_, 0, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Type1LoginTest, DialogContextFromTheProfileAndTheTokenParameter)
{
    Open();
    EXPECT_EQ(0xE0600007u, Type1DrvGetParam(slot_, nullptr));
    uint8_t param[12] = {0};
    ASSERT_EQ(0u, Type1DrvGetParam(slot_, param));
    uint32_t value = 0;
    // The word at offset 8 of the token parameter decides the secure input setting below, where
    // any value but 0 becomes 1.
    memcpy(&value, param + 8, 4);

    BlkUiRequestCtxTag ui;
    ClearSent();
    EXPECT_EQ(0xE0603005u, Type1DrvGetUiContext(slot_, 9, 4, &ui));
    EXPECT_TRUE(Sent().empty());
    // The fill ensures that the fields compared below were really set by the call.
    memset(&ui, 0xEE, sizeof(ui));
    ASSERT_EQ(0u, Type1DrvGetUiContext(slot_, 0, 4, &ui));
    EXPECT_EQ(slot_, ui.slotId);
    EXPECT_EQ(profile_->u4PinDialogOption, ui.async);
    EXPECT_EQ(value != 0 ? 1u : 0u, ui.secureInput);
    EXPECT_LE(ui.trailerLength, 512u);
    EXPECT_EQ(profile_->u4UserPinMinLen, ui.userMin);
    EXPECT_EQ(profile_->u4UserPinMaxLen, ui.userMax);
    EXPECT_EQ(profile_->u4SoPinMinLen, ui.adminMin);
    EXPECT_EQ(profile_->u4SoPinMaxLen, ui.adminMax);
    EXPECT_EQ(profile_->u4LabelMinLen, ui.labelMin);
    EXPECT_EQ(profile_->u4LabelMaxLen, ui.labelMax);

    // An empty device-information entry leaves an empty trailer, not a failure.
    hooks_.Type1HookBuildDevInfoTlv = nullptr;
    ASSERT_EQ(0u, Type1DrvGetUiContext(slot_, 255, 4, &ui));
    EXPECT_EQ(0u, ui.trailerLength);
}

TEST_F(Type1LoginTest, OperationTableCarriesTheOperations)
{
    // Zeroed first, so an entry that the list function does not fill stays null and fails the
    // comparison.
    BlkDrvFunTag table = {};
    ASSERT_EQ(0u, HookGetType1DrvFunList(&table));
    EXPECT_EQ(&Type1DrvGetPinInfo, table.DrvGetPinInfo);
    EXPECT_EQ(&Type1DrvGetEvent, table.DrvGetEvent);
    EXPECT_EQ(&Type1DrvClose, table.DrvClose);
    EXPECT_EQ(&Type1DrvPreparePin, table.DrvPreparePin);
}

} // namespace
