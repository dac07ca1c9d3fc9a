// A small table of started threads and whether each has ended.
#include "runtime/kv_thread_registry.h"

#include <map>

namespace kv {
namespace {

struct Entry {
    bool ended = false;
    bool orphaned = false; // no join will come; remove when it ends
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

std::map<pthread_t, Entry> &Table()
{
    static auto *table = new std::map<pthread_t, Entry>(); // lives to process exit
    return *table;
}

struct Guard {
    Guard() { pthread_mutex_lock(&g_lock); }
    ~Guard() { pthread_mutex_unlock(&g_lock); }
};

} // namespace

void ThreadRegistryLock() { pthread_mutex_lock(&g_lock); }

void ThreadRegistryUnlock() { pthread_mutex_unlock(&g_lock); }

void ThreadRegistryAddLocked(pthread_t thread) { Table()[thread] = Entry{}; }

void ThreadRegistryMarkEnded(pthread_t thread)
{
    Guard guard;
    auto it = Table().find(thread);
    if (it == Table().end())
        return;
    if (it->second.orphaned)
        Table().erase(it);
    else
        it->second.ended = true;
}

int ThreadRegistryHasEnded(pthread_t thread)
{
    Guard guard;
    auto it = Table().find(thread);
    if (it == Table().end())
        return -1;
    return it->second.ended ? 1 : 0;
}

void ThreadRegistryForget(pthread_t thread)
{
    Guard guard;
    Table().erase(thread);
}

bool ThreadRegistryOrphan(pthread_t thread)
{
    Guard guard;
    auto it = Table().find(thread);
    if (it == Table().end())
        return false;
    if (it->second.ended)
        Table().erase(it);
    else
        it->second.orphaned = true;
    return true;
}

} // namespace kv
