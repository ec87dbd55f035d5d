#pragma once
// IPv4 addresses as the console shows them: the dotted text of an address held in network byte
// order (a record's IP field, a peer address). Pure functions; any thread.

#include <cstdint>
#include <string>

namespace ClientNet
{
// "127.0.0.1" for the address whose lowest-order byte is 127.
std::string DottedAddress(std::uint32_t networkOrder);
} // namespace ClientNet
