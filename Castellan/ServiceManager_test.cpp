// End-to-end: castellan under a service manager, with a test socket standing for the manager's
// NOTIFY_SOCKET: readiness only once both listeners serve, the status line and the watchdog
// from the process thread, the stop; and SIGHUP, which reloads and reopens the logs without
// losing an entry.

#include "TestSupport/CastellanTestSupport.h"

#include <csignal>

#include "TestSupport/NotifySocket.h"

namespace
{
using namespace CastellanTest;

bool Serves(unsigned short port)
{
    ZirTest::CLoopbackSocket probe;
    return probe.Connect("127.0.0.1", port, nullptr, 500);
}

TEST(ServiceManagerTest, ReadyOnlyOnceBothListenersServeThenStatusWatchdogAndStop)
{
    CInstallation inst;
    ZirTest::CNotifySocket manager(inst.Dir() / "notify");
    ASSERT_TRUE(manager.IsOpen());
    inst.SetFrontEndChoice(true, {manager.Environment(), "WATCHDOG_USEC=800000", "WATCHDOG_PID"});
    ASSERT_TRUE(inst.StartServer({}, false));

    // The first message is the readiness; by then both ports take connections.
    const std::string first = manager.Receive(15000);
    ASSERT_TRUE(inst.ReadPorts()) << inst.Process().Output();
    EXPECT_EQ(first, "READY=1\nSTATUS=Serving: consoles on port " + std::to_string(inst.ConsolePort()) +
                         ", agents on port " + std::to_string(inst.AgentPort()));
    EXPECT_TRUE(Serves(inst.ConsolePort()));
    EXPECT_TRUE(Serves(inst.AgentPort()));

    const auto messages = manager.ReceiveUntil("STATUS=", 6000);
    ASSERT_FALSE(messages.empty()) << "no status line from the process thread";
    EXPECT_NE(messages.back().find(" consoles ("), std::string::npos) << messages.back();
    EXPECT_NE(messages.back().find("0 agents, StatServer not connected"), std::string::npos) << messages.back();
    // Fed about every 200 ms (a quarter of the interval, once per pulse) while the process thread pulses.
    int watchdogs = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < deadline;)
        watchdogs += manager.Receive(300) == "WATCHDOG=1" ? 1 : 0;
    EXPECT_GE(watchdogs, 4);

    ASSERT_TRUE(inst.StopServer());
    EXPECT_FALSE(manager.ReceiveUntil("STOPPING=1", 5000).empty());
}

TEST(ServiceManagerTest, AFailedStartIsNeverReported)
{
    ZirTest::CTcpReceiver squatter;
    ASSERT_TRUE(squatter.IsListening());
    CInstallation inst;
    ZirTest::CNotifySocket manager(inst.Dir() / "notify");
    inst.SetFrontEndChoice(true, {manager.Environment()});
    ASSERT_TRUE(inst.StartServerOnPorts(squatter.Port(), 0, {}, false));
    ASSERT_TRUE(inst.Process().WaitExit(15000));
    EXPECT_EQ(inst.Process().ExitCode(), 1);
    EXPECT_EQ(manager.Receive(200), "") << "no READY for a server that does not serve";
}

// SIGHUP as logrotate and `systemctl reload` send it: the console's "reload", the buffered
// entries written and the logs continued in new files; no entry of before or after is lost, and
// the server goes on serving.
TEST(ServiceManagerTest, HangUpReloadsAndReopensTheLogsWithoutLosingAnEntry)
{
    CInstallation inst;
    ASSERT_TRUE(inst.StartServer());
    const auto refusedAgents = [&inst](int from, int count) {
        for (int i = from; i < from + count; ++i)
        {
            ZirTest::CLoopbackSocket agent;   // an unknown machine: refused and logged (buffered)
            const std::string local = "127.0.1." + std::to_string(i);
            ASSERT_TRUE(agent.Connect("127.0.0.1", inst.AgentPort(), local.c_str()));
            EXPECT_TRUE(agent.WaitClosed(5000));
        }
    };
    const auto logFiles = [&inst] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(inst.Dir() / "castellan"))
            n += entry.path().filename().string().rfind("castellan2", 0) == 0 ? 1 : 0;
        return n;
    };
    refusedAgents(1, 20);
    const std::size_t filesBefore = logFiles();
    const std::size_t from = inst.Process().Output().size();
    ASSERT_EQ(::kill(inst.Process().Pid(), SIGHUP), 0);
    ASSERT_TRUE(inst.Process().WaitForOutput("Reloaded: 0 run infos, 0 known agent addresses", 10000, from))
        << inst.Process().Output();
    EXPECT_EQ(logFiles(), filesBefore + 1) << "the general log goes on in a new file";
    refusedAgents(21, 20);
    EXPECT_TRUE(inst.Process().IsRunning());
    ASSERT_TRUE(inst.Process().Stop(SIGTERM, 15000)) << "SIGTERM stays the orderly stop";
    EXPECT_EQ(inst.Process().ExitCode(), 0);
    const std::string logs = ZirTest::ReadLogs(inst.Dir() / "castellan");
    EXPECT_EQ(ZirTest::CountOccurrences(logs, "Agent connection refused : unknown machine address"), 40u);
    EXPECT_EQ(ZirTest::CountOccurrences(logs, "SIGHUP: logs reopened, reloading"), 1u);
}
} // namespace
