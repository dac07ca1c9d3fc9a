#include "service/bus_claim.h"

#include "kv_build_settings.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

namespace {
constexpr unsigned kFirstBus = 16;
}

BusClaim::~BusClaim()
{
    if (fd_ >= 0)
        close(fd_);
}

uint8_t BusClaim::Take()
{
    std::string dir = KV_IPC_DIR;
    mkdir(dir.c_str(), 01777); // the product makes it too; either may be first
    // Buses below 16 and 255 are left to tests that name their bus.
    for (unsigned bus = kFirstBus; bus < 255; ++bus) {
        std::string path = dir + "vtoken-bus-" + std::to_string(bus) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return 1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return static_cast<uint8_t>(bus);
        }
        close(fd);
    }
    return 1;
}

} // namespace vt
