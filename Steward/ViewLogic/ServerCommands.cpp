/*
 * Turns a menu command number into an action, and words the messages about the server that action
 * concerns. The lookup needs no server data, while the texts take their names from the group table
 * the caller passes in. Nothing is kept between calls, so the functions may be called in any
 * order.
 */
#include "Steward/ViewLogic/ServerCommands.h"

#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/ViewLogic/GridLayout.h"
#include "Steward/ViewLogic/ReportFormat.h"

#include <cstdio>

namespace StewardView
{
// A disabled command and an unknown number give different results: 32828 yields Disabled, while 1
// falls to the default and yields nullopt.
std::optional<ServerCommand> FindServerCommand(int menuCommand)
{
    switch (menuCommand)
    {
    case 32814: case 32815: case 32816: case 32819: case 32820: case 32821:
        return ServerCommand{CommandAction::Start};
    case 32822: case 32823: case 32824: case 32825: case 32826: case 32827:
        return ServerCommand{CommandAction::Shutdown};
    case 32851: return ServerCommand{CommandAction::Terminate};
    case 32832: return ServerCommand{CommandAction::Text, "listen"};
    case 32838: return ServerCommand{CommandAction::Text, "start"};
    case 32835: case 32836: case 32839: return ServerCommand{CommandAction::Text, "connect"};
    case 32830: return ServerCommand{CommandAction::Notify, nullptr, 2};
    case 32831: return ServerCommand{CommandAction::Notify, nullptr, 1};
    case 32828: case 32829: return ServerCommand{CommandAction::Disabled};
    default: return std::nullopt;
    }
}

std::string DisplayName(std::uint32_t serverID, const CServerGroupTable& table)
{
    const char* name = table.GetName(CServerGroupTable::SERVER_TYPE_TABLE, ServerID::GetType(serverID));
    // A type the table has no name for comes back as null, from which a std::string must not be
    // built.
    return name ? name : UnknownServerName;
}

// An action other than Start or Shutdown is worded as terminating, so Text, Notify and Disabled do
// not belong here. A Shutdown without a session, for type 2 named "Game", gives "Err : Game
// shutdown failed - NULL Session (Type-2)". A text beyond 511 characters is cut.
std::string CommandFailureText(CommandAction action, bool noSession, std::uint32_t serverID,
                               const CServerGroupTable& table)
{
    const char* verb = action == CommandAction::Start      ? "starting"
                       : action == CommandAction::Shutdown ? "shutdown"
                                                           : "process terminating";
    const char* reason = noSession ? "NULL Session" : "Invalid servertype or RunID getting failed";
    char text[512];
    std::snprintf(text, sizeof(text), "Err : %s %s failed - %s (Type-%d)", DisplayName(serverID, table).c_str(), verb,
                  reason, ServerID::GetType(serverID));
    return text;
}

std::string ServerIdentityText(std::uint32_t serverID, const std::uint32_t* runID, const CServerGroupTable& table)
{
    const std::string text = StatusServerText(serverID, table);
    // The longer form needs at most 40 characters and the zero: 8 hex digits, up to 10 decimal
    // digits and 22 of fixed text.
    char ids[64];
    if (runID)
        std::snprintf(ids, sizeof(ids), " (ServerID 0x%08X, RunID %u)", serverID, *runID);
    else
        std::snprintf(ids, sizeof(ids), " (ServerID 0x%08X, no RunID bound)", serverID);
    return text + ids;
}
} // namespace StewardView
