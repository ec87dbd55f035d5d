/*
 * Runs the pulse on a settable clock, so rounds of a given length take no real time and the
 * requested sleeps can be compared exactly. Each round advances the clock by its work and calls
 * CheckSleep(). The results are read from the recorded sleeps, the observers and the log files on
 * disk.
 */
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace
{
class PulseTest : public ::testing::Test
{
protected:
    // Message texts of the entries logged so far; every one must be a DET entry of CheckSleep.
    std::vector<std::string> Entries()
    {
        // Entries must be on disk before the files are read back.
        m_log.Flush();
        std::string all;
        for (const auto& file : std::filesystem::directory_iterator(m_logDir))
            all += ZirTest::ReadFile(file.path());
        std::vector<std::string> texts;
        std::regex entry(R"(\[Ty-DET\]\[Tm-[^\]]*\]\[Ex-(.*)\]\[Rt-CPulse::CheckSleep\]\[FN-[^\]]*\]\[LN-\d+\]\r\n)");
        for (std::sregex_iterator it(all.begin(), all.end(), entry), end; it != end; ++it)
            texts.push_back((*it)[1]);
        // Compares matches with line feeds, so a log line of another type or from another routine
        // fails the test instead of being skipped.
        EXPECT_EQ(texts.size(), static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'))) << all;
        return texts;
    }

    // One loop round of a process thread whose work takes workMs.
    void Round(std::uint32_t workMs)
    {
        m_clock.Advance(workMs);
        m_pulse.CheckSleep();
    }

    // The order of these members matters. The directory must exist before the log, and the clock
    // must be installed before the pulse, whose constructor takes its first tick from it.
    // Destruction runs in reverse, so the pulse goes before the log it refers to.
    ZirTest::TempDir m_dir;
    std::string m_logDir = m_dir.File("logs");
    CServerLog m_log{"Pulse", m_logDir.c_str()};
    ZirTest::CTestClock m_clock{123456};
    ZirTest::ScopedClock m_installed{m_clock};
    CPulse m_pulse{m_log};
};

TEST_F(PulseTest, ShortRoundsSleepTheRestOfTheTickAndLogNothing)
{
    m_pulse.SetTicksPerPulse(200);
    for (int i = 0; i < 10; ++i)
        Round(50);
    // 200 - 50 - 1 = 149 in each round. The sleep itself advances the test clock, but it is not
    // counted as work in the next round.
    EXPECT_EQ(m_clock.Sleeps(), std::vector<std::uint32_t>(10, 149));
    EXPECT_EQ(m_pulse.GetCount(), 10u);
    EXPECT_FALSE(m_pulse.IsHeavyTraffic());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(PulseTest, ConsecutiveOverrunsAreTrafficUntilTheSixth)
{
    m_pulse.SetTicksPerPulse(200);
    std::vector<bool> heavy;
    for (int i = 0; i < 8; ++i)
    {
        // 250 is over one tick but under two, so only the length of the series can raise the flag:
        // five overruns are tolerated and the sixth is not.
        Round(250);
        heavy.push_back(m_pulse.IsHeavyTraffic());
    }
    EXPECT_TRUE(m_clock.Sleeps().empty());
    EXPECT_EQ(heavy, (std::vector<bool>{false, false, false, false, false, true, true, true}));
    const std::vector<std::string> expected = {
        "Traffic is 1", "Traffic is 2", "Traffic is 3", "Traffic is 4", "Traffic is 5",
        "Time Overflow : Elapsed time is 250, (TPP is 200), HeavyTrafficCount is 6",
        "Time Overflow : Elapsed time is 250, (TPP is 200), HeavyTrafficCount is 7",
        "Time Overflow : Elapsed time is 250, (TPP is 200), HeavyTrafficCount is 8",
    };
    EXPECT_EQ(Entries(), expected);

    // A round in time ends the overload.
    Round(10);
    EXPECT_FALSE(m_pulse.IsHeavyTraffic());
    EXPECT_EQ(m_pulse.GetHeavyTrafficCount(), 0u);
    EXPECT_EQ(m_pulse.GetCount(), 9u);
}

TEST_F(PulseTest, RoundLongerThanTwoTicksIsAnOverflowAtOnce)
{
    m_pulse.SetTicksPerPulse(200);
    Round(400);   // exactly two ticks: still traffic
    EXPECT_FALSE(m_pulse.IsHeavyTraffic());
    // A round in time resets the series, so the next overrun is number 1 and is judged by its
    // length alone.
    Round(10);
    Round(401);
    EXPECT_TRUE(m_pulse.IsHeavyTraffic());
    Round(200);   // a round of exactly one tick has run over
    // The 401 and the 200 form one series. The second entry is plain traffic again, because 2 is
    // within the allowance and 200 is not more than two ticks.
    EXPECT_EQ(m_pulse.GetHeavyTrafficCount(), 2u);
    const std::vector<std::string> expected = {
        "Traffic is 1",
        "Time Overflow : Elapsed time is 401, (TPP is 200), HeavyTrafficCount is 1",
        "Traffic is 2",
    };
    EXPECT_EQ(Entries(), expected);
}

TEST_F(PulseTest, ClockGoingBackwardsDoesNotSleep)
{
    m_pulse.SetTicksPerPulse(200);
    // Elapsed is -5000 here, which requests a sleep of 0 and counts as a round in time, so nothing
    // is logged.
    m_clock.Set(123456 - 5000);
    m_pulse.CheckSleep();
    // Counting from the wrapped 32-bit value is the same as from any other.
    m_clock.Set(0xFFFFFFFFu - 20);
    // From 118456 the jump to 0xFFFFFFEB also reads as a step back, by 118477, and sleeps 0. The
    // next round then crosses the wrap, from 0xFFFFFFEB to 49, and still measures 70, which leaves
    // 129.
    m_pulse.CheckSleep();
    Round(70);
    EXPECT_EQ(m_clock.Sleeps(), (std::vector<std::uint32_t>{0, 0, 129}));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(PulseTest, TicksPerPulseAndPerSecond)
{
    // 300 shows the rounding down (1000 / 300 is 3), and 2500 shows the lower limit of 1 where the
    // division gives 0.
    struct Case
    {
        int set;
        int ticksPerPulse;
        std::uint32_t ticksPerSecond;
    } cases[] = {
        {0, 100, 10}, {-7, 100, 10}, {200, 200, 5}, {300, 300, 3}, {1000, 1000, 1}, {2500, 2500, 1},
    };
    EXPECT_EQ(m_pulse.GetTicksPerPulse(), 100);
    EXPECT_EQ(m_pulse.GetTicksPerSecond(), 10u);
    for (const Case& c : cases)
    {
        m_pulse.SetTicksPerPulse(c.set);
        EXPECT_EQ(m_pulse.GetTicksPerPulse(), c.ticksPerPulse) << c.set;
        EXPECT_EQ(m_pulse.GetTicksPerSecond(), c.ticksPerSecond) << c.set;
    }
    // Checks that the fallback length is also used for pacing: no work in a tick of 100 leaves a
    // sleep of 99.
    m_pulse.SetTicksPerPulse(0);
    m_clock.ClearSleeps();
    Round(0);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<std::uint32_t>{99});
}

TEST(PulseInstance, OneSharedPulsePerProcess)
{
    EXPECT_EQ(&CPulse::GetInstance(), &CPulse::GetInstance());
}
} // namespace
