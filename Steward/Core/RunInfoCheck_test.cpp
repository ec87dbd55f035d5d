/*
 * Tests the run info check against a small bind table and the option parser on its own. The
 * table-driven cases go through CheckRunInfos one record at a time, and direct calls to
 * CheckRunInfo then pin the exact wording of two reasons. The parser test covers absent, negative
 * and oversized values.
 */
#include "Steward/Core/RunInfoCheck.h"

#include <gtest/gtest.h>

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "TestSupport/StewardTestSupport.h"
#include "TestSupport/TempDir.h"

namespace
{
TEST(RunInfoCheck, RecordsAgainstTheirBindings)
{
    ZirTest::TempDir dir;
    CBindServerID binds(dir.File("none.ini").c_str());
    ASSERT_TRUE(binds.Bind(1, ServerID::Make(2, 1, 3, 4)));  // game server, channel 3, zone 4
    ASSERT_TRUE(binds.Bind(2, ServerID::Make(7, 1, 0, 0)));  // chat server
    ASSERT_TRUE(binds.Bind(3, ServerID::Make(5, 1, 0, 0)));  // unused type: empty name
    ASSERT_TRUE(binds.Bind(4, ServerID::Make(8, 1, 0, 0)));  // no such type

    // RunID 1 needs ZIRGAMESERVER with channel 3 and zone 4, in either order. "/opt/.hidden"
    // passes for type 5 because the name before its dot is empty, while "ZIRCHATSERVER/other.exe"
    // fails because only OTHER is compared.
    struct Case
    {
        const char* name;
        std::uint32_t runID;
        const char* path;
        const char* option;
        bool passes;
    } cases[] = {
        {"game server", 1, "C:\\Zir\\ZirGameServer.exe", "-Z 4 -C 3", true},
        {"lower-case options, tabs and line ends", 1, "/srv/zirgameserver", "-port 1\t-c\r\n3 -z 4", true},
        {"wrong channel", 1, "ZIRGAMESERVER", "-c 2 -z 4", false},
        {"missing zone", 1, "ZIRGAMESERVER", "-c 3", false},
        {"wrong executable for the type", 1, "ZIRLOGINSERVER.exe", "-c 3 -z 4", false},
        {"chat server takes no options", 2, "bin/ZirChatServer.bin", "", true},
        {"directory names do not count", 2, "ZIRCHATSERVER/other.exe", "", false},
        {"type 5 expects an empty name", 3, "/opt/.hidden", "", true},
        {"type 8 and above never pass", 4, "ZIRGAMESERVER", "", false},
        {"unbound RunID", 9, "ZIRGAMESERVER", "-c 3 -z 4", false},
    };
    for (const Case& c : cases)
    {
        // A fresh map for each case, so one failing record cannot decide the result of another.
        CConsoleStore::RunInfoMap map;
        map.emplace(c.runID, StewardTest::MakeRunInfo(c.runID, c.path, c.option));
        EXPECT_EQ(RunInfoCheck::CheckRunInfos(map, binds), c.passes) << c.name;
    }
    EXPECT_TRUE(RunInfoCheck::CheckRunInfos({}, binds)) << "an empty list passes";

    std::string why;
    // The options are missing too, but the executable is checked first and the first mismatch
    // gives the reason.
    EXPECT_FALSE(RunInfoCheck::CheckRunInfo(StewardTest::MakeRunInfo(1, "ZIRLOGINSERVER", ""), binds, &why));
    EXPECT_EQ(why, "executable ZIRLOGINSERVER, type 2 runs ZIRGAMESERVER");
    EXPECT_FALSE(RunInfoCheck::CheckRunInfo(StewardTest::MakeRunInfo(1, "ZIRGAMESERVER", "-z 4"), binds, &why));
    EXPECT_EQ(why, "no -c, -z 4; the ServerID says channel 3, zone 4");
}

TEST(RunInfoCheck, OptionParsing)
{
    const RunInfoCheck::CGameServerPlace none = RunInfoCheck::ParseGameServerOption("");
    EXPECT_EQ(none.m_channel, 0xFE);
    EXPECT_EQ(none.m_zone, 0xFE);
    // -1 is stored as 0xFF, which stays distinct from the 0xFE of an absent option. 300 keeps its
    // low byte, 44, and the last -c has no value after it, so it changes nothing.
    const RunInfoCheck::CGameServerPlace place = RunInfoCheck::ParseGameServerOption("-z -1 -c 300 -c");
    EXPECT_EQ(place.m_zone, 0xFF) << "taken as a signed byte";
    EXPECT_EQ(place.m_channel, 300 & 0xFF);
}
} // namespace
