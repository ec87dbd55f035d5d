#pragma once
// The rhythm of a server's process threads: each CheckSleep() sleeps away what is left of the
// current tick, counts the tick and reports ticks that ran over. Periodic work runs on every
// n-th tick of GetCount(). One pulse exists per process (GetInstance()); tests may make their own.
// CheckSleep() and SetTicksPerPulse() belong to the process thread (no lock: with several process
// threads they share the count); the observers may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

class CServerLog;

class CPulse
{
public:
    static constexpr int DefaultTicksPerPulse = 100;
    // Consecutive overruns up to this many are reported as traffic; more mean overload.
    static constexpr std::uint32_t MaxTrafficCount = 5;

    // The process-wide pulse, created on first use; it lives until the process exits.
    static CPulse& GetInstance();

    // Count 0, last tick now, TPP 100. Reports go to log, which must outlive the pulse.
    explicit CPulse(CServerLog& log);
    CPulse();   // reports to DefaultLog
    CPulse(const CPulse&) = delete;
    CPulse& operator=(const CPulse&) = delete;

    // Tick length in milliseconds; 0 or less means 100. Process thread, before its loop.
    void SetTicksPerPulse(int ticksPerPulse);

    // Once per loop round of a process thread: sleeps for what is left of the tick (less one
    // millisecond of slack), or logs the overrun, then counts the tick. Process thread.
    void CheckSleep();

    // Ticks counted so far (wraps at 2^32). Any thread.
    std::uint32_t GetCount() const { return m_count.load(std::memory_order_relaxed); }
    int GetTicksPerPulse() const { return m_ticksPerPulse.load(std::memory_order_relaxed); }
    // 1000 / TPP rounded down, but at least 1 so that "count % n" of periodic work stays
    // defined for ticks longer than a second. Any thread.
    std::uint32_t GetTicksPerSecond() const { return m_ticksPerSecond.load(std::memory_order_relaxed); }
    // Set while the server is judged overloaded: more than five consecutive overruns, or one
    // tick longer than two ticks. Any thread.
    bool IsHeavyTraffic() const { return m_heavyTraffic.load(std::memory_order_relaxed); }
    // Number of consecutive ticks that ran over. Any thread.
    std::uint32_t GetHeavyTrafficCount() const { return m_heavyTrafficCount.load(std::memory_order_relaxed); }
    // Milliseconds the previous loop round worked (from the end of its sleep to the next
    // CheckSleep), for the server's pulse-time figures. Any thread.
    std::uint32_t GetLastElapsed() const { return m_lastElapsed.load(std::memory_order_relaxed); }
    // The same in microseconds of the steady clock, for figures finer than a millisecond.
    // Any thread.
    std::uint32_t GetLastElapsedMicroseconds() const { return m_lastElapsedUs.load(std::memory_order_relaxed); }

private:
    CServerLog& m_log;
    // Written by the process thread only; atomic so that other threads may read them.
    std::atomic<std::uint32_t> m_count{0};
    std::uint32_t m_lastTick;
    std::atomic<std::uint32_t> m_heavyTrafficCount{0};
    std::atomic<std::uint32_t> m_lastElapsed{0};
    std::chrono::steady_clock::time_point m_lastTickPrecise = std::chrono::steady_clock::now();
    std::atomic<std::uint32_t> m_lastElapsedUs{0};
    std::atomic<int> m_ticksPerPulse{DefaultTicksPerPulse};
    std::atomic<std::uint32_t> m_ticksPerSecond{1000 / DefaultTicksPerPulse};
    std::atomic<bool> m_heavyTraffic{false};
};
