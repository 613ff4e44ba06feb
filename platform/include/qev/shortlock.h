// ShortLock: a mutex for critical sections of a few hundred nanoseconds that several threads
// enter many thousand times a second (a kernel object's state, a reader's view table, a read
// cache's windows). A thread that finds it taken spins a moment before sleeping: the holder is
// almost always about to let go, and a sleep with the wake-up across processors costs far more
// than the section.
// Lockable, for std::lock_guard and std::unique_lock; not recursive.
#pragma once

#include <pthread.h>

namespace QevPlatform {

class ShortLock {
public:
    ShortLock()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~ShortLock() { pthread_mutex_destroy(&m_mutex); }
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

} // namespace QevPlatform
