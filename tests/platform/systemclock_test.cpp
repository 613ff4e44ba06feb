// The system clock: monotonic time, one-shot and periodic advise requests, Unadvise.
#include <chrono>
#include <thread>

#include "qev/dshowext.h"
#include "testsupport.h"

namespace {

// Drives the platform's reference clock through its COM interface. The fixture makes a new clock
// for each test, in the multithreaded apartment, and gives it back before COM is shut down. The
// tests take a base time from Now(), hand the clock an event or semaphore to signal, and judge the
// result by waits with timeouts. Times are in 100 ns units, so 10000 of them make a millisecond.
struct ClockFixture : ::testing::Test {
    IReferenceClock* clock = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_ALL, IID_IReferenceClock,
                                   reinterpret_cast<void**>(&clock)),
                  S_OK);
    }
    void TearDown() override
    {
        // TearDown runs even after a failed SetUp, so clock may still be null here. A count of 0
        // shows that no test has left a reference behind.
        if (clock) {
            EXPECT_EQ(clock->Release(), 0u);
        }
        CoUninitialize();
    }
    REFERENCE_TIME Now()
    {
        REFERENCE_TIME t = 0;
        EXPECT_EQ(clock->GetTime(&t), S_OK);
        return t;
    }
};

TEST_F(ClockFixture, TimeRunsForwardIn100nsUnits)
{
    REFERENCE_TIME a = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    REFERENCE_TIME b = Now();
    // 450000 units are 45 ms, a little under the sleep; the upper bound of 5 s leaves room for a
    // busy machine.
    EXPECT_GE(b - a, 450000);
    EXPECT_LT(b - a, 50000000);
    for (int i = 0; i < 1000; ++i) {
        REFERENCE_TIME c = Now();
        ASSERT_GE(c, b);
        b = c;
    }
}

TEST_F(ClockFixture, AdviseTimeSetsTheEventOnceWhenDueAndUnadviseCancels)
{
    // Auto-reset events: a successful wait uses up the signal, so a later wait on ev can succeed
    // only if it is set again.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD_PTR cookie = 0, cancelled = 0;
    REFERENCE_TIME base = Now();
    ASSERT_EQ(clock->AdviseTime(base, 1500000, reinterpret_cast<HEVENT>(ev), &cookie), S_OK); // 150 ms
    ASSERT_EQ(clock->AdviseTime(base, 1000000, reinterpret_cast<HEVENT>(never), &cancelled), S_OK);
    EXPECT_NE(cookie, cancelled);
    EXPECT_EQ(clock->Unadvise(cancelled), S_OK);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    EXPECT_GE(Now() - base, 1400000); // not early (a little slack for rounding)
    EXPECT_EQ(WaitForSingleObject(never, 300), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT); // once only
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);           // it has fired
    // A time already past fires at once.
    ASSERT_EQ(clock->AdviseTime(0, base, reinterpret_cast<HEVENT>(ev), &cookie), S_OK);
    // The due time is the sum of both arguments, here 0 + base, which has already gone by.
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
    CloseHandle(ev);
    CloseHandle(never);
}

TEST_F(ClockFixture, AdvisePeriodicReleasesOncePerPeriodUntilUnadvised)
{
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdvisePeriodic(Now(), 500000, reinterpret_cast<HSEMAPHORE>(sem), &cookie), S_OK); // 50 ms
    int got = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Each wait takes one release. The timeout ends the loop with got below 4 instead of hanging.
    while (got < 4 && WaitForSingleObject(sem, 2000) == WAIT_OBJECT_0)
        ++got;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, 4);
    EXPECT_GE(ms, 100); // the first release is at once, the next three 50 ms apart
    EXPECT_EQ(clock->Unadvise(cookie), S_OK);
    // Takes up releases made before Unadvise, so that the next wait sees only later ones.
    while (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) {
    }
    EXPECT_EQ(WaitForSingleObject(sem, 200), WAIT_TIMEOUT);
    CloseHandle(sem);
}

TEST_F(ClockFixture, RefusesRequestsItCannotServe)
{
    DWORD_PTR cookie = 0;
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(clock->AdviseTime(0, 0, reinterpret_cast<HEVENT>(ev), nullptr), E_POINTER);
    EXPECT_EQ(clock->AdviseTime(0, 0, 0, &cookie), E_INVALIDARG);
    // The largest REFERENCE_TIME plus 1 would overflow, so the sum has to be refused.
    EXPECT_EQ(clock->AdviseTime(0x7FFFFFFFFFFFFFFFLL, 1, reinterpret_cast<HEVENT>(ev), &cookie), E_INVALIDARG);
    EXPECT_EQ(clock->AdvisePeriodic(0, 0, reinterpret_cast<HSEMAPHORE>(ev), &cookie), E_INVALIDARG);
    EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);
    CloseHandle(ev);
}

} // namespace
