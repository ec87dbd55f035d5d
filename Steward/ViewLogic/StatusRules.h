#pragma once
// The console's status colours and the rules that turn one process-status record into a cell
// colour, a status-report line and an alert of the server's group. Pure functions of their
// arguments; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace StewardView
{
// Colours of the main view, in the order of the legend samples; the last two appear only in
// the grids.
enum class StatusColour : std::uint8_t
{
    Normal,
    ServerDowned,
    Disconnected,
    Blocked,
    ManageClientDowned,
    NoPermission,
    UnknownError,   // legend only: no server is given this colour
    Stopped,        // not running because nobody started it, or an operator stopped it
    NoStatus,       // every grid cell's background until a status paints it
    GridBackground, // behind the cells
};

struct Rgb
{
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

Rgb ColourOf(StatusColour colour);
// The legend text of the first eight colours ("Normal", "Server downed ", ...); empty for the rest.
const char* LegendText(StatusColour colour);
inline constexpr int LegendColourCount = 8;

// Server types of the ServerID's type byte.
enum ServerType : std::uint8_t
{
    LOGIN_SERVER = 0,
    AUTH_SERVER = 1,
    GAME_SERVER = 2,
    DBAGENT_SERVER = 3,
    UID_SERVER = 4,
    CHAT_SERVER = 7,
};

// A login or UID server stands apart from the server groups: it never alerts a group and never
// marks one normal.
constexpr bool IsGroupServer(std::uint8_t type) { return type != LOGIN_SERVER && type != UID_SERVER; }

// What one record says about its server. A server that is not running alarms (its group
// alerted, the caution sound, a status line on every refresh) only when it ended, or failed to
// start, without an operator asking; one that nobody started since its agent came up, or that an
// operator shut down or terminated, is "Stopped" with one quiet line.
struct CellStatus
{
    StatusColour colour = StatusColour::NoStatus;
    std::optional<std::string> statusLine; // a line for the status report, when there is one
    bool lineOnce = false;                 // the line is said once per state, not on every refresh
    bool alertGroup = false;               // paint the server's group "Server downed" and sound
    bool groupNormal = false;              // paint the server's group "Normal" now
};

// A problem counts as "blocked" when the second time value runs ahead of the first by more than
// this many milliseconds (unsigned 32-bit difference).
inline constexpr std::uint32_t BlockedAfterMs = 30000;

CellStatus EvaluateProcessStatus(const ServerManage::ProcessStatus& status, std::uint8_t type);
} // namespace StewardView
