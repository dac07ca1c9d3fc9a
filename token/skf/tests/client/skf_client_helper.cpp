// A second application process for the client tests, with the same own
// GM/T 0016 declarations. Modes:
//   hold NAME     connects NAME and locks it with SKF_LockDev; prints
//                 "locked", runs one call of its own and starts a thread whose
//                 call must wait for the lock; unlocks when a line arrives on
//                 standard input and reports what the thread saw.
//   hold-own-ipc NAME
//                 as hold, in IPC and shared-memory namespaces of its own: it
//                 shares only the token with other programs.
//   hold-first    as hold, with the first device listed; prints "device
//                 NAME" first.
//   hold-last     as hold-first, with the last device listed.
//   cycles N NAME [skf|p11|skf+p11]
//                 loads and unloads the library N times, each time started
//                 through the interfaces named (the device connected through
//                 SKF; C_Initialize), and reports whether it stayed mapped.
//   list          lists the devices once (prints "listed NAME...").
//   exit-holding NAME
//                 starts the waiting thread of exit-waiting (prints
//                 "waiting"), connects NAME and locks it with SKF_LockDev
//                 (prints "locked"); when a line arrives (the token was
//                 pulled), waits until the thread's rescan waits for the
//                 token, prints "exiting" and calls exit(0) with the lock
//                 held; then as exit-waiting.
//   exit-other-holding NAME exit|unload waiter|alone
//                 connects NAME; a thread of its own locks it with
//                 SKF_LockDev and then waits for ever (prints "locked");
//                 with waiter, starts the waiting thread of exit-waiting
//                 first (prints "waiting"). When a line arrives (the token
//                 was pulled or not), waits until the waiting thread sleeps
//                 inside its call (after "go lock-wait", until its rescan
//                 waits for the token), prints "exiting" and calls exit(0), or
//                 unloads the library (the waiting thread then calls no
//                 more), prints "unloaded" and returns 0 from main when
//                 the next line arrives.
//   exit-busy NAME ROW
//                 sets up the row's threads on NAME, prints "ready" once they
//                 are inside their calls and, when a line arrives, prints
//                 "exiting" and calls exit(0) ("ended" once the library's exit
//                 handlers have run). Rows: signers (two threads sign
//                 with an SM2 key), writers (two threads write a file), holder
//                 (a thread holds the token through SKF_LockDev and goes on
//                 calling), p11-after and p11-before (a thread holds the token
//                 through SKF_LockDev and sleeps, another waits for it in
//                 C_GenerateRandom; C_Initialize after or before the first SKF
//                 call), waiter and p11-waiter (print "connected" and, when a
//                 line arrives (another process holds the token), start a
//                 thread that waits without limit in SKF_LockDev, or in
//                 C_GenerateRandom with only PKCS#11 started), p11-lost (as
//                 p11-waiter, the test makes the token's answers lost instead of
//                 holding it), skf-lost (as p11-lost, the thread calls
//                 SKF_GenRandom with only SKF started), claim-waiter (as
//                 skf-lost, while a program of its own IPC holds the token),
//                 login-after and login-before (a thread calls
//                 C_Login without a PIN, which waits for the dialog server's
//                 answer; C_Initialize after or before the first SKF call),
//                 first-call (a thread
//                 makes the process's first SKF call, and exit(0) follows as
//                 soon as it waits in a system call inside: no "ready", no
//                 line), first-call-at-once (as first-call, exit(0) follows
//                 at once).
//   exit-changing NAME skf-write|skf-write-long|skf-write-locked|p11-create
//                 makes the old state of the row's change (a whole file
//                 written through SKF, by a thread that holds the token
//                 through SKF_LockDev with skf-write-locked, or a data object
//                 created through PKCS#11, each of several card writes) and
//                 prints "ready";
//                 at "go" a thread makes the change ("done RC" when it
//                 returns); at "exit" prints "exiting", calls exit(0), prints
//                 "ending" once the exit waits in the library's end and
//                 "ended" once the exit handlers have run; at "end" returns
//                 from main once the change has returned.
//   read-back NAME skf-write|skf-write-long|p11-create
//                 prints what the card holds for the row's change: "content
//                 new|old|mixed", or "objects N" and each one's content.
//   fork-end NAME skf|skf+p11 exit|start-exit|unload-exit|unload-_exit
//                 starts the library (NAME connected; with p11 C_Initialize
//                 and two sessions, one of them searching), forks a
//                 child that ends as named, prints "child STATUS" and "after
//                 RC", the answer of a call on the connection after.
//   fork-busy NAME p11|skf+p11|lockdev|dialog|skf-write|grandchild
//                 starts the library (PKCS#11 with a session on NAME's slot;
//                 with skf NAME connected too), prints "started" and, when a
//                 line arrives, keeps calls under way on other threads: one
//                 calls C_GenerateRandom in a loop, with skf+p11 (and
//                 grandchild) another SKF_GenRandom, with lockdev another
//                 holds NAME through SKF_LockDev and calls SKF_GenRandom in a
//                 loop while the first waits for it; dialog is skf+p11 with a
//                 third thread in a signature that asks for the PIN,
//                 skf-write is skf+p11 writing a file through SKF instead.
//                 Prints "busy" once they are inside, and at the next line
//                 forks a child and prints "forked". Once its threads have
//                 ended, prints the child's steps (see ForkedChildSteps: with
//                 dialog it signs through the dialog too, with skf-write
//                 writes a file, with
//                 grandchild forks a child that does the same) and "child
//                 STATUS" (137: it did not end within its time and was
//                 killed).
//   fork-loop NAME N
//                 forks N children in turn while threads make calls of every
//                 kind (see ForkInALoop).
//   exit-waiting MS
//                 starts a thread that waits for device events and calls
//                 again 1 ms after every failure; once its first call has
//                 returned (the library has started), prints "waiting" and
//                 calls exit(0) after MS milliseconds; once the library's
//                 tear-down has run, prints "after-tear-down" and the answer
//                 the thread's calls then get.
// While a hold mode holds, the line "list" lists the devices (prints
// "listed NAME..."); the line "go list" unlocks and then lists.
#include "kv_own_ipc.h"
#include "kv_thread_syscall.h"
#include "skf_gmt0016.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace gmt;

namespace {

bool Bind(void *module, SkfFunctions *fn)
{
    bool all = true;
#define GMT_SKF_BIND(name, params)                                                \
    fn->name = reinterpret_cast<decltype(fn->name)>(dlsym(module, "SKF_" #name)); \
    all = all && fn->name;
    GMT_SKF_CALLED(GMT_SKF_BIND)
    GMT_SKF_CALLED_CRYPTO(GMT_SKF_BIND)
#undef GMT_SKF_BIND
    return all;
}

bool LibraryMapped()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return true;
    char line[1024];
    bool found = false;
    const char *base = strrchr(SKF_CLIENT_LIBRARY, '/');
    while (!found && fgets(line, sizeof(line), maps))
        found = strstr(line, base ? base + 1 : SKF_CLIENT_LIBRARY) != nullptr;
    fclose(maps);
    return found;
}

// The names SKF_EnumDev gives, in its order; its result in *rc.
std::vector<std::string> ListNames(const SkfFunctions &fn, ULONG *rc)
{
    char names[16 * 32 + 1] = {};
    ULONG size = sizeof(names) - 1;
    *rc = fn.EnumDev(TRUE_, names, &size);
    std::vector<std::string> list;
    for (const char *at = names; *rc == SAR_OK && *at && at < names + sizeof(names) - 1; at += strlen(at) + 1)
        list.push_back(at);
    return list;
}

// "listed" and the names SKF_EnumDev gives, or the failure.
void PrintList(const SkfFunctions &fn)
{
    ULONG rc = 0;
    std::string line = "listed";
    for (const std::string &name : ListNames(fn, &rc))
        line += " " + name;
    if (rc != SAR_OK)
        printf("enum %08X\n", rc);
    else
        printf("%s\n", line.c_str());
}

int Hold(const SkfFunctions &fn, std::string name)
{
    DEVHANDLE dev = nullptr;
    ULONG rc = fn.ConnectDev(&name[0], &dev);
    if (rc != SAR_OK) {
        printf("connect %08X\n", rc);
        return 1;
    }
    rc = fn.LockDev(dev, 0xFFFFFFFF);
    printf("locked %08X\n", rc);
    DEVINFO info;
    printf("own-call %08X\n", fn.GetDevInfo(dev, &info));
    fflush(stdout);
    std::atomic<bool> threadDone{false};
    std::thread other([&]() {
        DEVINFO mine;
        fn.GetDevInfo(dev, &mine);
        threadDone = true;
    });
    char line[64];
    for (;;) {
        if (!fgets(line, sizeof(line), stdin))
            line[0] = '\0';
        if (strcmp(line, "list\n") != 0)
            break;
        PrintList(fn);
    }
    bool doneBeforeUnlock = threadDone.load();
    fn.UnlockDev(dev);
    other.join();
    printf("thread-before-unlock %d\n", doneBeforeUnlock ? 1 : 0);
    printf("unlocked\n");
    if (strcmp(line, "go list\n") == 0)
        PrintList(fn);
    fn.DisConnectDev(dev);
    return 0;
}

// The few PKCS#11 v2.20 declarations the exit rows and the cycles call.
typedef unsigned long CK_ULONG;
typedef CK_ULONG CK_RV;
constexpr CK_ULONG kCkfSerialSession = 4;
constexpr CK_ULONG kCkfRwSession = 2;
constexpr CK_ULONG kCkuUser = 1;
struct CkAttribute {
    CK_ULONG type;
    void *value;
    CK_ULONG length;
};
constexpr CK_ULONG kCkaClass = 0, kCkaToken = 1, kCkaPrivate = 2, kCkaLabel = 3, kCkaValue = 0x11;
constexpr CK_ULONG kCkoData = 0;

struct Cryptoki {
    CK_RV (*Initialize)(void *);
    CK_RV (*OpenSession)(CK_ULONG, CK_ULONG, void *, void *, CK_ULONG *);
    CK_RV (*GenerateRandom)(CK_ULONG, unsigned char *, CK_ULONG);
    CK_RV (*CreateObject)(CK_ULONG, CkAttribute *, CK_ULONG, CK_ULONG *);
    CK_RV (*DestroyObject)(CK_ULONG, CK_ULONG);
    CK_RV (*GetAttributeValue)(CK_ULONG, CK_ULONG, CkAttribute *, CK_ULONG);
    CK_RV (*FindObjectsInit)(CK_ULONG, CkAttribute *, CK_ULONG);
    CK_RV (*FindObjects)(CK_ULONG, CK_ULONG *, CK_ULONG, CK_ULONG *);
    CK_RV (*FindObjectsFinal)(CK_ULONG);
    CK_RV (*Login)(CK_ULONG, CK_ULONG, unsigned char *, CK_ULONG);
    CK_RV (*GetSlotList)(unsigned char, CK_ULONG *, CK_ULONG *);
    CK_RV (*Finalize)(void *);
};

bool BindCryptoki(void *module, Cryptoki *ck)
{
    bool all = true;
    auto bind = [module, &all](auto *place, const char *name) {
        *place = reinterpret_cast<std::remove_pointer_t<decltype(place)>>(dlsym(module, name));
        all = all && *place;
    };
    bind(&ck->Initialize, "C_Initialize");
    bind(&ck->OpenSession, "C_OpenSession");
    bind(&ck->GenerateRandom, "C_GenerateRandom");
    bind(&ck->CreateObject, "C_CreateObject");
    bind(&ck->DestroyObject, "C_DestroyObject");
    bind(&ck->GetAttributeValue, "C_GetAttributeValue");
    bind(&ck->FindObjectsInit, "C_FindObjectsInit");
    bind(&ck->FindObjects, "C_FindObjects");
    bind(&ck->FindObjectsFinal, "C_FindObjectsFinal");
    bind(&ck->Login, "C_Login");
    bind(&ck->GetSlotList, "C_GetSlotList");
    bind(&ck->Finalize, "C_Finalize");
    return all;
}

// Loads and unloads the library count times, each time started through the
// interfaces named (skf: with the device connected; p11: C_Initialize only,
// without C_Finalize; skf+p11: both), and reports whether it stayed mapped.
int Cycles(int count, std::string name, const std::string &interfaces)
{
    const bool skf = interfaces.find("skf") != std::string::npos;
    const bool p11 = interfaces.find("p11") != std::string::npos;
    for (int i = 0; i < count; ++i) {
        void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        SkfFunctions fn = {};
        Cryptoki ck = {};
        if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck)) {
            printf("bind failed\n");
            return 1;
        }
        ULONG size = 0;
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        ULONG rc = p11 ? ULONG(ck.Initialize(nullptr)) : SAR_OK;
        if (skf && rc == SAR_OK)
            rc = fn.EnumDev(TRUE_, nullptr, &size);
        if (skf && rc == SAR_OK)
            rc = fn.ConnectDev(&name[0], &dev);
        if (skf && rc == SAR_OK)
            rc = fn.GetDevInfo(dev, &info);
        if (rc != SAR_OK) {
            printf("cycle %d %08X\n", i, rc);
            return 1;
        }
        // The connection stays: the unload tears the registry down.
        dlclose(module);
        printf("cycle %d mapped-after-unload %d\n", i, LibraryMapped() ? 1 : 0);
    }
    return 0;
}

// The waiting thread of the exit modes: its id and the last answer it got.
SkfFunctions g_waitFunctions = {};
std::atomic<ULONG> g_lastWaitAnswer{SAR_OK};
std::atomic<bool> g_waitAnswered{false};
std::atomic<pid_t> g_waiterTid{0};

// An exit handler registered before the library is loaded: it runs after the
// library's own tear-down, while the waiting thread goes on calling.
void ReportAfterTearDown()
{
    for (int i = 0; i < 5000; ++i) {
        ULONG last = g_lastWaitAnswer.load();
        if (last != SAR_OK && last != SAR_NOT_EVENTERR)
            break;
        usleep(1000);
    }
    printf("after-tear-down %08X\n", g_lastWaitAnswer.load());
    fflush(stdout);
}

// An exit handler registered before the library is loaded: it runs once the
// library's own exit handlers (its tear-down) have run.
void PrintEnded()
{
    printf("ended\n");
    fflush(stdout);
}

// Set before the library is unloaded: the waiting thread calls no more.
std::atomic<bool> g_stopWaiting{false};
// The waiting thread's calls begun and ended.
std::atomic<uint64_t> g_waitsStarted{0};
std::atomic<uint64_t> g_waitsEnded{0};

// Loads the library and starts the thread that waits for device events and
// calls again 1 ms after every failure; waits until its first call has
// returned (the library has started) and prints "waiting". With report,
// the answer the thread gets after the library's tear-down is printed at
// the exit.
void *StartWaiter(bool report = true)
{
    if (report)
        atexit(ReportAfterTearDown);
    void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!module || !Bind(module, &g_waitFunctions))
        return nullptr;
    std::thread([] {
        g_waiterTid.store(pid_t(syscall(SYS_gettid)));
        while (!g_stopWaiting.load()) {
            char name[32];
            ULONG len = sizeof(name), event = 0;
            g_waitsStarted.fetch_add(1);
            ULONG rc = g_waitFunctions.WaitForDevEvent(name, &len, &event);
            g_waitsEnded.fetch_add(1);
            g_lastWaitAnswer.store(rc);
            g_waitAnswered.store(true);
            if (rc != SAR_OK)
                usleep(1000);
        }
    }).detach();
    for (int i = 0; i < 60000 && !g_waitAnswered.load(); ++i)
        usleep(1000);
    printf(g_waitAnswered.load() ? "waiting\n" : "no-answer\n");
    return module;
}

int ExitWhileWaiting(int ms)
{
    if (!StartWaiter())
        return 2;
    usleep(useconds_t(ms) * 1000);
    exit(0);
}

using kvtest::ThreadSyscall;

// Whether the thread comes to rest in a lock wait (100 looks in a row within
// a minute): the event wait's rescan waiting for a token this process holds.
bool WaitsForALock(pid_t tid)
{
    int inARow = 0;
    for (int i = 0; i < 60000 && inARow < 100; ++i) {
        inARow = ThreadSyscall(tid) == SYS_futex ? inARow + 1 : 0;
        usleep(1000);
    }
    return inARow == 100;
}

// Whether the waiting thread is seen (within a minute) asleep inside a call
// of the event wait: between its count of calls begun and ended it makes no
// system call of its own.
bool SleepsInsideTheWait(pid_t tid)
{
    for (int i = 0; i < 60000; ++i) {
        const uint64_t started = g_waitsStarted.load(), ended = g_waitsEnded.load();
        const long call = ThreadSyscall(tid);
        const bool asleep = call == SYS_futex || call == SYS_clock_nanosleep || call == SYS_nanosleep;
        if (asleep && started == ended + 1 && g_waitsStarted.load() == started &&
            g_waitsEnded.load() == ended)
            return true;
        usleep(1000);
    }
    return false;
}

int ExitWhileAnotherThreadHolds(std::string name, bool unload, bool waiter)
{
    if (!unload)
        atexit(PrintEnded);
    void *module = waiter ? StartWaiter(false) : dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!module || (!waiter && !Bind(module, &g_waitFunctions)))
        return 2;
    const SkfFunctions &fn = g_waitFunctions;
    DEVHANDLE dev = nullptr;
    ULONG rc = fn.ConnectDev(&name[0], &dev);
    int locked[2], never[2];
    if (pipe(locked) != 0 || pipe(never) != 0)
        return 2;
    // The holder: it locks the token and waits for a byte nobody sends.
    std::thread([&fn, dev, rc, locked, never] {
        const ULONG lockRc = rc == SAR_OK ? fn.LockDev(dev, 1000) : rc;
        if (write(locked[1], &lockRc, sizeof(lockRc)) != sizeof(lockRc))
            return;
        char byte;
        while (read(never[0], &byte, 1) < 0) {
        }
    }).detach();
    ULONG lockRc = 0;
    if (read(locked[0], &lockRc, sizeof(lockRc)) != sizeof(lockRc))
        return 2;
    printf("locked %08X\n", lockRc);
    char line[64];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    g_stopWaiting.store(unload);
    // The waiting thread is inside its call when the library goes: the
    // tear-down ends it, and it calls no more once the library is unloaded.
    // With "go lock-wait" its rescan waits for the pulled token.
    const bool lockWait = strcmp(line, "go lock-wait\n") == 0;
    if (waiter && !(lockWait ? WaitsForALock(g_waiterTid.load()) : SleepsInsideTheWait(g_waiterTid.load()))) {
        printf("waiter-not-waiting\n");
        return 1;
    }
    printf("exiting\n");
    if (!unload)
        exit(0);
    dlclose(module);
    printf("unloaded\n");
    return fgets(line, sizeof(line), stdin) ? 0 : 1;
}

// The calls a thread of the exit rows began and ended.
struct CallCount {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> ended{0};
    std::atomic<pid_t> tid{0};
};

// Runs call for ever on a thread of its own, counting.
void Loop(CallCount *count, std::function<void()> call)
{
    std::thread([count, call] {
        count->tid.store(pid_t(syscall(SYS_gettid)));
        for (;;) {
            count->started.fetch_add(1);
            call();
            count->ended.fetch_add(1);
        }
    }).detach();
}

// Whether the thread has ended a call within a minute.
bool Calls(const CallCount &count)
{
    for (int i = 0; i < 60000 && count.ended.load() == 0; ++i)
        usleep(1000);
    return count.ended.load() != 0;
}

// Whether the thread is seen (within a minute) waiting inside one call: 20
// looks in a wait of the system while that call has not ended.
bool WaitsInside(const CallCount &count)
{
    int looks = 0;
    for (int i = 0; i < 60000 && looks < 20; ++i) {
        const uint64_t ended = count.ended.load();
        const long call = ThreadSyscall(count.tid.load());
        const bool waits = call == SYS_futex || call == SYS_fcntl || call == SYS_clock_nanosleep ||
                           call == SYS_nanosleep || call == SYS_poll || call == SYS_ppoll ||
                           call == SYS_semtimedop;
        const bool inside = count.started.load() == ended + 1 && count.ended.load() == ended;
        looks = inside ? looks + (waits ? 1 : 0) : 0;
        usleep(1000);
    }
    return looks == 20;
}

// A thread that locks the token through SKF_LockDev and then sleeps for ever;
// the answer of the lock.
ULONG HoldAndSleep(const SkfFunctions &fn, DEVHANDLE dev)
{
    int locked[2];
    if (pipe(locked) != 0)
        return SAR_FAIL;
    std::thread([&fn, dev, locked] {
        const ULONG rc = fn.LockDev(dev, 1000);
        if (write(locked[1], &rc, sizeof(rc)) != sizeof(rc))
            return;
        pause();
    }).detach();
    ULONG rc = SAR_FAIL;
    if (read(locked[0], &rc, sizeof(rc)) != sizeof(rc))
        return SAR_FAIL;
    return rc;
}

int ExitWhileBusy(std::string name, const std::string &row)
{
    atexit(PrintEnded);
    void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    static SkfFunctions fn = {};
    static Cryptoki ck = {};
    if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck))
        return 2;
    static CallCount first, second;
    if (row == "first-call" || row == "first-call-at-once") {
        // The exit comes once the thread is seen waiting in a system call,
        // which it makes only inside the library's start, or at once.
        Loop(&first, [] {
            ULONG size = 0;
            fn.EnumDev(TRUE_, nullptr, &size);
            pause();
        });
        for (int i = 0; row == "first-call" && i < 10000000 &&
                        (first.tid.load() == 0 || ThreadSyscall(first.tid.load()) < 0);
             ++i) {
        }
        printf("exiting\n");
        exit(0);
    }
    const bool p11Before = row == "p11-before" || row == "login-before";
    if (p11Before && ck.Initialize(nullptr) != 0)
        return 3;
    ULONG size = 0;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    ULONG tries = 0;
    char appName[] = "KorvAppPlexoraV2", pin[] = "User1234", cntName[] = "exit", file[] = "exit";
    if (fn.EnumDev(TRUE_, nullptr, &size) != SAR_OK || fn.ConnectDev(&name[0], &dev) != SAR_OK)
        return 3;
    static DEVHANDLE device = dev;
    bool ready = false;
    if (row == "signers" || row == "writers") {
        ECCPUBLICKEYBLOB pub;
        if (fn.OpenApplication(dev, appName, &app) != SAR_OK ||
            fn.VerifyPIN(app, USER_TYPE, pin, &tries) != SAR_OK)
            return 3;
        const bool signers = row == "signers";
        if (signers && (fn.CreateContainer(app, cntName, &cnt) != SAR_OK ||
                        fn.GenECCKeyPair(cnt, SGD_SM2_1, &pub) != SAR_OK))
            return 3;
        if (!signers && fn.CreateFile(app, file, 600, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK)
            return 3;
        static HANDLE target = signers ? HANDLE(cnt) : HANDLE(app);
        for (CallCount *count : {&first, &second})
            Loop(count, signers ? std::function<void()>([] {
                     BYTE digest[32] = {1, 2, 3};
                     ECCSIGNATUREBLOB sig;
                     fn.ECCSignData(target, digest, sizeof(digest), &sig);
                 })
                                : std::function<void()>([] {
                                      static char fileName[] = "exit";
                                      BYTE data[600] = {7};
                                      fn.WriteFile(target, fileName, 0, data, sizeof(data));
                                  }));
        ready = Calls(first) && Calls(second);
    } else if (row == "holder") {
        // Its first call takes the lock, the others ask for information.
        Loop(&first, [] {
            DEVINFO info;
            if (first.started.load() == 1)
                fn.LockDev(device, 1000);
            else
                fn.GetDevInfo(device, &info);
        });
        ready = Calls(first);
    } else if (row == "p11-after" || row == "p11-before") {
        static CK_ULONG session = 0;
        if ((!p11Before && ck.Initialize(nullptr) != 0) ||
            ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16), kCkfSerialSession, nullptr, nullptr,
                           &session) != 0 ||
            HoldAndSleep(fn, dev) != SAR_OK)
            return 3;
        Loop(&first, [] {
            unsigned char random[8];
            ck.GenerateRandom(session, random, sizeof(random));
        });
        ready = WaitsInside(first);
    } else if (row == "login-after" || p11Before) {
        // The first call logs in without a PIN: it waits for the answer of
        // the PIN dialog, which the dialog server holds back.
        static CK_ULONG session = 0;
        if ((!p11Before && ck.Initialize(nullptr) != 0) ||
            ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16), kCkfSerialSession, nullptr, nullptr,
                           &session) != 0)
            return 3;
        Loop(&first, [] {
            if (first.started.load() == 1)
                ck.Login(session, kCkuUser, nullptr, 0);
            else
                pause();
        });
        ready = WaitsInside(first);
    } else if (row == "waiter" || row == "p11-waiter" || row == "p11-lost" || row == "skf-lost" ||
               row == "claim-waiter") {
        static CK_ULONG session = 0;
        const bool p11 = row == "p11-waiter" || row == "p11-lost";
        if (p11 && (ck.Initialize(nullptr) != 0 ||
                    ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16), kCkfSerialSession, nullptr,
                                   nullptr, &session) != 0))
            return 3;
        // Another process takes the token once this one has it attached.
        printf("connected\n");
        char line[64];
        if (!fgets(line, sizeof(line), stdin))
            return 1;
        if (p11)
            Loop(&first, [] {
                unsigned char random[8];
                ck.GenerateRandom(session, random, sizeof(random));
            });
        else if (row == "skf-lost" || row == "claim-waiter")
            Loop(&first, [] {
                BYTE random[8];
                fn.GenRandom(device, random, sizeof(random));
            });
        else
            Loop(&first, [] { fn.LockDev(device, 0xFFFFFFFF); });
        ready = WaitsInside(first);
    }
    if (!ready)
        return 4;
    printf("ready\n");
    char line[64];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    printf("exiting\n");
    exit(0);
}

// Starts the library through the interfaces named (skf: with NAME connected;
// skf+p11: C_Initialize as well, and two sessions on NAME's slot, one that
// searched the token's objects and one searching them), then forks a child
// that ends as end says: exit (exit(0)), start-exit (C_Initialize, then
// exit(0)), unload-exit (unloads the library, then exit(0)) or unload-_exit
// (unloads it, then _exit(0)). Prints the child's status ("child 0": ended
// with 0, which the sanitizers turn into a failure when they report
// anything) and the answer of a call on the connection after it.
int ForkAndEnd(std::string name, const std::string &interfaces, const std::string &end)
{
    void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    SkfFunctions fn = {};
    Cryptoki ck = {};
    if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck))
        return 2;
    DEVHANDLE dev = nullptr;
    ULONG size = 0;
    if (fn.EnumDev(TRUE_, nullptr, &size) != SAR_OK || fn.ConnectDev(&name[0], &dev) != SAR_OK)
        return 3;
    if (interfaces.find("p11") != std::string::npos) {
        const CK_ULONG slot = strtoul(name.c_str() + 7, nullptr, 16);
        CK_ULONG first = 0, second = 0, found = 0, count = 0;
        if (ck.Initialize(nullptr) != 0 ||
            ck.OpenSession(slot, kCkfSerialSession, nullptr, nullptr, &first) != 0 ||
            ck.OpenSession(slot, kCkfSerialSession, nullptr, nullptr, &second) != 0 ||
            ck.FindObjectsInit(first, nullptr, 0) != 0 || ck.FindObjects(first, &found, 1, &count) != 0 ||
            ck.FindObjectsFinal(first) != 0 || ck.FindObjectsInit(second, nullptr, 0) != 0)
            return 3;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (end == "start-exit")
            exit(ck.Initialize(nullptr) == 0 ? 0 : 5);
        if (end != "exit")
            dlclose(module);
        if (end == "unload-_exit")
            _exit(0);
        exit(0);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 4;
    printf("child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    DEVINFO info;
    printf("after %08X\n", fn.GetDevInfo(dev, &info));
    fn.DisConnectDev(dev);
    return 0;
}

// How long a child of fork-busy may take for its steps, on a loaded machine.
constexpr auto kForkedChildBound = std::chrono::seconds(30);

// The files of the fork modes, which anyone may write: the parent's writing
// threads write one, its children the other. The signing key's container.
char g_forkFile[] = "forkw", g_forkChildFile[] = "forkc", g_forkContainer[] = "forks";
constexpr ULONG kForkFileSize = 600;
char g_forkApp[] = "KorvAppPlexoraV2", g_forkPin[] = "User1234";

// What a forked child does besides starting PKCS#11 afresh.
struct ChildSteps {
    bool skf = false;        // its SKF handle from the parent, a connection of its own
    bool sign = false;       // a signature that asks for the PIN: the dialog answers it
    bool write = false;      // its file written and read back through its own connection
    bool grandchild = false; // forks a child of its own, which does the same steps
};

// The application opened with the user's PIN, the files made when they are
// not there yet.
ULONG OpenForkFiles(const SkfFunctions &fn, DEVHANDLE dev, HAPPLICATION *app)
{
    ULONG tries = 0;
    ULONG rc = fn.OpenApplication(dev, g_forkApp, app);
    if (rc == SAR_OK)
        rc = fn.VerifyPIN(*app, USER_TYPE, g_forkPin, &tries);
    for (char *file : {g_forkFile, g_forkChildFile})
        if (rc == SAR_OK)
            fn.CreateFile(*app, file, kForkFileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
    return rc;
}

// Writes the file whole with value and reads it back: SAR_FAIL when it reads
// otherwise.
ULONG WriteForkFile(const SkfFunctions &fn, HAPPLICATION app, char *file, BYTE value)
{
    std::vector<BYTE> data(kForkFileSize, value), read(kForkFileSize);
    ULONG rc = fn.WriteFile(app, file, 0, data.data(), kForkFileSize), length = kForkFileSize;
    if (rc == SAR_OK)
        rc = fn.ReadFile(app, file, 0, kForkFileSize, read.data(), &length);
    return rc == SAR_OK && read != data ? SAR_FAIL : rc;
}

// The signing key's container, with a new SM2 key pair.
ULONG MakeForkKey(const SkfFunctions &fn, HAPPLICATION app, HCONTAINER *cnt)
{
    ECCPUBLICKEYBLOB pub;
    ULONG rc = fn.CreateContainer(app, g_forkContainer, cnt);
    return rc == SAR_OK ? fn.GenECCKeyPair(*cnt, SGD_SM2_1, &pub) : rc;
}

// A signature that asks for the user's PIN: the PIN is forgotten first.
ULONG SignAskingThePin(const SkfFunctions &fn, HAPPLICATION app, HCONTAINER cnt)
{
    ULONG tries = 0;
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB signature;
    const ULONG rc = fn.VerifyPIN(app, USER_TYPE, nullptr, &tries);
    return rc == SAR_OK ? fn.ECCSignData(cnt, digest, sizeof(digest), &signature) : rc;
}

int ReapForkedChild(pid_t child);

// The steps of a child forked while its parent's threads were inside calls,
// one line each into fd, each after prefix: "inherited RC" (SKF_GenRandom on
// the parent's connection, with skf), "start RV" (C_Initialize,
// C_GetSlotList and C_OpenSession), "random RV" (C_GenerateRandom), "skf RC"
// (SKF_EnumDev, SKF_ConnectDev and SKF_GenRandom afresh), "sign RC", "write
// RC", "grandchild STATUS" after the grandchild's own lines, "end RV"
// (C_Finalize). It ends by _exit: its copies of what the parent's threads
// were using stay unfreed.
[[noreturn]] void ForkedChildSteps(const SkfFunctions &fn, const Cryptoki &ck, DEVHANDLE inherited,
                                   const ChildSteps &steps, int fd, const std::string &prefix = "")
{
    auto say = [fd, &prefix](const char *what, unsigned long rc) {
        char line[64];
        const int n = snprintf(line, sizeof(line), "%s%s %08lX\n", prefix.c_str(), what, rc);
        if (write(fd, line, size_t(n)) != n)
            _exit(6);
    };
    BYTE random[8];
    if (steps.skf)
        say("inherited", fn.GenRandom(inherited, random, sizeof(random)));
    CK_ULONG slot = 0, count = 1, session = 0;
    CK_RV rv = ck.Initialize(nullptr);
    if (rv == 0)
        rv = ck.GetSlotList(1, &slot, &count);
    if (rv == 0 && count != 1)
        rv = 0xE0; // CKR_TOKEN_NOT_PRESENT
    if (rv == 0)
        rv = ck.OpenSession(slot, kCkfSerialSession, nullptr, nullptr, &session);
    say("start", rv);
    say("random", rv == 0 ? ck.GenerateRandom(session, random, sizeof(random)) : rv);
    if (steps.skf) {
        ULONG rc = 0;
        std::vector<std::string> names = ListNames(fn, &rc);
        if (rc == SAR_OK && names.empty())
            rc = SAR_FAIL;
        DEVHANDLE dev = nullptr;
        if (rc == SAR_OK)
            rc = fn.ConnectDev(&names[0][0], &dev);
        if (rc == SAR_OK)
            rc = fn.GenRandom(dev, random, sizeof(random));
        say("skf", rc);
        HAPPLICATION app = nullptr;
        if (rc == SAR_OK && (steps.sign || steps.write))
            rc = OpenForkFiles(fn, dev, &app);
        if (steps.sign) {
            HCONTAINER cnt = nullptr;
            ULONG signed_ = rc == SAR_OK ? fn.OpenContainer(app, g_forkContainer, &cnt) : rc;
            say("sign", signed_ == SAR_OK ? SignAskingThePin(fn, app, cnt) : signed_);
            if (cnt)
                fn.CloseContainer(cnt);
        }
        if (steps.write)
            say("write", rc == SAR_OK ? WriteForkFile(fn, app, g_forkChildFile, 'c') : rc);
        if (app)
            fn.CloseApplication(app);
        if (dev)
            fn.DisConnectDev(dev);
    }
    if (steps.grandchild) {
        const pid_t grandchild = fork();
        if (grandchild == 0)
            ForkedChildSteps(fn, ck, inherited, ChildSteps{steps.skf, steps.sign, steps.write, false}, fd,
                             prefix + "grandchild ");
        say("grandchild", grandchild < 0 ? -1 : ReapForkedChild(grandchild));
    }
    say("end", ck.Finalize(nullptr));
    _exit(0);
}

// The status ReapForkedChild gives a child stopped inside the address
// sanitizer's runtime.
constexpr int kStoppedInTheSanitizer = 250;

// Whether the stopped child waits inside the address sanitizer's runtime:
// every look at it finds it running or in a system call made from the
// runtime's own code, and at least one finds the latter. The runtime of this
// compiler takes no hold of its allocator around a fork, so a child forked
// while another thread was inside it may stop at its first allocation, which
// is none of the library's doing; glibc's allocator, in the builds without
// the sanitizers, is safe across fork. A child stopped in the library's code
// or in the C library's waits is never taken for this.
bool StopsInsideTheSanitizer(pid_t child)
{
    std::vector<std::pair<unsigned long, unsigned long>> runtime;
    FILE *maps = fopen(("/proc/" + std::to_string(child) + "/maps").c_str(), "r");
    if (!maps)
        return false;
    char line[1024];
    while (fgets(line, sizeof(line), maps)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        if (strstr(line, "libclang_rt.asan") && sscanf(line, "%lx-%lx %7s", &from, &to, perms) == 3 &&
            perms[2] == 'x')
            runtime.emplace_back(from, to);
    }
    fclose(maps);
    int inside = 0;
    for (int look = 0; look < 50 && !runtime.empty(); ++look, usleep(2000)) {
        FILE *call = fopen(("/proc/" + std::to_string(child) + "/syscall").c_str(), "r");
        if (!call || !fgets(line, sizeof(line), call)) {
            if (call)
                fclose(call);
            return false;
        }
        fclose(call);
        if (strncmp(line, "running", 7) == 0)
            continue;
        // The number, six arguments, the stack pointer and the program counter.
        const char *pc = strrchr(line, ' ');
        const unsigned long at = pc ? strtoul(pc + 1, nullptr, 16) : 0;
        if (std::none_of(runtime.begin(), runtime.end(),
                         [at](const std::pair<unsigned long, unsigned long> &r) {
                             return at >= r.first && at < r.second;
                         }))
            return false;
        ++inside;
    }
    return inside > 0;
}

// Waits for the child within kForkedChildBound, killing it after; its status
// (kStoppedInTheSanitizer when it stopped inside the sanitizer's runtime).
int ReapForkedChild(pid_t child)
{
    const auto until = std::chrono::steady_clock::now() + kForkedChildBound;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        usleep(10000);
    bool sanitizer = false;
    if (ended == 0) {
        sanitizer = StopsInsideTheSanitizer(child);
        kill(child, SIGKILL);
        ended = waitpid(child, &status, 0);
    }
    if (ended != child)
        return -1;
    if (sanitizer)
        return kStoppedInTheSanitizer;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child forked to do the steps: its id and the end of its lines' pipe.
struct ForkedChild {
    pid_t pid = -1;
    int lines = -1;
};

ForkedChild ForkChild(const SkfFunctions &fn, const Cryptoki &ck, DEVHANDLE inherited,
                      const ChildSteps &steps)
{
    int results[2];
    // Not inherited by what the child starts (a dialog server), so that the
    // read ends with the child.
    if (pipe2(results, O_CLOEXEC) != 0)
        return {};
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        ForkedChildSteps(fn, ck, inherited, steps, results[1]);
    }
    close(results[1]);
    if (child < 0)
        close(results[0]);
    return {child, child < 0 ? -1 : results[0]};
}

// Waits for the child: its lines, then "child STATUS" (137: it did not end
// within its time and was killed).
std::string ChildsLines(const ForkedChild &child)
{
    if (child.pid < 0)
        return "child fork\n";
    const int status = ReapForkedChild(child.pid);
    std::string lines;
    char text[512];
    for (ssize_t n; (n = read(child.lines, text, sizeof(text))) > 0;)
        lines.append(text, size_t(n));
    close(child.lines);
    return lines + "child " + (status == kStoppedInTheSanitizer ? "sanitizer" : std::to_string(status)) +
           "\n";
}

int ForkWhileBusy(std::string name, const std::string &row)
{
    const bool skf = row != "p11", lockdev = row == "lockdev", dialog = row == "dialog",
               writer = row == "skf-write";
    const ChildSteps steps{skf, dialog, writer, row == "grandchild"};
    void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    SkfFunctions fn = {};
    Cryptoki ck = {};
    if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck))
        return 2;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    ULONG size = 0;
    if (skf && (fn.EnumDev(TRUE_, nullptr, &size) != SAR_OK || fn.ConnectDev(&name[0], &dev) != SAR_OK))
        return 3;
    if ((writer || dialog) && OpenForkFiles(fn, dev, &app) != SAR_OK)
        return 3;
    if (dialog && MakeForkKey(fn, app, &cnt) != SAR_OK)
        return 3;
    CK_ULONG session = 0;
    if (ck.Initialize(nullptr) != 0 || ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16),
                                                      kCkfSerialSession, nullptr, nullptr, &session) != 0)
        return 3;
    printf("started\n");
    char line[64];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    std::atomic<bool> stop{false}, locked{false};
    std::atomic<int> inside{0};
    std::vector<std::thread> threads;
    if (skf)
        threads.emplace_back([&] {
            if (lockdev && fn.LockDev(dev, 0xFFFFFFFF) != SAR_OK)
                return;
            locked = true;
            ++inside;
            BYTE random[8];
            while (!stop.load())
                if (writer)
                    WriteForkFile(fn, app, g_forkFile, 'p');
                else
                    fn.GenRandom(dev, random, sizeof(random));
            if (lockdev)
                fn.UnlockDev(dev);
        });
    threads.emplace_back([&] {
        while (skf && !locked.load())
            usleep(1000);
        ++inside;
        unsigned char random[8];
        while (!stop.load())
            ck.GenerateRandom(session, random, sizeof(random));
    });
    // The PIN dialog, whose answer the dialog server holds back until after
    // the fork.
    if (dialog)
        threads.emplace_back([&] {
            ++inside;
            SignAskingThePin(fn, app, cnt);
        });
    while (inside.load() != int(threads.size()))
        usleep(1000);
    printf("busy\n");
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    const ForkedChild child = ForkChild(fn, ck, dev, steps);
    printf("forked\n");
    fflush(stdout);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    printf("%s", ChildsLines(child).c_str());
    ck.Finalize(nullptr);
    if (cnt)
        fn.CloseContainer(cnt);
    if (app)
        fn.CloseApplication(app);
    if (dev)
        fn.DisConnectDev(dev);
    return 0;
}

// Forks count children one after another while threads make calls of every
// kind without pause: C_GenerateRandom, SKF calls that list, describe and
// connect the token, writes and reads of a file through SKF, and signatures
// that ask for the PIN through the dialog (the test's dialog server answers
// them); a child is forked after a short wait of its own, so each comes at
// another moment of those calls. Each child starts afresh, signs through the
// dialog and writes a file (see ForkedChildSteps). Prints one line per
// child, "fork N" and its lines joined by commas, then "done".
int ForkInALoop(std::string name, int count)
{
    void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    SkfFunctions fn = {};
    Cryptoki ck = {};
    if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck))
        return 2;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    ULONG size = 0;
    CK_ULONG session = 0;
    if (fn.EnumDev(TRUE_, nullptr, &size) != SAR_OK || fn.ConnectDev(&name[0], &dev) != SAR_OK ||
        OpenForkFiles(fn, dev, &app) != SAR_OK || MakeForkKey(fn, app, &cnt) != SAR_OK ||
        ck.Initialize(nullptr) != 0 ||
        ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16), kCkfSerialSession, nullptr, nullptr,
                       &session) != 0)
        return 3;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    const std::function<void()> kinds[] = {
        [&] {
            unsigned char random[64];
            ck.GenerateRandom(session, random, sizeof(random));
        },
        [&] {
            ULONG rc = 0;
            const std::vector<std::string> names = ListNames(fn, &rc);
            DEVINFO info;
            BYTE random[32];
            fn.GetDevInfo(dev, &info);
            fn.GenRandom(dev, random, sizeof(random));
            DEVHANDLE other = nullptr;
            if (!names.empty() && fn.ConnectDev(const_cast<char *>(names[0].c_str()), &other) == SAR_OK)
                fn.DisConnectDev(other);
        },
        [&] { WriteForkFile(fn, app, g_forkFile, 'p'); },
        [&] { SignAskingThePin(fn, app, cnt); },
    };
    std::vector<std::thread> threads;
    for (const std::function<void()> &call : kinds)
        threads.emplace_back([&stop, &calls, call] {
            while (!stop.load()) {
                call();
                ++calls;
            }
        });
    srand(unsigned(getpid()));
    for (int i = 0; i < count; ++i) {
        const uint64_t before = calls.load();
        while (calls.load() < before + 4)
            usleep(1000);
        usleep(useconds_t(rand() % 20000));
        std::string lines = ChildsLines(ForkChild(fn, ck, dev, ChildSteps{true, true, true, false}));
        std::replace(lines.begin(), lines.end(), '\n', ',');
        printf("fork %d %s\n", i, lines.c_str());
        fflush(stdout);
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    printf("done\n");
    ck.Finalize(nullptr);
    fn.CloseContainer(cnt);
    fn.CloseApplication(app);
    fn.DisConnectDev(dev);
    return 0;
}

// The change of the writing modes: a whole file of kChangeSize bytes
// (kLongChangeSize with skf-write-long) written through SKF, or a public data object of kChangeSize bytes
// created through PKCS#11, each of several card writes; the old content is all 'O', the new all 'N'.
constexpr ULONG kChangeSize = 4000;
// The file of skf-write-long, whose write takes the card many pieces.
constexpr ULONG kLongChangeSize = 30000;
constexpr CK_ULONG kObjectSize = 3000;
char g_changeName[] = "exitw";

// "new", "old" or "mixed" for what was read back.
const char *ContentOf(const std::vector<unsigned char> &read, size_t size)
{
    if (read.size() != size)
        return "mixed";
    if (std::all_of(read.begin(), read.end(), [](unsigned char c) { return c == 'N'; }))
        return "new";
    if (std::all_of(read.begin(), read.end(), [](unsigned char c) { return c == 'O'; }))
        return "old";
    return "mixed";
}

// The library started for the row on NAME: skf-write has the application
// open (the user's PIN verified) with the file there, p11-create an open
// read-write session on NAME's slot.
struct ChangeTarget {
    SkfFunctions fn = {};
    Cryptoki ck = {};
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    CK_ULONG session = 0;
    ULONG fileSize = kChangeSize;

    bool Open(std::string name, const std::string &row)
    {
        if (row == "skf-write-long")
            fileSize = kLongChangeSize;
        void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!module || !Bind(module, &fn) || !BindCryptoki(module, &ck))
            return false;
        if (row == "p11-create")
            return ck.Initialize(nullptr) == 0 &&
                   ck.OpenSession(strtoul(name.c_str() + 7, nullptr, 16), kCkfSerialSession | kCkfRwSession,
                                  nullptr, nullptr, &session) == 0;
        char appName[] = "KorvAppPlexoraV2", pin[] = "User1234";
        ULONG size = 0, tries = 0;
        if (fn.EnumDev(TRUE_, nullptr, &size) != SAR_OK || fn.ConnectDev(&name[0], &dev) != SAR_OK ||
            fn.OpenApplication(dev, appName, &app) != SAR_OK ||
            fn.VerifyPIN(app, USER_TYPE, pin, &tries) != SAR_OK)
            return false;
        fn.CreateFile(app, g_changeName, fileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
        return true;
    }
    // The objects labelled with the change's name.
    std::vector<CK_ULONG> Objects()
    {
        CkAttribute label = {kCkaLabel, g_changeName, CK_ULONG(strlen(g_changeName))};
        std::vector<CK_ULONG> found(16);
        CK_ULONG n = 0;
        if (ck.FindObjectsInit(session, &label, 1) != 0)
            return {};
        ck.FindObjects(session, found.data(), found.size(), &n);
        ck.FindObjectsFinal(session);
        found.resize(n);
        return found;
    }
    // The change itself, with content ('O' or 'N').
    ULONG Write(char content)
    {
        if (session == 0) {
            std::vector<BYTE> data(fileSize, BYTE(content));
            return fn.WriteFile(app, g_changeName, 0, data.data(), fileSize);
        }
        std::vector<char> value(kObjectSize, content);
        CK_ULONG dataClass = kCkoData, object = 0;
        unsigned char yes = 1, no = 0;
        CkAttribute t[] = {{kCkaClass, &dataClass, sizeof(dataClass)},
                           {kCkaToken, &yes, 1},
                           {kCkaPrivate, &no, 1},
                           {kCkaLabel, g_changeName, CK_ULONG(strlen(g_changeName))},
                           {kCkaValue, value.data(), kObjectSize}};
        return ULONG(ck.CreateObject(session, t, 5, &object));
    }
    // The old state: the file all 'O', or no object of the name.
    bool Reset()
    {
        if (session == 0)
            return Write('O') == SAR_OK;
        for (CK_ULONG object : Objects())
            if (ck.DestroyObject(session, object) != 0)
                return false;
        return Objects().empty();
    }
    // What the card holds: "content new|old|mixed", or "objects N" and each
    // object's content.
    std::string ReadBack()
    {
        if (session == 0) {
            std::vector<unsigned char> read(fileSize);
            ULONG length = fileSize;
            const ULONG rc = fn.ReadFile(app, g_changeName, 0, fileSize, read.data(), &length);
            read.resize(rc == SAR_OK ? length : 0);
            return std::string("content ") + ContentOf(read, fileSize);
        }
        const std::vector<CK_ULONG> objects = Objects();
        std::string text = "objects " + std::to_string(objects.size());
        for (CK_ULONG object : objects) {
            CkAttribute value = {kCkaValue, nullptr, 0};
            std::vector<unsigned char> read;
            if (ck.GetAttributeValue(session, object, &value, 1) == 0) {
                read.resize(value.length);
                value.value = read.data();
                if (ck.GetAttributeValue(session, object, &value, 1) != 0)
                    read.clear();
            }
            text += std::string(" ") + ContentOf(read, kObjectSize);
        }
        return text;
    }
};

// Whether the thread is seen resting (within a minute) in a wait of the
// system: 3 looks in a row.
bool Rests(pid_t tid)
{
    int inARow = 0;
    for (int i = 0; i < 60000 && inARow < 3; ++i) {
        const long call = ThreadSyscall(tid);
        const bool waits = call == SYS_futex || call == SYS_clock_nanosleep || call == SYS_nanosleep;
        inARow = waits ? inARow + 1 : 0;
        usleep(1000);
    }
    return inARow == 3;
}

// The row's change in flight at exit(): prints "ready" with the old state
// made; at "go" a thread starts the change (new content) and prints "done
// RC" when it returns; at "exit" prints "exiting" and calls exit(0), and
// prints "ending" once the exit rests in the library's wait for calls under
// way (the library's end has begun), and "ended" once its exit handlers have
// run; at "end" waits for the change and returns from main.
int ExitWhileChanging(std::string name, const std::string &row)
{
    atexit(PrintEnded);
    static ChangeTarget target;
    if (!target.Open(name, row) || !target.Reset())
        return 3;
    // The writer: with skf-write-locked it holds the token through
    // SKF_LockDev from before "ready" to its end.
    static std::atomic<int> stage{0};
    static const bool locked = row == "skf-write-locked";
    std::thread([] {
        const ULONG lockRc = locked ? target.fn.LockDev(target.dev, 1000) : SAR_OK;
        stage.store(lockRc == SAR_OK ? 1 : -1);
        while (stage.load() == 1)
            usleep(1000);
        printf("done %08lX\n", static_cast<unsigned long>(target.Write('N')));
        stage.store(3);
    }).detach();
    while (stage.load() == 0)
        usleep(1000);
    if (stage.load() < 0)
        return 3;
    printf("ready\n");
    char line[64];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    stage.store(2);
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    if (strcmp(line, "end\n") == 0) {
        while (stage.load() != 3)
            usleep(1000);
        if (locked)
            target.fn.UnlockDev(target.dev);
        return 0;
    }
    static std::atomic<bool> exiting{false};
    std::thread([] {
        while (!exiting.load())
            usleep(1000);
        if (Rests(getpid()))
            printf("ending\n");
    }).detach();
    printf("exiting\n");
    exiting.store(true);
    exit(0);
}

// What the card holds for the row's change, read by a program started afresh.
int ReadBackChange(std::string name, const std::string &row)
{
    ChangeTarget target;
    if (!target.Open(name, row))
        return 3;
    printf("%s\n", target.ReadBack().c_str());
    return 0;
}

int ExitWhileHoldingPulled(std::string name)
{
    if (!StartWaiter())
        return 2;
    DEVHANDLE dev = nullptr;
    ULONG rc = g_waitFunctions.ConnectDev(&name[0], &dev);
    if (rc == SAR_OK)
        rc = g_waitFunctions.LockDev(dev, 1000);
    printf("locked %08X\n", rc);
    char line[64];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    printf(WaitsForALock(g_waiterTid.load()) ? "exiting\n" : "waiter-not-waiting\n");
    exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool first = argc == 2 && strcmp(argv[1], "hold-first") == 0;
    bool last = argc == 2 && strcmp(argv[1], "hold-last") == 0;
    const bool ownIpc = argc == 3 && strcmp(argv[1], "hold-own-ipc") == 0;
    if (ownIpc && !kvtest::EnterOwnIpc()) {
        printf("no-own-ipc\n");
        return 5;
    }
    if (first || last || ownIpc || (argc == 3 && strcmp(argv[1], "hold") == 0)) {
        void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        SkfFunctions fn = {};
        if (!module || !Bind(module, &fn))
            return 2;
        ULONG rc = 0;
        const std::vector<std::string> names = ListNames(fn, &rc);
        if ((first || last) && (rc != SAR_OK || names.empty())) {
            printf("enum %08X\n", rc);
            return 1;
        }
        std::string name = first ? names.front() : last ? names.back() : argv[2];
        if (first || last)
            printf("device %s\n", name.c_str());
        int result = Hold(fn, name);
        dlclose(module);
        return result;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "cycles") == 0)
        return Cycles(atoi(argv[2]), argv[3], argc == 5 ? argv[4] : "skf");
    if (argc == 3 && strcmp(argv[1], "exit-holding") == 0)
        return ExitWhileHoldingPulled(argv[2]);
    if (argc == 5 && strcmp(argv[1], "exit-other-holding") == 0)
        return ExitWhileAnotherThreadHolds(argv[2], strcmp(argv[3], "unload") == 0,
                                           strcmp(argv[4], "waiter") == 0);
    if (argc == 4 && strcmp(argv[1], "exit-changing") == 0)
        return ExitWhileChanging(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "read-back") == 0)
        return ReadBackChange(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "fork-end") == 0)
        return ForkAndEnd(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "fork-busy") == 0)
        return ForkWhileBusy(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "fork-loop") == 0)
        return ForkInALoop(argv[2], atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "exit-busy") == 0)
        return ExitWhileBusy(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "exit-waiting") == 0)
        return ExitWhileWaiting(atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        void *module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        SkfFunctions fn = {};
        if (!module || !Bind(module, &fn))
            return 2;
        PrintList(fn);
        dlclose(module);
        return 0;
    }
    fprintf(
        stderr,
        "usage: %s hold NAME | hold-own-ipc NAME | hold-first | hold-last | cycles N NAME [skf|p11|skf+p11] | list | exit-waiting MS | "
        "exit-holding NAME | exit-other-holding NAME exit|unload waiter|alone | exit-busy NAME ROW | "
        "fork-end NAME skf|skf+p11 exit|start-exit|unload-exit|unload-_exit | fork-busy NAME ROW | fork-loop NAME N\n",
        argv[0]);
    return 2;
}
