// Servers in cgroups of their own: what leaves the process group (setsid, double fork) is still
// the run's, and a shut-down ends all of it; a later agent finds a running server by its cgroup;
// the memory limit's kill is told as such; without a writable subtree the agent says so and uses
// process groups.

#include "TestSupport/InProcessAgent.h"
#include "TestSupport/ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace
{
using namespace BailiffTest;
using State = CBailiff::RunState;
using namespace ServerManage;

// Fixture for tests that need a writable cgroup subtree. Where none can be had, SetUp skips, so
// the test body does not run at all.
class CgroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The running test's name goes into the root, which tells one test's cgroups from
        // another's although they share RunID 1.
        m_root = std::make_unique<CTestCgroupRoot>(::testing::UnitTest::GetInstance()->current_test_info()->name());
        if (!m_root->SkipReason().empty())
            GTEST_SKIP() << "cgroups cannot be written here: " << m_root->SkipReason();
    }
    // Adds the root of this test to the caller's settings, so that every agent opened with the
    // result, a second one in the same test too, looks at the same cgroups.
    std::vector<std::string> Settings(std::vector<std::string> more = {}) const
    {
        more.push_back("CgroupRoot=" + m_root->Path());
        return more;
    }
    // Passes until the run's cgroup holds at least count processes.
    static bool WaitProcesses(CInProcessAgent& agent, const CTestCgroupRoot& root, std::size_t count)
    {
        // Looks at RunID 1 only, so a test that uses it must start its server under that ID.
        return agent.RunUntil([&] { return root.Processes(1).size() >= count; });
    }

    // Belongs to the fixture and not to the test body, so it outlives the agents, which are locals
    // of the body.
    std::unique_ptr<CTestCgroupRoot> m_root;
};

// Runs each script to the point where its shell is gone and only the detached process remains,
// then quits the run and checks that nothing of it is left, neither process nor directory.
TEST_F(CgroupTest, AHelperThatLeftTheSessionAndADaemonAreTrackedUntilTheirEndAndAShutDownEndsAllOfIt)
{
    struct Case
    {
        const char* what;
        const char* script;   // its own process ends at once
    };
    // The two cases end differently: sleep dies of the SIGTERM, while the loop with the trap lasts
    // until the grace period is over.
    const Case cases[] = {
        {"setsid helper", "setsid sleep 300 &\necho started\n"},
        {"double-forked daemon that ignores SIGTERM",
         "( setsid sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & )\necho started\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The grace is counted on the agent's clock, which the test moves by hand, so 30 seconds
        // here cost no real waiting.
        CInProcessAgent agent(Settings({"QuitGraceMs=30000"}));
        ASSERT_EQ(agent.Open(), "");
        ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", Script("server.sh", c.script))}));
        ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
        ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Running); }));
        // Kept now because the agent reports another PID once the shell has ended.
        const pid_t shell = static_cast<pid_t>(agent.Rest(1).processID);
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(1).find("started\n") != std::string::npos; }));
        // The shell has ended; what it left runs on, and so does the run.
        ASSERT_TRUE(agent.RunUntil([&] { return !Alive(shell) && agent.Rest(1).processID != static_cast<std::uint32_t>(shell); }));
        // Taken before the quit, as the cgroup no longer lists these PIDs afterwards and each is
        // checked for its end below.
        const std::vector<pid_t> left = m_root->Processes(1);
        ASSERT_FALSE(left.empty());
        EXPECT_TRUE(agent.StateIs(1, State::Running));
        // The PID the agent now reports must be one of the processes still in the cgroup, not just
        // any other number.
        EXPECT_NE(std::find(left.begin(), left.end(), static_cast<pid_t>(agent.Rest(1).processID)), left.end());

        ASSERT_TRUE(agent.Command(CMD_QUIT_PROCESS, 1));
        // Stopped by the SIGTERM, or (the daemon ignores it) still stopping after a while.
        (void)agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }, 300);
        if (!agent.StateIs(1, State::Stopped))
        {
            EXPECT_TRUE(agent.StateIs(1, State::Stopping));   // the daemon ignores SIGTERM
            // Moves the clock by the whole QuitGraceMs, after which the agent has to end the
            // daemon by other means than SIGTERM.
            agent.Clock().Advance(30000);
        }
        ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }));
        for (pid_t pid : left)
            EXPECT_FALSE(Alive(pid)) << pid;
        // The run's directory must be gone too; a cgroup can be removed only when no process is
        // left in it.
        EXPECT_FALSE(std::filesystem::exists(m_root->RunPath(1)));
    }
}

// The first agent stops without ending its server; the second is given the same run and must take
// over the processes without a start of its own.
TEST_F(CgroupTest, ALaterAgentFindsARunningServerByItsCgroupAndStopsIt)
{
    CInProcessAgent first(Settings());
    ASSERT_EQ(first.Open(), "");
    const ServerManage::RunInfo info = MakeRunInfo(1, "/bin/sh", Script("server.sh", "setsid sleep 300 &\nexec sleep 301\n"));
    ASSERT_TRUE(first.Give({info}));
    ASSERT_TRUE(first.Command(CMD_RUN_PROCESS, 1));
    // Two processes are the sleep in its own session and the script's shell, which turns into the
    // other sleep by exec and keeps its PID.
    ASSERT_TRUE(WaitProcesses(first, *m_root, 2));
    const std::vector<pid_t> pids = m_root->Processes(1);
    first.StopAgent();
    for (pid_t pid : pids)
        EXPECT_TRUE(Alive(pid));

    CInProcessAgent next(Settings());
    ASSERT_EQ(next.Open(), "");
    // The state is checked straight after Give, with no run command before it: the second agent
    // must find the server from the cgroup alone.
    ASSERT_TRUE(next.Give({info}));
    ASSERT_TRUE(next.StateIs(1, State::Running));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<pid_t>(next.Rest(1).processID)), pids.end());
    // A second start is refused: the run is running (the quit after it is handled after it).
    ASSERT_TRUE(next.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(next.Command(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(next.RunUntil([&] { return next.StateIs(1, State::Stopped); }));
    // One start line in the run's output means the refused command started nothing.
    EXPECT_EQ(ZirTest::CountOccurrences(next.Output(1), "bailiff: starting"), 1u);
    for (pid_t pid : pids)
        EXPECT_FALSE(Alive(pid)) << pid;
}

// The script turns the zero bytes into letters because a shell variable cannot hold zero bytes;
// without tr the shell would store nothing.
TEST_F(CgroupTest, AServerKilledByItsMemoryLimitIsReportedWithThatReason)
{
    // The number after the dot is the RunID the limit is for, and 32M comes back as "32 MiB" in
    // the reason.
    CInProcessAgent agent(Settings({"MemoryMax.1=32M"}));
    ASSERT_EQ(agent.Open(), "");
    // The shell keeps what the pipe brings in memory: 200 MB, far beyond the limit.
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", Script("hog.sh", "x=$(head -c 200000000 /dev/zero | tr '\\0' a)\necho survived\n"))}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Ended(1); }, 30000));
    const std::string reason = agent.Rest(1).reason;
    // Skips only if the script got to its last line, which shows that no limit was in force. A
    // server that died for another reason still fails the check below.
    if (reason.find("memory limit") == std::string::npos && agent.Output(1).find("survived") != std::string::npos)
        GTEST_SKIP() << "no memory controller for the test's cgroup here";
    EXPECT_NE(reason.find("killed by its memory limit of 32 MiB"), std::string::npos) << reason;
}

// CPU time of a process so far, from /proc.
std::uint64_t ProcCpuMicroseconds(pid_t pid)
{
    const std::string stat = ZirTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    unsigned long long utime = 0, stime = 0;
    // The command name stands in parentheses and may itself hold blanks or a ")", so counting
    // fields starts after the last one. Eleven fields are then skipped to reach user and system
    // time, the 14th and 15th.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    // Ticks to microseconds: at 100 ticks a second, 150 ticks give 150 * 1000000 / 100 = 1500000.
    return (utime + stime) * 1000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
}

// Resident memory from the VmRSS line. The 6 is the length of "VmRSS:"; strtoull passes over the
// blanks after it and stops at the unit. 0 when there is no such line.
std::uint64_t ProcResidentKiB(pid_t pid)
{
    const std::string status = ZirTest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Measures the same busy program twice, in a cgroup and with cgroups off, and holds the agent's
// figures against those read from /proc.
TEST_F(CgroupTest, CpuAndMemoryFiguresOfABusyServerAgreeWithProcInCgroupsAndInProcessGroups)
{
    // Raised on each pass, so the cgroup pass is run 1 and the process group pass is run 2, each
    // with its own output.
    std::uint32_t id = 0;
    for (const std::string root : {m_root->Path(), std::string("off")})
    {
        SCOPED_TRACE(root);
        ++id;
        CInProcessAgent agent({"CgroupRoot=" + root, "SampleIntervalMs=1000"});
        ASSERT_EQ(agent.Open(), "");
        ASSERT_TRUE(agent.Give({MakeRunInfo(id, std::string(ZIR_BINARY_DIR) + "/bin/zir_busy_child", "64")}));
        ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, id));
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(id).find("busy\n") != std::string::npos; }));
        const pid_t pid = static_cast<pid_t>(agent.Rest(id).processID);

        // The first sample has memory and processes, and no CPU share yet.
        agent.Clock().Advance(1000);
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(id).HasFigures(); }));
        // A CPU share needs two readings of CPU time, and there has been one.
        EXPECT_FALSE(agent.Rest(id).HasCpu());
        const auto from = std::chrono::steady_clock::now();
        const std::uint64_t cpuFrom = ProcCpuMicroseconds(pid);
        // A real sleep, since the child uses real CPU time that the agent's clock cannot make
        // pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::uint64_t cpuTo = ProcCpuMicroseconds(pid);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        // The agent's clock moves by the time really elapsed, so its share and the one from /proc
        // are over about the same interval.
        agent.Clock().Advance(static_cast<std::uint32_t>(elapsed.count()));
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(id).HasCpu(); }));

        const ServerManage::AgentStatusRest rest = agent.Rest(id);
        // Microseconds per millisecond are thousandths of one CPU: 1500000 over 1500 ms gives
        // 1000, one CPU fully used.
        const double procPermille = static_cast<double>(cpuTo - cpuFrom) / static_cast<double>(elapsed.count());
        EXPECT_NEAR(rest.cpuPermille, procPermille, procPermille * 0.2) << "proc " << procPermille;
        const double procKiB = static_cast<double>(ProcResidentKiB(pid));
        EXPECT_NEAR(rest.residentKiB, procKiB, procKiB * 0.2) << "proc " << procKiB;
        EXPECT_GE(rest.residentKiB, 64u * 1024);
        EXPECT_EQ(rest.processes, 1u);
        ASSERT_TRUE(agent.Command(CMD_KILL_PROCESS, id));
        ASSERT_TRUE(agent.RunUntil([&] { return agent.Ended(id); }));
        // An ended run must not go on showing its last figures.
        EXPECT_FALSE(agent.Rest(id).HasFigures());
    }
}

// Needs no fixture, as it wants no writable cgroup, and so runs where the others are skipped. Open
// must still succeed with a root that cannot be used.
TEST(CgroupFallback, WithoutAWritableSubtreeTheAgentSaysSoAndUsesProcessGroups)
{
    CInProcessAgent agent({"CgroupRoot=/nowhere/near/a/cgroup"});
    ASSERT_EQ(agent.Open(), "");
    EXPECT_NE(agent.Agent().SupervisionText().find("servers in process groups"), std::string::npos)
        << agent.Agent().SupervisionText();
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", Script("three.sh", "exit 3\n"))}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Ended(1); }));
    // lastExit is a raw wait status, so it is taken apart with the wait macros before the
    // comparison with 3.
    EXPECT_TRUE(WIFEXITED(agent.Rest(1).lastExit) && WEXITSTATUS(agent.Rest(1).lastExit) == 3);
}
} // namespace
