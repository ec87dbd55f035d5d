/*
 * Checks the setup readers against real ini files in a temporary directory. Each test writes a
 * file through the SettingsFile fixture, reads it back with the function under test, and often
 * rewrites it to show that nothing from the earlier reading survives. The cases centre on the
 * edges: absent files, unusable addresses and ports, duplicate keys, over-long values and a
 * negative count.
 */
#include "ManageLibrary/Setup/StatisticsSettings.h"
#include "ManageLibrary/Setup/StewardConnection.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

namespace
{
using ZirTest::TempDir;

class SettingsFile : public ::testing::Test
{
protected:
    // The pointer returned belongs to m_path, which is const, so it stays valid for the whole test
    // and still names the file after a later Write.
    const char* Write(const std::string& text)
    {
        ZirTest::WriteFile(m_dir.Path() / "settings.ini", text);
        return m_path.c_str();
    }

    TempDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    const std::string m_path = m_dir.File("settings.ini");
};

// Gives the expected address in network byte order, the form m_address holds. A mistyped literal
// fails the test here instead of passing as 0.
std::uint32_t Address(const char* dotted)
{
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

TEST_F(SettingsFile, GroupNamesKeepEmptyNamesSkipMinusOneAndKeepTheFirstOfAKey)
{
    CStatisticsSettings settings;
    // Seeded so that a load which merged instead of replacing would leave key 99 behind and fail
    // the comparison.
    settings.m_groupNames[99] = "from an earlier load";
    ASSERT_TRUE(LoadSettings(settings, Write("[PELORIN_SEND_USER_INFO]\n"
                                             "MAX_GROUP_NAME=4\n"
                                             "GROUP_KEY0=1\n"
                                             "GROUP_KEY1=-1\nGROUP_NAME1=skipped\n"
                                             "GROUP_KEY2=2\nGROUP_NAME2=Second\n"
                                             "GROUP_KEY3=2\nGROUP_NAME3=Duplicate\n"
                                             "GROUP_KEY4=5\nGROUP_NAME4=beyond MAX\n")));
    // Key 1 has no GROUP_NAME0 line and stays with an empty name. Key 2 appears at indices 2 and 3
    // and keeps the first name. Index 4 is not read, because a count of 4 covers indices 0 to 3.
    const CStatisticsSettings::GroupNameMap expected = {{1, ""}, {2, "Second"}};
    EXPECT_EQ(settings.m_groupNames, expected);

    // MAX_GROUP_NAME read as 4294967295: a bounded scan still finds the entries present.
    ASSERT_TRUE(LoadSettings(settings, Write("[PELORIN_SEND_USER_INFO]\nMAX_GROUP_NAME=-1\n"
                                             "GROUP_KEY0=3\nGROUP_NAME0=A\nGROUP_KEY10=4\nGROUP_NAME10=B\n")));
    // Indices 1 to 9 are missing, a run of nine gaps and far below the limit of 1024, so index 10
    // is still reached. Its entry resets the run, and the scan ends after 1024 further misses.
    EXPECT_EQ(settings.m_groupNames, (CStatisticsSettings::GroupNameMap{{3, "A"}, {4, "B"}}));
}

TEST_F(SettingsFile, AddressesInNetworkOrderAndZeroWhenUnusable)
{
    struct Case
    {
        const char* ip;
        const char* port;
        std::uint32_t address;
        unsigned port_;
    };
    // The last row pairs a good address with a bad port, and the third an empty address with a
    // good port, which shows that one failing does not clear the other. 70000 lies above 65535 and
    // so reads as 0.
    const Case cases[] = {
        {"10.1.2.3", "8080", Address("10.1.2.3"), 8080},
        {"127.0.0.1", "9999", Address("127.0.0.1"), 9999},
        {"", "80", 0, 80},
        {"not an address", "0", 0, 0},
        {"300.1.1.1", "70000", 0, 0},
        {"1.2.3.4", "-5", Address("1.2.3.4"), 0},
    };
    for (const Case& c : cases)
    {
        CStatisticsSettings settings;
        // The same values go into both sections, so one expected result serves both endpoints.
        ASSERT_TRUE(LoadSettings(settings, Write(std::string("[PELORIN_SEND_USER_INFO]\nPELORIN_SERVER_IP=") + c.ip +
                                                 "\nPELORIN_SERVER_PORT=" + c.port +
                                                 "\n[STATSERVER_SEND_USER_INFO]\nSTAT_SERVER_IP=" + c.ip +
                                                 "\nSTAT_SERVER_PORT=" + c.port + "\n")));
        for (const CIPv4Endpoint* e : {&settings.m_portalAddress, &settings.m_statServerAddress})
        {
            EXPECT_EQ(e->m_address, c.address) << c.ip;
            EXPECT_EQ(e->GetPort(), c.port_) << c.port;
            // Compares the stored form too: on a little-endian host it differs from what GetPort
            // returns, so a missing htons and ntohs pair would show here.
            EXPECT_EQ(e->m_port, htons(static_cast<std::uint16_t>(c.port_)));
        }
    }
    CStatisticsSettings none;
    ASSERT_TRUE(LoadSettings(none, m_dir.File("absent.ini").c_str()));
    EXPECT_TRUE(none.m_groupNames.empty());
    EXPECT_FALSE(none.m_portalAddress.HasAddress());
    EXPECT_EQ(none.m_statServerAddress.m_port, 0);
}

TEST_F(SettingsFile, ReportSwitchesAreReadAfreshWithTheirDefaults)
{
    const char* path = Write("[PELORIN_SEND_USER_INFO]\nSEND_PELORIN_INFO=0\n");
    CPortalReportSwitches portal = ReadPortalReportSwitches(path);
    EXPECT_FALSE(portal.m_send);
    EXPECT_EQ(portal.m_gameID, "ZIR");
    CStatServerReportSwitches stat = ReadStatServerReportSwitches(path);
    EXPECT_FALSE(stat.m_send);
    EXPECT_EQ(stat.m_nationIndex, 0);
    EXPECT_EQ(ReadStatServerIP(path), "");

    // The value 2 shows that a nonzero number other than 1 switches reporting on, and the
    // lower-case section and key show that lookup ignores case. The texts of 300 characters must
    // come back as 255, the room a 256-byte buffer leaves beside its terminator.
    Write("[PELORIN_SEND_USER_INFO]\nSEND_PELORIN_INFO=2\nSEND_GAME_ID=" + std::string(300, 'g') +
          "\n[statserver_send_user_info]\nsend_stat_server=1\nNATION_INDEX=7\nSTAT_SERVER_IP=" + std::string(300, '1') +
          "\n");
    portal = ReadPortalReportSwitches(path);
    EXPECT_TRUE(portal.m_send);
    EXPECT_EQ(portal.m_gameID, std::string(255, 'g'));
    stat = ReadStatServerReportSwitches(path);
    EXPECT_TRUE(stat.m_send);
    EXPECT_EQ(stat.m_nationIndex, 7);
    EXPECT_EQ(ReadStatServerIP(path), std::string(255, '1'));
}

TEST_F(SettingsFile, ConsoleConnectionIsReadAfreshEachCall)
{
    CStewardConnection none = ReadStewardConnection(m_dir.File("absent.ini").c_str());
    EXPECT_EQ(none.m_castellanIP, "");
    EXPECT_EQ(none.m_castellanPort, 0);

    const char* path = Write("[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=10118\r\n");
    CStewardConnection first = ReadStewardConnection(path);
    EXPECT_EQ(first.m_castellanIP, "127.0.0.1");
    EXPECT_EQ(first.m_castellanPort, 10118);

    // The port line is left out this time: the second reading must give 0, not the earlier 10118.
    Write("[CONNECTION]\r\nCastellanIP=127.0.0.2\r\n");
    CStewardConnection second = ReadStewardConnection(path);
    EXPECT_EQ(second.m_castellanIP, "127.0.0.2");
    EXPECT_EQ(second.m_castellanPort, 0);
}
} // namespace
