// Kernel objects and the waits over them: events, recursive mutexes, semaphores, threads,
// wait-any/wait-all, timeouts, and CoWaitForMultipleHandles.
#include "qev/com.h"

#include <gtest/gtest.h>

#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Runs a function on a thread of the layer's own; the result is the thread handle.
HANDLE Start(std::function<unsigned()>* fn)
{
    // The lambda captures nothing, so it converts to a plain function pointer, and fn travels as
    // the thread's argument. The thread calls through that pointer: the function object must
    // outlive the thread, and several threads may share one.
    return reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, [](void* p) -> unsigned { return (*static_cast<std::function<unsigned()>*>(p))(); }, fn, 0,
        nullptr));
}

// Owns a handle and closes it at the end of the scope, skipping null. The conversion lets it be
// passed straight to the calls; &x.h serves where a call wants an array of one handle.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle()
    {
        if (h)
            CloseHandle(h);
    }
    operator HANDLE() const { return h; }
};

} // namespace

TEST(Events, AutoResetReleasesExactlyOneOfTwoWaiters)
{
    Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle done(CreateSemaphoreW(nullptr, 0, 2, nullptr));
    std::atomic<int> released{0};
    QevTest::Waiter waiting[2];
    std::atomic<int> next{0};
    std::function<unsigned()> waiter = [&] {
        // The atomic index gives each of the two threads a slot of its own, whichever comes first.
        waiting[next++].Announce();
        if (WaitForSingleObject(ev, 60000) == WAIT_OBJECT_0)
            ++released;
        ReleaseSemaphore(done, 1, nullptr);
        return 0u;
    };
    Handle a(Start(&waiter)), b(Start(&waiter));
    ASSERT_TRUE(waiting[0].WaitUntilWaiting());
    ASSERT_TRUE(waiting[1].WaitUntilWaiting());
    ASSERT_TRUE(SetEvent(ev));
    // The semaphore tells that one waiter has returned from its wait without the test knowing
    // which one. The waiter raises released before it releases the semaphore, so the count read
    // next includes it.
    ASSERT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 1);
    // Had both gone, nobody would take the second signal: the check at the end would see it.
    ASSERT_TRUE(SetEvent(ev));
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    // The event was consumed by the second waiter.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetReleasesBothAndStaysSet)
{
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> released{0};
    QevTest::Waiter waiting[2];
    std::atomic<int> next{0};
    std::function<unsigned()> waiter = [&] {
        waiting[next++].Announce();
        if (WaitForSingleObject(ev, 60000) == WAIT_OBJECT_0)
            ++released;
        return 0u;
    };
    Handle a(Start(&waiter)), b(Start(&waiter));
    ASSERT_TRUE(waiting[0].WaitUntilWaiting());
    ASSERT_TRUE(waiting[1].WaitUntilWaiting());
    SetEvent(ev);
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    // A successful wait leaves a manual-reset event set; only the ResetEvent below clears it.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(Waits, AnyReturnsLowestSignalledIndexAndAllNeedsEvery)
{
    Handle e0(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle e1(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle e2(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE hs[] = {e0, e1, e2};
    SetEvent(e2);
    SetEvent(e1);
    // e1 and e2 are set and e0 is not, so the answer is index 1, although e2 was set first.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(e0);
    // The events are manual-reset, so the waits above cleared nothing and setting e0 completes the
    // set.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
}

TEST(Waits, WaitAllTakesNothingUntilEveryObjectIsReady)
{
    Handle sem(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[] = {sem, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 50), WAIT_TIMEOUT);
    // The semaphore was not consumed by the failed wait-all.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    // Puts back the unit that the check above took, so that only the event is missing again.
    ReleaseSemaphore(sem, 1, nullptr);
    // The event comes once this thread waits for both.
    QevTest::Waiter waiting;
    std::function<unsigned()> setter = [&] {
        if (waiting.WaitUntilWaiting())
            SetEvent(ev);
        return 0u;
    };
    Handle t(Start(&setter));
    waiting.Announce();
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 60000), WAIT_OBJECT_0);
    // The successful wait-all took both at once: the semaphore's only unit and the auto-reset
    // event's signal.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    // The setter thread refers to locals of this test, so it must end before they are destroyed.
    WaitForSingleObject(t, INFINITE);
}

TEST(Waits, TimeoutsReturnWaitTimeoutAfterRoughlyTheTime)
{
    Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The bound lies 5 ms under the timeout to allow for timer and clock granularity. There is no
    // upper bound, since a busy machine can delay the return.
    EXPECT_GE(ms, 95);
    HANDLE hs[] = {ev};
    EXPECT_EQ(WaitForMultipleObjects(1, hs, FALSE, 0), WAIT_TIMEOUT);
    DWORD index = 7;
    // The COM wait reports a timeout as RPC_S_CALLPENDING, not as WAIT_TIMEOUT.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 30, 1, hs, &index), RPC_S_CALLPENDING);
}

TEST(Waits, BadArgumentsFailCleanly)
{
    HANDLE bogus = reinterpret_cast<HANDLE>(0x1000);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
    Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE twice[] = {ev, ev};
    // A wait-all that names the same object twice is refused outright instead of timing out.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
    DWORD index;
    // The code expected is the one for the null index pointer, although the handle is made up as
    // well.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 1, &bogus, nullptr), E_INVALIDARG);
    EXPECT_TRUE(FAILED(CoWaitForMultipleHandles(0, 0, 0, nullptr, &index)));
}

TEST(Mutexes, RecursiveForOwnerAndReleaseByAnotherThreadFails)
{
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    // Starts at 99 so that the 0 checked below must have been written by the wait.
    DWORD index = 99;
    ASSERT_EQ(CoWaitForMultipleHandles(0, 5000, 1, &m.h, &index), S_OK);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // recursive

    DWORD otherRelease = 0, otherError = 0, otherWait = 0;
    std::function<unsigned()> other = [&] {
        otherRelease = ReleaseMutex(m);
        // The last error is kept per thread, so it has to be read here, right after the failed
        // release, and carried out in a variable.
        otherError = GetLastError();
        // The main thread still holds the mutex twice at this point, so this wait can only time
        // out.
        otherWait = WaitForSingleObject(m, 50);
        return 0u;
    };
    Handle t(Start(&other));
    WaitForSingleObject(t, INFINITE);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);

    // Two successful waits need two releases before another thread can take the mutex.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m)); // no longer owned at all
    // Returns the wait's result as the exit code, which shows that the mutex really became free
    // after the second release.
    std::function<unsigned()> taker = [&] {
        DWORD r = WaitForSingleObject(m, 1000);
        ReleaseMutex(m);
        return r;
    };
    Handle t2(Start(&taker));
    WaitForSingleObject(t2, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(t2, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0);
}

TEST(Mutexes, OwnerEndingWithoutReleaseAbandonsTheMutex)
{
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    // The thread takes the mutex and ends while holding it.
    std::function<unsigned()> owner = [&] { return WaitForSingleObject(m, 0); };
    Handle t(Start(&owner));
    WaitForSingleObject(t, INFINITE);
    // An abandoned mutex still passes to the waiter, which is why the release that follows
    // succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, ContendedMutexKeepsACounterConsistent)
{
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    // A plain long, guarded by the mutex alone: if two workers overlapped, increments could be
    // lost and the total would fall short of 3 * 20000 = 60000.
    long counter = 0;
    std::function<unsigned()> worker = [&] {
        for (int i = 0; i < 20000; ++i) {
            DWORD index;
            if (CoWaitForMultipleHandles(0, INFINITE, 1, &m.h, &index) != S_OK)
                return 1u;
            ++counter;
            ReleaseMutex(m);
        }
        return 0u;
    };
    Handle a(Start(&worker)), b(Start(&worker)), c(Start(&worker));
    HANDLE all[] = {a, b, c};
    ASSERT_EQ(WaitForMultipleObjects(3, all, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(counter, 60000);
}

TEST(Semaphores, CountsAndRefusesPastMaximum)
{
    Handle s(CreateSemaphoreW(nullptr, 0, 2, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    // The count already stands at its maximum of 2. The refused release must change nothing:
    // exactly two waits succeed below and the third times out.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // An initial count above the maximum yields null instead of a handle.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
}

TEST(Threads, HandleSignalledAtEndWithExitCode)
{
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD seenId = 0;
    std::function<unsigned()> body = [&] {
        seenId = GetCurrentThreadId();
        // Keeps the thread alive until go is set, so the checks for a running thread cannot race
        // with its end.
        WaitForSingleObject(go, INFINITE);
        return 42u;
    };
    unsigned id = 0;
    Handle t(reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, [](void* p) -> unsigned { return (*static_cast<std::function<unsigned()>*>(p))(); }, &body, 0,
        &id)));
    ASSERT_NE(t.h, nullptr);
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(seenId, id);
    EXPECT_NE(id, GetCurrentThreadId());
}

TEST(Threads, ClosingTheHandleOfARunningThreadIsSafe)
{
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Ctx {
        HANDLE go, done;
    } ctx{go, done};
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* c = static_cast<Ctx*>(p);
            WaitForSingleObject(c->go, INFINITE);
            SetEvent(c->done);
            return 0;
        },
        &ctx, 0, nullptr));
    // Closing drops only the handle and does not stop the thread; from here its progress shows
    // through done alone.
    ASSERT_TRUE(CloseHandle(t));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
}

// Mixed waits on shared mutexes: single, wait-any over two and wait-all over both. A lost
// wake-up shows as a thread that never finishes; broken exclusion as a wrong count.
TEST(Waits, MixedWaitersOnSharedMutexesNeitherHangNorOverlap)
{
    constexpr int kRounds = 3000;
    Handle a(CreateMutexW(nullptr, FALSE, nullptr)), b(CreateMutexW(nullptr, FALSE, nullptr));
    long countA = 0, countB = 0;
    std::atomic<bool> failed{false};
    std::function<unsigned()> single = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(a, INFINITE) != WAIT_OBJECT_0)
                failed = true;
            ++countA;
            ReleaseMutex(a);
        }
        return 0u;
    };
    std::function<unsigned()> any = [&] {
        HANDLE hs[] = {a, b};
        for (int i = 0; i < kRounds; ++i) {
            DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
            // The result says which mutex is now held, so only that one's counter may be touched
            // and only that one released.
            if (r == WAIT_OBJECT_0) {
                ++countA;
                ReleaseMutex(a);
            } else if (r == WAIT_OBJECT_0 + 1) {
                ++countB;
                ReleaseMutex(b);
            } else {
                failed = true;
            }
        }
        return 0u;
    };
    std::function<unsigned()> all = [&] {
        HANDLE hs[] = {a, b};
        for (int i = 0; i < kRounds; ++i) {
            // Success means both mutexes are held, so each round may raise both counters.
            if (WaitForMultipleObjects(2, hs, TRUE, INFINITE) != WAIT_OBJECT_0)
                failed = true;
            ++countA;
            ++countB;
            ReleaseMutex(b);
            ReleaseMutex(a);
        }
        return 0u;
    };
    Handle t1(Start(&single)), t2(Start(&single)), t3(Start(&any)), t4(Start(&any)), t5(Start(&all));
    HANDLE threads[] = {t1, t2, t3, t4, t5};
    ASSERT_EQ(WaitForMultipleObjects(5, threads, TRUE, 120000), WAIT_OBJECT_0) << "a waiter hung";
    EXPECT_FALSE(failed.load());
    // The two single threads add 2 * 3000, the two wait-any threads 2 * 3000 and the wait-all
    // thread 3000 to each counter: 18000 = 6 * 3000. How the wait-any threads split between a and
    // b varies, so only the sum is fixed.
    EXPECT_EQ(countA + countB, 6L * kRounds);
}

TEST(Semaphores, BurstsReachEveryWaiterExactlyOnce)
{
    constexpr int kConsumers = 4, kEach = 2000;
    Handle sem(CreateSemaphoreW(nullptr, 0, 64, nullptr));
    std::atomic<int> taken{0};
    std::function<unsigned()> consumer = [&] {
        for (int i = 0; i < kEach; ++i) {
            if (WaitForSingleObject(sem, 60000) != WAIT_OBJECT_0)
                return 1u;
            ++taken;
        }
        return 0u;
    };
    std::vector<std::unique_ptr<Handle>> threads;
    for (int i = 0; i < kConsumers; ++i)
        threads.push_back(std::make_unique<Handle>(Start(&consumer)));
    int released = 0;
    while (released < kConsumers * kEach) {
        // Units go out in threes; of the 8000 in total, 2666 bursts cover 7998 and the last one is
        // cut to 2.
        LONG n = std::min(3, kConsumers * kEach - released);
        // A release that would pass the maximum of 64 adds nothing, so released grows only on
        // success and the same burst is tried again.
        if (ReleaseSemaphore(sem, n, nullptr))
            released += n;
        else
            Sleep(0); // full: the consumers are behind
    }
    for (auto& t : threads) {
        ASSERT_EQ(WaitForSingleObject(*t, 60000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeThread(*t, &code);
        // A consumer returns 1 if one of its waits fails or times out, so 0 means it got all its
        // 2000 units.
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(taken.load(), kConsumers * kEach);
    // As many units were taken as released, so none may be left over.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
}
