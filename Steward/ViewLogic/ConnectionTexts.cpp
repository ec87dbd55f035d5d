#include "Steward/ViewLogic/ConnectionTexts.h"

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

std::optional<std::string> ConnectFailureHint(const std::string& reportLine, const std::string& target,
                                              const std::string& connectionFile)
{
    std::optional<int> code;
    if (reportLine.rfind("Err : Connection error - ", 0) == 0)
        code = TrailingCode(reportLine, "Err : Connection error - ");
    else if (reportLine.rfind("SS:", 0) == 0)
        code = TrailingCode(reportLine, "/Connect failed : Error - ");
    if (!code)
        return std::nullopt;
    std::string text = "Err : Cannot connect to castellan at " + target;
    if (*code != 0)
        text += std::string(" (") + std::strerror(*code) + ")";
    text += ". Check that castellan runs there and that CastellanIP and CastellanPort of [CONNECTION] in " +
            connectionFile + " name it, then " + ReconnectHint + ".";
    return text;
}

std::string ConnectionLostText(const std::string& target)
{
    return "Err : Connection to castellan " + target +
           " lost. The grids show no server states until you log in again: " + ReconnectHint + ".";
}
} // namespace StewardView
