// The exclusive device lock across processes, raw commands, and the
// library's start and tear-down as other processes and unloads see them.
#include "client/skf_client.h"
#include "client/skf_helper_child.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace skfclient {
namespace {

// Runs its function when the scope ends, also when an assertion left it early.
struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
};

// A signal from the test to a thread it started; given at most once.
struct Cue {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool given = false;
    void Give()
    {
        if (!given)
            promise.set_value();
        given = true;
    }
};

// Whatever fails, the other process ends (unless this process's holder was
// already told to let go) and this process's holder is told to list and let
// go, before the futures that wait for them are waited for.
AtEnd EndAndLetGo(Helper &other, Cue &listCue, Cue &letGoCue)
{
    return AtEnd{[&other, &listCue, &letGoCue] {
        if (!letGoCue.given)
            other.Kill();
        listCue.Give();
        letGoCue.Give();
    }};
}

class SkfLocking : public SkfClientTest {};

TEST_F(SkfLocking, LockDevHoldsTheTokenAgainstOtherProcesses)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    DEVHANDLE dev = Connect(UpperName(1));
    Helper holder({"hold", UpperName(1)});
    ASSERT_EQ("locked 00000000", holder.Line());
    EXPECT_EQ("own-call 00000000", holder.Line()) << "the holder's own calls run";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SAR_TIMEOUTERR, F().LockDev(dev, 100));
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 90);
    EXPECT_LT(waited.count(), 5000);

    holder.Send("go\n");
    EXPECT_EQ("thread-before-unlock 0", holder.Line())
        << "another thread of the holder ran while it held the token";
    EXPECT_EQ("unlocked", holder.Line());
    EXPECT_EQ(0, holder.Exit());

    // Free again: this process takes it, and its own calls still run.
    ASSERT_EQ(SAR_OK, F().LockDev(dev, 1000));
    DEVINFO info;
    EXPECT_EQ(SAR_OK, F().GetDevInfo(dev, &info));
    EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().UnlockDev(nullptr));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// A token plugged after this process last listed, held by another process:
// the list that meets it tries it only for the rescan's short bound and
// answers without it, as does a list of another thread meanwhile, and the
// token cannot be connected. Once the holder lets go, the next list attaches
// it, and its arrival is delivered once.
TEST_F(SkfLocking, ATokenHeldByAnotherProcessIsListedOnceItsHolderLetsGo)
{
    constexpr auto kBound = std::chrono::seconds(60);
    TakeEvents();
    uint32_t t2 = CreateType2();
    Ok("plug id=" + std::to_string(t2));
    Helper holder({"hold-first"});
    const std::string device = holder.Line();
    ASSERT_EQ(0u, device.rfind("device ", 0)) << device;
    const std::string name = device.substr(7);
    ASSERT_EQ("locked 00000000", holder.Line());
    ASSERT_EQ("own-call 00000000", holder.Line());

    struct OtherList {
        std::vector<std::string> names;
        ULONG connectRc = 0;
    };
    bool released = false;
    auto release = [&] {
        if (!released)
            holder.Send("go\n");
        released = true;
    };
    // Whatever fails, the holder lets go before the lists are waited for.
    AtEnd atEnd{release};

    std::future<std::vector<std::string>> first =
        std::async(std::launch::async, [] { return DeviceNames(); });
    std::future<OtherList> other = std::async(std::launch::async, [&] {
        OtherList seen;
        seen.names = DeviceNames();
        std::string copy = name;
        DEVHANDLE dev = nullptr;
        seen.connectRc = F().ConnectDev(&copy[0], &dev);
        if (seen.connectRc == SAR_OK)
            F().DisConnectDev(dev);
        return seen;
    });
    ASSERT_EQ(std::future_status::ready, first.wait_for(kBound))
        << "the list waited for the token another process holds";
    ASSERT_EQ(std::future_status::ready, other.wait_for(kBound))
        << "another thread's list waited for the token another process holds";
    const std::vector<std::string> firstNames = first.get();
    EXPECT_TRUE(firstNames.empty()) << firstNames.size() << " listed while the other process holds it";
    OtherList seen = other.get();
    EXPECT_TRUE(seen.names.empty()) << seen.names.size() << " listed while the other process holds it";
    EXPECT_EQ(SAR_KV_NO_SUCH_DEVICE, seen.connectRc);
    EXPECT_TRUE(TakeEvents().empty()) << "an arrival delivered before the token was attached";

    release();
    EXPECT_EQ("thread-before-unlock 0", holder.Line());
    EXPECT_EQ("unlocked", holder.Line());
    EXPECT_EQ(0, holder.Exit());
    EXPECT_EQ(std::vector<std::string>{name}, DeviceNames()) << "not attached after the holder let go";
    const uint32_t slot = SlotOfName(name);
    EXPECT_EQ(std::vector<std::string>{"1 " + LowerName(slot)}, TakeEvents());
    EXPECT_EQ(std::vector<std::string>{name}, DeviceNames());
    EXPECT_TRUE(TakeEvents().empty()) << "the arrival delivered again";
}

// Each of two processes holds one token and lists while the other's token is
// new to it. A holder only tries a new token's lock: waiting for it would
// wait for ever, as the other holder waits in its own list for the token
// this one holds. Both lists return without the other's token; it is listed
// once its holder lets go, and its arrival is delivered once, when it is
// attached. This process learns its own token while it holds a first one,
// so that the other process's token is new to it all along.
TEST_F(SkfLocking, TwoHoldersListingEachOthersNewTokenDoNotWaitForEachOther)
{
    constexpr auto kBound = std::chrono::seconds(60);
    TakeEvents();
    const uint32_t firstToken = CreateType2(), mine = CreateType2(), theirs = CreateType2();
    Plug(firstToken);
    const std::vector<std::string> before = DeviceNames();
    ASSERT_EQ(1u, before.size());
    const std::string firstName = before[0];
    DEVHANDLE firstDev = Connect(firstName);
    TakeEvents();
    Ok("plug id=" + std::to_string(theirs));
    Helper holder({"hold-last"});
    const std::string device = holder.Line();
    ASSERT_EQ(0u, device.rfind("device ", 0)) << device;
    const std::string theirName = device.substr(7);
    ASSERT_NE(firstName, theirName);
    ASSERT_EQ("locked 00000000", holder.Line());
    ASSERT_EQ("own-call 00000000", holder.Line());

    // This process's holder, on a thread of its own: it holds the first
    // token, lists (its token is plugged meanwhile) and holds its token too,
    // lists again when told, and lets go when told.
    Cue listCue, letGoCue;
    std::promise<std::vector<std::string>> firstList, secondList;
    std::future<std::vector<std::string>> firstListed = firstList.get_future();
    std::future<std::vector<std::string>> secondListed = secondList.get_future();
    std::string myName;
    std::future<ULONG> myHolder;
    std::future<std::string> theirListed;
    AtEnd atEnd = EndAndLetGo(holder, listCue, letGoCue);

    Ok("plug id=" + std::to_string(mine));
    myHolder = std::async(std::launch::async, [&] {
        ULONG rc = F().LockDev(firstDev, 10000);
        std::vector<std::string> listed = rc == SAR_OK ? DeviceNames() : std::vector<std::string>{"lock"};
        DEVHANDLE myDev = nullptr;
        for (const std::string &name : listed)
            if (myName.empty() && name != firstName)
                myName = name;
        std::string copy = myName;
        if (rc == SAR_OK && !myName.empty() && F().ConnectDev(&copy[0], &myDev) == SAR_OK)
            rc = F().LockDev(myDev, 10000);
        firstList.set_value(listed);
        listCue.future.wait();
        secondList.set_value(DeviceNames());
        letGoCue.future.wait();
        if (myDev) {
            F().UnlockDev(myDev);
            F().DisConnectDev(myDev);
        }
        F().UnlockDev(firstDev);
        return rc;
    });
    ASSERT_EQ(std::future_status::ready, firstListed.wait_for(kBound))
        << "a holder's list waited for the token the other process holds";
    ASSERT_EQ((std::vector<std::string>{firstName, myName}), firstListed.get());

    listCue.Give();
    holder.Send("list\n");
    theirListed = std::async(std::launch::async, [&] { return holder.Line(); });
    ASSERT_EQ(std::future_status::ready, secondListed.wait_for(kBound))
        << "this process's holder waited for the token the other process holds";
    ASSERT_EQ(std::future_status::ready, theirListed.wait_for(kBound))
        << "the other process's holder waited for the token this process holds";
    EXPECT_EQ((std::vector<std::string>{firstName, myName}), secondListed.get());
    EXPECT_EQ("listed " + firstName + " " + theirName, theirListed.get());

    letGoCue.Give();
    EXPECT_EQ(SAR_OK, myHolder.get());
    holder.Send("go list\n");
    EXPECT_EQ("thread-before-unlock 0", holder.Line());
    EXPECT_EQ("unlocked", holder.Line());
    // Names by slot: the fixed-width hexadecimal names sort as their slots.
    std::vector<std::string> all{firstName, myName, theirName};
    std::sort(all.begin(), all.end());
    EXPECT_EQ("listed " + all[0] + " " + all[1] + " " + all[2], holder.Line())
        << "not attached once this holder let go";
    EXPECT_EQ(0, holder.Exit());
    EXPECT_EQ(all, DeviceNames()) << "not attached once the other holder let go";
    const uint32_t mySlot = SlotOfName(myName);
    const uint32_t theirSlot = SlotOfName(theirName);
    EXPECT_EQ((std::vector<std::string>{"1 " + LowerName(mySlot), "1 " + LowerName(theirSlot)}),
              TakeEvents());
    EXPECT_EQ(SAR_OK, F().DisConnectDev(firstDev));
}

// Another process whose attach of a token fails (the token refuses every USB
// open meanwhile) gives the token up for itself only: this process, which has it
// attached, keeps listing and using it, and the other process attaches it
// at its next list.
TEST_F(SkfLocking, AFailedAttachInAnotherProcessLeavesTheTokenListedHere)
{
    const uint32_t t2 = CreateType2();
    Plug(t2);
    const std::vector<std::string> names = DeviceNames();
    ASSERT_EQ(1u, names.size());
    DEVHANDLE dev = Connect(names[0]);
    TakeEvents();

    Ok("fault id=" + std::to_string(t2) + " name=open_fail count=-1");
    Helper failing({"list"});
    // The list answers the failure of the last attach it tried.
    EXPECT_EQ("enum 0A000003", failing.Line()) << "the other process attached a token it could not open";
    EXPECT_EQ(0, failing.Exit());
    Ok("clear-faults id=" + std::to_string(t2));
    EXPECT_EQ(names, DeviceNames()) << "another process's failed attach took the token from this one";
    DEVINFO info;
    EXPECT_EQ(SAR_OK, F().GetDevInfo(dev, &info));

    Helper lister({"list"});
    EXPECT_EQ("listed " + names[0], lister.Line());
    EXPECT_EQ(0, lister.Exit());
    EXPECT_EQ(names, DeviceNames());
    EXPECT_TRUE(TakeEvents().empty()) << "an event was delivered here";
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// Each of two processes holds one of two tokens when both are pulled, and
// both holders list. A holder only tries the lock of a removed token that
// is held elsewhere: waiting for it would wait for ever, as the other holder
// waits in its own list for the token this one holds. Both lists return;
// the tear-down and the removal of the other's token follow at a later list,
// once its holder let go, and each removal is delivered once.
TEST_F(SkfLocking, TwoHoldersListingWhileBothTheirTokensAreRemovedDoNotWaitForEachOther)
{
    constexpr auto kBound = std::chrono::seconds(60);
    const uint32_t mine = CreateType2(), theirs = CreateType2();
    Plug(mine);
    const std::string myName = DeviceNames().at(0);
    Plug(theirs);
    std::vector<std::string> both = DeviceNames();
    ASSERT_EQ(2u, both.size());
    const std::string theirName = both[0] == myName ? both[1] : both[0];
    DEVHANDLE myDev = Connect(myName);
    TakeEvents();
    Helper holder({"hold", theirName});
    ASSERT_EQ("locked 00000000", holder.Line());
    ASSERT_EQ("own-call 00000000", holder.Line());

    // This process's holder, on a thread of its own: it holds its token,
    // lists when told, and lets go when told.
    Cue locked, listCue, letGoCue;
    std::promise<std::vector<std::string>> myList;
    std::future<std::vector<std::string>> myListed = myList.get_future();
    std::future<ULONG> myHolder;
    std::future<std::string> theirListed;
    AtEnd atEnd = EndAndLetGo(holder, listCue, letGoCue);
    myHolder = std::async(std::launch::async, [&] {
        ULONG rc = F().LockDev(myDev, 10000);
        locked.Give();
        listCue.future.wait();
        myList.set_value(rc == SAR_OK ? DeviceNames() : std::vector<std::string>{"lock"});
        letGoCue.future.wait();
        F().UnlockDev(myDev);
        return rc;
    });
    ASSERT_EQ(std::future_status::ready, locked.future.wait_for(kBound));
    Ok("unplug id=" + std::to_string(mine));
    Ok("unplug id=" + std::to_string(theirs));

    listCue.Give();
    holder.Send("list\n");
    theirListed = std::async(std::launch::async, [&] { return holder.Line(); });
    ASSERT_EQ(std::future_status::ready, myListed.wait_for(kBound))
        << "this process's holder waited for the token the other process holds";
    ASSERT_EQ(std::future_status::ready, theirListed.wait_for(kBound))
        << "the other process's holder waited for the token this process holds";
    EXPECT_TRUE(myListed.get().empty());
    EXPECT_EQ("listed", theirListed.get());

    letGoCue.Give();
    EXPECT_EQ(SAR_OK, myHolder.get());
    holder.Send("go list\n");
    EXPECT_EQ("thread-before-unlock 0", holder.Line());
    EXPECT_EQ("unlocked", holder.Line());
    EXPECT_EQ("listed", holder.Line()) << "the other process's list after it let go";
    EXPECT_EQ(0, holder.Exit());
    EXPECT_TRUE(DeviceNames().empty());
    // Its own token's removal came with the holder's list, the other's with
    // the list that tore it down.
    EXPECT_EQ((std::vector<std::string>{"2 " + LowerName(SlotOfName(myName)),
                                        "2 " + LowerName(SlotOfName(theirName))}),
              TakeEvents())
        << "each removal once";
    F().DisConnectDev(myDev);
}

TEST_F(SkfLocking, TransmitSendsTheCommandUnchanged)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    DEVHANDLE dev = Connect(UpperName(1));
    ClearCommands(t2);
    // Eight random bytes, asked for plainly: into 2 bytes the reply's length
    // comes back, and the command again with that length gives the reply.
    BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08};
    BYTE shortReply[2];
    ULONG len = sizeof(shortReply);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().Transmit(dev, command, sizeof(command), shortReply, &len));
    const ULONG replyLen = len;
    BYTE answer[64];
    ASSERT_GE(sizeof(answer), replyLen);
    ASSERT_EQ(SAR_OK, F().Transmit(dev, command, sizeof(command), answer, &len));
    EXPECT_EQ(replyLen, len);
    EXPECT_TRUE(len == 8 || (len == 10 && answer[8] == 0x90 && answer[9] == 0x00)) << len;
    bool seen = false;
    for (const std::string &line : Commands(t2))
        seen = seen || line.find("8050000008") != std::string::npos;
    EXPECT_TRUE(seen) << "the token saw the command as it was sent";

    // A command the token takes only inside its secure channel: 6982.
    BYTE refused[] = {0x80, 0x10, 0x00, 0x00, 0x00};
    len = sizeof(answer);
    EXPECT_EQ(SAR_KV_SECURITY_STATUS, F().Transmit(dev, refused, sizeof(refused), answer, &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().Transmit(dev, nullptr, 0, answer, &len));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().Transmit(nullptr, command, sizeof(command), answer, &len));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// SKF_DisConnectDev gives back the locks its thread took through that device
// handle and has not given back, and no other: the token is free for another
// thread and another process; a lock taken through another handle stays,
// also when one was given back through another handle before.
TEST_F(SkfLocking, DisconnectGivesBackTheLocksTakenThroughItsHandle)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    const std::string name = UpperName(1);
    DEVHANDLE locked = Connect(name), other = Connect(name);
    auto lockFromAnotherThread = [&](DEVHANDLE dev) {
        return std::async(std::launch::async,
                          [dev] {
                              ULONG rc = F().LockDev(dev, 300);
                              if (rc == SAR_OK)
                                  F().UnlockDev(dev);
                              return rc;
                          })
            .get();
    };
    ASSERT_EQ(SAR_OK, F().LockDev(locked, 1000));
    ASSERT_EQ(SAR_OK, F().LockDev(locked, 1000));
    ASSERT_EQ(SAR_OK, F().UnlockDev(locked));
    ASSERT_EQ(SAR_OK, F().DisConnectDev(locked));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().UnlockDev(locked));
    ASSERT_EQ(SAR_OK, lockFromAnotherThread(other)) << "the disconnect left the token locked";
    {
        Helper holder({"hold", name});
        ASSERT_EQ("locked 00000000", holder.Line()) << "another process waits for the token";
        EXPECT_EQ("own-call 00000000", holder.Line());
        holder.Send("go\n");
        EXPECT_EQ("thread-before-unlock 0", holder.Line());
        EXPECT_EQ("unlocked", holder.Line());
        EXPECT_EQ(0, holder.Exit());
    }

    // Locked through one handle, another handle disconnected.
    DEVHANDLE third = Connect(name);
    ASSERT_EQ(SAR_OK, F().LockDev(other, 1000));
    ASSERT_EQ(SAR_OK, F().DisConnectDev(third));
    EXPECT_EQ(SAR_TIMEOUTERR, lockFromAnotherThread(other)) << "the lock of the other handle went";
    ASSERT_EQ(SAR_OK, F().UnlockDev(other));
    EXPECT_EQ(SAR_OK, lockFromAnotherThread(other));

    // Locked through one handle and unlocked through another: the level is
    // given back once, and a later disconnect of the first handle leaves
    // the lock taken through a third one alone.
    DEVHANDLE first = Connect(name), second = Connect(name);
    third = Connect(name);
    ASSERT_EQ(SAR_OK, F().LockDev(first, 1000));
    ASSERT_EQ(SAR_OK, F().UnlockDev(second));
    EXPECT_EQ(SAR_OK, lockFromAnotherThread(other))
        << "the unlock through another handle left the token locked";
    ASSERT_EQ(SAR_OK, F().LockDev(third, 1000));
    ASSERT_EQ(SAR_OK, F().UnlockDev(second));
    ASSERT_EQ(SAR_OK, F().UnlockDev(second)) << "an unlock with nothing held";
    ASSERT_EQ(SAR_OK, F().LockDev(third, 1000));
    ASSERT_EQ(SAR_OK, F().DisConnectDev(first));
    EXPECT_EQ(SAR_TIMEOUTERR, lockFromAnotherThread(other)) << "the lock of the third handle went";
    ASSERT_EQ(SAR_OK, F().DisConnectDev(third));
    EXPECT_EQ(SAR_OK, lockFromAnotherThread(other));
    for (DEVHANDLE dev : {other, second})
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// A child made by fork while the library is started (its dialog channel
// open), through SKF or through SKF and PKCS#11 (sessions open), ends by
// exit(), starts PKCS#11 afresh and ends by exit(), or unloads the library
// first and ends by _exit(): it ends with status 0, which the sanitizers
// turn into a failure when they report anything (a copy of a record only its
// parent's threads reach, or one it dropped), and leaves its parent's
// handles working. The parent is a helper program, whose only threads are
// the library's.
TEST_F(SkfLocking, ForkedChildThatEndsLeavesTheHandlesWorkingAndEndsCleanly)
{
    uint32_t t1 = CreateType1();
    Plug(t1);
    for (const char *interfaces : {"skf", "skf+p11"}) {
        for (const char *end : {"exit", "start-exit", "unload-_exit"}) {
            SCOPED_TRACE(testing::Message() << interfaces << ", the child ends by " << end);
            Helper parent({"fork-end", UpperName(1), interfaces, end});
            EXPECT_EQ("child 0", parent.Line()) << "a sanitizer report in the child";
            EXPECT_EQ("after 00000000", parent.Line());
            EXPECT_EQ(0, parent.Exit());
        }
    }
}

// Ten loads and unloads, the library started each time through SKF (with a
// device connected), PKCS#11 (C_Initialize without C_Finalize) or both: it
// is unmapped each time, and the program ends with status 0, which the
// sanitizers turn into a failure when they report a leak.
TEST_F(SkfLocking, TenLoadAndUnloadCyclesEndCleanly)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    for (const char *interfaces : {"skf", "p11", "skf+p11"}) {
        SCOPED_TRACE(interfaces);
        Helper cycles({"cycles", "10", UpperName(1), interfaces});
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ("cycle " + std::to_string(i) + " mapped-after-unload 0", cycles.Line());
        EXPECT_EQ(0, cycles.Exit()) << "the helper reports leaks and errors through its exit status";
    }
}

// A process that exits while a thread of it waits for device events and
// calls again at once after every failure: the tear-down at the exit ends the
// wait, and no later call starts the library again among the process's
// destroyed objects. Every run ends in time with status 0, which the
// sanitizers turn into a failure when they report anything.
TEST_F(SkfLocking, ExitWhileAThreadWaitsForEventsEndsCleanly)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        Helper waiter({"exit-waiting", "300"});
        const int status = waiter.ExitWithin(60000);
        EXPECT_EQ("waiting", waiter.Line());
        EXPECT_EQ("after-tear-down 0A00000C", waiter.Line()) << "the answer to calls after the tear-down";
        EXPECT_EQ(0, status) << "-1: the process did not end";
    }
}

// A process that exits while it holds a token through SKF_LockDev after the
// token was pulled, and while a thread of it waits for device events whose
// rescan waits for that token: the exit gives the lock back first, so it is
// prompt, the waiting call returns, and the process ends with status 0, which
// the sanitizers turn into a failure when they report anything left.
TEST_F(SkfLocking, ExitHoldingAPulledTokenWhileAThreadWaitsForEventsIsPromptAndClean)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    Helper holder({"exit-holding", UpperName(1)});
    ASSERT_EQ("waiting", holder.Line());
    ASSERT_EQ("locked 00000000", holder.Line());
    Ok("unplug id=" + std::to_string(t2));
    holder.Send("go\n");
    ASSERT_EQ("exiting", holder.Line());
    const auto start = std::chrono::steady_clock::now();
    const int status = holder.ExitWithin(60000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ("after-tear-down 0A00000C", holder.Line()) << "the waiting call did not return";
    EXPECT_EQ(0, status) << "1: a sanitizer report; -1: the process did not end";
    EXPECT_LT(took.count(), 5000) << "the exit waited for the waiting call";
}

// The name of the token a plug adds to the list of names before it.
std::string NewName(const std::vector<std::string> &before, const std::vector<std::string> &after)
{
    for (const std::string &name : after)
        if (std::find(before.begin(), before.end(), name) == before.end())
            return name;
    return "";
}

// A process that ends while another of its threads holds a token through
// SKF_LockDev, whether it calls exit() or unloads the library, whether the
// token is still there or was pulled, and whether a third thread waits for
// device events (whose rescan then waits for the pulled token): the
// tear-down does not wait for the thread that will never let go, so the
// unload, or the library's part of the exit (its exit handlers, before the
// sanitizers' own work at the end), ends within a second, the process ends
// with status 0 (which
// the sanitizers turn into a failure when they report a leak), and another
// process locks the token right after, also while a process that unloaded
// the library still runs.
TEST_F(SkfLocking, ExitWhileAnotherThreadHoldsTheTokenIsPromptAndClean)
{
    static constexpr int kBoundMs = 15000;
    constexpr long kPromptMs = 1000;
    const struct {
        bool unload;
        bool pulled;
        bool waiter;
    } rows[] = {
        {false, false, false}, {false, false, true}, {false, true, false}, {false, true, true},
        {true, false, false},  {true, false, true},  {true, true, false},  {true, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.unload ? "unload" : "exit()")
                                        << (row.pulled ? ", token pulled" : ", token present")
                                        << (row.waiter ? ", a thread waits for events" : ""));
        const uint32_t id = CreateType2();
        std::vector<std::string> before = DeviceNames();
        Plug(id);
        std::string name = NewName(before, DeviceNames());
        ASSERT_FALSE(name.empty());
        Helper child(
            {"exit-other-holding", name, row.unload ? "unload" : "exit", row.waiter ? "waiter" : "alone"});
        // A child that does not end in time is killed, so no read waits for ever.
        Cue ended;
        std::future<void> watchdog = std::async(std::launch::async, [&child, &ended] {
            if (ended.future.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready)
                child.Kill();
        });
        AtEnd stopWatchdog{[&] {
            ended.Give();
            watchdog.wait();
        }};
        if (row.waiter)
            ASSERT_EQ("waiting", child.Line());
        ASSERT_EQ("locked 00000000", child.Line());
        if (row.pulled)
            Ok("unplug id=" + std::to_string(id));
        child.Send(row.pulled && row.waiter ? "go lock-wait\n" : "go\n");
        ASSERT_EQ("exiting", child.Line());
        const auto start = std::chrono::steady_clock::now();
        auto tookMs = [&start] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         start)
                .count();
        };
        // Another process takes the token (plugged again after a pull).
        auto lockHere = [&] {
            if (row.pulled) {
                before = DeviceNames();
                Plug(id);
                name = NewName(before, DeviceNames());
                ASSERT_FALSE(name.empty());
            }
            DEVHANDLE dev = Connect(name);
            EXPECT_EQ(SAR_OK, F().LockDev(dev, 1000)) << "the token stayed locked";
            EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
            EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        };
        if (row.unload) {
            EXPECT_EQ("unloaded", child.Line());
            EXPECT_LT(tookMs(), kPromptMs) << "the unload waited for the thread that holds the token";
            lockHere();
            child.Send("end\n");
        }
        if (!row.unload) {
            EXPECT_EQ("ended", child.Line()) << "the library's exit handlers did not end";
            EXPECT_LT(tookMs(), kPromptMs) << "the exit waited for the thread that holds the token";
        }
        ended.Give();
        watchdog.wait();
        const int status = child.ExitWithin(kBoundMs);
        EXPECT_EQ(0, status) << "1: a sanitizer report; -1 or 137: the process did not end";
        if (!row.unload)
            lockHere();
        Unplug(id);
    }
}

// A process that exits while other threads of it are inside calls: card
// calls through SKF (signing, writing, the holder of SKF_LockDev going on
// calling), a PKCS#11 call that waits for the token a thread holds through
// SKF_LockDev (the PKCS#11 interface started after the first SKF call or
// before it, the token there or pulled), a wait without limit in SKF_LockDev
// or in a PKCS#11 call for the token another process holds (sharing its IPC
// folder), an SKF call waiting for the token's claim by a program of its own
// IPC, a PKCS#11 or SKF call whose token stopped answering (still under way
// when the tear-down stops waiting for it), a C_Login that waits for the
// answer of a PIN dialog the dialog server holds back (the PKCS#11 interface
// started after the first SKF call or before it), or the process's first SKF
// call (the exit comes while it waits inside the start, or at once). The
// library's part of the exit (its exit handlers) ends within a second (with a
// token that stopped answering, once the card read under way has timed out),
// the process ends with status 0 (which the sanitizers turn into a failure
// when they report a use of freed memory or a leak), and another process
// locks the token right after. The races of the first rows show in some runs
// only: those rows run several times.
TEST_F(SkfLocking, ExitWhileOtherThreadsAreInCallsIsPromptAndClean)
{
    static constexpr int kBoundMs = 15000;
    constexpr long kPromptMs = 1000;
    // A card read under way when the exit comes ends at its own time-out (3 s).
    constexpr long kLostAnswerPromptMs = 3000 + kPromptMs;
    const struct {
        const char *row;
        int type;
        bool pulled;
        int runs;
    } rows[] = {
        {"signers", 1, false, 3},      {"signers", 2, false, 3},
        {"writers", 1, false, 3},      {"writers", 2, false, 3},
        {"holder", 1, false, 3},       {"holder", 2, false, 3},
        {"p11-after", 2, false, 1},    {"p11-after", 2, true, 1},
        {"p11-before", 2, false, 1},   {"p11-before", 2, true, 1},
        {"p11-after", 1, false, 1},    {"waiter", 1, false, 1},
        {"waiter", 2, false, 1},       {"p11-waiter", 2, false, 1},
        {"first-call", 2, false, 10},  {"first-call-at-once", 2, false, 10},
        {"p11-lost", 1, false, 1},     {"skf-lost", 1, false, 1},
        {"claim-waiter", 2, false, 1}, {"login-after", 1, false, 1},
        {"login-before", 1, false, 1},
    };
    for (const auto &row : rows) {
        for (int run = 0; run < row.runs; ++run) {
            SCOPED_TRACE(testing::Message() << row.row << ", type " << row.type
                                            << (row.pulled ? ", token pulled" : "") << ", run " << run);
            const uint32_t id = row.type == 1 ? CreateType1() : CreateType2();
            std::vector<std::string> before = DeviceNames();
            Plug(id);
            std::string name = NewName(before, DeviceNames());
            ASSERT_FALSE(name.empty());
            // The login rows: the dialog server holds back its answers.
            const bool login = strncmp(row.row, "login-", 6) == 0;
            if (login) {
                dialogs_->ClearLog();
                ASSERT_TRUE(dialogs_->Command("hold on=1"));
            }
            Helper child({"exit-busy", name, row.row});
            std::unique_ptr<Helper> holder;
            // A child that does not end in time is killed, so no read waits for ever.
            Cue ended;
            std::future<void> watchdog = std::async(std::launch::async, [&child, &ended] {
                if (ended.future.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready)
                    child.Kill();
            });
            AtEnd stopWatchdog{[&] {
                ended.Give();
                watchdog.wait();
                if (holder)
                    holder->Kill();
                if (login)
                    dialogs_->Command("hold on=0");
            }};
            // The waiter's rows: another process holds the token it has
            // attached, one sharing its IPC folder or one of its own IPC.
            const bool claim = strcmp(row.row, "claim-waiter") == 0;
            if (strcmp(row.row, "waiter") == 0 || strcmp(row.row, "p11-waiter") == 0 || claim) {
                ASSERT_EQ("connected", child.Line());
                holder.reset(new Helper({claim ? "hold-own-ipc" : "hold", name}));
                ASSERT_EQ("locked 00000000", holder->Line());
                ASSERT_EQ("own-call 00000000", holder->Line());
                child.Send("wait\n");
            }
            // The lost rows: the token stops answering its random numbers.
            const bool lost = strcmp(row.row, "p11-lost") == 0 || strcmp(row.row, "skf-lost") == 0;
            if (lost) {
                ASSERT_EQ("connected", child.Line());
                Ok("fault id=" + std::to_string(id) + " name=lost_answer prefix=0084");
                child.Send("wait\n");
            }
            if (strncmp(row.row, "first-call", 10) != 0) {
                ASSERT_EQ("ready", child.Line());
                if (login)
                    ASSERT_TRUE(dialogs_->WaitForCount("req", 1, kBoundMs))
                        << "the PIN dialog did not reach the dialog server";
                if (row.pulled)
                    Ok("unplug id=" + std::to_string(id));
                child.Send("go\n");
            }
            ASSERT_EQ("exiting", child.Line());
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ("ended", child.Line()) << "the library's exit handlers did not end";
            const long tookMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
            EXPECT_LT(tookMs, lost ? kLostAnswerPromptMs : kPromptMs)
                << "the exit waited for a thread inside a call";
            ended.Give();
            watchdog.wait();
            const int status = child.ExitWithin(kBoundMs);
            EXPECT_EQ(0, status) << "1: a sanitizer report; -1 or 137: the process did not end";
            if (holder) {
                holder->Send("go\n");
                EXPECT_EQ("thread-before-unlock 0", holder->Line());
                EXPECT_EQ("unlocked", holder->Line());
                EXPECT_EQ(0, holder->Exit());
                holder.reset();
            }
            // Another process takes the token (plugged again after a pull).
            if (row.pulled) {
                before = DeviceNames();
                Plug(id);
                name = NewName(before, DeviceNames());
                ASSERT_FALSE(name.empty());
            }
            DEVHANDLE dev = Connect(name);
            EXPECT_EQ(SAR_OK, F().LockDev(dev, 1000)) << "the token stayed locked";
            EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
            EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
            Unplug(id);
        }
    }
}

// The card's commands of a change as the held_answer fault counts them, each
// as {its first four hex digits, how many went before it with those}: the
// inner command of a wrapped one, not its wrapper.
std::vector<std::pair<std::string, size_t>> ChangeCommands(const std::vector<std::string> &trace)
{
    std::vector<std::pair<std::string, size_t>> out;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < trace.size(); ++i) {
        const bool wrapper = i + 1 < trace.size() && trace[i + 1].find(" unwrapped") != std::string::npos;
        if (wrapper)
            continue;
        const std::string prefix = trace[i].substr(0, 4);
        out.emplace_back(prefix, seen[prefix]++);
    }
    return out;
}

// A card change in flight when its process exits: a whole file written
// through SKF (4,000 bytes; also by a thread that holds the token through
// SKF_LockDev, a hold the exit forsakes) or a data object created through
// PKCS#11 (3,000 bytes), each of several card writes, on either type of
// token. The token
// holds its answer to each command of the change in turn until the
// library's end has begun: the change goes on to its end within the wait of
// the tear-down, the library's part of the exit ends within a second, the
// process ends with status 0, and a program started afresh reads the new
// content whole, never part of it.
TEST_F(SkfLocking, ExitLetsAChangeInFlightEndWhole)
{
    constexpr long kPromptMs = 1000;
    // A card read under way when the exit comes ends at its own time-out (3 s).
    constexpr long kLostAnswerPromptMs = 3000 + kPromptMs;
    static constexpr int kBoundMs = 15000;
    const struct {
        const char *row;
        int type;
        const char *whole;
    } rows[] = {
        {"skf-write", 1, "content new"},        {"skf-write", 2, "content new"},
        {"skf-write-locked", 2, "content new"}, {"p11-create", 1, "objects 1 new"},
        {"p11-create", 2, "objects 1 new"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.row << ", type " << row.type);
        const uint32_t id = row.type == 1 ? CreateType1() : CreateType2();
        const std::vector<std::string> before = DeviceNames();
        Plug(id);
        const std::string name = NewName(before, DeviceNames());
        ASSERT_FALSE(name.empty());
        // Whether the change has sent the command since the trace was cleared.
        auto sent = [&](const std::pair<std::string, size_t> &command) {
            const auto seen = ChangeCommands(Commands(id));
            return std::find(seen.begin(), seen.end(), command) != seen.end();
        };
        auto readBack = [&] {
            Helper reader({"read-back", name, row.row});
            const std::string line = reader.Line();
            EXPECT_EQ(0, reader.Exit());
            return line;
        };
        // The change's commands, from one run to its end; for an object,
        // not from the card's first create, which makes the application's
        // id cursor too.
        std::vector<std::pair<std::string, size_t>> commands;
        for (int run = strcmp(row.row, "p11-create") == 0 ? 0 : 1; run < 2; ++run) {
            Helper writer({"exit-changing", name, row.row});
            ASSERT_EQ("ready", writer.Line());
            ClearCommands(id);
            writer.Send("go\n");
            ASSERT_EQ("done 00000000", writer.Line());
            commands = ChangeCommands(Commands(id));
            writer.Send("end\n");
            EXPECT_EQ(0, writer.Exit());
            EXPECT_EQ(row.whole, readBack());
        }
        ASSERT_GE(commands.size(), 2u) << "a change of one command";
        for (const auto &command : commands) {
            SCOPED_TRACE(testing::Message() << "held at " << command.first << " #" << command.second);
            Helper writer({"exit-changing", name, row.row});
            Cue ended;
            std::future<void> watchdog = std::async(std::launch::async, [&writer, &ended] {
                if (ended.future.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready)
                    writer.Kill();
            });
            AtEnd stopWatchdog{[&] {
                ended.Give();
                watchdog.wait();
                Ok("clear-faults id=" + std::to_string(id));
            }};
            ASSERT_EQ("ready", writer.Line());
            ClearCommands(id);
            Ok("fault id=" + std::to_string(id) + " name=held_answer prefix=" + command.first +
               " skip=" + std::to_string(command.second));
            writer.Send("go\n");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!sent(command) && std::chrono::steady_clock::now() < until)
                usleep(2000);
            ASSERT_TRUE(sent(command)) << "the change did not send the command";
            writer.Send("exit\n");
            ASSERT_EQ("exiting", writer.Line());
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ("ending", writer.Line());
            // The token answers now, once the library's end has begun.
            Ok("clear-faults id=" + std::to_string(id));
            std::string line;
            while ((line = writer.Line()) != "ended" && !line.empty())
                EXPECT_EQ("done 00000000", line) << "the change failed";
            EXPECT_EQ("ended", line) << "the library's exit handlers did not end";
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            start)
                          .count(),
                      kPromptMs)
                << "the exit waited too long for the change";
            ended.Give();
            watchdog.wait();
            EXPECT_EQ(0, writer.ExitWithin(kBoundMs))
                << "1: a sanitizer report; -1 or 137: the process did not end";
            EXPECT_EQ(row.whole, readBack()) << "the change was cut";
        }
        // The token stops answering at the middle command instead (its answer
        // lost): the change stops at the command that got no answer, and the
        // exit ends within that read's time-out and a second.
        {
            const auto &command = commands[commands.size() / 2];
            SCOPED_TRACE(testing::Message() << "answer lost at " << command.first << " #" << command.second);
            Helper writer({"exit-changing", name, row.row});
            Cue ended;
            std::future<void> watchdog = std::async(std::launch::async, [&writer, &ended] {
                if (ended.future.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready)
                    writer.Kill();
            });
            AtEnd stopWatchdog{[&] {
                ended.Give();
                watchdog.wait();
                Ok("clear-faults id=" + std::to_string(id));
            }};
            ASSERT_EQ("ready", writer.Line());
            ClearCommands(id);
            Ok("fault id=" + std::to_string(id) + " name=lost_answer prefix=" + command.first +
               " skip=" + std::to_string(command.second));
            writer.Send("go\n");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!sent(command) && std::chrono::steady_clock::now() < until)
                usleep(2000);
            ASSERT_TRUE(sent(command)) << "the change did not send the command";
            writer.Send("exit\n");
            ASSERT_EQ("exiting", writer.Line());
            const auto start = std::chrono::steady_clock::now();
            std::string line;
            while ((line = writer.Line()) != "ended" && !line.empty()) {
            }
            EXPECT_EQ("ended", line) << "the library's exit handlers did not end";
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            start)
                          .count(),
                      kLostAnswerPromptMs)
                << "the change went on without its token's answers";
            ended.Give();
            watchdog.wait();
            EXPECT_EQ(0, writer.ExitWithin(kBoundMs))
                << "1: a sanitizer report; -1 or 137: the process did not end";
        }
        Unplug(id);
    }
}

// A change in flight at exit() whose card takes 1.5 s to answer one of its
// commands, longer than the exit's wait for calls with no change under way:
// a whole file of 30,000 bytes (many pieces) written through SKF on a
// type-2 token, 4,000 bytes on a type-1 token, and a write by a thread that
// holds the token through SKF_LockDev. The change goes on to its end once
// the card answers, no matter how long it took, and the process ends right
// after (within a second); a program started afresh reads the new content
// whole.
TEST_F(SkfLocking, ExitLetsAChangeTheCardTakesItsTimeForEndWhole)
{
    constexpr auto kCardTakes = std::chrono::milliseconds(1500);
    constexpr long kPromptMs = 1000;
    static constexpr int kBoundMs = 20000;
    const struct {
        const char *row;
        int type;
    } rows[] = {{"skf-write-long", 2}, {"skf-write", 1}, {"skf-write-locked", 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.row << ", type " << row.type);
        const uint32_t id = row.type == 1 ? CreateType1() : CreateType2();
        const std::vector<std::string> before = DeviceNames();
        Plug(id);
        const std::string name = NewName(before, DeviceNames());
        ASSERT_FALSE(name.empty());
        auto sent = [&](const std::pair<std::string, size_t> &command) {
            const auto seen = ChangeCommands(Commands(id));
            return std::find(seen.begin(), seen.end(), command) != seen.end();
        };
        // The change's commands, from one run to its end; for an object,
        // not from the card's first create, which makes the application's
        // id cursor too.
        std::vector<std::pair<std::string, size_t>> commands;
        for (int run = strcmp(row.row, "p11-create") == 0 ? 0 : 1; run < 2; ++run) {
            Helper writer({"exit-changing", name, row.row});
            ASSERT_EQ("ready", writer.Line());
            ClearCommands(id);
            writer.Send("go\n");
            ASSERT_EQ("done 00000000", writer.Line());
            commands = ChangeCommands(Commands(id));
            writer.Send("end\n");
            EXPECT_EQ(0, writer.Exit());
        }
        ASSERT_GE(commands.size(), 2u) << "a change of one command";
        const auto &command = commands[commands.size() / 2];
        SCOPED_TRACE(testing::Message() << "held at " << command.first << " #" << command.second);
        Helper writer({"exit-changing", name, row.row});
        Cue ended;
        std::future<void> watchdog = std::async(std::launch::async, [&writer, &ended] {
            if (ended.future.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready)
                writer.Kill();
        });
        AtEnd stopWatchdog{[&] {
            ended.Give();
            watchdog.wait();
            Ok("clear-faults id=" + std::to_string(id));
        }};
        ASSERT_EQ("ready", writer.Line());
        ClearCommands(id);
        Ok("fault id=" + std::to_string(id) + " name=held_answer prefix=" + command.first +
           " skip=" + std::to_string(command.second));
        writer.Send("go\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sent(command) && std::chrono::steady_clock::now() < until)
            usleep(2000);
        ASSERT_TRUE(sent(command)) << "the change did not send the command";
        writer.Send("exit\n");
        ASSERT_EQ("exiting", writer.Line());
        ASSERT_EQ("ending", writer.Line());
        // The card takes its time over the answer: what is simulated here is
        // a slow card, not a wait for readiness.
        std::this_thread::sleep_for(kCardTakes);
        Ok("clear-faults id=" + std::to_string(id));
        const auto answered = std::chrono::steady_clock::now();
        std::string line;
        while ((line = writer.Line()) != "ended" && !line.empty())
            EXPECT_EQ("done 00000000", line) << "the change failed";
        EXPECT_EQ("ended", line) << "the library's exit handlers did not end";
        EXPECT_LT(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered)
                .count(),
            kPromptMs)
            << "the exit went on long after the change";
        ended.Give();
        watchdog.wait();
        EXPECT_EQ(0, writer.ExitWithin(kBoundMs))
            << "1: a sanitizer report; -1 or 137: the process did not end";
        Helper reader({"read-back", name, row.row});
        EXPECT_EQ("content new", reader.Line()) << "the change was cut";
        EXPECT_EQ(0, reader.Exit());
        Unplug(id);
    }
}

// A token pulled while this thread holds it through SKF_LockDev: once a list
// (this thread's, or another thread's that then waits for the token) has
// found it gone, every call of this thread answers "device removed", as
// every other caller's does, on either type of token; none is answered from
// what the library keeps of the token (a type-1 token's cached image).
TEST_F(SkfLocking, TheHolderOfAPulledTokenIsAnsweredDeviceRemoved)
{
    constexpr auto kBound = std::chrono::seconds(60);
    for (int type : {1, 2}) {
        for (bool ownList : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "type " << type << (ownList ? ", its own list" : ", another thread's list"));
            const uint32_t id = type == 1 ? CreateType1() : CreateType2();
            const std::vector<std::string> before = DeviceNames();
            Plug(id);
            const std::string name = NewName(before, DeviceNames());
            ASSERT_FALSE(name.empty());
            DEVHANDLE dev = Connect(name);
            HAPPLICATION app = nullptr;
            ASSERT_EQ(SAR_OK, F().OpenApplication(dev, const_cast<char *>(kType2App), &app));
            ULONG tries = 0;
            ASSERT_EQ(SAR_OK, F().VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &tries));
            char file[] = "held";
            BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            ASSERT_EQ(SAR_OK,
                      F().CreateFile(app, file, sizeof(data), SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT));
            ASSERT_EQ(SAR_OK, F().WriteFile(app, file, 0, data, sizeof(data)));
            ASSERT_EQ(SAR_OK, F().LockDev(dev, 1000));

            Ok("unplug id=" + std::to_string(id));
            std::future<std::vector<std::string>> lister;
            std::atomic<pid_t> listerTid{0};
            // Whatever fails, the lock is given back before the list is waited for.
            AtEnd atEnd{[&] {
                F().UnlockDev(dev);
                if (lister.valid())
                    lister.wait_for(kBound);
            }};
            if (ownList) {
                EXPECT_EQ(before, DeviceNames());
            } else {
                lister = std::async(std::launch::async, [&] {
                    listerTid = pid_t(syscall(SYS_gettid));
                    return DeviceNames();
                });
                // It rests in a lock wait (100 looks in a row): its rescan
                // found the token gone and waits for this thread.
                int inARow = 0;
                auto until = std::chrono::steady_clock::now() + kBound;
                while (inARow < 100 && std::chrono::steady_clock::now() < until) {
                    const bool waits = listerTid.load() && ThreadSyscall(listerTid.load()) == SYS_futex;
                    inARow = waits ? inARow + 1 : 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(100, inARow) << "the list did not wait for the token";
            }

            BYTE out[32];
            ULONG outLen = sizeof(out);
            char list[256];
            ULONG listLen = sizeof(list);
            DEVINFO info;
            FILEATTRIBUTE attribute;
            std::string label = "gone";
            ULONG maxTries = 0, left = 0;
            BOOL defaultPin = 0;
            BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08};
            const struct {
                const char *call;
                std::function<ULONG()> run;
            } calls[] = {
                {"GetDevInfo", [&] { return F().GetDevInfo(dev, &info); }},
                {"SetLabel", [&] { return F().SetLabel(dev, &label[0]); }},
                {"LockDev", [&] { return F().LockDev(dev, 100); }},
                {"GenRandom", [&] { return F().GenRandom(dev, out, 8); }},
                {"EnumApplication", [&] { return F().EnumApplication(dev, list, &listLen); }},
                {"EnumFiles", [&] { return F().EnumFiles(app, list, &listLen); }},
                {"GetFileInfo", [&] { return F().GetFileInfo(app, file, &attribute); }},
                {"ReadFile", [&] { return F().ReadFile(app, file, 0, sizeof(data), out, &outLen); }},
                {"WriteFile", [&] { return F().WriteFile(app, file, 0, data, sizeof(data)); }},
                {"GetPINInfo", [&] { return F().GetPINInfo(app, USER_TYPE, &maxTries, &left, &defaultPin); }},
                {"EnumContainer", [&] { return F().EnumContainer(app, list, &listLen); }},
                {"ClearSecureState", [&] { return F().ClearSecureState(app); }},
                {"Transmit", [&] { return F().Transmit(dev, command, sizeof(command), out, &outLen); }},
            };
            for (const auto &c : calls) {
                listLen = sizeof(list);
                outLen = sizeof(out);
                EXPECT_EQ(SAR_DEVICE_REMOVED, c.run()) << c.call;
            }

            EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
            if (!ownList) {
                ASSERT_EQ(std::future_status::ready, lister.wait_for(kBound)) << "the list still waits";
                EXPECT_EQ(before, lister.get());
            }
            EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        }
    }
}

} // namespace
} // namespace skfclient
