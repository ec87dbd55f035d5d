// End-to-end: agents against the real castellan — who may connect, run infos on connect, relays
// in both directions, user counts, what the consoles hear when an agent goes, bad streams.

#include "TestSupport/CastellanTestSupport.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeAgent;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

const std::string MachineA = "127.0.0.2"; // 30 run infos (1..30)
const std::string MachineB = "127.0.0.3"; // 200 run infos (101..300)
const std::string MachineC = "127.0.0.4"; // known machine without run infos
const std::string Stranger = "127.0.0.77";

ServerManage::ProcessStatus Status(std::uint32_t runId, bool running, std::uint8_t stamp = 0)
{
    ServerManage::ProcessStatus s{};
    s.dwRunID = runId;
    s.dwProcessFlags = running ? 1 : 0;
    s.dwConnectionFlags = 0x19;
    s.dwFirstTime = 1000;
    s.dwSecondTime = 2000;
    for (std::size_t i = 0; i < sizeof(s.rest); ++i)
        s.rest[i] = static_cast<std::uint8_t>(stamp + i);
    return s;
}

std::uint32_t ServerId(unsigned zone, unsigned channel, unsigned group, unsigned type)
{
    return (zone << 24) | (channel << 16) | (group << 8) | type;
}

// A manage packet whose data length word says `claimed` while no data follows.
std::string CWirePeerBuild(std::uint8_t cmd, std::uint32_t runId, std::uint16_t claimed)
{
    std::string packet = ZirTest::CWirePeer::BuildManage(cmd, runId, nullptr, 0);
    reinterpret_cast<ServerManage::ManagePacket*>(packet.data())->usDataLen = claimed;
    return packet;
}

class AgentSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        m_inst.AddMachine(MachineA, "Machine-A");
        m_inst.AddMachine(MachineB, "Machine-B");
        m_inst.AddMachine(MachineC, "Machine-C");
        for (int runId = 1; runId <= 30; ++runId)
            m_inst.AddRunInfo(runId, MachineA);
        for (int runId = 101; runId <= 300; ++runId)
            m_inst.AddRunInfo(runId, MachineB);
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
    EXPECT_EQ(infos.front().dwRunID, 1u);
    EXPECT_EQ(infos.front().dwServerIP, ZirTest::AddressValue(MachineA.c_str()));
    EXPECT_STREQ(infos.front().szPath, "/opt/zir/bin/ZIRGAMESERVER");
    EXPECT_STREQ(infos.front().szOption, "-zone 1");

    // A known machine without run infos stays connected and gets nothing.
    auto c = m_inst.ConnectedAgent(MachineC);
    WirePacket p;
    EXPECT_FALSE(c->Receive(p, 800));
    EXPECT_FALSE(c->WaitClosed(200));

    // A machine the database does not know is refused at once, with its address in the log.
    CFakeAgent stranger;
    ASSERT_TRUE(stranger.Connect(m_inst.AgentPort(), Stranger.c_str()));
    EXPECT_TRUE(stranger.WaitClosed(3000));
    EXPECT_TRUE(m_inst.WaitForLog("IP:     127.0.0.77/Agent connection refused : unknown machine address"));

    // A newer agent from a registered address replaces the older one at once: the older is
    // closed (logged), the newer gets the run infos and the commands, and the consoles are not
    // told that the machine's processes are gone, since the newer agent reports them.
    auto manager = Manager();
    auto newer = m_inst.ConnectedAgent(MachineA);
    std::vector<RunInfo> again;
    ASSERT_TRUE(newer->ReceiveRunInfos(again));
    EXPECT_EQ(again.size(), 30u);
    EXPECT_TRUE(a->WaitClosed(3000));
    EXPECT_TRUE(m_inst.WaitForLog("A newer agent connection from this machine replaces this one; closed"));
    for (const WirePacket& packet : manager->Drain(300))
        EXPECT_NE(packet.Cmd(), CMD_PROCESS_STATUS) << "the replaced agent's processes reported gone";
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 5), 0);
    ASSERT_TRUE(newer->ReceiveCmd(CMD_RUN_PROCESS, p, 3000));
    EXPECT_EQ(p.Manage().dwRunID, 5u);

    // When the newer one goes, the machine is without agent: its processes are gone and a
    // command for it is answered 1.
    newer->Close();
    ASSERT_TRUE(manager->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000));
    EXPECT_EQ(p.DataRecords<ProcessStatus>().size(), 30u);
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 5), ERROR_NO_AGENT);
}

TEST_F(AgentSessionTest, ConsoleCommandsAreRelayedUnchangedAndAnswered)
{
    auto a = m_inst.ConnectedAgent(MachineA);
    auto c = m_inst.ConnectedAgent(MachineC);
    auto manager = Manager();
    a->Drain(300);

    // A server command with parameters: relayed field by field, answered 0 with fields zero.
    const std::string text("shutdown now", 13);
    ASSERT_TRUE(manager->SendManage(CMD_SERVER_COMMAND, 7, text.data(), text.size(), 0, 11, 22, 33));
    WirePacket answer;
    ASSERT_TRUE(manager->ReceiveCmd(CMD_SERVER_COMMAND, answer, 3000));
    EXPECT_EQ(answer.Error(), 0);
    EXPECT_EQ(answer.Manage().dwRunID, 0u);
    EXPECT_EQ(answer.Manage().usDataLen, 0u);
    WirePacket relayed;
    ASSERT_TRUE(a->ReceiveCmd(CMD_SERVER_COMMAND, relayed, 3000));
    EXPECT_EQ(relayed.Manage().dwRunID, 7u);
    EXPECT_EQ(relayed.Manage().dwParam1, 11u);
    EXPECT_EQ(relayed.Manage().dwParam2, 22u);
    EXPECT_EQ(relayed.Manage().dwParam3, 33u);
    EXPECT_EQ(relayed.Data(), text);

    // Unknown RunID 3, machine without agent 1, malformed 1; commands 6..8 relay like 1..3.
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 9999), ERROR_UNKNOWN_RUN_ID);
    EXPECT_EQ(manager->Command(CMD_QUIT_PROCESS, 150), ERROR_NO_AGENT);
    std::string bad = CWirePeerBuild(CMD_KILL_PROCESS, 1, 4); // data length says 4, none follows
    ASSERT_TRUE(PacketWrap::WrapCrypt(bad.data(), bad.size(), CMD_KILL_PROCESS, 0, 0));
    ASSERT_TRUE(manager->SendRaw(bad));
    ASSERT_TRUE(manager->ReceiveCmd(CMD_KILL_PROCESS, answer, 3000));
    EXPECT_EQ(answer.Error(), ERROR_MALFORMED);
    EXPECT_EQ(manager->Command(8, 2), 0);
    ASSERT_TRUE(a->ReceiveCmd(8, relayed, 3000));
    EXPECT_EQ(relayed.Manage().dwRunID, 2u);

    // RunID 0xFFFFFFFF: every connected agent, answered 0.
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, ALL_RUN_ID), 0);
    ASSERT_TRUE(a->ReceiveCmd(CMD_RUN_PROCESS, relayed, 3000));
    EXPECT_EQ(relayed.Manage().dwRunID, ALL_RUN_ID);
    ASSERT_TRUE(c->ReceiveCmd(CMD_RUN_PROCESS, relayed, 3000));
    EXPECT_EQ(relayed.Manage().dwRunID, ALL_RUN_ID);
}

TEST_F(AgentSessionTest, ReportsReachEveryLoggedInConsoleByteForByteAndUserCountsFollow)
{
    auto monitor = m_inst.LoggedInConsole("monitor", "w-pass");
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    CFakeConsole stranger; // connected, never logged in
    ASSERT_TRUE(stranger.Connect(m_inst.ConsolePort()));
    monitor->Drain(200);
    auto a = m_inst.ConnectedAgent(MachineA);
    a->Drain(300);

    const std::vector<ServerManage::ProcessStatus> statuses = {Status(1, true, 10), Status(2, true, 20)};
    ASSERT_TRUE(a->SendManage(CMD_PROCESS_STATUS, 0, statuses.data(), statuses.size() * sizeof(statuses[0]), 0, 5, 6, 7,
                              0x0103));
    for (CFakeConsole* console : {monitor.get(), master.get()})
    {
        WirePacket p;
        ASSERT_TRUE(console->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000));
        EXPECT_EQ(p.Manage().dwParam1, 5u);
        EXPECT_EQ(p.Manage().dwParam3, 7u);
        EXPECT_EQ(p.Error(), 0x03) << "the low byte of the error word travels";
        ASSERT_EQ(p.Data().size(), 2 * sizeof(ServerManage::ProcessStatus));
        EXPECT_EQ(std::memcmp(p.Data().data(), statuses.data(), p.Data().size()), 0);
    }
    WirePacket p;
    EXPECT_FALSE(stranger.Receive(p, 300)) << "only logged-in consoles hear the agents";

    // User counts: kind 1 records them (and is relayed), another kind only relays.
    ASSERT_TRUE(a->SendProcessInfo(1, 4242, 1, {{ServerId(1, 1, 3, 2), 50}, {ServerId(1, 2, 3, 2), 25}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 4243, 1, {{ServerId(2, 1, 3, 2), 5}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 4243, 7, {{ServerId(2, 2, 3, 2), 1000}}));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_INFO, p, 3000));
    EXPECT_TRUE(m_inst.WaitStatus("Total Player Num : 80\n"));

    // A status record with the running bit clear clears the counts of its RunID.
    ASSERT_TRUE(a->SendProcessStatus({Status(2, true), Status(1, false)}));
    ASSERT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000));
    EXPECT_TRUE(m_inst.WaitStatus("Total Player Num : 5\n"));

    // An entry count larger than the data: only the entries inside count.
    std::string data(28 + 8, '\0');
    ServerManage::ProcessInfoData info{};
    info.dwKind = 1;
    info.dwEntryCount = 1000000;
    std::memcpy(data.data(), &info, sizeof(info));
    const std::uint32_t entry[2] = {ServerId(3, 1, 3, 2), 7};
    std::memcpy(data.data() + 28, entry, 8);
    ASSERT_TRUE(a->SendManage(CMD_PROCESS_INFO, 3, data.data(), data.size()));
    ASSERT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_INFO, p, 3000));
    EXPECT_TRUE(m_inst.WaitStatus("Total Player Num : 12\n"));

    // Command 6 from an agent: logged, not relayed; the agent stays connected.
    ASSERT_TRUE(a->SendManage(6, 1));
    EXPECT_FALSE(monitor->ReceiveCmd(6, p, 600));
    EXPECT_TRUE(m_inst.WaitForLog("ID:/Name:/IP:0.0.0.0/Cmd:0x06/Undefined command."));
    // A malformed manage packet (length disagrees with its data length) is not relayed.
    std::string bad = CWirePeerBuild(CMD_PROCESS_INFO, 1, 8);
    ASSERT_TRUE(PacketWrap::WrapCrypt(bad.data(), bad.size(), CMD_PROCESS_INFO, 0, 0));
    ASSERT_TRUE(a->SendRaw(bad));
    EXPECT_FALSE(monitor->ReceiveCmd(CMD_PROCESS_INFO, p, 600));
    ASSERT_TRUE(a->SendProcessStatus({Status(2, true)}));
    EXPECT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000)) << "the agent is still served";
}

TEST_F(AgentSessionTest, ConsolesAreToldWhenAnAgentGoesIn177RecordPackets)
{
    auto monitor = m_inst.LoggedInConsole("monitor", "w-pass");
    auto b = m_inst.ConnectedAgent(MachineB);
    std::vector<RunInfo> infos;
    std::vector<std::size_t> perPacket;
    ASSERT_TRUE(b->ReceiveRunInfos(infos, &perPacket));
    EXPECT_EQ(perPacket, (std::vector<std::size_t>{27, 27, 27, 27, 27, 27, 27, 11}));
    monitor->Drain(200);

    // Its last report right before it goes: if relayed at all, the report must reach the console
    // before the news that the processes are gone, or it would show a process running on a
    // machine that went away.
    ASSERT_TRUE(b->SendProcessStatus({Status(101, true, 1)}));
    b->Close();
    std::vector<std::uint32_t> runIds;
    std::vector<std::size_t> sizes;
    WirePacket p;
    while (runIds.size() < 200 && monitor->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000))
    {
        auto records = p.DataRecords<ServerManage::ProcessStatus>();
        if (records.size() == 1 && records[0].dwProcessFlags == 1)
        {
            EXPECT_TRUE(runIds.empty()) << "a report arrived after the machine's loss";
            continue;
        }
        sizes.push_back(records.size());
        for (const auto& r : records)
        {
            runIds.push_back(r.dwRunID);
            EXPECT_EQ(r.dwProcessFlags, 0u);
            EXPECT_EQ(r.dwSecondTime, 0u);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{177, 23}));
    ASSERT_EQ(runIds.size(), 200u);
    EXPECT_EQ(runIds.front(), 101u);
    EXPECT_EQ(runIds.back(), 300u);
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
    ASSERT_TRUE(a->SendProcessStatus({Status(1, true)}));
    WirePacket p;
    EXPECT_TRUE(monitor->ReceiveCmd(CMD_PROCESS_STATUS, p, 3000));
    EXPECT_EQ(monitor->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_NE(m_inst.Logs().find("Invalid packet startbit"), std::string::npos);
}
} // namespace

namespace
{
TEST_F(AgentSessionTest, AConsoleThatLogsInLaterIsGivenTheUserCountsHeld)
{
    // Agents send user counts when they change: one that logs in after they were sent is given
    // them at its login, per RunID, instead of waiting for the agents' next refresh.
    auto monitor = m_inst.LoggedInConsole("monitor", "w-pass");
    auto a = m_inst.ConnectedAgent(MachineA);
    a->Drain(300);
    ASSERT_TRUE(a->SendProcessInfo(1, 4242, 1, {{ServerId(1, 1, 3, 2), 50}, {ServerId(1, 2, 3, 2), 25}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 4243, 1, {{ServerId(2, 1, 3, 2), 5}}));
    EXPECT_TRUE(m_inst.WaitStatus("Total Player Num : 80\n"));

    CFakeConsole master;
    ASSERT_TRUE(master.Connect(m_inst.ConsolePort()));
    ASSERT_EQ(master.Login("master", "m-pass"), 0);
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> given; // RunID -> server -> users
    WirePacket p;
    while (given.size() < 2 && master.ReceiveCmd(CMD_PROCESS_INFO, p, 3000))
    {
        ProcessInfoData info{};
        std::memcpy(&info, p.Data().data(), sizeof(info));
        EXPECT_EQ(info.dwKind, ProcessInfoData::KindUserCounts);
        ASSERT_EQ(p.Data().size(), sizeof(info) + info.dwEntryCount * sizeof(UserCountEntry));
        for (std::uint32_t i = 0; i < info.dwEntryCount; ++i)
        {
            UserCountEntry entry{};
            std::memcpy(&entry, p.Data().data() + sizeof(info) + i * sizeof(entry), sizeof(entry));
            given[p.Manage().dwRunID][entry.dwServerID] = entry.dwUserCount;
        }
    }
    EXPECT_EQ(given[1], (std::map<std::uint32_t, std::uint32_t>{{ServerId(1, 1, 3, 2), 50}, {ServerId(1, 2, 3, 2), 25}}));
    EXPECT_EQ(given[2], (std::map<std::uint32_t, std::uint32_t>{{ServerId(2, 1, 3, 2), 5}}));
}
} // namespace
