// The agent's supervision of real processes, driven pass by pass on a settable clock: restarts
// and their back-off, the grace time of a shut-down.

#include "TestSupport/InProcessAgent.h"
#include "TestSupport/ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>

namespace
{
using namespace BailiffTest;
using State = CBailiff::RunState;
using namespace ServerManage;

// /bin/false ends at once, so each start leads straight to the next decision. With a limit of 2
// the run gets three starts: the asked one and two restarts. The delays are 10000 << 0 = 10000 ms,
// then 10000 << 1 = 20000 ms, cut to 15000 ms by RestartBackoffMaxMs.
TEST(Supervision, RestartsWaitTheirDoublingBackOffOnTheAgentsClockAndStopAtTheLimit)
{
    CInProcessAgent agent({"Restart=all", "RestartLimit=2", "RestartBackoffMs=10000", "RestartBackoffMaxMs=15000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/false")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::RestartPending); }));
    // The count goes up when a restart is scheduled, not when it is carried out, so it reads 1
    // while the second start is still to come.
    EXPECT_EQ(agent.Rest(1).restarts, 1u);

    // The first delay: nothing before 10 s of the agent's clock.
    agent.Clock().Advance(9990);
    agent.RunPasses();
    // The supervisor writes this banner to the output file at each start, so counting it counts
    // the starts.
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 1u);
    agent.Clock().Advance(10);
    // RestartPending alone would already hold from the first wait; the count of 2 tells the second
    // wait from it.
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(1).restarts == 2 && agent.StateIs(1, State::RestartPending); }));
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 2u);

    // The second one doubled, and cut to the maximum.
    agent.Clock().Advance(14990);
    agent.RunPasses();
    EXPECT_TRUE(agent.StateIs(1, State::RestartPending));
    agent.Clock().Advance(10);
    // The third end finds 2 restarts against a limit of 2 and gives up without counting another.
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::GaveUp); }));
    EXPECT_EQ(agent.Rest(1).restarts, 2u);
    // An hour later still nothing may start: giving up sets no new restart time.
    agent.Clock().Advance(3600000);
    agent.RunPasses();
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 3u);
}

// The demo game server in a directory of its own under the test's (the agent runs it there); the
// extension keeps the program's name free for the log directory it makes.
std::string DemoGameServer()
{
    const std::filesystem::path dir = std::filesystem::current_path() / "servers" / "game";
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "ZIRGAMESERVER.bin";
    // The test calls this function twice, and making a symlink that is already there would throw.
    if (!std::filesystem::exists(link))
        std::filesystem::create_symlink(std::string(ZIR_BINARY_DIR) + "/bin/ZIRGAMESERVER", link);
    return link.string();
}

// What the console colours "Blocked": running, the second time value ahead by more than 30000.
bool Blocked(const ProcessStatus& s)
{
    return (s.dwProcessFlags & ProcessStatus::RunningFlag) != 0 && s.dwSecondTime - s.dwFirstTime > 30000;
}

// The clock moves only when the test says so, while the server reports in real time. The test
// therefore waits for an observed event (a report, a log line) before each jump, so that a late
// report cannot end the silence it is measuring.
TEST(Supervision, AHungServerIsBlockedOnceItsSilenceIsOverTheLimitAndKilledWhenTheGraceTimeIsOver)
{
    CInProcessAgent agent({"BlockedAfterMs=30000", "QuitGraceMs=60000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, DemoGameServer(), "-G 1 -C 1 -Z 1")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    // Its first status block: connection flags of its own instead of the unreported ones.
    ASSERT_TRUE(agent.RunUntil([&] {
        const ProcessStatus s = agent.Agent().StatusOf(1);
        return (s.dwProcessFlags & ProcessStatus::RunningFlag) != 0 && s.dwConnectionFlags != CBailiffSettings::AllConnectionFlags;
    })) << agent.Rest(1).reason << "\n" << agent.Output(1);
    const pid_t pid = static_cast<pid_t>(agent.Rest(1).processID);
    ASSERT_GT(pid, 0);

    // A healthy server's next report ends a silence just under the limit.
    agent.Clock().Advance(29000);
    agent.RunPasses();
    EXPECT_FALSE(Blocked(agent.Agent().StatusOf(1)));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(1).silenceSeconds == 0; }));
    EXPECT_FALSE(Blocked(agent.Agent().StatusOf(1)));

    // Hung: its process thread stops, and with it its reports.
    ASSERT_TRUE(agent.Castellan().SendManage(CMD_SERVER_COMMAND, 1, 0, std::string("hang", 5)));
    const std::filesystem::path serverLogs = std::filesystem::path(DemoGameServer()).parent_path() / "ZIRGAMESERVER";
    // The hang must have taken hold before the clock moves; a report sent after the jump would set
    // the silence back to 0.
    ASSERT_TRUE(agent.RunUntil([&] {
        return ZirTest::ReadLogs(serverLogs).find("hang: the process thread stops here") != std::string::npos;
    }));
    agent.RunPasses();   // what it sent before is read
    agent.Clock().Advance(30000);
    agent.RunPasses();
    EXPECT_FALSE(Blocked(agent.Agent().StatusOf(1))) << "a silence of the limit itself is no block";
    agent.Clock().Advance(1);
    agent.RunPasses();
    EXPECT_TRUE(Blocked(agent.Agent().StatusOf(1)));
    // Being blocked is only shown; it does not end the process.
    EXPECT_TRUE(Alive(pid));

    // Its shut-down never ends (the process thread never returns): killed after the grace time.
    ASSERT_TRUE(agent.Command(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopping); }));
    // Quit set the kill for 60000 ms after the request: at 59990 the run is still stopping, and
    // the next 10 ms reach the deadline exactly.
    agent.Clock().Advance(59990);
    agent.RunPasses();
    EXPECT_TRUE(agent.StateIs(1, State::Stopping));
    agent.Clock().Advance(10);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }));
    // lastExit is the raw wait status, so it is taken apart with the wait macros. SIGKILL here
    // shows that the earlier SIGTERM did not end the server.
    EXPECT_TRUE(WIFSIGNALED(agent.Rest(1).lastExit) && WTERMSIG(agent.Rest(1).lastExit) == SIGKILL)
        << agent.Rest(1).lastExit;
    EXPECT_FALSE(Alive(pid));
}

// Both runs end in the same way, and Restart=1 covers only the first. The second must therefore
// stay ended after its single start, however far the clock moves.
TEST(Supervision, OnlyTheRunIDsTheRestartSwitchNamesAreRestarted)
{
    CInProcessAgent agent({"Restart=1", "RestartLimit=2", "RestartBackoffMs=200"});
    ASSERT_EQ(agent.Open(), "");
    // Both end at once, killed (no core dump to wait for).
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", "-c 'kill -KILL $$'"), MakeRunInfo(2, "/bin/sh", "-c 'kill -KILL $$'")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 2));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::RestartPending) && agent.Ended(2); }));
    const int exit = static_cast<int>(agent.Rest(2).lastExit);
    EXPECT_TRUE(WIFSIGNALED(exit) && WTERMSIG(exit) == SIGKILL) << exit;
    // rfind with position 0 matches only at the beginning, so this is a "starts with" check. The
    // clock has not moved since the start, which puts the end inside the start window.
    EXPECT_EQ(std::string(agent.Rest(2).reason).rfind("signal 9 at start", 0), 0u) << agent.Rest(2).reason;

    agent.Clock().Advance(200);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(1).restarts == 2 && agent.StateIs(1, State::RestartPending); }));
    // The second delay is 200 << 1 = 400 ms; the first one was 200 ms.
    agent.Clock().Advance(400);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::GaveUp); }));
    agent.Clock().Advance(3600000);
    agent.RunPasses();
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 3u);
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(2), "bailiff: starting"), 1u);
    EXPECT_TRUE(agent.Ended(2));
}

// Losing castellan must not touch the servers until the whole OrphanStopAfterMs has passed, and
// then they get SIGTERM only. The two checks lie at 1499 and 1500 ms.
TEST(Supervision, WithTheSwitchOnServersAreAskedToShutDownOnlyAfterCastellanStayedAwayForTheGraceTime)
{
    CInProcessAgent agent({"OrphanStopAfterMs=1500"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", "-c 'echo up; exec sleep 300'")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    // The newline matters: the start banner in the same file quotes the command with "echo up;",
    // so only the shell's own output has "up" at the end of a line.
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(1).find("up\n") != std::string::npos; }));
    const pid_t pid = static_cast<pid_t>(agent.Rest(1).processID);

    agent.Castellan().Close();
    const std::string logs = (std::filesystem::current_path() / ProgramBaseName()).string();
    // The agent has to notice the closed connection before the clock is moved, or the time would
    // pass while it still takes castellan as connected. The flush puts the log line into the file
    // that is read here.
    ASSERT_TRUE(agent.RunUntil([&] {
        DefaultLog.Flush();
        return ZirTest::ReadLogs(logs).find("Castellan is gone") != std::string::npos;
    }));
    agent.Clock().Advance(1499);
    agent.RunPasses();
    EXPECT_TRUE(agent.StateIs(1, State::Running)) << "nothing changes within the grace time";
    EXPECT_TRUE(Alive(pid));
    agent.Clock().Advance(1);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }));
    // The exec in the command made the sleep the started process itself, so its own death by
    // SIGTERM is the status recorded.
    EXPECT_TRUE(WIFSIGNALED(agent.Rest(1).lastExit) && WTERMSIG(agent.Rest(1).lastExit) == SIGTERM);
    DefaultLog.Flush();
    EXPECT_NE(ZirTest::ReadLogs(logs).find("asking the 1 server process(es) to shut down"), std::string::npos);
}

// A signal ignored by the shell stays ignored in the programs it starts, so SIGTERM to the process
// group ends neither the loop nor its sleeps. Only the SIGKILL at the deadline can.
TEST(Supervision, AServerThatIgnoresSigtermIsKilledWhenTheGraceTimeIsOverNotBefore)
{
    CInProcessAgent agent({"QuitGraceMs=60000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", "-c 'trap \"\" TERM; echo trap set; while :; do sleep 0.05; done'")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    // A SIGTERM before the trap is set would end the shell and spoil the test. The newline again
    // tells the output from the banner, where "trap set" is followed by a semicolon.
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(1).find("trap set\n") != std::string::npos; }));
    const pid_t pid = static_cast<pid_t>(agent.Rest(1).processID);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(agent.Command(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopping); }));
    agent.Clock().Advance(59990);
    agent.RunPasses();
    EXPECT_TRUE(agent.StateIs(1, State::Stopping));
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
    agent.Clock().Advance(10);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }));
    EXPECT_TRUE(WIFSIGNALED(agent.Rest(1).lastExit) && WTERMSIG(agent.Rest(1).lastExit) == SIGKILL);
}
} // namespace

namespace
{
// A missing file counts as size 0 instead of throwing, so a wait can poll while the file is being
// renamed.
std::uintmax_t FileSize(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}
} // namespace

// The script fails only when its stop file appears, which lets the test choose how much of the
// agent's time lies between start and end: 0 ms is inside the start window, 10001 ms is outside
// it.
TEST(Supervision, AnEndSoonAfterTheStartNamesTheOutputFileALaterOneSaysHowItEnded)
{
    struct Case
    {
        std::uint32_t advanceMs;   // of the agent's clock between the start and the end
        const char* reason;
    };
    const Case cases[] = {{0, "exit 1 at start; see "}, {10001, "exited with status 1"}};
    std::uint32_t id = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // Each case takes its own RunID and stop file. Both agents work in the same directory, and
        // the second case would otherwise find the output and the stop file of the first.
        ++id;
        const std::string stop = "stop-" + std::to_string(id);
        CInProcessAgent agent;
        ASSERT_EQ(agent.Open(), "");
        ASSERT_TRUE(agent.Give({MakeRunInfo(id, "/bin/sh", Script("fails.sh", "echo cannot bind port 1234 >&2\n"
                                                                               "while [ ! -e \"$1\" ]; do sleep 0.02; done\n"
                                                                               "exit 1\n") + " " +
                                                            (std::filesystem::current_path() / stop).string())}));
        ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, id));
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(id).find("cannot bind port") != std::string::npos; }));
        agent.Clock().Advance(c.advanceMs);
        ZirTest::WriteFile(stop, "");
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Ended(id); }));
        const std::string reason = agent.Rest(id).reason;
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        if (c.advanceMs == 0)
            EXPECT_NE(reason.find("RunID-1.log"), std::string::npos) << reason;
    }
}

// Every burst is larger than the 64K limit, and the clock then moves by one status interval, after
// which the file must have been rotated. The server keeps running throughout, so the rotation has
// to work under an open output.
TEST(Supervision, TheOutputFileOfARunningServerRotatesAtItsSizeAndKeepsItsNumberOfOldFiles)
{
    CInProcessAgent agent({"OutputMaxBytes=64K", "OutputKeep=2", "StatusIntervalMs=1000"});
    ASSERT_EQ(agent.Open(), "");
    // Four bursts of 100 kB, each when the test asks for it (the file next<n> appears; the
    // server runs in the directory of its program, so it is given the test's).
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", Script("chatty.sh", "for i in 1 2 3 4; do\n"
                                                                          "  while [ ! -e \"$1/next$i\" ]; do sleep 0.02; done\n"
                                                                          "  head -c 100000 /dev/zero | tr '\\0' x; echo\n"
                                                                          "done\nsleep 300\n") +
                                                            " " + std::filesystem::current_path().string())}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    const std::filesystem::path file = std::filesystem::current_path() / ProgramBaseName() / "RunID-1.log";
    for (int burst = 1; burst <= 4; ++burst)
    {
        SCOPED_TRACE(burst);
        ZirTest::WriteFile("next" + std::to_string(burst), "");
        // A burst is 100000 characters and a newline, 100001 bytes, so a size above 100000 in a
        // freshly rotated file means that the burst is complete.
        ASSERT_TRUE(agent.RunUntil([&] { return FileSize(file) > 100000; }));
        agent.Clock().Advance(1000);
        ASSERT_TRUE(agent.RunUntil([&] { return FileSize(file) < 1000; }));
        EXPECT_GT(FileSize(file.string() + ".1"), 100000u);
    }
    // Four rotations with OutputKeep=2 leave the last two bursts in .1 and .2; the older ones are
    // gone and no .3 was made.
    EXPECT_GT(FileSize(file.string() + ".2"), 100000u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
    EXPECT_TRUE(agent.StateIs(1, State::Running));
    ASSERT_TRUE(agent.Command(CMD_KILL_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Ended(1); }));
}
