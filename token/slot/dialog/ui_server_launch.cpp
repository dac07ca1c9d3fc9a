// Starting the dialog server without a shell, and the launch turn of one IPC
// folder. A server is reachable only through the IPC folder it listens in, so
// whether one runs is judged there (its claim, kvdialog_folder.h), never by
// processes found elsewhere: a sandboxed program with a folder of its own
// starts its own. The processes that share a folder take turns at the
// decision, and the one that starts a server marks the start, so that the
// next one waits for that server instead of starting another, until it
// claims the folder. A new server is started as a session leader with
// nothing of the caller but the standard descriptors (on /dev/null).
#include "ui_client.h"
#include "ui_dialog_internal.h"

#include "runtime/ipc_name.h"

#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How often a wait for the turn looks at the library's end.
constexpr uint32_t kTurnStepMs = 50;

// Whether the marked server's process is known to have ended: only a
// program of its starter's process-id namespace can tell, by its start
// stamp, whoever has its process id now.
bool MarkedServerEnded(const UiLaunchMark &mark)
{
    return mark.identifiedStart == mark.startedMs && mark.stamp != 0 && mark.pidSpace != 0 &&
           mark.pidSpace == kv::CurrentPidSpace() &&
           kv::ProcessStamp(static_cast<int32_t>(mark.serverPid)) != mark.stamp;
}

} // namespace

bool UiTakeLaunchTurn(BlkShareMemTag *block, uint32_t boundMs)
{
    for (uint32_t waited = 0; waited < boundMs; waited += kTurnStepMs) {
        if (UiLibraryEnding())
            return false;
        if (KvShareMemLockTimeout(block, kTurnStepMs) == KV_OK)
            return true;
    }
    return false;
}

bool UiLaunchPending(BlkShareMemTag *block, uint32_t pendingMs, pid_t endedPid)
{
    UiLaunchMark mark = {};
    bool whole = false;
    const UiLaunchMark *shared = UiLaunchMarkOf(block, &whole);
    if (!shared)
        return false;
    memcpy(&mark, shared, whole ? sizeof mark : UI_LAUNCH_MARK_FIRST_SIZE);
    const uint64_t now = KvOsGetTickCount64();
    // A time ahead of the clock is no mark of ours.
    return mark.magic == UI_LAUNCH_MAGIC && mark.startedMs != 0 && mark.startedMs <= now &&
           now - mark.startedMs < pendingMs && !(endedPid > 0 && mark.serverPid == uint32_t(endedPid)) &&
           !MarkedServerEnded(mark);
}

void UiMarkLaunch(BlkShareMemTag *block, pid_t server, uint32_t stamp)
{
    bool whole = false;
    UiLaunchMark *shared = UiLaunchMarkOf(block, &whole);
    if (!shared)
        return;
    const uint64_t now = KvOsGetTickCount64();
    UiLaunchMark mark = {UI_LAUNCH_MAGIC, uint32_t(server), now, now, kv::CurrentPidSpace(), stamp, 0};
    memcpy(shared, &mark, whole ? sizeof mark : UI_LAUNCH_MARK_FIRST_SIZE);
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
