// Tests that kill or fork processes using the base library remove the
// per-process table record ("/dev/shm/kv.<hash>.<pid>") of each ended child:
// a process killed, or one that ends without releasing the library, cannot.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <string>

namespace kvtest {

// Call only after the child has been reaped.
inline void RemoveRegistrationOf(pid_t pid)
{
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr)
        return;
    const std::string suffix = "." + std::to_string(static_cast<int>(pid));
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("kv.", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
}

} // namespace kvtest
