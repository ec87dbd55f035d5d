/*
 * Converts IPv4 addresses between dotted text, sockaddr_in bytes and the stored pair, swapping the
 * byte order of the port but never of the address.
 */
#include "BaseLibrary/Network/Session/INETAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool CINETAddr::ParseDotted(const char* text, std::uint32_t& address)
{
    if (text == nullptr)
        return false;
    in_addr parsed{};
    if (::inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

void CINETAddr::ToDotted(std::uint32_t address, char* text)
{
    in_addr value{};
    value.s_addr = address;
    if (::inet_ntop(AF_INET, &value, text, TextSize) == nullptr)
        text[0] = '\0';
}

void CINETAddr::ToSockAddr(void* sockaddr16) const
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    sa.sin_addr.s_addr = m_address;
    std::memcpy(sockaddr16, &sa, sizeof(sa));
}

bool CINETAddr::FromSockAddr(const void* sockaddr16)
{
    sockaddr_in sa{};
    // Copied rather than cast, since the caller's bytes need not be aligned for a sockaddr_in.
    std::memcpy(&sa, sockaddr16, sizeof(sa));
    // Tested before either member is written, so a failure leaves the object unchanged.
    if (sa.sin_family != AF_INET)
        return false;
    m_address = sa.sin_addr.s_addr;
    m_port = ntohs(sa.sin_port);
    return true;
}
