// The system clock (CLSID_SystemClock): IReferenceClock on the monotonic clock, in 100 ns units.
// Advise requests are served by one timer thread per clock object, started at the first request
// and ended when the clock goes: AdviseTime sets its event once at baseTime + streamTime,
// AdvisePeriodic releases its semaphore once per period from startTime on. Unadvise removes a
// request (S_FALSE when it already fired or never existed).
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

HRESULT CreateSystemClock(IReferenceClock** pp);

// The clock's time base: the monotonic clock in 100 ns units.
REFERENCE_TIME MonotonicTime();

} // namespace QevPlatform
