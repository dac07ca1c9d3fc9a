// Ends of the threads this copy of the library started. Since glibc 2.34 a
// null signal no longer tells an ended but unjoined thread from a running
// one, so each thread marks its own end here.
#ifndef KV_RUNTIME_THREAD_REGISTRY_H
#define KV_RUNTIME_THREAD_REGISTRY_H

#include <pthread.h>

namespace kv {

void ThreadRegistryLock();
void ThreadRegistryUnlock();
// Records a new running thread; the registry lock must be held.
void ThreadRegistryAddLocked(pthread_t thread);
// Called by the thread itself as it ends.
void ThreadRegistryMarkEnded(pthread_t thread);
// 1 ended, 0 running, -1 not a thread of this registry.
int ThreadRegistryHasEnded(pthread_t thread);
// The thread was joined: its identifier may be reused from now on.
void ThreadRegistryForget(pthread_t thread);
// Nobody will join the thread: drop the entry now or when it ends. False when
// the registry does not know the thread (joined already, or not started here).
bool ThreadRegistryOrphan(pthread_t thread);

} // namespace kv

#endif
