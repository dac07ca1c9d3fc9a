// Finding and starting the dialog server without a shell: a running server is
// a process of the same real user whose executable is the configured program
// and whose first argument is the main session name; a new one is started as
// a session leader with nothing of the caller but the standard descriptors
// (which point to /dev/null).
#include "ui_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

// The real user id from /proc/<pid>/status ("Uid:\treal\teffective...").
bool ProcessRealUid(const std::string &dir, uid_t *uid)
{
    FILE *f = fopen((dir + "/status").c_str(), "re");
    if (!f)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned long value;
        if (sscanf(line, "Uid: %lu", &value) == 1) {
            *uid = static_cast<uid_t>(value);
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The process's first argument equals name.
bool FirstArgumentIs(const std::string &dir, const char *name)
{
    int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    size_t first = strnlen(buffer, static_cast<size_t>(n));
    if (first + 1 >= static_cast<size_t>(n))
        return false;
    return strcmp(buffer + first + 1, name) == 0;
}

bool ExecutableIs(const std::string &dir, const char *resolvedPath)
{
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return strcmp(target, resolvedPath) == 0;
}

bool AllDigits(const char *text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

} // namespace

bool UiServerProcessRunning(const char *path, const char *name)
{
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return false;
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    const uid_t self = getuid();
    bool running = false;
    while (!running) {
        const dirent *entry = readdir(proc);
        if (!entry)
            break;
        if (!AllDigits(entry->d_name))
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        uid_t uid;
        running = ProcessRealUid(dir, &uid) && uid == self && ExecutableIs(dir, resolved) &&
                  FirstArgumentIs(dir, name);
    }
    closedir(proc);
    return running;
}

pid_t UiSpawnServer(const char *path, const char *name)
{
    // Everything the child uses is ready before fork: after it, only
    // async-signal-safe calls run in the child of a possibly threaded host.
    struct rlimit limit;
    int highest = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX)
        highest = static_cast<int>(limit.rlim_cur);
    const char *const argv0 = "TOLVENExtUI";
    const char *const devNull = "/dev/null";

    pid_t pid = fork();
    if (pid != 0)
        return pid;

    setsid();
    int null = open(devNull, O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < highest; ++fd)
            close(fd);
    }
    execl(path, argv0, name, "--sync", static_cast<char *>(nullptr));
    _exit(0);
}
