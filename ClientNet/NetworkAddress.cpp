/*
 * Formats an IPv4 address with inet_ntop, which expects network byte order, so nothing is swapped
 * here.
 */
#include "ClientNet/NetworkAddress.h"

#include <arpa/inet.h>

namespace ClientNet
{
std::string DottedAddress(std::uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}
} // namespace ClientNet
