#pragma once
// Operation-report lines that tell the operator what a failed or lost connection to castellan
// means and what to do about it. Pure functions; any thread.

#include <chrono>
#include <cstdint>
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
// The login dialog's line after a refusal: the code, what it means and what to do (advice, from
// the answer-code table).
std::string LoginRefusalText(unsigned code, const std::string& advice);
// True when a refusal most likely means a mistyped password (the dialog's cursor goes there;
// for any other refusal to the ID).
bool RefusalBlamesPassword(unsigned code);
// The login dialog's line when the connection closed while it was open, and when a new connect
// failed.
std::string LoginConnectionClosedText(const std::string& target);
std::string LoginConnectFailedText(const std::string& target);
// The line shown once when the connection to castellan (target: "address:port") is lost.
std::string ConnectionLostText(const std::string& target);

// The status bar's word on how far the grids lag behind what castellan sent: once the oldest
// packet still waiting for its handler is BehindAfter old, "Behind: N s (M packets waiting)";
// once shown (shownBefore), it stays until that age is under CaughtUpBelow, so that it does not
// flicker while a burst is worked off. Empty otherwise.
inline constexpr std::chrono::seconds BehindAfter{3};
inline constexpr std::chrono::seconds CaughtUpBelow{1};
std::string BehindText(std::chrono::steady_clock::duration oldestAge, std::uint32_t packetsWaiting, bool shownBefore);
} // namespace StewardView
