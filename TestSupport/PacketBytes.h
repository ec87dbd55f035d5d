#pragma once
// Bytes for packet tests: reproducible random payloads and the clear header of an enciphered
// packet. Header only: a test that uses it already links the packet library. Any thread.

#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

namespace ZirTest
{
// n bytes drawn from a generator seeded with seed: the same seed gives the same bytes.
inline std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// The header of the packet at packet, deciphered from a copy (the packet stays as it is).
inline PacketHeader DecodedHeader(const char* packet)
{
    char bytes[sizeof(PacketHeader)];
    std::memcpy(bytes, packet, sizeof(bytes));
    CPacketCipher::DecodeHeader(bytes);
    PacketHeader h;
    std::memcpy(&h, bytes, sizeof(h));
    return h;
}
} // namespace ZirTest
