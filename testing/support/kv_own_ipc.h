// A second program on the same token that shares none of this test's named
// IPC objects, as a sandboxed browser or a container has: its own mount and
// System V IPC namespaces, an empty /dev/shm and an empty IPC folder. It
// still reaches the same (virtual) token, so only the card is shared. On
// request it has process ids of its own too, as a container has, or keeps
// the System V IPC of the test, as a sandbox that has only a folder of its
// own does.
#pragma once

#include "kv_build_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A mount namespace with a folder of its own, and the namespaces of extra.
inline bool EnterNamespaces(const char *ipcFolder, int extra)
{
    if (unshare(CLONE_NEWNS | extra) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | extra) != 0)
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

} // namespace detail

// Call in a single-threaded child (just forked, the token library not yet
// started in it). A root test process unshares directly; another one first
// becomes root of a user namespace of its own. False, with errno, when the
// machine allows neither.
inline bool EnterOwnIpc(const char *ipcFolder = KV_IPC_DIR)
{
    return detail::EnterNamespaces(ipcFolder, CLONE_NEWIPC);
}

// As EnterOwnIpc, keeping the test's System V IPC: its semaphores are this
// program's too.
inline bool EnterOwnFolder(const char *ipcFolder = KV_IPC_DIR)
{
    return detail::EnterNamespaces(ipcFolder, 0);
}

// As EnterOwnIpc, and with a process-id namespace of its own. Only the
// children of a process enter the namespace it makes, so the caller goes on
// in a child, process 1 there, while the process the test started waits for
// it and ends with its status (128 + the signal that ended it); killing that
// process kills the child too. False, with errno, in the process the test
// started when the namespaces cannot be made.
inline bool EnterOwnIpcAndPids(const char *ipcFolder = KV_IPC_DIR)
{
    if (!detail::EnterNamespaces(ipcFolder, CLONE_NEWIPC | CLONE_NEWPID))
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace kvtest
