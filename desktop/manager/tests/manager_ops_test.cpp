// The token object's operations and the buttons of the main tool manager
// with the scripted dialog responder on the test build's token library and
// the virtual token: messages, dialog loops, blocked PINs, cancellations,
// format, deletions and the remote unblock code.
#include "library_fixture.h"

#include "kvdialog_protocol.h"

#include <string.h>

namespace {

using namespace korvane;
using namespace mgrtest;
using dlg::Answer;

// Gives each test a virtual token of its own, already plugged in, with one counted reference to
// its device object and the handle of its default application. Device calls go through device_,
// and the scripted responder answers the dialogs they open.
class OpsTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        id_ = NewType2();
        slot_ = Plug(id_);
        device_ = manager_->GetDevice(slot_);
        ASSERT_NE(nullptr, device_);
        IApplication *app = device_->GetDefaultApp();
        ASSERT_NE(nullptr, app);
        // Only the handle is needed later, so the application object is released at once.
        app_ = app->GetAppHandle();
        app->Release();
    }
    void TearDown() override
    {
        // SetUp may stop at a failed assertion before device_ is set, and TearDown runs even then.
        // The reference is given back before the base class takes down what lies under it.
        if (device_)
            device_->Release();
        LibraryTest::TearDown();
    }
    // Answers must be queued before the operation that opens the dialog. A failed assertion here
    // ends only this helper, not the test that called it.
    void Script(const Answer &answer) { ASSERT_TRUE(dialogs_->Script(answer)) << answer.Command(); }
    void Card(const std::string &args) { Ok("card id=" + std::to_string(id_) + " " + args); }
    // Waits until n messages have been logged; the messages so far.
    std::vector<dlg::ControlLine> MessagesAtLeast(size_t n)
    {
        // The result of the wait is not looked at: when too few messages arrive, the caller's
        // comparison of the counts fails. With n = 0 the condition holds at once.
        dialogs_->WaitFor(
            [n](const std::vector<dlg::ControlLine> &log) {
                // A message box appears in the log as a "req" line of kind 3, the kind that
                // Message() answers.
                size_t count = 0;
                for (const auto &line : log)
                    count += line.word == "req" && line.Number("kind") == 3;
                return count >= n;
            },
            5000);
        return Messages();
    }

    uint32_t id_ = 0, slot_ = 0, app_ = 0;
    ICryptDevice *device_ = nullptr;
};

// Answers a message box with a button. In the table below, 1 repeats a failed PIN change and 2
// ends it. The button also reaches the caller: a verification answered 0 returns 0x60600001, a
// format answered 2 returns 0x60600003.
Answer Message(uint32_t button) { return Answer(3, UI_STATUS_DONE).Word(1348, button); }
Answer VerifyWith(const std::string &pin) { return Answer(1, UI_STATUS_DONE).Pin(320, pin); }
// The old and the new PIN go into separate fields of the same dialog answer.
Answer ChangeWith(const std::string &oldPin, const std::string &newPin)
{
    return Answer(5, UI_STATUS_DONE).Pin(324, oldPin).Pin(361, newPin);
}

// Each case queues its answers, runs one operation and compares three things: the result, the
// messages with their codes and kinds, and the other dialogs in order. An empty script means that
// the user cancels. The last digit of the PIN messages follows the state of the PIN: 0xE06163C5
// after the first wrong one, 0xE06163C4 after the second, 0xE06163C0 when it is blocked.
TEST_F(OpsTest, DialogOperations)
{
    const struct {
        const char *what;
        std::vector<Answer> script;
        bool blockFirst; // the user PIN is blocked through the library first
        std::function<KvResult(ICryptDevice *, uint32_t)> run;
        KvResult rc;
        std::vector<std::pair<uint32_t, uint32_t>> messages; // code, kind
        std::vector<uint64_t> dialogs;                       // kinds other than messages
        bool cardUntouched = false;                          // the operation sends the card no command
    } cases[] = {
        {"verification OK: one success message, its answer",
         {VerifyWith(MGR_USER_PIN), Message(0)},
         false,
         [](ICryptDevice *d, uint32_t app) { return d->VerifyPin(app, 1, nullptr); },
         0x60600001u,
         {{0, 4}},
         {1}},
        {"wrong PIN in a change: yes repeats, no ends",
         {ChangeWith("99999999", "11111111"), Message(1), ChangeWith("99999998", "11111111"), Message(2)},
         false,
         [](ICryptDevice *d, uint32_t app) { return d->ChangePin(app, 1, nullptr, nullptr); },
         0x60600003u,
         {{0xE06163C5, 1}, {0xE06163C4, 1}},
         {5, 5}},
        {"a change with one PIN given uses the dialog",
         {ChangeWith(MGR_USER_PIN, "22223333"), Message(0)},
         false,
         [](ICryptDevice *d, uint32_t app) { return d->ChangePin(app, 1, MGR_USER_PIN, nullptr); },
         KV_OK,
         {{0, 1}},
         {5}},
        {"cancelled change: no message",
         {},
         false,
         [](ICryptDevice *d, uint32_t app) { return d->ChangePin(app, 1, nullptr, nullptr); },
         0xE0603007u,
         {},
         {5}},
        {"blocked PIN: the locked message, no PIN dialog",
         {Message(0)},
         true,
         [](ICryptDevice *d, uint32_t app) { return d->ChangePin(app, 1, nullptr, nullptr); },
         0xE060300Fu,
         {{0xE06163C0, 0}},
         {}},
        {"cancelled label change returns 0",
         {},
         false,
         [](ICryptDevice *d, uint32_t) { return d->ChangeLabel(nullptr); },
         KV_OK,
         {},
         {8}},
        {"cancelled unblock returns 0",
         {},
         false,
         [](ICryptDevice *d, uint32_t app) { return d->UnblockUserPin(app, nullptr, nullptr); },
         KV_OK,
         {},
         {7}},
        {"unblock through the dialog",
         {Answer(7, UI_STATUS_DONE).Pin(320, MGR_SO_PIN).Pin(357, "44445555"), Message(0)},
         true,
         [](ICryptDevice *d, uint32_t app) { return d->UnblockUserPin(app, nullptr, nullptr); },
         0x60600001u,
         {{0, 6}},
         {7}},
        {"format answered no",
         {Message(2)},
         false,
         [](ICryptDevice *d, uint32_t) { return d->Format(1); },
         0x60600003u,
         {{0x60606002, 0}},
         {},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Answers that a case did not use, such as the copies for dialog 6, must not serve the
        // next case.
        ASSERT_TRUE(dialogs_->Command("clear"));
        // The library keeps the PIN state it saw, so PINs change only through it.
        ASSERT_EQ(KV_OK, device_->UnblockUserPin(app_, MGR_SO_PIN, MGR_USER_PIN));
        // Ten is only an upper bound; the loop ends as soon as the library reports the PIN locked.
        // For cases without blockFirst the body does not run at all.
        for (int i = 0; c.blockFirst && i < 10; ++i)
            if (device_->VerifyPin(app_, 1, "00000000") == KV_STATUS_PIN_LOCKED)
                break;
        for (const Answer &answer : c.script) {
            Script(answer);
            // A PIN change opens dialog 5 or dialog 6, depending on the state of the PIN, so the
            // same answer is queued for both kinds.
            if (answer.kind == 5) {
                Answer same = answer;
                same.kind = 6;
                Script(same);
            }
        }
        // The card's command count is compared only once the refreshes that
        // answer the PIN changes above have run.
        if (c.cardUntouched)
            WaitForMonitorPasses();
        dialogs_->ClearLog();
        // Taken after all the preparation, so that only commands sent by the operation itself can
        // change the count.
        size_t commands = CommandCount(id_);
        EXPECT_EQ(c.rc, c.run(device_, app_));
        // Waits only for the expected number. A surplus message is caught by the size check if it
        // has been logged by then.
        auto messages = MessagesAtLeast(c.messages.size());
        EXPECT_EQ(c.messages.size(), messages.size());
        // Bounded by both sizes, because a wrong count above does not stop the test and the
        // shorter list must not be overrun.
        for (size_t i = 0; i < messages.size() && i < c.messages.size(); ++i) {
            EXPECT_EQ(c.messages[i].first, messages[i].Number("code")) << i;
            EXPECT_EQ(c.messages[i].second, messages[i].Number("flags")) << i;
        }
        // A user PIN that still has its issued value is changed in dialog 6.
        std::vector<uint64_t> dialogs;
        for (uint64_t kind : DialogKinds())
            if (kind != 3)
                dialogs.push_back(kind == 6 ? 5 : kind);
        EXPECT_EQ(c.dialogs, dialogs);
        if (c.cardUntouched) {
            EXPECT_EQ(commands, CommandCount(id_));
        }
    }
}

TEST_F(OpsTest, DeletingTheOnlyPairRemovesTheContainer)
{
    CertSpec spec;
    spec.subject = {{"CN", "Only signature"}};
    PutCert(id_, "c1", 2, spec);
    // The order matters: the certificate is put on the token, the change is published, and the
    // device object then reads its data again. Only after that can EnumCert be expected to find
    // it.
    PublishChange(slot_);
    ASSERT_EQ(KV_OK, device_->RefreshData());
    uint32_t position = 0;
    ICert *cert = device_->EnumCert(position);
    ASSERT_NE(nullptr, cert);
    // The deletion asks for the user PIN, so the answer has to be waiting before the call.
    Script(VerifyWith(MGR_USER_PIN));
    EXPECT_EQ(KV_OK, device_->DeleteCert(cert->GetCntHandle(), 2, 1));
    // count goes in as the room in handles and comes back as the number found. Zero shows that the
    // container itself is gone, not only its certificate.
    uint32_t handles[8], count = 8;
    EXPECT_EQ(KV_OK, SlotCntList(app_, handles, &count));
    EXPECT_EQ(0u, count);
    cert->Release();
}

// SEQUENCE { OCTET STRING first, OCTET STRING second } with other tags as asked.
std::vector<uint8_t> Code(uint8_t outer, uint8_t firstTag, size_t firstLen, size_t secondLen)
{
    // Writes tag, length and content. A length below 0x80 takes one byte; a longer one takes 0x82
    // and two bytes, high byte first, so 1025 becomes 82 04 01.
    auto element = [](uint8_t tag, const std::vector<uint8_t> &content) {
        std::vector<uint8_t> out{tag};
        size_t n = content.size();
        if (n < 0x80) {
            out.push_back(uint8_t(n));
        } else {
            out.push_back(0x82);
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    // The two contents get different fill bytes, so that they can be told apart in a dump.
    std::vector<uint8_t> inner = element(firstTag, std::vector<uint8_t>(firstLen, 0x11));
    std::vector<uint8_t> second = element(0x04, std::vector<uint8_t>(secondLen, 0x22));
    inner.insert(inner.end(), second.begin(), second.end());
    return element(outer, inner);
}

TEST_F(OpsTest, RemoteUnblockCodes)
{
    // Each refused code breaks one rule. 23 bytes is one below the 24 that the good code has in
    // its first element, and 1025 is too long in either place. The code that is cut short
    // announces 16 bytes of content and carries only two.
    const struct {
        const char *what;
        std::vector<uint8_t> code;
        KvResult rc;
    } cases[] = {
        {"outer tag not a SEQUENCE", Code(0x31, 0x04, 32, 32), 0xE0600003u},
        {"an element that is no OCTET STRING", Code(0x30, 0x02, 32, 32), 0xE0600003u},
        {"a first element of 23 bytes", Code(0x30, 0x04, 23, 32), 0xE0600003u},
        {"an element of 1025 bytes", Code(0x30, 0x04, 32, 1025), 0xE0600003u},
        {"a first element of 1025 bytes", Code(0x30, 0x04, 1025, 32), 0xE0600003u},
        {"cut short", std::vector<uint8_t>{0x30, 0x10, 0x04, 0x20}, 0xE0600003u},
        // The type-2 driver refuses a record of mode 0.
        {"a good code", Code(0x30, 0x04, 24, 64), 0xE0600013u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(dialogs_->Command("clear"));
        Script(Answer(12, UI_STATUS_DONE)
                   .Set(324, c.code)
                   .Word(2372, uint32_t(c.code.size()))
                   .Pin(2376, "24682468"));
        size_t commands = CommandCount(id_);
        EXPECT_EQ(c.rc, device_->RemoteUnblockUserPin());
        // A malformed code must be refused before any command goes to the card. The good code does
        // reach the driver, so its command count is not compared.
        if (c.rc == 0xE0600003u) {
            EXPECT_EQ(commands, CommandCount(id_));
        }
    }
}

// Goes through the states a user can leave the window in: nothing selected, a token without a
// chosen application, and a selected certificate. The handler's fields stand in for the selection.
TEST_F(OpsTest, ButtonsOnTheSelection)
{
    // Nothing selected.
    EXPECT_EQ(KV_ERR_TOKEN_ABSENT, handler_->VerifyUserPin());
    EXPECT_EQ(KV_ERR_TOKEN_ABSENT, handler_->DeleteCert());
    EXPECT_EQ(KV_ERR_NOT_FOUND, handler_->ViewCertContent());
    EXPECT_EQ(KV_ERR_TOKEN_ABSENT, handler_->FormatDevice());
    EXPECT_EQ(KV_ERR_GENERAL, handler_->RegisterCert());
    EXPECT_EQ(KV_ERR_GENERAL, handler_->UnregisterCert());
    EXPECT_EQ(KV_ERR_GENERAL, handler_->ReverseCertRegisterState());

    // A token with several applications and none selected.
    handler_->selectedDevice = device_;
    handler_->noApp = true;
    // All five PIN buttons need an application handle and must stop with KV_ERR_HANDLE before they
    // ask the user for anything.
    for (auto op :
         {&CMainToolManager::VerifyUserPin, &CMainToolManager::ChangeUserPin, &CMainToolManager::VerifySoPin,
          &CMainToolManager::ChangeSoPin, &CMainToolManager::UnlockUserPin})
        EXPECT_EQ(KV_ERR_HANDLE, (handler_->*op)());
    // The log has not been cleared in this test so far, so this covers the calls without any
    // selection as well.
    EXPECT_TRUE(DialogKinds().empty());
    handler_->noApp = false;

    // A cancelled deletion shows nothing.
    CertSpec spec;
    spec.subject = {{"CN", "Keep me"}};
    PutCert(id_, "c1", 2, spec);
    PublishChange(slot_);
    ASSERT_EQ(KV_OK, device_->RefreshData());
    uint32_t position = 0;
    ICert *cert = device_->EnumCert(position);
    ASSERT_NE(nullptr, cert);
    handler_->selectedCert = cert;
    // Cleared so that the check for messages sees the deletion alone.
    dialogs_->ClearLog();
    // No answer is queued, so the dialog counts as cancelled and the button passes on the same
    // code as a cancelled PIN change.
    EXPECT_EQ(0xE0603007u, handler_->DeleteCert());
    EXPECT_TRUE(Messages().empty());
    // The certificate can still be shown, because the cancelled deletion left it in place.
    EXPECT_EQ(KV_OK, handler_->ViewCertContent());
    // Taken out of the handler before the release, so that it does not keep a pointer to a
    // certificate that may be gone.
    handler_->selectedCert = nullptr;
    cert->Release();
}

} // namespace
