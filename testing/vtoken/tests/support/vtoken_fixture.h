// Test fixtures around the token service: each test gets a service of its
// own on a private socket in a temporary folder, and the stand-in USB
// library of the test process is pointed at it.
#pragma once

#include "client/control_client.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>

namespace vt {

// A running service process; stopped and cleaned up on destruction.
class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const std::string &Socket() const { return socket_; }
    const std::string &Folder() const { return folder_; }
    // Stops the service (kill) without cleaning the folder: card files stay.
    void Stop();
    // Starts it again on the same socket.
    bool Start();
    // Waits for a service that ended by itself (a signal it handles); its exit status.
    int WaitForExit();

private:
    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

class VtokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs a control command that must succeed; returns the answer lines.
    std::vector<std::string> Ok(const std::string &command);
    uint32_t Create(const std::string &args);
    long long Counter(const std::string &name);

    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<ControlClient> control_;
};

} // namespace vt
