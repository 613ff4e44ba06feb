// Handle validation and closing, thread and process identities, tick counts.
#include "win32/kobject.h"

#include <ctime>
#include <unistd.h>

namespace QevPlatform {

KernelObject* KernelObject::FromHandle(HANDLE h)
{
    auto bits = reinterpret_cast<std::uintptr_t>(h);
    if (!h || h == INVALID_HANDLE_VALUE || bits % alignof(KernelObject) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* o = static_cast<KernelObject*>(h);
    if (o->m_tag != kTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

namespace {
std::atomic<DWORD> s_nextThreadId{1};
thread_local DWORD t_threadId = 0;
} // namespace

// Threads started by _beginthreadex get their identity before they run, so that the creator
// can report it at once; other threads get one on first use.
void SetCurrentThreadId(DWORD id)
{
    t_threadId = id;
}
DWORD NewThreadId()
{
    return s_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

} // namespace QevPlatform

using namespace QevPlatform;

BOOL CloseHandle(HANDLE h)
{
    KernelObject* o = KernelObject::FromHandle(h);
    if (!o)
        return FALSE;
    o->Release();
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = NewThreadId();
    return t_threadId;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

ULONGLONG GetTickCount64()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}
