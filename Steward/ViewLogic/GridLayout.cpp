/*
 * Builds the cells of the main view's seven grids from the loaded name tables, then translates
 * between ServerIDs and cells in both directions. The constructor fills the models once, and the
 * const methods read them without changing them. LocateCell goes from a ServerID to the cell that
 * shows it, SelectServer from a selected cell to a ServerID. For game servers both rely on the
 * zone key stored as the cell's data, not on its text or row number, so the two stay consistent
 * whatever order the tables come in.
 */
#include "Steward/ViewLogic/GridLayout.h"

#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/ViewLogic/StatusRules.h"

#include <cstdio>

namespace StewardView
{
namespace
{
// The enum values are control numbers, not positions, so the index is searched for in AllGrids:
// Game (1003) gives 6. A value outside the list falls back to 0, the group grid. The bound 7,
// AllGrids and the size of m_grids must change together.
int IndexOf(GridKind grid)
{
    for (int i = 0; i < 7; ++i)
        if (AllGrids[i] == grid)
            return i;
    return 0;
}

// Gives one row whose cells all carry the same name and have the server type as data. A type
// without a name gets UnknownServerName, because a std::string must not be built from a null
// pointer.
GridModel FixedGrid(const CServerGroupTable& table, std::uint8_t type, int columns)
{
    const char* name = table.GetName(CServerGroupTable::SERVER_TYPE_TABLE, type);
    GridModel model;
    model.rows = 1;
    model.columns = columns;
    model.cells.assign(static_cast<std::size_t>(columns), GridCell{name ? name : UnknownServerName, type});
    return model;
}
} // namespace

CGridLayout::CGridLayout(const CServerGroupTable& table)
{
    GridModel& groups = m_grids[IndexOf(GridKind::Group)];
    groups.columns = 1;
    // Rows follow the table's order and need not match the keys, so a group is found by its cell's
    // data, as GroupRows does.
    for (const auto& [key, name] : table.GetTable(CServerGroupTable::SERVER_GROUP_TABLE))
        groups.cells.push_back(GridCell{name, key});
    groups.rows = static_cast<int>(groups.cells.size());

    m_grids[IndexOf(GridKind::Login)] = FixedGrid(table, LOGIN_SERVER, 2);
    m_grids[IndexOf(GridKind::UID)] = FixedGrid(table, UID_SERVER, 1);
    m_grids[IndexOf(GridKind::DBAgent)] = FixedGrid(table, DBAGENT_SERVER, 1);
    m_grids[IndexOf(GridKind::Auth)] = FixedGrid(table, AUTH_SERVER, 1);
    m_grids[IndexOf(GridKind::Chat)] = FixedGrid(table, CHAT_SERVER, 1);

    GridModel& game = m_grids[IndexOf(GridKind::Game)];
    const auto& zones = table.GetTable(CServerGroupTable::ZONE_TABLE);
    game.rows = static_cast<int>(zones.size());
    game.columns = static_cast<int>(table.GetCount(CServerGroupTable::CHANNEL_TABLE));
    // Cells are appended zone by zone and, within a zone, channel by channel, which is the order
    // At computes: with 3 columns, row 2, column 2 is index 8.
    for (const auto& [key, name] : zones)
    {
        for (int c = 0; c < game.columns; ++c)
        {
            // The text counts channels from 1 while the column counts from 0. snprintf cuts a name
            // that would overrun the buffer and still terminates it.
            char text[300];
            std::snprintf(text, sizeof(text), "%d)%s", c + 1, name.c_str());
            game.cells.push_back(GridCell{text, key});
        }
    }
}

const GridModel& CGridLayout::Grid(GridKind grid) const
{
    return m_grids[IndexOf(grid)];
}

// Picks a candidate cell from the type first and leaves the range check to the end, so the
// branches may use the channel as a column unchecked.
std::optional<CellRef> CGridLayout::LocateCell(std::uint32_t serverID, std::uint32_t selectedGroup) const
{
    const std::uint8_t type = ServerID::GetType(serverID);
    const int channel = ServerID::GetChannel(serverID);
    std::optional<CellRef> cell;
    if (type == LOGIN_SERVER)
        cell = CellRef{GridKind::Login, 0, channel};
    else if (type == UID_SERVER)
        cell = CellRef{GridKind::UID, 0, 0};
    else if (ServerID::GetGroup(serverID) == selectedGroup)
    {
        switch (type)
        {
        case AUTH_SERVER: cell = CellRef{GridKind::Auth, 0, 0}; break;
        case DBAGENT_SERVER: cell = CellRef{GridKind::DBAgent, 0, 0}; break;
        case CHAT_SERVER: cell = CellRef{GridKind::Chat, 0, 0}; break;
        case GAME_SERVER:
        {
            const GridModel& game = Grid(GridKind::Game);
            int row = -1;
            // The row is found by zone key. All cells of a row share that key, so it doesn't
            // matter which column matches; without any channel there are no cells and row stays
            // -1.
            for (int r = 0; r < game.rows; ++r)
                for (int c = 0; c < game.columns; ++c)
                    if (game.At(r, c).data == ServerID::GetZone(serverID))
                        row = r;
            if (row >= 0)
                cell = CellRef{GridKind::Game, row, channel};
            break;
        }
        default: break;
        }
    }
    // Rejects a channel that has no column: login channel 2 is outside a grid of 2 columns.
    if (cell)
    {
        const GridModel& grid = Grid(cell->grid);
        if (cell->row >= grid.rows || cell->column >= grid.columns)
            return std::nullopt;
    }
    return cell;
}

std::vector<int> CGridLayout::GroupRows(std::uint32_t group) const
{
    std::vector<int> rows;
    const GridModel& groups = Grid(GridKind::Group);
    for (int r = 0; r < groups.rows; ++r)
        if (groups.At(r, 0).data == group)
            rows.push_back(r);
    return rows;
}

std::uint32_t CGridLayout::SelectServer(GridKind grid, int row, int column, std::uint32_t focusedGroup,
                                        std::uint32_t previous) const
{
    using namespace ServerID;
    switch (grid)
    {
    case GridKind::Login: return Make(LOGIN_SERVER, 0, static_cast<std::uint32_t>(column), 0);
    case GridKind::UID: return Make(UID_SERVER, 0, 0, 0);
    default: break;
    }
    // Starts with the focused group alone; the cases below fill in the type and, where they apply,
    // zone and channel.
    std::uint32_t id = Make(0, focusedGroup, 0, 0);
    switch (grid)
    {
    case GridKind::Game:
    {
        const GridModel& game = Grid(GridKind::Game);
        // Checked before At, which does no range check of its own. A position outside the grid
        // selects zone 0.
        const std::uint32_t zone =
            (row >= 0 && row < game.rows && column >= 0 && column < game.columns) ? game.At(row, column).data : 0;
        return SetField(SetField(SetField(id, TypeShift, GAME_SERVER), ZoneShift, zone), ChannelShift,
                        static_cast<std::uint32_t>(column));
    }
    case GridKind::DBAgent: return SetField(id, TypeShift, DBAGENT_SERVER);
    case GridKind::Auth: return SetField(id, TypeShift, AUTH_SERVER);
    case GridKind::Chat: return SetField(id, TypeShift, CHAT_SERVER);
    case GridKind::Group:
        // The channel is not carried over and stays 0.
        return SetField(SetField(id, TypeShift, GetType(previous)), ZoneShift, GetZone(previous));
    default: return id;
    }
}
} // namespace StewardView
