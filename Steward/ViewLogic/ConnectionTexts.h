#pragma once
// Operation-report lines that tell the operator what a failed or lost connection to castellan
// means and what to do about it. Pure functions; any thread.

#include <optional>
#include <string>

namespace StewardView
{
// The hint that follows a report line of a failed connect ("Err : Connection error - %d" or
// "SS:%p/Connect failed : Error - %d"): where the console tried to connect, the system's
// wording of the error, and what to check. None for any other line.
std::optional<std::string> ConnectFailureHint(const std::string& reportLine, const std::string& target,
                                              const std::string& connectionFile);
// The line shown once when the connection to castellan (target: "address:port") is lost.
std::string ConnectionLostText(const std::string& target);
} // namespace StewardView
