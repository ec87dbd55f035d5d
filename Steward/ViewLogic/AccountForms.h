#pragma once
// The operator-account records the console's dialogs build, and the texts they show for them.
// Pure functions; any thread.

#include <cstdint>
#include <string>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace StewardView
{
// "MASTER", "GENERAL", "MONITORING"; "NONE" for any other level.
const char* LevelText(std::uint16_t level);

// Dotted text of an address held in network byte order, and back (false for anything that is
// not a dotted IPv4 address).
std::string DottedIP(std::uint32_t networkOrder);
[[nodiscard]] bool ParseDottedIP(const std::string& text, std::uint32_t& networkOrder);

// An account as the editor sends it: ID and password at most 15 bytes, name at most 31, each
// cut between UTF-8 characters and zero-terminated; promote state 0.
ServerManage::UserInfo AccountRecord(const std::string& id, const std::string& password, const std::string& name,
                                     std::uint32_t ipNetworkOrder, std::uint16_t level);
// A delete request: zero but for the ID (at most 15 bytes, cut as above).
ServerManage::UserInfo DeleteRecord(const std::string& id);

// A record's text field as a string (it may fill its width without a terminator).
template <std::size_t N>
std::string FieldText(const char (&field)[N])
{
    std::size_t n = 0;
    while (n < N && field[n])
        ++n;
    return std::string(field, n);
}
} // namespace StewardView
