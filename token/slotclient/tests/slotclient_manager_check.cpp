// The manager's build of the client: a wide path with characters beyond
// ASCII, callback number 4 and the monitor thread.
#include "client_test_support.h"
#include "kvslotclient.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using namespace clienttest;

class SlotClientManager : public vt::VtokenTest {};

TEST_F(SlotClientManager, WidePathStartsTheLibraryAndTheMonitor)
{
    char folder[] = "/tmp/slotclient-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    // The bytes C3 B6 and E2 82 AC are the UTF-8 forms of U+00F6 and U+20AC, so this directory and
    // the wide path below name the same place.
    std::string dir = std::string(folder) + "/t\xC3\xB6k\xE2\x82\xAC"
                                            "n";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string lib = dir + "/libKvTOLVEN.so";
    ASSERT_EQ(0, symlink(KV_SLOTCLIENT_RECORDING_LIB, lib.c_str()));
    std::wstring wide = std::wstring(folder, folder + strlen(folder)) + L"/t\u00F6k\u20ACn/libKvTOLVEN.so";

    // Counted before the start, so that a higher count afterwards shows the start added a thread.
    int before = ThreadCount();
    ASSERT_EQ(KV_OK, SlotLibInitW(wide.c_str(), OnEvent));
    EXPECT_LT(before, ThreadCount());
    Create("kind=hid2 pid=0xC10F ports=1");
    Seen seen{};
    EXPECT_GE(WaitForEvent(1, &seen), 0);
    EXPECT_NE(std::this_thread::get_id(), seen.thread);
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    // The slot number comes from a delivered event, so the refusal is due to the stop and not to a
    // bad slot.
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotGetEvent(seen.slot, nullptr));
    EXPECT_EQ(KV_ERR_CLIENT_NO_LIBRARY, SlotLibInitA("/nonexistent/libKvTOLVEN.so", OnEvent));

    // rmdir takes only empty directories, so the link goes first and the outer folder last.
    unlink(lib.c_str());
    rmdir(dir.c_str());
    rmdir(folder);
}

} // namespace
