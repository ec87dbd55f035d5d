// End-to-end: the user-count reports of the real castellan to a StatServer stand-in (TCP receiver
// that unwraps the compressed packet) and a portal stand-in (HTTP receiver), and the StatServer
// connection's start, replacement and periodic reconnect.

#include "TestSupport/CastellanTestSupport.h"

namespace
{
using namespace CastellanTest;
using ZirTest::WirePacket;

// Puts one part into each byte, so each must stay below 256 or it spills into its neighbour.
// ServerId(2, 1, 3, 2) is 0x02010302, or 33620738, and ServerId(0, 1, 3, 2) is 66306; both numbers
// appear in the log lines checked below. With the zone in the top byte, ascending IDs sort by zone
// first.
std::uint32_t ServerId(unsigned zone, unsigned channel, unsigned group, unsigned type)
{
    return (zone << 24) | (channel << 16) | (group << 8) | type;
}

// Unwraps the StatServer packets of one connection's bytes.
std::vector<WirePacket> StatPackets(std::string bytes)
{
    // Receives the unwrapped packets through one buffer that is used again for each packet. The
    // pointer handed out belongs to current and is good until the next allocation, so a packet has
    // to be copied when it is delivered.
    struct Sink : PacketWrap::IUnwrapSink
    {
        std::vector<WirePacket> packets;
        std::string current;
        char* AllocatePacket(std::size_t size, bool) override
        {
            current.assign(size, '\0');
            return current.data();
        }
        // The pointer is ignored because the data already sits in current. Cutting to length
        // matters when less was delivered than was allocated.
        void DeliverPacket(char*, std::size_t length) override
        {
            current.resize(length);
            packets.push_back({current});
        }
        // Nothing to free: the buffer is a member and goes away with the sink.
        void FreePacket(char*) override {}
    } sink;
    std::size_t consumed = 0;
    EXPECT_EQ(PacketWrap::UnwrapStream(bytes.data(), bytes.size(), consumed, sink), PacketWrap::UnwrapError::None);
    // Bytes left over would mean that the stream ends in the middle of a packet.
    EXPECT_EQ(consumed, bytes.size());
    return sink.packets;
}

class StatisticsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        m_inst.AddMachine("127.0.0.2");
        m_inst.AddRunInfo(1, "127.0.0.2");
        m_inst.AddRunInfo(2, "127.0.0.2");
    }
    // Call it before StartServer. STAT_SERVER_PORT is 9999 while the receiver listens on statPort,
    // so a connection that arrives proves that the command line wins over the file. The group keys
    // 3 and 4 are the group bytes used in ServerId.
    void WriteSettings(unsigned short statPort, unsigned short portalPort)
    {
        m_inst.SetStatPort(statPort);
        m_inst.WriteIni("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\nSTAT_SERVER_IP=127.0.0.1\r\n"
                        "STAT_SERVER_PORT=9999\r\nNATION_INDEX=3\r\n"
                        "[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\n"
                        "PELORIN_SERVER_PORT=" + std::to_string(portalPort) +
                        "\r\nMAX_GROUP_NAME=2\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\nGROUP_KEY1=4\r\n"
                        "GROUP_NAME1=Night Owls\r\n");
    }
    // An agent reports counts for RunIDs 1 and 2.
    void ReportCounts(ZirTest::CFakeAgent& agent)
    {
        ASSERT_TRUE(agent.SendProcessInfo(1, 100, 1,
                                          {{ServerId(2, 1, 3, 2), 50},   // Alpha-1-1
                                           {ServerId(1, 2, 4, 2), 0},    // count 0
                                           {ServerId(0, 1, 3, 2), 9}})); // zone 0: invalid
        ASSERT_TRUE(agent.SendProcessInfo(2, 101, 1, {{ServerId(1, 1, 4, 2), 12}}));
        // 50 + 0 + 9 + 12 = 71: the invalid server of zone 0 counts in this total, though it is
        // left out of the reports. Waiting for the total makes sure both messages have been
        // handled before a test asks for a report.
        ASSERT_TRUE(m_inst.WaitStatus("Total Player Num : 71"));
    }

    CInstallation m_inst;
};

TEST_F(StatisticsTest, ReportGoesToTheStatServerAndThePortal)
{
    ZirTest::CTcpReceiver statServer;
    ZirTest::CTcpReceiver portal;
    WriteSettings(statServer.Port(), portal.Port());
    ASSERT_TRUE(m_inst.StartServer());
    // Connected at start (port from the command line, not STAT_SERVER_PORT).
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return c.size() == 1; }, 5000));
    EXPECT_TRUE(m_inst.WaitStatus("StatServer Connection : Connected (127.0.0.1:" + std::to_string(statServer.Port()) +
                                  ")"));

    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    agent->Drain(300);
    ReportCounts(*agent);
    const std::string said = m_inst.Command("report", "StatServer report:");
    // Two requests, for the counts 50 and 12. The count of 0 gets none, and neither does the
    // invalid server.
    EXPECT_NE(said.find("Portal report: 2 of 2 requests sent"), std::string::npos) << said;
    EXPECT_NE(said.find("StatServer report: 3 servers sent in 1 packet"), std::string::npos) << said;

    // StatServer: one compressed CMD_USER_STAT with the valid servers in ascending order.
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return !c.empty() && c[0].bytes.size() > 12; }, 5000));
    std::vector<WirePacket> packets = StatPackets(statServer.Connections()[0].bytes);
    ASSERT_EQ(packets.size(), 1u);
    const WirePacket& report = packets[0];
    EXPECT_EQ(report.Cmd(), 1);
    // The flag travels inside the length field, so the length proper is compared through Length()
    // and not through the raw Len.
    EXPECT_TRUE(report.Header().Len & PacketHeader::CompressedFlag);
    // 34 bytes stand before the first record, the last two of them the record count, and each
    // record takes 12: 34 + 3 * 12 = 70.
    ASSERT_EQ(report.Length(), 34u + 3 * 12);
    // The time is text starting at byte 12, so byte 16 is its fifth character, the dash after a
    // four-digit year.
    EXPECT_EQ(report.bytes[12 + 4], '-') << "report time";
    std::uint16_t count;
    std::memcpy(&count, report.bytes.data() + 32, 2);
    ASSERT_EQ(count, 3);
    std::uint32_t records[9];
    // Copied out because offset 34 is not a multiple of 4 and the words may not be read in place.
    // Each record is three words: record n begins at index 3 * n with the value of NATION_INDEX (3
    // here), then the server ID, then the count.
    std::memcpy(records, report.bytes.data() + 34, sizeof(records));
    EXPECT_EQ(records[0], 3u);
    EXPECT_EQ(records[1], ServerId(1, 1, 4, 2));
    EXPECT_EQ(records[2], 12u);
    EXPECT_EQ(records[4], ServerId(1, 2, 4, 2));
    EXPECT_EQ(records[5], 0u) << "a count of 0 still goes to the StatServer";
    EXPECT_EQ(records[7], ServerId(2, 1, 3, 2));
    EXPECT_EQ(records[8], 50u);

    // Portal: one request per positive count with a named group, names encoded.
    ASSERT_TRUE(portal.WaitFor([](const auto& c) { return c.size() == 2 && c[1].finished; }, 5000));
    auto requests = portal.Connections();
    // The name is made of the group name, the zone less one and the channel: ServerId(1, 1, 4, 2)
    // becomes "Night Owls-0-1", with the space sent as %20. It comes before Alpha because
    // 0x01010402 is smaller than 0x02010302.
    EXPECT_EQ(requests[0].bytes,
              "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Night%20Owls-0-1&conncount=12\n\n");
    EXPECT_EQ(requests[1].bytes, "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Alpha-1-1&conncount=50\n\n");

    const std::string log = m_inst.Logs();
    EXPECT_NE(log.find("Invalid serverID: 66306"), std::string::npos);
    // The three words of a record as the log shows them: 3, then 0x02010302 in decimal, then the
    // count.
    EXPECT_NE(log.find("UserStat log: 3/33620738/50"), std::string::npos);
}

TEST_F(StatisticsTest, PlayersOfALostAgentNoLongerCountInTheTotalOrTheReports)
{
    m_inst.AddMachine("127.0.0.3");
    m_inst.AddRunInfo(3, "127.0.0.3");
    ZirTest::CTcpReceiver statServer;
    ZirTest::CTcpReceiver portal;
    WriteSettings(statServer.Port(), portal.Port());
    ASSERT_TRUE(m_inst.StartServer());
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return c.size() == 1; }, 5000));

    auto lost = m_inst.ConnectedAgent("127.0.0.2");
    auto stays = m_inst.ConnectedAgent("127.0.0.3");
    lost->Drain(300);
    ReportCounts(*lost);
    ASSERT_TRUE(stays->SendProcessInfo(3, 102, 1, {{ServerId(3, 1, 3, 2), 8}}));
    // The 71 of the first agent and the 8 of the second.
    ASSERT_TRUE(m_inst.WaitStatus("Total Player Num : 79"));

    lost->Close();
    // The newline closes the number, so that a total such as 80 could not pass for 8.
    EXPECT_TRUE(m_inst.WaitStatus("Total Player Num : 8\n"));
    m_inst.Command("report", "StatServer report:");

    // The portal hears only of the machine still reporting; the StatServer gets 0 for the other.
    ASSERT_TRUE(portal.WaitFor([](const auto& c) { return c.size() == 1 && c[0].finished; }, 5000));
    EXPECT_EQ(portal.Connections()[0].bytes,
              "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Alpha-2-1&conncount=8\n\n");
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return !c.empty() && c[0].bytes.size() > 12; }, 5000));
    std::vector<WirePacket> packets = StatPackets(statServer.Connections()[0].bytes);
    ASSERT_EQ(packets.size(), 1u);
    // Four records: the three valid servers of the lost machine are still listed, now with 0, and
    // the fourth belongs to the machine that stays. IDs are thus at indexes 1, 4, 7 and 10, each
    // followed by its count.
    ASSERT_EQ(packets[0].Length(), 34u + 4 * 12);
    std::uint32_t records[12];
    std::memcpy(records, packets[0].bytes.data() + 34, sizeof(records));
    EXPECT_EQ(records[1], ServerId(1, 1, 4, 2));
    EXPECT_EQ(records[2], 0u);
    EXPECT_EQ(records[7], ServerId(2, 1, 3, 2));
    EXPECT_EQ(records[8], 0u);
    EXPECT_EQ(records[10], ServerId(3, 1, 3, 2));
    EXPECT_EQ(records[11], 8u);
}

// What "report" says for each way a report can go (the settings are re-read by "reload").
TEST_F(StatisticsTest, ReportSaysWhichReportsWentOutAndWhyOthersDidNot)
{
    // Keeps a port on which connections are refused, so that the portal requests fail without
    // depending on some unused port number.
    ZirTest::CReservedPort refused;
    const std::string refusedPort = std::to_string(refused.Port());
    m_inst.WriteIni("");
    ASSERT_TRUE(m_inst.StartServer());
    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    agent->Drain(300);
    // Reported once for the whole loop: the agent stays connected, so the counts survive each
    // reload and only the settings differ between the cases.
    ReportCounts(*agent);

    struct Case
    {
        std::string ini;
        std::vector<std::string> said;
    };
    // Names group 3 alone. Of the servers with players, just ServerId(2, 1, 3, 2) then has a named
    // group, hence "0 of 1 requests" below and not 0 of 2.
    const std::string groups = "MAX_GROUP_NAME=1\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\n";
    const Case cases[] = {
        {"",
         {"Portal report: not sent, switched off (SEND_PELORIN_INFO=0 in ./ZirSetupServerGroup.ini)",
          "StatServer report: not sent, switched off (SEND_STAT_SERVER=0 in ./ZirSetupServerGroup.ini)"}},
        {"[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\nSTAT_SERVER_IP=127.0.0.1\r\n"
         "[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\n" + groups,
         {"Portal report: not sent, no portal address (PELORIN_SERVER_IP and PELORIN_SERVER_PORT in",
          "StatServer report: not sent, no StatServer connection (127.0.0.1:" + std::to_string(m_inst.StatPort()) +
              "; \"connect\" tries again)"}},
        {"[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\nPELORIN_SERVER_PORT=" +
             refusedPort + "\r\n" + groups,
         {"Portal report: 0 of 1 requests sent, 1 failed (the log in ./castellan/ tells why)"}},
        {"[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\nPELORIN_SERVER_PORT=" +
             refusedPort + "\r\nMAX_GROUP_NAME=0\r\n",
         {"Portal report: nothing to send (no server of a named group has players)"}},
    };
    for (const Case& c : cases)
    {
        // The file must be written before "reload", which reads it; each case replaces the
        // settings of the one before.
        m_inst.WriteIni(c.ini);
        ASSERT_NE(m_inst.Command("reload", "Reloaded").find("Reloaded"), std::string::npos);
        const std::string said = m_inst.Command("report", "StatServer report:");
        for (const std::string& line : c.said)
            EXPECT_NE(said.find(line), std::string::npos) << line << "\n---\n" << said;
        EXPECT_EQ(said.find("User-count reports sent"), std::string::npos);
    }
}

TEST_F(StatisticsTest, ConnectionComesBackByItselfAndANewOneReplacesTheOld)
{
    ZirTest::CReservedPort reserved; // refused until the StatServer comes up
    const unsigned short statPort = reserved.Port();
    // The portal port is a mere filler: this test never asks for a report.
    WriteSettings(statPort, 1);
    // Reconnect every 5 pulses (1 s) instead of 30 s.
    ASSERT_TRUE(m_inst.StartServer({"--test-timer-divisor", "30"}));
    EXPECT_TRUE(m_inst.WaitForLog("StatServer connection failed"));
    EXPECT_TRUE(m_inst.WaitStatus("Disconnected - (127.0.0.1:" + std::to_string(statPort) + ")"));

    // The StatServer comes up: castellan connects within a reconnect period, without being told.
    ZirTest::CTcpReceiver statServer(statPort);
    ASSERT_TRUE(statServer.IsListening());
    // Released only after the receiver listens on the same port, so there is no moment at which
    // another program could take it.
    reserved.Release();
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return !c.empty(); }, 5000));
    // Each later attempt replaces the current connection, which castellan closes.
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return c.size() >= 2 && c[0].finished; }, 5000));
    EXPECT_TRUE(m_inst.WaitStatus("Connected (127.0.0.1"));

    // The StatServer goes away: castellan notices, keeps serving consoles, and comes back.
    const std::size_t before = statServer.AcceptedCount();
    statServer.DropConnections();
    auto console = m_inst.LoggedInConsole("monitor", "w-pass");
    // The account may only monitor, so a refusal is the right answer. It proves that consoles are
    // still served, without starting any process.
    EXPECT_EQ(console->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    ASSERT_TRUE(statServer.WaitFor([&](const auto& c) { return c.size() > before; }, 5000));
}

TEST_F(StatisticsTest, ConnectCommandConnectsAtOnceAndSaysHowItWent)
{
    ZirTest::CReservedPort reserved;
    const unsigned short statPort = reserved.Port();
    WriteSettings(statPort, 1);
    ASSERT_TRUE(m_inst.StartServer());
    // The port is still reserved, so the command must report the failure itself and not leave it
    // to the log.
    EXPECT_NE(m_inst.Command("connect", "failed").find("StatServer connection to 127.0.0.1:" +
                                                        std::to_string(statPort) + " failed"),
              std::string::npos);
    ZirTest::CTcpReceiver statServer(statPort);
    ASSERT_TRUE(statServer.IsListening());
    reserved.Release();
    const std::string where = "127.0.0.1:" + std::to_string(statPort);
    EXPECT_NE(m_inst.Command("connect", "Connected to").find("Connected to the StatServer at " + where),
              std::string::npos);
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return c.size() == 1; }, 3000));
    // A second "connect" replaces the first connection.
    m_inst.Command("connect", "Connected to");
    // The old connection must be closed and the new one still open, so that two are not kept side
    // by side.
    ASSERT_TRUE(statServer.WaitFor([](const auto& c) { return c.size() == 2 && c[0].finished && !c[1].finished; },
                                   3000));
    EXPECT_TRUE(m_inst.WaitForLog("Already dispatch exist. close now"));
}
} // namespace

// A server-group file without STAT_SERVER_IP names no StatServer: castellan tries nothing and
// logs nothing about it, however many reconnect periods pass; "connect" says why.
TEST_F(StatisticsTest, WithoutAStatServerAddressNothingIsTriedOrLogged)
{
    m_inst.WriteIni("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\n");
    ASSERT_TRUE(m_inst.StartServer({"--test-timer-divisor", "30"})); // a reconnect period every second
    EXPECT_NE(m_inst.Command("connect", "No StatServer").find("No StatServer to connect to: STAT_SERVER_IP is not set"),
              std::string::npos);
    // With a period of one second, 2.5 seconds leave room for two attempts, enough for an unwanted
    // one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    (void)m_inst.Command("flush", "", 500);
    // Read after "flush", so that entries still held back are in the files; without it, a missing
    // line would prove nothing.
    const std::string log = m_inst.Logs();
    EXPECT_EQ(log.find("StatServer connection failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Connected socket creation error"), std::string::npos) << log;
}
