/*
 * Runs notices through the real job list on a test clock and records what is sent, when, and to
 * whom. The fixture is itself the INotifySender, so jobs call back into it, and its Schedule
 * helper notes the second at which the notice finished. Time moves only through RunFor or a direct
 * change of the clock, which makes the recorded seconds exact. A separate test covers the choice
 * of targets by mode.
 */
#include "Steward/ViewLogic/NotifySchedule.h"
#include "Steward/ViewLogic/StatusRules.h"
#include "TestSupport/TestFarm.h"

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "TestSupport/TestClock.h"

#include <gtest/gtest.h>

using namespace StewardView;

namespace
{
struct Sent
{
    // Whole seconds since the fixture's clock started.
    std::uint32_t second;
    std::string text;
    std::vector<std::uint32_t> targets;
};

// finishedAt stays -1 until the finish callback has run. The clock is installed before the job
// list is constructed, as members are initialised in the order of declaration.
struct NotifyFixture : ::testing::Test, INotifySender
{
    ZirTest::CTestClock clock{5000};
    ZirTest::ScopedClock installed{clock};
    CTimedJobList jobs;
    std::vector<Sent> sent;
    std::vector<std::string> reports;
    int finishedAt = -1;

    void SendNotify(const std::vector<std::uint32_t>& runIDs, const std::string& text) override
    {
        sent.push_back({Second(), text, runIDs});
    }
    void Report(const std::string& text, int) override { reports.push_back(text); }
    // Subtracts the clock's starting value, so a test begins at second 0.
    std::uint32_t Second() { return (clock.Milliseconds() - 5000) / 1000; }

    long long Schedule(NotifyForm form, std::vector<std::uint32_t> targets = {7, 8})
    {
        return ScheduleNotify(form, targets, jobs, *this, [this] { finishedAt = static_cast<int>(Second()); });
    }
    // Runs the 200 ms tick for the given number of seconds.
    void RunFor(int seconds)
    {
        // Five ticks make a second. The clock advances before the jobs run, so a line with delay 0
        // goes out at 200 ms and is recorded as second 0.
        for (int i = 0; i < seconds * 5; ++i)
        {
            clock.Advance(200);
            jobs.RunDueJobs();
        }
    }
    std::vector<std::uint32_t> Seconds() const
    {
        std::vector<std::uint32_t> out;
        for (const Sent& s : sent)
            out.push_back(s.second);
        return out;
    }
};
} // namespace

TEST_F(NotifyFixture, TwoLinesTwiceFollowTheDelayAndTheInterval)
{
    // The period is 2 x 6 + 2 x 60 = 132, so the second repetition starts at 132 and the finish
    // comes at 2 x 132 + 1 = 265.
    EXPECT_EQ(Schedule({{"first", "second"}, 6, 2, 2}), 132);
    RunFor(300);
    EXPECT_EQ(Seconds(), (std::vector<std::uint32_t>{0, 6, 132, 138}));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].text, "notify second");
    EXPECT_EQ(sent[3].targets, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(finishedAt, 265);
    EXPECT_EQ(reports, std::vector<std::string>{"Notify finished~"});
    EXPECT_EQ(jobs.PendingCount(), 0u);
}

TEST_F(NotifyFixture, BlankLinesDelayAndOverlongLinesAreSkippedWithoutDelay)
{
    // "notify " takes 7 characters, so 122 fill the limit exactly and 123 are one too many.
    const std::string fits(NotifyTextMax - 7, 'x');
    const std::string tooLong(NotifyTextMax - 6, 'y');
    Schedule({{"a", "", "  \t", tooLong, "b", fits}, 5, 1, 1});
    RunFor(120);
    // "a" goes out at 0, the two blank lines use up the slots at 5 and 10, the overlong line uses
    // none, and "b" follows at 15.
    EXPECT_EQ(Seconds(), (std::vector<std::uint32_t>{0, 15, 20}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].text, "notify b");
    EXPECT_EQ(sent[2].text.size(), NotifyTextMax);
    // The overlong line still counts in the period: six lines, not five.
    EXPECT_EQ(finishedAt, 6 * 5 + 60 + 1);
}

TEST_F(NotifyFixture, NoTargetsSendsNothingButStillFinishes)
{
    Schedule({{"hello"}, 6, 0, 3}, {});
    RunFor(30);
    EXPECT_TRUE(sent.empty());
    // The period is 6 s with no interval, so three repetitions end at 18 and the finish follows a
    // second later.
    EXPECT_EQ(finishedAt, 19);
}

TEST_F(NotifyFixture, CancellingHalfwaySendsNothingMore)
{
    Schedule({{"one", "two", "three"}, 6, 0, 1});
    RunFor(8);
    // After 8 seconds the lines of seconds 0 and 6 are out; the one at 12 and the finish at 19 are
    // still pending.
    EXPECT_EQ(sent.size(), 2u);
    jobs.CancelJobs();
    RunFor(60);
    EXPECT_EQ(sent.size(), 2u);
    // Cancelling drops the finish job too, so the callback does not run.
    EXPECT_EQ(finishedAt, -1);
}

TEST_F(NotifyFixture, JobListRefusesNegativeDelaysAndSurvivesTheClockWrap)
{
    std::unique_ptr<CTimedJob> none;
    // An empty pointer is refused as well.
    EXPECT_FALSE(jobs.AddJob(none, 1));
    // A negative delay schedules no line, and the finish still comes so the dialog is usable again.
    Schedule({{"never"}, -5, 0, 1});
    // The period is -5, which puts the finish at -5 + 1 = -4 seconds. The list refuses that, and
    // ScheduleNotify reports it and runs the finish job itself.
    EXPECT_EQ(reports.front(), "Add notify message failed : Can't send notify.");
    EXPECT_GE(finishedAt, 0);

    finishedAt = -1;
    clock.Set(0xFFFFFF00u); // the finish job's due time lies beyond the wrap
    Schedule({{"wrap"}, 1, 0, 1});
    // The clock stands 256 ms before the 32-bit wrap and the finish is due after 2 seconds, so its
    // due time is a smaller number than the current time. A plain comparison would run it at once;
    // it must wait until the second RunFor.
    RunFor(1);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(finishedAt, -1);
    RunFor(2);
    EXPECT_NE(finishedAt, -1);
}

TEST(NotifyTargets, ModesPickTheirGameServers)
{
    ZirTest::TempDir dir;
    ZirTest::WriteFile(dir.File("groups.ini"), StewardTest::FarmIni());
    using ServerID::Make;
    // RunID 3 is bound to a DBAgent server and RunID 5 to nothing, so both must be missing from
    // the results for modes 0 and 1.
    StewardTest::WriteBindFile(dir.File("bind.ini"), {{1, Make(GAME_SERVER, 1, 0, 1)},
                                                       {2, Make(GAME_SERVER, 2, 1, 3)},
                                                       {3, Make(DBAGENT_SERVER, 1, 0, 0)},
                                                       {4, Make(GAME_SERVER, 1, 2, 2)}});
    CServerGroupTable table(dir.File("groups.ini").c_str());
    CBindServerID bind(dir.File("bind.ini").c_str());
    const std::vector<std::uint32_t> runIDs = {1, 2, 3, 4, 5};

    auto ids = [](const std::vector<NotifyTarget>& targets) {
        std::vector<std::uint32_t> out;
        for (const auto& t : targets)
            out.push_back(t.runID);
        return out;
    };
    EXPECT_EQ(ids(BuildNotifyTargets(0, 0, runIDs, bind, table)), (std::vector<std::uint32_t>{1, 2, 4}));
    // Just the group of the given ID counts: its zone 0 matches neither result.
    EXPECT_EQ(ids(BuildNotifyTargets(1, Make(GAME_SERVER, 1, 0, 0), runIDs, bind, table)),
              (std::vector<std::uint32_t>{1, 4}));
    const auto one = BuildNotifyTargets(2, Make(GAME_SERVER, 2, 1, 3), runIDs, bind, table);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].group, "Borealis");
    EXPECT_EQ(one[0].zone, "Duskmire");
    // From the high byte down: zone 3, channel 1, group 2, type 2.
    EXPECT_EQ(one[0].id, "0x03010202");
    // No RunID is bound to this ID, so mode 2 gives an empty list.
    EXPECT_TRUE(BuildNotifyTargets(2, Make(GAME_SERVER, 3, 0, 1), runIDs, bind, table).empty());
}

TEST_F(NotifyFixture, ANoticeBeyondTheClocksReachSendsNothingAndSaysWhy)
{
    // 99999 minutes ten times: the later repetitions would wrap the millisecond clock and look due.
    NotifyForm form;
    form.lines = {"maintenance"};
    form.delay = 6;
    form.interval = 99999;
    form.times = 10;
    // The period is 6 + 99999 x 60 = 5,999,946 seconds; ten of them are about 694 days.
    Schedule(form);
    EXPECT_EQ(jobs.PendingCount(), 0u);
    // The callback ran inside ScheduleNotify, before any tick.
    EXPECT_EQ(finishedAt, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], NotifyTooLongText);
    RunFor(2);
    EXPECT_TRUE(sent.empty());

    // The list itself refuses such a delay, and takes the longest it can still tell apart.
    struct Job : CTimedJob
    {
        // Points to a flag outside the job, so the test can read it after the list has taken the
        // job.
        bool* ran;
        explicit Job(bool* r) : ran(r) {}
        void Run() override { *ran = true; }
    };
    bool ran = false;
    std::unique_ptr<CTimedJob> job = std::make_unique<Job>(&ran);
    EXPECT_FALSE(jobs.AddJob(job, CTimedJobList::MaxDelaySeconds + 1));
    // A refused job is left with the caller, which ScheduleNotify depends on to run its finish job
    // directly.
    ASSERT_TRUE(job);
    EXPECT_TRUE(jobs.AddJob(job, CTimedJobList::MaxDelaySeconds));
    RunFor(5);
    // The longest delay must not be mistaken for a due time already past.
    EXPECT_FALSE(ran);
}
