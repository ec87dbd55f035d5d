// The agent's supervision of real processes, driven pass by pass on a settable clock: restarts
// and their back-off, the grace time of a shut-down.

#include "Bailiff/Core/InProcessAgent.h"
#include "TestSupport/ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{
using namespace BailiffTest;
using State = CBailiff::RunState;
using namespace ServerManage;

TEST(Supervision, RestartsWaitTheirDoublingBackOffOnTheAgentsClockAndStopAtTheLimit)
{
    CInProcessAgent agent({"Restart=all", "RestartLimit=2", "RestartBackoffMs=10000", "RestartBackoffMaxMs=15000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/false")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::RestartPending); }));
    EXPECT_EQ(agent.Rest(1).restarts, 1u);

    // The first delay: nothing before 10 s of the agent's clock, whatever the real time.
    agent.RunFor(200);
    agent.Clock().Advance(9990);
    agent.RunFor(100);
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 1u);
    agent.Clock().Advance(10);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Rest(1).restarts == 2 && agent.StateIs(1, State::RestartPending); }));
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 2u);

    // The second one doubled, and cut to the maximum.
    agent.Clock().Advance(14990);
    agent.RunFor(100);
    EXPECT_TRUE(agent.StateIs(1, State::RestartPending));
    agent.Clock().Advance(10);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::GaveUp); }));
    EXPECT_EQ(agent.Rest(1).restarts, 2u);
    agent.Clock().Advance(3600000);
    agent.RunFor(100);
    EXPECT_EQ(ZirTest::CountOccurrences(agent.Output(1), "bailiff: starting"), 3u);
}

TEST(Supervision, AServerThatIgnoresSigtermIsKilledWhenTheGraceTimeIsOverNotBefore)
{
    CInProcessAgent agent({"QuitGraceMs=60000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/bin/sh", "-c 'trap \"\" TERM; echo trap set; while :; do sleep 0.05; done'")}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.Output(1).find("trap set\n") != std::string::npos; }));
    const pid_t pid = static_cast<pid_t>(agent.Rest(1).processID);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(agent.Command(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopping); }));
    agent.Clock().Advance(59990);
    agent.RunFor(300);
    EXPECT_TRUE(agent.StateIs(1, State::Stopping));
    EXPECT_EQ(kill(pid, 0), 0);
    agent.Clock().Advance(10);
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, State::Stopped); }));
    EXPECT_TRUE(WIFSIGNALED(agent.Rest(1).lastExit) && WTERMSIG(agent.Rest(1).lastExit) == SIGKILL);
}
} // namespace
