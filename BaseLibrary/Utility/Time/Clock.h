#pragma once
// The suite's millisecond clock for ticks and time-outs: a 32-bit millisecond count of the
// monotonic clock that wraps about every 49.7 days, so differences are taken in unsigned (or
// signed 32-bit) arithmetic, never compared as absolute values. Code reads it through
// ZirTime::GetTickCount() and sleeps through ZirTime::Sleep(); both go to the installed CClock,
// which is the system clock unless a test has installed a settable one (TestSupport/TestClock.h).
// Any thread may read the clock and sleep.

#include <cstdint>

class CClock
{
public:
    virtual ~CClock() = default;

    // Current millisecond count (wraps at 2^32).
    virtual std::uint32_t Milliseconds() = 0;
    // Blocks the calling thread for ms milliseconds (a test clock may only advance its count).
    virtual void Sleep(std::uint32_t ms) = 0;

    // The clock of the running system (monotonic, unaffected by changes of the calendar time).
    static CClock& System();
    // The installed clock: System() unless a test installed another one.
    static CClock& Current();
    // Installs clock (null: the system clock again) and returns the one installed before.
    // Tests only, before the threads that read the clock start or after they ended; the
    // installed clock must stay alive until it is replaced.
    static CClock* Install(CClock* clock);
};

namespace ZirTime
{
// Milliseconds of the installed clock. Any thread.
inline std::uint32_t GetTickCount()
{
    return CClock::Current().Milliseconds();
}

// Sleeps ms milliseconds on the installed clock. Any thread.
inline void Sleep(std::uint32_t ms)
{
    CClock::Current().Sleep(ms);
}
} // namespace ZirTime
