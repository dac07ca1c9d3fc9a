// A program whose call waits for a person at the host (a PIN, label, message
// or token-choice dialog) keeps no other program off its token meanwhile,
// unless it holds a lock of its own: another program, sharing its IPC folder
// or with IPC of its own, starts (C_Initialize, SKF_EnumDev) and uses the
// token while the dialog server holds the answer back, and the waiting call
// goes on once the person answered, waiting for another program's hold only
// within a bound. A lock the program took itself stays held through the
// dialog. A token pulled while the person types is not the one the answer
// goes to: the call answers that the device was removed.
#include "client/skf_client.h"
#include "kv_build_settings.h"
#include "kv_step_child.h"

#include "slot/dialog/kvdialog_protocol.h"
#include "slot/kvslotapi.h"
#include "vtoken_dialog_fixture.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace skfclient {
namespace {

// A program that hangs ends by itself: the test then sees no answer.
constexpr unsigned kProgramSeconds = 120;
constexpr int kListPolls = 400;
constexpr useconds_t kListPollUs = 25 * 1000;
// How long the test waits for a program's answer before it gives up on it.
constexpr auto kAnswerBound = std::chrono::seconds(30);
// A start and a few calls of another program, on a loaded machine: far less
// than the dialog, which waits until the test lets it answer.
constexpr long kOtherProgramMs = 10000;
constexpr char kNewPin[] = "User5678";
// The file a locked sequence reads, changes and writes back; its content is
// text in a field of fixed size.
constexpr char kCounterFile[] = "counter";
constexpr ULONG kCounterSize = 32;
// How long another program's lock waits for the token before it answers busy.
constexpr ULONG kProbeMs = 300;

std::string Hex8(unsigned long v)
{
    char text[16];
    snprintf(text, sizeof(text), "%08lX", v);
    return text;
}

// The first token listed, connected, and its application opened (app not
// null).
ULONG ConnectAndOpen(const SkfFunctions &f, DEVHANDLE *dev, HAPPLICATION *app)
{
    std::vector<char> names(4096);
    ULONG rv = SAR_FAIL, size = 0;
    for (int i = 0; i < kListPolls; ++i) {
        size = ULONG(names.size());
        rv = f.EnumDev(TRUE_, names.data(), &size);
        if (rv == SAR_OK && names[0])
            break;
        usleep(kListPollUs);
    }
    if (rv == SAR_OK)
        rv = f.ConnectDev(names.data(), dev);
    if (rv == SAR_OK && app)
        rv = f.OpenApplication(*dev, const_cast<char *>(kType2App), app);
    return rv;
}

// The counter file's text, or the failure.
std::string ReadCounter(const SkfFunctions &f, HAPPLICATION app)
{
    BYTE text[kCounterSize + 1] = {};
    ULONG len = kCounterSize;
    const ULONG rv = f.ReadFile(app, const_cast<char *>(kCounterFile), 0, kCounterSize, text, &len);
    return rv == SAR_OK ? std::string(reinterpret_cast<char *>(text)) : "SKF_ReadFile " + Hex8(rv);
}

ULONG WriteCounter(const SkfFunctions &f, HAPPLICATION app, const std::string &text)
{
    BYTE field[kCounterSize] = {};
    memcpy(field, text.data(), std::min<size_t>(text.size(), kCounterSize - 1));
    return f.WriteFile(app, const_cast<char *>(kCounterFile), 0, field, kCounterSize);
}

// The program whose call waits for the person: the library's Slot, PKCS#11
// and SKF functions, and what its start made.
struct Asker {
    Library library;
    BlkSlotFunTag slot = {};
    uint32_t slotId = 0, app = 0;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    DEVHANDLE dev = nullptr;
    HAPPLICATION skfApp = nullptr;
    HCONTAINER cnt = nullptr;

    bool Load()
    {
        alarm(kProgramSeconds);
        std::string missing;
        if (!library.Load(&missing))
            return false;
        auto get =
            reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(library.module, "SlotGetFunctionList"));
        slot.u4Size = sizeof(slot);
        return get && get(&slot) == 0;
    }

    // The Slot API started with `tokens` tokens listed; a card command on the
    // first. The program takes no lock of its own: the calls' holds are the
    // library's.
    std::string SlotStart(size_t tokens, bool type2)
    {
        if (!Load() || slot.SlotLibInit() != 0)
            return "no library";
        uint32_t ids[32], count = 0;
        for (int i = 0; i < kListPolls; ++i) {
            count = 32;
            if (slot.SlotList(1, ids, &count) == 0 && count >= tokens)
                break;
            usleep(kListPollUs);
        }
        if (count < tokens)
            return "tokens " + std::to_string(count);
        slotId = ids[0];
        app = slotId;
        if (type2 && slot.SlotAppOpen(slotId, kType2App, &app) != 0)
            return "no application";
        uint8_t random[8];
        return Hex8(slot.SlotGenRand(slotId, random, sizeof(random)));
    }

    // PKCS#11 started, a read-write session on the one token.
    std::string P11Start()
    {
        if (!Load())
            return "no library";
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.module, "C_GetFunctionList"));
        CK_RV rv = getList ? getList(&p11) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = p11->C_Initialize(nullptr);
        CK_SLOT_ID id = 0;
        CK_ULONG count = 0;
        for (int i = 0; rv == CKR_OK && i < kListPolls && count == 0; ++i) {
            count = 1;
            rv = p11->C_GetSlotList(CK_TRUE, &id, &count);
            if (rv == CKR_OK && count == 0)
                usleep(kListPollUs);
        }
        if (rv == CKR_OK && count != 1)
            rv = CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_OK)
            rv = p11->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        return Hex8(rv);
    }

    // An SM2 key pair made in a container, and the PIN forgotten again: the
    // next signature asks for it. With the counter file, that file holds
    // "counter=1", and anyone may read and write it.
    std::string SkfStart(bool counter = false)
    {
        if (!Load())
            return "no library";
        const SkfFunctions &f = library.fn;
        ULONG tries = 0;
        ULONG rv = ConnectAndOpen(f, &dev, &skfApp);
        if (rv == SAR_OK)
            rv = f.VerifyPIN(skfApp, USER_TYPE, const_cast<char *>(kUserPin), &tries);
        char name[] = "person-wait";
        if (rv == SAR_OK)
            rv = f.CreateContainer(skfApp, name, &cnt);
        ECCPUBLICKEYBLOB pub;
        if (rv == SAR_OK)
            rv = f.GenECCKeyPair(cnt, 0x00020100, &pub);
        if (rv == SAR_OK && counter)
            rv = f.CreateFile(skfApp, const_cast<char *>(kCounterFile), kCounterSize, SECURE_ANYONE_ACCOUNT,
                              SECURE_ANYONE_ACCOUNT);
        if (rv == SAR_OK && counter)
            rv = WriteCounter(f, skfApp, "counter=1");
        if (rv == SAR_OK)
            rv = f.VerifyPIN(skfApp, USER_TYPE, nullptr, &tries);
        return Hex8(rv);
    }

    // The Slot API started beside SKF, the one token's slot found and its
    // application opened.
    KvResult SlotFind()
    {
        KvResult rc = slot.SlotLibInit();
        uint32_t ids[32], count = 32;
        if (rc == 0)
            rc = slot.SlotList(1, ids, &count);
        if (rc == 0 && count != 1)
            rc = KvResult(0xBAD);
        if (rc == 0)
            slotId = ids[0];
        if (rc == 0)
            rc = slot.SlotAppOpen(slotId, kType2App, &app);
        return rc;
    }

    // The Slot call that waits for the person: its result.
    std::string SlotAsk(const std::function<KvResult(Asker &)> &call) { return Hex8(call(*this)); }
};

// One kind of call that waits for a person.
struct Kind {
    const char *name;
    bool type2;    // the token's type: 2, or else 1
    size_t tokens; // plugged for the call (a choice needs two)
    std::function<std::vector<dlg::Answer>()> script;
    std::function<std::string(Asker &)> start;
    std::function<std::string(Asker &)> ask;
    const char *answered; // what the call answers once the person answered
};

std::vector<Kind> Kinds()
{
    static const std::vector<uint8_t> unblockData(64, 0x5C);
    auto slotStart = [](size_t tokens, bool type2) {
        return [tokens, type2](Asker &a) { return a.SlotStart(tokens, type2); };
    };
    auto changePin = [] {
        // The dialog of a changed PIN, or of the default one.
        return std::vector<dlg::Answer>{dlg::Answer(5, UI_STATUS_DONE).Pin(324, kUserPin).Pin(361, kNewPin),
                                        dlg::Answer(6, UI_STATUS_DONE).Pin(324, kUserPin).Pin(361, kNewPin)};
    };
    return {
        {"PIN", true, 1,
         [] { return std::vector<dlg::Answer>{dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin)}; },
         slotStart(1, true),
         [](Asker &a) {
             return a.SlotAsk([](Asker &s) {
                 const BlkUiVerifyModeTag mode = {1, 1};
                 return s.slot.SlotUiVerifyPin(s.app, 1, &mode);
             });
         },
         "00000000"},
        {"new PIN", true, 1,
         [] { return std::vector<dlg::Answer>{dlg::Answer(2, UI_STATUS_DONE).Pin(320, kNewPin)}; },
         slotStart(1, true),
         [](Asker &a) {
             return a.SlotAsk([](Asker &s) {
                 char text[64];
                 uint32_t len = sizeof(text);
                 return s.slot.SlotUiGetPin(s.app, 1, 1, text, &len);
             });
         },
         "00000000"},
        {"PIN change", true, 1, changePin, slotStart(1, true),
         [](Asker &a) { return a.SlotAsk([](Asker &s) { return s.slot.SlotUiChangePin(s.app, 1); }); },
         "00000000"},
        {"unblock", true, 1,
         [] {
             return std::vector<dlg::Answer>{
                 dlg::Answer(7, UI_STATUS_DONE).Pin(320, kSoPin).Pin(357, kNewPin)};
         },
         slotStart(1, true),
         [](Asker &a) { return a.SlotAsk([](Asker &s) { return s.slot.SlotUiUnblockPin(s.app); }); },
         "00000000"},
        {"label and PIN", false, 1,
         [] {
             return std::vector<dlg::Answer>{
                 dlg::Answer(8, UI_STATUS_DONE).Label(328, "Waited").Pin(397, kUserPin)};
         },
         slotStart(1, false),
         [](Asker &a) { return a.SlotAsk([](Asker &s) { return s.slot.SlotUiChangeLabel(s.slotId); }); },
         "00000000"},
        {"message", true, 1,
         [] { return std::vector<dlg::Answer>{dlg::Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_YES)}; },
         slotStart(1, true),
         [](Asker &a) {
             return a.SlotAsk([](Asker &s) { return s.slot.SlotUiPrompt(0xE0603007u, 0, nullptr, 0); });
         },
         "60600002"},
        {"remote-unblock code", true, 1,
         [] {
             return std::vector<dlg::Answer>{dlg::Answer(12, UI_STATUS_DONE)
                                                 .Set(324, unblockData)
                                                 .Word(2372, uint32_t(unblockData.size()))
                                                 .Pin(2376, kNewPin)};
         },
         slotStart(1, true),
         [](Asker &a) {
             return a.SlotAsk([](Asker &s) {
                 char pin[64];
                 uint8_t data[256];
                 uint32_t pinLen = sizeof(pin), dataLen = sizeof(data);
                 return s.slot.SlotUiGetRemoteUnblockPin(s.app, pin, &pinLen, data, &dataLen);
             });
         },
         "00000000"},
        {"token choice", true, 2,
         [] {
             const std::string chosen = "SN: PERSONB Name: second";
             return std::vector<dlg::Answer>{
                 dlg::Answer(9, UI_STATUS_DONE)
                     .Set(2360, std::vector<uint8_t>(chosen.begin(), chosen.end()))
                     .Set(2360 + uint32_t(chosen.size()), {0})};
         },
         slotStart(2, true),
         [](Asker &a) {
             return a.SlotAsk([](Asker &s) {
                 uint32_t chosen = 0;
                 const KvResult rc = s.slot.SlotUiSelToken(&chosen);
                 return rc == 0 && chosen == 0 ? KvResult(0xBAD) : rc;
             });
         },
         "00000000"},
        {"C_Login without a PIN", false, 1,
         [] { return std::vector<dlg::Answer>{dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin)}; },
         [](Asker &a) { return a.P11Start(); },
         [](Asker &a) { return Hex8(a.p11->C_Login(a.session, CKU_USER, nullptr, 0)); }, "00000000"},
        {"C_SetPIN without PINs", false, 1, changePin, [](Asker &a) { return a.P11Start(); },
         [](Asker &a) { return Hex8(a.p11->C_SetPIN(a.session, nullptr, 0, nullptr, 0)); }, "00000000"},
        {"SKF signature without a PIN", true, 1,
         [] { return std::vector<dlg::Answer>{dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin)}; },
         [](Asker &a) { return a.SkfStart(); },
         [](Asker &a) {
             BYTE digest[32];
             memset(digest, 0x3C, sizeof(digest));
             ECCSIGNATUREBLOB signature;
             return Hex8(a.library.fn.ECCSignData(a.cnt, digest, sizeof(digest), &signature));
         },
         "00000000"},
    };
}

// Another program's start and calls on the token, first through one of the
// library's interfaces, then through the other: "ok <ms>", or the first
// failure.
std::string OtherProgram(bool skfFirst)
{
    alarm(kProgramSeconds);
    const auto start = std::chrono::steady_clock::now();
    Library library;
    std::string missing;
    if (!library.Load(&missing))
        return "no library";
    auto skf = [&library]() -> std::string {
        const SkfFunctions &f = library.fn;
        std::vector<char> names(4096);
        ULONG size = ULONG(names.size());
        ULONG rv = f.EnumDev(TRUE_, names.data(), &size);
        if (rv != SAR_OK || !names[0])
            return "SKF_EnumDev " + Hex8(rv);
        DEVHANDLE dev = nullptr;
        if ((rv = f.ConnectDev(names.data(), &dev)) != SAR_OK)
            return "SKF_ConnectDev " + Hex8(rv);
        BYTE random[8];
        rv = f.GenRandom(dev, random, sizeof(random));
        f.DisConnectDev(dev);
        return rv == SAR_OK ? "" : "SKF_GenRandom " + Hex8(rv);
    };
    auto p11 = [&library]() -> std::string {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR fn = nullptr;
        if (!getList || getList(&fn) != CKR_OK)
            return "no PKCS#11";
        CK_RV rv = fn->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return "C_Initialize " + Hex8(rv);
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        rv = fn->C_GetSlotList(CK_TRUE, ids, &count);
        CK_SESSION_HANDLE session = 0;
        if (rv == CKR_OK && count >= 1)
            rv = fn->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        CK_BYTE random[8];
        if (rv == CKR_OK && count >= 1)
            rv = fn->C_GenerateRandom(session, random, sizeof(random));
        fn->C_Finalize(nullptr);
        return rv != CKR_OK ? "C_GenerateRandom " + Hex8(rv) : count < 1 ? "no token listed" : "";
    };
    std::string failed = skfFirst ? skf() : p11();
    if (failed.empty())
        failed = skfFirst ? p11() : skf();
    const long ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                 .count());
    return failed.empty() ? "ok " + std::to_string(ms) : failed;
}

// The answer of a program's step within the bound; the program is killed
// after it (its answer is then "(no answer)").
std::string AnswerWithin(kvtest::StepChild &program,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(kAnswerBound))
{
    auto answer = std::async(std::launch::async, [&program] { return program.Answer(); });
    if (answer.wait_for(bound) != std::future_status::ready)
        kill(program.Pid(), SIGKILL);
    return answer.get();
}

// Another program on the token through SKF: its start, a lock of its own
// with a time-out (given back at once when it got it, or kept to its next
// step), a write of the counter file, and its lock given back.
struct OtherSkfProgram {
    Library library;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;

    std::string Start(bool openApp = true)
    {
        alarm(kProgramSeconds);
        std::string missing;
        return library.Load(&missing) ? Hex8(ConnectAndOpen(library.fn, &dev, openApp ? &app : nullptr))
                                      : "no library";
    }
    std::string LockFor(ULONG timeoutMs, bool keep)
    {
        const ULONG rv = library.fn.LockDev(dev, timeoutMs);
        BYTE random[8];
        if (rv != SAR_OK || !keep)
            return Hex8(rv == SAR_OK ? library.fn.UnlockDev(dev) : rv);
        // A card command under the lock: its device is claimed.
        return Hex8(library.fn.GenRandom(dev, random, sizeof(random)));
    }
    std::string Write(const std::string &text) { return Hex8(WriteCounter(library.fn, app, text)); }
    std::string Read() { return ReadCounter(library.fn, app); }
    std::string Unlock() { return Hex8(library.fn.UnlockDev(dev)); }
};

const Kind &KindNamed(const std::vector<Kind> &kinds, const char *name)
{
    const auto named =
        std::find_if(kinds.begin(), kinds.end(), [name](const Kind &k) { return strcmp(k.name, name) == 0; });
    if (named == kinds.end())
        abort();
    return *named;
}

class PersonWaitTest : public dlg::VtokenDialogTest {
protected:
    // A token of the kind with the test's PINs, plugged.
    uint32_t Token(bool type2, const std::string &serial, const std::string &label)
    {
        const uint32_t id =
            Create(type2 ? "kind=hid2 pid=0xC10F card=type2" : "kind=hid1 pid=0xD022 card=type1");
        const std::string card = "card id=" + std::to_string(id) + " op=";
        if (type2) {
            Ok(card + "set serial=" + serial + " label=" + label);
            Ok(card + "app name=" + kType2App + " so=" + kSoPin + " user=" + kUserPin + " tries=6");
        } else {
            Ok(card + "set user_pin=" + kUserPin + " so_pin=" + kSoPin + " pins_reset=1");
        }
        return id;
    }

    // The asking program's start, and its call sent once the dialog server
    // holds its answers back; true once the dialog reached the server.
    bool Ask(kvtest::StepChild &asker, const Kind &kind)
    {
        EXPECT_TRUE(asker.Started());
        const std::string started = asker.Run(0);
        EXPECT_EQ("00000000", started) << "the asking program's start";
        return started == "00000000" && AskAt(asker, kind, 1);
    }

    // The asking program's step that shows the kind's dialog, sent once the
    // dialog server holds its answers back; true once it reached the server.
    bool AskAt(kvtest::StepChild &asker, const Kind &kind, size_t step)
    {
        EXPECT_TRUE(dialogs_->Command("clear"));
        for (dlg::Answer answer : kind.script())
            EXPECT_TRUE(dialogs_->Script(answer.Times(1)));
        dialogs_->ClearLog();
        EXPECT_TRUE(dialogs_->Command("hold on=1"));
        EXPECT_TRUE(asker.Send(step));
        const bool shown = dialogs_->WaitForCount("req", 1, 60000);
        EXPECT_TRUE(shown) << "the dialog did not reach the dialog server";
        return shown;
    }
};

kvtest::StepChild AskingProgram(const Kind &kind)
{
    auto asker = std::make_shared<Asker>();
    return kvtest::StepChild(
        {[asker, kind] { return kind.start(*asker); }, [asker, kind] { return kind.ask(*asker); }}, false);
}

// While the dialog waits, a program of the asker's IPC folder and one with
// IPC of its own start and use the token, each through both interfaces: one
// starts with SKF_EnumDev, the other with C_Initialize, the two trading
// places from row to row. The call then answers as the person did.
TEST_F(PersonWaitTest, OtherProgramsStartAndUseTheTokenWhileADialogWaitsForThePerson)
{
    const std::vector<Kind> kinds = Kinds();
    for (size_t row = 0; row < kinds.size(); ++row) {
        const Kind &kind = kinds[row];
        const bool skfFirstHere = row % 2 == 0;
        SCOPED_TRACE(std::string(kind.name) + (skfFirstHere ? ", SKF first in the asker's IPC folder"
                                                            : ", PKCS#11 first in the asker's IPC folder"));
        std::vector<uint32_t> ids = {Token(kind.type2, "PERSONA", "first")};
        if (kind.tokens > 1)
            ids.push_back(Token(kind.type2, "PERSONB", "second"));
        kvtest::StepChild asker = AskingProgram(kind);
        kvtest::StepChild others[] = {
            kvtest::StepChild({[skfFirstHere] { return OtherProgram(skfFirstHere); }}, false),
            kvtest::StepChild({[skfFirstHere] { return OtherProgram(!skfFirstHere); }}, true)};
        bool released = false;
        auto release = [&] {
            if (!released)
                dialogs_->Command("hold on=0");
            released = true;
        };
        if (Ask(asker, kind)) {
            for (kvtest::StepChild &other : others) {
                SCOPED_TRACE(&other == &others[0] ? "a program of the asker's IPC folder"
                                                  : "a program with IPC of its own");
                EXPECT_TRUE(other.Started()) << "no IPC objects of its own";
                const std::string done = other.Send(0) ? AnswerWithin(other) : "(not started)";
                const bool ok = done.rfind("ok ", 0) == 0;
                EXPECT_TRUE(ok) << done << ": it waited for the person";
                if (ok)
                    EXPECT_GT(kOtherProgramMs, atol(done.c_str() + 3)) << done;
            }
            release();
            EXPECT_EQ(kind.answered, AnswerWithin(asker)) << "once the person answered";
        }
        release();
        asker.End();
        for (kvtest::StepChild &other : others)
            other.End();
        for (uint32_t id : ids)
            Ok("unplug id=" + std::to_string(id));
    }
}

// The token is pulled while the person types, and comes back at its port:
// the call answers that the device was removed, and no PIN reaches the token
// that came back.
TEST_F(PersonWaitTest, ATokenPulledWhileThePersonTypesGetsNoAnswer)
{
    const std::vector<Kind> kinds = Kinds();
    const struct {
        const char *kind;
        const char *removed;
    } rows[] = {{"PIN", "E060100A"},
                {"C_Login without a PIN", "00000032"},
                {"SKF signature without a PIN", "0A000023"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kind);
        const Kind &kind = KindNamed(kinds, row.kind);
        const uint32_t id = Token(kind.type2, "PERSONA", "first");
        kvtest::StepChild asker = AskingProgram(kind);
        if (Ask(asker, kind)) {
            Ok("unplug id=" + std::to_string(id));
            Ok("plug id=" + std::to_string(id));
            Ok("clear-trace id=" + std::to_string(id));
            dialogs_->Command("hold on=0");
            EXPECT_EQ(row.removed, AnswerWithin(asker));
            EXPECT_TRUE(control_->Trace(id, "commands").empty())
                << "the call went on with the token that came back";
        }
        dialogs_->Command("hold on=0");
        asker.End();
        Ok("unplug id=" + std::to_string(id));
    }
}

// How a program holds the token through a sequence of its calls: its own
// lock, taken and given back.
struct OwnLock {
    const char *name;
    std::function<ULONG(Asker &)> take;
    std::function<ULONG(Asker &)> giveBack;
};

std::vector<OwnLock> OwnLocks()
{
    auto skfUnlock = [](Asker &a) { return a.library.fn.UnlockDev(a.dev); };
    auto slotUnlock = [](Asker &a) { return ULONG(a.slot.SlotUnlock(a.slotId)); };
    return {
        {"SKF_LockDev", [](Asker &a) { return a.library.fn.LockDev(a.dev, 0xFFFFFFFF); }, skfUnlock},
        {"SKF_LockDev twice, given back once",
         [](Asker &a) {
             ULONG rv = a.library.fn.LockDev(a.dev, 0xFFFFFFFF);
             if (rv == SAR_OK)
                 rv = a.library.fn.LockDev(a.dev, 5000);
             return rv == SAR_OK ? a.library.fn.UnlockDev(a.dev) : rv;
         },
         skfUnlock},
        {"SlotLock",
         [](Asker &a) {
             const KvResult rc = a.SlotFind();
             return ULONG(rc == 0 ? a.slot.SlotLock(a.slotId) : rc);
         },
         slotUnlock},
        {"SlotLockTimeout",
         [](Asker &a) {
             const KvResult rc = a.SlotFind();
             return ULONG(rc == 0 ? a.slot.SlotLockTimeout(a.slotId, 5000) : rc);
         },
         slotUnlock},
    };
}

// A program's own lock (SKF_LockDev, the Slot API's SlotLock or
// SlotLockTimeout, also one taken twice and given back once) stays held
// through a dialog of a call under it: it reads the counter file, signs
// (which asks for the PIN) or verifies or changes the PIN through the Slot
// API's dialogs, writes the file and gives the lock back. Other programs, one
// of its IPC folder and one with IPC of its own, find the token busy within
// their own lock's time-out while the person types, and their writes of the
// file wait for the lock: the file ends with one of theirs, written after the
// locked sequence, never lost under it. A holder killed while its dialog
// waits gives the token up: their writes land.
TEST_F(PersonWaitTest, AProgramsOwnLockKeepsOtherProgramsOffThroughItsDialog)
{
    const std::vector<Kind> kinds = Kinds();
    const std::vector<OwnLock> locks = OwnLocks();
    const std::string written[] = {"counter=2-by-B", "counter=2-by-C"};
    const struct {
        const char *lock;
        const char *dialog;
        bool killed; // the holder is killed while the person types
    } rows[] = {
        {"SKF_LockDev", "SKF signature without a PIN", false},
        {"SKF_LockDev twice, given back once", "SKF signature without a PIN", false},
        {"SlotLock", "SKF signature without a PIN", false},
        {"SlotLockTimeout", "SKF signature without a PIN", false},
        {"SlotLock", "PIN", false},
        {"SlotLockTimeout", "PIN change", false},
        {"SKF_LockDev", "SKF signature without a PIN", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.lock) + ", " + row.dialog + (row.killed ? ", holder killed" : ""));
        const OwnLock &lock = *std::find_if(
            locks.begin(), locks.end(), [&row](const OwnLock &l) { return strcmp(l.name, row.lock) == 0; });
        const Kind &dialog = KindNamed(kinds, row.dialog);
        const uint32_t id = Token(true, "PERSONA", "first");
        auto asker = std::make_shared<Asker>();
        kvtest::StepChild locked(
            {[asker] { return asker->SkfStart(true); },
             [asker, lock] {
                 const ULONG rv = lock.take(*asker);
                 return rv == SAR_OK ? ReadCounter(asker->library.fn, asker->skfApp) : "lock " + Hex8(rv);
             },
             [asker, dialog] { return dialog.ask(*asker); },
             [asker, lock] {
                 const ULONG rv = WriteCounter(asker->library.fn, asker->skfApp, "counter=2-by-A");
                 return Hex8(rv) + " " + Hex8(lock.giveBack(*asker));
             },
             [asker] { return ReadCounter(asker->library.fn, asker->skfApp); }},
            false);
        ASSERT_TRUE(locked.Started());
        ASSERT_EQ("00000000", locked.Run(0));
        std::vector<std::unique_ptr<kvtest::StepChild>> others;
        for (const bool ownIpc : {false, true}) {
            auto other = std::make_shared<OtherSkfProgram>();
            const std::string text = written[others.size()];
            others.push_back(std::make_unique<kvtest::StepChild>(
                std::vector<kvtest::StepChild::Step>{
                    [other] { return other->Start(); }, [other] { return other->LockFor(kProbeMs, false); },
                    [other, text] { return other->Write(text); }, [other] { return other->Read(); }},
                ownIpc));
            EXPECT_TRUE(others.back()->Started()) << "no IPC objects of its own";
            EXPECT_EQ("00000000", others.back()->Run(0));
        }
        EXPECT_EQ("counter=1", locked.Run(1));
        bool released = false;
        if (AskAt(locked, dialog, 2)) {
            for (auto &other : others) {
                SCOPED_TRACE(other == others[0] ? "a program of its IPC folder"
                                                : "a program with IPC of its own");
                EXPECT_EQ(Hex8(SAR_TIMEOUTERR), other->Run(1)) << "the lock gave way during the dialog";
                EXPECT_TRUE(other->Send(2));
            }
            if (row.killed)
                kill(locked.Pid(), SIGKILL);
            dialogs_->Command("hold on=0");
            released = true;
            if (!row.killed) {
                EXPECT_EQ(dialog.answered, AnswerWithin(locked)) << "the dialog's call";
                EXPECT_EQ("00000000 00000000", locked.Run(3)) << "the write under the lock and the unlock";
            }
            for (auto &other : others)
                EXPECT_EQ("00000000", AnswerWithin(*other)) << "the other program's write";
            const std::string last = row.killed ? others[0]->Run(3) : locked.Run(4);
            EXPECT_TRUE(last == written[0] || last == written[1])
                << last << ": the other programs' writes were lost";
        }
        if (!released)
            dialogs_->Command("hold on=0");
        locked.End();
        for (auto &other : others)
            other->End();
        Ok("unplug id=" + std::to_string(id));
    }
}

// Once the person answered, a call waits for another program that holds the
// token (one of its IPC folder, or one with IPC of its own, holding it
// through SKF_LockDev) only until the bound after the answer, whichever
// holds of the slot it takes then, and answers busy having sent nothing:
// the Slot dialogs that verify a PIN, change it, unblock it and change the
// label (each taking the slot afresh after the dialog), the SKF signature
// (whose call holds the slot through its dialog), C_Login and C_SetPIN
// without PINs (the PINs taken from the dialog). The bound counts from the
// answer: a person slower than the bound still leaves the call its wait.
TEST_F(PersonWaitTest, AfterThePersonAnswersACallWaitsForAnotherProgramOnlyWithinTheBound)
{
    constexpr long kBoundMs = long(KV_DEV_STEP_BACK_MS);
    // Far more than a call takes once it got the token, on a loaded machine.
    constexpr long kLateMs = 10000;
    const std::vector<Kind> kinds = Kinds();
    const struct {
        const char *kind;
        bool ownIpc; // the holding program has IPC of its own
        const char *busy;
        bool slowPerson = false; // the person answers after longer than the bound
    } rows[] = {
        {"PIN", true, "E0603008"},
        {"PIN change", false, "E0603008"},
        {"unblock", true, "E0603008"},
        {"label and PIN", false, "E0603008"},
        {"SKF signature without a PIN", true, "0A00000F"},
        {"SKF signature without a PIN", false, "0A00000F"},
        {"C_Login without a PIN", false, "80003008"},
        {"C_SetPIN without PINs", true, "80003008"},
        {"PIN", false, "E0603008", true},
        {"SKF signature without a PIN", true, "0A00000F", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.kind) +
                     (row.ownIpc ? ", held by a program with IPC of its own"
                                 : ", held by a program of its IPC folder") +
                     (row.slowPerson ? ", the person slower than the bound" : ""));
        const Kind &kind = KindNamed(kinds, row.kind);
        const uint32_t id = Token(kind.type2, "PERSONA", "first");
        kvtest::StepChild asker = AskingProgram(kind);
        auto other = std::make_shared<OtherSkfProgram>();
        kvtest::StepChild holder({[other] {
                                      const std::string started = other->Start(false);
                                      return started == "00000000" ? other->LockFor(5000, true) : started;
                                  },
                                  [other] { return other->Unlock(); }},
                                 row.ownIpc);
        EXPECT_TRUE(holder.Started()) << "no IPC objects of its own";
        bool released = false;
        if (Ask(asker, kind)) {
            EXPECT_EQ("00000000", holder.Run(0)) << "the other program's lock";
            Ok("clear-trace id=" + std::to_string(id));
            // The person's own time, which the bound does not count.
            if (row.slowPerson)
                std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs + 1000));
            const auto start = std::chrono::steady_clock::now();
            dialogs_->Command("hold on=0");
            released = true;
            const std::string answer = AnswerWithin(asker, std::chrono::milliseconds(kBoundMs + kLateMs));
            const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
            EXPECT_EQ(row.busy, answer) << "took " << took << " ms";
            EXPECT_LE(kBoundMs, took) << "it did not wait for the other program";
            EXPECT_TRUE(control_->Trace(id, "commands").empty()) << "the call sent commands";
            EXPECT_EQ("00000000", holder.Run(1)) << "the other program's unlock";
        }
        if (!released)
            dialogs_->Command("hold on=0");
        asker.End();
        holder.End();
        Ok("unplug id=" + std::to_string(id));
    }
}

} // namespace
} // namespace skfclient
