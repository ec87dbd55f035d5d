// The agent dispatch fed in-process, beside consoles: a castellan context over a temporary
// database, agents and consoles that are sessions without a socket, packets in, the packets
// castellan sends and the audit and log records out. Run infos on connect, a newer connection
// replacing the older, relays in both directions, user counts, what the consoles hear when an
// agent goes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TestSupport/CastellanDispatchTestSupport.h"
#include "TestSupport/LogText.h"

namespace
{
using namespace ServerManage;
using ZirTest::CInProcessPeer;
using ZirTest::WirePacket;

const char* const MachineA = "127.0.0.2"; // 30 run infos (1..30)
const char* const MachineB = "127.0.0.3"; // 200 run infos (101..300)
const char* const MachineC = "127.0.0.4"; // known machine without run infos

ProcessStatus Status(std::uint32_t runId, bool running, std::uint8_t stamp = 0)
{
    ProcessStatus s{};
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

// The run-info transfer among `packets`: its records, and the record count of each packet.
std::vector<RunInfo> RunInfosOf(const std::vector<WirePacket>& packets, std::vector<std::size_t>* perPacket = nullptr)
{
    std::vector<RunInfo> out;
    bool started = false, finished = false;
    for (const WirePacket& p : packets)
    {
        if (p.Cmd() != CMD_RUN_INFO)
            continue;
        if (p.Manage().usSubCommand == RUN_INFO_START)
            started = true;
        else if (p.Manage().usSubCommand == RUN_INFO_FINISH)
            finished = true;
        else
        {
            const std::vector<RunInfo> records = p.DataRecords<RunInfo>();
            if (perPacket)
                perPacket->push_back(records.size());
            out.insert(out.end(), records.begin(), records.end());
        }
    }
    EXPECT_TRUE(started && finished) << "a whole transfer";
    return out;
}

// The process-status records among `packets`, each packet's record count in *sizes.
std::vector<ProcessStatus> StatusesOf(const std::vector<WirePacket>& packets, std::vector<std::size_t>* sizes = nullptr)
{
    std::vector<ProcessStatus> out;
    for (const WirePacket& p : packets)
        if (p.Cmd() == CMD_PROCESS_STATUS)
        {
            const std::vector<ProcessStatus> records = p.DataRecords<ProcessStatus>();
            if (sizes)
                sizes->push_back(records.size());
            out.insert(out.end(), records.begin(), records.end());
        }
    return out;
}

class AgentDispatchTest : public ::testing::Test
{
protected:
    AgentDispatchTest()
    {
        EXPECT_TRUE(m_castellan.SQLite().ExecuteQuery("BEGIN"));  // one write for the whole set-up
        m_castellan.AddAccount("master", "m-pass", MASTER);
        m_castellan.AddAccount("monitor", "w-pass", MONITORING);
        m_castellan.AddMachine(MachineA, "Machine-A");
        m_castellan.AddMachine(MachineB, "Machine-B");
        m_castellan.AddMachine(MachineC, "Machine-C");
        for (int runId = 1; runId <= 30; ++runId)
            m_castellan.AddRunInfo(runId, MachineA);
        for (int runId = 101; runId <= 300; ++runId)
            m_castellan.AddRunInfo(runId, MachineB);
        EXPECT_TRUE(m_castellan.SQLite().ExecuteQuery("COMMIT"));
    }

    std::unique_ptr<CInProcessPeer> Agent(const char* machine) { return ZirTest::Agent(m_castellan, machine); }
    std::unique_ptr<CInProcessPeer> LoggedIn(const char* id, const char* password)
    {
        auto console = ZirTest::Console(m_castellan);
        EXPECT_EQ(console->Login(id, password), ERROR_NONE) << id;
        console->Take();
        return console;
    }
    // The manager's console (MASTER with rights).
    std::unique_ptr<CInProcessPeer> Manager()
    {
        auto master = LoggedIn("master", "m-pass");
        EXPECT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
        master->Take();
        return master;
    }
    // What the console was sent at the end of the pulse.
    std::vector<WirePacket> Pulse(CInProcessPeer& console)
    {
        m_castellan.EndPulse();
        return console.Take();
    }
    int TotalUsers() { return m_castellan.Context().statistics.GetTotalUsers(); }

    ZirTest::CTestCastellan m_castellan;
};

TEST_F(AgentDispatchTest, AnAgentGetsItsMachinesRunInfosAndANewerConnectionReplacesTheOlder)
{
    auto a = Agent(MachineA);
    std::vector<std::size_t> perPacket;
    const std::vector<RunInfo> infos = RunInfosOf(a->Take(), &perPacket);
    EXPECT_EQ(perPacket, (std::vector<std::size_t>{27, 3}));
    ASSERT_EQ(infos.size(), 30u);
    EXPECT_EQ(infos.front().dwRunID, 1u);
    EXPECT_EQ(infos.front().dwServerIP, ZirTest::AddressValue(MachineA));
    EXPECT_STREQ(infos.front().szPath, "/opt/zir/bin/ZIRGAMESERVER");
    EXPECT_STREQ(infos.front().szOption, "-zone 1");

    // A known machine without run infos gets nothing and stays.
    auto c = Agent(MachineC);
    EXPECT_TRUE(c->Take().empty());
    EXPECT_FALSE(c->IsClosed());
    EXPECT_EQ(m_castellan.Context().agents.GetCount(), 2u);

    // A newer agent from a registered address replaces the older one at once: the older is
    // closed (logged), the newer gets the run infos and the commands, and the consoles are not
    // told that the machine's processes are gone, since the newer agent reports them.
    ZirTest::CLogMark mark(DefaultLog);
    auto manager = Manager();
    auto newer = Agent(MachineA);
    EXPECT_EQ(RunInfosOf(newer->Take()).size(), 30u);
    EXPECT_TRUE(a->IsClosed());
    EXPECT_NE(mark.Since().find("A newer agent connection from this machine replaces this one; closed"),
              std::string::npos);
    a->Disconnect();
    EXPECT_TRUE(Pulse(*manager).empty()) << "the replaced agent's processes reported gone";
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 5), ERROR_NONE);
    const std::vector<WirePacket> relayed = newer->Take();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].Cmd(), CMD_RUN_PROCESS);
    EXPECT_EQ(relayed[0].Manage().dwRunID, 5u);

    // When the newer one goes, the machine is without agent: its processes are gone and a
    // command for it is answered 1.
    newer->Disconnect();
    EXPECT_EQ(StatusesOf(Pulse(*manager)).size(), 30u);
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 5), ERROR_NO_AGENT);
    EXPECT_EQ(m_castellan.Context().agents.GetCount(), 1u);

    std::vector<std::string> agents;
    for (const AuditRecord& r : m_castellan.Audit())
        if (r.kind == AuditKinds::Agent)
            agents.push_back(r.address + " " + r.detail);
    EXPECT_EQ(agents, (std::vector<std::string>{"127.0.0.2 connected", "127.0.0.4 connected", "127.0.0.2 connected",
                                                "127.0.0.2 lost"}));
}

TEST_F(AgentDispatchTest, ConsoleCommandsAreRelayedUnchangedAndAnswered)
{
    auto a = Agent(MachineA);
    auto c = Agent(MachineC);
    auto manager = Manager();
    a->Take();

    // A server command with parameters: relayed field by field, answered 0 with fields zero.
    const std::string text("shutdown now", 13);
    ASSERT_TRUE(manager->SendManage(CMD_SERVER_COMMAND, 7, text, 0, 11, 22, 33));
    const std::vector<WirePacket> answers = manager->Take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Cmd(), CMD_SERVER_COMMAND);
    EXPECT_EQ(answers[0].Error(), 0);
    EXPECT_EQ(answers[0].Manage().dwRunID, 0u);
    EXPECT_EQ(answers[0].Manage().usDataLen, 0u);
    std::vector<WirePacket> relayed = a->Take();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].Manage().dwRunID, 7u);
    EXPECT_EQ(relayed[0].Manage().dwParam1, 11u);
    EXPECT_EQ(relayed[0].Manage().dwParam2, 22u);
    EXPECT_EQ(relayed[0].Manage().dwParam3, 33u);
    EXPECT_EQ(relayed[0].Data(), text);

    // Unknown RunID 3, machine without agent 1, malformed 1; commands 6..8 relay like 1..3.
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, 9999), ERROR_UNKNOWN_RUN_ID);
    EXPECT_EQ(manager->Command(CMD_QUIT_PROCESS, 150), ERROR_NO_AGENT);
    std::string bad = ZirTest::BuildManagePacket(CMD_KILL_PROCESS, 1, nullptr, 0);
    reinterpret_cast<ManagePacket*>(bad.data())->usDataLen = 4;  // says 4, none follows
    ASSERT_TRUE(PacketWrap::WrapCrypt(bad.data(), bad.size(), CMD_KILL_PROCESS, 0, 0));
    ASSERT_TRUE(manager->Feed(bad));
    std::vector<WirePacket> malformed = manager->Take();
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0].Error(), ERROR_MALFORMED);
    EXPECT_EQ(manager->Command(8, 2), 0);
    relayed = a->Take();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].Cmd(), 8);
    EXPECT_EQ(relayed[0].Manage().dwRunID, 2u);
    EXPECT_TRUE(c->Take().empty()) << "only the machine's own agent";

    // RunID 0xFFFFFFFF: every connected agent, answered 0.
    EXPECT_EQ(manager->Command(CMD_RUN_PROCESS, ALL_RUN_ID), 0);
    for (CInProcessPeer* agent : {a.get(), c.get()})
    {
        relayed = agent->Take();
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0].Cmd(), CMD_RUN_PROCESS);
        EXPECT_EQ(relayed[0].Manage().dwRunID, ALL_RUN_ID);
    }
    EXPECT_EQ(m_castellan.Context().counters.relaysToAgents.load(), 4u);
}

TEST_F(AgentDispatchTest, ReportsReachEveryLoggedInConsoleByteForByteAndUserCountsFollow)
{
    auto monitor = LoggedIn("monitor", "w-pass");
    auto master = LoggedIn("master", "m-pass");
    auto stranger = ZirTest::Console(m_castellan);  // connected, never logged in
    monitor->Take();
    auto a = Agent(MachineA);
    a->Take();

    const std::vector<ProcessStatus> statuses = {Status(1, true, 10), Status(2, true, 20)};
    ASSERT_TRUE(a->SendManage(CMD_PROCESS_STATUS, 0,
                              std::string(reinterpret_cast<const char*>(statuses.data()), 2 * sizeof(ProcessStatus)), 0,
                              5, 6, 7, 0x0103));
    m_castellan.EndPulse();
    for (CInProcessPeer* console : {monitor.get(), master.get()})
    {
        const std::vector<WirePacket> got = console->Take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Cmd(), CMD_PROCESS_STATUS);
        EXPECT_EQ(got[0].Manage().dwParam1, 5u);
        EXPECT_EQ(got[0].Manage().dwParam3, 7u);
        EXPECT_EQ(got[0].Error(), 0x03) << "the low byte of the error word travels";
        ASSERT_EQ(got[0].Data().size(), 2 * sizeof(ProcessStatus));
        EXPECT_EQ(std::memcmp(got[0].Data().data(), statuses.data(), got[0].Data().size()), 0);
    }
    EXPECT_TRUE(stranger->Take().empty()) << "only logged-in consoles hear the agents";

    // User counts: kind 1 records them (and is relayed), another kind only relays.
    ASSERT_TRUE(a->SendProcessInfo(1, 1, {{ServerId(1, 1, 3, 2), 50}, {ServerId(1, 2, 3, 2), 25}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 1, {{ServerId(2, 1, 3, 2), 5}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 7, {{ServerId(2, 2, 3, 2), 1000}}));
    EXPECT_EQ(Pulse(*monitor).size(), 3u);
    EXPECT_EQ(TotalUsers(), 80);

    // A status record with the running bit clear clears the counts of its RunID.
    ASSERT_TRUE(a->SendProcessStatus({Status(2, true), Status(1, false)}));
    EXPECT_EQ(StatusesOf(Pulse(*monitor)).size(), 2u);
    EXPECT_EQ(TotalUsers(), 5);

    // An entry count larger than the data: only the entries inside count.
    std::string data(28 + 8, '\0');
    ProcessInfoData info{};
    info.dwKind = 1;
    info.dwEntryCount = 1000000;
    std::memcpy(data.data(), &info, sizeof(info));
    const std::uint32_t entry[2] = {ServerId(3, 1, 3, 2), 7};
    std::memcpy(data.data() + 28, entry, 8);
    ASSERT_TRUE(a->SendManage(CMD_PROCESS_INFO, 3, data));
    EXPECT_EQ(Pulse(*monitor).size(), 1u);
    EXPECT_EQ(TotalUsers(), 12);

    // Command 6 from an agent: logged, not relayed; the agent stays connected.
    ZirTest::CLogMark mark(DefaultLog);
    ASSERT_TRUE(a->SendManage(6, 1));
    EXPECT_TRUE(Pulse(*monitor).empty());
    EXPECT_NE(mark.Since().find("ID:/Name:/IP:" + std::string(a->Session().GetRemoteAddrText()) + "/Cmd:0x06/Undefined command."), std::string::npos) << mark.Since();
    EXPECT_FALSE(a->IsClosed());
    // A malformed manage packet (length disagrees with its data length) is not relayed.
    std::string bad = ZirTest::BuildManagePacket(CMD_PROCESS_INFO, 1, nullptr, 0);
    reinterpret_cast<ManagePacket*>(bad.data())->usDataLen = 8;
    ASSERT_TRUE(PacketWrap::WrapCrypt(bad.data(), bad.size(), CMD_PROCESS_INFO, 0, 0));
    ASSERT_TRUE(a->Feed(bad));
    EXPECT_TRUE(Pulse(*monitor).empty());
    ASSERT_TRUE(a->SendProcessStatus({Status(2, true)}));
    EXPECT_EQ(StatusesOf(Pulse(*monitor)).size(), 1u) << "the agent is still served";
}

TEST_F(AgentDispatchTest, ConsolesAreToldWhenAnAgentGoesIn177RecordPacketsAfterItsLastReport)
{
    auto monitor = LoggedIn("monitor", "w-pass");
    auto b = Agent(MachineB);
    std::vector<std::size_t> perPacket;
    EXPECT_EQ(RunInfosOf(b->Take(), &perPacket).size(), 200u);
    EXPECT_EQ(perPacket, (std::vector<std::size_t>{27, 27, 27, 27, 27, 27, 27, 11}));

    // Its last report right before it goes reaches the console before the news that the
    // processes are gone, or it would show a process running on a machine that went away.
    ASSERT_TRUE(b->SendProcessStatus({Status(101, true, 1)}));
    ASSERT_TRUE(b->SendProcessInfo(101, 1, {{ServerId(1, 1, 3, 2), 9}}));
    EXPECT_EQ(TotalUsers(), 9);
    b->Disconnect();
    EXPECT_EQ(TotalUsers(), 0) << "nobody reports for the machine's processes any more";
    std::vector<std::size_t> sizes;
    const std::vector<WirePacket> got = Pulse(*monitor);
    const std::vector<ProcessStatus> records = StatusesOf(got, &sizes);
    ASSERT_EQ(records.size(), 200u) << "the stopped record replaces the running one of the same pulse";
    EXPECT_EQ(sizes, (std::vector<std::size_t>{177, 23}));
    EXPECT_EQ(records.front().dwRunID, 101u);
    EXPECT_EQ(records.back().dwRunID, 300u);
    for (const ProcessStatus& r : records)
    {
        EXPECT_EQ(r.dwProcessFlags, 0u);
        EXPECT_EQ(r.dwSecondTime, 0u);
    }
}

TEST_F(AgentDispatchTest, AConsoleThatLogsInLaterIsGivenTheUserCountsHeld)
{
    // Agents send user counts when they change: one that logs in after they were sent is given
    // them at its login, per RunID, instead of waiting for the agents' next refresh.
    auto a = Agent(MachineA);
    a->Take();
    ASSERT_TRUE(a->SendProcessInfo(1, 1, {{ServerId(1, 1, 3, 2), 50}, {ServerId(1, 2, 3, 2), 25}}));
    ASSERT_TRUE(a->SendProcessInfo(2, 1, {{ServerId(2, 1, 3, 2), 5}}));
    EXPECT_EQ(TotalUsers(), 80);

    auto master = ZirTest::Console(m_castellan);
    ASSERT_TRUE(master->SendUser(CMD_AUTH_USER, ZirTest::MakeUserInfo("master", "m-pass")));
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> given;  // RunID -> server -> users
    for (const WirePacket& p : master->Take())
    {
        if (p.Cmd() != CMD_PROCESS_INFO)
            continue;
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
