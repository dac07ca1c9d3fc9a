/*
 * Runs the environment in which the client tests use the token library: a token service, a dialog
 * responder and the library itself, loaded at run time. The three are static and shared by the
 * tests of a suite; suite set-up starts the service and responder and publishes their sockets in
 * the environment before the library is loaded. Tests change virtual tokens through control
 * commands and observe the result through the library's own device listing, which is polled
 * because it follows with a delay. Between tests the service is reset, and the next test starts
 * only when the listing is empty.
 */
#include "skf_client.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace skfclient {

bool SkfClientTest::keepLoaded_ = false;
Library *SkfClientTest::library_ = nullptr;
vt::ServiceProcess *SkfClientTest::process_ = nullptr;
vt::ControlClient *SkfClientTest::service_ = nullptr;
dlg::ResponderControl *SkfClientTest::dialogs_ = nullptr;

namespace {

// 400 polls 25 ms apart give about 10 seconds, plus the time the listings themselves take.
constexpr int kListWaitPolls = 400;
constexpr useconds_t kListPollUs = 25 * 1000;
constexpr int kResponderStartMs = 120000; // a loaded two-core machine takes seconds to start it

} // namespace

// Binding goes on after a name is not found, so one run reports all absent exports. The result
// depends on missing being empty, so it must be empty on entry.
bool Library::Load(std::string *missing)
{
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test, and
    // RTLD_LOCAL keeps the library's symbols out of the lookup of other objects.
    module = dlopen(SKF_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        *missing = dlerror();
        return false;
    }
#define GMT_SKF_BIND(name, params)                                              \
    fn.name = reinterpret_cast<decltype(fn.name)>(dlsym(module, "SKF_" #name)); \
    if (!fn.name)                                                               \
        *missing += " SKF_" #name;
    GMT_SKF_CALLED(GMT_SKF_BIND)
    GMT_SKF_CALLED_CRYPTO(GMT_SKF_BIND)
#undef GMT_SKF_BIND
    return missing->empty();
}

void Library::Unload()
{
    if (module)
        dlclose(module);
    module = nullptr;
    // The pointers would otherwise lead into unmapped code.
    fn = {};
}

bool ThreadSleeping(pid_t tid)
{
    const long number = ThreadSyscall(tid);
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

std::string UpperName(uint32_t slot)
{
    char name[32];
    snprintf(name, sizeof(name), "KVTOKEN%08X", slot);
    return name;
}

std::string LowerName(uint32_t slot)
{
    char name[32];
    snprintf(name, sizeof(name), "KVTOKEN%08x", slot);
    return name;
}

// The digits start after the seven letters of KVTOKEN, and strtoul takes either case:
// KVTOKEN0000001a gives 26. A name with nothing after the prefix gives 0.
uint32_t SlotOfName(const std::string &name)
{
    return name.size() > 7 ? uint32_t(strtoul(name.c_str() + 7, nullptr, 16)) : 0;
}

// A failed assertion leaves the function at once, so later members may still be null; the
// tear-down and SetUp check for that.
void SkfClientTest::SetUpTestSuite()
{
    process_ = new vt::ServiceProcess();
    ASSERT_TRUE(process_->Running()) << "the token service did not start";
    setenv("KV_VTOKEN_SOCKET", process_->Socket().c_str(), 1);
    service_ = new vt::ControlClient(process_->Socket());
    dialogs_ = new dlg::ResponderControl();
    ASSERT_TRUE(dialogs_->Listening());
    setenv("KV_DIALOG_RESPONDER_SOCKET", dialogs_->Socket().c_str(), 1);
    std::string left;
    ASSERT_TRUE(dlg::WaitNoMainSessionServer(30000, &left))
        << "a dialog server of another program still runs (pid " << left
        << "): this test's dialogs would go there";
    library_ = new Library();
    std::string missing;
    ASSERT_TRUE(library_->Load(&missing)) << "not exported:" << missing;
    // The first listing starts the library, which starts its dialog server.
    ULONG size = 0;
    // Without a buffer the call only asks for the size, which is not used here.
    ASSERT_EQ(SAR_OK, F().EnumDev(TRUE_, nullptr, &size));
    ASSERT_TRUE(dialogs_->WaitReady(1, kResponderStartMs))
        << "no dialog responder of this test started: a dialog server of another test already answers the "
           "library's main session";
}

void SkfClientTest::TearDownTestSuite()
{
    // The library goes first, while the service and the responder it was started with still exist.
    // With keepLoaded_ set, both the mapping and library_ stay.
    if (library_ && !keepLoaded_) {
        library_->Unload();
        delete library_;
        library_ = nullptr;
    }
    if (dialogs_)
        dialogs_->EndResponders();
    delete dialogs_;
    dialogs_ = nullptr;
    delete service_;
    service_ = nullptr;
    delete process_;
    process_ = nullptr;
    unsetenv("KV_DIALOG_RESPONDER_SOCKET");
}

void SkfClientTest::SetUp()
{
    ASSERT_NE(nullptr, library_);
    ASSERT_TRUE(service_->Command("reset"));
    ASSERT_TRUE(dialogs_->Command("clear"));
    dialogs_->ClearLog();
    ASSERT_TRUE(WaitForDeviceCount(0)) << "the tokens of the test before stay listed";
}

void SkfClientTest::TearDown()
{
    if (service_)
        service_->Command("reset");
}

std::vector<std::string> SkfClientTest::Ok(const std::string &line)
{
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(service_->Command(line, &lines, &error)) << line << ": " << error;
    return lines;
}

std::vector<std::string> SkfClientTest::Card(uint32_t id, const std::string &args)
{
    return Ok("card id=" + std::to_string(id) + " op=" + args);
}

std::string SkfClientTest::NextPorts()
{
    static uint32_t n = 0;
    ++n;
    return " ports=1." + std::to_string(1 + n % 7) + "." + std::to_string(1 + n / 7 % 7);
}

// The token is created unplugged so that its PINs are in place before the library can see it.
uint32_t SkfClientTest::CreateType1()
{
    uint32_t id = service_->Create("kind=hid1 pid=0xD022 card=type1 plug=0" + NextPorts());
    EXPECT_NE(0u, id);
    Card(id, std::string("set user_pin=") + kUserPin + " so_pin=" + kSoPin + " pins_reset=1");
    return id;
}

uint32_t SkfClientTest::CreateType2()
{
    uint32_t id = service_->Create("kind=hid2 pid=0xC10F card=type2 plug=0" + NextPorts());
    EXPECT_NE(0u, id);
    Card(id, std::string("app name=") + kType2App + " so=" + kSoPin + " user=" + kUserPin);
    return id;
}

// The wait is for one more than the count taken before the command, so no other token may come or
// go meanwhile.
void SkfClientTest::Plug(uint32_t id)
{
    size_t before = DeviceNames().size();
    Ok("plug id=" + std::to_string(id));
    EXPECT_TRUE(WaitForDeviceCount(before + 1)) << "token " << id << " was not listed";
}

void SkfClientTest::Unplug(uint32_t id)
{
    size_t before = DeviceNames().size();
    Ok("unplug id=" + std::to_string(id));
    // The test for zero keeps the unsigned count from wrapping round.
    EXPECT_TRUE(WaitForDeviceCount(before ? before - 1 : 0)) << "token " << id << " stays listed";
}

std::vector<std::string> SkfClientTest::DeviceNames()
{
    std::vector<std::string> names;
    ULONG size = 0;
    if (F().EnumDev(TRUE_, nullptr, &size) != SAR_OK || size == 0)
        return names;
    std::vector<char> list(size);
    if (F().EnumDev(TRUE_, list.data(), &size) != SAR_OK)
        return names;
    // Each name ends with a NUL and the list with one more. Two 15-character names take 33 bytes:
    // at moves from 0 to 16 to 32 and stops at the final NUL.
    for (size_t at = 0; at < size && list[at] != '\0';) {
        std::string name(&list[at]);
        names.push_back(name);
        at += name.size() + 1;
    }
    return names;
}

bool SkfClientTest::WaitForDeviceCount(size_t n)
{
    for (int i = 0; i < kListWaitPolls; ++i) {
        if (DeviceNames().size() == n)
            return true;
        usleep(kListPollUs);
    }
    return false;
}

DEVHANDLE SkfClientTest::Connect(const std::string &name)
{
    DEVHANDLE dev = nullptr;
    std::string copy = name;
    EXPECT_EQ(SAR_OK, F().ConnectDev(&copy[0], &dev)) << name;
    return dev;
}

// Each turn makes one blocking wait on a thread of its own, which either brings an event or is
// cancelled from here; the first wait without an event ends the loop.
std::vector<std::string> SkfClientTest::TakeEvents()
{
    std::vector<std::string> events;
    for (;;) {
        std::atomic<pid_t> tid{0};
        auto wait = std::async(std::launch::async, [&tid] {
            tid = pid_t(syscall(SYS_gettid));
            char name[32] = {};
            ULONG len = sizeof(name), event = 0;
            ULONG rc = F().WaitForDevEvent(name, &len, &event);
            return rc == SAR_OK ? std::to_string(event) + " " + name : std::string();
        });
        bool cancelled = false;
        while (!cancelled && wait.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            // A cancel counts only if a waiter is there, so it is sent once the thread is seen
            // sleeping, and tried again each millisecond until the library accepts it.
            if (tid.load() && ThreadSleeping(tid.load()))
                cancelled = F().CancelWaitForDevEvent() == SAR_OK;
        }
        // The wait's own result decides, not cancelled: an event that arrives just as the cancel
        // is sent is still kept.
        std::string event = wait.get();
        if (event.empty())
            return events;
        events.push_back(event);
    }
}

} // namespace skfclient
