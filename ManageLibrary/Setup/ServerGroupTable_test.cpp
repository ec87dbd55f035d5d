/*
 * Runs the name tables against small INI texts written to a temporary directory, then checks
 * lookups with bad indices, creation of the shared table by two threads at once, and the byte
 * layout of a ServerID. The load cases each look at one table and compare its entries in iteration
 * order. The ServerID test needs no file; it is here because the keys of these tables are the
 * bytes of a ServerID.
 */
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using ZirTest::TempDir;
using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

// Copies into a vector, so the comparison covers the iteration order as well as the contents.
Entries EntriesOf(const CServerGroupTable& table, int index)
{
    Entries out;
    for (const auto& [key, name] : table.GetTable(index))
        out.emplace_back(key, name);
    return out;
}

struct NameTableCase
{
    const char* what;
    std::string ini;
    int table;
    Entries expected; // in iteration order
};

// Printed by its description, so test names stay readable and stable.
void PrintTo(const NameTableCase& c, std::ostream* os)
{
    *os << c.what;
}


class ServerGroupTableLoad : public ::testing::TestWithParam<NameTableCase>
{
};

// Compares the whole table, so an entry that should have been skipped fails the case just as a
// missing one does.
TEST_P(ServerGroupTableLoad, LoadsTheEntriesThatCount)
{
    const NameTableCase& c = GetParam();
    TempDir dir;
    ZirTest::WriteFile(dir.Path() / "group.ini", c.ini);
    CServerGroupTable table(dir.File("group.ini").c_str());
    EXPECT_EQ(EntriesOf(table, c.table), c.expected);
    EXPECT_EQ(table.GetCount(c.table), c.expected.size());
}

// 41 characters over MaxNameLength, so the cut to 259 must take effect.
const std::string Long300(300, 'n');

// NegativeCountScansOnlyWhatIsThere traces the gap limit: indices 1 to 899 are 899 gaps in a row,
// below 1024, so index 900 is still reached and resets the counter; indices 901 to 1924 then make
// 1024 gaps and end the scan. In EmptyNameSkipped one entry has an empty name and the other no
// name line at all. The third entry of MinusOneInBothSpellingsNeverEnters has a name but no key,
// which reads as -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerGroupTableLoad,
    ::testing::Values(
        NameTableCase{"NoSection", "[OTHER]\r\nSERVER_GROUP_NUM=1\r\n", 0, {}},
        NameTableCase{"NumZero", "[SERVER_GROUP]\nSERVER_GROUP_NUM=0\nSERVER_GROUP_KEY0=1\nSERVER_GROUP_STRING0=a\n", 0, {}},
        NameTableCase{"MiddleEntryMissing",
                      "[SERVER_GROUP]\nSERVER_GROUP_NUM=3\nSERVER_GROUP_KEY0=1\nSERVER_GROUP_STRING0=one\n"
                      "SERVER_GROUP_KEY2=3\nSERVER_GROUP_STRING2=three\n",
                      0, {{1, "one"}, {3, "three"}}},
        NameTableCase{"IndexAtNumIgnored",
                      "[SERVER_TYPE]\nSERVER_TYPE_NUM=1\nSERVER_TYPE_KEY0=1\nSERVER_TYPE_STRING0=Login\n"
                      "SERVER_TYPE_KEY1=2\nSERVER_TYPE_STRING1=Auth\n",
                      1, {{1, "Login"}}},
        NameTableCase{"EmptyNameSkipped",
                      "[SERVER_TYPE]\nSERVER_TYPE_NUM=2\nSERVER_TYPE_KEY0=2\nSERVER_TYPE_STRING0=\n"
                      "SERVER_TYPE_KEY1=3\n",
                      1, {}},
        NameTableCase{"DuplicateKeyLowerIndexWins",
                      "[GAMESERVER]\nGAME_ZONE_NUM=2\nGAME_ZONE_KEY0=4\nGAME_ZONE_STRING0=first\n"
                      "GAME_ZONE_KEY1=4\nGAME_ZONE_STRING1=second\n",
                      2, {{4, "first"}}},
        NameTableCase{"MinusOneInBothSpellingsNeverEnters",
                      "[GENERAL]\nGAME_CHANNEL_NUM=3\nGAME_CHANNEL_KEY0=-1\nGAME_CHANNEL_STRING0=a\n"
                      "GAME_CHANNEL_KEY1=4294967295\nGAME_CHANNEL_STRING1=b\nGAME_CHANNEL_STRING2=no key\n",
                      3, {}},
        NameTableCase{"AscendingOrderWhateverTheFileOrder",
                      "[GENERAL]\nGAME_CHANNEL_NUM=3\nGAME_CHANNEL_KEY0=5\nGAME_CHANNEL_STRING0=five\n"
                      "GAME_CHANNEL_KEY1=1\nGAME_CHANNEL_STRING1=one\nGAME_CHANNEL_KEY2=3\nGAME_CHANNEL_STRING2=three\n",
                      3, {{1, "one"}, {3, "three"}, {5, "five"}}},
        NameTableCase{"LongNameCutTo259",
                      "[SERVER_GROUP]\nSERVER_GROUP_NUM=1\nSERVER_GROUP_KEY0=7\nSERVER_GROUP_STRING0=" + Long300 + "\n",
                      0, {{7, std::string(259, 'n')}}},
        // A count read as 4294967295 scans a bounded number of indices past the last entry.
        NameTableCase{"NegativeCountScansOnlyWhatIsThere",
                      "[GAMESERVER]\nGAME_ZONE_NUM=-1\nGAME_ZONE_KEY0=1\nGAME_ZONE_STRING0=Z1\n"
                      "GAME_ZONE_KEY900=9\nGAME_ZONE_STRING900=Z9\n",
                      2, {{1, "Z1"}, {9, "Z9"}}},
        NameTableCase{"SectionsMatchTheirOwnTableOnly",
                      "[GAMESERVER]\nGAME_CHANNEL_NUM=1\nGAME_CHANNEL_KEY0=1\nGAME_CHANNEL_STRING0=wrong\n"
                      "[GENERAL]\nGAME_CHANNEL_NUM=1\nGAME_CHANNEL_KEY0=2\nGAME_CHANNEL_STRING0=right\n",
                      3, {{2, "right"}}}),
    [](const ::testing::TestParamInfo<NameTableCase>& info) { return std::string(info.param.what); });

TEST(ServerGroupTable, LookupsOutsideTheTablesYieldNone)
{
    TempDir dir;
    // Key 0 is an ordinary key; only -1 marks an entry as unusable. The lines end in CR LF, and
    // the name must come back without the CR.
    ZirTest::WriteFile(dir.Path() / "group.ini",
                       "[SERVER_GROUP]\r\nSERVER_GROUP_NUM=1\r\nSERVER_GROUP_KEY0=0\r\nSERVER_GROUP_STRING0=Alpha\r\n");
    CServerGroupTable table(dir.File("group.ini").c_str());
    EXPECT_STREQ(table.GetName(0, 0), "Alpha");
    EXPECT_EQ(table.GetName(0, 1), nullptr);
    // 4 is TABLE_COUNT, the first index past the end, and -1 lies just before the start. Both must
    // give the empty result instead of reading outside the array.
    EXPECT_EQ(table.GetName(4, 0), nullptr);
    EXPECT_EQ(table.GetName(-1, 0), nullptr);
    EXPECT_EQ(table.GetCount(4), 0u);
    EXPECT_EQ(table.GetCount(-1), 0u);
    EXPECT_TRUE(table.GetTable(4).empty());
    EXPECT_EQ(table.GetFilePath(), dir.File("group.ini"));

    // A file that cannot be opened is no error for the constructor: the object is usable and its
    // tables are empty.
    CServerGroupTable missing(dir.File("absent.ini").c_str());
    for (int i = 0; i < CServerGroupTable::TABLE_COUNT; ++i)
        EXPECT_EQ(missing.GetCount(i), 0u);
}

TEST(ServerGroupTable, SharedTableIsCreatedOnceFromTheCurrentDirectory)
{
    TempDir dir;
    // The file and the current directory must be ready before the threads start, because the first
    // GetInstance call reads the relative path and the table is not loaded again.
    ZirTest::WriteFile(dir.Path() / "ZirSetupServerGroup.ini",
                       "[SERVER_TYPE]\nSERVER_TYPE_NUM=1\nSERVER_TYPE_KEY0=3\nSERVER_TYPE_STRING0=Game\n");
    ZirTest::ScopedCwd cwd(dir.Path());
    const CServerGroupTable* seen[2] = {};
    // Either thread may be the one that constructs the static; the other waits until it is
    // complete. Each writes its own slot and both are joined before the slots are read, so the
    // array needs no lock.
    std::thread a([&] { seen[0] = &CServerGroupTable::GetInstance(); });
    std::thread b([&] { seen[1] = &CServerGroupTable::GetInstance(); });
    a.join();
    b.join();
    ASSERT_EQ(seen[0], seen[1]);
    EXPECT_STREQ(seen[0]->GetName(CServerGroupTable::SERVER_TYPE_TABLE, 3), "Game");
    EXPECT_STREQ(seen[0]->GetFilePath(), "./ZirSetupServerGroup.ini");
}

TEST(ServerIDLayout, FieldsAreOneByteEachAndShownAsHex)
{
    // Make takes type, group, channel and zone, lowest byte first, so 1, 2, 3, 4 give 0x04030201.
    // The static_assert also proves that it works at compile time.
    constexpr std::uint32_t id = ServerID::Make(0x01, 0x02, 0x03, 0x04);
    static_assert(id == 0x04030201u);
    EXPECT_EQ(ServerID::GetType(id), 1);
    EXPECT_EQ(ServerID::GetGroup(id), 2);
    EXPECT_EQ(ServerID::GetChannel(id), 3);
    EXPECT_EQ(ServerID::GetZone(id), 4);
    // The ninth bit of 0x1FF is dropped; otherwise it would spill into the group byte and give
    // 0x1FF.
    EXPECT_EQ(ServerID::Make(0x1FF, 0, 0, 0), 0xFFu); // only the low 8 bits of a key count
    // Only the top byte changes, from 04 to AB; the old value must be cleared first, not merged
    // with the new one.
    EXPECT_EQ(ServerID::SetField(id, ServerID::ZoneShift, 0xAB), 0xAB030201u);
    EXPECT_STREQ(ServerID::ToText(0xAB030201u).c_str(), "0xAB030201");
    // Small values are padded with zeros to eight digits.
    EXPECT_STREQ(ServerID::ToText(0x10).c_str(), "0x00000010");
}
} // namespace
