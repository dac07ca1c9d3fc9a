// The bus number of a service's devices. The device-slot table of a build is
// shared by every process of it, and a token's name there holds its bus and
// port path; two services of one build that both put a device on bus 1 port 1
// would show two tokens under one name, which real USB never does. A service
// therefore takes a bus that no other live service of the build holds.
#pragma once

#include <cstdint>

namespace vt {

class BusClaim {
public:
    BusClaim() = default;
    ~BusClaim();
    BusClaim(const BusClaim &) = delete;
    BusClaim &operator=(const BusClaim &) = delete;

    // Takes the lowest bus from 16 up whose lock file beside the build's IPC
    // objects no other process holds; bus 1 when none can be taken. The lock goes with
    // the process (a daemon's child keeps it).
    uint8_t Take();

private:
    int fd_ = -1;
};

} // namespace vt
