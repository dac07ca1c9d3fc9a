// One program that uses the library's PKCS#11, SKF and Slot API client at
// once, each on a thread of its own, while its token is pulled and plugged
// back again and again. The program is a child of the test in an IPC folder
// of its own; its threads call the token in loops (C_GenerateRandom,
// SKF_GenRandom, XSlotGenRand), each taking its token again after a pull,
// beside the client's device monitor. In another row a thread stops and
// starts PKCS#11 over and over (C_Finalize, C_Initialize), and the SKF
// thread holds the token with SKF_LockDev and makes PKCS#11 calls under its
// lock. A watch in the program fails a call that stays unanswered for
// several seconds (two locks waiting on each other), and another program of
// the same folder must start and answer afterwards.
#include "client/skf_client.h"
#include "client/skf_cryptoki.h"
#include "kv_step_child.h"
#include "kv_under_tsan.h"

#include "kvslotclient.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skfclient {
namespace {

// A call unanswered this long waits for something that never comes.
constexpr int64_t kWatchMs = 8000;
// How long the program waits for its threads to answer, or to meet the pull.
constexpr int64_t kAwaitMs = 30000;
// How long the next program of the folder may take for all its calls.
constexpr int kNextProgramMs = 20000;
// SKF_LockDev's time: within it the lock claims the token.
constexpr ULONG kLockMs = 10000;
// How long the lock holder keeps the token: longer than C_Finalize waits
// for a hold (then the end of its login is left to the hold's end).
constexpr int64_t kHoldMs = 1000;
constexpr useconds_t kRoundUs = 50 * 1000;
constexpr useconds_t kBetweenHoldsUs = 30 * 1000;
// The label of the lock holder's private object.
constexpr char kObjectLabel[] = "pulls holder";
// The pause before each stop of PKCS#11, and before the start that follows.
constexpr useconds_t kStartedUs = 300 * 1000;
constexpr useconds_t kStoppedUs = 20 * 1000;
// A program that hangs ends by itself.
constexpr unsigned kProgramSeconds = 300;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One thread's calls: when its call under way began, and how many answered
// and failed.
struct Caller {
    explicit Caller(const char *n) : name(n) {}
    const char *name;
    std::atomic<int64_t> since{0};
    std::atomic<uint64_t> answered{0}, failed{0};

    template <typename Call> auto Timed(Call call)
    {
        since = NowMs();
        auto rc = call();
        since = 0;
        return rc;
    }
    void Count(bool ok) { ++(ok ? answered : failed); }
};

std::atomic<uint64_t> g_monitorEvents{0};

void OnDeviceEvent(uint32_t, uint32_t) { ++g_monitorEvents; }

// The program under the pulls, in the child: its threads and its watch.
class Program {
public:
    // With cycles, PKCS#11 is stopped and started again and again, and the
    // SKF thread makes PKCS#11 calls under SKF_LockDev.
    explicit Program(bool cycles) : cycles_(cycles) {}

    // Forks the next program of the folder first, while this one is still a
    // single thread without the library: it waits until Next() lets it go.
    std::string Start()
    {
        alarm(kProgramSeconds);
        if (!ForkNext())
            return "no next program";
        std::string missing;
        if (!library_.Load(&missing))
            return "no library:" + missing;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_.module, "C_GetFunctionList"));
        if (!getList || getList(&p11_) != CKR_OK || p11_->C_Initialize(nullptr) != CKR_OK)
            return "no PKCS#11";
        if (XSlotLibInit(SKF_CLIENT_LIBRARY, 1, OnDeviceEvent) != KV_OK)
            return "no Slot API client";
        if (cycles_) {
            const std::string failed = MakeObject();
            if (!failed.empty())
                return failed;
        }
        threads_.emplace_back([this] { Pkcs11Loop(); });
        if (cycles_) {
            threads_.emplace_back([this] { HolderLoop(); });
            threads_.emplace_back([this] { CycleLoop(); });
        } else {
            threads_.emplace_back([this] { SkfLoop(); });
        }
        threads_.emplace_back([this] { SlotLoop(); });
        threads_.emplace_back([this] { Watch(); });
        return "started";
    }

    // Until every thread had an answer (ok) or a failure (gone) since.
    std::string Await(bool answered)
    {
        uint64_t before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = Count(*callers_[i], answered);
        const int64_t until = NowMs() + kAwaitMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(hungMutex_);
                if (!hung_.empty())
                    return "hung: " + hung_;
            }
            bool all = true;
            for (int i = 0; i < 3; ++i)
                all = all && Count(*callers_[i], answered) != before[i];
            if (all)
                return answered ? "answered" : "gone";
            if (NowMs() > until) {
                std::string late = std::string("late: no ") + (answered ? "answer" : "failure") + " of";
                for (int i = 0; i < 3; ++i)
                    if (Count(*callers_[i], answered) == before[i])
                        late += std::string(" ") + callers_[i]->name;
                return late;
            }
            usleep(1000);
        }
    }

    // Lets the next program of the folder run its calls; what it answered, or
    // the call it still waited in when it was ended.
    std::string Next()
    {
        if (write(nextGo_, "g", 1) != 1)
            return "next program not reached";
        std::string last = "(nothing)", text;
        const int64_t until = NowMs() + kNextProgramMs;
        char buffer[256];
        for (;;) {
            const int64_t left = until - NowMs();
            pollfd p = {nextSays_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) != 1)
                break;
            const ssize_t got = read(nextSays_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, size_t(got));
            for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
                last = text.substr(0, end);
                if (last.compare(0, 5, "done ") == 0) {
                    waitpid(next_, nullptr, 0);
                    return last.substr(5);
                }
            }
        }
        kill(next_, SIGKILL);
        waitpid(next_, nullptr, 0);
        return "no answer, last began: " + last;
    }

    // Ends the threads and the program's use of the library.
    std::string End()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        XSlotLibFinal();
        const CK_RV rv = p11_->C_Finalize(nullptr);
        return "ended " + std::to_string(rv) + " events " + std::to_string(g_monitorEvents.load() > 0);
    }

private:
    static uint64_t Count(const Caller &c, bool answered) { return answered ? c.answered : c.failed; }

    void Pkcs11Loop()
    {
        CK_SESSION_HANDLE session = 0;
        while (!stop_) {
            // Beside the lock holder's session this thread opens none: a
            // handle of a session that went (a stop, a pull) may name another
            // session opened since, and the holder's must be its own.
            if (cycles_) {
                CK_SLOT_ID slot = 0;
                CK_ULONG count = 1;
                CK_TOKEN_INFO info;
                CK_RV rv = p11Caller_.Timed([&] { return p11_->C_GetSlotList(CK_TRUE, &slot, &count); });
                if (rv == CKR_OK && count == 1)
                    rv = p11Caller_.Timed([&] { return p11_->C_GetTokenInfo(slot, &info); });
                p11Caller_.Count(rv == CKR_OK && count == 1);
                if (rv != CKR_OK || count != 1)
                    usleep(2000);
                continue;
            }
            if (!session) {
                CK_SLOT_ID slot = 0;
                CK_ULONG count = 1;
                CK_RV rv = p11Caller_.Timed([&] { return p11_->C_GetSlotList(CK_TRUE, &slot, &count); });
                if (rv == CKR_OK && count == 1)
                    rv = p11Caller_.Timed([&] {
                        return p11_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
                    });
                if (rv != CKR_OK || count != 1) {
                    session = 0;
                    p11Caller_.Count(false);
                    usleep(2000);
                    continue;
                }
            }
            CK_BYTE random[16];
            const CK_RV rv =
                p11Caller_.Timed([&] { return p11_->C_GenerateRandom(session, random, sizeof random); });
            p11Caller_.Count(rv == CKR_OK);
            if (rv != CKR_OK) {
                p11_->C_CloseSession(session);
                session = 0;
            }
        }
    }

    void SkfLoop()
    {
        const SkfFunctions &f = library_.fn;
        DEVHANDLE dev = nullptr;
        while (!stop_) {
            if (!dev) {
                char names[256] = {};
                ULONG size = sizeof names;
                ULONG rc = skfCaller_.Timed([&] { return f.EnumDev(TRUE_, names, &size); });
                if (rc == SAR_OK && names[0])
                    rc = skfCaller_.Timed([&] { return f.ConnectDev(names, &dev); });
                if (rc != SAR_OK || !names[0]) {
                    dev = nullptr;
                    skfCaller_.Count(false);
                    usleep(2000);
                    continue;
                }
            }
            BYTE random[16];
            const ULONG rc = skfCaller_.Timed([&] { return f.GenRandom(dev, random, sizeof random); });
            skfCaller_.Count(rc == SAR_OK);
            if (rc != SAR_OK) {
                f.DisConnectDev(dev);
                dev = nullptr;
            }
        }
        if (dev)
            f.DisConnectDev(dev);
    }

    // Holds the token with SKF_LockDev, long enough for C_Finalize to give up
    // waiting for the hold and for C_Initialize to follow, and writes a
    // private object under it through PKCS#11 with a session it logged in on
    // (again after a stop or a pull). A login made in this start ends only
    // with its session: a write that answers that the user is not logged in
    // fails the program.
    void HolderLoop()
    {
        const SkfFunctions &f = library_.fn;
        DEVHANDLE dev = nullptr;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE object = 0;
        uint64_t loggedInAt = 0;
        while (!stop_) {
            if (!dev) {
                char names[256] = {};
                ULONG size = sizeof names;
                ULONG rc = skfCaller_.Timed([&] { return f.EnumDev(TRUE_, names, &size); });
                if (rc == SAR_OK && names[0])
                    rc = skfCaller_.Timed([&] { return f.ConnectDev(names, &dev); });
                if (rc != SAR_OK || !names[0]) {
                    dev = nullptr;
                    skfCaller_.Count(false);
                    usleep(2000);
                    continue;
                }
            }
            if (skfCaller_.Timed([&] { return f.LockDev(dev, kLockMs); }) != SAR_OK) {
                skfCaller_.Count(false);
                f.DisConnectDev(dev);
                dev = nullptr;
                continue;
            }
            bool written = false;
            for (const int64_t until = NowMs() + kHoldMs; !stop_ && NowMs() < until; usleep(kRoundUs)) {
                // A stop since the login took its session: the next start may
                // give its number to the session opened next.
                if (session && stopsBegun_.load() != loggedInAt)
                    session = 0;
                const bool fresh = session == 0;
                if (fresh)
                    loggedInAt = stopsBegun_.load();
                CK_RV rv = fresh ? LogIn(&session, &object) : CKR_OK;
                if (rv == CKR_OK)
                    rv = WriteKeepsLogin(session, object, !fresh, loggedInAt);
                written = written || rv == CKR_OK;
                if (rv != CKR_OK && session) {
                    if (stopsBegun_.load() == loggedInAt)
                        p11_->C_CloseSession(session);
                    session = 0;
                }
            }
            skfCaller_.Count(written);
            if (skfCaller_.Timed([&] { return f.UnlockDev(dev); }) != SAR_OK) {
                f.DisConnectDev(dev);
                dev = nullptr;
            }
            // What a stop left to the end of the hold is done by now: it
            // leaves the login made since alone.
            if (session && stopsBegun_.load() == loggedInAt)
                WriteKeepsLogin(session, object, true, loggedInAt);
            // The other threads take the token between two holds.
            usleep(kBetweenHoldsUs);
        }
        if (dev)
            f.DisConnectDev(dev);
    }

    // A write on the session; one that finds the login of this start gone
    // (kept: it wrote under it before, and no stop began since) fails the
    // program.
    CK_RV WriteKeepsLogin(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool kept, uint64_t loggedInAt)
    {
        const CK_RV rv = skfCaller_.Timed([&] { return Write(session, object); });
        if (rv == CKR_USER_NOT_LOGGED_IN && kept && stopsBegun_.load() == loggedInAt) {
            std::lock_guard<std::mutex> lock(hungMutex_);
            if (hung_.empty())
                hung_ = "the lock holder's login of this start ended: C_SetAttributeValue answered 257";
        }
        return rv;
    }

    // A session of the one token, logged in, and the private object.
    CK_RV LogIn(CK_SESSION_HANDLE *session, CK_OBJECT_HANDLE *object)
    {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_RV rv = skfCaller_.Timed([&] { return p11_->C_GetSlotList(CK_TRUE, &slot, &count); });
        if (rv == CKR_OK && count != 1)
            rv = CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_OK)
            rv = skfCaller_.Timed([&] {
                return p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           session);
            });
        if (rv == CKR_OK)
            rv = skfCaller_.Timed([&] {
                return p11_->C_Login(*session, CKU_USER,
                                     reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)),
                                     strlen(kUserPin));
            });
        if (rv == CKR_OK)
            rv = skfCaller_.Timed([&] { return FindObject(*session, object); });
        return rv;
    }

    CK_RV FindObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *object)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)},
                                 {CKA_LABEL, const_cast<char *>(kObjectLabel), strlen(kObjectLabel)}};
        CK_ULONG found = 0;
        CK_RV rv = p11_->C_FindObjectsInit(session, search, 2);
        if (rv == CKR_OK)
            rv = p11_->C_FindObjects(session, object, 1, &found);
        if (rv == CKR_OK)
            rv = p11_->C_FindObjectsFinal(session);
        return rv == CKR_OK && found != 1 ? CKR_OBJECT_HANDLE_INVALID : rv;
    }

    // A write of the private object, which the token refuses without the
    // login.
    CK_RV Write(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        CK_BYTE value[4] = {CK_BYTE(++writes_), 2, 3, 4};
        CK_ATTRIBUTE change[] = {{CKA_VALUE, value, sizeof value}};
        return p11_->C_SetAttributeValue(session, object, change, 1);
    }

    // The holder's private object, made once at the start.
    std::string MakeObject()
    {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE object = 0;
        CK_RV rv = LogIn(&session, &object);
        if (rv == CKR_OBJECT_HANDLE_INVALID) {
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_BYTE value[4] = {};
            CK_ATTRIBUTE made[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_LABEL, const_cast<char *>(kObjectLabel), strlen(kObjectLabel)},
                                   {CKA_VALUE, value, sizeof value}};
            rv = p11_->C_CreateObject(session, made, 5, &object);
        }
        if (session)
            p11_->C_CloseSession(session);
        return rv == CKR_OK ? "" : "no private object: " + std::to_string(rv);
    }

    // C_Finalize and C_Initialize, again and again.
    void CycleLoop()
    {
        while (!stop_) {
            usleep(kStartedUs);
            ++stopsBegun_;
            cycleCaller_.Timed([&] { return p11_->C_Finalize(nullptr); });
            usleep(kStoppedUs);
            if (cycleCaller_.Timed([&] { return p11_->C_Initialize(nullptr); }) != CKR_OK) {
                std::lock_guard<std::mutex> lock(hungMutex_);
                if (hung_.empty())
                    hung_ = "C_Initialize failed";
            }
        }
    }

    void SlotLoop()
    {
        while (!stop_) {
            uint32_t ids[32], count = 32;
            KvResult rc = slotCaller_.Timed([&] { return XSlotList(1, ids, &count); });
            if (rc == KV_OK && count == 1) {
                uint8_t random[16];
                rc = slotCaller_.Timed([&] { return XSlotGenRand(ids[0], random, sizeof random); });
            }
            slotCaller_.Count(rc == KV_OK && count == 1);
            if (rc != KV_OK || count != 1)
                usleep(2000);
        }
    }

    // Notes the first call unanswered for longer than the watch allows.
    void Watch()
    {
        while (!stop_) {
            const int64_t now = NowMs();
            for (const Caller *c : watched_) {
                const int64_t since = c->since;
                if (since == 0 || now - since <= kWatchMs)
                    continue;
                std::lock_guard<std::mutex> lock(hungMutex_);
                if (hung_.empty())
                    hung_ =
                        std::string(c->name) + " call unanswered for " + std::to_string(now - since) + " ms";
            }
            usleep(20 * 1000);
        }
    }

    bool ForkNext()
    {
        int go[2], says[2];
        if (pipe(go) != 0 || pipe(says) != 0)
            return false;
        next_ = fork();
        if (next_ < 0)
            return false;
        if (next_ == 0) {
            close(go[1]);
            close(says[0]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1)
                _exit(0);
            RunNext(says[1]);
        }
        close(go[0]);
        close(says[1]);
        nextGo_ = go[1];
        nextSays_ = says[0];
        return true;
    }

    // The next program: starts the library as any program of the folder
    // does, through PKCS#11 and SKF, and uses the token once through each.
    [[noreturn]] static void RunNext(int says)
    {
        auto say = [says](const std::string &line) {
            const std::string text = line + "\n";
            if (write(says, text.data(), text.size()) != ssize_t(text.size()))
                _exit(1);
        };
        Library library;
        std::string missing;
        say("load");
        if (!library.Load(&missing)) {
            say("done no library");
            _exit(1);
        }
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        CK_SLOT_ID slot = 0;
        say("C_Initialize, C_GetSlotList");
        CK_RV rv = StartCryptoki(library.module, &p11, &slot);
        CK_SESSION_HANDLE session = 0;
        say("C_OpenSession");
        if (rv == CKR_OK)
            rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        CK_BYTE random[16];
        say("C_GenerateRandom");
        if (rv == CKR_OK)
            rv = p11->C_GenerateRandom(session, random, sizeof random);
        const SkfFunctions &f = library.fn;
        char names[256] = {};
        ULONG size = sizeof names;
        say("SKF_EnumDev");
        ULONG rc = f.EnumDev(TRUE_, names, &size);
        DEVHANDLE dev = nullptr;
        say("SKF_ConnectDev");
        if (rc == SAR_OK)
            rc = names[0] ? f.ConnectDev(names, &dev) : SAR_FAIL;
        say("SKF_GenRandom");
        if (rc == SAR_OK)
            rc = f.GenRandom(dev, random, sizeof random);
        say("done PKCS#11 " + std::to_string(rv) + " SKF " + std::to_string(rc));
        _exit(0);
    }

    Library library_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    const bool cycles_;
    std::atomic<uint64_t> stopsBegun_{0};
    uint8_t writes_ = 0;
    Caller p11Caller_{"PKCS#11"}, skfCaller_{"SKF"}, slotCaller_{"Slot API"},
        cycleCaller_{"PKCS#11 stop and start"};
    const Caller *callers_[3] = {&p11Caller_, &skfCaller_, &slotCaller_};
    const Caller *watched_[4] = {&p11Caller_, &skfCaller_, &slotCaller_, &cycleCaller_};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex hungMutex_;
    std::string hung_;
    pid_t next_ = -1;
    int nextGo_ = -1, nextSays_ = -1;
};

struct PullRow {
    const char *name;
    int tokenType;
    bool cycles; // PKCS#11 stopped and started, PKCS#11 calls under SKF_LockDev
};

class PulledProgramTest : public SkfClientTest, public ::testing::WithParamInterface<PullRow> {};

// Pulls in a row: each comes once every thread answered again after the
// last, so that the pull meets their calls under way and their rescans.
constexpr int kPulls = 40;

TEST_P(PulledProgramTest, AnswersThroughPullsAndSoDoesTheNextProgramOfItsFolder)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    const uint32_t id = GetParam().tokenType == 1 ? CreateType1() : CreateType2();
    Plug(id);
    Program *program = nullptr;
    enum Step { kStart, kAnswered, kGone, kNext, kEnd };
    const bool cycles = GetParam().cycles;
    kvtest::StepChild child({[&program, cycles] {
                                 program = new Program(cycles);
                                 return program->Start();
                             },
                             [&program] { return program->Await(true); },
                             [&program] { return program->Await(false); },
                             [&program] { return program->Next(); }, [&program] { return program->End(); }},
                            true);
    ASSERT_TRUE(child.Started()) << "no IPC folder of its own";
    ASSERT_EQ("started", child.Run(kStart));
    const auto began = std::chrono::steady_clock::now();
    std::string failure;
    int pulls = 0;
    for (; pulls < kPulls; ++pulls) {
        std::string answer = child.Run(kAnswered);
        if (answer != "answered") {
            failure = answer;
            break;
        }
        Ok("unplug id=" + std::to_string(id));
        answer = child.Run(kGone);
        Ok("plug id=" + std::to_string(id));
        if (answer != "gone") {
            failure = answer;
            break;
        }
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    printf("%d pulls in %lld ms%s%s\n", pulls, (long long)tookMs, failure.empty() ? "" : ": ",
           failure.c_str());
    EXPECT_EQ("", failure) << "at pull " << pulls + 1 << " after " << tookMs << " ms";
    if (failure.empty())
        EXPECT_EQ("answered", child.Run(kAnswered));
    EXPECT_EQ("PKCS#11 0 SKF 0", child.Run(kNext)) << "the next program of the folder";
    if (failure.empty())
        EXPECT_EQ("ended 0 events 1", child.Run(kEnd));
    else
        kill(child.Pid(), SIGKILL);
}

const PullRow kPullRows[] = {
    {"type1", 1, false},
    {"type2", 2, false},
    {"type1_stops_and_lock_holder", 1, true},
    {"type2_stops_and_lock_holder", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Pulls, PulledProgramTest, ::testing::ValuesIn(kPullRows),
                         [](const ::testing::TestParamInfo<PullRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace skfclient
