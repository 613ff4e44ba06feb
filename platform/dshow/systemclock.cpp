// The system clock and its timer thread.
#include "dshow/systemclock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "com/builtin.h"
#include "com/comobject.h"

namespace QevPlatform {

REFERENCE_TIME MonotonicTime()
{
    using namespace std::chrono;
    // Counts 100 ns ticks since the steady clock's own epoch, so 1.5 s reads as 15,000,000. The
    // value bears no relation to the time of day.
    return duration_cast<duration<LONGLONG, std::ratio<1, 10000000>>>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::chrono::steady_clock::time_point ToTimePoint(REFERENCE_TIME t)
{
    using namespace std::chrono;
    // Inverse of MonotonicTime on the same epoch, which makes a due time usable as a wait
    // deadline.
    return steady_clock::time_point(
        duration_cast<steady_clock::duration>(duration<LONGLONG, std::ratio<1, 10000000>>(t)));
}

class SystemClock final : public SingleInterfaceObject<SystemClock, IReferenceClock, IID_IReferenceClock> {
public:
    ~SystemClock()
    {
        {
            // The flag changes under the lock so that the timer thread cannot miss it between
            // testing m_quit and starting to wait. The lock must be gone before the join, because
            // the thread needs the mutex to leave its wait.
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_cv.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override
    {
        if (!pTime)
            return E_POINTER;
        *pTime = MonotonicTime();
        return S_OK;
    }
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override
    {
        if (!pdwAdviseCookie)
            return E_POINTER;
        *pdwAdviseCookie = 0;
        REFERENCE_TIME due;
        if (!hEvent || baseTime < 0 || streamTime < 0 || __builtin_add_overflow(baseTime, streamTime, &due))
            return E_INVALIDARG;
        return Add(due, 0, reinterpret_cast<HANDLE>(hEvent), false, pdwAdviseCookie);
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override
    {
        if (!pdwAdviseCookie)
            return E_POINTER;
        *pdwAdviseCookie = 0;
        // A zero period would requeue the request at the same due time forever and keep the timer
        // loop from sleeping.
        if (!hSemaphore || startTime < 0 || periodTime <= 0)
            return E_INVALIDARG;
        return Add(startTime, periodTime, reinterpret_cast<HANDLE>(hSemaphore), true, pdwAdviseCookie);
    }
    STDMETHODIMP Unadvise(DWORD_PTR cookie) override
    {
        std::lock_guard lock(m_mutex);
        // The map is ordered by due time, so a cookie is found by a linear search. A periodic
        // request keeps its cookie each time it is requeued.
        for (auto it = m_due.begin(); it != m_due.end(); ++it) {
            if (it->second.cookie == cookie) {
                m_due.erase(it);
                return S_OK;
            }
        }
        return S_FALSE;
    }

private:
    struct Advise {
        DWORD_PTR cookie;
        REFERENCE_TIME period;
        HANDLE handle;
        bool periodic;
    };

    // Holds the lock to the end, so the caller's cookie is stored before the request can fire.
    HRESULT Add(REFERENCE_TIME due, REFERENCE_TIME period, HANDLE h, bool periodic, DWORD_PTR* pCookie)
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { TimerLoop(); });
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        // Cookies start at 1, leaving 0 to mean that no request was made.
        DWORD_PTR cookie = ++m_nextCookie;
        m_due.emplace(due, Advise{cookie, period, h, periodic});
        // The new request may be due before the one the thread is sleeping for.
        m_cv.notify_all();
        *pCookie = cookie;
        return S_OK;
    }

    // Sleeps until the earliest request is due (or a new one arrives), then signals what is due.
    void TimerLoop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            if (m_due.empty()) {
                m_cv.wait(lock);
                continue;
            }
            auto first = m_due.begin();
            REFERENCE_TIME now = MonotonicTime();
            if (first->first > now) {
                // The wait gives up the lock, so the first entry may have been removed or
                // overtaken; the loop looks it up afresh.
                m_cv.wait_until(lock, ToTimePoint(first->first));
                continue;
            }
            REFERENCE_TIME due = first->first;
            Advise a = first->second;
            m_due.erase(first);
            if (a.periodic) {
                // One release per period; periods missed while we slept are caught up at once.
                REFERENCE_TIME next;
                // The next time counts from the due time, not from now, so lateness does not add
                // up. With due 100, period 50 and now 220, it releases for 100, 150 and 200, then
                // sleeps until 250. A sum that overflows ends the request after this release.
                if (!__builtin_add_overflow(due, a.period, &next))
                    m_due.emplace(next, a);
                ReleaseSemaphore(a.handle, 1, nullptr);
            } else {
                // Signalled with the lock held, so once Unadvise has returned, the removed request
                // no longer touches its handle.
                SetEvent(a.handle);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    // A multimap, since several requests may share a due time.
    std::multimap<REFERENCE_TIME, Advise> m_due;
    DWORD_PTR m_nextCookie = 0;
    bool m_quit = false;
    std::thread m_thread;
};

HRESULT CreateSystemClockInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<SystemClock>(pUnkOuter, riid, ppv);
}

} // namespace

HRESULT CreateSystemClock(IReferenceClock** pp)
{
    return CreateSystemClockInstance(nullptr, IID_IReferenceClock, reinterpret_cast<void**>(pp));
}

} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_SystemClock, QevPlatform::CreateSystemClockInstance)
