#pragma once
// A settable millisecond clock for tests, so ticks and time-outs are tested without sleeping.
// Sleep() does not block: it advances the count by the time asked for and records it. Install it
// with ZirTest::ScopedClock; code under test then reads it through ZirTime::GetTickCount().
// Any thread may use it; tests usually drive it from one. Header-only: a test using it links
// BaseLibrary_Utility_Time (directly or through the library under test).

#include "BaseLibrary/Utility/Time/Clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ZirTest
{
class CTestClock : public CClock
{
public:
    explicit CTestClock(std::uint32_t start = 0) : m_now(start) {}

    std::uint32_t Milliseconds() override { return m_now.load(); }
    void Sleep(std::uint32_t ms) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sleeps.push_back(ms);
        }
        m_now.fetch_add(ms);
        std::this_thread::yield();
    }

    void Set(std::uint32_t ms) { m_now.store(ms); }
    // Simulates work that takes ms milliseconds (wraps like the real count).
    void Advance(std::uint32_t ms) { m_now.fetch_add(ms); }

    // Every Sleep() asked for so far, in order; and the forgetting of them.
    std::vector<std::uint32_t> Sleeps() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sleeps;
    }
    void ClearSleeps()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sleeps.clear();
    }

private:
    std::atomic<std::uint32_t> m_now;
    mutable std::mutex m_lock;
    std::vector<std::uint32_t> m_sleeps;
};

// Installs a clock for the lifetime of the object and puts the previous one back.
class ScopedClock
{
public:
    explicit ScopedClock(CClock& clock) : m_previous(CClock::Install(&clock)) {}
    ~ScopedClock() { CClock::Install(m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    CClock* m_previous;
};
} // namespace ZirTest
