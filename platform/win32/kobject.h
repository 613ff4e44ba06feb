// Kernel objects behind HANDLE. A handle is the address of a KernelObject; the object carries a
// tag so that a stray pointer or a handle of the wrong kind is refused rather than used.
//
// Every object has its own small lock (a ShortLock: held for a few instructions, so a thread
// that finds it taken spins a moment rather than sleeping). A wait takes only the locks of the
// objects it waits on: an uncontended mutex acquire or event wait is one lock/unlock pair, with
// no process-wide lock and no system call beyond the futex of that lock. A blocked waiter hangs a Waiter on each
// object; whoever changes an object's state wakes the waiters hung on it, and they re-check.
#pragma once

#include "qev/shortlock.h"
#include "qev/win32.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace QevPlatform {

enum class ObjectKind : std::uint32_t { Event, Mutex, Semaphore, Thread, MessageQueue, File, FileMapping, Find };

// One per blocked thread; lives as long as that thread's current wait.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    bool all = false; // waits for all its objects: takes nothing from one alone

    void Wake()
    {
        {
            std::lock_guard<std::mutex> g(m);
            woken = true;
        }
        cv.notify_one();
    }
};

class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : m_kind(kind) {}
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return m_kind; }
    HANDLE ToHandle() { return static_cast<HANDLE>(this); }

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // The object a handle names, or null (with ERROR_INVALID_HANDLE) when it names none.
    static KernelObject* FromHandle(HANDLE h);

    // Whether a wait can be satisfied by this object for thread `tid`, and the side effect of a
    // satisfied wait (an auto-reset event clears, a semaphore counts down, a mutex is taken).
    // Both are called with m_lock held. Acquire returns true when it took an abandoned mutex.
    virtual bool IsWaitable() const { return false; }
    virtual bool IsSignalledFor(DWORD /*tid*/) const { return false; }
    virtual bool Acquire(DWORD /*tid*/) { return false; }

    // Wakes every thread blocked on this object; m_lock held.
    void WakeWaiters()
    {
        for (Waiter* w : m_waiters)
            w->Wake();
    }

    // Wakes the threads that may take `count` units of this object (a set auto-reset event, a
    // released mutex, semaphore counts): the longest-waiting wait-any waiters, and every wait-all
    // waiter, since one of those takes nothing unless all its objects are ready and so cannot
    // swallow a wake-up meant for another thread. m_lock held.
    void WakeSome(long count, const Waiter* skip = nullptr)
    {
        for (Waiter* w : m_waiters) {
            if (w == skip)
                continue;
            if (w->all) {
                w->Wake();
            } else if (count > 0) {
                w->Wake();
                --count;
            }
        }
    }

    ShortLock m_lock;
    std::vector<Waiter*> m_waiters;

protected:
    virtual ~KernelObject() { m_tag = 0; }

private:
    static constexpr std::uint32_t kTag = 0x51455648u; // "QEVH"
    std::uint32_t m_tag = kTag;
    ObjectKind m_kind;
    std::atomic<int> m_refs{1};
};

// The object of a handle when it is of the wanted kind, else null with ERROR_INVALID_HANDLE.
template <typename T> T* HandleAs(HANDLE h, ObjectKind kind)
{
    KernelObject* o = KernelObject::FromHandle(h);
    if (!o || o->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T*>(o);
}

// The per-thread message queue of the calling thread, created on first use.
KernelObject* CurrentThreadQueue();

// Releases what a thread leaves behind when it ends: mutexes it still owns become abandoned,
// its message queue goes. Called by the thread start routine and, for threads the layer did
// not start, from thread-local destructors.
void EndCurrentThread();
void AbandonOwnedMutexes();
void DropCurrentThreadQueue();

// Thread identities: threads the layer starts get theirs before they run.
DWORD NewThreadId();
void SetCurrentThreadId(DWORD id);

// The wait behind every wait function; objects are waitable and distinct when waitAll.
DWORD WaitOnObjects(KernelObject* const* objs, DWORD n, bool waitAll, DWORD ms);

} // namespace QevPlatform
