// A token initialisation with a new label, made as the PKCS#11 provider
// makes it (the initialisation, then the label), cut at every card command:
// the answer lost in this process, or the initialising program killed while
// it waits for it. A fresh program reading the card finds the old token
// under its old label or the new one under the new label, and once it made
// the next change, the free space of that token.
#include "type1_vtoken_programs.h"

#include <string>
#include <vector>

namespace {

constexpr const char *kOldLabel = "old token", *kNewLabel = "new token";

uint32_t App(uint32_t slot) { return SlotMakeAppHandle(slot, 0); }

std::string Failed(const char *what, KvResult rc)
{
    char text[48];
    snprintf(text, sizeof(text), "%s failed %08X", what, rc);
    return text;
}

// The initialisation with a label and its label write, as C_InitToken
// makes them.
KvResult InitWithLabel(uint32_t slot)
{
    BlkInitTokenParamTag init;
    memset(&init, 0, sizeof(init));
    memcpy(init.blkInPlace.au1Label, kNewLabel, strlen(kNewLabel));
    init.blkInPlace.u4LabelLen = uint32_t(strlen(kNewLabel));
    init.blkInPlace.u4UserPinLen = KV_INIT_LEN_KEEP;
    const KvResult rc = SlotInitToken(slot, &init);
    return rc == KV_OK ? SlotChangeLabel(slot, kNewLabel) : rc;
}

// What a program finds: the label and the public files.
std::string Survey(uint32_t slot)
{
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = sizeof(t);
    KvResult rc = SlotGetTokenInfo(slot, &t);
    if (rc != KV_OK)
        return Failed("token information", rc);
    std::vector<char> names(4096, '\0');
    uint32_t len = uint32_t(names.size()) - 1;
    if ((rc = SlotFileEnumName(App(slot), names.data(), &len)) != KV_OK)
        return Failed("listing", rc);
    std::string text =
        "label=" + std::string(reinterpret_cast<const char *>(t.au1Label), t.u4LabelLen) + " files=";
    for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strlen(&names[at])) + 1)
        text += std::string(&names[at]) + ",";
    return text;
}

// The survey, then the free space once the next change (a public file made
// and deleted) has taken back what a cut left.
std::string SurveyThenNextChange(uint32_t slot)
{
    std::string text = Survey(slot);
    uint32_t id = 0;
    KvResult rc = SlotFileCreateViaNameEx(App(slot), "next", 64, 0xFF, 0xFF, &id);
    if (rc == KV_OK)
        rc = SlotFileDelete(App(slot), id);
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = sizeof(t);
    if (rc == KV_OK)
        rc = SlotGetTokenInfo(slot, &t);
    return text + (rc == KV_OK ? " free=" + std::to_string(t.u4FreeSpace) : " next change " + Failed("", rc));
}

class Type1InitCutTest : public t1slot::SlotProgramsTest {
protected:
    // Windows answered after a few polls; the card's format waits for its
    // button and is confirmed.
    Type1InitCutTest() { windowPolls_ = 3; }

    // The library started afresh in this process on the volume the card
    // holds, the user logged in.
    uint32_t Restart()
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        MakeImageStale();
        return StartLoggedIn();
    }
    // The old token: its label and one public file.
    void MakeOld(uint32_t slot)
    {
        ASSERT_EQ(KV_OK, SlotChangeLabel(slot, kOldLabel));
        uint32_t id = 0;
        if (SlotFileFindEx(App(slot), "kept", &id) != KV_OK)
            ASSERT_EQ(KV_OK, SlotFileCreateViaNameEx(App(slot), "kept", 64, 0xFF, 0xFF, &id));
        Card("script what=format steps=wait,confirm");
    }
};

TEST_F(Type1InitCutTest, ACutLeavesTheOldTokenOrTheNewOneUnderItsLabel)
{
    uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    MakeOld(slot);
    const std::string older = InFreshProcess(true, SurveyThenNextChange);
    ASSERT_EQ("label=old token files=kept,", older.substr(0, older.find(" free=")));
    // A dry run lists the card commands.
    ClearTrace();
    ASSERT_EQ(KV_OK, InitWithLabel(slot));
    const std::vector<std::string> trace = t1slot::CardCommands(Trace("commands"));
    const std::vector<t1slot::Sending> sendings = t1slot::Sendings(trace);
    const std::string newer = InFreshProcess(true, SurveyThenNextChange);
    ASSERT_EQ("label=new token files=", newer.substr(0, newer.find(" free=")));

    for (size_t i = 0; i < sendings.size(); ++i) {
        const t1slot::Sending &at = sendings[i];
        for (const bool killed : {false, true}) {
            if (killed && at.head != "80D6" && at.head != "8033")
                continue;
            SCOPED_TRACE(std::string(killed ? "killed at " : "answer lost at ") + at.head + " #" +
                         std::to_string(at.number) + " (command " + std::to_string(i) + ")");
            slot = Restart();
            ASSERT_NE(0u, slot);
            MakeOld(slot);
            if (killed)
                KilledAt(at.head, at.number, [](uint32_t s) { InitWithLabel(s); });
            else
                AnswerLostAt(at.head, at.number, [&] { InitWithLabel(slot); });
            const std::string found = InFreshProcess(true, SurveyThenNextChange);
            EXPECT_TRUE(found == older || found == newer) << found;
        }
    }

    // The initialiser killed once the new label is on the card, ahead of
    // the format: a label this process, which kept the token record, gives
    // the old token then stays.
    const std::string labelHex = vt::ToHex(vt::Bytes(kNewLabel, kNewLabel + strlen(kNewLabel)));
    size_t ahead = 0;
    while (ahead < trace.size() &&
           (trace[ahead].compare(0, 4, "80D6") != 0 || trace[ahead].find(labelHex) == std::string::npos))
        ++ahead;
    ASSERT_LT(ahead, trace.size());
    slot = Restart();
    ASSERT_NE(0u, slot);
    MakeOld(slot);
    ASSERT_EQ("label=old token files=kept,", Survey(slot));
    KilledAt(sendings[ahead].head, sendings[ahead].number, [](uint32_t s) { InitWithLabel(s); });
    ASSERT_EQ(KV_OK, SlotChangeLabel(slot, "third"));
    EXPECT_EQ("label=third files=kept,", InFreshProcess(true, Survey));
    EXPECT_EQ("label=third files=kept,", Survey(slot));

    // A format cancelled on the token leaves the old token, its label back
    // at once.
    slot = Restart();
    ASSERT_NE(0u, slot);
    MakeOld(slot);
    Card("script what=format steps=cancel");
    EXPECT_EQ(KV_ERR_T1_CANCELLED, InitWithLabel(slot));
    std::string primary;
    char fid[8];
    snprintf(fid, sizeof(fid), "%04X", KV_TYPE1_PRIMARY_FILE_ID);
    for (const std::string &line : Card(std::string("ef fid=") + fid))
        primary += line;
    EXPECT_EQ(std::string::npos, t1svc::Lower(primary).find(t1svc::Lower(labelHex)))
        << "the new label on the card";
    EXPECT_EQ(older, SurveyThenNextChange(slot));
}

// The initialisation alone gives the token its label: on a formatted token
// (written ahead of the format), on one without a volume (after it), and a
// token whose label it keeps keeps it.
TEST_F(Type1InitCutTest, TheInitialisationGivesTheTokenItsLabel)
{
    const struct {
        const char *what;
        bool formatted;
        uint32_t labelLen;
        const char *label;
    } rows[] = {
        {"a formatted token", true, uint32_t(strlen(kNewLabel)), kNewLabel},
        {"a token without a volume", false, uint32_t(strlen(kNewLabel)), kNewLabel},
        {"a formatted token keeping its label", true, KV_INIT_LEN_KEEP, kOldLabel},
        {"an empty label", true, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        while (SlotLibRefCount())
            SlotLibFinal();
        Card(row.formatted ? "format" : "fixture name=unformatted");
        MakeImageStale();
        uint32_t slot = Start();
        ASSERT_NE(0u, slot);
        if (row.formatted)
            ASSERT_EQ(KV_OK, SlotChangeLabel(slot, kOldLabel));
        Card("script what=format steps=wait,confirm");
        BlkInitTokenParamTag init;
        memset(&init, 0, sizeof(init));
        memcpy(init.blkInPlace.au1Label, row.label, strlen(row.label));
        init.blkInPlace.u4LabelLen = row.labelLen;
        init.blkInPlace.u4UserPinLen = KV_INIT_LEN_KEEP;
        ASSERT_EQ(KV_OK, SlotInitToken(slot, &init));
        const std::string want = std::string("label=") + row.label + " files=";
        EXPECT_EQ(want, Survey(slot));
        EXPECT_EQ(want, InFreshProcess(true, Survey));
    }
}

} // namespace
