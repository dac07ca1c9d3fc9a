// The type-1 builders, hooks and services against the virtual token's type-1
// card through the real transport and secure channel: the device-information
// cache, every cryptogram the hooks build, the capability block, confirmation
// on the token, and what crosses USB in the clear.
#include "type1_vtoken_card_fixture.h"

namespace {

using vtslot::H;
using t1svc::Lower;
using vt::Bytes;

// The terminating zero is left out, so "12345678" gives exactly 8 bytes.
Bytes Pin(const char *text) { return Bytes(text, text + strlen(text)); }

// Puts one fixed card on an open slot and adds the helpers that script the card's confirmations,
// poll them to their end and search the command trace. It has the name of its base, so the
// qualified name is needed to reach the fixture of the shared header.
class Type1CardTest : public t1svc::Type1CardTest {
protected:
    void SetUpTest() override
    {
        // The serial is fixed because DeviceInformationLoadsOncePerSlot reads it back as 8 bytes
        // and compares the hex text.
        ASSERT_NO_FATAL_FAILURE(AttachCard("2024123100000001", 0x72000000u));
        uint16_t attr = 0;
        // This first read counts in the trace: DeviceInformationLoadsOncePerSlot reads the same
        // attribute again and expects one command for both.
        ASSERT_EQ(0u, FatCmdReadAttr(slot_, 0x0201, &attr));
    }

    // Counts trace lines, not hits: the text may stand anywhere in a line, in either case, and a
    // line holding it twice counts once.
    size_t CountCommands(const std::string &prefix)
    {
        size_t n = 0;
        for (const std::string &line : Trace("commands"))
            if (Lower(line).find(Lower(prefix)) != std::string::npos)
                ++n;
        return n;
    }
    // Turns a PIN text into the form the PIN commands take. Callers pass on 16 bytes without
    // looking at the size, and FatCmdUnblockPin gets no length at all, so the hook has to fill the
    // whole buffer.
    Bytes CardForm(const char *pin)
    {
        Bytes p = Pin(pin);
        uint8_t out[16];
        uint32_t len = sizeof(out);
        EXPECT_EQ(0u, Type1HookEncodePin(slot_, p.data(), (uint32_t)p.size(), out, &len));
        return Bytes(out, out + len);
    }
    // Sets how the card answers the next confirmation of one operation: with what "param" and
    // script "wait,confirm" it asks to wait once and then confirms.
    void Script(const std::string &what, const std::string &script)
    {
        Card("confirm what=" + what + " script=" + script);
    }
    // Runs the confirmation poll step until it stops asking to go on.
    uint32_t WaitOnToken(Bytes *reply = nullptr)
    {
        // One record serves all steps of a run, so what a poll step keeps in it is there for the
        // next one.
        tagBlkUiParam *record = new tagBlkUiParam();
        uint8_t answer[64];
        uint32_t again = 1, rc = 0;
        // The limit of 50 steps ends the loop for a card that never finishes; the result is then
        // that of the last step and reply stays as it was.
        for (int i = 0; i < 50 && again; ++i) {
            // The length is the buffer size going in and the answer size coming out, so it is set
            // again before each step.
            uint32_t len = sizeof(answer);
            rc = FatConfirmPollStep(slot_, record, answer, &len, &again);
            if (reply && rc == 0 && !again)
                reply->assign(answer, answer + len);
        }
        delete record;
        return rc;
    }
};

TEST_F(Type1CardTest, DeviceInformationLoadsOncePerSlot)
{
    BlkFatDevInfoTag *info = nullptr;
    ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, &info));
    ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, &info));
    EXPECT_NE(0u, info->u2MaxReply);
    EXPECT_NE(0u, info->u2MaxCommand);
    uint8_t serial[8];
    uint32_t len = sizeof(serial);
    ASSERT_EQ(0u, FatCmdGetSerialNo(slot_, serial, &len));
    // The first call left the length of its answer here, so the capacity is restored before asking
    // again.
    len = sizeof(serial);
    ASSERT_EQ(0u, FatCmdGetSerialNo(slot_, serial, &len));
    EXPECT_EQ("2024123100000001", vt::ToHex(Bytes(serial, serial + len)));
    uint16_t vid = 0, pid = 0;
    ASSERT_EQ(0u, FatCmdGetUsbIds(slot_, &vid, &pid));
    EXPECT_EQ((uint16_t)(KV_MAKER_VENDOR_ID), vid);
    EXPECT_EQ(0xD022, pid);
    uint8_t ident[32];
    for (int i = 0; i < 2; ++i) {
        len = sizeof(ident);
        ASSERT_EQ(0u, FatCmdReadDevIdent(slot_, ident, &len));
        EXPECT_GT(len, 0u);
    }
    uint16_t attr = 0;
    ASSERT_EQ(0u, FatCmdReadAttr(slot_, 0x0201, &attr));
    // The values above were asked for twice, counting the attribute read in SetUpTest, yet each
    // command may appear once: the second request has to be met from the slot's cache. A change
    // that drops or bypasses the cache makes these counts 2.
    EXPECT_EQ(1u, CountCommands("BD020201"));
    EXPECT_EQ(1u, CountCommands("BB0"));
    EXPECT_EQ(1u, CountCommands("B308"));
    EXPECT_EQ(1u, CountCommands("B61"));
    EXPECT_EQ(1u, CountCommands("BD0C"));
}

TEST_F(Type1CardTest, EveryCryptogramIsAccepted)
{
    Bytes user = CardForm("12345678"), next = CardForm("87654321"), so = CardForm("Admin1234");
    EXPECT_EQ(0u, FatAuthSend(slot_, 1, user.data(), 16));
    EXPECT_EQ("10/10 state=0 verified=1", Status("pin.1"));
    // The card's status word sits in the low half of the result. 63Cx carries the tries left in
    // its last digit, so the mask drops it and the check holds for any count.
    KvResult wrong = FatAuthSend(slot_, 1, next.data(), 16);
    EXPECT_EQ(0xE06163C0u, wrong & 0xFFFFFFF0u) << std::hex << wrong;
    EXPECT_EQ(0u, FatChangeKeySend(slot_, 1, user.data(), 16, next.data(), 16));
    EXPECT_EQ(0u, FatAuthSend(slot_, 1, next.data(), 16));
    // Unblock back to "12345678".
    EXPECT_EQ(0u, FatCmdUnblockPin(slot_, so.data(), user.data()));
    // Shows that the unblock really put the old PIN back, since the change above had made
    // "87654321" the valid one.
    EXPECT_EQ(0u, FatAuthSend(slot_, 1, user.data(), 16));
    // The SM4 form for reference 2.
    EXPECT_EQ(0u, FatAuthSend(slot_, 2, user.data(), 16));
    EXPECT_EQ(0xE06163C0u, FatAuthSend(slot_, 2, so.data(), 16) & 0xFFFFFFF0u);
}

TEST_F(Type1CardTest, CapabilityBlockFillsTheAttributeRecord)
{
    uint8_t block[128] = {};
    ASSERT_EQ(0u, Type1HookQueryAttr(slot_, block, sizeof(block)));
    // FatFillDrvAttr gets the block with these two words already reversed, and the checks below
    // compare with the same reversed bytes. Of the eight bytes from offset 15, the first four are
    // turned round.
    KvMemRev(block + 15, 4);
    KvMemRev(block + 26, 4);
    // Loads the device information first, because the loop changes the cached record that
    // FatDevInfoPeek returns.
    ASSERT_EQ(0u, FatCmdGetDevInfo(slot_, nullptr));
    // Bit 1 of this device byte selects the source of the confirm word: with 0x02 it is byte 23 of
    // the block, with 0x00 it is fixed at 1.
    for (uint8_t device4 : {0x02, 0x00}) {
        SCOPED_TRACE((int)device4);
        FatDevInfoPeek(slot_)->au1DevBytes[3] = device4;
        ASSERT_EQ(0u, FatFillDrvAttr(slot_, block));
        void *record = nullptr;
        ASSERT_EQ(0u, SlotGetDrvAttr(slot_, &record));
        const BlkT1DrvAttrTag *attr = static_cast<const BlkT1DrvAttrTag *>(record);
        for (int bit = 0; bit < 8; ++bit) {
            // Each bit becomes a word of its own, lowest bit first: a byte of 0x05 gives 1, 0, 1
            // and then five zeros.
            EXPECT_EQ((block[8] >> bit) & 1u, attr->au4Group0[bit]);
            EXPECT_EQ((block[10] >> bit) & 1u, attr->au4Group1[bit]);
            EXPECT_EQ((block[30] >> bit) & 1u, attr->au4Group2[bit]);
            EXPECT_EQ((block[12] >> bit) & 1u, attr->au4Group3[bit]);
        }
        // The first group has a ninth word, taken from bit 0 of the following byte.
        EXPECT_EQ(block[9] & 1u, attr->au4Group0[8]);
        EXPECT_EQ(0, memcmp(block + 15, attr->au1Bytes15, 8));
        EXPECT_EQ(0, memcmp(block + 24, attr->au1Bytes24, 2));
        EXPECT_EQ(block[32], attr->u1Byte32);
        EXPECT_EQ(device4 & 2 ? block[23] : 1u, attr->u4ConfirmWord);
        EXPECT_EQ((block[4] >> 1) & 1u, attr->u4Byte4Bit1);
        EXPECT_EQ(block[4] & 1u, attr->u4Byte4Bit0);
        EXPECT_EQ((block[4] >> 2) & 1u, attr->u4Byte4Bit2);
        EXPECT_EQ(block[1], attr->u4VerifyEntry);
        EXPECT_EQ(block[2], attr->u4ChangeEntry);
        EXPECT_EQ(block[3], attr->u4Byte3);
        uint32_t w;
        // Copied rather than read through a pointer, since offset 26 is not a multiple of 4.
        memcpy(&w, block + 26, 4);
        EXPECT_EQ(w, attr->u4Word26);
    }
}

TEST_F(Type1CardTest, ConfirmationOnTheToken)
{
    struct Case {
        const char *script;
        uint32_t rc;
        const char *param; // the token parameter afterwards
    } cases[] = {
        {"wait,wait,confirm", 0, "E10105"},
        {"cancel", KV_ERR_T1_CANCELLED, "E10100"},
        {"timeout", KV_ERR_T1_TIMEOUT, "E10100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // Without a confirmation the write of 0 takes effect at once, so every case starts from 0
        // and a refused write shows as E10100.
        Script("param", "none");
        ASSERT_EQ(0u, FatSendSecure(slot_, H("8033000003E00100").data(), 8, nullptr, nullptr));
        Script("param", c.script);
        // 908E means the card has taken the command and now waits for its user; the outcome comes
        // from the polling.
        EXPECT_EQ(0xE061908Eu, FatCmdSetParam(slot_, 5));
        EXPECT_EQ(c.rc, WaitOnToken());
        uint8_t answer[16];
        uint32_t len = sizeof(answer);
        // The answer repeats the tag and a length before the value: E1 01 05 is the parameter 5.
        ASSERT_EQ(0u, FatSendSecure(slot_, H("8033000003E10100").data(), 8, answer, &len));
        EXPECT_EQ(c.param, vt::ToHex(Bytes(answer, answer + len)));
    }
    // A wrong PIN entered on the token.
    Script("verify", "wrong");
    Bytes user = CardForm("12345678");
    EXPECT_EQ(0xE061909Au, FatAuthSend(slot_, 1, user.data(), 16));
    // The first wrong entry on this card leaves nine tries, hence 63C9.
    EXPECT_EQ(0xE06163C9u, WaitOnToken());
    // The cancel notice ends a pending operation; with nothing pending 6FFA counts as done.
    Script("param", "wait");
    EXPECT_EQ(0xE061908Eu, FatCmdSetParam(slot_, 5));
    EXPECT_EQ(0u, FatCancelStepResult(slot_));
    EXPECT_EQ("none", Status("pending"));
    EXPECT_EQ(0u, FatCancelStepResult(slot_));
}

TEST_F(Type1CardTest, WaitCommandStatesFromTheCard)
{
    // Each row: the card's script for a pending parameter write and the
    // states the wait command reports one after the other.
    struct Case {
        const char *script;
        // The first of a pair is the state, the second the result of the call. They are separate:
        // a card still waiting gives the failed state with 90B3, a busy one the no-answer state
        // with result 0, and in both rows the next call goes on to the end.
        std::vector<std::pair<uint32_t, KvResult>> waits;
    } cases[] = {
        {"wait,confirm", {{kT1ConfirmFailed, 0xE06190B3u}, {kT1ConfirmDone, 0}}},
        {"busy:1500,confirm", {{kT1ConfirmNoAnswer, 0}, {kT1ConfirmDone, 0}}},
        {"cancel", {{kT1ConfirmCancelled, 0}}},
        {"timeout", {{kT1ConfirmTimedOut, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Script("param", c.script);
        ASSERT_EQ(0xE061908Eu, FatCmdSetParam(slot_, 5));
        for (const auto &w : c.waits) {
            // A value no row expects, so a call that leaves the state unwritten fails the check.
            uint32_t state = 99;
            uint8_t reply[16];
            uint32_t len = sizeof(reply);
            EXPECT_EQ(w.second, FatCmdWaitConfirm(slot_, &state, reply, &len));
            EXPECT_EQ(w.first, state);
        }
        EXPECT_EQ("none", Status("pending"));
    }
    // A wrong PIN entered on the token: state 3 and the card's code.
    Script("verify", "wrong");
    Bytes user = CardForm("12345678");
    EXPECT_EQ(0xE061909Au, FatAuthSend(slot_, 1, user.data(), 16));
    uint32_t state = 0;
    EXPECT_EQ(0xE06163C9u, FatCmdWaitConfirm(slot_, &state, nullptr, nullptr));
    // Done speaks of the confirmation alone; that the PIN was wrong shows only in the result.
    EXPECT_EQ(kT1ConfirmDone, state);
}

// Supplies an empty request context and reports success, so the signing hook can run without a
// real source for it.
KvResult StandInContext(uint32_t, uint32_t, uint32_t, BlkUiRequestCtxTag *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    return 0;
}

TEST_F(Type1CardTest, DisplaySigningWithConfirmationOnTheToken)
{
    // With the bridge off, the confirmation runs between the hook and the card and no dialog
    // server is needed.
    UiBridgeStart(UI_MODE_OFF, 0, nullptr);
    const BlkT1DrvSourcesTag sources = {nullptr, nullptr, StandInContext};
    Type1SetDrvSources(&sources);
    Bytes user = CardForm("12345678");
    ASSERT_EQ(0u, FatAuthSend(slot_, 1, user.data(), 16));
    // Long enough to need three pieces, which the piece check in the loop depends on.
    Bytes msg(4000);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (uint8_t)(i * 13);
    std::unique_ptr<BlkT1SignParamTag> p(new BlkT1SignParamTag());
    p->u4HashAlgId = 0x80000003u;
    p->u4Absorbed = KV_T1_NO_COUNT;
    p->pu1Message = msg.data();
    p->u4MessageLen = (uint32_t)msg.size();
    strcpy(p->szDisplay, "Pay 100");

    // Not set up for display: the card's 6FEB.
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig);
    // Has to come before the display-answer command below, which gives the card its signing
    // answer.
    EXPECT_EQ(KV_ERR_T1_LOCKED_KEY, Type1HookSignWithConfirm(slot_, 0x9001, 0, 0x01, p.get(), sig, &sigLen));

    struct Case {
        const char *script;
        KvResult rc;
    } cases[] = {{"wait,wait,confirm", 0}, {"cancel", KV_ERR_T1_CANCELLED}, {"timeout", KV_ERR_T1_TIMEOUT}};
    Card("display-answer sw=9000 data=0A0B0C0D");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Script("display", c.script);
        // The previous call may have changed the length, so the full capacity is given again.
        sigLen = sizeof(sig);
        EXPECT_EQ(c.rc, Type1HookSignWithConfirm(slot_, 0x9001, 0, 0x01, p.get(), sig, &sigLen));
        if (c.rc == 0) {
            EXPECT_EQ("0A0B0C0D", vt::ToHex(Bytes(sig, sig + sigLen)));
        }
        // Kind 4 carries the head (C0, C1 empty, C2) and 1920 bytes.
        EXPECT_EQ("4:1929,5:1984,6:96", Status("display_pieces"));
    }
    // The source table is a local of this test, so the driver must let go of it before the test
    // returns.
    Type1SetDrvSources(nullptr);
}

TEST_F(Type1CardTest, SecretsCrossUsbOnlyWrapped)
{
    // Limits the search to the frames of the commands below.
    ClearTrace();
    Bytes user = CardForm("12345678"), next = CardForm("87654321"), so = CardForm("Admin1234");
    EXPECT_EQ(0u, FatAuthSend(slot_, 1, user.data(), 16));
    EXPECT_EQ(0u, FatChangeKeySend(slot_, 1, user.data(), 16, next.data(), 16));
    EXPECT_EQ(0u, FatCmdUnblockPin(slot_, so.data(), user.data()));
    BlkAsymKeyTag key = {};
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    for (int i = 0; i < 32; ++i)
        key.body.sm2.d[i] = (uint8_t)(0xD0 ^ i);
    // The result is not checked, here or for the cipher start: what matters is which bytes cross
    // the bus, not whether the card accepts them.
    FatCmdWritePriKey(slot_, 0x2F01, &key);
    uint8_t session[16];
    for (int i = 0; i < 16; ++i)
        session[i] = (uint8_t)(0x5C ^ (i * 3));
    FatCmdCipherInit(slot_, 0x01, 0, session, 16, 0x00, nullptr, 0);

    std::string frames;
    for (const std::string &line : Trace("frames"))
        frames += Lower(line) + "\n";
    // Without frames every search below would find nothing and the test would pass without having
    // looked at anything.
    ASSERT_FALSE(frames.empty());
    for (const Bytes &secret :
         {user, next, so, Bytes(key.body.sm2.d, key.body.sm2.d + 32), Bytes(session, session + 16)}) {
        // Eight bytes, 16 hex digits, are enough to recognise a secret, and they also match where
        // a frame holds just its beginning.
        std::string hex = Lower(vt::ToHex(Bytes(secret.begin(), secret.begin() + 8)));
        EXPECT_EQ(std::string::npos, frames.find(hex)) << hex;
    }
    // The inner commands did reach the card.
    size_t unwrapped = 0;
    for (const std::string &line : Trace("commands"))
        if (line.find("unwrapped") != std::string::npos)
            ++unwrapped;
    // One for each of the five calls above: verify, change, unblock, key write and cipher start.
    // It guards against a pass in which the secrets were never sent at all.
    EXPECT_GE(unwrapped, 5u);
}

} // namespace
