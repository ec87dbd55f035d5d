/*
 * Supplies the steady clock as a 32-bit millisecond count and keeps the process-wide pointer that
 * can put another clock in its place. The pointer is read on each Current() call, so a swap takes
 * effect at the next read.
 */
#include "BaseLibrary/Utility/Time/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
class CSystemClock final : public CClock
{
public:
    std::uint32_t Milliseconds() override
    {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }

    void Sleep(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::atomic<CClock*> g_installed{nullptr};
} // namespace

CClock& CClock::System()
{
    static CSystemClock clock;
    return clock;
}

CClock& CClock::Current()
{
    // Pairs with the release in Install(), so a thread that sees the pointer also sees the clock's
    // constructed state.
    CClock* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : System();
}

CClock* CClock::Install(CClock* clock)
{
    return g_installed.exchange(clock, std::memory_order_acq_rel);
}
