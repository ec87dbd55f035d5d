/*
 * Checks the grid models and the mapping between cells and ServerIDs against tables parsed from
 * real ini text. A test first calls the fixture's Load, which writes the text to a temporary file,
 * reads it into a table and builds the layout from that table. The expectations then cover the
 * cell contents, the way from ServerID to cell and the way back from a click.
 */
#include "Steward/ViewLogic/GridLayout.h"
#include "Steward/ViewLogic/StatusRules.h"
#include "TestSupport/TestFarm.h"

#include "ManageLibrary/Setup/ServerGroupTable.h"

#include <gtest/gtest.h>

using namespace StewardView;
using ServerID::Make;

namespace
{
// Both pointers are null until Load has run, so a test calls it before touching layout.
struct LayoutFixture : ::testing::Test
{
    ZirTest::TempDir dir;
    std::unique_ptr<CServerGroupTable> table;
    std::unique_ptr<CGridLayout> layout;
    void Load(const std::string& ini)
    {
        ZirTest::WriteFile(dir.File("groups.ini"), ini);
        table = std::make_unique<CServerGroupTable>(dir.File("groups.ini").c_str());
        layout = std::make_unique<CGridLayout>(*table);
    }
};
} // namespace

TEST_F(LayoutFixture, GridsComeFromTheNameTables)
{
    Load(StewardTest::FarmIni());
    const GridModel& groups = layout->Grid(GridKind::Group);
    ASSERT_EQ(groups.rows, 3);
    EXPECT_EQ(groups.At(1, 0).text, "Borealis");
    // Row 1 holds key 2: the data is the group's key, not its row number.
    EXPECT_EQ(groups.At(1, 0).data, 2u);

    const GridModel& game = layout->Grid(GridKind::Game);
    ASSERT_EQ(game.rows, 3);
    ASSERT_EQ(game.columns, 3);
    EXPECT_EQ(game.At(0, 0).text, "1)Elvenwood");
    EXPECT_EQ(game.At(2, 2).text, "3)Duskmire");
    // Column 2 shows channel number 3, and the data is the zone key, the same across the row.
    EXPECT_EQ(game.At(2, 2).data, 3u);

    const GridModel& login = layout->Grid(GridKind::Login);
    ASSERT_EQ(login.columns, 2);
    EXPECT_EQ(login.At(0, 1).text, "LoginServer");
    EXPECT_EQ(layout->Grid(GridKind::Chat).At(0, 0).text, "ChatServer");
    EXPECT_EQ(layout->Grid(GridKind::Chat).At(0, 0).data, 7u);
}

// The ini names a single server type and has no group, zone or channel section, so the fixed grids
// still have their cells while the table-driven ones have no rows.
TEST_F(LayoutFixture, MissingTypeNamesShowAsUnknownServerAndEmptyTablesGiveEmptyGrids)
{
    Load("[SERVER_TYPE]\nSERVER_TYPE_NUM=1\nSERVER_TYPE_KEY0=2\nSERVER_TYPE_STRING0=GameServer\n");
    EXPECT_EQ(layout->Grid(GridKind::UID).At(0, 0).text, UnknownServerName);
    EXPECT_EQ(layout->Grid(GridKind::Login).At(0, 0).text, UnknownServerName);
    EXPECT_EQ(layout->Grid(GridKind::Group).rows, 0);
    EXPECT_EQ(layout->Grid(GridKind::Game).rows, 0);
    // With no game rows the search for the zone finds nothing, so there is no cell even though the
    // group matches.
    EXPECT_FALSE(layout->LocateCell(Make(GAME_SERVER, 0, 0, 0), 0).has_value());
}

TEST_F(LayoutFixture, ServersAreLocatedOnlyWhereTheirCellIs)
{
    Load(StewardTest::FarmIni());
    // The login and UID cases use a selected group that differs from the ID's own, which shows
    // that the group is ignored for them. The DBAgent server appears twice, once with its own
    // group selected and once with another.
    struct Case
    {
        std::uint32_t serverID;
        std::uint32_t selected;
        std::optional<CellRef> cell;
    } cases[] = {
        {Make(LOGIN_SERVER, 0, 1, 0), 3, CellRef{GridKind::Login, 0, 1}},
        {Make(LOGIN_SERVER, 0, 2, 0), 3, std::nullopt}, // no third login column
        {Make(UID_SERVER, 5, 0, 0), 1, CellRef{GridKind::UID, 0, 0}},
        {Make(DBAGENT_SERVER, 2, 0, 0), 2, CellRef{GridKind::DBAgent, 0, 0}},
        {Make(DBAGENT_SERVER, 2, 0, 0), 1, std::nullopt},
        {Make(AUTH_SERVER, 1, 0, 0), 1, CellRef{GridKind::Auth, 0, 0}},
        {Make(CHAT_SERVER, 1, 0, 0), 1, CellRef{GridKind::Chat, 0, 0}},
        {Make(GAME_SERVER, 1, 2, 3), 1, CellRef{GridKind::Game, 2, 2}},
        {Make(GAME_SERVER, 1, 3, 3), 1, std::nullopt}, // channel without a column
        {Make(GAME_SERVER, 1, 0, 9), 1, std::nullopt}, // zone without a row
        {Make(5, 1, 0, 0), 1, std::nullopt},           // a type without a grid
    };
    for (const Case& c : cases)
    {
        // Names the ServerID in a failure message, as the cases share one expectation.
        SCOPED_TRACE(ServerID::ToText(c.serverID).c_str());
        EXPECT_EQ(layout->LocateCell(c.serverID, c.selected), c.cell);
    }
}

TEST_F(LayoutFixture, ClicksSelectTheServerOfTheirCell)
{
    Load(StewardTest::FarmIni());
    const std::uint32_t game = Make(GAME_SERVER, 2, 1, 3);
    // Row 2 supplies zone key 3, column 1 the channel and the focused group the group; the
    // previous selection of 0 plays no part.
    EXPECT_EQ(layout->SelectServer(GridKind::Game, 2, 1, 2, 0), game);
    EXPECT_EQ(layout->SelectServer(GridKind::Login, 0, 1, 2, game), Make(LOGIN_SERVER, 0, 1, 0));
    EXPECT_EQ(layout->SelectServer(GridKind::UID, 0, 0, 2, game), Make(UID_SERVER, 0, 0, 0));
    // The previous selection is a game server in group 2, channel 1, zone 3, and none of that may
    // leak into the result.
    EXPECT_EQ(layout->SelectServer(GridKind::DBAgent, 0, 0, 3, game), Make(DBAGENT_SERVER, 3, 0, 0));
    EXPECT_EQ(layout->SelectServer(GridKind::Chat, 0, 0, 1, game), Make(CHAT_SERVER, 1, 0, 0));
    // The group grid keeps type and zone, takes the new group and channel 0.
    EXPECT_EQ(layout->SelectServer(GridKind::Group, 0, 0, 1, game), Make(GAME_SERVER, 1, 0, 3));
    EXPECT_EQ(layout->GroupRows(2), std::vector<int>{1});
}
