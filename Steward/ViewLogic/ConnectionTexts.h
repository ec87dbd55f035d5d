#pragma once
// Operation-report lines that tell the operator what a failed or lost connection to castellan
// means and what to do about it. Pure functions; any thread.

#include <optional>
#include <string>
#include <vector>

namespace StewardView
{
// The hint that follows a report line of a failed connect ("Err : Connection error - %d" or
// "SS:%p/Connect failed : Error - %d"): where the console tried to connect (address and port
// from the connection file), the system's wording of the error, and what to check; when the file
// names no address or port, how to fill it in. None for any other line.
std::optional<std::string> ConnectFailureHint(const std::string& reportLine, const std::string& address, int port,
                                              const std::string& connectionFile);
// Start-up lines for console files that are missing: what the operator will miss and what to do.
// Empty when both exist.
std::vector<std::string> MissingFileTexts(bool serverGroupExists, const std::string& serverGroupFile,
                                          bool bindExists, const std::string& bindFile);
// The line shown once when the connection to castellan (target: "address:port") is lost.
std::string ConnectionLostText(const std::string& target);
} // namespace StewardView
