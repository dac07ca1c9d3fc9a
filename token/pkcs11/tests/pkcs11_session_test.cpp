// Sessions, login state, the SO-PIN cache, PIN functions, token
// initialisation and slot events over the recording Slot table.
#include "p11_fixture.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using p11test::Pin;
using p11test::ProviderTest;

// The upper half of a handle is the slot id minus one and the lower half a session number, so the
// first session of slot 2 is 1 << 16 | 1 = 0x10001. Each slot counts for itself, which is why
// opening on slot 2 leaves slot 1 to go on with 2.
TEST_F(ProviderTest, SessionHandlesAreNumberedPerSlot)
{
    EXPECT_EQ(1u, Open(1));
    EXPECT_EQ(0x10001u, Open(2));
    EXPECT_EQ(2u, Open(1));
    EXPECT_EQ(3u, Open(1));
    EXPECT_EQ(CKR_OK, C_CloseSession(2));
    // Slot 1 holds 1 and 3 here. The new number is one above the highest open session, so the
    // freed 2 is not handed out again yet.
    EXPECT_EQ(4u, Open(1));
    CK_SESSION_HANDLE h;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_OpenSession(33, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    // A slot of the list without a token opens no session.
    h = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_OpenSession(9, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(0u, h);
    // Closing all sessions needs only a valid slot id, not a token, unlike the open above it. Slot
    // 0 further down is refused.
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(9));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_CloseAllSessions(0));
    // Handles outside the table, with number 0 or not open.
    for (CK_SESSION_HANDLE bad :
         {CK_SESSION_HANDLE(0), CK_SESSION_HANDLE(0x10000), CK_SESSION_HANDLE(0x200001),
          CK_SESSION_HANDLE(0x200000), CK_SESSION_HANDLE(32ul << 16 | 1), CK_SESSION_HANDLE(5),
          CK_SESSION_HANDLE(~0ul)}) {
        // Slot 1 has 1, 3 and 4 open, so 5 is a well-formed handle that was never issued. 0x10000
        // is slot 2 with number 0, and 32 << 16 | 1 = 0x200001 would belong to a slot 33, one past
        // the last valid id.
        CK_SESSION_INFO info;
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(bad, &info)) << std::hex << bad;
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(bad)) << std::hex << bad;
        // The PIN and user type are acceptable, so the handle alone must cause the refusal.
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_Login(bad, CKU_USER, Pin("abcdefgh"), 8)) << std::hex << bad;
    }
    ExpectLocksBalanced();
}

// Calls session_next_number directly on hand-built lists, which reaches the top of the number
// range without opening thousands of sessions. The result is the last number plus one until the
// last is 0xFFFE; after that it is the first gap behind a listed session, and 0 means that there
// is none.
TEST(P11SessionNumbers, GrowUntilTheLimitThenReuseTheLowestGap)
{
    P11Slot slot{};
    std::vector<P11Session> sessions(3);
    auto chain = [&](std::vector<uint32_t> numbers) {
        // The vector is refilled before any link is set, because assign may move the elements and
        // would leave earlier next pointers dangling. The numbers must be passed in ascending
        // order, as the last entry is taken for the highest.
        sessions.assign(numbers.size(), P11Session{});
        for (size_t i = 0; i < numbers.size(); ++i) {
            sessions[i].handle = numbers[i];
            sessions[i].next = i + 1 < numbers.size() ? &sessions[i + 1] : nullptr;
        }
        slot.sessions = numbers.empty() ? nullptr : &sessions[0];
        return session_next_number(&slot);
    };
    EXPECT_EQ(1u, chain({}));
    EXPECT_EQ(4u, chain({1, 3}));
    EXPECT_EQ(0xFFFEu, chain({5, 0xFFFD}));
    // The search looks for a gap after an entry, not before the first one: {5, 0xFFFE} gives 6
    // although 1 to 4 are unused. For the same reason {0xFFFE} alone gives 0 further down.
    EXPECT_EQ(6u, chain({5, 0xFFFE}));
    EXPECT_EQ(3u, chain({1, 2, 4, 0xFFFE}));
    EXPECT_EQ(0u, chain({0xFFFE}));
    EXPECT_EQ(0u, chain({0xFFFD, 0xFFFE}));
    // The chain belongs to the vector, which is destroyed before the slot, so the slot must not
    // keep a pointer into it.
    slot.sessions = nullptr;
}

// Runs through the public calls what the chain test checks on bare lists: a full slot, reuse of a
// gap, and the next number after closing at the end, in the middle and down to an empty list.
TEST_F(ProviderTest, SessionCountIsReachedAfter0xFFFE)
{
    std::vector<CK_SESSION_HANDLE> handles;
    for (uint32_t i = 0; i < P11_SESSION_NUMBER_MAX; ++i) {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        handles.push_back(h);
    }
    // Slot 2 contributes 0x10000 and the last number is 0xFFFE, which gives 0x1FFFE.
    EXPECT_EQ(0x1FFFEu, handles.back());
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_SESSION_COUNT, C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    // Number 5 becomes the only gap in a full list, so the next open has to search for it instead
    // of adding one to the highest number.
    ASSERT_EQ(CKR_OK, C_CloseSession(0x10005));
    ASSERT_EQ(CKR_OK, C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(0x10005u, h);
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(2));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(0x10001, &info));

    // Closing the highest session lowers the next number; emptying the list
    // starts again at 1 (the open path keeps the list's last session at hand).
    const struct {
        // The rows depend on their order. After 1, 2 and 3 are open and 2 is closed, the next open
        // gives 4, because 3 is still the highest. Closing 4 and then 3 leaves only 1, so the next
        // open gives 2. A stale pointer to the last session would show up as a wrong number in one
        // of these opens.
        bool open;
        CK_SESSION_HANDLE handle; // opened (expected) or closed
    } steps[] = {{true, 0x10001},  {true, 0x10002},  {true, 0x10003},  {false, 0x10003}, {true, 0x10003},
                 {false, 0x10002}, {true, 0x10004},  {false, 0x10004}, {false, 0x10003}, {true, 0x10002},
                 {false, 0x10001}, {false, 0x10002}, {true, 0x10001}};
    for (const auto &step : steps) {
        if (step.open) {
            ASSERT_EQ(CKR_OK, C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
            EXPECT_EQ(step.handle, h);
        } else {
            EXPECT_EQ(CKR_OK, C_CloseSession(step.handle)) << std::hex << step.handle;
        }
    }
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(2));
}

// Runs one table of steps on slot 1, where each step starts from the state the one before it left.
// The helper lambdas build the actions, and the session vector passed to each action carries the
// handles from step to step.
TEST_F(ProviderTest, LoginStateMachine)
{
    struct Step {
        const char *what;
        std::function<CK_RV(std::vector<CK_SESSION_HANDLE> &)> act;
        CK_RV expected;
    };
    const CK_FLAGS ro = CKF_SERIAL_SESSION, rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    std::vector<CK_SESSION_HANDLE> s;
    auto open = [&](CK_FLAGS f) {
        // The flags are captured by value because the returned function runs later, when the
        // parameter of the outer lambda no longer exists. Only a successful open adds a handle, so
        // a refused open does not shift the indexes used by later steps.
        return [f](std::vector<CK_SESSION_HANDLE> &s) {
            CK_SESSION_HANDLE h = 0;
            CK_RV rv = C_OpenSession(1, f, nullptr, nullptr, &h);
            if (rv == CKR_OK)
                s.push_back(h);
            return rv;
        };
    };
    auto login = [](size_t i, CK_USER_TYPE u, const char *pin) {
        return [=](std::vector<CK_SESSION_HANDLE> &s) {
            // A null PIN is sent with length 0, since strlen must not be given a null pointer.
            return C_Login(s[i], u, Pin(pin), pin ? strlen(pin) : 0);
        };
    };
    auto logout = [](size_t i) { return [=](std::vector<CK_SESSION_HANDLE> &s) { return C_Logout(s[i]); }; };
    // Turns a state comparison into a return code, so that state checks fit in the same table as
    // the calls.
    auto state = [this](size_t i, CK_STATE want) {
        return [=](std::vector<CK_SESSION_HANDLE> &s) {
            return State(s[i]) == want ? CKR_OK : CKR_GENERAL_ERROR;
        };
    };
    // Indexes count successful opens: 0 is read-only, 1 read-write, 2 the read-only session that
    // joins the user login, and 3 the read-write one opened under the SO. Closed handles stay in
    // the vector, which keeps these numbers stable. The login state belongs to the whole slot: the
    // SO login on session 1 is refused while session 0 is read-only, and a logout through session
    // 2 makes sessions 0 and 1 public.
    const Step steps[] = {
        {"ro session", open(ro), CKR_OK},
        {"rw session", open(rw), CKR_OK},
        {"logout without login", logout(0), CKR_USER_NOT_LOGGED_IN},
        {"so login with a ro session", login(1, CKU_SO, "sopin1234"), CKR_SESSION_READ_ONLY_EXISTS},
        {"user type 2", login(0, CKU_CONTEXT_SPECIFIC, "userpin12"), CKR_USER_TYPE_INVALID},
        {"user type 7", login(0, 7, "userpin12"), CKR_USER_TYPE_INVALID},
        {"33-byte PIN", login(0, CKU_USER, "123456789012345678901234567890123"), CKR_PIN_LEN_RANGE},
        {"user login", login(0, CKU_USER, "userpin12"), CKR_OK},
        {"ro now user", state(0, CKS_RO_USER_FUNCTIONS), CKR_OK},
        {"rw now user", state(1, CKS_RW_USER_FUNCTIONS), CKR_OK},
        {"user again", login(1, CKU_USER, "userpin12"), CKR_USER_ALREADY_LOGGED_IN},
        {"so while user", login(1, CKU_SO, "sopin1234"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"new ro joins", open(ro), CKR_OK},
        {"joined user", state(2, CKS_RO_USER_FUNCTIONS), CKR_OK},
        {"logout", logout(2), CKR_OK},
        {"ro public again", state(0, CKS_RO_PUBLIC_SESSION), CKR_OK},
        {"rw public again", state(1, CKS_RW_PUBLIC_SESSION), CKR_OK},
        {"close ro 1", [](auto &s) { return C_CloseSession(s[0]); }, CKR_OK},
        {"close ro 2", [](auto &s) { return C_CloseSession(s[2]); }, CKR_OK},
        {"so login without a PIN", login(1, CKU_SO, nullptr), CKR_PIN_LEN_RANGE},
        {"so login", login(1, CKU_SO, "sopin1234"), CKR_OK},
        {"so state", state(1, CKS_RW_SO_FUNCTIONS), CKR_OK},
        {"ro while so", open(ro), CKR_SESSION_READ_WRITE_SO_EXISTS},
        {"rw while so", open(rw), CKR_OK},
        {"joined so", state(3, CKS_RW_SO_FUNCTIONS), CKR_OK},
        {"user while so", login(1, CKU_USER, "userpin12"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"so again", login(1, CKU_SO, "sopin1234"), CKR_USER_ALREADY_LOGGED_IN},
        {"so logout", logout(1), CKR_OK},
        {"rw public after so", state(3, CKS_RW_PUBLIC_SESSION), CKR_OK},
    };
    // Stops at the first mismatch, because later steps would run from a wrong state and report
    // misleading failures.
    for (const Step &step : steps)
        ASSERT_EQ(step.expected, step.act(s)) << step.what;
    // The PINs went to the token through the login hook: user PIN type 1, SO type 2.
    auto verifies = recslot::CallsOf(recslot::kSlotVerifyPin);
    // Exactly two calls means that the refused logins in the table were turned down before the
    // verify hook was reached.
    ASSERT_EQ(2u, verifies.size());
    EXPECT_EQ(1u, verifies[0].args[1]);
    EXPECT_EQ(2u, verifies[1].args[1]);
    ExpectLocksBalanced();
}

TEST_F(ProviderTest, WrongAndBlockedPins)
{
    CK_SESSION_HANDLE h = Open(1);
    // The recorded verify call is made to fail with a chosen token result. The login returns the
    // matching PKCS#11 code, while the unchanged token result can be read from ulDeviceError, and
    // the session stays public.
    recslot::SetResult(recslot::kSlotVerifyPin, 0xE06163C2);
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, Pin("userpin12"), 9));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
    EXPECT_EQ(0xE06163C2u, info.ulDeviceError);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    recslot::SetResult(recslot::kSlotVerifyPin, 0xE0616983);
    EXPECT_EQ(CKR_PIN_LOCKED, C_Login(h, CKU_USER, Pin("userpin12"), 9));
    // With a null PIN the login goes through the dialog hook, so the failure has to be set on that
    // hook and not on the plain verify.
    recslot::SetResult(recslot::kSlotUiVerifyPin, 0xE0603007);
    EXPECT_EQ(CKR_CANCEL, C_Login(h, CKU_USER, nullptr, 0));
    ExpectLocksBalanced();
}

// Covers the cases in which a login does not hand its PIN to the token's verify call: the PIN
// "12345678" and a null PIN both lead to the dialog hook instead, with the PIN type in its second
// argument.
TEST_F(ProviderTest, DefaultUserPinAndNullPinGoToTheDialog)
{
    CK_SESSION_HANDLE h = Open(1);
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, Pin("12345678"), 8));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotVerifyPin).empty());
    auto dialogs = recslot::CallsOf(recslot::kSlotUiVerifyPin);
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ(1u, dialogs[0].args[1]);
    ASSERT_EQ(CKR_OK, C_Logout(h));
    // A fingerprint token asks with the fingerprint type.
    recslot::TokenInfo(1).u4DevKind = 5;
    // Clears the earlier dialog call, so that the single call found below and its type come from
    // this login.
    recslot::ClearCalls();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, Pin("12345678"), 8));
    ASSERT_EQ(1u, recslot::CallsOf(recslot::kSlotUiVerifyPin).size());
    EXPECT_EQ(6u, recslot::CallsOf(recslot::kSlotUiVerifyPin)[0].args[1]);
    ASSERT_EQ(CKR_OK, C_Logout(h));
    // Type-2 tokens without a protected path refuse a missing PIN.
    recslot::TokenInfo(2).u4TokenType = 2;
    CK_SESSION_HANDLE h2 = Open(2);
    recslot::ClearCalls();
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_Login(h2, CKU_USER, nullptr, 0));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotUiVerifyPin).empty());
    // The flag is set while h2 is already open and the following login takes it into account, so
    // it must not be fixed at the value seen when the session was opened.
    recslot::TokenInfo(2).u4Flags = CKF_PROTECTED_AUTHENTICATION_PATH;
    EXPECT_EQ(CKR_OK, C_Login(h2, CKU_USER, nullptr, 0));
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotUiVerifyPin).size());
    ExpectLocksBalanced();
}

// An SO login keeps the SO PIN in the slot, and C_InitPIN uses it to unblock the user PIN without
// asking for it again. Without an SO login the call is refused, and so it is after the sessions
// have been closed.
TEST_F(ProviderTest, InitPinUsesTheCachedSoPinOnTheProvidersApplication)
{
    recslot::TokenInfo(1).u4TokenType = 2;
    std::vector<std::string> opened;
    // Gives the application a handle different from its slot id: slot 1 becomes 1 | 1 << 8 =
    // 0x101. Passing the slot id by mistake would otherwise go unnoticed in the unblock check.
    recslot::OnSlotAppOpen([&](uint32_t slot, const char *name, uint32_t *app) {
        opened.push_back(name);
        *app = slot | 1u << 8;
        return KvResult(KV_OK);
    });
    recslot::OnSlotAppGetInfo([](uint32_t, void *info) {
        strcpy(static_cast<BlkAppInfoTag *>(info)->szName, "P11App");
        return KvResult(KV_OK);
    });
    CK_SESSION_HANDLE h = Open(1);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(h, Pin("newuser12"), 9));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, Pin("so-pin-16-bytes!"), 16));
    // The cached form of the 16-byte PIN takes 32 bytes, so pinCacheLen is not the length of the
    // PIN. The unblock call below still has to receive 16.
    EXPECT_EQ(32u, p11_slot_table()[0].pinCacheLen);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN(h, nullptr, 9));
    // The string is far shorter than the stated 33 bytes, so the length must be refused before the
    // PIN is read.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitPIN(h, Pin("x"), 33));
    ASSERT_EQ(CKR_OK, C_InitPIN(h, Pin("newuser12"), 9));
    auto unblocks = recslot::CallsOf(recslot::kSlotUnblockPin);
    ASSERT_EQ(1u, unblocks.size());
    ASSERT_EQ(1u, opened.size()); // opened once, then found in the cache
    EXPECT_EQ("P11App", opened[0]);
    EXPECT_EQ(0x101u, unblocks[0].args[0]); // the opened application, not the slot id
    EXPECT_EQ(16u, unblocks[0].args[2]);
    EXPECT_EQ(9u, unblocks[0].args[4]);
    // After all sessions closed, the cache is gone.
    ASSERT_EQ(CKR_OK, C_CloseAllSessions(1));
    // The cached PIN must not outlive the sessions. The pointer is checked directly, and the
    // refused C_InitPIN on a new session shows the same from outside.
    EXPECT_EQ(nullptr, p11_slot_table()[0].pinCache);
    h = Open(1);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(h, Pin("newuser12"), 9));
    ExpectLocksBalanced();
}

// Each row states the expected result and how many change calls may reach the token, so a refused
// PIN must give 0 as well as the right code.
TEST_F(ProviderTest, SetPin)
{
    CK_SESSION_HANDLE ro = Open(1, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_SetPIN(ro, Pin("oldpin123"), 9, Pin("newpin123"), 9));
    CK_SESSION_HANDLE rw = Open(1);
    struct Case {
        const char *newPin;
        CK_ULONG newLen;
        CK_RV rv;
        size_t changes;
    };
    // Two limits apply to the new PIN. Lengths 7 and 17 lie just outside the accepted 8 to 16 and
    // give a length error, while 33 is refused as a bad argument, like a null pointer with a
    // length.
    const Case cases[] = {
        {"1234567", 7, CKR_PIN_LEN_RANGE, 0}, {"12345678901234567", 17, CKR_PIN_LEN_RANGE, 0},
        {"12345678", 8, CKR_OK, 1},           {"1234567890123456", 16, CKR_OK, 1},
        {nullptr, 9, CKR_ARGUMENTS_BAD, 0},   {"123456789012345678901234567890123", 33, CKR_ARGUMENTS_BAD, 0},
    };
    for (const Case &c : cases) {
        recslot::ClearCalls();
        EXPECT_EQ(c.rv, C_SetPIN(rw, Pin("oldpin123"), 9, Pin(c.newPin), c.newLen)) << c.newLen;
        EXPECT_EQ(c.changes, recslot::CallsOf(recslot::kSlotChangePin).size()) << c.newLen;
    }
    recslot::ClearCalls();
    // A null old PIN with a length is an error. Only the call with both PINs null and both lengths
    // 0 is sent to the dialog, and it must leave the plain change call unused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_SetPIN(rw, nullptr, 4, Pin("12345678"), 8));
    ASSERT_EQ(CKR_OK, C_SetPIN(rw, nullptr, 0, nullptr, 0));
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotUiChangePin).size());
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotChangePin).empty());
    recslot::SetResult(recslot::kSlotChangePin, 0xE06163C1);
    EXPECT_EQ(CKR_PIN_INCORRECT, C_SetPIN(rw, Pin("oldpin123"), 9, Pin("newpin123"), 9));
    ExpectLocksBalanced();
}

// Follows the checks in front of an initialisation: PIN present, PIN length, no open session, SO
// PIN verified. Only then may the token be initialised, so a failed verify must leave no init call
// behind.
TEST_F(ProviderTest, InitTokenNeedsTheSoPinAndWritesTheLabel)
{
    CK_UTF8CHAR label[32];
    // The label field is 32 bytes, padded with blanks and without a terminator. The padding is
    // expected to be removed, which is why the length seen below is 5 and not 32.
    memset(label, ' ', sizeof(label));
    memcpy(label, "fresh", 5);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitToken(1, nullptr, 0, label));
    std::string longPin(65, 'p');
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitToken(1, Pin(longPin.c_str()), 65, label));
    CK_SESSION_HANDLE h = Open(1);
    EXPECT_EQ(CKR_SESSION_EXISTS, C_InitToken(1, Pin("sopin1234"), 9, label));
    ASSERT_EQ(CKR_OK, C_CloseSession(h));
    recslot::ClearCalls();
    recslot::SetResult(recslot::kSlotVerifyPin, 0xE06163C4);
    EXPECT_EQ(CKR_PIN_INCORRECT, C_InitToken(1, Pin("wrongpin1"), 9, label));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotInitToken).empty());
    // Lets the verify call succeed again, so that the next C_InitToken gets past the SO PIN check.
    recslot::SetResult(recslot::kSlotVerifyPin, KV_OK);
    recslot::ClearCalls();
    recslot::TokenInfo(1).u4MaxPinTries = 6;
    BlkInitTokenParamTag seen;
    memset(&seen, 0, sizeof(seen));
    recslot::OnSlotInitToken([&](uint32_t, BlkInitTokenParamTag *param) {
        // Copies the parameters while the hook runs, so that they can be examined after
        // C_InitToken has returned.
        seen = *param;
        return KvResult(KV_OK);
    });
    std::string label64;
    // The label also goes to the token through a separate call, apart from the one in the init
    // parameters; both must carry the trimmed text.
    recslot::OnSlotChangeLabel([&](uint32_t, const char *text) {
        label64 = text;
        return KvResult(KV_OK);
    });
    ASSERT_EQ(CKR_OK, C_InitToken(1, Pin("sopin1234"), 9, label));
    EXPECT_EQ(0u, seen.u4Mode);
    EXPECT_EQ(5u, seen.blkInPlace.u4LabelLen);
    EXPECT_STREQ("fresh", reinterpret_cast<const char *>(seen.blkInPlace.au1Label));
    EXPECT_EQ(9u, seen.blkInPlace.u4UserPinLen);
    // The retry count comes from the token's own u4MaxPinTries, set to 6 above, and not from a
    // fixed value.
    EXPECT_EQ(6u, seen.blkInPlace.u1UserRetries);
    EXPECT_EQ("fresh", label64);
    auto verify = recslot::CallsOf(recslot::kSlotVerifyPin);
    ASSERT_EQ(1u, verify.size());
    EXPECT_EQ(2u, verify[0].args[1]);
    ExpectLocksBalanced();
}

// The one-character steps around the accepted call show its limits: length 2 is too short where 3
// passes, and the second argument may be 1 but not 2.
TEST_F(ProviderTest, SetTokenInfoChangesTheLabel)
{
    char label[] = "abc";
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SetTokenInfo(1, 1, label, 2));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_SetTokenInfo(1, 2, label, 3));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_SetTokenInfo(1, 1, nullptr, 3));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_SetTokenInfo(33, 1, label, 3));
    EXPECT_EQ(CKR_OK, C_SetTokenInfo(1, 1, label, 3));
    // One recorded call for five attempts shows that the four refused ones never got as far as the
    // token.
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotChangeLabel).size());
    ExpectLocksBalanced();
}

// Events fired by the slot callback are kept until a wait fetches them, one per call and in the
// order in which they came.
TEST_F(ProviderTest, SlotEvents)
{
    CK_SLOT_ID slot = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // Even with CKF_DONT_BLOCK, a wait that finds nothing takes about a tenth of a second; callers
    // that poll in a loop are slowed down by it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    CK_SESSION_HANDLE h = Open(2);
    recslot::Fire(KV_SLOT_CALLBACK_PKCS11, 2, SLOT_EVENT_REMOVED);
    // Slot 32 joins the list before its event is fired, and slot 2 stays in it, so that the token
    // and slot queries below can succeed for both.
    recslot::SetSlots({1, 2, 32});
    recslot::Fire(KV_SLOT_CALLBACK_PKCS11, 32, SLOT_EVENT_INSERTED);
    recslot::Fire(KV_SLOT_CALLBACK_PKCS11, 33, SLOT_EVENT_INSERTED);
    // Slot and token calls between the events and the wait consume nothing.
    CK_TOKEN_INFO token;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(2, &token));
    CK_SLOT_INFO slotInfo;
    EXPECT_EQ(CKR_OK, C_GetSlotInfo(32, &slotInfo));
    ASSERT_EQ(CKR_OK, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(2u, slot);
    CK_SESSION_INFO info;
    // The removal of slot 2 also ended the session opened on it before the event.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
    // Flags 0 would block on an empty queue, but the event of slot 32 is still waiting, so the
    // call returns.
    ASSERT_EQ(CKR_OK, C_WaitForSlotEvent(0, &slot, nullptr));
    EXPECT_EQ(32u, slot);
    // The event of slot 33 was fired too, but that id is beyond the last slot, so nothing is left
    // to fetch.
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

TEST(P11Events, FinalizeEndsABlockingWait)
{
    recslot::Reset();
    recslot::SetSlots({1});
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Starts with a value that differs from the expected code, so a wait that never stored its
    // result fails the check.
    std::atomic<CK_RV> waited{0xFFFF};
    std::atomic<bool> polling{false};
    // Installed after C_Initialize, so a slot listing made there cannot set the flag. Reporting no
    // slots leaves the wait with nothing to return.
    recslot::OnSlotList([&](uint32_t, uint32_t *, uint32_t *count) {
        polling = true;
        *count = 0;
        return KvResult(KV_OK);
    });
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        waited = C_WaitForSlotEvent(3, &slot, nullptr);
    });
    // C_Finalize must not run before the other thread is inside its wait, or the test would only
    // check a call on a closed library. If the wait stopped listing slots, this loop would not
    // end.
    while (!polling)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    waiter.join();
    // The limit is generous on purpose of slow machines; what matters is that the wait ends
    // because of C_Finalize.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waited.load());
    recslot::Reset();
}

TEST(P11Threads, SessionsAndTokenInformationWhileFinalizeAndInitializeRun)
{
    recslot::Reset();
    recslot::SetSlots({1, 2});
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, as the loop changes it while the threads run. Even
        // indexes work on slot 1 and odd ones on slot 2, so four threads compete for each slot.
        workers.emplace_back([&, t] {
            CK_SLOT_ID slot = 1 + t % 2;
            while (!stop) {
                CK_SESSION_HANDLE h = 0;
                if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) {
                    CK_SESSION_INFO info;
                    // The results are ignored because the library may be finalized between any two
                    // of these calls, which makes the handle invalid.
                    C_GetSessionInfo(h, &info);
                    C_CloseSession(h);
                }
                CK_TOKEN_INFO token;
                CK_RV rv = C_GetTokenInfo(slot, &token);
                // Only these two codes are acceptable during a restart; another one would mean
                // that a half-built or half-closed state was visible.
                EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) << rv;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
    }
    stop = true;
    for (auto &w : workers)
        w.join();
    // The last round of the loop left the library initialized, so it is closed once more after all
    // workers have ended. Only then are the lock counts final and can be compared.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(recslot::CallsOf(recslot::kSlotLock).size(), recslot::CallsOf(recslot::kSlotUnlock).size());
    recslot::Reset();
}

} // namespace
