// Tokens and PINs through the control library, the token library and virtual
// tokens: listing by serial, selection by exact serial, wrong-PIN counting,
// PIN information, change and its refusal without a token command, and the
// PIN and confirmation dialogs answered by the scripted responder.
#include "ctrl_vtoken_fixture.h"

namespace {

using ctrltest::kSoPin;
using ctrltest::kType2App;
using ctrltest::kUserPin;
using dlg::Answer;

constexpr uint32_t kUser = 1, kSo = 2;
constexpr KvResult kWrongPin = 0xE06163C0u, kBlocked = 0xE0616983u, kCancelled = 0xE0603007u;
// Offset of the PIN text in the answer to a PIN dialog.
constexpr uint32_t kPinOffset = 320;

class CtrlTokens : public ctrltest::CtrlTokenTest {};

TEST_F(CtrlTokens, NoTokenGivesAnEmptyList)
{
    char list[16];
    memset(list, 0x5A, sizeof(list));
    uint32_t len = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlListUsbKey(list, &len));
    EXPECT_EQ(1u, len);
    EXPECT_EQ('\0', list[0]);
    EXPECT_EQ(0x5A, list[1]);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlListUsbKey(list, nullptr));
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvCtrlVerifyPin("ANY", kUser, kUserPin));
}

TEST_F(CtrlTokens, BothTokenTypesAreListedInSlotOrder)
{
    std::string serial1 = Serial("1A"), serial2 = Serial("VT2");
    AddType1(serial1);
    AddType2(serial2);
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(2u, slots.size());
    // The Slot API's own serial of each slot, in its order.
    std::vector<std::string> expected;
    for (uint32_t slot : slots) {
        char sn[64];
        uint32_t len = sizeof(sn);
        ASSERT_EQ(KV_OK, slot_->SlotGetMediaId(slot, sn, &len));
        expected.emplace_back(sn, len);
    }
    EXPECT_EQ(expected, Serials());
    EXPECT_TRUE(expected == std::vector<std::string>({serial1, serial2}) ||
                expected == std::vector<std::string>({serial2, serial1}));

    // The caller-buffer convention: size query, short buffer, exact fit.
    uint32_t needed = 0;
    ASSERT_EQ(KV_OK, KvCtrlListUsbKey(nullptr, &needed));
    EXPECT_EQ(serial1.size() + serial2.size() + 3, needed);
    std::vector<char> list(needed + 8, 'x');
    uint32_t len = needed - 1;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlListUsbKey(list.data(), &len));
    EXPECT_EQ(needed, len);
    EXPECT_EQ('x', list[0]);
    len = needed;
    ASSERT_EQ(KV_OK, KvCtrlListUsbKey(list.data(), &len));
    EXPECT_EQ('x', list[needed]);

    // Only the exact serial selects a token.
    uint32_t max = 0;
    EXPECT_EQ(KV_OK, KvCtrlGetPinInfo(serial2.c_str(), kUser, &max, nullptr, nullptr));
    std::string lower = serial2;
    lower[0] = char(tolower(lower[0]));
    for (const std::string &wrong : {serial2.substr(0, serial2.size() - 1), lower, serial2 + "0"})
        EXPECT_EQ(KV_ERR_NOT_FOUND, KvCtrlGetPinInfo(wrong.c_str(), kUser, &max, nullptr, nullptr)) << wrong;
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGetPinInfo(nullptr, kUser, &max, nullptr, nullptr));
}

struct TokenKind {
    const char *name;
    bool type2;
};
const TokenKind kKinds[] = {{"type1", false}, {"type2", true}};

class CtrlPins : public ctrltest::CtrlTokenTest, public ::testing::WithParamInterface<TokenKind> {
protected:
    // A token of the parameter's type whose user PIN allows three tries.
    std::string AddToken(uint32_t *id)
    {
        std::string serial = GetParam().type2 ? Serial("VT2") : Serial("1B");
        *id = GetParam().type2 ? AddType2(serial) : AddType1(serial);
        if (GetParam().type2)
            Card(*id, std::string("pin app=") + kType2App + " who=user max=3 left=3");
        else
            Card(*id, "set-pin ref=1 max=3 left=3 state=0");
        return serial;
    }
};

TEST_P(CtrlPins, WrongPinsCountDownToBlocked)
{
    uint32_t id = 0;
    std::string serial = AddToken(&id);
    const char *sn = serial.c_str();
    uint32_t max = 0, left = 0, state = 7;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn, kUser, &max, &left, &state));
    EXPECT_EQ(3u, max);
    EXPECT_EQ(3u, left);
    // The default-PIN state as the Slot API itself reports it.
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    uint32_t direct[3] = {};
    ASSERT_EQ(KV_OK, slot_->SlotGetPinInfo(slots[0], kUser, &direct[0], &direct[1], &direct[2]));
    EXPECT_EQ(direct[2], state);
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(sn, kUser, kUserPin));
    for (uint32_t n = 2;; --n) {
        EXPECT_EQ(kWrongPin + n, KvCtrlVerifyPin(sn, kUser, "Wrong999"));
        ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn, kUser, nullptr, &left, nullptr));
        EXPECT_EQ(n, left);
        if (n == 0)
            break;
    }
    EXPECT_EQ(kBlocked, KvCtrlVerifyPin(sn, kUser, kUserPin));
    // The administrator unblocks it with a new user PIN.
    EXPECT_EQ(KV_OK, KvCtrlUnblockPin(sn, kSoPin, "NewUser1"));
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(sn, kUser, "NewUser1"));
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn, kUser, &max, &left, nullptr));
    EXPECT_EQ(max, left);
}

TEST_P(CtrlPins, ChangeRefusesAnUnchangedPinWithoutAskingTheToken)
{
    uint32_t id = 0;
    std::string serial = AddToken(&id);
    const char *sn = serial.c_str();
    ClearCommands(id);
    EXPECT_EQ(KV_ERR_INVALID_DATA, KvCtrlChangePin(sn, kUser, kUserPin, kUserPin));
    EXPECT_EQ(std::vector<std::string>(), Commands(id));

    EXPECT_EQ(KV_OK, KvCtrlChangePin(sn, kUser, kUserPin, "Changed12"));
    EXPECT_EQ(kWrongPin + 2, KvCtrlVerifyPin(sn, kUser, kUserPin));
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(sn, kUser, "Changed12"));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlChangePin(nullptr, kUser, "a", "b"));
}

TEST_P(CtrlPins, NullPinAsksTheDialogAndEmptyPinDoesNot)
{
    uint32_t id = 0;
    std::string serial = AddToken(&id);
    const char *sn = serial.c_str();
    Script(Answer(1, UI_STATUS_DONE).Pin(kPinOffset, kUserPin));
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(sn, kUser, nullptr));
    EXPECT_EQ(1u, Dialogs(1, 1).size());

    // A wrong PIN from the dialog counts on the token; the dialog then asks again.
    control_->ClearLog();
    Script(Answer(1, UI_STATUS_DONE).Pin(kPinOffset, "Wrong999"));
    EXPECT_EQ(kCancelled, KvCtrlVerifyPin(sn, kUser, nullptr));
    uint32_t left = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn, kUser, nullptr, &left, nullptr));
    EXPECT_EQ(2u, left);

    // An empty text goes to the Slot API as an empty PIN, without a dialog:
    // the same answer as the Slot API's own for a PIN of length 0.
    control_->ClearLog();
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    KvResult direct = slot_->SlotVerifyPin(slots[0], kUser, "", 0);
    EXPECT_EQ(direct, KvCtrlVerifyPin(sn, kUser, ""));
    EXPECT_EQ(0u, Dialogs(1, 0).size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CtrlPins, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TokenKind> &info) { return info.param.name; });

TEST_F(CtrlTokens, PinInformationReportsTheDefaultPinState)
{
    std::string serial = Serial("VT2");
    uint32_t id = AddType2(serial);
    Card(id, std::string("pin app=") + kType2App + " who=user max=6 left=4 default=1");
    uint32_t max = 0, left = 0, state = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &state));
    EXPECT_EQ(6u, max);
    EXPECT_EQ(4u, left);
    EXPECT_EQ(1u, state);
}

TEST_F(CtrlTokens, Type2FormatStopsWhenTheSoPinDialogIsCancelled)
{
    std::string serial = Serial("VT2");
    uint32_t id = AddType2(serial);
    Card(id, std::string("file app=") + kType2App + " name=keep size=8");
    // No answer scripted: the responder cancels the SO PIN dialog.
    EXPECT_EQ(kCancelled, KvCtrlFormatUsbKey(serial.c_str()));
    auto asked = Dialogs(1, 1);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(kSo, asked[0].Number("pintype", kSo));
    // Nothing was initialised: the file is still there.
    char list[256];
    uint32_t len = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlFileList(serial.c_str(), list, &len));
    EXPECT_EQ(std::vector<std::string>{"keep"}, ctrltest::SplitList(list, len));
}

TEST_F(CtrlTokens, Type1FormatShowsNoPinDialog)
{
    std::string serial = Serial("1C");
    uint32_t id = AddType1(serial);
    Card(id, "script what=format steps=wait,confirm");
    // The token's confirmation window stays open while the card confirms.
    Script(Answer(4, UI_STATUS_DONE).Running(100000).Times(-1));
    EXPECT_EQ(KV_OK, KvCtrlFormatUsbKey(serial.c_str()));
    EXPECT_LE(1u, Dialogs(4, 1).size()) << "the format reached the token's confirmation";
    EXPECT_EQ(0u, Dialogs(1, 0).size());
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvCtrlFormatUsbKey("NOSUCHTOKEN"));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFormatUsbKey(nullptr));
}

} // namespace
