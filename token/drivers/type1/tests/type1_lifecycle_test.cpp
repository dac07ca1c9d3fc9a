// Opening a type-1 token and its token information, through the driver's
// operation table on the virtual token's type-1 card in process.
#include "type1_profile.h"
#include "type1_store.h"
#include "type1_volume_card.h"

#include <algorithm>
#include <functional>

namespace {

using namespace t1v;

// The record texts carry an explicit length and need not end in a zero byte, so the string is
// built from pointer and length.
std::string Text(const uint8_t *p, uint32_t len)
{
    return std::string(reinterpret_cast<const char *>(p), len);
}

// The tests write into the driver's own product profile through profile_, so SetUp keeps a full
// copy and TearDown writes it back before the next test can see the changes.
class Type1LifecycleTest : public VolumeTableTest {
public:
    void SetUp() override
    {
        VolumeTableTest::SetUp();
        ASSERT_EQ(0u, Type1Profile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
    }
    void TearDown() override
    {
        // The sources are set without a slot, so they belong to the process and would outlive the
        // test if they were not cleared here.
        Type1SetDrvSources(nullptr);
        *profile_ = saved_;
        VolumeCardTest::TearDown();
    }

    // DrvOpen through the table; the leading block and device record.
    void DrvOpen()
    {
        // The context is fetched again after each open, because a test may release the old one in
        // between, as the unformatted-token case does.
        ASSERT_EQ(0u, table_.DrvOpen(slot_, lead_, dev_));
        ASSERT_EQ(0u, Type1GetCtx(slot_, &ctx_));
    }
    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    uint8_t lead_[16];
    // Has to be at least as large as BlkSlotDevInfoTag, which is copied out of it below.
    uint8_t dev_[112];
};

TEST_F(Type1LifecycleTest, OpenFillsTheLeadingBlockAndTheDeviceRecord)
{
    // The fill makes bytes that the open does not write visible; with zeros, the check of the
    // serial's padding could pass by accident.
    memset(lead_, 0xEE, sizeof(lead_));
    memset(dev_, 0xEE, sizeof(dev_));
    DrvOpen();
    EXPECT_EQ(Bytes(ctx_->pu1Cache, ctx_->pu1Cache + 16), Bytes(lead_, lead_ + 16));
    EXPECT_EQ(1u, Le32(Bytes(lead_, lead_ + 16), 4)) << "token type";
    EXPECT_EQ(slot_, Le32(Bytes(lead_, lead_ + 16), 12));
    EXPECT_EQ(0u, ZuzEvaroCache(ctx_)->u2SelectedEf) << "every process selects again after an open";

    BlkSlotDevInfoTag d;
    // Copied into a typed record because the byte array has no alignment guarantee for the 32-bit
    // fields.
    memcpy(&d, dev_, sizeof(d));
    EXPECT_EQ(0x0205u, d.u4DriverWord1);
    EXPECT_EQ(serial_, vt::ToHex(Bytes(d.au1Serial, d.au1Serial + d.u4SerialLen)));
    // The serial field has 32 bytes. Bytes 8 to 31, 24 in number, must be zero, so the serial
    // itself takes no more than the first eight.
    EXPECT_EQ(Bytes(24, 0), Bytes(d.au1Serial + 8, d.au1Serial + 32));
    ASSERT_EQ(8u, d.u4DevIdLen);
    // The identifier is reported as 8 bytes long but just the first six are compared; the last two
    // are left open here.
    EXPECT_EQ("VT1000", Text(d.au1DevId, 6));
    EXPECT_EQ(ctx_->au4DevWords[5], d.u4DriverWord2);

    // The sources the hook block reads: the label, PIN information and dialog context.
    const BlkT1DrvSourcesTag *sources = Type1DrvSources();
    ASSERT_NE(nullptr, sources);
    ASSERT_NE(nullptr, sources->GetLabel);
    char label[64];
    uint32_t len = sizeof(label);
    // The label is written through the table and read back through the sources, which shows that
    // both reach the same label.
    ASSERT_EQ(0u, table_.DrvChangeLabel(slot_, "Key one", 7));
    ASSERT_EQ(0u, sources->GetLabel(slot_, label, &len));
    EXPECT_EQ("Key one", std::string(label, len));
    // A capacity of 3 is too small for the 7 bytes of "Key one". The call fails but still puts the
    // needed 7 into len, so a caller can retry with a larger buffer.
    len = 3;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, sources->GetLabel(slot_, label, &len));
    EXPECT_EQ(7u, len);
    EXPECT_EQ(reinterpret_cast<void *>(table_.DrvGetPinInfo), reinterpret_cast<void *>(sources->GetPinInfo));
    EXPECT_EQ(reinterpret_cast<void *>(table_.DrvGetUiContext),
              reinterpret_cast<void *>(sources->GetUiContext));
}

TEST_F(Type1LifecycleTest, TokenInformationFieldByField)
{
    ASSERT_EQ("ok", card_.Control("set", {{"identifier", "VT100001"}}));
    DrvOpen();
    // 18 characters of text and 14 dots make 32 bytes, so the checks below must go by u4LabelLen
    // and not by a terminator.
    ASSERT_EQ(0u, table_.DrvChangeLabel(slot_, "Label of 32 bytes ..............", 32));
    uint32_t dev0201 = ctx_->u2Attr0201;

    // The caller's size picks the form. Exactly 588 gives the long form with version 2; 392, 500
    // and also the larger 600 give the 392-byte form with version 0. The serial flag decides
    // between the card's identifier (1) and its serial number (0).
    struct Case {
        uint32_t size, serialFlag;
        uint32_t written, version;
        std::string serial;
    } cases[] = {
        {588, 1, 588, 2, "VT100001"}, {588, 0, 588, 2, serial_},    {392, 1, 392, 0, "VT100001"},
        {500, 0, 392, 0, serial_},    {600, 1, 392, 0, "VT100001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " flag " + std::to_string(c.serialFlag));
        profile_->u4TokenInfoFlag = c.serialFlag;
        // The buffer is larger than the biggest size passed in, so a write past the form lands in
        // the fill and is seen.
        std::vector<uint8_t> buffer(1024, 0xEE);
        BlkTokenInfoTag *t = reinterpret_cast<BlkTokenInfoTag *>(buffer.data());
        // u4Size works both ways: the size offered on the way in, the size written on the way out.
        t->u4Size = c.size;
        ASSERT_EQ(0u, table_.DrvGetTokenInfo(slot_, t));
        // For size 500 this covers bytes 392 to 1023, so even the 108 bytes that the caller
        // offered beyond the short form must stay untouched.
        EXPECT_EQ(Bytes(buffer.size() - c.written, 0xEE), Bytes(buffer.begin() + c.written, buffer.end()))
            << "nothing past the form";
        EXPECT_EQ(c.written, t->u4Size);
        EXPECT_EQ(c.version, t->u4Version);
        EXPECT_EQ("Label of 32 bytes ..............", Text(t->au1Label, t->u4LabelLen));
        EXPECT_EQ(c.serial, Text(t->au1Serial, t->u4SerialLen));
        EXPECT_EQ(0x00010001u, t->u4CosVersion);
        EXPECT_EQ(8u, t->u4MinPinLen);
        EXPECT_EQ(16u, t->u4MaxPinLen);
        EXPECT_EQ(10u, t->u4MaxPinTries);
        EXPECT_EQ(10u, t->u4PinTriesLeft);
        EXPECT_EQ(131072u, t->u4TotalSpace);
        EXPECT_EQ(31616u, t->u4FreePublicMem);
        EXPECT_EQ(32768u, t->u4FreePrivateMem);
        // The sum of the two free areas: 31616 + 32768 = 64384. The totals do not add up the same
        // way: 65536 + 32768 = 98304, less than the 131072 of total space.
        EXPECT_EQ(64384u, t->u4FreeSpace);
        EXPECT_EQ(65536u, t->u4TotalPublicMem);
        EXPECT_EQ(32768u, t->u4TotalPrivateMem);
        EXPECT_EQ(8u, t->u4MaxContainers);
        // The card in process reports no USB ids: no protected path bit.
        EXPECT_EQ(0x0008040Du, t->u4Flags);
        EXPECT_NE(0, t->szDevName[0]);
        // The fields below lie past byte 392 and still hold the fill in the short form.
        if (c.written != 588)
            continue;
        EXPECT_EQ(1u, t->u4FirstAppExists);
        EXPECT_EQ(std::string(profile_->szCompanyName), Text(t->au1Manufacturer, t->u4ManufacturerLen));
        EXPECT_EQ(std::string(profile_->szCaName), Text(t->au1Issuer, t->u4IssuerLen));
        EXPECT_EQ(dev0201, t->u4HwVersion);
        EXPECT_EQ(dev0201, t->u4FwVersion);
        EXPECT_EQ(0x73605u, t->u4SymmCaps);
        EXPECT_EQ(15u, t->u4AsymCaps);
        EXPECT_EQ(38u, t->u4HashCaps);
        EXPECT_EQ(0x797u, t->u4MaxEccInput);
        EXPECT_EQ(0x80000000u, t->u4MaxBlock);
        EXPECT_EQ(8u, t->u4CertSlots);
        EXPECT_EQ(0xFFFFFFFFu, t->u4Type2Word);
        EXPECT_EQ(1u, t->u4TokenType);
    }

    // The flags follow the PIN state and the cache's not-activated bit.
    ASSERT_EQ(0u, table_.DrvChangeLabel(slot_, "x", 1));
    // This changes the card behind the driver's back, so the cached PIN information must lose its
    // valid mark before the next query can show the new state.
    ASSERT_EQ("ok", card_.Control("set-pin", {{"ref", "1"}, {"state", "1"}}));
    ASSERT_EQ(0u, Type1DrvRefreshInfo(slot_, 1, 0));
    Type1CacheMarkValid(ctx_, KV_T1_VALID_PIN_INFO, false);
    ZuzEvaroCache(ctx_)->u4Flags |= KV_T1_CACHE_KIND4;
    BlkTokenInfoTag t;
    t.u4Size = 588;
    ASSERT_EQ(0u, table_.DrvGetTokenInfo(slot_, &t));
    // Compared with 0x0008040D above, bit 0x00080000 is gone and 0x10000000 has appeared, while
    // the low part 0x40D is the same.
    EXPECT_EQ(0x1000040Du, t.u4Flags);
}

TEST_F(Type1LifecycleTest, TokenInformationRefusalsLeaveTheRecord)
{
    DrvOpen();
    // The device-authentication cipher of the profile decides the word at 552.
    struct Alg {
        // 0xA000003 and 0x0A000003 in the table are the same code written with different widths.
        uint32_t id;
        KvResult rc;
        uint32_t bits;
    } algs[] = {
        {1024 | 0x01, 0, 0x40000},      {256 | 0x02, 0, 0x20001},     {512 | 0x10, 0, 0x10004},
        {0x80000100u | 0x02, 0, 0x101}, {0x80000400u, 0xA000003u, 0}, {1024 | 0x03, 0x0A000003u, 0},
        {2048 | 0x01, 0xE0603001u, 0},
    };
    for (const Alg &a : algs) {
        SCOPED_TRACE(a.id);
        profile_->u4DevAuthAlgId = a.id;
        BlkTokenInfoTag t;
        memset(&t, 0x5A, sizeof(t));
        // The word at 552 exists in the long form alone; with 392 it would not be written.
        t.u4Size = 588;
        EXPECT_EQ(a.rc, table_.DrvGetTokenInfo(slot_, &t));
        // On a refused algorithm the word keeps its 0x5A fill, so no half-made value reaches the
        // caller.
        EXPECT_EQ(a.rc ? 0x5A5A5A5Au : a.bits, t.u4DevAuthAlg);
    }
    // A bad algorithm id left in the profile would make the calls below fail for the wrong reason.
    profile_->u4DevAuthAlgId = saved_.u4DevAuthAlgId;

    std::vector<uint8_t> buffer(600, 0x5A);
    BlkTokenInfoTag *t = reinterpret_cast<BlkTokenInfoTag *>(buffer.data());
    // One byte less than the short form's 392, so the largest size that fits neither form.
    t->u4Size = 391;
    // Taken after u4Size is set, so the comparison covers the size field as well.
    std::vector<uint8_t> before = buffer;
    ClearSent();
    EXPECT_EQ(0xE0603004u, table_.DrvGetTokenInfo(slot_, t));
    EXPECT_EQ(before, buffer);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(0xE0603004u, table_.DrvGetTokenInfo(slot_, nullptr));

    // A token without a volume: success, and the record as it was.
    ZuzEvaroRelease(slot_);
    ASSERT_EQ("ok", card_.Control("fixture", {{"name", "unformatted"}}));
    DrvOpen();
    // A valid size, so the unchanged record comes from the missing volume and not from the size
    // check.
    t->u4Size = 588;
    before = buffer;
    EXPECT_EQ(0u, table_.DrvGetTokenInfo(slot_, t));
    EXPECT_EQ(before, buffer);
}

TEST_F(Type1LifecycleTest, BadInputIsRefusedBeforeAnyCardCommand)
{
    DrvOpen();
    ctx_->u4CustomerCode = kCustomerPlnk;
    BlkT1ProtectKeyTag longKey = {};
    longKey.u4KeyLen = sizeof(longKey.au1Key) + 1;
    uint8_t lead[16], dev[112];
    struct Case {
        const char *name;
        // The calls are wrapped so that each one runs right after its own ClearSent, and the log
        // then holds that call's commands alone.
        std::function<KvResult()> call;
        KvResult rc;
    } cases[] = {
        {"open without leading block", [&] { return table_.DrvOpen(slot_, nullptr, dev); }, 0xE0603004u},
        {"open without device record", [&] { return table_.DrvOpen(slot_, lead, nullptr); }, 0xE0603004u},
        {"token information NULL", [&] { return table_.DrvGetTokenInfo(slot_, nullptr); }, 0xE0603004u},
        {"parameter NULL", [&] { return table_.DrvSetParam(slot_, nullptr); }, 0xE0600007u},
        {"protection key NULL", [&] { return table_.DrvUpdateProtectKey(slot_, nullptr); }, 0xE0603004u},
        {"protection key too long", [&] { return table_.DrvUpdateProtectKey(slot_, &longKey); }, 0xE0603004u},
        {"protection-key information NULL", [&] { return table_.DrvGetProtectKeyInfo(slot_, nullptr); },
         0xE0603004u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        EXPECT_EQ(c.rc, c.call());
        // An empty log proves that the code came from the argument check and not from the card.
        EXPECT_TRUE(Sent().empty());
    }
}

// What the stand-in format steps answer.
struct FormatAnswer {
    Bytes reply;
    KvResult rc = 0;
    uint8_t keyByte = 0;
    bool called = false;
};
// The hooks are plain function pointers and cannot carry state, so the wanted answer goes in and
// the observations come out through this global.
FormatAnswer g_format;

KvResult StandInFormat(uint32_t, BlkInitTokenParamTag *, uint8_t *reply, uint32_t *len)
{
    g_format.called = true;
    // On entry *len is the capacity. When it is too small, *len is left as it was, though called
    // is already set.
    if (g_format.reply.size() > *len)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!g_format.reply.empty())
        memcpy(reply, g_format.reply.data(), g_format.reply.size());
    *len = (uint32_t)g_format.reply.size();
    // The reply is copied before the result is returned, so a failing step can still hand over its
    // status bytes.
    return g_format.rc;
}

KvResult StandInRemoteFormat(uint32_t slot, uint8_t keyByte, BlkInitTokenParamTag *param,
                             const BlkRemoteUnblockTag *, uint8_t *reply, uint32_t *len)
{
    g_format.keyByte = keyByte;
    return StandInFormat(slot, param, reply, len);
}

TEST_F(Type1LifecycleTest, FormatStepAnswers)
{
    // Without dialogs the confirmation runs without a window.
    UiBridgeStart(UI_MODE_OFF, 0, nullptr);
    profile_->u4Type1Mode = 1;
    hooks_.Type1HookGetProfileParam = StandInFormat;
    // This entry is an untyped pointer, so the compiler cannot check that the signature fits the
    // driver's call.
    hooks_.pEntry22 = reinterpret_cast<void *>(StandInRemoteFormat);
    DrvOpen();
    std::vector<uint8_t> init(1024, 0);
    BlkInitTokenParamTag *param = reinterpret_cast<BlkInitTokenParamTag *>(init.data());
    const uint8_t data[4] = {1, 2, 3, 4};
    const BlkRemoteUnblockTag auth = {0, 0x80000003u, data, 4, nullptr, 0};
    // A step error is looked at as well as the reply. A good step with more than two reply bytes
    // must end in 90 00: "6162 9000" passes, "616263" ends in 62 63 and gives 0xE0603009. With a
    // failed step, an empty reply lets 0xE0616A80 through unchanged, while 0xE0616FF8 with a reply
    // becomes 0xE0603007.
    struct Case {
        const char *reply;
        KvResult stepRc, rc;
        bool reread;
    } cases[] = {
        {"", 0, 0, true},
        {"6162 9000", 0, 0, true},
        {"6A80", 0, 0, true}, // two bytes: nothing to check
        {"616263", 0, 0xE0603009u, false},
        {"6162 9000", 0xE0616FF8u, 0xE0603007u, false},
        {"", 0xE0616A80u, 0xE0616A80u, false},
    };
    for (bool remote : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.reply) + (remote ? " remote" : ""));
            Bytes reply;
            ASSERT_TRUE(vt::FromHex(c.reply, reply));
            // Clears called and keyByte, so the checks below cannot pass on what the previous case
            // left behind.
            g_format = FormatAnswer();
            g_format.reply = reply;
            g_format.rc = c.stepRc;
            ClearSent();
            uint8_t out[64];
            uint32_t outLen = sizeof(out);
            EXPECT_EQ(c.rc, remote ? table_.DrvInitTokenRemote(slot_, param, &auth, out, &outLen)
                                   : table_.DrvInitToken(slot_, param));
            EXPECT_TRUE(g_format.called);
            const Bytes headerRead = {0x80, 0xB0, 0x00, 0x00, 0x00, 0x00, 0xE1};
            EXPECT_EQ(c.reread, std::count(Sent().begin(), Sent().end(), headerRead) > 0)
                << "the volume is read again after a good format only";
            if (remote && c.rc == 0) {
                // The reset put 0 here, so the 1 must have been passed by the driver.
                EXPECT_EQ(1u, g_format.keyByte);
                EXPECT_EQ(reply, Bytes(out, out + outLen)) << "the answer goes to the caller";
            }
        }
    }
    // The good formats made the driver read the volume again, so the context is taken anew before
    // its image is compared with the card.
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    ExpectImageEqualsCard();
}

} // namespace
