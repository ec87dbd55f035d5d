/*
 * Judges one process-status record by a chain of tests in which the first match decides. A stopped
 * process is sorted by whether its agent knows it and why it ended; a running one is checked for
 * its links first and for its time difference second. Whether the type belongs to a server group
 * then decides about alerts and some of the lines. The colour and legend tables serve the display
 * of the result.
 */
#include "Steward/ViewLogic/StatusRules.h"

#include "ManageLibrary/Network/Dispatch/AgentStopKind.h"

namespace StewardView
{
namespace
{
// Connection-flag bits an agent reports per server.
constexpr std::uint32_t LinkLogin = 1u << 0;
constexpr std::uint32_t LinkAgent = 1u << 3;
constexpr std::uint32_t LinkUID = 1u << 4;
constexpr std::uint32_t LinkChat = 1u << 7;

// The first missing link of a running server, as the text of its status line; null when none.
const char* MissingLink(std::uint32_t links, std::uint8_t type)
{
    switch (type)
    {
    case AUTH_SERVER:
    case CHAT_SERVER:
        return (links & LinkAgent) ? nullptr : "Disconnected with agentserver";
    case GAME_SERVER:
        if (!(links & LinkAgent))
            return "Disconnected with agentserver";
        return (links & LinkChat) ? nullptr : "Disconnected with chatserver";
    case DBAGENT_SERVER:
        if (!(links & LinkLogin))
            return "Disconnected with loginserver";
        return (links & LinkUID) ? nullptr : "Disconnected with UIDserver";
    default:
        return nullptr;
    }
}
} // namespace

Rgb ColourOf(StatusColour colour)
{
    switch (colour)
    {
    case StatusColour::Normal: return {192, 235, 255};
    case StatusColour::ServerDowned: return {255, 128, 128};
    case StatusColour::Disconnected: return {255, 255, 170};
    case StatusColour::Blocked: return {255, 185, 151};
    case StatusColour::ManageClientDowned: return {255, 128, 192};
    case StatusColour::NoPermission: return {128, 255, 128};
    case StatusColour::UnknownError: return {0, 128, 128};
    case StatusColour::Stopped: return {224, 224, 224};
    case StatusColour::NoStatus: return {172, 172, 172};
    case StatusColour::GridBackground: return {200, 200, 200};
    }
    // Reached by a value outside the enumerators, which gets the same grey as NoStatus.
    return {172, 172, 172};
}

const char* LegendText(StatusColour colour)
{
    switch (colour)
    {
    case StatusColour::Normal: return "Normal";
    case StatusColour::ServerDowned: return "Server downed ";
    case StatusColour::Disconnected: return "Disconnected";
    case StatusColour::Blocked: return "Blocked";
    case StatusColour::ManageClientDowned: return "Manage client downed";
    case StatusColour::NoPermission: return "No permission";
    case StatusColour::UnknownError: return "Unknown Error ";
    case StatusColour::Stopped: return "Stopped";
    default: return "";
    }
}

CellStatus EvaluateProcessStatus(const ServerManage::ProcessStatus& status, std::uint8_t type)
{
    CellStatus out;
    const bool groupServer = IsGroupServer(type);
    const bool running = (status.dwProcessFlags & ServerManage::ProcessStatus::RunningFlag) != 0;
    if (!running)
    {
        // Tested before the stop kind, so a record with zero flags and times ends here whatever
        // its detail says. One nonzero value, such as a first time of 5, is enough to go on.
        if (status.dwConnectionFlags == 0 && status.dwFirstTime == 0 && status.dwSecondTime == 0)
        {
            // The agent knows nothing of the process: its manage client is gone.
            out.colour = StatusColour::ManageClientDowned;
            out.statusLine = "Manage clinet downed";
            return out;
        }
        switch (ServerManage::StopKindOf(status))
        {
        case ServerManage::EStopKind::NotStarted:
            out.colour = StatusColour::Stopped;
            out.statusLine = "Server not started";
            out.lineOnce = true;
            return out;
        case ServerManage::EStopKind::OnRequest:
            out.colour = StatusColour::Stopped;
            out.statusLine = "Server stopped";
            out.lineOnce = true;
            return out;
        // Leaves the switch for the alarm below; the other two kinds have returned by then.
        case ServerManage::EStopKind::Unasked: break;
        }
        out.colour = StatusColour::ServerDowned;
        if (groupServer)
        {
            out.alertGroup = true;
            out.statusLine = "Server downed";
        }
        return out;
    }

    const std::uint32_t links = status.dwConnectionFlags;
    // A login server is judged by its own bit and gets a colour but no line. This comes before the
    // time test, so a missing permission hides a blocked state.
    if (type == LOGIN_SERVER && !(links & LinkLogin))
    {
        out.colour = StatusColour::NoPermission;
        return out;
    }
    if (const char* missing = MissingLink(links, type))
    {
        out.colour = StatusColour::Disconnected;
        out.statusLine = missing;
        // MissingLink names a link for group server types alone, so this is true whenever the
        // branch is taken.
        out.alertGroup = groupServer;
        return out;
    }
    // Times 1000 and 31000 differ by 30000 and pass; 31001 is blocked. Unsigned arithmetic carries
    // over a counter wrap: 100 - 0xFFFFFF00 is 356, which passes. A second time behind the first,
    // 50 - 100, becomes a huge number and counts as blocked.
    if (status.dwSecondTime - status.dwFirstTime > BlockedAfterMs)
    {
        out.colour = StatusColour::Blocked;
        if (groupServer)
        {
            out.alertGroup = true;
            out.statusLine = "Server blocked";
        }
        return out;
    }
    out.colour = StatusColour::Normal;
    // Login and UID servers turn their own cell Normal but leave the group rows alone.
    out.groupNormal = groupServer;
    return out;
}
} // namespace StewardView
