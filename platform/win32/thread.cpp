// Threads started the way the C runtime starts them: the handle is a waitable object that
// becomes signalled when the thread's function has returned and the thread has let go of what
// it owned.
#include "win32/kobject.h"

#include <cerrno>
#include <climits>
#include <pthread.h>

namespace QevPlatform {

namespace {

// Starts a detached pthread and exposes its end as a waitable kernel object. _beginthreadex makes
// a ThreadObject and passes it in a heap StartInfo to ThreadMain, which runs the function, cleans
// up through EndCurrentThread and only then marks the object ended and wakes its waiters. Two
// references keep the object alive: one goes with the returned handle, the other belongs to the
// running thread, so either side may finish first. m_exitCode and m_ended are shared between
// threads under the object's lock.
class ThreadObject final : public KernelObject {
public:
    ThreadObject() : KernelObject(ObjectKind::Thread) {}
    bool IsWaitable() const override { return true; }
    bool IsSignalledFor(DWORD) const override { return m_ended; }

    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
};

struct StartInfo {
    ThreadObject* thread;
    unsigned (*fn)(void*);
    void* arg;
    DWORD id;
};

void* ThreadMain(void* p)
{
    // Once pthread_create succeeds the heap block belongs to this thread; copying it out lets it
    // be freed before fn, which may run for a long time.
    StartInfo info = *static_cast<StartInfo*>(p);
    delete static_cast<StartInfo*>(p);
    SetCurrentThreadId(info.id);
    unsigned code = info.fn(info.arg);
    // Has to precede m_ended, so that whoever waits for this thread finds its mutexes already
    // abandoned.
    EndCurrentThread();
    {
        std::lock_guard<ShortLock> g(info.thread->m_lock);
        // Set under the same lock as m_ended, so a waiter that saw the end cannot still read
        // STILL_ACTIVE.
        info.thread->m_exitCode = code;
        info.thread->m_ended = true;
        info.thread->WakeWaiters();
    }
    info.thread->Release();
    return nullptr;
}

} // namespace

void EndCurrentThread()
{
    AbandonOwnedMutexes();
    DropCurrentThreadQueue();
}

} // namespace QevPlatform

using namespace QevPlatform;

std::uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr)
{
    if (!start_address || initflag != 0) {
        // Suspended creation needs ResumeThread, which the layer does not offer.
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* t = new (std::nothrow) ThreadObject();
    auto* info = new (std::nothrow) StartInfo{t, start_address, arglist, NewThreadId()};
    if (!t || !info) {
        delete info;
        if (t)
            t->Release();
        errno = ENOMEM;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    t->AddRef(); // the running thread's reference
    // Copied now because ThreadMain may delete info before pthread_create even returns.
    DWORD id = info->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Zero keeps the default size; a value under the minimum is raised, since
    // pthread_attr_setstacksize would reject it.
    if (stack_size)
        pthread_attr_setstacksize(&attr, stack_size < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stack_size);
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, ThreadMain, info);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete info;
        // ThreadMain will not run, so both its reference and the creation reference are dropped
        // here.
        t->Release();
        t->Release();
        errno = rc;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (thrdaddr)
        *thrdaddr = id;
    return reinterpret_cast<std::uintptr_t>(t->ToHandle());
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode)
{
    auto* t = HandleAs<ThreadObject>(hThread, ObjectKind::Thread);
    if (!t)
        return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<ShortLock> g(t->m_lock);
    *lpExitCode = t->m_exitCode;
    return TRUE;
}
