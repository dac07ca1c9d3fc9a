#include "ChildProcess.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Closes every descriptor above 2; limit is computed before the fork.
void CloseInherited(long limit)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    for (long fd = 3; fd < limit; ++fd)
        close(int(fd));
}

} // namespace

int KvStartDetached(const char *path, char *const argv[])
{
    struct rlimit files;
    long limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? long(files.rlim_cur)
                     : 65536;
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Between fork and exec: async-signal-safe calls only, and _exit,
        // never exit (that would run this process's tear-down here).
        pid_t grandchild = fork();
        if (grandchild == 0) {
            CloseInherited(limit);
            execv(path, argv);
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    // The intermediate child ends right after its fork.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
