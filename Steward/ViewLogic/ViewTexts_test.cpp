/*
 * Pins down the exact texts, colours, command mappings and record contents that the console's view
 * logic produces, without opening a window. Most tests call free functions with literal input;
 * those that need server names or bindings first write small setup files into a temporary
 * directory and load the tables from them. The expected strings are what operators read, so a
 * change of wording has to be made here as well.
 */
#include "Steward/ViewLogic/AccountForms.h"
#include "Steward/ViewLogic/ConnectionTexts.h"
#include "Steward/ViewLogic/ReportFormat.h"
#include "Steward/ViewLogic/ServerCommands.h"
#include "Steward/ViewLogic/UserCounts.h"
#include "TestSupport/TestFarm.h"

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"

#include <gtest/gtest.h>

using namespace StewardView;
using ServerID::Make;

// Covers the three parts of a report line: its text, its colour by kind, and when the list is
// trimmed.
TEST(ReportFormat, LinesAreStampedAndFlattenedAndColouredByKind)
{
    const std::string line = FormatReportLine("two\r\nlines\n", 0);
    // The stamp and the space after it take 22 characters, and the text keeps its 11, because each
    // CR and each LF becomes one space: 3 + 2 + 5 + 1.
    ASSERT_EQ(line.size(), 22u + 11u);
    EXPECT_EQ(line.front(), '[');
    // Position 21 is the space that follows the stamp, hence the leading blank.
    EXPECT_EQ(line.substr(21), " two  lines ");
    EXPECT_EQ(ReportTextColour(0), (Rgb{255, 255, 255}));
    EXPECT_EQ(ReportTextColour(1), (Rgb{255, 255, 128}));
    EXPECT_EQ(ReportTextColour(2), (Rgb{255, 70, 70}));
    EXPECT_EQ(ReportTextColour(3), (Rgb{255, 0, 255}));
    // A kind without a colour of its own looks like kind 0.
    EXPECT_EQ(ReportTextColour(9), (Rgb{255, 255, 255}));
    // Trimming starts when the list reaches its capacity, and then takes a whole block of lines,
    // not one.
    EXPECT_EQ(ReportLinesToTrim(ReportCapacity - 1), 0u);
    EXPECT_EQ(ReportLinesToTrim(ReportCapacity), ReportTrimCount);
}

TEST(ReportFormat, StatusServerTextNamesGroupTypeZoneAndChannel)
{
    ZirTest::TempDir dir;
    ZirTest::WriteFile(dir.File("groups.ini"), StewardTest::FarmIni());
    CServerGroupTable table(dir.File("groups.ini").c_str());
    // Two channels of one zone read apart; so do the two login servers.
    EXPECT_EQ(StatusServerText(Make(GAME_SERVER, 2, 0, 3), table), "Borealis-GameServer-Duskmire-CH1");
    // The channel is shown as its key plus one, so key 1 reads CH2; the file's channel names, such
    // as Second, do not appear.
    EXPECT_EQ(StatusServerText(Make(GAME_SERVER, 2, 1, 3), table), "Borealis-GameServer-Duskmire-CH2");
    EXPECT_EQ(StatusServerText(Make(LOGIN_SERVER, 1, 1, 0), table), "Aurora-LoginServer-CH2");
    // Zone 3 is passed in on purpose: a type that has no zone in its text must leave it out.
    EXPECT_EQ(StatusServerText(Make(DBAGENT_SERVER, 1, 0, 3), table), "Aurora-DBAgentServer");
    // Neither type 5 nor group 9 is in the farm's file.
    EXPECT_EQ(StatusServerText(Make(5, 9, 0, 0), table), "-");
}

TEST(ServerCommands, MenuCommandsMapToTheirPacketsAndFailureTexts)
{
    struct Case
    {
        int command;
        CommandAction action;
        // Null means that the case does not compare the text, not that the text must be null.
        const char* text;
    } cases[] = {
        {32814, CommandAction::Start, nullptr},    {32821, CommandAction::Start, nullptr},
        {32822, CommandAction::Shutdown, nullptr}, {32827, CommandAction::Shutdown, nullptr},
        {32851, CommandAction::Terminate, nullptr}, {32832, CommandAction::Text, "listen"},
        {32838, CommandAction::Text, "start"},     {32835, CommandAction::Text, "connect"},
        {32836, CommandAction::Text, "connect"},   {32839, CommandAction::Text, "connect"},
        {32828, CommandAction::Disabled, nullptr}, {32830, CommandAction::Notify, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command);
        auto command = FindServerCommand(c.command);
        // An assertion that ends the test, because the next lines dereference the result.
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->action, c.action);
        if (c.text)
        {
            EXPECT_STREQ(command->text, c.text);
        }
    }
    // Both commands are Notify commands, so the mode alone tells them apart.
    EXPECT_EQ(FindServerCommand(32830)->notifyMode, 2);
    EXPECT_EQ(FindServerCommand(32831)->notifyMode, 1);
    // A number that is no server command gives an empty result.
    EXPECT_FALSE(FindServerCommand(110).has_value());

    ZirTest::TempDir dir;
    // Names type 2 alone, so that the chat server below has no name and falls back to Unknown
    // Server while its type number is still printed.
    ZirTest::WriteFile(dir.File("groups.ini"), "[SERVER_TYPE]\nSERVER_TYPE_NUM=1\nSERVER_TYPE_KEY0=2\nSERVER_TYPE_STRING0=GameServer\n");
    CServerGroupTable table(dir.File("groups.ini").c_str());
    EXPECT_EQ(CommandFailureText(CommandAction::Start, false, Make(GAME_SERVER, 1, 0, 1), table),
              "Err : GameServer starting failed - Invalid servertype or RunID getting failed (Type-2)");
    EXPECT_EQ(CommandFailureText(CommandAction::Shutdown, true, Make(CHAT_SERVER, 1, 0, 0), table),
              "Err : Unknown Server shutdown failed - NULL Session (Type-7)");
    EXPECT_EQ(CommandFailureText(CommandAction::Terminate, true, Make(GAME_SERVER, 1, 0, 1), table),
              "Err : GameServer process terminating failed - NULL Session (Type-2)");
}

TEST(AccountForms, RecordsCutTheirFieldsAndLevelsHaveNames)
{
    // One character more than an ID or password keeps; the 40 letters of the full name likewise
    // exceed the 31 it keeps.
    const std::string sixteen = "abcdefghijklmnop";
    const auto account = AccountRecord(sixteen, sixteen, std::string(40, 'n'), 0x0100007Fu, ServerManage::GENERAL);
    EXPECT_EQ(FieldText(account.szID), sixteen.substr(0, 15));
    EXPECT_EQ(FieldText(account.szPassword), sixteen.substr(0, 15));
    EXPECT_EQ(FieldText(account.szFullName), std::string(31, 'n'));
    EXPECT_EQ(account.usAdminLevel, ServerManage::GENERAL);
    EXPECT_EQ(FieldText(DeleteRecord(sixteen).szID), sixteen.substr(0, 15));
    // A delete record carries the ID and leaves the password empty.
    EXPECT_EQ(FieldText(DeleteRecord(sixteen).szPassword), "");
    // A cut falls between UTF-8 characters: 14 ASCII bytes and a two-byte letter keep 14; a
    // name of 3-byte characters keeps 10 of them (30 bytes), not 31.
    const std::string umlaut = std::string(14, 'a') + "\xC3\xA4";
    EXPECT_EQ(FieldText(AccountRecord(umlaut, umlaut, "", 0, 0).szID), std::string(14, 'a'));
    EXPECT_EQ(FieldText(AccountRecord(umlaut, umlaut, "", 0, 0).szPassword), std::string(14, 'a'));
    std::string hangul;
    // Twelve characters of 3 bytes make 36 bytes, enough to pass the limit.
    for (int i = 0; i < 12; ++i)
        hangul += "\xEC\x95\x88";
    EXPECT_EQ(FieldText(AccountRecord("a", "", hangul, 0, 0).szFullName), hangul.substr(0, 30));
    // Exactly 15 bytes fit, so nothing is cut.
    EXPECT_EQ(FieldText(AccountRecord(std::string(15, 'b'), "", "", 0, 0).szID), std::string(15, 'b'));

    EXPECT_STREQ(LevelText(0), "MASTER");
    EXPECT_STREQ(LevelText(2), "MONITORING");
    // A level without a name of its own reads NONE.
    EXPECT_STREQ(LevelText(7), "NONE");
    std::uint32_t ip = 0;
    ASSERT_TRUE(ParseDottedIP("10.1.2.3", ip));
    EXPECT_EQ(DottedIP(ip), "10.1.2.3");
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&ip)[0], 10); // network order: first byte first
    // Three parts are refused; the address must have all four.
    EXPECT_FALSE(ParseDottedIP("10.1.2", ip));
}

TEST(UserCounts, RowsByZoneForTheGroupAndHistoryStaysBounded)
{
    ZirTest::TempDir dir;
    ZirTest::WriteFile(dir.File("groups.ini"), StewardTest::FarmIni());
    // Make takes type, group, channel, zone. RunID 4 belongs to group 2 and must vanish, RunID 3
    // sits on channel 5, which has no column, and the zone 3 server comes first to show that the
    // rows are sorted.
    StewardTest::WriteBindFile(dir.File("bind.ini"), {{1, Make(GAME_SERVER, 1, 1, 3)},
                                                       {2, Make(GAME_SERVER, 1, 0, 1)},
                                                       {3, Make(GAME_SERVER, 1, 5, 1)},
                                                       {4, Make(GAME_SERVER, 2, 0, 1)},
                                                       {5, Make(GAME_SERVER, 1, 0, 3)}});
    CServerGroupTable table(dir.File("groups.ini").c_str());
    CBindServerID bind(dir.File("bind.ini").c_str());
    // Channel 1 reports -4 to exercise the clamp to 0; other channels report 100 plus the zone, so
    // a count in the wrong row would show.
    auto count = [](std::uint32_t id) { return ServerID::GetChannel(id) == 1 ? -4 : 100 + ServerID::GetZone(id); };
    const auto rows = BuildUserCountRows({1, 2, 3, 4, 5}, bind, count, 1, table);
    // Four servers of group 1 remain, and they share zones 1 and 3.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].zone, 1);
    EXPECT_EQ(rows[0].zoneName, "Elvenwood");
    EXPECT_EQ(rows[0].channels[0], 101);
    // The cell is empty, not 0: no server of zone 1 reported for that column.
    EXPECT_FALSE(rows[0].channels[1].has_value()); // channel 5 has no column
    EXPECT_EQ(rows[1].zone, 3);
    EXPECT_EQ(rows[1].channels[0], 103);
    EXPECT_EQ(rows[1].channels[1], 0); // negative counts show as 0

    CUserCountHistory history(60, 3);
    // Times 0, 10, 20 and 30 carry the group keys 0, 1, 2 and 3. All lie within 60 seconds, so it
    // is the limit of three samples that drops time 0.
    for (std::time_t t : {0, 10, 20, 30})
        history.Add({t, t, {{static_cast<std::uint8_t>(t / 10), t}}});
    ASSERT_EQ(history.Samples().size(), 3u); // at most 3 are kept
    EXPECT_EQ(history.Samples().front().when, 10);
    // The cutoff is 75 - 60 = 15, so 20 and 30 stay.
    history.Add({75, 75, {{9, 75}}});         // 10 is older than 60 s now
    ASSERT_EQ(history.Samples().size(), 3u);
    EXPECT_EQ(history.Samples().front().when, 20);
    // Keys come from the samples still held, so groups 0 and 1 went with theirs.
    EXPECT_EQ(history.Groups(), (std::vector<std::uint8_t>{2, 3, 9}));
}

TEST(ConnectionTexts, OnlyConnectFailuresGetAHintThatNamesTheTargetAndTheError)
{
    // The lines without a hint are near misses: a success, text after the error number, a prefix
    // before the session, and an empty line. Error 0 gets a hint, but without a reason in
    // brackets.
    struct Case
    {
        const char* line;
        const char* expectedStart; // null: no hint
    } cases[] = {
        {"SS:0x55d0/Connect failed : Error - 111", "Err : Cannot connect to castellan at 10.0.0.9:10118 (Connection refused). "},
        {"Err : Connection error - 113", "Err : Cannot connect to castellan at 10.0.0.9:10118 (No route to host). "},
        {"SS:0x55d0/Connect failed : Error - 0", "Err : Cannot connect to castellan at 10.0.0.9:10118. Check"},
        {"SS:0x55d0/Connect success : 10.0.0.9:10118", nullptr},
        {"SS:0x55d0/Connect failed : Error - 111 and more", nullptr},
        {"Notify : SS:0x1/Connect failed : Error - 111", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        const auto hint = ConnectFailureHint(c.line, "10.0.0.9", 10118, "./ZirSetupSteward.ini");
        // Also guards the dereferences below: past this line, an empty hint occurs just where none
        // was expected.
        ASSERT_EQ(hint.has_value(), c.expectedStart != nullptr);
        if (!hint)
            continue;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(hint->rfind(c.expectedStart, 0), 0u) << *hint;
        EXPECT_NE(hint->find("[CONNECTION] in ./ZirSetupSteward.ini"), std::string::npos);
        EXPECT_NE(hint->find("Ctrl+K"), std::string::npos);
        EXPECT_LT(hint->size(), 512u); // fits a report buffer
    }
    // The longest dotted address and port, to try the size limit at its worst.
    EXPECT_LT(ConnectionLostText("255.255.255.255:65535").size(), 512u);

    // A connection file without an address or a port: say how to fill it in.
    for (const auto& [address, port] : {std::pair<const char*, int>{"", 10118}, {"10.0.0.9", 0}})
    {
        const auto hint = ConnectFailureHint("SS:0x1/Connect failed : Error - 101", address, port, "./ZirSetupSteward.ini");
        ASSERT_TRUE(hint.has_value());
        EXPECT_EQ(hint->rfind("Err : Cannot connect: ./ZirSetupSteward.ini names no castellan. ", 0), 0u) << *hint;
        EXPECT_NE(hint->find("CastellanIP=10.0.0.5 and CastellanPort=10118"), std::string::npos);
    }
}

// The two thresholds differ so that the text does not flicker: it appears at 3000 ms and, once
// shown, goes only below 1000 ms. The caller passes in whether it was shown before.
TEST(ConnectionTexts, BehindShowsFromThreeSecondsAndStaysUntilCaughtUp)
{
    using std::chrono::milliseconds;
    struct Case
    {
        milliseconds age;
        std::uint32_t packets;
        bool shownBefore;
        const char* expected;
    } cases[] = {
        {milliseconds(0), 0, false, ""},
        {milliseconds(2999), 5000, false, ""},
        {milliseconds(3000), 5000, false, "Behind: 3 s (5000 packets waiting)"},
        {milliseconds(61500), 1, false, "Behind: 61 s (1 packet waiting)"},
        {milliseconds(1500), 40, true, "Behind: 1 s (40 packets waiting)"}, // working the burst off
        {milliseconds(999), 40, true, ""},                                   // caught up
        {milliseconds(0), 0, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BehindText(c.age, c.packets, c.shownBefore), c.expected) << c.age.count() << " ms";
}

TEST(ConnectionTexts, MissingConsoleFilesEachGetALine)
{
    // With both files present there is nothing to report.
    EXPECT_TRUE(MissingFileTexts(true, "g.ini", true, "b.ini").empty());
    const auto both = MissingFileTexts(false, "./ZirSetupServerGroup.ini", false, "./ZirSetupBindServerID.ini");
    // The group file's line comes first, then the bind file's.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].rfind("Err : ./ZirSetupServerGroup.ini not found: the grids show no groups", 0), 0u);
    EXPECT_EQ(both[1].rfind("Err : ./ZirSetupBindServerID.ini not found: no server can be", 0), 0u);
    EXPECT_EQ(MissingFileTexts(true, "g.ini", false, "b.ini").size(), 1u);
}
