// The provider on the virtual token with the real Slot layer, the product
// hook block and both drivers: login, logout and PIN paths on a type-1 and a
// type-2 token, the PIN dialog through the scripted responder, how the end
// of a login reaches the token, private keys kept from public sessions,
// calls after the token is unplugged, and a child after fork that starts
// the library afresh while its parent goes on.
#include "kv_registration_cleanup.h"
#include "kv_step_child.h"
#include "kv_under_tsan.h"
#include "model/bytes.h"
#include "p11_vtoken_containers.h"
#include "client/control_client.h"
#include "drivers/type2/kvtype2.h"
#include "kvslotclient.h"
#include "transport/devslot.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <sstream>
#include <thread>

namespace {

using namespace p11vt;

// One step of a login sequence on one read/write session: the call, what it
// must answer and the session state afterwards.
struct LoginStep {
    enum Call { kLogin, kLogout, kInitPin, kSetPin } call;
    CK_USER_TYPE who;
    const char *pin;
    const char *newPin;
    CK_RV result;
    CK_STATE state;
};

TEST_P(P11VtokenTest, LoginLogoutAndPinPathsOnTheToken)
{
    CK_SLOT_ID slot = Start();
    ASSERT_NE(0u, slot);
    CK_TOKEN_INFO token = {};
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &token));
    EXPECT_TRUE(token.flags & CKF_LOGIN_REQUIRED);
    CK_SESSION_HANDLE session = Open(slot);
    const LoginStep steps[] = {
        {LoginStep::kLogout, CKU_USER, nullptr, nullptr, CKR_USER_NOT_LOGGED_IN, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, "Wrong987", nullptr, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, 7, kUserPin, nullptr, CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kInitPin, CKU_USER, "Init1234", nullptr, CKR_USER_NOT_LOGGED_IN, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, kUserPin, nullptr, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {LoginStep::kLogin, CKU_USER, kUserPin, nullptr, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {LoginStep::kLogin, CKU_SO, kSoPin, nullptr, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
         CKS_RW_USER_FUNCTIONS},
        {LoginStep::kSetPin, CKU_USER, kUserPin, "Next12345", CKR_OK, CKS_RW_USER_FUNCTIONS},
        {LoginStep::kLogout, CKU_USER, nullptr, nullptr, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, kUserPin, nullptr, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, "Next12345", nullptr, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {LoginStep::kLogout, CKU_USER, nullptr, nullptr, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_SO, "WrongSo12", nullptr, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_SO, kSoPin, nullptr, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {LoginStep::kInitPin, CKU_USER, "Init1234", nullptr, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {LoginStep::kLogout, CKU_SO, nullptr, nullptr, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, "Next12345", nullptr, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {LoginStep::kLogin, CKU_USER, "Init1234", nullptr, CKR_OK, CKS_RW_USER_FUNCTIONS},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const LoginStep &s = steps[i];
        CK_RV rv = CKR_GENERAL_ERROR;
        switch (s.call) {
        case LoginStep::kLogin:
            rv = Login(session, s.who, s.pin);
            break;
        case LoginStep::kLogout:
            rv = C_Logout(session);
            break;
        case LoginStep::kInitPin:
            rv = C_InitPIN(session, Utf8(s.pin), strlen(s.pin));
            break;
        case LoginStep::kSetPin:
            rv = C_SetPIN(session, Utf8(s.pin), strlen(s.pin), Utf8(s.newPin), strlen(s.newPin));
            break;
        }
        EXPECT_EQ(s.result, rv) << "step " << i;
        EXPECT_EQ(s.state, State(session)) << "step " << i;
    }
    // A second session of the slot shares the login; closing all sessions ends it.
    CK_SESSION_HANDLE reader = Open(slot, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(reader));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(slot));
    session = Open(slot);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(session));
}

TEST_P(P11VtokenTest, WrongUserPinReportsTheTriesLeft)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    CK_SESSION_INFO info[2] = {};
    for (CK_SESSION_INFO &after : info) {
        EXPECT_EQ(CKR_PIN_INCORRECT, Login(session, CKU_USER, "Wrong987"));
        ASSERT_EQ(CKR_OK, C_GetSessionInfo(session, &after));
        EXPECT_EQ(0xE06163C0u, after.ulDeviceError & 0xFFFFFFF0u) << std::hex << after.ulDeviceError;
    }
    EXPECT_EQ(info[0].ulDeviceError - 1, info[1].ulDeviceError);
    EXPECT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
}

// The edition's default PIN is never sent: the PIN dialog asks for the
// real one. A cancelled dialog is CKR_CANCEL with the token untouched; an
// answered one logs in. (The Slot layer then keeps the verified PIN, so the
// cancel comes first.)
TEST_P(P11VtokenTest, DefaultPinGoesThroughThePinDialog)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    std::string before = UserPinInfo();
    ASSERT_TRUE(dialog_->Script(dlg::Answer(1, UI_STATUS_CANCELLED).Times(1)));
    EXPECT_EQ(CKR_CANCEL, Login(session, CKU_USER, DefaultPin().c_str()));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(session));
    EXPECT_EQ(before, UserPinInfo());
    ASSERT_TRUE(dialog_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin).Times(1)));
    EXPECT_EQ(CKR_OK, Login(session, CKU_USER, DefaultPin().c_str()));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
    // The responder logs a request after its client may have the answer.
    EXPECT_TRUE(dialog_->WaitFor(
        [](const std::vector<dlg::ControlLine> &log) {
            size_t pinRequests = 0;
            for (const dlg::ControlLine &line : log)
                pinRequests += line.word == "req" && line.Number("kind") == 1;
            return pinRequests == 2;
        },
        3000));
}

// Every way a login ends ends it on the token as well: the PIN the Slot
// layer cached is forgotten and a type-2 card leaves its verified state
// (80 1C). Container C1's private key is then out of the public session's
// reach (CKR_USER_NOT_LOGGED_IN, also on a type-1 card, which stays
// verified) and gets no verification from a cached PIN, and the edition's
// default PIN brings the PIN dialog again.
// Sessions that never logged in end nobody's login.
class P11LoginEndTest : public P11SeededTest {
protected:
    void SetUp() override
    {
        P11SeededTest::SetUp();
        if (HasFatalFailure())
            return;
        session_ = StartWith({{"C1", 2, rsa_.get(), nullptr}});
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, const_cast<char *>("C1"), 2}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(session_, t, 2);
        ASSERT_EQ(1u, found.size());
        key_ = found[0];
    }
    // C1's SHA256-RSA-PKCS signature of "abc", checked with OpenSSL.
    CK_RV SignAbc(CK_SESSION_HANDLE session)
    {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        uint8_t data[] = {'a', 'b', 'c'};
        Bytes signature(256);
        CK_ULONG length = signature.size();
        CK_RV rv = C_SignInit(session, &m, key_);
        if (rv == CKR_OK)
            rv = C_Sign(session, data, sizeof(data), signature.data(), &length);
        if (rv == CKR_OK) {
            using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
            MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            EXPECT_EQ(1, EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, rsa_.get()));
            EXPECT_EQ(1, EVP_DigestVerify(ctx.get(), signature.data(), length, data, sizeof(data)));
        }
        return rv;
    }
    std::vector<std::string> Commands() { return Ok("trace id=" + std::to_string(id_) + " what=commands"); }
    void ClearCommands() { Ok("clear-trace id=" + std::to_string(id_)); }
    static bool Sent(const std::vector<std::string> &commands, const std::string &prefix)
    {
        for (const std::string &c : commands)
            if (c.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
    // The Slot layer's verification from its cached PIN, on the provider's
    // application as the provider opens it.
    KvResult VerifyFromCachedPin()
    {
        char name[64] = {};
        uint32_t app = 0;
        EXPECT_EQ(KV_OK, p11_application_name(name, sizeof(name)));
        EXPECT_EQ(KV_OK, open_token_application(uint32_t(deviceSlot_), name, &app));
        return XSlotCachePinVerifyEx(app, 1);
    }
    bool PinRequestsReach(size_t n)
    {
        return dialog_->WaitFor(
            [n](const std::vector<dlg::ControlLine> &log) {
                size_t requests = 0;
                for (const dlg::ControlLine &line : log)
                    requests += line.word == "req" && line.Number("kind") == 1;
                return requests == n;
            },
            3000);
    }

    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
};

TEST_P(P11LoginEndTest, EndingTheLoginEndsItOnTheToken)
{
    const KvResult noCachedPin = 0xE060300Du;
    const bool type2 = GetParam().tokenType == 2;
    // The card's user-PIN verification, and the type-2 card's clearing of
    // its verified state.
    const std::string verify = type2 ? "8018" : "8082", clear = "801C";
    enum End { kLogout, kCloseLast, kCloseAll };
    const struct {
        const char *what;
        End end;
    } ends[] = {
        {"C_Logout", kLogout}, {"last C_CloseSession", kCloseLast}, {"C_CloseAllSessions", kCloseAll}};
    size_t requests = 0;
    CK_SESSION_HANDLE session = session_;
    for (const auto &row : ends) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
        EXPECT_EQ(CKR_OK, SignAbc(session));
        // A second session open and closed first keeps the login.
        CK_SESSION_HANDLE other = Open(slot_, CKF_SERIAL_SESSION);
        ClearCommands();
        if (row.end == kCloseLast) {
            EXPECT_EQ(CKR_OK, C_CloseSession(other));
            EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
            EXPECT_FALSE(Sent(Commands(), clear));
        }
        switch (row.end) {
        case kLogout:
            EXPECT_EQ(CKR_OK, C_Logout(session));
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(session));
            EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(other));
            EXPECT_EQ(CKR_OK, C_CloseSession(other));
            break;
        case kCloseLast:
            EXPECT_EQ(CKR_OK, C_CloseSession(session));
            session = Open(slot_);
            break;
        case kCloseAll:
            EXPECT_EQ(CKR_OK, C_CloseAllSessions(slot_));
            session = Open(slot_);
            break;
        }
        const std::vector<std::string> ending = Commands();
        EXPECT_EQ(type2, Sent(ending, clear)) << ::testing::PrintToString(ending);
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(session));

        // No cached PIN is left to verify the card with.
        ClearCommands();
        EXPECT_EQ(noCachedPin, VerifyFromCachedPin());
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, SignAbc(session));
        const std::vector<std::string> signing = Commands();
        EXPECT_FALSE(Sent(signing, verify)) << ::testing::PrintToString(signing);

        // The default PIN asks the user again; the PIN given logs in.
        ASSERT_TRUE(dialog_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin).Times(1)));
        ClearCommands();
        EXPECT_EQ(CKR_OK, Login(session, CKU_USER, DefaultPin().c_str()));
        EXPECT_TRUE(PinRequestsReach(++requests));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
        EXPECT_TRUE(Sent(Commands(), verify));
    }

    // Sessions that never logged in: closing them sends nothing and leaves
    // a PIN cached by another user of the Slot API.
    ASSERT_EQ(CKR_OK, C_Logout(session));
    EXPECT_EQ(CKR_OK, C_CloseSession(session));
    char name[64] = {};
    uint32_t app = 0;
    ASSERT_EQ(KV_OK, p11_application_name(name, sizeof(name)));
    ASSERT_EQ(KV_OK, open_token_application(uint32_t(deviceSlot_), name, &app));
    ASSERT_EQ(KV_OK, XSlotVerifyPin(app, 1, kUserPin, uint32_t(strlen(kUserPin))));
    Open(slot_);
    Open(slot_, CKF_SERIAL_SESSION);
    ClearCommands();
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(slot_));
    EXPECT_TRUE(Commands().empty()) << ::testing::PrintToString(Commands());
    CK_SESSION_HANDLE last = Open(slot_);
    ClearCommands();
    EXPECT_EQ(CKR_OK, C_CloseSession(last));
    EXPECT_TRUE(Commands().empty()) << ::testing::PrintToString(Commands());
    EXPECT_EQ(KV_OK, VerifyFromCachedPin());
    EXPECT_TRUE(PinRequestsReach(requests));
}

// Private objects are the user's: a public session finds neither C1's
// private key nor anything under its handle, while the public key stays
// listed; the user's session finds the key, whose CKA_ALWAYS_AUTHENTICATE
// is a read-only false, also when the search names that false.
TEST_P(P11LoginEndTest, PrivateKeysAreTheUsersOnly)
{
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY, publicKey = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>("C1"), 2};
    CK_ATTRIBUTE privateKeys = {CKA_CLASS, &privateKey, sizeof(privateKey)};
    CK_ATTRIBUTE publicKeys = {CKA_CLASS, &publicKey, sizeof(publicKey)};
    CK_BBOOL always = CK_TRUE;
    CK_ATTRIBUTE alwaysAuthenticate = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof(always)};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(session_, key_, &alwaysAuthenticate, 1));
    EXPECT_EQ(1u, alwaysAuthenticate.ulValueLen);
    EXPECT_EQ(CK_FALSE, always);
    for (CK_BBOOL value : {CK_FALSE, CK_TRUE}) {
        CK_ATTRIBUTE change = {CKA_ALWAYS_AUTHENTICATE, &value, sizeof(value)};
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(session_, key_, &change, 1));
    }
    EXPECT_EQ(2u, Find(session_, &byLabel, 1).size());
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{key_}, Find(session_, &privateKeys, 1));
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE notAlways[] = {privateKeys, {CKA_ALWAYS_AUTHENTICATE, &no, sizeof(no)}};
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{key_}, Find(session_, notAlways, 2));

    ASSERT_EQ(CKR_OK, C_Logout(session_));
    for (CK_SESSION_HANDLE session : {session_, Open(slot_, CKF_SERIAL_SESSION)}) {
        EXPECT_TRUE(Find(session, &privateKeys, 1).empty());
        EXPECT_EQ(1u, Find(session, &publicKeys, 1).size());
        const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
        EXPECT_EQ(all.end(), std::find(all.begin(), all.end(), key_));
        EXPECT_EQ(1u, Find(session, &byLabel, 1).size());
        char label[8];
        CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(session, key_, &read, 1));
        CK_ULONG size = 0;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(session, key_, &size));
    }
    ASSERT_EQ(CKR_OK, Login(session_, CKU_USER, kUserPin));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{key_}, Find(session_, &privateKeys, 1));
}

// Another process's login reaches no key of this one: a process that never
// logged in gets CKR_USER_NOT_LOGGED_IN from every function given C1's
// private key, before any card command, while this process stays logged in
// (and the object functions still know no such handle).
TEST_P(P11LoginEndTest, PrivateKeysNeedThisProcesssLogin)
{
    int results[2];
    ASSERT_EQ(0, pipe(results));
    const CK_OBJECT_HANDLE key = key_;
    const std::string socket = service_->Socket();
    const uint32_t id = id_;
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        close(results[0]);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE s = 0;
        if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
            count != 1 || C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            _exit(10);
        // A public wrapping key of this process's own.
        CK_MECHANISM aesGen = {0x1080 /* CKM_AES_KEY_GEN */, nullptr, 0};
        CK_ULONG sixteen = 16;
        CK_ATTRIBUTE aes = {CKA_VALUE_LEN, &sixteen, sizeof(sixteen)};
        CK_OBJECT_HANDLE wrapper = 0;
        if (C_GenerateKey(s, &aesGen, &aes, 1, &wrapper) != CKR_OK)
            _exit(11);
        CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0}, rsa = {CKM_RSA_PKCS, nullptr, 0},
                     signRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0}, aesEcb = {CKM_AES_ECB, nullptr, 0};
        uint8_t wrapped[512] = {1};
        CK_ULONG wrappedLen = sizeof(wrapped);
        // The envelope's key pair, into a container of its own.
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsaType = CKK_RSA;
        CK_ATTRIBUTE unwrapped[] = {{CKA_CLASS, &privateKey, sizeof(privateKey)},
                                    {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
                                    {CKA_LABEL, const_cast<char *>("U1"), 2}};
        char label[8];
        CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
        vt::ControlClient control(socket);
        control.Command("clear-trace id=" + std::to_string(id));
        const CK_RV answers[] = {
            C_SignInit(s, &signRsa, key),
            C_SignRecoverInit(s, &rsa, key),
            C_DecryptInit(s, &rsa, key),
            C_EncryptInit(s, &rsa, key),
            C_VerifyInit(s, &rsa, key),
            C_VerifyRecoverInit(s, &rsa, key),
            C_DigestInit(s, &sha256) == CKR_OK ? C_DigestKey(s, key) : CKR_GENERAL_ERROR,
            C_WrapKey(s, &rsa, key, wrapper, wrapped, &wrappedLen),
            C_WrapKey(s, &aesEcb, wrapper, key, wrapped, &wrappedLen),
            C_UnwrapKey(s, &rsa, key, wrapped, 256, unwrapped, 3, &wrapper),
            C_GetAttributeValue(s, key, &read, 1),
        };
        const size_t commands = control.Trace(id).size();
        std::string report;
        for (CK_RV rv : answers)
            report += std::to_string(rv) + " ";
        report += std::to_string(commands);
        if (write(results[1], report.data(), report.size()) != ssize_t(report.size()))
            _exit(12);
        C_Finalize(nullptr);
        _exit(0);
    }
    close(results[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(results[0], buffer, sizeof(buffer))) > 0;)
        report.append(buffer, size_t(n));
    close(results[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    kvtest::RemoveRegistrationOf(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream parsed(report);
    const char *const calls[] = {"C_SignInit",    "C_SignRecoverInit",    "C_DecryptInit",
                                 "C_EncryptInit", "C_VerifyInit",         "C_VerifyRecoverInit",
                                 "C_DigestKey",   "C_WrapKey (wrapping)", "C_WrapKey (wrapped)",
                                 "C_UnwrapKey",   "C_GetAttributeValue"};
    for (const char *call : calls) {
        CK_RV rv = 0;
        ASSERT_TRUE(parsed >> rv) << report;
        const bool objectFunction = strcmp(call, "C_GetAttributeValue") == 0;
        EXPECT_EQ(objectFunction ? CKR_OBJECT_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN, rv) << call;
    }
    size_t commands = 1;
    ASSERT_TRUE(parsed >> commands) << report;
    EXPECT_EQ(0u, commands) << "card commands for a key out of reach";
    // This process's login was never in question.
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session_));
    EXPECT_EQ(CKR_OK, SignAbc(session_));
}

// The answers of calls in the order written, joined by blanks: the elements
// of a braced list are evaluated in turn, the operands of + in no set order.
std::string InTurn(std::initializer_list<std::string> answers)
{
    std::string text;
    for (const std::string &answer : answers)
        text += (text.empty() ? "" : " ") + answer;
    return text;
}

// Another program works on the token meanwhile, with an IPC folder and
// shared memory of its own, so that only the card is shared; some of its
// steps end the card's verified state (a type-2 logout, a wrong PIN, its
// application closed). This process stays logged in until it logs out
// itself: its certificate and private data object writes and deletes all
// succeed, the card verified again from its own login once after a step
// that ended it and never otherwise. Only a wrong PIN, which leaves the
// card with a try spent, ends this login with the card's: a verification
// nobody typed takes no try that may be the last of a changed PIN. The
// other way round, a login of one program lets no public session of the
// other reach private objects.
TEST_P(P11LoginEndTest, ThisLoginOutlivesWhatAnotherProgramDoes)
{
    const bool type2 = GetParam().tokenType == 2;
    const std::string verify = type2 ? "8018" : "8082";
    const std::string value = "private value";
    CK_SESSION_HANDLE other = 0;
    auto login = [&other](const char *pin) { return std::to_string(Login(other, CKU_USER, pin)); };
    auto logout = [&other] { return std::to_string(C_Logout(other)); };
    // A private data object made and destroyed, or refused.
    auto privateData = [value](CK_SESSION_HANDLE session, const std::string &label) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &yes, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = C_CreateObject(session, t, 5, &h);
        return std::to_string(rv) + " " + std::to_string(rv == CKR_OK ? C_DestroyObject(session, h) : rv);
    };
    // The private objects a session finds.
    auto privateCount = [](CK_SESSION_HANDLE session) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t = {CKA_PRIVATE, &yes, 1};
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        if (C_FindObjectsInit(session, &t, 1) != CKR_OK ||
            C_FindObjects(session, found, 16, &count) != CKR_OK)
            count = 99;
        C_FindObjectsFinal(session);
        return std::to_string(count);
    };
    kvtest::StepChild program(
        {
            [&other] {
                CK_SLOT_ID ids[4];
                CK_ULONG count = 4;
                return std::to_string(C_Initialize(nullptr) == CKR_OK &&
                                      C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 &&
                                      C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                    nullptr, &other) == CKR_OK);
            },
            [&] {
                CK_OBJECT_HANDLE found[64];
                CK_ULONG count = 0;
                CK_RV rv = C_FindObjectsInit(other, nullptr, 0);
                if (rv == CKR_OK)
                    rv = C_FindObjects(other, found, 64, &count);
                C_FindObjectsFinal(other);
                return std::to_string(rv);
            },
            [&] {
                return InTurn({login(kUserPin), logout()});
            },
            [&] { return login("Wrong999"); },
            [&] {
                CK_OBJECT_CLASS data = CKO_DATA;
                CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
                CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_PRIVATE, &no, 1},
                                    {CKA_LABEL, const_cast<char *>("theirs"), 6}};
                CK_OBJECT_HANDLE h = 0;
                CK_RV rv = C_CreateObject(other, t, 4, &h);
                return std::to_string(rv) + " " +
                       std::to_string(rv == CKR_OK ? C_DestroyObject(other, h) : rv);
            },
            [&] {
                // The Slot API's own login and end of it, as SKF programs use them.
                CK_SESSION_INFO info = {};
                char name[64] = {};
                uint32_t app = 0;
                if (C_GetSessionInfo(other, &info) != CKR_OK ||
                    p11_application_name(name, sizeof(name)) != KV_OK ||
                    open_token_application(uint32_t(p11_slot_table()[info.slotID - 1].deviceSlot), name,
                                           &app) != KV_OK)
                    return std::string("no application");
                return InTurn({std::to_string(XSlotVerifyPin(app, 1, kUserPin, uint32_t(strlen(kUserPin)))),
                               std::to_string(XSlotClearSecureState(app))});
            },
            [&] {
                CK_SESSION_INFO info = {};
                std::string text = login(kUserPin);
                if (C_GetSessionInfo(other, &info) != CKR_OK)
                    return text + " no session";
                text += " " + std::to_string(C_CloseAllSessions(info.slotID));
                return text + " " +
                       std::to_string(C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                    nullptr, &other));
            },
            [&] {
                return InTurn({privateData(other, "theirs"), privateCount(other)});
            },
            [&] { return login(kUserPin); },
            [&] {
                return InTurn({privateData(other, "theirs"), privateCount(other)});
            },
            [] { return std::to_string(C_Finalize(nullptr)); },
            [&] {
                CK_SESSION_INFO info = {};
                if (C_GetSessionInfo(other, &info) != CKR_OK)
                    return std::string("no session");
                return InTurn({std::to_string(C_CloseAllSessions(info.slotID)),
                               std::to_string(C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                            nullptr, nullptr, &other))});
            },
            [&] {
                // Ends the library logged in and starts it again, as the
                // next run of a tool does.
                std::string text = InTurn({login(kUserPin), std::to_string(C_Finalize(nullptr))});
                CK_SLOT_ID ids[4];
                CK_ULONG count = 4;
                return text + " " +
                       std::to_string(C_Initialize(nullptr) == CKR_OK &&
                                      C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 &&
                                      C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                    nullptr, &other) == CKR_OK);
            },
        },
        true);
    ASSERT_TRUE(program.Started());
    ASSERT_EQ("1", program.Run(0));

    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 41);
    auto certificate = [&](CK_SESSION_HANDLE session) {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char *>("mine"), 4},
                            {CKA_ID, const_cast<char *>("mine#1"), 6},
                            {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
                            {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = C_CreateObject(session, t, 6, &h);
        return std::to_string(rv) + " " + std::to_string(rv == CKR_OK ? C_DestroyObject(session, h) : rv);
    };
    auto verifies = [&] {
        const std::vector<std::string> commands = Commands();
        return std::count_if(commands.begin(), commands.end(),
                             [&](const std::string &c) { return c.compare(0, verify.size(), verify) == 0; });
    };
    // What the step does to this process's login on the card: nothing, it
    // ends it and the login is kept (verified again), or it ends it for good.
    enum Effect { kStays, kKept, kEnds };
    const struct {
        const char *what;
        size_t step;
        std::string answer;
        Effect login[2]; // on type 1, on type 2
    } rows[] = {
        {"it searches", 1, "0", {kStays, kStays}},
        {"it logs in and out", 2, "0 0", {kStays, kKept}},
        {"it gives a wrong PIN", 3, std::to_string(CKR_PIN_INCORRECT), {kEnds, kEnds}},
        {"it writes and deletes an object of its own", 4, "0 0", {kStays, kStays}},
        {"it ends its Slot API login", 5, "0 0", {kStays, kKept}},
        {"it logs in and closes all its sessions", 6, "0 0 0", {kStays, kKept}},
        {"it closes all its sessions", 11, "0 0", {kStays, kStays}},
        // Its stop closes its application (type 2), which ends the card's
        // verified state as its own close would.
        {"it ends logged in and starts again", 12, "0 0 1", {kStays, kKept}},
    };
    const std::string refused = std::to_string(CKR_USER_NOT_LOGGED_IN);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.answer, program.Run(row.step));
        ClearCommands();
        if (row.login[type2] == kEnds) {
            // Not verified again; logging in again gives the try back.
            EXPECT_EQ(refused + " " + refused, privateData(session_, "mine"));
            EXPECT_EQ(0, verifies());
            ASSERT_EQ(CKR_OK, C_Logout(session_));
            ASSERT_EQ(CKR_OK, Login(session_, CKU_USER, kUserPin));
            ClearCommands();
        }
        EXPECT_EQ("0 0", certificate(session_));
        EXPECT_EQ("0 0", privateData(session_, "mine"));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session_));
        EXPECT_EQ(row.login[type2] == kKept ? 1 : 0, verifies());
    }

    // Its public session reaches no private object through this login.
    EXPECT_EQ(refused + " " + refused + " 0", program.Run(7));
    // Nor does this one's through its login once this one logged out.
    ASSERT_EQ(CKR_OK, C_Logout(session_));
    ASSERT_EQ("0", program.Run(8));
    ClearCommands();
    EXPECT_EQ(refused + " " + refused, privateData(session_, "mine"));
    EXPECT_EQ("0", privateCount(session_));
    EXPECT_EQ(0, verifies());
    // Its login stays its own, also when this one's logout ended it on the card.
    EXPECT_EQ("0 0 1", program.Run(9)); // and C1's private key
    EXPECT_EQ("0", program.Run(10));
    const pid_t pid = program.Pid();
    EXPECT_EQ(0, program.End());
    kvtest::RemoveRegistrationOf(pid);
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11LoginEndTest, ::testing::ValuesIn(kKinds), KindName);

// The PIN changed, or unblocked with a new one, by another program while one
// to six programs are logged in with the old one, each with an IPC folder of
// its own, so that only the card is shared. Each one's next call that needs
// the login answers that it is not logged in, the verifications nobody typed
// cost the card one try in all, whatever the number of programs, and the next
// login with the new PIN gives it back; each forgot the old PIN, so none sends
// it again. A type-1 card stays verified after a logout, so there the other
// program ends the login with a wrong PIN, after which no verification nobody
// typed is sent at all.
class P11KeptLoginTest : public P11SeededTest {
protected:
    struct Tries {
        int left = -1, max = -1;
    };
    // The user PIN's tries as the card counts them.
    Tries UserTries()
    {
        const std::vector<std::string> lines =
            Type1() ? Card("pin-info ref=1")
                    : Card("pin-info app=" + std::string(profile_->szAppName) + " who=user");
        Tries tries;
        for (const std::string &line : lines) {
            if (line.compare(0, 5, "left=") == 0)
                tries.left = atoi(line.c_str() + 5);
            else if (line.compare(0, 4, "max=") == 0)
                tries.max = atoi(line.c_str() + 4);
        }
        return tries;
    }
};

TEST_P(P11KeptLoginTest, APinChangedByAnotherProgramCostsItsLoggedInProgramsOneTryInAll)
{
    const char kNewPin[] = "Next5678";
    constexpr size_t kPrograms = 6;
    CK_SESSION_HANDLE mine = 0;
    auto relogin = [&mine](const char *pin) {
        C_Logout(mine);
        return std::to_string(C_Login(mine, CKU_USER, Utf8(pin), strlen(pin)));
    };
    const std::vector<kvtest::StepChild::Step> steps = {
        [&mine] {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            return std::to_string(C_Initialize(nullptr) == CKR_OK &&
                                  C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 &&
                                  C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &mine) == CKR_OK);
        },
        [&] { return relogin(kUserPin); },
        [&] { return relogin(kNewPin); },
        [&mine] { return std::to_string(C_Logout(mine)); },
        [&mine] {
            // A private data object made and destroyed.
            CK_OBJECT_CLASS data = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_LABEL, const_cast<char *>("kept"), 4},
                                {CKA_VALUE, const_cast<char *>("value"), 5}};
            CK_OBJECT_HANDLE h = 0;
            CK_RV rv = C_CreateObject(mine, t, 5, &h);
            return std::to_string(rv == CKR_OK ? C_DestroyObject(mine, h) : rv);
        },
        [&mine] {
            // A signature with C1's private key.
            CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &privateKey, sizeof(privateKey)},
                                {CKA_LABEL, const_cast<char *>("C1"), 2}};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG found = 0;
            if (C_FindObjectsInit(mine, t, 2) != CKR_OK || C_FindObjects(mine, &key, 1, &found) != CKR_OK ||
                C_FindObjectsFinal(mine) != CKR_OK || found != 1)
                return std::string("no key");
            CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            uint8_t data[] = {'a', 'b', 'c'}, signature[256];
            CK_ULONG length = sizeof(signature);
            CK_RV rv = C_SignInit(mine, &m, key);
            return std::to_string(rv == CKR_OK ? C_Sign(mine, data, sizeof(data), signature, &length) : rv);
        },
    };
    enum Step { kStart, kLogin, kLoginNew, kLogout, kPrivateData, kSign };
    // Made before this process starts the library, as other programs are.
    std::vector<std::unique_ptr<kvtest::StepChild>> programs;
    for (size_t i = 0; i < kPrograms; ++i) {
        programs.push_back(std::make_unique<kvtest::StepChild>(steps, true));
        ASSERT_TRUE(programs.back()->Started());
    }
    CK_SESSION_HANDLE session = StartWith({{"C1", 2, rsa_.get(), nullptr}});
    ASSERT_EQ(CKR_OK, C_Logout(session));
    for (auto &program : programs)
        ASSERT_EQ("1", program->Run(kStart));

    enum Change { kSetPin, kInitPin };
    const struct {
        const char *what;
        Change change;
        size_t programs;
        Step call;
    } rows[] = {
        {"changed, one program", kSetPin, 1, kPrivateData},
        {"changed, two", kSetPin, 2, kSign},
        {"changed, three", kSetPin, 3, kPrivateData},
        {"changed, four", kSetPin, 4, kSign},
        {"changed, five", kSetPin, 5, kPrivateData},
        {"changed, six", kSetPin, 6, kSign},
        {"unblocked, one program", kInitPin, 1, kSign},
        {"unblocked, two", kInitPin, 2, kPrivateData},
        {"unblocked, three", kInitPin, 3, kSign},
        {"unblocked, four", kInitPin, 4, kPrivateData},
        {"unblocked, five", kInitPin, 5, kSign},
        {"unblocked, six", kInitPin, 6, kPrivateData},
    };
    const std::string refused = std::to_string(CKR_USER_NOT_LOGGED_IN);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t i = 0; i < row.programs; ++i)
            ASSERT_EQ("0", programs[i]->Run(kLogin)) << "program " << i;
        if (row.change == kSetPin) {
            ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
            ASSERT_EQ(CKR_OK,
                      C_SetPIN(session, Utf8(kUserPin), strlen(kUserPin), Utf8(kNewPin), strlen(kNewPin)));
        } else {
            ASSERT_EQ(CKR_OK, Login(session, CKU_SO, kSoPin));
            ASSERT_EQ(CKR_OK, C_InitPIN(session, Utf8(kNewPin), strlen(kNewPin)));
        }
        ASSERT_EQ(CKR_OK, C_Logout(session));
        if (Type1())
            ASSERT_EQ(CKR_PIN_INCORRECT, Login(session, CKU_USER, "Wrong999"));
        const Tries before = UserTries();
        ASSERT_LT(0, before.left);
        for (size_t i = 0; i < row.programs; ++i)
            ASSERT_TRUE(programs[i]->Send(row.call));
        for (size_t i = 0; i < row.programs; ++i)
            EXPECT_EQ(refused, programs[i]->Answer()) << "program " << i;
        const Tries after = UserTries();
        EXPECT_EQ(before.max, after.max);
        EXPECT_EQ(before.left == before.max ? before.max - 1 : before.left, after.left)
            << "tries before: " << before.left << " of " << before.max;
        // The next login with the new PIN gives the try back.
        EXPECT_EQ("0", programs[0]->Run(kLoginNew));
        EXPECT_EQ(before.max, UserTries().left);
        // Its create takes back what the refused ones left on the card.
        EXPECT_EQ("0", programs[0]->Run(kPrivateData));
        if (!Type1()) {
            // The others forgot the old PIN: with every try left again and
            // the card's login ended, none of them sends it.
            ASSERT_EQ("0", programs[0]->Run(kLogout));
            for (size_t i = 1; i < row.programs; ++i)
                EXPECT_EQ(refused, programs[i]->Run(row.call)) << "program " << i;
            EXPECT_EQ(before.max, UserTries().left) << "an old PIN sent again";
        }
        // Back to the first PIN for the next row.
        ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kNewPin));
        ASSERT_EQ(CKR_OK,
                  C_SetPIN(session, Utf8(kNewPin), strlen(kNewPin), Utf8(kUserPin), strlen(kUserPin)));
        ASSERT_EQ(CKR_OK, C_Logout(session));
    }
    for (auto &program : programs) {
        const pid_t pid = program->Pid();
        EXPECT_EQ(0, program->End());
        kvtest::RemoveRegistrationOf(pid);
    }
}

// Private creates by programs whose login the card no longer holds, many in a
// row: each answers that the login is wanted, what they leave on a type-2
// card stays within one unfinished object each, and the next create of a
// logged-in program takes all of it back.
TEST_P(P11KeptLoginTest, RefusedPrivateCreatesLeaveNoGrowingRemains)
{
    const char kNewPin[] = "Next5678";
    CK_SESSION_HANDLE mine = 0;
    auto relogin = [&mine](const char *pin) {
        C_Logout(mine);
        return std::to_string(C_Login(mine, CKU_USER, Utf8(pin), strlen(pin)));
    };
    const std::vector<kvtest::StepChild::Step> steps = {
        [&mine] {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            return std::to_string(C_Initialize(nullptr) == CKR_OK &&
                                  C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 &&
                                  C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &mine) == CKR_OK);
        },
        [&] { return relogin(kUserPin); },
        [&] { return relogin(kNewPin); },
        [&mine] {
            CK_OBJECT_CLASS data = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_LABEL, const_cast<char *>("refused"), 7},
                                {CKA_VALUE, const_cast<char *>("value"), 5}};
            CK_OBJECT_HANDLE h = 0;
            CK_RV rv = C_CreateObject(mine, t, 5, &h);
            return std::to_string(rv == CKR_OK ? C_DestroyObject(mine, h) : rv);
        },
    };
    enum Step { kStart, kLogin, kLoginNew, kPrivateData };
    constexpr size_t kPrograms = 2;
    std::vector<std::unique_ptr<kvtest::StepChild>> programs;
    for (size_t i = 0; i < kPrograms; ++i) {
        programs.push_back(std::make_unique<kvtest::StepChild>(steps, true));
        ASSERT_TRUE(programs.back()->Started());
    }
    CK_SESSION_HANDLE session = StartWith({});
    ASSERT_EQ(CKR_OK, C_Logout(session));
    for (auto &program : programs)
        ASSERT_EQ("1", program->Run(kStart));

    // The unfinished object files on the card and the records naming them.
    const std::string app = std::string(profile_->szAppName);
    auto remains = [&] {
        size_t files = 0, records = 0;
        bool registered = false;
        for (const std::string &line : Card("app-info name=" + app))
            if (line.compare(0, 6, "files=") == 0) {
                std::istringstream names(line.substr(6));
                for (std::string name; std::getline(names, name, ',');) {
                    files += name.size() == 17 && name.compare(0, 5, "KVOBJ") == 0;
                    registered = registered || name == "KVOBJ";
                }
            }
        if (registered)
            for (const std::string &line : Card("file-info app=" + app + " name=KVOBJ"))
                if (line.compare(0, 5, "data=") == 0) {
                    Bytes reg;
                    EXPECT_TRUE(vt::FromHex(line.substr(5), reg));
                    constexpr size_t kRecord = sizeof(Type2PendingRecord);
                    for (size_t at = 0; at + kRecord <= reg.size(); at += kRecord)
                        records +=
                            std::any_of(reg.begin() + at, reg.begin() + at + 4, [](uint8_t b) { return b; });
                }
        return std::make_pair(files, records);
    };

    enum Change { kSetPin, kInitPin };
    const struct {
        const char *what;
        Change change;
        size_t programs;
        size_t creates; // by each program; more than the register holds in all
    } rows[] = {
        {"changed, one program", kSetPin, 1, KV_T2_REGISTER_RECORDS + 4},
        {"unblocked, two programs", kInitPin, 2, KV_T2_REGISTER_RECORDS / 2 + 2},
    };
    const std::string refused = std::to_string(CKR_USER_NOT_LOGGED_IN);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t i = 0; i < row.programs; ++i)
            ASSERT_EQ("0", programs[i]->Run(kLogin)) << "program " << i;
        if (row.change == kSetPin) {
            ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
            ASSERT_EQ(CKR_OK,
                      C_SetPIN(session, Utf8(kUserPin), strlen(kUserPin), Utf8(kNewPin), strlen(kNewPin)));
        } else {
            ASSERT_EQ(CKR_OK, Login(session, CKU_SO, kSoPin));
            ASSERT_EQ(CKR_OK, C_InitPIN(session, Utf8(kNewPin), strlen(kNewPin)));
        }
        ASSERT_EQ(CKR_OK, C_Logout(session));
        if (Type1())
            ASSERT_EQ(CKR_PIN_INCORRECT, Login(session, CKU_USER, "Wrong999"));
        for (size_t n = 0; n < row.creates; ++n)
            for (size_t i = 0; i < row.programs; ++i)
                EXPECT_EQ(refused, programs[i]->Run(kPrivateData)) << "program " << i << ", create " << n;
        if (!Type1()) {
            const auto left = remains();
            EXPECT_GE(row.programs, left.first) << "object files left";
            EXPECT_GE(row.programs, left.second) << "records left";
        }
        // A logged-in program's create is made, and takes back what is left.
        EXPECT_EQ("0", programs[0]->Run(kLoginNew));
        EXPECT_EQ("0", programs[0]->Run(kPrivateData));
        if (!Type1())
            EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), remains());
        // Back to the first PIN for the next row.
        ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kNewPin));
        ASSERT_EQ(CKR_OK,
                  C_SetPIN(session, Utf8(kNewPin), strlen(kNewPin), Utf8(kUserPin), strlen(kUserPin)));
        ASSERT_EQ(CKR_OK, C_Logout(session));
    }
    for (auto &program : programs) {
        const pid_t pid = program->Pid();
        EXPECT_EQ(0, program->End());
        kvtest::RemoveRegistrationOf(pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11KeptLoginTest, ::testing::ValuesIn(kKinds), KindName);

// Whether a thread of this process sleeps (waits for a lock or a time).
bool ThreadAsleep(pid_t tid)
{
    FILE *file = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!file)
        return false;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char *end = strrchr(line, ')');
    return read && end && end[1] == ' ' && end[2] == 'S';
}

// Whether C_Finalize runs with PKCS#11 as the library's last user, or beside
// another interface (SKF; here a second user of the Slot API client) that
// keeps the library started through the stop and after it.
struct FinalizeBeside {
    const char *what;
    bool beside;
};
const FinalizeBeside kFinalizeBeside[] = {{"PKCS#11 alone", false}, {"beside another interface", true}};

// The other interface's use of the library for a scope.
class OtherInterface {
public:
    explicit OtherInterface(bool on) : on_(on && XSlotLibInit(nullptr, 0, nullptr) == KV_OK) {}
    ~OtherInterface()
    {
        if (on_)
            XSlotLibFinal();
    }
    bool On() const { return on_; }
    OtherInterface(const OtherInterface &) = delete;
    OtherInterface &operator=(const OtherInterface &) = delete;

private:
    bool on_;
};

// C_Finalize while another thread calls in a loop on a token that stopped
// answering (still plugged in): the stop ends once the card read under way
// has timed out (3 s on HID) and a second, also while another interface
// keeps the library started; the caller's calls in flight end by then too,
// and its next call answers CKR_CRYPTOKI_NOT_INITIALIZED. The other
// interface's calls on the token go on once it answers again.
TEST_P(P11VtokenTest, FinalizeWithACallInFlightOnASilentTokenEndsWithTheCardRead)
{
    constexpr int64_t kBoundMs = 3000 + 1000;
    for (const FinalizeBeside &row : kFinalizeBeside) {
        SCOPED_TRACE(row.what);
        OtherInterface other(row.beside);
        ASSERT_EQ(row.beside, other.On());
        const CK_SLOT_ID slot = Start();
        const CK_SESSION_HANDLE session = Open(slot);
        CK_BYTE random[8];
        ASSERT_EQ(CKR_OK, C_GenerateRandom(session, random, sizeof random));
        Ok("fault id=" + std::to_string(id_) + " name=xfer_timeout count=-1");
        std::atomic<bool> finalized{false};
        std::atomic<int> calls{0};
        std::thread caller([&] {
            while (!finalized.load()) {
                CK_BYTE bytes[8];
                if (C_GenerateRandom(session, bytes, sizeof bytes) == CKR_CRYPTOKI_NOT_INITIALIZED)
                    break;
                ++calls;
            }
        });
        // A call is in its card read once the virtual token keeps a transfer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Counter("timing_out") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GT(Counter("timing_out"), 0) << "no call waits for the card";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        const int64_t tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        finalized = true;
        caller.join();
        EXPECT_LT(tookMs, kBoundMs) << "C_Finalize after " << calls.load() << " calls";
        Ok("clear-faults id=" + std::to_string(id_));
        // The other interface goes on with the token once it answers again.
        if (row.beside)
            EXPECT_EQ(KV_OK, XSlotGenRand(uint32_t(slot), random, sizeof random));
    }
}

// C_Finalize while another thread's call waits: for the person at a dialog,
// or for the token another interface holds. A PKCS#11 call's wait (C_Login
// with the edition's default PIN, which asks for the real one; or
// C_GenerateRandom, which waits for the token) ends at once, also while
// another interface keeps the library started, and the call answers that it
// did not happen; the other interface's call goes on (its dialog waits on,
// and it answers as the person did). A C_Finalize still waiting after the
// bound is let go by the person's answer or the other interface's unlock.
TEST_P(P11VtokenTest, FinalizeEndsTheWaitsOfItsOwnCallsOnly)
{
    constexpr auto kBound = std::chrono::seconds(2);
    constexpr auto kStillWaiting = std::chrono::milliseconds(500);
    enum Waiter { kP11Dialog, kOtherDialog, kP11ForOtherHold };
    const struct {
        const char *what;
        bool beside;
        Waiter waiter;
    } rows[] = {
        {"PKCS#11 alone, its C_Login asks", false, kP11Dialog},
        {"beside another interface, its C_Login asks", true, kP11Dialog},
        {"beside another interface, whose call asks", true, kOtherDialog},
        {"beside another interface, which holds the token", true, kP11ForOtherHold},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        OtherInterface other(row.beside);
        ASSERT_EQ(row.beside, other.On());
        const CK_SLOT_ID slot = Start();
        const CK_SESSION_HANDLE session = Open(slot);
        dialog_->ClearLog();
        ASSERT_TRUE(dialog_->Script(row.waiter == kOtherDialog
                                        ? dlg::Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_YES).Times(1)
                                        : dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin).Times(1)));
        ASSERT_TRUE(dialog_->Command("hold on=1"));
        // The other interface's hold of the token, by a thread of its own.
        std::promise<void> letGo;
        std::promise<KvResult> locked;
        std::thread holder;
        if (row.waiter == kP11ForOtherHold)
            holder = std::thread([&locked, letGo = letGo.get_future(), slot]() mutable {
                const KvResult rc = XSlotLock(uint32_t(slot));
                locked.set_value(rc);
                letGo.wait();
                if (rc == KV_OK)
                    XSlotUnlock(uint32_t(slot));
            });
        std::atomic<pid_t> waiterTid{0};
        const std::string defaultPin = DefaultPin();
        std::future<KvResult> waiting;
        std::future<CK_RV> finalized;
        // The person answers and the hold ends before the calls are waited
        // for, also when an assertion leaves early.
        struct Release {
            std::function<void()> run;
            ~Release() { run(); }
        } release{[&] {
            dialog_->Command("hold on=0");
            if (holder.joinable()) {
                letGo.set_value();
                holder.join();
            }
        }};
        if (row.waiter == kP11ForOtherHold)
            ASSERT_EQ(KV_OK, locked.get_future().get());
        waiting = std::async(std::launch::async, [&, session] {
            waiterTid = pid_t(syscall(SYS_gettid));
            CK_BYTE random[8];
            switch (row.waiter) {
            case kP11Dialog:
                return KvResult(Login(session, CKU_USER, defaultPin.c_str()));
            case kOtherDialog:
                return XSlotUiPrompt(0xE0603007u, 0, nullptr, 0);
            case kP11ForOtherHold:
                break;
            }
            return KvResult(C_GenerateRandom(session, random, sizeof random));
        });
        if (row.waiter == kP11ForOtherHold) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((waiterTid.load() == 0 || !ThreadAsleep(waiterTid.load())) &&
                   std::chrono::steady_clock::now() < until)
                usleep(1000);
        } else {
            EXPECT_TRUE(dialog_->WaitForCount("req", 1, 60000)) << "no dialog reached the person";
        }
        finalized = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
        EXPECT_EQ(std::future_status::ready, finalized.wait_for(kBound)) << "C_Finalize waits for the call";
        // The other interface's call is still waiting well after the stop's
        // end would have ended its dialog.
        const bool ownCall = row.waiter != kOtherDialog;
        EXPECT_EQ(ownCall ? std::future_status::ready : std::future_status::timeout,
                  waiting.wait_for(ownCall ? kBound : kStillWaiting))
            << "the waiting call";
        release.run();
        release.run = [] {};
        EXPECT_EQ(CKR_OK, finalized.get());
        if (ownCall)
            EXPECT_NE(KvResult(CKR_OK), waiting.get()) << "a call that did not happen";
        else
            EXPECT_EQ(0x60600002u, waiting.get()) << "the other interface's call did not go on";
    }
}

// A child after fork starts the library afresh, uses the token and exits;
// the parent's sessions and login go on.
TEST_P(P11VtokenTest, ChildAfterForkStartsAfresh)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // Exit codes tell the parent which step failed.
        CK_SLOT_ID ids[4];
        CK_ULONG count = 4;
        if (C_GetSlotList(CK_TRUE, ids, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
            _exit(10);
        if (C_Initialize(nullptr) != CKR_OK)
            _exit(11);
        count = 4;
        if (C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count != 1)
            _exit(12);
        CK_TOKEN_INFO token;
        if (C_GetTokenInfo(ids[0], &token) != CKR_OK)
            _exit(13);
        CK_SESSION_HANDLE own = 0;
        if (C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own) != CKR_OK)
            _exit(14);
        CK_SESSION_INFO info;
        if (C_GetSessionInfo(own, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION)
            _exit(15);
        if (Login(own, CKU_USER, kUserPin) != CKR_OK)
            _exit(16);
        if (C_Finalize(nullptr) != CKR_OK)
            _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    kvtest::RemoveRegistrationOf(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
    EXPECT_EQ(slot, OneSlot());
    CK_TOKEN_INFO token = {};
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &token));
    EXPECT_EQ(CKR_OK, C_Logout(session));
    EXPECT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    CK_SESSION_HANDLE second = Open(slot);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(second));
}

// One process's logout ends the card's login for every process (type 2).
// Another process, still logged in, finds and reads a private data object
// made after it last searched: the card is verified again from its own
// login, as for a signature. Where its login cannot verify the card again
// (no PIN of it cached), the search answers CKR_USER_NOT_LOGGED_IN instead
// of leaving the object out. A type-1 card stays verified.
TEST_P(P11VtokenTest, AnotherProcessesLogoutLeavesThisLoginItsPrivateObjects)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    const std::string value = "private value";
    // In a child: logs in, makes a private data object of that label and
    // logs out again; the exit code tells which step failed.
    auto makeAndLogOut = [&](const std::string &label) {
        pid_t pid = fork();
        if (pid == 0) {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            CK_SESSION_HANDLE own = 0;
            if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK ||
                count != 1 ||
                C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own) !=
                    CKR_OK ||
                Login(own, CKU_USER, kUserPin) != CKR_OK)
                _exit(10);
            CK_OBJECT_CLASS data = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                                {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
            CK_OBJECT_HANDLE h = 0;
            if (C_CreateObject(own, t, 5, &h) != CKR_OK)
                _exit(11);
            if (C_Logout(own) != CKR_OK)
                _exit(12);
            _exit(C_Finalize(nullptr) == CKR_OK ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        kvtest::RemoveRegistrationOf(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
    };
    const bool type2 = GetParam().tokenType == 2;
    const struct {
        const char *what;
        bool pinKept;
        CK_RV search;
    } rows[] = {
        {"its login verifies the card again", true, CKR_OK},
        {"its login cannot verify the card again", false, type2 ? CKR_USER_NOT_LOGGED_IN : CKR_OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string label = row.pinKept ? "P1" : "P2";
        makeAndLogOut(label);
        if (!row.pinKept) {
            char name[64] = {};
            uint32_t app = 0;
            ASSERT_EQ(KV_OK, p11_application_name(name, sizeof(name)));
            ASSERT_EQ(KV_OK,
                      open_token_application(uint32_t(p11_slot_table()[slot - 1].deviceSlot), name, &app));
            ASSERT_EQ(KV_OK, XSlotCachePinClr(app));
        }
        ASSERT_EQ(CKS_RW_USER_FUNCTIONS, State(session));
        CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
        ASSERT_EQ(row.search, C_FindObjectsInit(session, &byLabel, 1));
        if (row.search != CKR_OK)
            continue;
        CK_OBJECT_HANDLE found[2];
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, C_FindObjects(session, found, 2, &count));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
        ASSERT_EQ(1u, count);
        std::string read(value.size(), '\0');
        CK_ATTRIBUTE get = {CKA_VALUE, &read[0], read.size()};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, found[0], &get, 1));
        EXPECT_EQ(value, read);
    }
}

// A call on a session whose token goes, and the answers it may give.
struct SessionCallRow {
    const char *what;
    // Made before the token goes (an operation or a search under way).
    std::function<void(CK_SESSION_HANDLE)> before;
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
    std::vector<CK_RV> answers = {CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_REMOVED};
};

// Every kind of session call, as the first call after the token went: each
// answers that the session or the device is gone, and none hands out
// anything of the old token.
std::vector<SessionCallRow> SessionCallRows()
{
    auto digestInit = [](CK_SESSION_HANDLE s) {
        CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DigestInit(s, &sha256));
    };
    auto findInit = [](CK_SESSION_HANDLE s) { ASSERT_EQ(CKR_OK, C_FindObjectsInit(s, nullptr, 0)); };
    return {
        {"C_GetSessionInfo", nullptr,
         [](CK_SESSION_HANDLE s) {
             CK_SESSION_INFO info;
             return C_GetSessionInfo(s, &info);
         }},
        {"C_FindObjectsInit", nullptr, [](CK_SESSION_HANDLE s) { return C_FindObjectsInit(s, nullptr, 0); }},
        {"C_FindObjects", findInit,
         [](CK_SESSION_HANDLE s) {
             CK_OBJECT_HANDLE found[4] = {};
             CK_ULONG count = 0;
             const CK_RV rv = C_FindObjects(s, found, 4, &count);
             EXPECT_EQ(0u, count) << "a handle of the old token";
             return rv;
         }},
        {"C_FindObjectsFinal", findInit, [](CK_SESSION_HANDLE s) { return C_FindObjectsFinal(s); }},
        {"C_DigestInit", nullptr,
         [](CK_SESSION_HANDLE s) {
             CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
             return C_DigestInit(s, &sha256);
         }},
        {"C_Digest", digestInit,
         [](CK_SESSION_HANDLE s) {
             uint8_t abc[] = {'a', 'b', 'c'}, digest[32];
             CK_ULONG length = sizeof(digest);
             return C_Digest(s, abc, sizeof(abc), digest, &length);
         }},
        // The session is looked at before the key or the operation.
        {"C_SignInit", nullptr,
         [](CK_SESSION_HANDLE s) {
             CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
             return C_SignInit(s, &mechanism, 0x6001);
         }},
        {"C_Sign", nullptr,
         [](CK_SESSION_HANDLE s) {
             uint8_t abc[] = {'a', 'b', 'c'}, signature[256];
             CK_ULONG length = sizeof(signature);
             return C_Sign(s, abc, sizeof(abc), signature, &length);
         }},
        {"C_GenerateRandom", nullptr,
         [](CK_SESSION_HANDLE s) {
             uint8_t random[16];
             return C_GenerateRandom(s, random, sizeof(random));
         }},
        {"C_Logout", nullptr, [](CK_SESSION_HANDLE s) { return C_Logout(s); }},
        {"C_Login", nullptr,
         [](CK_SESSION_HANDLE s) { return C_Login(s, CKU_SO, Utf8(kSoPin), strlen(kSoPin)); }},
        {"C_CloseSession", nullptr, [](CK_SESSION_HANDLE s) { return C_CloseSession(s); }},
    };
}

bool AnswersOneOf(const SessionCallRow &row, CK_RV rv)
{
    return std::find(row.answers.begin(), row.answers.end(), rv) != row.answers.end();
}

// Calls on the sessions of a token unplugged before any rescan: the first
// of them finds the sessions gone, the token information is no more, the
// slot opens no session, and C_WaitForSlotEvent reports the removal once;
// after the token is back, a token call before the wait leaves the
// insertion for the wait. A token pulled and plugged in again before the
// call is a new token: the old sessions are gone all the same.
TEST_P(P11VtokenTest, CallsAfterTheTokenIsUnplugged)
{
    CK_SLOT_ID slot = Start();
    // The token pulled, then the token pulled and plugged in again before
    // any call: the sessions were the old token's either way.
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "plugged in again" : "pulled");
        std::vector<SessionCallRow> rows = SessionCallRows();
        if (!back) {
            rows.push_back({"C_GetTokenInfo",
                            nullptr,
                            [slot](CK_SESSION_HANDLE) {
                                CK_TOKEN_INFO info;
                                return C_GetTokenInfo(slot, &info);
                            },
                            {CKR_TOKEN_NOT_PRESENT}});
            rows.push_back({"C_OpenSession",
                            nullptr,
                            [slot](CK_SESSION_HANDLE) {
                                CK_SESSION_HANDLE h = 0;
                                return C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
                            },
                            {CKR_TOKEN_NOT_PRESENT}});
        }
        for (const auto &row : rows) {
            SCOPED_TRACE(row.what);
            CK_SESSION_HANDLE session = Open(slot);
            ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
            if (row.before)
                row.before(session);
            Ok("unplug id=" + std::to_string(id_));
            if (back)
                Ok("plug id=" + std::to_string(id_));
            const CK_RV rv = row.call(session);
            EXPECT_TRUE(AnswersOneOf(row, rv)) << std::hex << "0x" << rv;
            CK_SESSION_INFO info;
            EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(session, &info));
            if (back) {
                // The token that came back opens sessions of its own.
                CK_SESSION_HANDLE fresh = Open(slot);
                EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fresh));
                EXPECT_EQ(CKR_OK, C_CloseSession(fresh));
                continue;
            }
            CK_SLOT_ID event = 0;
            EXPECT_EQ(CKR_OK, C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));
            EXPECT_EQ(slot, event);
            EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));

            Ok("plug id=" + std::to_string(id_));
            EXPECT_EQ(slot, OneSlot());
            CK_TOKEN_INFO token;
            EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &token));
            event = 0;
            EXPECT_EQ(CKR_OK, C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));
            EXPECT_EQ(slot, event);
            EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));
        }
    }
}

// A token pulled while a thread waits in C_WaitForSlotEvent and a call in
// flight holds the slot: the waiter's poll takes the removal in, and its
// tear-down waits for the holder. Every call made meanwhile, also after the
// token is plugged in again, finds its session gone; the waiter reports the
// removal once the holder lets go.
TEST_P(P11VtokenTest, CallsWhileAWaitersRescanTakesTheRemovalIn)
{
    CK_SLOT_ID slot = Start();
    const CK_ULONG deviceSlot = p11_slot_table()[slot - 1].deviceSlot;
    auto drainEvents = [] {
        CK_SLOT_ID event = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
        }
    };
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "plugged in again" : "pulled");
        for (const auto &row : SessionCallRows()) {
            SCOPED_TRACE(row.what);
            CK_SESSION_HANDLE session = Open(slot);
            ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
            if (row.before)
                row.before(session);
            drainEvents();
            CK_SLOT_ID event = 0;
            CK_RV waited = CKR_GENERAL_ERROR;
            std::thread waiter([&] { waited = C_WaitForSlotEvent(0, &event, nullptr); });
            // The call in flight holds the slot until the calls below are made,
            // taken in the library's order: the slot, then the global mutex.
            ASSERT_EQ(KV_OK, device_lock(deviceSlot));
            p11_lock();
            Ok("unplug id=" + std::to_string(id_));
            while (!DevSlotRemovalTaken(uint32_t(deviceSlot)))
                usleep(1000);
            if (back)
                Ok("plug id=" + std::to_string(id_));
            const CK_RV rv = row.call(session);
            EXPECT_TRUE(AnswersOneOf(row, rv)) << std::hex << "0x" << rv;
            CK_SESSION_INFO info;
            EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(session, &info));
            p11_unlock();
            EXPECT_EQ(KV_OK, device_unlock(deviceSlot));
            waiter.join();
            EXPECT_EQ(CKR_OK, waited);
            EXPECT_EQ(slot, event);
            if (!back)
                Ok("plug id=" + std::to_string(id_));
            EXPECT_EQ(slot, OneSlot());
        }
    }
}

// The thread that delivered a removal, noted by a callback placed before the
// provider's: the provider's callback runs next on that thread.
std::atomic<pid_t> gs_removalThread{0};
void NoteRemovalThread(uint32_t, uint32_t event)
{
    if (event == SLOT_EVENT_REMOVED)
        gs_removalThread.store(pid_t(syscall(SYS_gettid)));
}

// A removal delivered inside a Slot call (a rescan of another thread) while
// this thread holds the global mutex, as a call under way does, and then
// stops the provider: the provider's callback only marks the slot, so the
// rescan ends without the mutex (a callback that waited for it would wait
// for ever whenever this thread waits for the slot the rescan holds), and
// C_Finalize ends too. In a child, which a watchdog kills if it hangs.
TEST_P(P11VtokenTest, SlotEventDuringFinalizeLetsTheStopEnd)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const std::string socket = service_->Socket();
    const uint32_t id = id_;
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // Exit codes tell the parent which step failed.
        vt::ControlClient control(socket);
        CK_SLOT_ID ids[4];
        CK_ULONG count = 4;
        if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count != 1)
            _exit(10);
        if (XSlotRegDevEventCallback(1, 1, NoteRemovalThread) != KV_OK)
            _exit(11);
        p11_lock();
        if (!control.Command("unplug id=" + std::to_string(id)))
            _exit(12);
        std::atomic<bool> rescanned{false};
        std::thread rescan([&rescanned] {
            rescan_devices();
            rescanned = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!rescanned.load()) {
            if (std::chrono::steady_clock::now() >= until)
                _exit(13);
            usleep(1000);
        }
        rescan.join();
        if (gs_removalThread.load() == 0)
            _exit(15);
        const CK_RV rv = C_Finalize(nullptr);
        p11_unlock();
        _exit(rv == CKR_OK ? 0 : 14);
    }
    int status = 0;
    pid_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        usleep(10000);
    if (ended == 0) {
        kill(pid, SIGKILL);
        ended = waitpid(pid, &status, 0);
        ADD_FAILURE() << "the rescan or C_Finalize hangs while the global mutex is held";
    }
    ASSERT_EQ(pid, ended);
    kvtest::RemoveRegistrationOf(pid);
    if (WIFEXITED(status))
        EXPECT_EQ(0, WEXITSTATUS(status));
    Ok("plug id=" + std::to_string(id_));
}

// Data objects and secret keys on the token: handles by token type, values
// read back, a replace under the same handle, private objects only after a
// login, and destroy.
TEST_P(P11VtokenTest, TokenDataObjectsAndSecretKeys)
{
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = 1, no = 0;
    std::string value(3000, 'v'); // more than one card exchange
    CK_ATTRIBUTE publicData[] = {{CKA_CLASS, &data, sizeof(data)},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &no, 1},
                                 {CKA_LABEL, const_cast<char *>("D1"), 2},
                                 {CKA_VALUE, &value[0], value.size()}};
    CK_ATTRIBUTE privateData[] = {{CKA_CLASS, &data, sizeof(data)},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &yes, 1},
                                  {CKA_LABEL, const_cast<char *>("P1"), 2}};
    uint8_t keyBytes[16] = {0x11, 0x22};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof(secret)},
                          {CKA_KEY_TYPE, &aes, sizeof(aes)},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_VALUE, keyBytes, sizeof(keyBytes)}};
    CK_OBJECT_HANDLE d1 = 0, p1 = 0, k1 = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, publicData, 5, &d1));
    ASSERT_EQ(CKR_OK, C_CreateObject(session, privateData, 4, &p1));
    ASSERT_EQ(CKR_OK, C_CreateObject(session, key, 4, &k1));
    EXPECT_EQ(0u, d1 & 0x80000000ul);
    if (GetParam().tokenType == 1) {
        EXPECT_EQ(0u, d1 >> 24) << std::hex << d1;
        EXPECT_EQ(4u, k1 >> 24) << std::hex << k1;
    }
    std::string read(value.size(), 0);
    CK_ATTRIBUTE get = {CKA_VALUE, &read[0], read.size()};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, d1, &get, 1));
    EXPECT_EQ(value, read);
    uint8_t readKey[16] = {};
    CK_ATTRIBUTE getKey = {CKA_VALUE, readKey, sizeof(readKey)};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, k1, &getKey, 1));
    EXPECT_EQ(0, memcmp(readKey, keyBytes, 16));

    // A replace keeps the handle on both token types.
    CK_ATTRIBUTE rename = {CKA_LABEL, const_cast<char *>("D2"), 2};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(session, d1, &rename, 1));
    char label[8] = {};
    CK_ATTRIBUTE getLabel = {CKA_LABEL, label, sizeof(label)};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, d1, &getLabel, 1));
    EXPECT_EQ("D2", std::string(label, getLabel.ulValueLen));

    auto find = [&](CK_OBJECT_CLASS cls) {
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(session, &t, 1));
        EXPECT_EQ(CKR_OK, C_FindObjects(session, out.data(), out.size(), &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
        out.resize(n);
        return out;
    };
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{d1, p1}), find(CKO_DATA));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{k1}), find(CKO_SECRET_KEY));
    // The private object and the secret key are neither listed nor known
    // to a session without a login.
    ASSERT_EQ(CKR_OK, C_Logout(session));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{d1}), find(CKO_DATA));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(session, p1, &getLabel, 1));
    EXPECT_TRUE(find(CKO_SECRET_KEY).empty());
    memset(readKey, 0, sizeof(readKey));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(session, k1, &getKey, 1));
    EXPECT_EQ(0, readKey[0]);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{d1, p1}), find(CKO_DATA));

    // A secret key keeps its handle through a replace and stays private.
    CK_ATTRIBUTE keyLabel = {CKA_LABEL, const_cast<char *>("K2"), 2};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(session, k1, &keyLabel, 1));
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, k1, &getLabel, 1));
    EXPECT_EQ("K2", std::string(label, getLabel.ulValueLen));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{k1}), find(CKO_SECRET_KEY));
    if (GetParam().tokenType == 2) {
        // The card itself keeps the key's file from readers without a login
        // (the replace wrote it under a handle of its own).
        char file[18];
        snprintf(file, sizeof(file), "KVOBJ00000004%04X", unsigned(alias_stored_handle(slot, k1) & 0xFFFF));
        const std::vector<std::string> info =
            Card("file-info app=" + std::string(profile_->szAppName) + " name=" + file);
        EXPECT_NE(info.end(), std::find(info.begin(), info.end(), "read=17"));

        // A secret key that an earlier version stored as a public object
        // file is still found, read and replaced under its handle.
        std::vector<uint8_t> flat(4096);
        CK_ULONG size = flat.size();
        ASSERT_EQ(CKR_OK, token_read_object(slot, k1, flat.data(), &size));
        flat.resize(size);
        const unsigned oldId = (k1 & 0xFFFF) == 0x0BAD ? 0x0BAE : 0x0BAD;
        snprintf(file, sizeof(file), "KVOBJ00000004%04X", oldId);
        const std::string where = "app=" + std::string(profile_->szAppName) + " name=" + file;
        Card("file " + where + " read=255 write=255 data=" + vt::ToHex(flat));
        // Written past the library, as another program would: the token's
        // lists are read again once it is plugged in again. A token plugged
        // in again is another token: the objects replaced above are found
        // under the handles they are stored under.
        d1 = alias_stored_handle(slot, d1);
        k1 = alias_stored_handle(slot, k1);
        Ok("unplug id=" + std::to_string(id_));
        CK_ULONG present = 4;
        CK_SLOT_ID ids[4];
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &present));
        ASSERT_EQ(0u, present) << "the removal is seen";
        Ok("plug id=" + std::to_string(id_));
        ASSERT_EQ(slot, OneSlot());
        session = Open(slot);
        ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
        const CK_OBJECT_HANDLE old = 4u << 28 | (k1 & 0x0FF00000u) | oldId;
        std::vector<CK_OBJECT_HANDLE> keys = find(CKO_SECRET_KEY);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{old, k1}), keys);
        memset(readKey, 0, sizeof(readKey));
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, old, &getKey, 1));
        EXPECT_EQ(0, memcmp(readKey, keyBytes, 16));
        keyLabel.pValue = const_cast<char *>("K3");
        EXPECT_EQ(CKR_OK, C_SetAttributeValue(session, old, &keyLabel, 1));
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, old, &getLabel, 1));
        EXPECT_EQ("K3", std::string(label, getLabel.ulValueLen));
        // The replace wrote a new object file of the same kind.
        const CK_OBJECT_HANDLE stored = alias_stored_handle(slot, old);
        EXPECT_NE(old, stored);
        EXPECT_EQ(old & 0xFFFF0000u, stored & 0xFFFF0000u) << std::hex << stored;
        snprintf(file, sizeof(file), "KVOBJ00000004%04X", unsigned(stored & 0xFFFF));
        const std::vector<std::string> oldInfo =
            Card("file-info app=" + std::string(profile_->szAppName) + " name=" + file);
        EXPECT_NE(oldInfo.end(), std::find(oldInfo.begin(), oldInfo.end(), "read=255"));
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, old));
    }

    for (CK_OBJECT_HANDLE h : {d1, p1, k1})
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, h));
    EXPECT_TRUE(find(CKO_DATA).empty());
    EXPECT_NE(CKR_OK, C_GetAttributeValue(session, d1, &getLabel, 1));
}

// A replace whose write the card refuses, whichever write of it that is,
// leaves the previous object byte for byte and reports the failure, or
// reports success for the new object.
TEST_P(P11VtokenTest, FailedReplaceKeepsThePreviousObject)
{
    // The card's write command: update binary, or the type-2 write-file.
    const std::string write = GetParam().tokenType == 1 ? "80D6" : "803A";
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    ASSERT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = 1;
    std::string value(600, 'x');
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char *>("before"), 6},
                        {CKA_VALUE, &value[0], value.size()}};
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 4, &o));
    auto stored = [&] {
        std::vector<uint8_t> flat(8192);
        CK_ULONG size = flat.size();
        EXPECT_EQ(CKR_OK, token_read_object(slot, o, flat.data(), &size));
        flat.resize(size);
        return flat;
    };
    const std::vector<uint8_t> before = stored();
    // A dry run counts the card's write commands of one replace.
    auto writes = [&] {
        size_t n = 0;
        for (const std::string &line : Ok("trace id=" + std::to_string(id_) + " what=commands"))
            n += line.compare(0, 4, write) == 0;
        return n;
    };
    std::string label = "after";
    CK_ATTRIBUTE rename = {CKA_LABEL, &label[0], label.size()};
    Ok("clear-trace id=" + std::to_string(id_));
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(session, o, &rename, 1));
    const size_t perReplace = writes();
    ASSERT_GT(perReplace, 0u);
    EXPECT_NE(before, stored());
    for (size_t refused = 0; refused < perReplace; ++refused) {
        SCOPED_TRACE("write " + std::to_string(refused) + " refused");
        const std::vector<uint8_t> previous = stored();
        Ok("fault id=" + std::to_string(id_) + " name=sw value=0x6581 prefix=" + write +
           " skip=" + std::to_string(refused));
        label = "after" + std::to_string(refused);
        rename.pValue = &label[0], rename.ulValueLen = label.size();
        const CK_RV rv = C_SetAttributeValue(session, o, &rename, 1);
        Ok("clear-faults id=" + std::to_string(id_));
        if (rv != CKR_OK) {
            EXPECT_EQ(previous, stored());
            continue;
        }
        char read[16] = {};
        CK_ATTRIBUTE getLabel = {CKA_LABEL, read, sizeof(read)};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, o, &getLabel, 1));
        EXPECT_EQ(label, std::string(read, getLabel.ulValueLen));
    }
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, o));
}

// Data objects longer than one card command: stored whole and read back
// byte for byte, in this process and in one started afresh, up to the
// largest stored object the object functions read (32,768 bytes of
// attributes); one byte more is refused with CKR_DEVICE_MEMORY and leaves
// nothing. The type-1 token has no room for the largest.
TEST_P(P11VtokenTest, LargeDataObjectsAreStoredWhole)
{
    constexpr CK_ULONG kLargestStored = 32768;
    const bool type2 = GetParam().tokenType == 2;
    CK_SLOT_ID slot = Start();
    CK_SESSION_HANDLE session = Open(slot);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = 1, no = 0;
    auto create = [&](const std::string &value, CK_OBJECT_HANDLE *h) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, const_cast<char *>("big"), 3},
                            {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
        return C_CreateObject(session, t, 5, h);
    };
    // What the stored list holds beside the value.
    CK_OBJECT_HANDLE small = 0;
    ASSERT_EQ(CKR_OK, create("v", &small));
    std::vector<uint8_t> flat(256);
    CK_ULONG stored = flat.size();
    ASSERT_EQ(CKR_OK, token_read_object(slot, small, flat.data(), &stored));
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, small));
    const CK_ULONG largest = kLargestStored - (stored - 1);

    const struct {
        CK_ULONG size;
        CK_RV type1, type2;
    } cases[] = {{4000, CKR_OK, CKR_OK},
                 {8000, CKR_OK, CKR_OK},
                 {largest, CKR_DEVICE_MEMORY, CKR_OK},
                 {largest + 1, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string value(c.size, '\0');
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = char(i * 7 + i / 251);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV expected = type2 ? c.type2 : c.type1;
        ASSERT_EQ(expected, create(value, &h));
        CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>("big"), 3};
        std::vector<CK_OBJECT_HANDLE> found(4);
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_FindObjectsInit(session, &byLabel, 1));
        ASSERT_EQ(CKR_OK, C_FindObjects(session, found.data(), found.size(), &n));
        ASSERT_EQ(CKR_OK, C_FindObjectsFinal(session));
        if (expected != CKR_OK) {
            EXPECT_EQ(0u, n) << "a refused object is left behind";
            continue;
        }
        ASSERT_EQ(1u, n);
        EXPECT_EQ(h, found[0]);
        std::string read(c.size, '\0');
        CK_ATTRIBUTE get = {CKA_VALUE, &read[0], read.size()};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, h, &get, 1));
        EXPECT_EQ(c.size, get.ulValueLen);
        EXPECT_TRUE(read == value) << "the value read back differs";
        // A library started afresh reads the card, not this one's copy.
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        slot = Start();
        session = Open(slot);
        ASSERT_EQ(CKR_OK, C_FindObjectsInit(session, &byLabel, 1));
        ASSERT_EQ(CKR_OK, C_FindObjects(session, found.data(), found.size(), &n));
        ASSERT_EQ(CKR_OK, C_FindObjectsFinal(session));
        ASSERT_EQ(1u, n);
        read.assign(c.size, '\0');
        get = {CKA_VALUE, &read[0], read.size()};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, found[0], &get, 1));
        EXPECT_TRUE(read == value) << "the value read back afresh differs";
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, found[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11VtokenTest, ::testing::ValuesIn(kKinds), KindName);

} // namespace
