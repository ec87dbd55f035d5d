#pragma once
// The seven grids of the main view as data: their cells (text and data) built from the
// server-group file's name tables, where a ServerID is shown, and which ServerID a click on a
// cell selects. Built once from the tables; only read afterwards. One thread (the UI thread).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CServerGroupTable;

namespace StewardView
{
// The grids, by their control numbers.
enum class GridKind : int
{
    Group = 1017,   // one row per server group, one column
    Login = 1018,   // 1 x 2: login servers by channel
    UID = 1022,     // 1 x 1
    DBAgent = 1013, // 1 x 1, of the selected group
    Auth = 1014,    // 1 x 1, of the selected group
    Chat = 1015,    // 1 x 1, of the selected group
    Game = 1003,    // zones x channels, of the selected group
};
inline constexpr GridKind AllGrids[] = {GridKind::Group, GridKind::Login, GridKind::UID,    GridKind::DBAgent,
                                        GridKind::Auth,  GridKind::Chat,  GridKind::Game};

struct GridCell
{
    std::string text;
    std::uint32_t data = 0; // group key, server type or zone key
};

struct GridModel
{
    int rows = 0;
    int columns = 0;
    std::vector<GridCell> cells; // row-major, rows x columns
    const GridCell& At(int row, int column) const { return cells[static_cast<std::size_t>(row * columns + column)]; }
};

struct CellRef
{
    GridKind grid;
    int row;
    int column;
    friend bool operator==(const CellRef&, const CellRef&) = default;
};

// Name shown for a fixed grid's server type that the server-group file does not name.
inline constexpr const char* UnknownServerName = "Unknown Server";

class CGridLayout
{
public:
    // The tables must be loaded; they are copied, not kept.
    explicit CGridLayout(const CServerGroupTable& table);

    const GridModel& Grid(GridKind grid) const;

    // The cell that shows serverID while selectedGroup is the group grid's selection: login and
    // UID servers whatever the group, the others only in their own group. None when the server
    // has no cell (another group, an unknown type, a channel or zone without a column or row).
    std::optional<CellRef> LocateCell(std::uint32_t serverID, std::uint32_t selectedGroup) const;

    // Rows of the group grid whose data is the group key.
    std::vector<int> GroupRows(std::uint32_t group) const;

    // The ServerID a selection of (row, column) in grid selects. focusedGroup is the data of the
    // group grid's focused cell (after the click, when the click was on the group grid);
    // previous is the selection before, whose type and zone a click on the group grid keeps.
    std::uint32_t SelectServer(GridKind grid, int row, int column, std::uint32_t focusedGroup,
                               std::uint32_t previous) const;

private:
    GridModel m_grids[7];
};
} // namespace StewardView
