/*
 * Checks the tick functions first on the real clock and then on a settable one that starts just
 * below the 32-bit wrap.
 */
#include "BaseLibrary/Utility/Time/Clock.h"

#include "TestSupport/TestClock.h"

#include <gtest/gtest.h>

namespace
{
TEST(Clock, SystemClockIsMonotonicAndSleeps)
{
    std::uint32_t before = ZirTime::GetTickCount();
    ZirTime::Sleep(20);
    // The unsigned difference stays right even if the count wraps during the sleep. The upper
    // limit is wide to allow for a loaded machine.
    std::uint32_t elapsed = ZirTime::GetTickCount() - before;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 60000u);
}

TEST(Clock, InstalledClockReplacesTheSystemClockUntilRestored)
{
    ZirTest::CTestClock clock(0xFFFFFFF0u);
    {
        ZirTest::ScopedClock installed(clock);
        EXPECT_EQ(ZirTime::GetTickCount(), 0xFFFFFFF0u);
        ZirTime::Sleep(0x20); // does not block; wraps like the 32-bit count
        EXPECT_EQ(ZirTime::GetTickCount(), 0x10u);
        EXPECT_EQ(ZirTime::GetTickCount() - 0xFFFFFFF0u, 0x20u);
        EXPECT_EQ(clock.Sleeps(), std::vector<std::uint32_t>{0x20});
    }
    EXPECT_EQ(&CClock::Current(), &CClock::System());
}
} // namespace
