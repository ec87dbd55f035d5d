// Agents whose link dies: an agent that reported steadily and falls silent is closed and its
// machine's processes are reported gone, commands for a machine without a live link are answered
// with code 1, and an agent that never kept a rhythm is not judged by its silence. A real network
// engine on loopback with castellan's agent and console policies, pumped by a test thread that
// plays the process thread, on a settable clock; the castellan context (account manager,
// run-info table, agent table) is the test's own, over a temporary database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Network/Dispatch/Castellan/ReportRhythm.h"
#include "TestSupport/CastellanDispatchTestSupport.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/TestClock.h"
#include "TestSupport/WirePeer.h"

namespace
{
using namespace ServerManage;

const char* const Steady = "127.0.0.2";     // run infos 1, 2
const char* const Irregular = "127.0.0.3";  // run info 3

ProcessStatus Running(std::uint32_t runId)
{
    ProcessStatus s{};
    s.dwRunID = runId;
    s.dwProcessFlags = ProcessStatus::RunningFlag;
    return s;
}

class AgentLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_castellan.AddAccount("master", "pw", MASTER, "127.0.0.1", "Master");
        m_castellan.AddMachine(Steady, "m");
        m_castellan.AddMachine(Irregular, "m");
        m_castellan.AddRunInfo(1, Steady, "/bin/true", "");
        m_castellan.AddRunInfo(2, Steady, "/bin/true", "");
        m_castellan.AddRunInfo(3, Irregular, "/bin/true", "");

        ASSERT_TRUE(m_net.Initialize());
        for (CSessionPolicy* policy : {m_castellan.AgentPolicy(), m_castellan.ConsolePolicy()})
            ASSERT_TRUE(m_net.AddListener(policy, "127.0.0.1", 0, 10, nullptr));
        m_pump = std::thread([this] {
            while (!m_stop)
            {
                m_net.Process();
                m_castellan.EndPulse();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void TearDown() override
    {
        m_stop = true;
        if (m_pump.joinable())
            m_pump.join();
        m_net.Destroy();
    }
    unsigned short AgentPort() const { return m_net.GetListenerPort(0); }
    unsigned short ConsolePort() const { return m_net.GetListenerPort(1); }

    // The operator holding manager rights, so that its commands are relayed.
    void ConnectManager()
    {
        ASSERT_TRUE(m_manager.Connect(ConsolePort()));
        ASSERT_EQ(m_manager.Login("master", "pw"), ERROR_NONE);
        ASSERT_TRUE(m_manager.SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
        ZirTest::WirePacket p;
        ASSERT_TRUE(m_manager.ReceiveCmd(CMD_MANAGER_INFO, p, 5000));
        m_manager.Drain(200);
    }
    void ConnectAgent(ZirTest::CFakeAgent& agent, const char* machine)
    {
        ASSERT_TRUE(agent.Connect(AgentPort(), machine));
        std::vector<RunInfo> infos;
        ASSERT_TRUE(agent.ReceiveRunInfos(infos));
    }
    // The agent reports its run info as running; true once castellan has relayed it, so that
    // it was received before the clock moves on.
    bool Report(ZirTest::CFakeAgent& agent, std::uint32_t runId)
    {
        if (!agent.SendProcessStatus({Running(runId)}))
            return false;
        ZirTest::WirePacket p;
        while (m_manager.ReceiveCmd(CMD_PROCESS_STATUS, p, 3000))
            if (p.Manage().usDataLen == sizeof(ProcessStatus) && p.DataRecords<ProcessStatus>()[0].dwRunID == runId)
                return true;
        return false;
    }

    ZirTest::CTestClock m_clock{100000};
    ZirTest::ScopedClock m_useClock{m_clock};
    ZirTest::CTestCastellan m_castellan;   // outlives the engine, whose sessions use it
    CIOCPNet m_net;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
    ZirTest::CFakeConsole m_manager;
};

TEST(ReportRhythm, OnlyASteadyReporterIsJudgedBySilence)
{
    const CReportRhythm::Settings settings; // gap 4 s, span 12 s, silence 7 s
    struct Case
    {
        const char* what;
        std::vector<std::uint32_t> reports;  // ms after the connect at tick 0xFFFFF000 (wraps)
        std::uint32_t silentUntil;           // checked at the last report + this
        bool steady;
        bool cutOff;
    };
    const Case cases[] = {
        {"every 3 s for 12 s, then 7 s of silence", {0, 3000, 6000, 9000, 12000}, 7000, true, true},
        {"every 3 s for 12 s, then 6.9 s of silence", {0, 3000, 6000, 9000, 12000}, 6900, true, false},
        {"every 3 s for 9 s only", {0, 3000, 6000, 9000}, 60000, false, false},
        {"every 5 s: no rhythm", {0, 5000, 10000, 15000, 20000, 25000}, 60000, false, false},
        {"a long gap restarts the span", {0, 3000, 6000, 11000, 14000, 17000, 20000}, 60000, false, false},
        {"steady, then one late report", {0, 3000, 6000, 9000, 12000, 18000}, 7000, true, true},
        {"never reported", {}, 600000, false, false},
    };
    for (const Case& c : cases)
    {
        const std::uint32_t start = 0xFFFFF000u;
        CReportRhythm rhythm(settings, start);
        for (std::uint32_t at : c.reports)
            rhythm.OnReport(start + at);
        const std::uint32_t last = c.reports.empty() ? 0 : c.reports.back();
        EXPECT_EQ(rhythm.IsSteady(), c.steady) << c.what;
        EXPECT_EQ(rhythm.IsCutOff(start + last + c.silentUntil), c.cutOff) << c.what;
    }
}

TEST_F(AgentLinkTest, SteadyAgentFallenSilentIsClosedItsProcessesGoneAndCommandsGetCodeOne)
{
    ConnectManager();
    ZirTest::CFakeAgent steady, irregular;
    ConnectAgent(steady, Steady);
    ConnectAgent(irregular, Irregular);

    // The steady agent reports every 3 s for 12 s; the other one only now and then.
    for (int i = 0; i <= 4; ++i)
    {
        ASSERT_TRUE(Report(steady, 1)) << i;
        if (i % 2 == 0)
        {
            ASSERT_TRUE(Report(irregular, 3)) << i;
        }
        if (i < 4)
            m_clock.Advance(3000);
    }
    // 6 s of silence is still within the rhythm: commands reach the agent and are answered 0.
    m_clock.Advance(6000);
    EXPECT_EQ(m_manager.Command(CMD_QUIT_PROCESS, 1), ERROR_NONE);
    ZirTest::WirePacket p;
    ASSERT_TRUE(steady.ReceiveCmd(CMD_QUIT_PROCESS, p, 3000));

    // At 7 s the link counts as dead: no command is answered 0 for it any more, the agent is
    // closed and the consoles hear that the machine's processes are gone.
    m_clock.Advance(1000);
    EXPECT_EQ(m_manager.Command(CMD_QUIT_PROCESS, 2), ERROR_NO_AGENT);
    EXPECT_TRUE(steady.WaitClosed(5000));
    std::vector<std::uint32_t> gone;
    while (gone.size() < 2 && m_manager.ReceiveCmd(CMD_PROCESS_STATUS, p, 3000))
    {
        for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
            if (s.dwProcessFlags == 0)
                gone.push_back(s.dwRunID);
    }
    EXPECT_EQ(gone, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(m_manager.Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT);

    // The agent that never kept a rhythm is not judged by its silence (the kernel's dead-peer
    // detection covers it): still connected, still reached.
    m_clock.Advance(60000);
    EXPECT_EQ(m_manager.Command(CMD_RUN_PROCESS, 3), ERROR_NONE);
    ASSERT_TRUE(irregular.ReceiveCmd(CMD_RUN_PROCESS, p, 3000));
    EXPECT_FALSE(irregular.WaitClosed(300));

    // A command for every machine is answered 0 while one live agent takes it, 1 once none does.
    EXPECT_EQ(m_manager.Command(CMD_RUN_PROCESS, ALL_RUN_ID), ERROR_NONE);
    ASSERT_TRUE(irregular.ReceiveCmd(CMD_RUN_PROCESS, p, 3000));
    irregular.Close();
    for (int i = 0; i < 100 && m_castellan.Context().agents.GetCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_manager.Command(CMD_RUN_PROCESS, ALL_RUN_ID), ERROR_NO_AGENT);
}
} // namespace
