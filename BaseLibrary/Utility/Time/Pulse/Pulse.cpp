/*
 * Paces a loop by measuring the work since the last tick, then either sleeping for the rest or
 * counting an overrun. The measured times, the overrun count and the overload flag are published
 * as relaxed atomics, each readable on its own but not as one consistent set.
 */
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Utility/Time/Clock.h"

#include <algorithm>

CPulse& CPulse::GetInstance()
{
    static CPulse pulse;
    return pulse;
}

CPulse::CPulse(CServerLog& log) : m_log(log), m_lastTick(ZirTime::GetTickCount())
{
}

CPulse::CPulse() : CPulse(DefaultLog)
{
}

void CPulse::SetTicksPerPulse(int ticksPerPulse)
{
    if (ticksPerPulse <= 0)
        ticksPerPulse = DefaultTicksPerPulse;
    int perSecond = 1000 / ticksPerPulse;
    m_ticksPerPulse.store(ticksPerPulse, std::memory_order_relaxed);
    m_ticksPerSecond.store(perSecond > 0 ? static_cast<std::uint32_t>(perSecond) : 1u, std::memory_order_relaxed);
}

void CPulse::CheckSleep()
{
    const int tpp = m_ticksPerPulse.load(std::memory_order_relaxed);
    // The unsigned difference survives the wrap: from 0xFFFFFFF0 to 10 it is 26. The signed view
    // makes a clock that was set back show up as negative.
    const std::int32_t elapsed = static_cast<std::int32_t>(ZirTime::GetTickCount() - m_lastTick);
    m_lastElapsed.store(elapsed > 0 ? static_cast<std::uint32_t>(elapsed) : 0u, std::memory_order_relaxed);
    const auto preciseNow = std::chrono::steady_clock::now();
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(preciseNow - m_lastTickPrecise).count();
    m_lastElapsedUs.store(static_cast<std::uint32_t>(std::clamp<long long>(elapsedUs, 0, 0xFFFFFFFFll)),
                          std::memory_order_relaxed);

    if (elapsed < tpp)
    {
        // A clock that went backwards gives a negative elapsed time: do not sleep for it.
        std::int64_t sleep = static_cast<std::int64_t>(tpp) - elapsed - 1;
        // With a tick of 200, 50 ms of work sleeps 149. An elapsed time of -5000 gives 5199, which
        // is more than a tick, and so becomes 0.
        ZirTime::Sleep(sleep > tpp ? 0u : static_cast<std::uint32_t>(sleep));
        m_heavyTrafficCount.store(0, std::memory_order_relaxed);
        m_heavyTraffic.store(false, std::memory_order_relaxed);
    }
    else
    {
        std::uint32_t count = m_heavyTrafficCount.load(std::memory_order_relaxed) + 1;
        m_heavyTrafficCount.store(count, std::memory_order_relaxed);
        // A single long round counts as overload without waiting for a series. The 64-bit product
        // cannot overflow for long ticks.
        if (count > MaxTrafficCount || static_cast<std::int64_t>(elapsed) > 2 * static_cast<std::int64_t>(tpp))
        {
            ZIR_LOG_AS(m_log, LOG_DET, "CPulse::CheckSleep",
                       "Time Overflow : Elapsed time is %u, (TPP is %d), HeavyTrafficCount is %u",
                       static_cast<unsigned>(elapsed), tpp, count);
            m_heavyTraffic.store(true, std::memory_order_relaxed);
        }
        else
        {
            ZIR_LOG_AS(m_log, LOG_DET, "CPulse::CheckSleep", "Traffic is %u", count);
            m_heavyTraffic.store(false, std::memory_order_relaxed);
        }
    }

    // Read again after the sleep, so the next elapsed time covers work only. An overrun is not
    // made up for by shortening later ticks.
    m_lastTick = ZirTime::GetTickCount();
    m_lastTickPrecise = std::chrono::steady_clock::now();
    m_count.fetch_add(1, std::memory_order_relaxed);
}
