// The servers' reports on the agent channel, with no process and no socket: which blocks count
// as a run's sign of life, what they mark for castellan, and when silence blocks a run.

#include "Bailiff/Core/ChannelReports.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
constexpr pid_t ServerPid = 4242;
constexpr std::uint32_t RunID = 7;

// One run, blocked and last heard from at tick 1000. Starting out blocked makes both outcomes
// visible: a refused block leaves the flag set, an accepted one clears it.
struct CReportsFixture
{
    CBailiffSettings settings;
    CAgentRuns runs;
    // settings and runs stand before reports because members are built in declaration order and
    // reports takes both. The lambda holds this, so a fixture has to stay where it was made: in a
    // copy it would still look up the original's runs.
    CChannelReports reports{settings, runs, [this](pid_t pid) { return runs.FindByPid(pid); }};

    CReportsFixture()
    {
        settings.blockedAfterMs = 30000;
        CAgentRun& run = runs.All()[RunID];
        run.info.dwRunID = RunID;
        run.pid = ServerPid;
        run.blocked = true;
        run.lastSignTick = 1000;
    }
    CAgentRun& Run() { return runs.All()[RunID]; }
    void Send(std::uint64_t connection, pid_t sender, const std::string& block)
    {
        reports.OnBlock(connection, sender, block.data(), block.size());
    }
};

// A process report as the framework sends it: start byte, command, and the PID it claims.
std::string ProcessReport(std::uint32_t claimedPid)
{
    std::string report(ZirProcessReport::Size, '\0');
    report[0] = static_cast<char>(ZirProcessReport::StartByte);
    report[1] = static_cast<char>(ZirProcessReport::Command);
    // memcpy puts the PID at its offset whatever the alignment there, in the machine's own byte
    // order.
    std::memcpy(report.data() + ZirProcessReport::PidOffset, &claimedPid, sizeof(claimedPid));
    return report;
}

std::string StatusBlock(std::uint32_t claimedPid, std::uint32_t flags, std::vector<ZirAgentStatus::UserCount> counts)
{
    ZirAgentStatus::Status status;
    status.processID = claimedPid;
    status.connectionFlags = flags;
    // Has to come before the move below, after which counts no longer tells whether there were
    // any.
    status.hasUserCounts = !counts.empty();
    status.userCounts = std::move(counts);
    return ZirAgentStatus::Build(status);
}

TEST(ChannelReports, OnlyABlockOfAListedRunClaimingItsSendersOwnPidIsASignOfLife)
{
    // Sender 4242 claiming 4243 fails on the claim, while sender 4247 claiming 4247 tells the
    // truth but belongs to no run. The last row is a valid report of the run's own process,
    // refused for listed alone.
    const struct
    {
        const char* what;
        pid_t sender;
        std::string block;
        bool listed;
    } refused[] = {
        {"neither report nor status block", ServerPid, std::string(40, 'x'), true},
        {"a report claiming another PID", ServerPid, ProcessReport(ServerPid + 1), true},
        {"a status block claiming another PID", ServerPid, StatusBlock(ServerPid + 1, 3, {}), true},
        {"a process of no run", ServerPid + 5, ProcessReport(ServerPid + 5), true},
        {"a run castellan no longer lists", ServerPid, ProcessReport(ServerPid), false},
    };
    for (const auto& c : refused)
    {
        // A new fixture per row, so that what one block changes cannot show up in the next row's
        // checks.
        CReportsFixture f;
        f.Run().listed = c.listed;
        f.Send(1, c.sender, c.block);
        EXPECT_TRUE(f.Run().blocked) << c.what;
        EXPECT_EQ(f.Run().channel, 0u) << c.what;
        EXPECT_EQ(f.Run().lastSignTick, 1000u) << c.what;
        EXPECT_TRUE(f.runs.Changed().empty()) << c.what;
    }

    CReportsFixture f;
    f.Send(9, ServerPid, ProcessReport(ServerPid));
    EXPECT_FALSE(f.Run().blocked);
    EXPECT_EQ(f.Run().channel, 9u);
    EXPECT_FALSE(f.Run().hasStatusBlock);
    EXPECT_EQ(f.runs.Changed(), std::set<std::uint32_t>{RunID});
    EXPECT_TRUE(f.runs.CountsChanged().empty());

    // A status block brings its flags, and its user counts go at once when they changed.
    f.runs.Changed().clear();
    f.Send(9, ServerPid, StatusBlock(ServerPid, 5, {{101, 20}}));
    EXPECT_TRUE(f.Run().hasStatusBlock);
    EXPECT_EQ(f.Run().connectionFlags, 5u);
    EXPECT_EQ(f.runs.Changed(), std::set<std::uint32_t>{RunID});
    EXPECT_EQ(f.runs.CountsChanged(), std::set<std::uint32_t>{RunID});
    f.runs.Changed().clear();
    f.runs.CountsChanged().clear();
    // The same flags and counts a second time mark nothing. Both sets were emptied just before, so
    // a mark found here could only come from this block.
    f.Send(9, ServerPid, StatusBlock(ServerPid, 5, {{101, 20}}));
    EXPECT_TRUE(f.runs.Changed().empty());
    EXPECT_TRUE(f.runs.CountsChanged().empty());

    f.reports.OnClosed(9);
    EXPECT_EQ(f.Run().channel, 0u);
}

TEST(ChannelReports, ARunIsBlockedOnceItsSilenceIsOverTheLimitNotBefore)
{
    CReportsFixture f;
    f.Run().blocked = false;
    const CAgentClock::time_point now{};
    // The last sign was at tick 1000. Asked at 1000, the whole limit of 30000 ms lies ahead, plus
    // 1 because silence has to exceed it; asked at 21000, 20000 ms are used up and 10001 remain.
    EXPECT_EQ(f.reports.SilenceDeadline(f.Run(), now, 1000), now + std::chrono::milliseconds(30001));
    EXPECT_EQ(f.reports.SilenceDeadline(f.Run(), now, 21000), now + std::chrono::milliseconds(10001));

    // 31000 - 1000 is exactly the limit and does not block; one tick more does.
    f.reports.CheckSilence(RunID, f.Run(), 31000);
    EXPECT_FALSE(f.Run().blocked);
    EXPECT_TRUE(f.runs.Changed().empty());
    f.reports.CheckSilence(RunID, f.Run(), 31001);
    EXPECT_TRUE(f.Run().blocked);
    EXPECT_EQ(f.runs.Changed(), std::set<std::uint32_t>{RunID});
    EXPECT_EQ(f.reports.SilenceDeadline(f.Run(), now, 31001), CAgentClock::time_point::max());

    // A run without a process is never blocked.
    f.Run().pid = 0;
    f.Run().blocked = false;
    // 98000 ms of silence is far over the limit, so the missing process alone keeps the flag
    // clear.
    f.reports.CheckSilence(RunID, f.Run(), 99000);
    EXPECT_FALSE(f.Run().blocked);
}
} // namespace
