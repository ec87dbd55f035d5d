#pragma once
// The server-control commands of the grids' context menus: which menu command does what, what it
// sends to castellan and the report texts of its failures. Pure data and functions; any thread.

#include <cstdint>
#include <optional>
#include <string>

class CServerGroupTable;

namespace StewardView
{
enum class CommandAction
{
    Start,     // CMD_RUN_PROCESS, no data
    Shutdown,  // CMD_QUIT_PROCESS, no data
    Terminate, // CMD_KILL_PROCESS, no data, after a confirmation
    Text,      // CMD_SERVER_COMMAND with a text (its characters and the terminating zero)
    Notify,    // opens the notify dialog
    Disabled,  // shown but never chosen
};

struct ServerCommand
{
    CommandAction action;
    const char* text = nullptr; // Text: the sub-command
    int notifyMode = 0;         // Notify: 1 the selected group, 2 the selected game server
};

// The command behind a menu command number; none for a number no menu uses.
std::optional<ServerCommand> FindServerCommand(int menuCommand);

// The server's name in messages: its type's name, or "Unknown Server".
std::string DisplayName(std::uint32_t serverID, const CServerGroupTable& table);

// Report texts of a start, shutdown or terminate that could not be sent: the RunID could not be
// found (noSession false) or there is no connection (noSession true).
std::string CommandFailureText(CommandAction action, bool noSession, std::uint32_t serverID,
                               const CServerGroupTable& table);
// Which server a confirmation is about, for the operator to check before saying yes: its names
// (as in the status report, with the channel where the grid has one column per channel), the ServerID
// and the RunID it is bound to (runID null: not bound).
std::string ServerIdentityText(std::uint32_t serverID, const std::uint32_t* runID, const CServerGroupTable& table);
} // namespace StewardView
