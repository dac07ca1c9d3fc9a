// A child made by fork while threads of its parent are inside calls on the
// token: it waits for nothing those threads held.
#include "client/skf_client.h"
#include "client/skf_helper_child.h"
#include "kv_under_tsan.h"
#include "slot/dialog/kvdialog_protocol.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace skfclient {
namespace {

// Runs its function when the scope ends, also when an assertion left it early.
struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
};

// The last line of a child that stopped inside the address sanitizer's
// runtime, which the helper tells from a stop of the library's own.
const std::string kSanitizerStop = "child sanitizer";

class SkfFork : public SkfClientTest {
protected:
    // PIN dialogs answered with the user's PIN, as many as come; with hold,
    // the dialog server keeps its answers back until "hold on=0".
    void AnswerPins(bool hold)
    {
        ASSERT_TRUE(dialogs_->Command("clear"));
        ASSERT_TRUE(dialogs_->Script(dlg::Answer(1, UI_STATUS_DONE).Pin(320, kUserPin).Times(0)));
        dialogs_->ClearLog();
        ASSERT_TRUE(dialogs_->Command(hold ? "hold on=1" : "hold on=0"));
    }
};

// The parent's threads are inside calls when it forks: a card command under
// way (the token holds the transfers back until the child runs) through
// PKCS#11 alone, through PKCS#11 and SKF, with the token held through
// SKF_LockDev and a PKCS#11 call waiting for it, with a PIN dialog waiting
// for the person, or with an SKF write of a file. The child starts PKCS#11
// and SKF afresh and uses the token once the parent let go (signs through
// the PIN dialog, writes a file); its SKF handle from the parent answers at
// once that it is no handle of the child's. A child forks a grandchild that
// does the same. A child that hangs is killed by the helper after 30 s
// (status 137).
TEST_F(SkfFork, AChildForkedWhileCallsAreUnderWayStartsAfresh)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    static constexpr auto kBound = std::chrono::seconds(120);
    const struct {
        const char *row;
        bool skf;
        bool dialog;     // a thread waits for the person; the child signs through the dialog
        bool write;      // a thread writes a file; the child writes it too
        bool grandchild; // the child forks one that does the same steps
    } rows[] = {{"p11", false, false, false, false},     {"skf+p11", true, false, false, false},
                {"lockdev", true, false, false, false},  {"dialog", true, true, false, false},
                {"skf-write", true, false, true, false}, {"grandchild", true, false, false, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.row);
        const uint32_t id = CreateType2();
        Plug(id);
        const std::vector<std::string> names = DeviceNames();
        ASSERT_EQ(1u, names.size());
        if (row.dialog)
            AnswerPins(true);
        Helper parent({"fork-busy", names[0], row.row});
        std::promise<void> done;
        std::future<void> watchdog = std::async(std::launch::async, [&parent, ended = done.get_future()] {
            if (ended.wait_for(kBound) != std::future_status::ready)
                parent.Kill();
        });
        const std::string clear = "clear-faults id=" + std::to_string(id);
        AtEnd atEnd{[&] {
            Ok(clear);
            dialogs_->Command("hold on=0");
            done.set_value();
            watchdog.wait();
        }};
        ASSERT_EQ("started", parent.Line());
        parent.Send("go\n");
        ASSERT_EQ("busy", parent.Line());
        if (row.dialog) {
            // The signature keeps the token through its dialog: the other
            // threads wait for it.
            ASSERT_TRUE(dialogs_->WaitForCount("req", 1, 20000))
                << "the parent's dialog did not reach the server";
        } else {
            Ok("fault id=" + std::to_string(id) + " name=xfer_held count=-1");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (service_->Counters()["held"] == 0 && std::chrono::steady_clock::now() < until)
                usleep(2000);
            ASSERT_NE(0, service_->Counters()["held"]) << "no call of the parent is inside a card command";
        }
        parent.Send("fork\n");
        ASSERT_EQ("forked", parent.Line());
        Ok(clear);
        if (row.dialog)
            ASSERT_TRUE(dialogs_->Command("hold on=0"));
        // The steps of the child, and of its own child after its own.
        auto steps = [&row](const std::string &prefix) {
            std::vector<std::string> lines;
            if (row.skf)
                lines.push_back(prefix + "inherited 0A000005");
            for (const char *step : {"start", "random"})
                lines.push_back(prefix + step + " 00000000");
            if (row.skf)
                lines.push_back(prefix + "skf 00000000");
            if (row.dialog)
                lines.push_back(prefix + "sign 00000000");
            if (row.write)
                lines.push_back(prefix + "write 00000000");
            return lines;
        };
        std::vector<std::string> expected = steps("");
        if (row.grandchild) {
            std::vector<std::string> grandchild = steps("grandchild ");
            grandchild.push_back("grandchild end 00000000");
            grandchild.push_back("grandchild 00000000");
            expected.insert(expected.end(), grandchild.begin(), grandchild.end());
        }
        expected.push_back("end 00000000");
        std::vector<std::string> seen;
        std::string line;
        while (!(line = parent.Line()).empty() && line.rfind("child ", 0) != 0)
            seen.push_back(line);
        if (line == kSanitizerStop) {
            // Not judged: see the helper's StopsInsideTheSanitizer.
            printf("%s: the child stopped inside the sanitizer's allocator\n", row.row);
            EXPECT_EQ(0, parent.ExitWithin(30000));
            Unplug(id);
            continue;
        }
        EXPECT_EQ(expected, seen);
        EXPECT_EQ("child 0", line) << "137: the child hung and was killed";
        EXPECT_EQ(0, parent.ExitWithin(30000));
        Unplug(id);
    }
}

// Children forked one after another at any moment of a parent whose threads
// make calls of every kind without pause (C_GenerateRandom; SKF calls that
// list, describe and connect the token; SKF writes and reads of a file;
// signatures that ask for the PIN through the dialog): each starts afresh,
// signs through the dialog and writes a file, none waits for what a thread of
// its parent held when it was forked. A child that hangs is killed by the helper after
// 30 s (status 137).
TEST_F(SkfFork, ChildrenForkedAtAnyMomentOfBusyCallsStartAfresh)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    constexpr int kForks = 12;
    static constexpr auto kBound = std::chrono::seconds(300);
    const uint32_t id = CreateType2();
    Plug(id);
    const std::vector<std::string> names = DeviceNames();
    ASSERT_EQ(1u, names.size());
    AnswerPins(false);
    Helper parent({"fork-loop", names[0], std::to_string(kForks)});
    std::promise<void> done;
    std::future<void> watchdog = std::async(std::launch::async, [&parent, ended = done.get_future()] {
        if (ended.wait_for(kBound) != std::future_status::ready)
            parent.Kill();
    });
    AtEnd atEnd{[&] {
        done.set_value();
        watchdog.wait();
    }};
    const std::string steps = "inherited 0A000005,start 00000000,random 00000000,skf 00000000,sign 00000000,"
                              "write 00000000,end 00000000,child 0,";
    int forks = 0, judged = 0;
    for (std::string line; (line = parent.Line()) != "done" && !line.empty(); ++forks) {
        const std::string number = "fork " + std::to_string(forks) + " ";
        ASSERT_EQ(0u, line.rfind(number, 0)) << line;
        // Not judged: see the helper's StopsInsideTheSanitizer.
        if (line.size() > kSanitizerStop.size() + 1 &&
            line.compare(line.size() - kSanitizerStop.size() - 1, kSanitizerStop.size(), kSanitizerStop) ==
                0) {
            printf("child %d stopped inside the sanitizer's allocator\n", forks);
            continue;
        }
        ++judged;
        EXPECT_EQ(steps, line.substr(number.size())) << "child " << forks << " (137: it hung and was killed)";
    }
    EXPECT_EQ(kForks, forks);
    EXPECT_LE(kForks / 2, judged) << "too few children to judge";
    EXPECT_EQ(0, parent.ExitWithin(30000));
    Unplug(id);
}

} // namespace
} // namespace skfclient
