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
// Made at first use under the lock; lives to process exit.
std::map<pthread_t, Entry> *g_table = nullptr;
// What a child after fork inherited, kept referenced and never used.
std::map<pthread_t, Entry> *volatile g_parentTable = nullptr;

// A child after fork has only the thread that forked: another thread may
// have held the lock at the fork, halfway through a change of the table, and
// the parent's threads are none of the child's. The child starts with a free
// lock and an empty table.
void ForgetParentThreadsInChild()
{
    pthread_mutex_init(&g_lock, nullptr);
    g_parentTable = g_table;
    g_table = nullptr;
}
const int g_forkHandler = pthread_atfork(nullptr, nullptr, ForgetParentThreadsInChild);

// Under the lock.
std::map<pthread_t, Entry> &Table()
{
    if (g_table == nullptr)
        g_table = new std::map<pthread_t, Entry>();
    return *g_table;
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
