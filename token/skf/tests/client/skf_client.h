// The SKF test client: an application that loads the token library of this
// build with dlopen and binds every function it calls with dlsym, as any GM/T
// 0016 application does. It runs a token service of its own (virtual tokens
// of both types) and answers the dialogs of the dialog server that the
// library starts through a responder control of its own.
#pragma once

#include "skf_gmt0016.h"

#include "kv_thread_syscall.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace skfclient {

using namespace gmt;

// PINs every token of these tests starts with.
constexpr const char *kUserPin = "User1234";
constexpr const char *kSoPin = "Admin1234";
// The default application of a type-2 token of the test edition.
constexpr const char *kType2App = "KorvAppPlexoraV2";

// The loaded library: its handle and the bound functions.
struct Library {
    void *module = nullptr;
    SkfFunctions fn = {};
    // Loads and binds; the names not found are listed in missing.
    bool Load(std::string *missing);
    void Unload();
};

class SkfClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

public:
    static const SkfFunctions &F() { return library_->fn; }

protected:
    // Control commands of the token service (must succeed).
    std::vector<std::string> Ok(const std::string &line);
    std::vector<std::string> Card(uint32_t id, const std::string &args);
    // Virtual tokens, created unplugged; Plug waits until the library lists
    // one more token.
    uint32_t CreateType1();
    uint32_t CreateType2();
    void Plug(uint32_t id);
    void Unplug(uint32_t id);
    // The device names the library lists (SKF_EnumDev TRUE).
    static std::vector<std::string> DeviceNames();
    // Waits until the library lists exactly n tokens.
    static bool WaitForDeviceCount(size_t n);
    // Connects the device of the given name.
    DEVHANDLE Connect(const std::string &name);
    // Takes every queued device event, oldest first, as "<event> <name>"
    // (1 arrived, 2 removed; names as the wait gives them); a wait that
    // finds none is cancelled once it is known to be waiting.
    static std::vector<std::string> TakeEvents();
    // The commands the token received since the last clear.
    std::vector<std::string> Commands(uint32_t id) { return service_->Trace(id, "commands"); }
    void ClearCommands(uint32_t id) { Ok("clear-trace id=" + std::to_string(id)); }

    // Set by a test after which the library must stay loaded to the end.
    static bool keepLoaded_;
    static Library *library_;
    static vt::ServiceProcess *process_;
    static vt::ControlClient *service_;
    static dlg::ResponderControl *dialogs_;

private:
    static std::string NextPorts();
};

using kvtest::ThreadSyscall;

// Whether a thread of this process sleeps in a timed wait: a caller of
// SKF_WaitForDevEvent that does is inside the wait and counted as a waiter.
bool ThreadSleeping(pid_t tid);

// Device names as the library prints them.
std::string UpperName(uint32_t slot);
std::string LowerName(uint32_t slot);
// The slot of a device name (either case).
uint32_t SlotOfName(const std::string &name);

} // namespace skfclient
