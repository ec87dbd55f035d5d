/*
 * Checks the count table, the StatServer report and the portal report, each test on a settings
 * file of its own in a temporary directory. StatServer packets are caught by a sink and taken
 * apart by offset, while portal requests travel over real loopback sockets. Where an outcome shows
 * only in the log, a mark is set first and only the text after it is searched. Rewriting the file
 * halfway through a test shows which settings take effect at once and which need LoadSettings.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/Castellan/PelorinRequest.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "TestSupport/LogText.h"
#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/TempDir.h"

namespace
{
using ServerManage::UserCountEntry;

// Packs the four bytes from the top down: ServerId(2, 1, 3, 2) is 0x02010302. Nothing is masked,
// so an argument above 255 would spill into the neighbouring byte.
std::uint32_t ServerId(unsigned zone, unsigned channel, unsigned group, unsigned type)
{
    return (zone << 24) | (channel << 16) | (group << 8) | type;
}

// Owns a copy of one packet, since the report reuses its buffer for the next batch.
struct SentPacket
{
    std::string bytes;

    std::uint16_t Count() const
    {
        std::uint16_t n;
        std::memcpy(&n, bytes.data() + CUserStatistics::ReportCountOffset, 2);
        return n;
    }
    // (nation index, server ID, count) of record i.
    std::array<std::uint32_t, 3> Record(std::size_t i) const
    {
        std::array<std::uint32_t, 3> r;
        // Record i starts at 34 + 12 * i. The index is not checked, so it must be below Count().
        std::memcpy(r.data(), bytes.data() + CUserStatistics::ReportRecordsOffset + 12 * i, 12);
        return r;
    }
};

class UserStatisticsTest : public ::testing::Test
{
protected:
    void WriteSettings(const std::string& text) { ZirTest::WriteFile(m_ini, text); }

    // Collects the packets of one report. The sink accepts each packet, so the report's failure
    // branch is not run here; an empty result means that no packet was made.
    std::vector<SentPacket> Report(CUserStatistics& stats)
    {
        std::vector<SentPacket> sent;
        stats.SendStatisticsToStatServer([&](const char* packet, std::size_t length) {
            sent.push_back({std::string(packet, length)});
            return true;
        });
        return sent;
    }

    ZirTest::TempDir m_dir;
    // Built from m_dir, which must therefore stay declared before it. The path names no file until
    // WriteSettings is called.
    std::string m_ini = m_dir.File("ZirSetupServerGroup.ini");
};

// Needs no settings file, because only the table is used. Of the first five entries two survive:
// the other three are a with one of the ignored bits set.
TEST_F(UserStatisticsTest, CountsIgnoreFlaggedIdsAndClearByTheRunIdThatFirstReported)
{
    CUserStatistics stats(m_ini.c_str());
    const std::uint32_t a = ServerId(1, 1, 3, 2);
    const std::uint32_t b = ServerId(1, 2, 3, 2);
    const UserCountEntry first[] = {
        {a, 10}, {b, 20}, {a | 0x80000000u, 1}, {a | 0x00800000u, 2}, {a | 0x00008000u, 3}};
    stats.SetUserInfo(7, first, std::size(first));
    // RunID 8 takes over the count of b, but b stays indexed under 7.
    const UserCountEntry second[] = {{b, 25}, {ServerId(2, 1, 1, 2), 5}};
    stats.SetUserInfo(8, second, std::size(second));

    auto counts = stats.CopyUserCounts();
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[a], 10);
    EXPECT_EQ(counts[b], 25);
    // 10 for a, the newer 25 for b and 5 for the zone 2 server; had the old 20 for b been added as
    // well, this would be 60.
    EXPECT_EQ(stats.GetTotalUsers(), 40);
    EXPECT_EQ(stats.GetUserCount(b), 25);
    EXPECT_EQ(stats.GetUserCount(a | 0x80000000u), 0);
    EXPECT_EQ(stats.GetGroupUsers(3), 35);
    EXPECT_EQ(stats.GetGroupUsers(1), 5);
    EXPECT_EQ(stats.GetGroupUsers(2), 0);

    // Zeroes b as well, although RunID 8 reported it last, because b is indexed under 7. The
    // server that 8 itself introduced keeps its 5.
    stats.ClearUserInfo(7);
    counts = stats.CopyUserCounts();
    EXPECT_EQ(counts[a], 0);
    EXPECT_EQ(counts[b], 0);
    EXPECT_EQ(counts[ServerId(2, 1, 1, 2)], 5);
    stats.ClearUserInfo(99); // unknown RunID: nothing happens
    EXPECT_EQ(stats.GetTotalUsers(), 5);

    // Negative counts do not reduce the total.
    const UserCountEntry negative[] = {{ServerId(3, 1, 1, 2), static_cast<std::uint32_t>(-4)}};
    // The value is stored as -4 and can be read back, but both sums take only counts of at least 1
    // and stay at 5.
    stats.SetUserInfo(9, negative, 1);
    EXPECT_EQ(stats.GetTotalUsers(), 5);
    EXPECT_EQ(stats.GetGroupUsers(1), 5);
    EXPECT_EQ(stats.GetUserCount(ServerId(3, 1, 1, 2)), -4);
}

// One server more than a packet holds, so the split and the remainder are both exercised.
TEST_F(UserStatisticsTest, ThousandServersGiveTwoPacketsOf999AndOneRecord)
{
    WriteSettings("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\nNATION_INDEX=7\r\n");
    CUserStatistics stats(m_ini.c_str());
    std::vector<UserCountEntry> entries;
    // The offset goes up to 999, or 0x3E7, so it touches only the two lowest bytes and never bit
    // 15; none of the IDs is ignored. Each count equals its offset, which ties every record to its
    // server.
    for (std::uint32_t i = 0; i < 1000; ++i)
        entries.push_back({0x01000000u + i, i});
    stats.SetUserInfo(1, entries.data(), entries.size());

    auto sent = Report(stats);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 12022u);
    EXPECT_EQ(sent[0].Count(), 999);
    // 34 bytes before the records plus a single record of 12: the second packet is cut to its used
    // length although the buffer still holds the first batch.
    EXPECT_EQ(sent[1].bytes.size(), 46u);
    EXPECT_EQ(sent[1].Count(), 1);
    // Ascending server IDs, nation index in every record; the last one alone in packet 2.
    EXPECT_EQ(sent[0].Record(0), (std::array<std::uint32_t, 3>{7, 0x01000000u, 0}));
    EXPECT_EQ(sent[0].Record(998), (std::array<std::uint32_t, 3>{7, 0x01000000u + 998, 998}));
    EXPECT_EQ(sent[1].Record(0), (std::array<std::uint32_t, 3>{7, 0x01000000u + 999, 999}));
    // The report time: "YYYY-MM-DD hh:mm:ss" and its terminator in the 20-byte field.
    const std::string time(sent[0].bytes.data() + CUserStatistics::ReportTimeOffset, 20);
    EXPECT_EQ(time.size(), 20u);
    // The separators sit at fixed places in the 19-character text, and index 19 is the zero that
    // ends it.
    EXPECT_EQ(time[4], '-');
    EXPECT_EQ(time[10], ' ');
    EXPECT_EQ(time[13], ':');
    EXPECT_EQ(time[19], '\0');
}

// Without NATION_INDEX in the file the records carry nation 0.
TEST_F(UserStatisticsTest, ReportSkipsZoneZeroSendsZeroAndNegativeAsZeroAndObeysTheSwitch)
{
    WriteSettings("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\n");
    CUserStatistics stats(m_ini.c_str());
    const UserCountEntry entries[] = {
        {0x00010302u, 9}, {0x01010302u, 0}, {0x01020302u, static_cast<std::uint32_t>(-3)}};
    stats.SetUserInfo(1, entries, std::size(entries));

    ZirTest::CLogMark mark(DefaultLog);
    auto sent = Report(stats);
    ASSERT_EQ(sent.size(), 1u);
    // Three servers are stored but two are sent: 0x00010302 has zone byte 0 and appears only in
    // the log, in decimal as 66306. The counts 0 and -3 both arrive as 0.
    ASSERT_EQ(sent[0].Count(), 2);
    EXPECT_EQ(sent[0].Record(0), (std::array<std::uint32_t, 3>{0, 0x01010302u, 0}));
    EXPECT_EQ(sent[0].Record(1), (std::array<std::uint32_t, 3>{0, 0x01020302u, 0}));
    const std::string log = mark.Since();
    EXPECT_NE(log.find("Invalid serverID: 66306"), std::string::npos) << log;
    EXPECT_NE(log.find("UserStat log: 0/16843522/0"), std::string::npos) << log;

    // Switched off (or no connection registered): nothing at all is sent.
    WriteSettings("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\n");
    // The same object obeys the new switch without a LoadSettings call, because each report reads
    // the switch from the file.
    EXPECT_TRUE(Report(stats).empty());
    WriteSettings("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\n");
    CSingleDispatch noLink; // no StatServer connection: silently nothing
    // The switch had to be turned on again first: it is tested before the connection, and off
    // would give SwitchedOff.
    EXPECT_EQ(stats.SendStatisticsToStatServer(noLink).state, CReportOutcome::State::NoConnection);
    // An empty table sends no packet either.
    CUserStatistics empty(m_ini.c_str());
    EXPECT_TRUE(Report(empty).empty());
}

TEST(PelorinRequestTest, TextEncodesOnlyWhereNeeded)
{
    EXPECT_EQ(PelorinRequest::Format("ZIR", "Alpha", 1, 1, 50),
              "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Alpha-1-1&conncount=50\n\n");
    // A bare & or = would be read as query syntax and cut the name short, and a space would end
    // the request target.
    EXPECT_EQ(PelorinRequest::EncodeQueryValue("Blue Moon&Co=1"), "Blue%20Moon%26Co%3D1");
    EXPECT_EQ(PelorinRequest::EncodeQueryValue("a-b.c_d~9"), "a-b.c_d~9");
    // Bytes are escaped one by one, so three bytes outside ASCII become nine characters.
    EXPECT_EQ(PelorinRequest::EncodeQueryValue("\xEA\xB0\x80"), "%EA%B0%80");
    EXPECT_EQ(PelorinRequest::EncodeQueryValue(""), "");
}

TEST(PelorinRequestTest, ConnectGivesUpWhenThePortalNeverAnswers)
{
    // A listener whose backlog is full: further handshakes get no answer, as from a dead host.
    ZirTest::CTcpReceiver portal;
    ASSERT_TRUE(portal.IsListening());
    portal.Stop();
    ZirTest::CSilentListener silent;
    ASSERT_TRUE(silent.IsListening());

    const PelorinRequest::Result r =
        PelorinRequest::Send(ZirTest::AddressValue("127.0.0.1"), silent.Port(), "GET /\n\n", 300);
    EXPECT_EQ(r.step, PelorinRequest::Step::Connect);
    // The exact error matters: SendStatisticsToPelorin gives up on the remaining servers only when
    // a connect fails with ETIMEDOUT.
    EXPECT_EQ(r.error, ETIMEDOUT);

    // No address configured: refused without trying.
    EXPECT_EQ(PelorinRequest::Send(0, 80, "x").step, PelorinRequest::Step::Connect);
}

TEST_F(UserStatisticsTest, PortalGetsOneRequestPerNamedPositiveServer)
{
    ZirTest::CTcpReceiver portal;
    ASSERT_TRUE(portal.IsListening());
    // Group 200 is named here, so the missing request for it comes from its dropped ID and not
    // from a missing name.
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\n"
                  "PELORIN_SERVER_PORT=" + std::to_string(portal.Port()) +
                  "\r\nMAX_GROUP_NAME=3\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\nGROUP_KEY1=4\r\n"
                  "GROUP_NAME1=Blue Moon&Co\r\nGROUP_KEY2=200\r\nGROUP_NAME2=High\r\n");
    CUserStatistics stats(m_ini.c_str());
    const UserCountEntry entries[] = {
        {ServerId(2, 1, 3, 2), 50},  // Alpha-1-1
        {ServerId(1, 0, 4, 2), 7},   // the name is encoded
        {ServerId(3, 1, 3, 2), 0},   // count 0: StatServer only
        {ServerId(1, 1, 5, 2), 9},   // group 5 has no name
        {ServerId(1, 1, 200, 2), 9}, // group byte 200 sets bit 15: never recorded
        {ServerId(0, 1, 3, 2), 9},   // zone 0: not a server the portal knows
    };
    stats.SetUserInfo(1, entries, std::size(entries));

    ZirTest::CLogMark mark(DefaultLog);
    stats.SendStatisticsToPelorin();
    // Waits until both connections are finished before their bytes are compared, for at most the
    // given limit.
    ASSERT_TRUE(portal.WaitFor(
        [](const auto& c) { return c.size() == 2 && c[0].finished && c[1].finished; }, 5000));
    auto requests = portal.Connections();
    // Ascending server IDs: zone 1 (group 4) before zone 2.
    EXPECT_EQ(requests[0].bytes,
              "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Blue%20Moon%26Co-0-0&conncount=7\n\n");
    EXPECT_EQ(requests[1].bytes, "GET /gamestatic/game_conn.asp?gameid=ZIR&servername=Alpha-1-1&conncount=50\n\n");
    EXPECT_NE(mark.Since().find("bytes send complete"), std::string::npos);

    // A portal that is gone (a port bound by nobody listening, held so no one else takes it):
    // each request fails on its own with a log line.
    ZirTest::CReservedPort gone;
    ASSERT_NE(gone.Port(), 0u);
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\n"
                  "PELORIN_SERVER_PORT=" + std::to_string(gone.Port()) +
                  "\r\nMAX_GROUP_NAME=2\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\nGROUP_KEY1=4\r\nGROUP_NAME1=B\r\n");
    // Needed for the new port: address and group names are held in memory, and without the reload
    // the report would still go to the first portal.
    ASSERT_TRUE(stats.LoadSettings());
    ZirTest::CLogMark failed(DefaultLog);
    stats.SendStatisticsToPelorin();
    // 111 is ECONNREFUSED on Linux. Two lines, one for each named server with users, show that a
    // refusal does not stop the report.
    EXPECT_EQ(ZirTest::CountOf(failed.Since(), "Pelorin user send failed : connect failed - 111"), 2);
    gone.Release();

    // Switched off: nothing is tried.
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=0\r\n");
    ZirTest::CLogMark off(DefaultLog);
    stats.SendStatisticsToPelorin();
    EXPECT_EQ(off.Since().find("Pelorin"), std::string::npos);
}

TEST_F(UserStatisticsTest, APortalThatNeverAnswersCostsOneConnectTimeOutPerReport)
{
    ZirTest::CSilentListener portal;
    ASSERT_TRUE(portal.IsListening());
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\n"
                  "PELORIN_SERVER_PORT=" + std::to_string(portal.Port()) + "\r\nMAX_GROUP_NAME=1\r\nGROUP_KEY0=3\r\nGROUP_NAME0=A\r\n");
    CUserStatistics stats(m_ini.c_str());
    // All three servers qualify for a request, so a report without the early stop would wait three
    // times.
    const UserCountEntry entries[] = {{ServerId(1, 1, 3, 2), 1}, {ServerId(1, 2, 3, 2), 2}, {ServerId(1, 3, 3, 2), 3}};
    stats.SetUserInfo(1, entries, std::size(entries));

    ZirTest::CLogMark mark(DefaultLog);
    stats.SendStatisticsToPelorin();
    const std::string log = mark.Since();
    // 110 is ETIMEDOUT on Linux. The first server uses up the one time-out, and the other two
    // appear only as the number in the summary line.
    EXPECT_EQ(ZirTest::CountOf(log, "Pelorin user send failed : connect failed - 110"), 1) << log;
    EXPECT_NE(log.find("the portal did not answer - 2 requests left for the next report"), std::string::npos) << log;
}

// No report runs here, so neither file needs SEND_PELORIN_INFO; the loaded settings are inspected
// directly.
TEST_F(UserStatisticsTest, ReloadReplacesGroupNamesAndPortalAddress)
{
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nMAX_GROUP_NAME=1\r\nGROUP_KEY0=1\r\nGROUP_NAME0=One\r\n");
    CUserStatistics stats(m_ini.c_str());
    EXPECT_EQ(stats.CopySettings().m_groupNames.at(1), "One");
    WriteSettings("[PELORIN_SEND_USER_INFO]\r\nMAX_GROUP_NAME=1\r\nGROUP_KEY0=2\r\nGROUP_NAME0=Two\r\n"
                  "PELORIN_SERVER_IP=127.0.0.9\r\nPELORIN_SERVER_PORT=8080\r\n");
    EXPECT_TRUE(stats.LoadSettings());
    const CStatisticsSettings settings = stats.CopySettings();
    // Key 1 must be gone: a reload that merely added to the old names would keep sending for
    // groups taken out of the file.
    EXPECT_EQ(settings.m_groupNames.count(1), 0u);
    EXPECT_EQ(settings.m_groupNames.at(2), "Two");
    EXPECT_EQ(settings.m_portalAddress.m_address, ZirTest::AddressValue("127.0.0.9"));
    EXPECT_EQ(settings.m_portalAddress.GetPort(), 8080u);
}
} // namespace
