// Settings confirmed on the token, through the type-1 driver's operation
// table against the virtual token service, with the scripted dialog responder
// as the dialog server: the token parameter, the signing time-out, the
// protection key and its version, formatting (also of an unformatted token
// with a new user PIN), the remote format that has no step in this build, and
// a window that cannot start.
#include "type1_vtoken_card_fixture.h"

#include <functional>

namespace {

using vtslot::H;
using t1svc::Text;
using vt::Bytes;

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

class Type1ConfirmServiceTest : public t1svc::Type1TableTest {
protected:
    void SetUpTest() override
    {
        SetPins(t1svc::ProcessSerial("23", 1));
        UseFilter(0x75000000u);
        static uint32_t counter = 0;
        ASSERT_NO_FATAL_FAILURE(dialogs_.Start(0x53000000u, counter++));
    }
    void TearDownTest() override { dialogs_.Stop(); }

    // The slot the transport opens, then DrvOpen.
    void DrvOpen()
    {
        ASSERT_NO_FATAL_FAILURE(OpenSlot());
        uint8_t lead[16], dev[112];
        ASSERT_EQ(0u, table_.DrvOpen(slot_, lead, dev));
        ASSERT_EQ(0u, Type1GetCtx(slot_, &ctx_));
    }
    void Script(const std::string &what, const std::string &steps)
    {
        Card("script what=" + what + " steps=" + steps);
    }
    // The confirmation windows the responder showed, once n arrived.
    std::vector<dlg::ControlLine> Windows(size_t n, uint32_t type = UI_REQ_CONFIRM)
    {
        return t1svc::Requests(*dialogs_, n, type);
    }
    // Confirmation windows that stay open while the driver polls the token:
    // asynchronous dialogs, and a responder that keeps them running.
    void Confirming()
    {
        profile_->u4DialogMode = 1;
        ASSERT_TRUE(dialogs_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(1000).Times(-1)));
    }

    BlkZuzEvaroCtxTag *ctx_ = nullptr;
    t1svc::DialogServer dialogs_;
};

TEST_F(Type1ConfirmServiceTest, ParameterWriteConfirmedOnTheToken)
{
    DrvOpen();
    Confirming();
    struct Case {
        const char *steps;
        uint8_t value;
        KvResult rc;
        uint32_t after; // the token parameter read back
        bool shown;     // the window shows only while the token waits
    } cases[] = {
        {"wait,wait,confirm", 5, 0, 5, true},
        {"cancel", 7, 0xE0603007u, 5, true},
        {"none", 0, 0, 0, false},
    };
    uint32_t windows = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        Script("param", c.steps);
        uint8_t param[12] = {0};
        param[8] = c.value;
        EXPECT_EQ(c.rc, table_.DrvSetParam(slot_, param));
        memset(param, 0xEE, sizeof(param));
        ASSERT_EQ(0u, table_.DrvGetParam(slot_, param));
        EXPECT_EQ(c.after, Le32(param + 8));
        if (!c.shown)
            continue;
        std::vector<dlg::ControlLine> w = Windows(++windows);
        ASSERT_EQ(windows, w.size());
        EXPECT_EQ(13u, w.back().Number("confirm"));
        EXPECT_EQ(0u, w.back().Number("display"));
        EXPECT_EQ(0u, w.back().Number("countdown"));
    }
    EXPECT_EQ(KV_ERR_PARAM, table_.DrvSetParam(slot_, nullptr));
}

TEST_F(Type1ConfirmServiceTest, SigningTimeOutWaitsOnItsOwnStatus)
{
    DrvOpen();
    Confirming();
    profile_->blkConfirm[3] = {30, 7}; // selector 4: count-down 30 s, display word 7
    Script("timeout", "wait,confirm");
    ClearTrace();
    EXPECT_EQ(0u, table_.DrvSet2GSignTimeOut(slot_, 300));
    std::vector<Bytes> sent = SentWithHead(H("80 33 00 00 04 D4 02"));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(H("80 33 00 00 04 D4 02 01 2C"), sent[0]);
    std::vector<dlg::ControlLine> w = Windows(1);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(14u, w[0].Number("confirm"));
    EXPECT_EQ(7u, w[0].Number("display"));
    EXPECT_EQ(0u, w[0].Number("countdown")) << "the count-down word stays 0";

    Script("timeout", "cancel");
    EXPECT_EQ(0xE0603007u, table_.DrvSet2GSignTimeOut(slot_, 60)) << "the poll reports the cancel";
}

TEST_F(Type1ConfirmServiceTest, ProtectionKeyOfTheBankEditionWithItsVersion)
{
    DrvOpen();
    Confirming();
    BlkT1ProtectKeyTag key;
    memset(&key, 0, sizeof(key));
    key.u4KeyLen = 24;
    for (uint32_t i = 0; i < 24; ++i)
        key.au1Key[i] = (uint8_t)(0xA0 + i);

    ClearTrace();
    EXPECT_EQ(0xE0603001u, table_.DrvUpdateProtectKey(slot_, &key)) << "another customer";
    EXPECT_TRUE(Sent().empty());
    ctx_->u4CustomerCode = kCustomerPlnk;

    const Bytes head = H("80 33 00 00 30 D2 2E");
    struct Case {
        const char *before, *after;
    } cases[] = {{"3039", "3130"}, {"3939", "3031"}, {"3130", "3131"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        // The card's current version, set by a plain update.
        Script("protect", "none");
        BlkT1ProtectKeyTrailerTag t = {};
        Bytes v = H(c.before);
        t.u2Version = (uint16_t)(v[0] << 8 | v[1]);
        memcpy(t.szTime, "20240101000000", 14);
        ASSERT_EQ(0u, FatCmdUpdateProtectKey(slot_, key.au1Key, 24, &t));
        uint16_t info[KV_T1_PROTECT_INFO_WORDS];
        ASSERT_EQ(0u, table_.DrvGetProtectKeyInfo(slot_, info));
        EXPECT_EQ(t.u2Version, info[0]);

        Script("protect", "wait,confirm");
        ClearTrace();
        ASSERT_EQ(0u, table_.DrvUpdateProtectKey(slot_, &key));
        std::vector<Bytes> sent = SentWithHead(head);
        ASSERT_EQ(1u, sent.size());
        const Bytes *cmd = &sent[0];
        ASSERT_EQ(7u + 24 + 22, cmd->size());
        EXPECT_EQ(Bytes(key.au1Key, key.au1Key + 24), Bytes(cmd->begin() + 7, cmd->begin() + 31));
        EXPECT_EQ(c.after, vt::ToHex(Bytes(cmd->begin() + 31, cmd->begin() + 33)));
        EXPECT_EQ("00", Text(cmd->data() + 33, 2));
        for (size_t i = 35; i < 49; ++i)
            EXPECT_TRUE(isdigit((*cmd)[i])) << "local time text";
        EXPECT_EQ("11223344", vt::ToHex(Bytes(cmd->begin() + 49, cmd->end())));
        ASSERT_EQ(0u, table_.DrvGetProtectKeyInfo(slot_, info));
        EXPECT_EQ(c.after, vt::ToHex(Bytes{(uint8_t)(info[0] >> 8), (uint8_t)info[0]}));
    }
    std::vector<dlg::ControlLine> w = Windows(3);
    ASSERT_EQ(3u, w.size());
    EXPECT_EQ(6u, w[0].Number("confirm"));
    EXPECT_EQ(2u, w[0].Number("opvalue")) << "the low nibble of 9082";

    // Other key lengths go without a trailer; a cancel on the token is mapped.
    key.u4KeyLen = 16;
    Script("protect", "cancel");
    ClearTrace();
    EXPECT_EQ(0xE0603007u, table_.DrvUpdateProtectKey(slot_, &key));
    EXPECT_EQ(1u, SentWithHead(H("80 33 00 00 12 D2 10")).size());
    key.u4KeyLen = 254;
    EXPECT_EQ(0xE0603004u, table_.DrvUpdateProtectKey(slot_, &key));
}

TEST_F(Type1ConfirmServiceTest, InitTokenWaitsForTheButtonAndMountsTheNewVolume)
{
    DrvOpen();
    Confirming();
    uint32_t cnt = 0;
    ASSERT_EQ(0u, table_.DrvCntCreate(slot_, 0, "before", &cnt));
    std::vector<uint8_t> init(1024, 0);
    // The window shows kind 5 while the token waits for its button (9083),
    // kind 2 while it formats (9085).
    struct Kind {
        const char *waiting;
        uint32_t kind;
    } kinds[] = {{"9083", 5}, {"9085", 2}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(kinds[i].waiting);
        Script("format", std::string("wait,confirm waiting=") + kinds[i].waiting);
        ClearTrace();
        ASSERT_EQ(0u, table_.DrvInitToken(slot_, reinterpret_cast<BlkInitTokenParamTag *>(init.data())));
        EXPECT_EQ(1u, SentWithHead(H("80 33 00 00 04 88 02 3E 5D")).size());
        std::vector<dlg::ControlLine> w = Windows(i + 1);
        ASSERT_EQ(i + 1, w.size());
        EXPECT_EQ(kinds[i].kind, w[i].Number("confirm"));
    }

    // The golden volume, read into the cache already mapped.
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    BlkTokenInfoTag t;
    t.u4Size = 588;
    ASSERT_EQ(0u, table_.DrvGetTokenInfo(slot_, &t));
    EXPECT_EQ(64384u, t.u4FreeSpace);
    uint32_t list[8], count = 8;
    ASSERT_EQ(0u, table_.DrvCntList(slot_, 0, list, &count));
    EXPECT_EQ(0u, count) << "the container of the old volume is gone";

    // Cancelled on the token: mapped, and the volume is not read again.
    Script("format", "cancel");
    ClearTrace();
    EXPECT_EQ(0xE0603007u, table_.DrvInitToken(slot_, reinterpret_cast<BlkInitTokenParamTag *>(init.data())));
    EXPECT_EQ(0u, SentWithHead(H("80 B0")).size());
}

TEST_F(Type1ConfirmServiceTest, FormattingAnUnformattedTokenWithANewUserPin)
{
    Card("fixture name=unformatted");
    DrvOpen();
    EXPECT_NE(0u, Type1GetMountedCtx(slot_, &ctx_));
    Confirming();
    profile_->u4UseDefaultPin = 1;
    std::vector<uint8_t> init(1024, 0);
    const char *pin = "NewPin99";
    memcpy(init.data() + KV_T1_INIT_USER_PIN_OFFSET, pin, 8);
    uint32_t len = 8;
    memcpy(init.data() + KV_T1_INIT_USER_PIN_LEN_OFFSET, &len, 4);
    const std::string defaultPin((const char *)profile_->au1DefaultUserPin, profile_->u4DefaultUserPinLen);
    // The format gives the card's default user PIN back: the profile's.
    Card("set user_pin=" + defaultPin);
    const uint8_t *mapped = ctx_->pu1Cache;
    const uint32_t mappedSize = ctx_->u4CacheMapped, sizeWord = ZuzEvaroCache(ctx_)->u4Size;

    Script("format", "wait,confirm");
    ClearTrace();
    ASSERT_EQ(0u, table_.DrvInitToken(slot_, reinterpret_cast<BlkInitTokenParamTag *>(init.data())));
    std::vector<Bytes> formats;
    for (const Bytes &c : Sent())
        if (c.size() > 9 && c[0] == 0x80 && c[1] == 0x33 && c[5] == 0x88 && c[7] == 0x3E && c[8] == 0x5D)
            formats.push_back(c);
    ASSERT_EQ(1u, formats.size());
    EXPECT_GT(formats[0].size(), 9u) << "the change form, not the plain one";
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    EXPECT_EQ(mapped, ctx_->pu1Cache) << "mounted in the cache already mapped";
    EXPECT_EQ(mappedSize, ctx_->u4CacheMapped);
    EXPECT_EQ(sizeWord, ZuzEvaroCache(ctx_)->u4Size) << "the size word is kept";
    BlkTokenInfoTag t;
    t.u4Size = 588;
    ASSERT_EQ(0u, table_.DrvGetTokenInfo(slot_, &t));
    EXPECT_EQ(64384u, t.u4FreeSpace);
    uint8_t form[64];
    uint32_t formLen = sizeof(form), type = 1;
    ASSERT_EQ(0u, table_.DrvPreparePin(slot_, &type, pin, 8, form, &formLen));
    EXPECT_EQ(0u, FatAuthSend(slot_, 1, form, formLen)) << "the card takes the new PIN";
}

TEST_F(Type1ConfirmServiceTest, ADialogThatCannotStartSendsNothing)
{
    DrvOpen();
    Confirming();
    // Every session start refused: the client gives up after its retries.
    ASSERT_TRUE(dialogs_->Command("refuse n=1000"));
    uint8_t param[12] = {0};
    param[8] = 5;
    ClearTrace();
    EXPECT_EQ(0xE060300Au, table_.DrvSetParam(slot_, param));
    EXPECT_EQ(0u, SentWithHead(H("80 33 00 00 03 E0")).size());
}

TEST_F(Type1ConfirmServiceTest, RemoteFormatAndRemoteParametersHaveNoStepHere)
{
    DrvOpen();
    Confirming();
    std::vector<uint8_t> init(1024, 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    BlkRemoteUnblockTag auth = {0, 0x80000003u, data, 4, nullptr, 0};
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    ClearTrace();
    EXPECT_EQ(0xE0600003u,
              table_.DrvInitTokenRemote(slot_, reinterpret_cast<BlkInitTokenParamTag *>(init.data()), &auth,
                                        out, &outLen));
    // The window was opened with kind 2 and ended without being shown.
    std::vector<dlg::ControlLine> w = Windows(1, UI_REQ_TERMINATE);
    ASSERT_EQ(1u, w.size()) << "after the window";
    EXPECT_EQ(2u, w[0].Number("w0"));
    EXPECT_EQ(0u, SentWithHead(H("80 33 00 00 04 88")).size());
    EXPECT_EQ(0xE0600003u, table_.DrvGetRemoteAuthParam(slot_, 0, 1, data, 4, out, &outLen));
}

} // namespace
