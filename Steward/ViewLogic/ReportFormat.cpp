/*
 * Prepares text, colours and trim counts for the operation report and the status display. The
 * functions keep no state: times are formatted in the machine's local time zone, and server names
 * are looked up in the table passed in.
 */
#include "Steward/ViewLogic/ReportFormat.h"

#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"

#include <algorithm>

namespace StewardView
{
namespace
{
std::string LocalTime(const char* format, std::time_t when)
{
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[64];
    // strftime returns 0 when the result does not fit, which gives an empty string; the formats
    // used here need at most 22 characters for a four-digit year.
    const std::size_t n = std::strftime(text, sizeof(text), format, &parts);
    return std::string(text, n);
}

std::string NameOf(const CServerGroupTable& table, int which, std::uint32_t key)
{
    const char* name = table.GetName(which, key);
    return name ? name : "";
}
} // namespace

std::string FormatReportLine(const std::string& text, std::time_t when)
{
    std::string line = LocalTime("[%Y-%m-%d %H:%M:%S] ", when) + text;
    // Keeps one report on one line; a CR LF pair becomes two spaces.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return line;
}

Rgb ReportTextColour(int kind)
{
    switch (kind)
    {
    case 1: return {255, 255, 128};
    case 2: return {255, 70, 70};
    case 3: return {255, 0, 255};
    default: return {255, 255, 255};
    }
}

std::size_t ReportLinesToTrim(std::size_t held)
{
    if (held < ReportCapacity)
        return 0;
    // Removes a whole block at once, so trimming is not needed again for each new line. If the
    // block would take everything, the newest line is kept.
    return held > ReportTrimCount ? ReportTrimCount : held - 1;
}

std::string FormatStatusTime(std::time_t when)
{
    return LocalTime("%Y-%m-%d %H:%M:%S", when);
}

// Game servers add zone and channel, login servers the channel alone, and other types neither.
// Channel 1 of a game server reads "group-type-zone-CH2". A name missing from the table leaves its
// place empty, but the dashes stay.
std::string StatusServerText(std::uint32_t serverID, const CServerGroupTable& table)
{
    std::string text = NameOf(table, CServerGroupTable::SERVER_GROUP_TABLE, ServerID::GetGroup(serverID)) + "-" +
                       NameOf(table, CServerGroupTable::SERVER_TYPE_TABLE, ServerID::GetType(serverID));
    // Channel c is the grid's column c + 1 and the user-count list's "CH<c+1>".
    const std::string channel = "-CH" + std::to_string(ServerID::GetChannel(serverID) + 1);
    if (ServerID::GetType(serverID) == GAME_SERVER)
        text += "-" + NameOf(table, CServerGroupTable::ZONE_TABLE, ServerID::GetZone(serverID)) + channel;
    else if (ServerID::GetType(serverID) == LOGIN_SERVER)
        text += channel;
    return text;
}
} // namespace StewardView
