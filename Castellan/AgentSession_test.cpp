// End-to-end: agents against the real castellan — who may connect (the agent listener's
// validator on the machines the database knows) and streams broken on the wire. The agent
// dispatch's own cases (run infos, a newer connection replacing the older, relays in both
// directions, user counts, what the consoles hear when an agent goes) are fed to it in-process
// (AgentDispatch_test).

#include "TestSupport/CastellanTestSupport.h"
#include "BaseLibrary/Log/LogFold.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeAgent;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

const std::string MachineA = "127.0.0.2"; // 30 run infos (1..30)
const std::string MachineC = "127.0.0.4"; // known machine without run infos
const std::string Stranger = "127.0.0.77";

class AgentSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        m_inst.AddMachine(MachineA, "Machine-A");
        m_inst.AddMachine(MachineC, "Machine-C");
        for (int runId = 1; runId <= 30; ++runId)
            m_inst.AddRunInfo(runId, MachineA);
        ASSERT_TRUE(m_inst.StartServer());
    }

    // The manager's console (MASTER with rights).
    std::unique_ptr<CFakeConsole> Manager()
    {
        auto master = m_inst.LoggedInConsole("master", "m-pass");
        EXPECT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
        WirePacket p;
        EXPECT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
        return master;
    }

    CInstallation m_inst;
};

TEST_F(AgentSessionTest, KnownMachinesConnectAndGetTheirRunInfosStrangersAreRefused)
{
    auto a = m_inst.ConnectedAgent(MachineA);
    std::vector<RunInfo> infos;
    std::vector<std::size_t> perPacket;
    ASSERT_TRUE(a->ReceiveRunInfos(infos, &perPacket));
    EXPECT_EQ(perPacket, (std::vector<std::size_t>{27, 3}));
    ASSERT_EQ(infos.size(), 30u);

    // A machine the database does not know is refused at once, with its address in the log.
    CFakeAgent stranger;
    ASSERT_TRUE(stranger.Connect(m_inst.AgentPort(), Stranger.c_str()));
    EXPECT_TRUE(stranger.WaitClosed(3000));
    EXPECT_TRUE(m_inst.WaitForLog("IP:     127.0.0.77/Agent connection refused : unknown machine address"));

    // The known machine's agent is still served: a command for it reaches it.
    auto manager = Manager();
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 5), 0);
    WirePacket p;
    ASSERT_TRUE(a->ReceiveCmd(CMD_RUN_PROCESS, p, 3000));
    EXPECT_EQ(p.Manage().dwRunID, 5u);
}

// A connection storm from one address, a stranger's or a known machine's, costs the log the
// fold's allowance of lines about that address, not one line per connection.
TEST_F(AgentSessionTest, AConnectionStormFromOneAddressCostsTheLogAFewLines)
{
    constexpr int Storm = 60;
    for (int i = 0; i < Storm; ++i)
    {
        CFakeAgent stranger;
        ASSERT_TRUE(stranger.Connect(m_inst.AgentPort(), Stranger.c_str()));
        EXPECT_TRUE(stranger.WaitClosed(3000));
    }
    // Each newer agent of machine C replaces the one before it.
    std::unique_ptr<CFakeAgent> previous;
    for (int i = 0; i < Storm; ++i)
    {
        auto next = m_inst.ConnectedAgent(MachineC);
        if (previous)
            EXPECT_TRUE(previous->WaitClosed(3000));
        previous = std::move(next);
    }
    const unsigned allowance = CLogFold().GetSettings().linesPerPeriod;
    const std::string logs = m_inst.Logs();
    const std::size_t refused = ZirTest::CountOccurrences(logs, "Agent connection refused : unknown machine address");
    const std::size_t replaced = ZirTest::CountOccurrences(logs, "replaces this one; closed");
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, allowance);
    EXPECT_GE(replaced, 1u);
    EXPECT_LE(replaced, allowance);

    // The last agent of machine C stays connected.
    EXPECT_FALSE(previous->WaitClosed(300));
}

TEST_F(AgentSessionTest, ABadStreamClosesOnlyItsOwnSession)
{
    auto monitor = m_inst.LoggedInConsole("monitor", "w-pass");
    auto a = m_inst.ConnectedAgent(MachineA);
    a->Drain(300);
    CFakeConsole broken;
    ASSERT_TRUE(broken.Connect(m_inst.ConsolePort()));
    std::string garbage(40, '\x11'); // no start byte
    ASSERT_TRUE(broken.SendRaw(garbage));
    EXPECT_TRUE(broken.WaitClosed(3000));
    // A packet that declares a length below the header's: also a broken stream.
    CFakeAgent c;
    ASSERT_TRUE(c.Connect(m_inst.AgentPort(), MachineC.c_str()));
    std::string shortPacket(12, '\0');
    shortPacket[0] = '\xFF';
    shortPacket[2] = 4; // total length 4
    CPacketCipher::EncodeHeader(shortPacket.data());
    ASSERT_TRUE(c.SendRaw(shortPacket + std::string(20, '\0')));
    EXPECT_TRUE(c.WaitClosed(3000));

    // The others are served as before.
    ServerManage::ProcessStatus running{};
    running.dwRunID = 1;
    running.dwProcessFlags = ServerManage::ProcessStatus::RunningFlag;
    ASSERT_TRUE(a->SendProcessStatus({running}));
    WirePacket p;
    EXPECT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000));
    EXPECT_EQ(monitor->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_NE(m_inst.Logs().find("Invalid packet startbit"), std::string::npos);
}
} // namespace
