// A child made by fork while threads of its parent are inside calls on the
// token: it waits for nothing those threads held.
#include "client/skf_client.h"
#include "client/skf_helper_child.h"
#include "kv_under_tsan.h"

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

class SkfFork : public SkfClientTest {};

// The parent's threads are inside calls when it forks: a card command under
// way (the token holds the transfers back until the child runs) through
// PKCS#11 alone, through PKCS#11 and SKF, or with the token held through
// SKF_LockDev and a PKCS#11 call waiting for it. The child starts PKCS#11
// and SKF afresh and uses the token once the parent let go; its SKF handle
// from the parent answers at once that it is no handle of the child's. A
// child that hangs is killed by the helper after 30 s (status 137).
TEST_F(SkfFork, AChildForkedWhileCallsAreUnderWayStartsAfresh)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    static constexpr auto kBound = std::chrono::seconds(120);
    const struct {
        const char *row;
        bool skf;
    } rows[] = {{"p11", false}, {"skf+p11", true}, {"lockdev", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.row);
        const uint32_t id = CreateType2();
        Plug(id);
        const std::vector<std::string> names = DeviceNames();
        ASSERT_EQ(1u, names.size());
        Helper parent({"fork-busy", names[0], row.row});
        std::promise<void> done;
        std::future<void> watchdog = std::async(std::launch::async, [&parent, ended = done.get_future()] {
            if (ended.wait_for(kBound) != std::future_status::ready)
                parent.Kill();
        });
        const std::string clear = "clear-faults id=" + std::to_string(id);
        AtEnd atEnd{[&] {
            Ok(clear);
            done.set_value();
            watchdog.wait();
        }};
        ASSERT_EQ("started", parent.Line());
        Ok("fault id=" + std::to_string(id) + " name=xfer_held count=-1");
        parent.Send("go\n");
        ASSERT_EQ("busy", parent.Line());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (service_->Counters()["held"] == 0 && std::chrono::steady_clock::now() < until)
            usleep(2000);
        ASSERT_NE(0, service_->Counters()["held"]) << "no call of the parent is inside a card command";
        parent.Send("fork\n");
        ASSERT_EQ("forked", parent.Line());
        Ok(clear);
        std::vector<std::string> expected;
        if (row.skf)
            expected.push_back("inherited 0A000005");
        expected.insert(expected.end(), {"start 00000000", "random 00000000"});
        if (row.skf)
            expected.push_back("skf 00000000");
        expected.push_back("end 00000000");
        std::vector<std::string> seen;
        std::string line;
        while (!(line = parent.Line()).empty() && line.rfind("child ", 0) != 0)
            seen.push_back(line);
        EXPECT_EQ(expected, seen);
        EXPECT_EQ("child 0", line) << "137: the child hung and was killed";
        EXPECT_EQ(0, parent.ExitWithin(30000));
        Unplug(id);
    }
}

} // namespace
} // namespace skfclient
