// C_Finalize of a program logged in through PKCS#11 while SKF keeps the
// library started, and while another of its threads holds the token with
// SKF_LockDev. The stop ends within a second and the lock stays held; the
// login ends as the close of its last session would end it, and the
// application it opened is closed: at once without the lock, else when the
// lock ends, at SKF_UnlockDev or at the library's end when the program exits
// holding it. A login the lock holder makes after C_Initialize, before the
// lock ends, is not the stopped one's: it stays. On a type-2 card the login's
// end clears the card's verified state, which the test reads on the card
// itself. The program is a child of the test in an IPC folder of its own.
#include "client/skf_client.h"
#include "client/skf_cryptoki.h"
#include "client/skf_worker.h"
#include "kv_step_child.h"
#include "kv_under_tsan.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace skfclient {
namespace {

// How long the test waits for C_Finalize: a stop ends within a second.
constexpr auto kStopWatch = std::chrono::seconds(5);
constexpr auto kStopBound = std::chrono::milliseconds(1000);
// A program that hangs ends by itself.
constexpr unsigned kProgramSeconds = 120;
// How long the program's exit may take.
constexpr int kExitMs = 20000;
// SKF_LockDev's time: within it the lock claims the token against every
// other program.
constexpr ULONG kLockMs = 10000;

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// The program: logged in through PKCS#11, its holder thread in SKF_LockDev.
class Program {
public:
    // With lock, a thread of its own holds the token with SKF_LockDev.
    std::string Start(bool lock)
    {
        alarm(kProgramSeconds);
        std::string missing;
        if (!library_.Load(&missing))
            return "no library:" + missing;
        CK_RV rv = StartCryptoki(library_.module, &p11_, &slot_);
        CK_SESSION_HANDLE session = 0;
        if (rv == CKR_OK)
            rv = p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK)
            rv = LogIn(session);
        if (rv != CKR_OK)
            return "PKCS#11 " + std::to_string(rv);
        const SkfFunctions &f = library_.fn;
        char names[256] = {};
        ULONG size = sizeof names;
        ULONG rc = f.EnumDev(TRUE_, names, &size);
        if (rc == SAR_OK)
            rc = f.ConnectDev(names, &dev_);
        if (rc != SAR_OK)
            return "SKF " + std::to_string(rc);
        if (!lock)
            return "connected";
        return OnHolder([this] { return "locked " + std::to_string(library_.fn.LockDev(dev_, kLockMs)); });
    }

    // C_Finalize on a thread of its own, watched: its answer and time, or
    // that it had not returned.
    std::string Finalize()
    {
        const auto start = std::chrono::steady_clock::now();
        finalized_ = std::async(std::launch::async, [this] { return p11_->C_Finalize(nullptr); });
        if (finalized_.wait_for(kStopWatch) != std::future_status::ready)
            return "no answer after " + std::to_string(MsSince(start)) + " ms";
        const int64_t ms = MsSince(start);
        return "finalized " + std::to_string(finalized_.get()) +
               (ms < kStopBound.count() ? " in time" : " late");
    }

    // C_Initialize again; the holder, under its lock, logs in on a session
    // of its own and stores a private object.
    std::string Restart()
    {
        const CK_RV rv = StartCryptoki(library_.module, &p11_, &slot_);
        if (rv != CKR_OK)
            return "C_Initialize " + std::to_string(rv);
        return OnHolder([this] {
            CK_RV opened =
                p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
            if (opened != CKR_OK)
                return "C_OpenSession " + std::to_string(opened);
            return "restarted, login " + std::to_string(LogIn(session_)) + ", private " +
                   std::to_string(CreatePrivateObject());
        });
    }

    // The holder's SKF_UnlockDev; then a C_Finalize that waited.
    std::string Unlock()
    {
        std::string text =
            OnHolder([this] { return "unlocked " + std::to_string(library_.fn.UnlockDev(dev_)); });
        if (finalized_.valid())
            text += finalized_.wait_for(kStopWatch) == std::future_status::ready
                        ? ", then finalized " + std::to_string(finalized_.get())
                        : ", finalize still waits";
        return text;
    }

    // The restarted session's state and a private object, once the lock ended.
    std::string LoggedIn()
    {
        CK_SESSION_INFO info = {};
        const CK_RV rv = p11_->C_GetSessionInfo(session_, &info);
        if (rv != CKR_OK)
            return "C_GetSessionInfo " + std::to_string(rv);
        return "state " + std::to_string(info.state) + ", private " + std::to_string(CreatePrivateObject());
    }

    // The program's end with the lock held: its exit handlers run.
    [[noreturn]] void Exit() { exit(0); }

private:
    std::string OnHolder(std::function<std::string()> task)
    {
        return AnswerWithin(holder_.Post(std::move(task)), "the holder", kStopWatch);
    }

    CK_RV LogIn(CK_SESSION_HANDLE session)
    {
        return p11_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)),
                             strlen(kUserPin));
    }

    CK_RV CreatePrivateObject()
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "kept login";
        CK_BYTE value[] = {1, 2, 3, 4};
        CK_ATTRIBUTE object[] = {
            {CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_TOKEN, &yes, sizeof(yes)},
            {CKA_PRIVATE, &yes, sizeof(yes)},           {CKA_LABEL, label, sizeof(label) - 1},
            {CKA_VALUE, value, sizeof(value)},
        };
        CK_OBJECT_HANDLE handle = 0;
        return p11_->C_CreateObject(session_, object, 5, &handle);
    }

    Library library_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    DEVHANDLE dev_ = nullptr;
    Worker holder_;
    std::future<CK_RV> finalized_;
};

// The lock beside C_Finalize and how it ends: unlocked, unlocked after
// C_Initialize and a login under it, or held at the program's exit.
enum class Lock { kNone, kUnlocked, kRestartedAndLoggedIn, kHeldAtExit };

struct FinalizeRow {
    const char *name;
    int tokenType;
    Lock lock;
};

class FinalizeBesideLockTest : public SkfClientTest, public ::testing::WithParamInterface<FinalizeRow> {
protected:
    // The card's verified state of the PKCS#11 application (type 2).
    std::string UserVerified(uint32_t id)
    {
        for (const std::string &line : Card(id, std::string("app-info name=") + kType2App))
            if (line.compare(0, 8, "user_ok=") == 0)
                return line;
        return "(no app-info)";
    }
    // Whether another program (this test's own library, another IPC
    // folder) can lock the token within a short time.
    ULONG OtherProgramLocks(const std::string &name)
    {
        DEVHANDLE dev = Connect(name);
        ULONG rc = F().LockDev(dev, 300);
        if (rc == SAR_OK)
            F().UnlockDev(dev);
        F().DisConnectDev(dev);
        return rc;
    }
};

TEST_P(FinalizeBesideLockTest, EndsWithinASecondAndTheLoginEndsWithTheLock)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const FinalizeRow row = GetParam();
    const bool type2 = row.tokenType == 2, locked = row.lock != Lock::kNone;
    const uint32_t id = type2 ? CreateType2() : CreateType1();
    Plug(id);
    const std::vector<std::string> names = DeviceNames();
    ASSERT_EQ(1u, names.size());
    Program *program = nullptr;
    enum Step { kStart, kFinalize, kRestart, kUnlock, kLoggedIn, kExit };
    kvtest::StepChild child(
        {[&program, locked] {
             program = new Program();
             return program->Start(locked);
         },
         [&program] { return program->Finalize(); }, [&program] { return program->Restart(); },
         [&program] { return program->Unlock(); }, [&program] { return program->LoggedIn(); },
         [&program]() -> std::string { program->Exit(); }},
        true);
    ASSERT_TRUE(child.Started()) << "no IPC folder of its own";
    ASSERT_EQ(locked ? "locked 0" : "connected", child.Run(kStart));
    if (type2)
        ASSERT_EQ("user_ok=1", UserVerified(id));

    EXPECT_EQ("finalized 0 in time", child.Run(kFinalize));
    // A lock stays the program's, and so does the card's verified state
    // until the lock's end.
    EXPECT_EQ(locked ? SAR_TIMEOUTERR : SAR_OK, OtherProgramLocks(names[0]));
    if (type2)
        EXPECT_EQ(locked ? "user_ok=1" : "user_ok=0", UserVerified(id))
            << (locked ? "ended under another thread's lock" : "the login outlived C_Finalize");

    const bool relogged = row.lock == Lock::kRestartedAndLoggedIn;
    if (relogged)
        EXPECT_EQ("restarted, login 0, private 0", child.Run(kRestart));
    if (row.lock == Lock::kUnlocked || relogged) {
        EXPECT_EQ("unlocked 0", child.Run(kUnlock));
    } else if (row.lock == Lock::kHeldAtExit) {
        child.Send(kExit);
        int status = -1;
        for (auto start = std::chrono::steady_clock::now();
             waitpid(child.Pid(), &status, WNOHANG) == 0 && MsSince(start) < kExitMs;)
            usleep(10000);
        if (waitpid(child.Pid(), &status, WNOHANG) == 0) {
            ADD_FAILURE() << "the program's exit did not end";
            kill(child.Pid(), SIGKILL);
        }
    }
    if (relogged) {
        EXPECT_EQ("state 3, private 0", child.Run(kLoggedIn)) << "the stop ended the login made after it";
        if (type2)
            EXPECT_EQ("user_ok=1", UserVerified(id)) << "the stop ended the login made after it";
    } else if (type2) {
        EXPECT_EQ("user_ok=0", UserVerified(id)) << "the login outlived the lock's end";
    }
    EXPECT_EQ(SAR_OK, OtherProgramLocks(names[0]));
}

const FinalizeRow kFinalizeRows[] = {
    {"type1_unlocked", 1, Lock::kUnlocked},
    {"type1_held_at_exit", 1, Lock::kHeldAtExit},
    {"type2_no_lock", 2, Lock::kNone},
    {"type2_unlocked", 2, Lock::kUnlocked},
    {"type1_restarted_logged_in", 1, Lock::kRestartedAndLoggedIn},
    {"type2_restarted_logged_in", 2, Lock::kRestartedAndLoggedIn},
    {"type2_held_at_exit", 2, Lock::kHeldAtExit},
};

INSTANTIATE_TEST_SUITE_P(BesideALock, FinalizeBesideLockTest, ::testing::ValuesIn(kFinalizeRows),
                         [](const ::testing::TestParamInfo<FinalizeRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace skfclient
