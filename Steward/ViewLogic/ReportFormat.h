#pragma once
// Texts and colours of the main view's two reports: the operation report (a time-stamped line
// per event, coloured by kind) and the status report (a row per status problem). Pure functions;
// any thread.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Steward/ViewLogic/StatusRules.h"

class CServerGroupTable;

namespace StewardView
{
// "[%Y-%m-%d %H:%M:%S] " in local time, then the text with its carriage returns and line feeds
// turned into blanks.
std::string FormatReportLine(const std::string& text, std::time_t when);
// Text colour of a line of the kind: 0 information, 1 warning or error, 2 error of a server
// command, 3 spare (coloured, unused).
Rgb ReportTextColour(int kind);
inline constexpr Rgb ReportBackground{0, 0, 0};

// The operation report keeps at most this many lines; when full, the oldest are deleted (this
// many at once, or all but one when fewer are held).
inline constexpr std::size_t ReportCapacity = 2000;
inline constexpr std::size_t ReportTrimCount = 20;
std::size_t ReportLinesToTrim(std::size_t held);

// The status report keeps at most this many rows; with as many held, the oldest goes first.
inline constexpr std::size_t StatusReportCapacity = 200;

// "Datetime" column: local "%Y-%m-%d %H:%M:%S".
std::string FormatStatusTime(std::time_t when);
// "Server" column: "%s-%s-%s-CH%d" (group, type and zone names, channel + 1) for a game server,
// "%s-%s-CH%d" for a login server (one per channel), "%s-%s" (group, type) for any other. A name
// the file lacks is left empty.
std::string StatusServerText(std::uint32_t serverID, const CServerGroupTable& table);
} // namespace StewardView
