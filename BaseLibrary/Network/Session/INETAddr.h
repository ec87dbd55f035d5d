#pragma once
// An IPv4 socket address as the suite passes it around: the address as the in-memory 32-bit
// value of the network-order address (its lowest-order byte is the first dotted component,
// the form the management database stores) and the port in host order. A plain value.

#include <cstddef>
#include <cstdint>

class CINETAddr
{
public:
    static constexpr std::size_t TextSize = 16;   // "255.255.255.255" and the terminator

    CINETAddr() = default;
    CINETAddr(std::uint32_t address, std::uint16_t port) : m_address(address), m_port(port) {}

    // Parses a dotted IPv4 text; false (address left unchanged) when it is not one.
    [[nodiscard]] static bool ParseDotted(const char* text, std::uint32_t& address);
    // Writes the dotted text of `address` into `text` (at least TextSize bytes).
    static void ToDotted(std::uint32_t address, char* text);

    std::uint32_t GetAddr() const { return m_address; }
    std::uint16_t GetPort() const { return m_port; }
    void SetAddr(std::uint32_t address) { m_address = address; }
    void SetPort(std::uint16_t port) { m_port = port; }
    bool IsEmpty() const { return m_address == 0 && m_port == 0; }

    // The layout of a sockaddr_in (16 bytes), as a completed accept writes it into its buffer.
    static constexpr std::size_t SockAddrSize = 16;
    void ToSockAddr(void* sockaddr16) const;
    [[nodiscard]] bool FromSockAddr(const void* sockaddr16);

    bool operator==(const CINETAddr&) const = default;

private:
    std::uint32_t m_address = 0;
    std::uint16_t m_port = 0;
};
