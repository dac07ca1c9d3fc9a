// Preloaded into pkcs11-tool for its thread runs. When one of the threads the
// tool started is still running after the tool's own listing, the tool waits
// for it with sleep(30) and looks again. This sleep ends as soon as the
// calling thread is the only one left in the process, and after the full
// time otherwise, so a thread that hangs is still reported by the tool as
// before; only the idle remainder of the wait is saved.
#include <dirent.h>
#include <time.h>

namespace {

int ThreadsInProcess()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(tasks);
    return count;
}

double SecondsSince(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

extern "C" __attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec step = {0, 10 * 1000 * 1000};
    while (SecondsSince(start) < seconds) {
        if (ThreadsInProcess() == 1)
            return 0;
        nanosleep(&step, nullptr);
    }
    return 0;
}
