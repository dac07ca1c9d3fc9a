// A second program on the same token that shares none of this test's named
// IPC objects, as a sandboxed browser or a container has: its own mount and
// System V IPC namespaces, an empty /dev/shm and an empty IPC folder. It
// still reaches the same (virtual) token, so only the card is shared.
#pragma once

#include "kv_build_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kvtest {

namespace detail {

inline bool WriteWhole(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool MakeFolders(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace detail

// Call in a single-threaded child (just forked, the token library not yet
// started in it). A root test process unshares directly; another one first
// becomes root of a user namespace of its own. False, with errno, when the
// machine allows neither.
inline bool EnterOwnIpc(const char *ipcFolder = KV_IPC_DIR)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0)
            return false;
        detail::WriteWhole("/proc/self/setgroups", "deny");
        if (!detail::WriteWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !detail::WriteWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Mounts made here stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::string folder = ipcFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (!detail::MakeFolders(folder))
        return false;
    return mount("none", "/dev/shm", "tmpfs", 0, "mode=1777") == 0 &&
           mount("none", folder.c_str(), "tmpfs", 0, "mode=0700") == 0;
}

} // namespace kvtest
