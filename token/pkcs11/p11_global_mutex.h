// PKCS#11's global mutex: recursive, with waits that end at a time. It is
// the base library's in-process mutex, whose timed waits every build's tools
// see taken (a timed wait of the standard library's mutex is, to the thread
// sanitizer, no lock at all).
#pragma once

#include "kvbase.h"

#include <pthread.h>

class P11GlobalMutex {
public:
    P11GlobalMutex() { m_ready = UnixNamelessMtxInitEx(&m_mutex) != nullptr; }
    P11GlobalMutex(const P11GlobalMutex &) = delete;
    P11GlobalMutex &operator=(const P11GlobalMutex &) = delete;

    bool Ready() const { return m_ready; }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    // Without a wait, also when the calling thread holds it already.
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    // Waits for it at most so long.
    bool LockWithin(uint32_t ms) { return UnixNamelessMtxLock(&m_mutex, ms) == KV_OK; }

private:
    pthread_mutex_t m_mutex;
    bool m_ready = false;
};
