#pragma once
// The agent's time line for its timers (restarts and their back-off, the grace time of a shut
// down, samples, reconnects): the suite's millisecond clock (ZirTime::GetTickCount, which a test
// replaces with a settable one) as a count that never wraps. The 32-bit count wraps about every
// 49.7 days; Now() adds up the differences between its calls, so it must be called at least once
// in that time (the event loop calls it at every pass, and a pass lasts a minute at most).
// One thread.

#include "BaseLibrary/Utility/Time/Clock.h"

#include <chrono>
#include <cstdint>

class CAgentClock
{
public:
    using rep = std::int64_t;
    using period = std::milli;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<CAgentClock>;
    static constexpr bool is_steady = true;

    // The time line starts a day after its epoch, so that a time point left at its default
    // (the epoch) is long due.
    CAgentClock() : m_lastTick(ZirTime::GetTickCount()), m_elapsed(std::chrono::hours(24)) {}

    time_point Now() const
    {
        const std::uint32_t tick = ZirTime::GetTickCount();
        m_elapsed += duration(static_cast<std::uint32_t>(tick - m_lastTick));
        m_lastTick = tick;
        return time_point(m_elapsed);
    }

private:
    mutable std::uint32_t m_lastTick;
    mutable duration m_elapsed;
};
