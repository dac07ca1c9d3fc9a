// A program that holds its token with a lock of its own (SKF_LockDev, the
// Slot API client's XSlotLock or XSlotLockTimeout) on one thread, which then
// makes a PKCS#11 call, while another of its threads makes a PKCS#11 call on
// the same token: a session call, a login, slot-ID calls, a slot list that
// finds the token pulled; also with the token pulled, and with C_Finalize,
// while that call waits. The lock holder's call answers while its lock holds,
// the other call once the lock ends (or at once when the stop comes, which
// ends within a second); a watch fails a call unanswered for several seconds
// (two locks waiting on each other). The program is a child of the test in
// an IPC folder of its own. Then another program, with an IPC folder of its
// own, holds one of two tokens: only the calls on that token wait for it.
#include "client/skf_client.h"
#include "client/skf_cryptoki.h"
#include "client/skf_worker.h"
#include "kv_step_child.h"
#include "kv_under_tsan.h"
#include "kv_thread_syscall.h"

#include "kvslotclient.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skfclient {
namespace {

// A call unanswered this long waits for something that never comes.
constexpr auto kWatch = std::chrono::seconds(5);
constexpr auto kListingWatch = std::chrono::seconds(30);
// A stop ends within a second.
constexpr auto kStopBound = std::chrono::milliseconds(1000);
// A program that hangs ends by itself.
constexpr unsigned kProgramSeconds = 120;
// The looks at a thread that waits: so many in a row find it asleep.
constexpr int kAsleepLooks = 10;
constexpr useconds_t kLookUs = 20 * 1000;

// Who holds the token: SKF_LockDev, or the Slot API client's XSlotLock or
// XSlotLockTimeout (a program's own lock through the control library's build
// of the client).
enum class Holder { kSkfLockDev, kSlotLock, kSlotLockTimeout };
// A thread's call: a session call that takes the token (C_GenerateRandom), one
// whose Slot calls took it (C_Login), slot-ID calls (C_GetTokenInfo, the
// first C_OpenSession of the slot), and a slot list whose rescan tears down
// a token pulled.
enum class Call { kGenerateRandom, kLogin, kGetTokenInfo, kOpenSession, kGetSlotList };
// What happens besides: the token pulled before the other call or while it
// waits, or C_Finalize while it waits.
enum class Meanwhile { kNothing, kPulledBefore, kPulledWhileWaiting, kFinalized };

struct HeldRow {
    const char *name;
    int tokenType;
    Holder holder;
    Call call;
    Meanwhile meanwhile;
    Call holderCall;           // the lock holder's call under its lock
    const char *holderAnswers; // its answer
    const char *callAnswers;   // the other call's, once the lock ends
};

bool NeedsSession(Call call) { return call == Call::kGenerateRandom || call == Call::kLogin; }

std::string Within(const std::shared_future<std::string> &answer, const char *who,
                   std::chrono::milliseconds watch = kWatch)
{
    return AnswerWithin(answer, who, watch);
}

// Whether a thread of this process waits in the kernel (a lock, a time).
bool Waits(pid_t tid)
{
    const long number = kvtest::ThreadSyscall(tid);
    return number == SYS_futex || number == SYS_nanosleep || number == SYS_clock_nanosleep ||
           number == SYS_poll || number == SYS_ppoll;
}

// The program: its lock holder and the thread of the other call.
class Program {
public:
    explicit Program(const HeldRow &row) : row_(row) {}

    std::string Start()
    {
        alarm(kProgramSeconds);
        std::string missing;
        if (!library_.Load(&missing))
            return "no library:" + missing;
        CK_RV rv = StartCryptoki(library_.module, &p11_, &slot_);
        if (rv == CKR_OK && NeedsSession(row_.holderCall))
            rv = p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &holderSession_);
        if (rv == CKR_OK && NeedsSession(row_.call))
            rv = p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &callSession_);
        if (rv != CKR_OK)
            return "PKCS#11 " + std::to_string(rv);
        if (row_.holder != Holder::kSkfLockDev)
            return XSlotLibInit(SKF_CLIENT_LIBRARY, 0, nullptr) == KV_OK ? "started" : "no Slot API client";
        char names[256] = {};
        ULONG size = sizeof names;
        ULONG rc = library_.fn.EnumDev(TRUE_, names, &size);
        if (rc == SAR_OK)
            rc = library_.fn.ConnectDev(names, &dev_);
        return rc == SAR_OK ? "started" : "SKF " + std::to_string(rc);
    }

    // The holder's lock, on its thread.
    std::string Lock()
    {
        return Within(holder_.Post([this] {
            KvResult rc = 0;
            switch (row_.holder) {
            case Holder::kSkfLockDev:
                rc = library_.fn.LockDev(dev_, 0xFFFFFFFF);
                break;
            case Holder::kSlotLock:
                rc = XSlotLock(uint32_t(slot_));
                break;
            case Holder::kSlotLockTimeout:
                rc = XSlotLockTimeout(uint32_t(slot_), 10000);
                break;
            }
            return "locked " + std::to_string(rc);
        }),
                      "the lock");
    }

    // The other thread's call, until it waits (or answers).
    std::string CallWaits()
    {
        call_ = caller_.Post([this] { return "call " + std::to_string(MakeCall(row_.call, callSession_)); });
        const pid_t tid = caller_.Tid();
        const auto until = std::chrono::steady_clock::now() + kWatch;
        for (int asleep = 0; asleep < kAsleepLooks; usleep(kLookUs)) {
            if (call_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return "answered at once: " + call_.get();
            asleep = Waits(tid) ? asleep + 1 : 0;
            if (std::chrono::steady_clock::now() > until)
                return "neither waits nor answers";
        }
        return "waits";
    }

    // The holder's PKCS#11 call under its lock.
    std::string HolderCalls()
    {
        return Within(holder_.Post([this] {
            return "held " + std::to_string(MakeCall(row_.holderCall, holderSession_));
        }),
                      "the holder's call");
    }

    // C_Finalize while the other call waits: its time, and that call's answer.
    std::string Finalize()
    {
        const auto start = std::chrono::steady_clock::now();
        const std::string stopped =
            Within(stopper_.Post([this] { return "finalized " + std::to_string(p11_->C_Finalize(nullptr)); }),
                   "C_Finalize");
        const bool inTime = std::chrono::steady_clock::now() - start < kStopBound;
        return stopped + (inTime ? " in time, " : " late, ") + Within(call_, "the call", kStopBound);
    }

    std::string Unlock()
    {
        return Within(holder_.Post([this] {
            KvResult rc = row_.holder == Holder::kSkfLockDev ? library_.fn.UnlockDev(dev_)
                                                             : XSlotUnlock(uint32_t(slot_));
            return "unlocked " + std::to_string(rc);
        }),
                      "the unlock");
    }

    std::string CallAnswers() { return Within(call_, "the call"); }

private:
    // The call's answer; a slot list's is the count it lists.
    CK_RV MakeCall(Call call, CK_SESSION_HANDLE callSession)
    {
        CK_BYTE random[16];
        CK_TOKEN_INFO info;
        CK_SESSION_HANDLE session = 0;
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        CK_RV rv = CKR_OK;
        switch (call) {
        case Call::kGenerateRandom:
            return p11_->C_GenerateRandom(callSession, random, sizeof random);
        case Call::kLogin:
            return p11_->C_Login(callSession, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)),
                                 strlen(kUserPin));
        case Call::kGetTokenInfo:
            return p11_->C_GetTokenInfo(slot_, &info);
        case Call::kOpenSession:
            return p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        case Call::kGetSlotList:
            rv = p11_->C_GetSlotList(CK_TRUE, slots, &count);
            return rv == CKR_OK ? count : rv;
        }
        return CKR_GENERAL_ERROR;
    }

    HeldRow row_;
    Library library_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE holderSession_ = 0, callSession_ = 0;
    DEVHANDLE dev_ = nullptr;
    Worker holder_, caller_, stopper_;
    std::shared_future<std::string> call_;
};

class HeldTokenTest : public SkfClientTest, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(HeldTokenTest, TheHoldersCallAnswersAndTheOtherOnceTheLockEnds)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const HeldRow row = GetParam();
    const uint32_t id = row.tokenType == 1 ? CreateType1() : CreateType2();
    Plug(id);
    Program *program = nullptr;
    enum Step { kStart, kLock, kCallWaits, kHolderCalls, kFinalize, kUnlock, kCallAnswers };
    kvtest::StepChild child(
        {[&program, &row] {
             program = new Program(row);
             return program->Start();
         },
         [&program] { return program->Lock(); }, [&program] { return program->CallWaits(); },
         [&program] { return program->HolderCalls(); }, [&program] { return program->Finalize(); },
         [&program] { return program->Unlock(); }, [&program] { return program->CallAnswers(); }},
        true);
    ASSERT_TRUE(child.Started()) << "no IPC folder of its own";
    ASSERT_EQ("started", child.Run(kStart));
    ASSERT_EQ("locked 0", child.Run(kLock));
    if (row.meanwhile == Meanwhile::kPulledBefore)
        Unplug(id);
    EXPECT_EQ("waits", child.Run(kCallWaits)) << "the other call, while the lock holds";
    if (row.meanwhile == Meanwhile::kPulledWhileWaiting)
        Unplug(id);
    EXPECT_EQ(row.holderAnswers, child.Run(kHolderCalls)) << "the holder's call, under its lock";
    if (row.meanwhile == Meanwhile::kFinalized)
        EXPECT_EQ("finalized 0 in time, call 400", child.Run(kFinalize)) << "the stop and the call it ends";
    EXPECT_EQ("unlocked 0", child.Run(kUnlock));
    EXPECT_EQ(row.callAnswers, child.Run(kCallAnswers)) << "the other call, once the lock ended";
}

// clang-format off
const HeldRow kHeldRows[] = {
    {"type1_lockdev_random", 1, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type2_lockdev_random", 2, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type1_lockdev_login", 1, Holder::kSkfLockDev, Call::kLogin, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type2_lockdev_login", 2, Holder::kSkfLockDev, Call::kLogin, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type1_lockdev_token_info", 1, Holder::kSkfLockDev, Call::kGetTokenInfo, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type2_lockdev_token_info", 2, Holder::kSkfLockDev, Call::kGetTokenInfo, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type1_lockdev_open_session", 1, Holder::kSkfLockDev, Call::kOpenSession, Meanwhile::kNothing, Call::kGetTokenInfo, "held 0", "call 0"},
    {"type2_lockdev_open_session", 2, Holder::kSkfLockDev, Call::kOpenSession, Meanwhile::kNothing, Call::kGetTokenInfo, "held 0", "call 0"},
    {"type1_lockdev_slot_list_pulled", 1, Holder::kSkfLockDev, Call::kGetSlotList, Meanwhile::kPulledBefore, Call::kGenerateRandom, "held 179", "call 0"},
    {"type2_lockdev_slot_list_pulled", 2, Holder::kSkfLockDev, Call::kGetSlotList, Meanwhile::kPulledBefore, Call::kGenerateRandom, "held 179", "call 0"},
    {"type1_lockdev_random_pulled", 1, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kPulledWhileWaiting, Call::kGenerateRandom, "held 179", "call 179"},
    {"type2_lockdev_random_pulled", 2, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kPulledWhileWaiting, Call::kGenerateRandom, "held 179", "call 179"},
    {"type1_lockdev_random_finalized", 1, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kFinalized, Call::kGenerateRandom, "held 0", "call 400"},
    {"type2_lockdev_random_finalized", 2, Holder::kSkfLockDev, Call::kGenerateRandom, Meanwhile::kFinalized, Call::kGenerateRandom, "held 0", "call 400"},
    {"type1_slotlock_random", 1, Holder::kSlotLock, Call::kGenerateRandom, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type2_slotlock_random", 2, Holder::kSlotLock, Call::kGenerateRandom, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type1_slotlocktimeout_token_info", 1, Holder::kSlotLockTimeout, Call::kGetTokenInfo, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
    {"type2_slotlocktimeout_token_info", 2, Holder::kSlotLockTimeout, Call::kGetTokenInfo, Meanwhile::kNothing, Call::kGenerateRandom, "held 0", "call 0"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(BesideALock, HeldTokenTest, ::testing::ValuesIn(kHeldRows),
                         [](const ::testing::TestParamInfo<HeldRow> &info) {
                             return std::string(info.param.name);
                         });

// Another program, with an IPC folder of its own, holds one of two tokens
// with SKF_LockDev: a call of this program on that token waits for it, and
// its other calls, on the other token or on none, answer meanwhile; so does
// C_Finalize, whose stop ends that wait (CKR_CRYPTOKI_NOT_INITIALIZED). A
// call that closes the waiting call's session, or all sessions of its token,
// that logs the token out or destroys an object of it waits for that call.
// The token pulled ends the wait.
enum class Waiting { kRandom, kFindObjects };
enum class Other {
    kGetInfo,
    kGetSlotList,
    kOtherTokenInfo,
    kOtherRandom,
    kFinalize,
    kCloseWaitingSession,
    kCloseAllSessions,
    kLogout,
    kDestroyObject,
    kPulled
};

struct OtherProgramRow {
    const char *name;
    int tokenType;
    Waiting waiting; // the call on the held token
    Other other;
    const char *otherAnswers; // the other call's answer while the hold lasts
    const char *callAnswers;  // the waiting call's (and a waiting other call's), once the hold ends
};

// Until a call waits for another program's hold (or answers). A wait for
// another program's claim tries the device between its sleeps: the looks
// that find the thread asleep are counted, not only those in a row.
std::string UntilItWaits(const std::shared_future<std::string> &answer, pid_t tid)
{
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int asleep = 0; asleep < kAsleepLooks; usleep(kLookUs)) {
        if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return "answered at once: " + answer.get();
        asleep += Waits(tid) ? 1 : 0;
        if (std::chrono::steady_clock::now() > until)
            return "neither waits nor answers";
    }
    return "waits";
}

// The names of the devices SKF_EnumDev lists (present ones, or every
// name), or its failure.
std::vector<std::string> ListedNames(const Library &library, ULONG *rc, BOOL present = TRUE_)
{
    char names[1024] = {};
    ULONG size = sizeof names;
    *rc = library.fn.EnumDev(present, names, &size);
    std::vector<std::string> listed;
    for (size_t at = 0; *rc == SAR_OK && at < size && at < sizeof names && names[at] != '\0';) {
        listed.emplace_back(&names[at]);
        at += listed.back().size() + 1;
    }
    return listed;
}

// The holder: a program of its own that connects the one token it finds
// and locks it. A lock with a time-out claims the token at once. Started
// before the token is plugged, it connects the one token that came since.
class HoldingProgram {
public:
    std::string Start()
    {
        std::string loaded = Load();
        if (!loaded.empty())
            return loaded;
        char names[256] = {};
        ULONG size = sizeof names;
        ULONG rc = library_.fn.EnumDev(TRUE_, names, &size);
        if (rc == SAR_OK)
            rc = library_.fn.ConnectDev(names, &dev_);
        return rc == SAR_OK ? "connected" : "SKF " + std::to_string(rc);
    }
    std::string StartBeforeToken()
    {
        std::string loaded = Load();
        if (!loaded.empty())
            return loaded;
        ULONG rc = SAR_OK;
        before_ = ListedNames(library_, &rc);
        return rc == SAR_OK ? "started" : "SKF " + std::to_string(rc);
    }
    std::string Lock() { return "locked " + std::to_string(library_.fn.LockDev(dev_, 10000)); }
    // Connects the token plugged since its start, and locks it.
    std::string LockNewToken()
    {
        for (int i = 0; i < kListLooks; ++i, usleep(kLookUs)) {
            ULONG rc = SAR_OK;
            for (std::string &name : ListedNames(library_, &rc))
                if (std::find(before_.begin(), before_.end(), name) == before_.end()) {
                    rc = library_.fn.ConnectDev(&name[0], &dev_);
                    return rc == SAR_OK ? Lock() : "SKF_ConnectDev " + std::to_string(rc);
                }
        }
        return "no new token listed";
    }
    std::string Unlock() { return "unlocked " + std::to_string(library_.fn.UnlockDev(dev_)); }

private:
    std::string Load()
    {
        alarm(kProgramSeconds);
        std::string missing;
        return library_.Load(&missing) ? "" : "no library:" + missing;
    }

    static constexpr int kListLooks = 400;

    Library library_;
    DEVHANDLE dev_ = nullptr;
    std::vector<std::string> before_;
};

// The program whose call waits for the holder: a session on each token.
class WaitingProgram {
public:
    explicit WaitingProgram(const OtherProgramRow &row) : row_(row) {}

    // Started while only the held token is plugged: its slot is that one.
    std::string Start()
    {
        alarm(kProgramSeconds);
        std::string missing;
        if (!library_.Load(&missing))
            return "no library:" + missing;
        const CK_RV rv = StartCryptoki(library_.module, &p11_, &heldSlot_);
        return rv == CKR_OK ? "started" : "PKCS#11 " + std::to_string(rv);
    }

    // Once the other token is plugged: its slot, and a session on each.
    std::string SecondToken()
    {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 0;
        CK_RV rv = CKR_OK;
        for (int i = 0; i < kListLooks && rv == CKR_OK && count != 2; ++i) {
            count = 4;
            rv = p11_->C_GetSlotList(CK_TRUE, slots, &count);
            if (rv == CKR_OK && count != 2)
                usleep(kLookUs);
        }
        if (rv != CKR_OK || count != 2)
            return "listed " + std::to_string(count) + ", " + std::to_string(rv);
        otherSlot_ = slots[0] == heldSlot_ ? slots[1] : slots[0];
        // Two sessions on the held token: the close of one is not its last.
        const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        rv = p11_->C_OpenSession(heldSlot_, flags, nullptr, nullptr, &heldSession_);
        if (rv == CKR_OK)
            rv = p11_->C_OpenSession(heldSlot_, flags, nullptr, nullptr, &keptSession_);
        if (rv == CKR_OK)
            rv = p11_->C_OpenSession(otherSlot_, flags, nullptr, nullptr, &otherSession_);
        if (rv != CKR_OK)
            return "C_OpenSession " + std::to_string(rv);
        if (row_.other == Other::kLogout) {
            rv = p11_->C_Login(keptSession_, CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)),
                               strlen(kUserPin));
            if (rv != CKR_OK)
                return "C_Login " + std::to_string(rv);
        }
        if (row_.other == Other::kDestroyObject) {
            // A session object: only this program has it.
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_BBOOL no = CK_FALSE;
            char label[] = "waits";
            CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                   {CKA_TOKEN, &no, sizeof no},
                                   {CKA_LABEL, label, sizeof label - 1}};
            rv = p11_->C_CreateObject(keptSession_, data, 3, &object_);
            if (rv != CKR_OK)
                return "C_CreateObject " + std::to_string(rv);
        }
        return "two tokens";
    }

    // The call on the held token, until it waits.
    std::string CallWaits()
    {
        call_ = caller_.Post([this] { return "call " + std::to_string(MakeWaitingCall()); });
        return UntilItWaits(call_, caller_.Tid());
    }

    // The other call, on a thread of its own, while the first one waits.
    std::string OtherCall()
    {
        if (WaitsForTheCall(row_.other)) {
            other_ = otherWorker_.Post([this] { return "other " + std::to_string(MakeOtherCall()); });
            return "other " + UntilItWaits(other_, otherWorker_.Tid());
        }
        // The test pulled the held token: the waiting call answers.
        if (row_.other == Other::kPulled)
            return "pulled, " + Within(call_, "the call");
        if (row_.other == Other::kFinalize) {
            const auto start = std::chrono::steady_clock::now();
            const std::string stopped = Within(otherWorker_.Post([this] {
                return "finalized " + std::to_string(p11_->C_Finalize(nullptr));
            }),
                                               "C_Finalize");
            const bool inTime = std::chrono::steady_clock::now() - start < kStopBound;
            return stopped + (inTime ? " in time, " : " late, ") + Within(call_, "the call", kStopBound);
        }
        return Within(otherWorker_.Post([this] { return "other " + std::to_string(MakeOtherCall()); }),
                      "the other call");
    }

    std::string CallAnswers()
    {
        const std::string answer = Within(call_, "the call");
        return other_.valid() ? answer + ", " + Within(other_, "the other call") : answer;
    }

private:
    // A search of every object reads the token's objects: its first card
    // command comes after the call found its session.
    CK_RV MakeWaitingCall()
    {
        CK_BYTE random[16];
        switch (row_.waiting) {
        case Waiting::kRandom:
            return p11_->C_GenerateRandom(heldSession_, random, sizeof random);
        case Waiting::kFindObjects:
            return p11_->C_FindObjectsInit(heldSession_, nullptr, 0);
        }
        return CKR_GENERAL_ERROR;
    }

    static bool WaitsForTheCall(Other other)
    {
        return other == Other::kCloseWaitingSession || other == Other::kCloseAllSessions ||
               other == Other::kLogout || other == Other::kDestroyObject;
    }

    CK_RV MakeOtherCall()
    {
        CK_INFO info;
        CK_TOKEN_INFO tokenInfo;
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        CK_BYTE random[16];
        CK_RV rv = CKR_OK;
        switch (row_.other) {
        case Other::kGetInfo:
            return p11_->C_GetInfo(&info);
        case Other::kGetSlotList:
            rv = p11_->C_GetSlotList(CK_TRUE, slots, &count);
            return rv == CKR_OK ? count : rv;
        case Other::kOtherTokenInfo:
            return p11_->C_GetTokenInfo(otherSlot_, &tokenInfo);
        case Other::kOtherRandom:
            return p11_->C_GenerateRandom(otherSession_, random, sizeof random);
        case Other::kCloseWaitingSession:
            return p11_->C_CloseSession(heldSession_);
        case Other::kCloseAllSessions:
            return p11_->C_CloseAllSessions(heldSlot_);
        case Other::kLogout:
            return p11_->C_Logout(keptSession_);
        case Other::kDestroyObject:
            return p11_->C_DestroyObject(keptSession_, object_);
        case Other::kFinalize:
        case Other::kPulled:
            break;
        }
        return CKR_GENERAL_ERROR;
    }

    static constexpr int kListLooks = 400;

    OtherProgramRow row_;
    Library library_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID heldSlot_ = 0, otherSlot_ = 0;
    CK_SESSION_HANDLE heldSession_ = 0, keptSession_ = 0, otherSession_ = 0;
    CK_OBJECT_HANDLE object_ = 0;
    Worker caller_, otherWorker_;
    std::shared_future<std::string> call_, other_;
};

class OtherProgramHoldsTest : public SkfClientTest, public ::testing::WithParamInterface<OtherProgramRow> {};

TEST_P(OtherProgramHoldsTest, OnlyTheCallOnItsTokenWaits)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const OtherProgramRow row = GetParam();
    const uint32_t held = row.tokenType == 1 ? CreateType1() : CreateType2();
    const uint32_t other = row.tokenType == 1 ? CreateType1() : CreateType2();
    Plug(held);
    HoldingProgram *holding = nullptr;
    WaitingProgram *waiting = nullptr;
    enum HolderStep { kHolderStart, kLock, kUnlock };
    kvtest::StepChild holder({[&holding] {
                                  holding = new HoldingProgram();
                                  return holding->Start();
                              },
                              [&holding] { return holding->Lock(); },
                              [&holding] { return holding->Unlock(); }},
                             true);
    enum WaiterStep { kStart, kSecondToken, kCallWaits, kOtherCall, kCallAnswers };
    kvtest::StepChild waiter(
        {[&waiting, &row] {
             waiting = new WaitingProgram(row);
             return waiting->Start();
         },
         [&waiting] { return waiting->SecondToken(); }, [&waiting] { return waiting->CallWaits(); },
         [&waiting] { return waiting->OtherCall(); }, [&waiting] { return waiting->CallAnswers(); }},
        true);
    ASSERT_TRUE(holder.Started() && waiter.Started()) << "no IPC folder of its own";
    ASSERT_EQ("connected", holder.Run(kHolderStart));
    ASSERT_EQ("started", waiter.Run(kStart));
    Plug(other);
    ASSERT_EQ("two tokens", waiter.Run(kSecondToken));
    ASSERT_EQ("locked 0", holder.Run(kLock));
    EXPECT_EQ("waits", waiter.Run(kCallWaits)) << "the call on the held token";
    if (row.other == Other::kPulled)
        Unplug(held);
    EXPECT_EQ(row.otherAnswers, waiter.Run(kOtherCall)) << "the other call, while the hold lasts";
    EXPECT_EQ("unlocked 0", holder.Run(kUnlock));
    if (row.other != Other::kFinalize)
        EXPECT_EQ(row.callAnswers, waiter.Run(kCallAnswers))
            << "the call on the held token, once the hold ended";
}

// clang-format off
const OtherProgramRow kOtherProgramRows[] = {
    {"type1_get_info", 1, Waiting::kRandom, Other::kGetInfo, "other 0", "call 0"},
    {"type2_get_info", 2, Waiting::kRandom, Other::kGetInfo, "other 0", "call 0"},
    {"type1_slot_list", 1, Waiting::kRandom, Other::kGetSlotList, "other 2", "call 0"},
    {"type2_slot_list", 2, Waiting::kRandom, Other::kGetSlotList, "other 2", "call 0"},
    {"type1_other_token_info", 1, Waiting::kRandom, Other::kOtherTokenInfo, "other 0", "call 0"},
    {"type2_other_token_info", 2, Waiting::kRandom, Other::kOtherTokenInfo, "other 0", "call 0"},
    {"type1_other_token_random", 1, Waiting::kRandom, Other::kOtherRandom, "other 0", "call 0"},
    {"type2_other_token_random", 2, Waiting::kRandom, Other::kOtherRandom, "other 0", "call 0"},
    {"type1_finalized", 1, Waiting::kRandom, Other::kFinalize, "finalized 0 in time, call 400", ""},
    {"type2_finalized", 2, Waiting::kRandom, Other::kFinalize, "finalized 0 in time, call 400", ""},
    {"type1_search_session_closed", 1, Waiting::kFindObjects, Other::kCloseWaitingSession, "other waits", "call 0, other 0"},
    {"type2_search_session_closed", 2, Waiting::kFindObjects, Other::kCloseWaitingSession, "other waits", "call 0, other 0"},
    {"type1_all_sessions_closed", 1, Waiting::kRandom, Other::kCloseAllSessions, "other waits", "call 0, other 0"},
    {"type2_all_sessions_closed", 2, Waiting::kRandom, Other::kCloseAllSessions, "other waits", "call 0, other 0"},
    {"type1_logout", 1, Waiting::kRandom, Other::kLogout, "other waits", "call 0, other 0"},
    {"type2_logout", 2, Waiting::kRandom, Other::kLogout, "other waits", "call 0, other 0"},
    {"type1_object_destroyed", 1, Waiting::kRandom, Other::kDestroyObject, "other waits", "call 0, other 0"},
    {"type2_object_destroyed", 2, Waiting::kRandom, Other::kDestroyObject, "other waits", "call 0, other 0"},
    {"type1_pulled", 1, Waiting::kRandom, Other::kPulled, "pulled, call 50", "call 50"},
    {"type2_pulled", 2, Waiting::kRandom, Other::kPulled, "pulled, call 50", "call 50"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(AnotherProgramsHold, OtherProgramHoldsTest, ::testing::ValuesIn(kOtherProgramRows),
                         [](const ::testing::TestParamInfo<OtherProgramRow> &info) {
                             return std::string(info.param.name);
                         });

// Another program holds a token before this program first meets it: the
// token is plugged while this program runs, or is there when it starts. The
// call that would attach it answers while the hold lasts, whatever it names
// (another token, none, the start itself), with the tokens it could attach;
// so does C_Finalize beside such a start. Once the hold ended, a later call
// attaches the token. A call that names the held token (the first session
// of its slot) attaches it itself: it waits for the hold, as any call on that
// token does, and C_Finalize ends that wait. The holder has an IPC folder of
// its own, or shares this program's. A listing the usual way (every slot,
// then what each holds) answers while the hold lasts too, showing the held
// token's slot without a token, and shows the token once the hold ended:
// PKCS#11's slot list with each slot's information, token information and
// mechanisms (the start made first when the program meets the token there),
// SKF's every device name with each one's state, connection and information,
// and the Slot API's list with each slot's and token's information.
enum class Meeting { kPluggedMeanwhile, kAtStart };
enum class FirstCall {
    kOtherRandom,
    kGetInfo,
    kGetSlotList,
    kEnumDev,
    kSlotListing,
    kDeviceListing,
    kSlotApiListing,
    kInitialize,
    kInitializeBesideFinalize,
    kHeldSession,
    kHeldSessionFinalized
};
enum class HolderIpc { kOwn, kShared };

struct FirstMeetingRow {
    const char *name;
    int tokenType;
    HolderIpc ipc;
    Meeting meeting;
    FirstCall call;
    const char *callAnswers;     // while the hold lasts
    const char *attachedAnswers; // once it ended
};

// The program that meets the held token: started before it was plugged
// (PKCS#11 with a session on the other token, and SKF), or by the call.
class MeetingProgram {
public:
    explicit MeetingProgram(const FirstMeetingRow &row) : row_(row) {}

    std::string Start()
    {
        alarm(kProgramSeconds);
        std::string missing;
        if (!library_.Load(&missing))
            return "no library:" + missing;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_.module, "C_GetFunctionList"));
        if (!getList || getList(&p11_) != CKR_OK)
            return "no PKCS#11 function list";
        if (row_.meeting == Meeting::kAtStart)
            return "loaded";
        CK_SLOT_ID slot = 0;
        CK_RV rv = StartCryptoki(library_.module, &p11_, &slot);
        if (rv == CKR_OK)
            rv = p11_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
        if (rv != CKR_OK)
            return "PKCS#11 " + std::to_string(rv);
        // With a slot table of its own, the program gives the token plugged
        // next the slot after this one's.
        heldSlot_ = slot + 1;
        ULONG rc = SAR_OK;
        const size_t devices = ListedNames(library_, &rc).size();
        return rc == SAR_OK && devices == 1 ? "started" : "SKF " + std::to_string(rc);
    }

    // The call while the other program holds the token this one has not met.
    std::string Call()
    {
        call_ = caller_.Post([this] { return MakeCall(); });
        if (row_.call == FirstCall::kHeldSession)
            return UntilItWaits(call_, caller_.Tid());
        if (row_.call == FirstCall::kHeldSessionFinalized) {
            const std::string waits = UntilItWaits(call_, caller_.Tid());
            const auto start = std::chrono::steady_clock::now();
            const std::string stopped = Within(
                stopper_.Post([this] { return "finalized " + std::to_string(p11_->C_Finalize(nullptr)); }),
                "C_Finalize");
            const bool inTime = std::chrono::steady_clock::now() - start < kStopBound;
            return waits + ", " + stopped + (inTime ? " in time, " : " late, ") +
                   Within(call_, "the call", kStopBound);
        }
        // A listing makes a hundred calls or more, each a rescan while the
        // token is held: its watch is longer. The holder keeps the token
        // until this step answered, so a listing that waits for it never
        // answers within the watch.
        if (IsListing(row_.call))
            return Within(call_, "the listing", kListingWatch);
        if (row_.call != FirstCall::kInitializeBesideFinalize)
            return Within(call_, "the call");
        // A C_Finalize that comes first finds nothing started.
        auto finalized = stopper_.Post([this] {
            const CK_RV rv = p11_->C_Finalize(nullptr);
            return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED ? std::string("finalize answered")
                                                                      : "C_Finalize " + std::to_string(rv);
        });
        return Within(call_, "the call") + ", " + Within(finalized, "C_Finalize");
    }

    // Once the hold ended (and the call answered): a later list attaches the
    // held token beside the other one.
    std::string Attached()
    {
        const std::string answered = Within(call_, "the call");
        if (row_.call == FirstCall::kInitializeBesideFinalize ||
            row_.call == FirstCall::kHeldSessionFinalized) {
            const CK_RV rv = p11_->C_Initialize(nullptr);
            if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
                return "C_Initialize " + std::to_string(rv);
        }
        const bool skf = row_.call == FirstCall::kEnumDev;
        const bool listing = IsListing(row_.call);
        std::string listed;
        for (int i = 0; i < kListLooks; ++i, usleep(kLookUs)) {
            listed = listing ? MakeCall() : skf ? Devices() : Slots();
            if (listed == (listing ? row_.attachedAnswers : skf ? "devices 2" : "listed 2"))
                break;
        }
        return row_.call == FirstCall::kHeldSession ? answered + ", " + listed : listed;
    }

private:
    static bool IsListing(FirstCall call)
    {
        return call == FirstCall::kSlotListing || call == FirstCall::kDeviceListing ||
               call == FirstCall::kSlotApiListing;
    }

    std::string Slots()
    {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        const CK_RV rv = p11_->C_GetSlotList(CK_TRUE, slots, &count);
        return rv == CKR_OK ? "listed " + std::to_string(count) : "C_GetSlotList " + std::to_string(rv);
    }

    std::string Devices()
    {
        ULONG rc = SAR_OK;
        const size_t count = ListedNames(library_, &rc).size();
        return rc == SAR_OK ? "devices " + std::to_string(count) : "SKF_EnumDev " + std::to_string(rc);
    }

    // C_GetSlotList(FALSE), then each slot's information, its token's
    // information (no token: CKR_TOKEN_NOT_PRESENT) and its mechanisms; the
    // slots and the tokens present, and any answer that disagrees.
    std::string SlotListing()
    {
        if (row_.meeting == Meeting::kAtStart) {
            const CK_RV rv = p11_->C_Initialize(nullptr);
            if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
                return "C_Initialize " + std::to_string(rv);
        }
        CK_ULONG count = 0;
        CK_RV rv = p11_->C_GetSlotList(CK_FALSE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        if (rv == CKR_OK)
            rv = p11_->C_GetSlotList(CK_FALSE, slots.data(), &count);
        if (rv != CKR_OK)
            return "C_GetSlotList " + std::to_string(rv);
        std::string wrong;
        size_t tokens = 0;
        for (CK_ULONG i = 0; i < count; ++i) {
            const std::string at = ", slot " + std::to_string(slots[i]);
            CK_SLOT_INFO slotInfo;
            rv = p11_->C_GetSlotInfo(slots[i], &slotInfo);
            if (rv != CKR_OK) {
                wrong += at + " C_GetSlotInfo " + std::to_string(rv);
                continue;
            }
            const bool present = slotInfo.flags & CKF_TOKEN_PRESENT;
            tokens += present ? 1 : 0;
            CK_TOKEN_INFO tokenInfo;
            rv = p11_->C_GetTokenInfo(slots[i], &tokenInfo);
            if (rv != (present ? CKR_OK : CKR_TOKEN_NOT_PRESENT))
                wrong += at + " C_GetTokenInfo " + std::to_string(rv);
            CK_ULONG mechanisms = 0;
            rv = p11_->C_GetMechanismList(slots[i], nullptr, &mechanisms);
            std::vector<CK_MECHANISM_TYPE> types(mechanisms);
            if (rv == CKR_OK)
                rv = p11_->C_GetMechanismList(slots[i], types.data(), &mechanisms);
            CK_MECHANISM_INFO mechanism;
            if (rv == CKR_OK && mechanisms > 0)
                rv = p11_->C_GetMechanismInfo(slots[i], types[0], &mechanism);
            if (rv != CKR_OK)
                wrong += at + " mechanisms " + std::to_string(rv);
        }
        return "slots " + std::to_string(count) + ", tokens " + std::to_string(tokens) + wrong;
    }

    // Every device name SKF_EnumDev gives, each one's state, and a connection
    // to each with its information (no device: SAR_KV_NO_SUCH_DEVICE).
    std::string DeviceListing()
    {
        ULONG rc = SAR_OK;
        const std::vector<std::string> names = ListedNames(library_, &rc, FALSE_);
        if (rc != SAR_OK)
            return "SKF_EnumDev " + std::to_string(rc);
        std::string wrong;
        size_t present = 0, connected = 0;
        for (std::string name : names) {
            ULONG state = 0;
            rc = library_.fn.GetDevState(&name[0], &state);
            if (rc != SAR_OK)
                wrong += ", " + name + " SKF_GetDevState " + std::to_string(rc);
            present += rc == SAR_OK && state == DEV_PRESENT_STATE ? 1 : 0;
            DEVHANDLE dev = nullptr;
            rc = library_.fn.ConnectDev(&name[0], &dev);
            if (rc == SAR_KV_NO_SUCH_DEVICE && state != DEV_PRESENT_STATE)
                continue;
            if (rc != SAR_OK) {
                wrong += ", " + name + " SKF_ConnectDev " + std::to_string(rc);
                continue;
            }
            ++connected;
            DEVINFO info;
            rc = library_.fn.GetDevInfo(dev, &info);
            if (rc != SAR_OK)
                wrong += ", " + name + " SKF_GetDevInfo " + std::to_string(rc);
            library_.fn.DisConnectDev(dev);
        }
        return "devices " + std::to_string(names.size()) + ", present " + std::to_string(present) +
               ", connected " + std::to_string(connected) + wrong;
    }

    // The Slot API client's list of every slot, each slot's information and
    // its token's (no token: KV_ERR_SLOT_BAD_SLOT).
    std::string SlotApiListing()
    {
        if (XSlotLibInit(SKF_CLIENT_LIBRARY, 0, nullptr) != KV_OK)
            return "no Slot API client";
        uint32_t ids[32], count = 32;
        KvResult rc = XSlotList(0, ids, &count);
        std::string answer = "XSlotList " + std::to_string(rc);
        if (rc == KV_OK) {
            std::string wrong;
            size_t present = 0;
            for (uint32_t i = 0; i < count && i < 32; ++i) {
                const std::string at = ", slot " + std::to_string(ids[i]);
                BlkSlotInfoTag slotInfo;
                memset(&slotInfo, 0, sizeof slotInfo);
                rc = XSlotGetInfo(ids[i], &slotInfo);
                const bool there = rc == KV_OK && (slotInfo.u4Flags & 1);
                if (rc != KV_OK && rc != KV_ERR_SLOT_BAD_SLOT)
                    wrong += at + " XSlotGetInfo " + std::to_string(rc);
                present += there ? 1 : 0;
                BlkTokenInfoTag tokenInfo;
                memset(&tokenInfo, 0, sizeof tokenInfo);
                tokenInfo.u4Size = KV_TOKEN_INFO_SIZE;
                tokenInfo.u4Version = KV_TOKEN_INFO_VERSION;
                rc = XSlotGetTokenInfo(ids[i], &tokenInfo);
                if (rc != (there ? KV_OK : KV_ERR_SLOT_BAD_SLOT))
                    wrong += at + " XSlotGetTokenInfo " + std::to_string(rc);
            }
            answer = "slots " + std::to_string(count) + ", present " + std::to_string(present) + wrong;
        }
        XSlotLibFinal();
        return answer;
    }

    std::string MakeCall()
    {
        CK_BYTE random[16];
        CK_INFO info;
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = CKR_OK;
        switch (row_.call) {
        case FirstCall::kOtherRandom:
            return "random " + std::to_string(p11_->C_GenerateRandom(session_, random, sizeof random));
        case FirstCall::kGetInfo:
            return "info " + std::to_string(p11_->C_GetInfo(&info));
        case FirstCall::kGetSlotList:
            return Slots();
        case FirstCall::kEnumDev:
            return Devices();
        case FirstCall::kSlotListing:
            return SlotListing();
        case FirstCall::kDeviceListing:
            return DeviceListing();
        case FirstCall::kSlotApiListing:
            return SlotApiListing();
        case FirstCall::kInitialize:
            rv = p11_->C_Initialize(nullptr);
            return "started " + std::to_string(rv) + (rv == CKR_OK ? ", " + Slots() : "");
        case FirstCall::kInitializeBesideFinalize:
            return "started " + std::to_string(p11_->C_Initialize(nullptr));
        case FirstCall::kHeldSession:
        case FirstCall::kHeldSessionFinalized:
            return "session " + std::to_string(p11_->C_OpenSession(heldSlot_, CKF_SERIAL_SESSION, nullptr,
                                                                   nullptr, &session));
        }
        return "no call";
    }

    static constexpr int kListLooks = 400;

    FirstMeetingRow row_;
    Library library_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID heldSlot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    Worker caller_, stopper_;
    std::shared_future<std::string> call_;
};

class FirstMeetingTest : public SkfClientTest, public ::testing::WithParamInterface<FirstMeetingRow> {};

TEST_P(FirstMeetingTest, TheCallAnswersWhileTheHoldLastsAndALaterOneAttachesTheToken)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const FirstMeetingRow row = GetParam();
    const uint32_t held = row.tokenType == 1 ? CreateType1() : CreateType2();
    const uint32_t other = row.tokenType == 1 ? CreateType1() : CreateType2();
    const bool ownIpc = row.ipc == HolderIpc::kOwn;
    HoldingProgram *holding = nullptr;
    MeetingProgram *meeting = nullptr;
    enum HolderStep { kHolderStart, kLock, kUnlock };
    kvtest::StepChild holder({[&holding] {
                                  holding = new HoldingProgram();
                                  return holding->StartBeforeToken();
                              },
                              [&holding] { return holding->LockNewToken(); },
                              [&holding] { return holding->Unlock(); }},
                             ownIpc);
    enum MeetingStep { kStart, kCall, kAttached };
    kvtest::StepChild program({[&meeting, &row] {
                                   meeting = new MeetingProgram(row);
                                   return meeting->Start();
                               },
                               [&meeting] { return meeting->Call(); },
                               [&meeting] { return meeting->Attached(); }},
                              ownIpc);
    ASSERT_TRUE(holder.Started() && program.Started()) << "no IPC folder of its own";
    if (row.meeting == Meeting::kPluggedMeanwhile) {
        Plug(other);
        ASSERT_EQ("started", program.Run(kStart));
        ASSERT_EQ("started", holder.Run(kHolderStart));
        Plug(held);
        ASSERT_EQ("locked 0", holder.Run(kLock));
    } else {
        ASSERT_EQ("started", holder.Run(kHolderStart));
        Plug(held);
        ASSERT_EQ("locked 0", holder.Run(kLock));
        Plug(other);
        ASSERT_EQ("loaded", program.Run(kStart));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(row.callAnswers, program.Run(kCall)) << "the call, while the other program holds the token";
    printf("the call's step answered after %lld ms\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            start)
               .count());
    EXPECT_EQ("unlocked 0", holder.Run(kUnlock));
    EXPECT_EQ(row.attachedAnswers, program.Run(kAttached)) << "the held token, once the hold ended";
}

// clang-format off
const FirstMeetingRow kFirstMeetingRows[] = {
    {"type1_plugged_other_token_random", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kOtherRandom, "random 0", "listed 2"},
    {"type2_plugged_other_token_random", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kOtherRandom, "random 0", "listed 2"},
    {"type1_plugged_get_info", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kGetInfo, "info 0", "listed 2"},
    {"type2_plugged_get_info", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kGetInfo, "info 0", "listed 2"},
    {"type1_plugged_slot_list", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kGetSlotList, "listed 1", "listed 2"},
    {"type2_plugged_slot_list", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kGetSlotList, "listed 1", "listed 2"},
    {"type1_plugged_enum_dev", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type2_plugged_enum_dev", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type1_start_initialize", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kInitialize, "started 0, listed 1", "listed 2"},
    {"type2_start_initialize", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kInitialize, "started 0, listed 1", "listed 2"},
    {"type1_start_finalize", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kInitializeBesideFinalize, "started 0, finalize answered", "listed 2"},
    {"type2_start_finalize", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kInitializeBesideFinalize, "started 0, finalize answered", "listed 2"},
    {"type1_start_enum_dev", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type2_start_enum_dev", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type1_plugged_held_session", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kHeldSession, "waits", "session 0, listed 2"},
    {"type2_plugged_held_session", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kHeldSession, "waits", "session 0, listed 2"},
    {"type1_plugged_held_session_finalized", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kHeldSessionFinalized, "waits, finalized 0 in time, session 400", "listed 2"},
    {"type2_plugged_held_session_finalized", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kHeldSessionFinalized, "waits, finalized 0 in time, session 400", "listed 2"},
    {"type1_shared_plugged_other_token_random", 1, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kOtherRandom, "random 0", "listed 2"},
    {"type2_shared_plugged_other_token_random", 2, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kOtherRandom, "random 0", "listed 2"},
    {"type1_shared_plugged_get_info", 1, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kGetInfo, "info 0", "listed 2"},
    {"type2_shared_plugged_get_info", 2, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kGetInfo, "info 0", "listed 2"},
    {"type1_shared_plugged_slot_list", 1, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kGetSlotList, "listed 1", "listed 2"},
    {"type2_shared_plugged_slot_list", 2, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kGetSlotList, "listed 1", "listed 2"},
    {"type1_shared_plugged_enum_dev", 1, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type2_shared_plugged_enum_dev", 2, HolderIpc::kShared, Meeting::kPluggedMeanwhile, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type1_shared_start_initialize", 1, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kInitialize, "started 0, listed 1", "listed 2"},
    {"type2_shared_start_initialize", 2, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kInitialize, "started 0, listed 1", "listed 2"},
    {"type1_shared_start_finalize", 1, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kInitializeBesideFinalize, "started 0, finalize answered", "listed 2"},
    {"type2_shared_start_finalize", 2, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kInitializeBesideFinalize, "started 0, finalize answered", "listed 2"},
    {"type1_shared_start_enum_dev", 1, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type2_shared_start_enum_dev", 2, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kEnumDev, "devices 1", "devices 2"},
    {"type1_plugged_slot_listing", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
    {"type2_plugged_slot_listing", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
    {"type1_start_slot_listing", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
    {"type2_start_slot_listing", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
    {"type1_plugged_device_listing", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kDeviceListing, "devices 32, present 1, connected 1", "devices 32, present 2, connected 2"},
    {"type2_plugged_device_listing", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kDeviceListing, "devices 32, present 1, connected 1", "devices 32, present 2, connected 2"},
    {"type1_start_device_listing", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kDeviceListing, "devices 32, present 1, connected 1", "devices 32, present 2, connected 2"},
    {"type2_start_device_listing", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kDeviceListing, "devices 32, present 1, connected 1", "devices 32, present 2, connected 2"},
    {"type1_plugged_slot_api_listing", 1, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kSlotApiListing, "slots 32, present 1", "slots 32, present 2"},
    {"type2_plugged_slot_api_listing", 2, HolderIpc::kOwn, Meeting::kPluggedMeanwhile, FirstCall::kSlotApiListing, "slots 32, present 1", "slots 32, present 2"},
    {"type1_start_slot_api_listing", 1, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kSlotApiListing, "slots 32, present 1", "slots 32, present 2"},
    {"type2_start_slot_api_listing", 2, HolderIpc::kOwn, Meeting::kAtStart, FirstCall::kSlotApiListing, "slots 32, present 1", "slots 32, present 2"},
    {"type1_shared_start_slot_listing", 1, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
    {"type2_shared_start_slot_listing", 2, HolderIpc::kShared, Meeting::kAtStart, FirstCall::kSlotListing, "slots 32, tokens 1", "slots 32, tokens 2"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(HeldBeforeItIsMet, FirstMeetingTest, ::testing::ValuesIn(kFirstMeetingRows),
                         [](const ::testing::TestParamInfo<FirstMeetingRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace skfclient
