// The system call a thread of this process is in, as /proc shows it: tests
// use it to see that a thread waits inside a call before they go on.
#pragma once

#include <stdio.h>
#include <sys/types.h>

namespace kvtest {

// The system call number, -1 when the thread runs or is unknown.
inline long ThreadSyscall(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", int(tid));
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long number = -1;
    if (fscanf(f, "%ld", &number) != 1)
        number = -1;
    fclose(f);
    return number;
}

} // namespace kvtest
