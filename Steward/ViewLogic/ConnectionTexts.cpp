/*
 * Words the lines the console shows when it can't reach castellan, loses it, is refused or falls
 * behind. ConnectFailureHint recognises a failed connection by the wording of a report line and
 * takes the error number from its end, so it depends on the exact texts the network code reports.
 * The functions keep no state: whatever they need, such as whether the behind note is already
 * shown, is passed in.
 */
#include "Steward/ViewLogic/ConnectionTexts.h"

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include <cstdlib>
#include <cstring>

namespace StewardView
{
namespace
{
constexpr const char* ReconnectHint = "connect again with Connetion > Connect to Castellan (Ctrl+K)";

// The error number after marker at the end of line; none when the line does not end that way.
std::optional<int> TrailingCode(const std::string& line, const char* marker)
{
    // The last occurrence counts, and the number must run to the end of the line: "Err :
    // Connection error - 111" gives 111, while any text after the digits, or no digits at all,
    // gives none.
    const std::size_t at = line.rfind(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const char* digits = line.c_str() + at + std::strlen(marker);
    char* end = nullptr;
    const long code = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0')
        return std::nullopt;
    return static_cast<int>(code);
}
} // namespace

std::optional<std::string> ConnectFailureHint(const std::string& reportLine, const std::string& address, int port,
                                              const std::string& connectionFile)
{
    std::optional<int> code;
    // Two forms of report line are known, told apart by how they start. In the second, the marker
    // may stand anywhere after "SS:".
    if (reportLine.rfind("Err : Connection error - ", 0) == 0)
        code = TrailingCode(reportLine, "Err : Connection error - ");
    else if (reportLine.rfind("SS:", 0) == 0)
        code = TrailingCode(reportLine, "/Connect failed : Error - ");
    if (!code)
        return std::nullopt;
    // Without a usable address there is nothing to check at the other end, so the advice is to
    // fill in the file, and the error number is not shown.
    if (address.empty() || port <= 0 || port > 0xFFFF)
        return "Err : Cannot connect: " + connectionFile +
               " names no castellan. Write its address and port there under [CONNECTION] (for example "
               "CastellanIP=10.0.0.5 and CastellanPort=10118), then " + ReconnectHint + ".";
    std::string text = "Err : Cannot connect to castellan at " + address + ":" + std::to_string(port);
    // Code 0 carries no system error, so strerror would add only a misleading success text.
    if (*code != 0)
        text += std::string(" (") + std::strerror(*code) + ")";
    text += ". Check that castellan runs there and that CastellanIP and CastellanPort of [CONNECTION] in " +
            connectionFile + " name it, then " + ReconnectHint + ".";
    return text;
}

std::vector<std::string> MissingFileTexts(bool serverGroupExists, const std::string& serverGroupFile,
                                          bool bindExists, const std::string& bindFile)
{
    // The two files are judged apart, so the result holds none, one or two lines, the server-group
    // line first.
    std::vector<std::string> texts;
    if (!serverGroupExists)
        texts.push_back("Err : " + serverGroupFile +
                        " not found: the grids show no groups, zones or server names. Start steward in the "
                        "directory that holds its files.");
    if (!bindExists)
        texts.push_back("Err : " + bindFile +
                        " not found: no server can be told apart, started or stopped. Copy the bind file written by "
                        "the binding tool there, then start steward again.");
    return texts;
}

std::string ConnectionLostText(const std::string& target)
{
    return "Err : Connection to castellan " + target +
           " lost. The grids show no server states until you log in again: " + ReconnectHint + ".";
}
std::string LoginRefusalText(unsigned code, const std::string& advice)
{
    return "Refused (error " + std::to_string(code) + "): " + advice + ".";
}

bool RefusalBlamesPassword(unsigned code)
{
    return code == ServerManage::ERROR_WRONG_PASSWORD;
}

std::string LoginConnectionClosedText(const std::string& target)
{
    return "castellan " + target +
           " closed the connection (it closes a console that has not logged in within 30 s). Press OK to connect "
           "again and log in.";
}

std::string LoginConnectFailedText(const std::string& target)
{
    return "Cannot connect to castellan " + target + "; the operation report says why. Press OK to try again.";
}

std::string BehindText(std::chrono::steady_clock::duration oldestAge, std::uint32_t packetsWaiting, bool shownBefore)
{
    // A note already shown is measured against CaughtUpBelow, a new one against BehindAfter. When
    // the first is the smaller, an age between the two leaves the display as it is, so the note
    // does not flicker. An empty result means no note.
    if (oldestAge < (shownBefore ? std::chrono::steady_clock::duration(CaughtUpBelow) : std::chrono::steady_clock::duration(BehindAfter)))
        return {};
    // The cast cuts off fractions, so 2.9 s is shown as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(oldestAge).count();
    return "Behind: " + std::to_string(seconds) + " s (" + std::to_string(packetsWaiting) +
           (packetsWaiting == 1 ? " packet waiting)" : " packets waiting)");
}
} // namespace StewardView
