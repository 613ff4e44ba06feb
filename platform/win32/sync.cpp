// Events, recursive mutexes, semaphores and the waits over every waitable kernel object.
#include "win32/kobject.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <sched.h>
#include <span>
#include <unistd.h>

namespace QevPlatform {

namespace {

constexpr DWORD kErrorTooManyPosts = 298;

class EventObject final : public KernelObject {
public:
    EventObject(bool manual, bool initial) : KernelObject(ObjectKind::Event), m_manual(manual), m_set(initial) {}
    bool IsWaitable() const override { return true; }
    bool IsSignalledFor(DWORD) const override { return m_set; }
    bool Acquire(DWORD) override
    {
        if (!m_manual)
            m_set = false;
        return false;
    }

    bool m_manual;
    bool m_set;
};

class SemaphoreObject final : public KernelObject {
public:
    SemaphoreObject(LONG initial, LONG maximum) : KernelObject(ObjectKind::Semaphore), m_count(initial), m_max(maximum)
    {
    }
    bool IsWaitable() const override { return true; }
    bool IsSignalledFor(DWORD) const override { return m_count > 0; }
    bool Acquire(DWORD) override
    {
        --m_count;
        return false;
    }

    LONG m_count;
    LONG m_max;
};

class MutexObject;

// The mutexes a thread owns, so that they can be marked abandoned when it ends without
// releasing them (a waiter then gets WAIT_ABANDONED_0 + index instead of hanging for ever).
struct OwnedMutexes {
    std::vector<MutexObject*> list;
    ~OwnedMutexes();
    void AbandonAll();
};
thread_local OwnedMutexes t_owned;

class MutexObject final : public KernelObject {
public:
    MutexObject() : KernelObject(ObjectKind::Mutex) {}
    bool IsWaitable() const override { return true; }
    bool IsSignalledFor(DWORD tid) const override { return m_owner == 0 || m_owner == tid; }
    bool Acquire(DWORD tid) override
    {
        if (m_owner == 0) {
            m_owner = tid;
            m_count = 1;
            AddRef(); // an owned mutex stays alive until released or abandoned
            t_owned.list.push_back(this);
        } else {
            ++m_count;
        }
        bool abandoned = m_abandoned;
        m_abandoned = false;
        return abandoned;
    }

    DWORD m_owner = 0;
    std::uint32_t m_count = 0;
    bool m_abandoned = false;
};

void OwnedMutexes::AbandonAll()
{
    std::vector<MutexObject*> owned;
    owned.swap(list);
    for (MutexObject* m : owned) {
        {
            std::lock_guard<ShortLock> g(m->m_lock);
            m->m_owner = 0;
            m->m_count = 0;
            m->m_abandoned = true;
            m->WakeSome(1);
        }
        m->Release();
    }
}

OwnedMutexes::~OwnedMutexes()
{
    AbandonAll();
}

using Clock = std::chrono::steady_clock;

thread_local Waiter t_waiter;

// Waiters stay in arrival order, so a single wake-up goes to the longest-waiting thread.
void Unhook(KernelObject* const* objs, DWORD n, Waiter* w)
{
    for (DWORD i = 0; i < n; ++i) {
        std::lock_guard<ShortLock> g(objs[i]->m_lock);
        auto& v = objs[i]->m_waiters;
        auto it = std::find(v.begin(), v.end(), w);
        if (it != v.end())
            v.erase(it);
    }
}

// After a wait-any took object `taken`, any other of its objects that is ready may have sent
// its single wake-up to this thread; hand it on to the next waiter.
void PassOn(KernelObject* const* objs, DWORD n, DWORD taken, const Waiter* self)
{
    for (DWORD i = 0; i < n; ++i) {
        if (i == taken)
            continue;
        std::lock_guard<ShortLock> g(objs[i]->m_lock);
        if (!objs[i]->m_waiters.empty() && objs[i]->IsSignalledFor(0))
            objs[i]->WakeSome(1, self);
    }
}

// One pass of a wait for any object: the lowest-index signalled object is acquired; otherwise
// (when `hook`) the waiter is hung on every object, each under that object's lock, so no signal
// between the check and the sleep is lost.
DWORD TryAny(KernelObject* const* objs, DWORD n, DWORD tid, Waiter* hook)
{
    for (DWORD i = 0; i < n; ++i) {
        KernelObject* o = objs[i];
        std::unique_lock<ShortLock> g(o->m_lock);
        if (o->IsSignalledFor(tid)) {
            bool abandoned = o->Acquire(tid);
            g.unlock();
            if (hook)
                Unhook(objs, i, hook);
            if (n > 1)
                PassOn(objs, n, i, hook ? hook : &t_waiter);
            return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        if (hook)
            o->m_waiters.push_back(hook);
    }
    return WAIT_TIMEOUT;
}

// One pass of a wait for all objects: every lock is taken (in address order, so two such waits
// cannot deadlock), and either every object is acquired at once or, with `hook`, none is.
DWORD TryAll(KernelObject* const* objs, DWORD n, DWORD tid, Waiter* hook)
{
    KernelObject* sorted[MAXIMUM_WAIT_OBJECTS];
    std::copy(objs, objs + n, sorted);
    std::sort(sorted, sorted + n);
    auto order = std::span<KernelObject*>(sorted, n);
    for (KernelObject* o : order)
        o->m_lock.lock();
    bool all = std::all_of(order.begin(), order.end(), [tid](KernelObject* o) { return o->IsSignalledFor(tid); });
    DWORD result = WAIT_TIMEOUT;
    if (all) {
        DWORD abandonedIndex = MAXIMUM_WAIT_OBJECTS;
        for (DWORD i = 0; i < n; ++i)
            if (objs[i]->Acquire(tid) && abandonedIndex == MAXIMUM_WAIT_OBJECTS)
                abandonedIndex = i;
        result = abandonedIndex == MAXIMUM_WAIT_OBJECTS ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandonedIndex;
    } else if (hook) {
        for (KernelObject* o : order)
            o->m_waiters.push_back(hook);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        (*it)->m_lock.unlock();
    return result;
}

} // namespace

DWORD WaitOnObjects(KernelObject* const* objs, DWORD n, bool waitAll, DWORD ms)
{
    DWORD tid = GetCurrentThreadId();
    auto attempt = [&](Waiter* hook) { return waitAll ? TryAll(objs, n, tid, hook) : TryAny(objs, n, tid, hook); };

    DWORD r = attempt(nullptr);
    if (r != WAIT_TIMEOUT || ms == 0)
        return r;

    // A blocked wait keeps its objects alive, so that a handle closed by another thread meanwhile
    // (a caller's mistake) cannot free an object this thread is still hooked on.
    struct Hold {
        KernelObject* const* objs;
        DWORD n;
        Hold(KernelObject* const* o, DWORD c) : objs(o), n(c)
        {
            for (DWORD i = 0; i < n; ++i)
                objs[i]->AddRef();
        }
        ~Hold()
        {
            for (DWORD i = 0; i < n; ++i)
                objs[i]->Release();
        }
    } hold(objs, n);

    bool forever = ms == INFINITE;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    Waiter* w = &t_waiter;
    w->all = waitAll;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(w->m);
            w->woken = false;
        }
        r = attempt(w);
        if (r != WAIT_TIMEOUT)
            return r; // the hit unhooked the waiter already
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> g(w->m);
            if (forever)
                w->cv.wait(g, [w] { return w->woken; });
            else
                timedOut = !w->cv.wait_until(g, deadline, [w] { return w->woken; });
        }
        Unhook(objs, n, w);
        if (timedOut)
            return attempt(nullptr);
    }
}

namespace {

DWORD WaitHandles(DWORD n, const HANDLE* handles, bool waitAll, DWORD ms, KernelObject* extra)
{
    DWORD total = n + (extra ? 1 : 0);
    if ((n > 0 && !handles) || total == 0 || total > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    KernelObject* objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < n; ++i) {
        objs[i] = KernelObject::FromHandle(handles[i]);
        if (!objs[i] || !objs[i]->IsWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (extra)
        objs[n] = extra;
    if (waitAll) {
        for (DWORD i = 0; i < total; ++i)
            for (DWORD j = i + 1; j < total; ++j)
                if (objs[i] == objs[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    return WaitOnObjects(objs, total, waitAll, ms);
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR name)
{
    if (name && *name) {
        // Named objects are shared between processes on the platform; nothing here needs them.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* e = new (std::nothrow) EventObject(bManualReset != FALSE, bInitialState != FALSE);
    if (!e) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return e->ToHandle();
}

static BOOL SetEventState(HANDLE h, bool set)
{
    auto* e = HandleAs<EventObject>(h, ObjectKind::Event);
    if (!e)
        return FALSE;
    std::lock_guard<ShortLock> g(e->m_lock);
    e->m_set = set;
    if (set && e->m_manual)
        e->WakeWaiters();
    else if (set)
        e->WakeSome(1);
    return TRUE;
}

BOOL SetEvent(HANDLE h)
{
    return SetEventState(h, true);
}

BOOL ResetEvent(HANDLE h)
{
    return SetEventState(h, false);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR name)
{
    if (name && *name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* m = new (std::nothrow) MutexObject();
    if (!m) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bInitialOwner) {
        std::lock_guard<ShortLock> g(m->m_lock);
        m->Acquire(GetCurrentThreadId());
    }
    return m->ToHandle();
}

BOOL ReleaseMutex(HANDLE h)
{
    auto* m = HandleAs<MutexObject>(h, ObjectKind::Mutex);
    if (!m)
        return FALSE;
    DWORD tid = GetCurrentThreadId();
    {
        std::lock_guard<ShortLock> g(m->m_lock);
        if (m->m_owner != tid) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        if (--m->m_count > 0)
            return TRUE;
        m->m_owner = 0;
        m->WakeSome(1);
    }
    auto& list = t_owned.list;
    if (auto it = std::find(list.begin(), list.end(), m); it != list.end()) {
        list.erase(it);
        m->Release();
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR name)
{
    if ((name && *name) || lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = new (std::nothrow) SemaphoreObject(lInitialCount, lMaximumCount);
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return s->ToHandle();
}

BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LONG* lpPreviousCount)
{
    auto* s = HandleAs<SemaphoreObject>(h, ObjectKind::Semaphore);
    if (!s)
        return FALSE;
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<ShortLock> g(s->m_lock);
    if (lReleaseCount > s->m_max - s->m_count) {
        SetLastError(kErrorTooManyPosts);
        return FALSE;
    }
    if (lpPreviousCount)
        *lpPreviousCount = s->m_count;
    s->m_count += lReleaseCount;
    s->WakeSome(lReleaseCount);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds)
{
    return WaitHandles(1, &h, false, dwMilliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return WaitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, nullptr);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    // Every kind of input the layer knows is a posted message, so any non-zero mask waits for one.
    KernelObject* queue = dwWakeMask ? CurrentThreadQueue() : nullptr;
    return WaitHandles(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds, queue);
}

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

namespace QevPlatform {
void AbandonOwnedMutexes()
{
    t_owned.AbandonAll();
}
} // namespace QevPlatform
