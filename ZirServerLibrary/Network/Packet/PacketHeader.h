#pragma once
// The 12-byte header in front of every packet the suite and its peers exchange over TCP.
// Plain data; no owner and no threads of its own. All integers are little-endian on the wire,
// which is the byte order of every platform the suite runs on.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct PacketHeader
{
    std::uint8_t StartBit;   // always PacketHeader::StartBitValue; never enciphered
    std::uint8_t Cmd;        // command number
    std::uint16_t Len;       // bits 0..13 total length (header included), bit 14 compressed,
                             // bit 15 enciphered body
    std::uint32_t BodyKey;   // key the body was enciphered with; 0 for a plain or compressed body
    std::uint16_t Error;     // result code of a reply (0 = success); 0 in requests
    std::uint16_t Spare;     // written by the wraps; no receiver reads it

    static constexpr std::uint8_t StartBitValue = 0xFF;
    static constexpr std::uint16_t LengthMask = 0x3FFF;
    static constexpr std::uint16_t CompressedFlag = 0x4000;
    static constexpr std::uint16_t EncipheredFlag = 0x8000;
    static constexpr std::uint16_t FlagMask = CompressedFlag | EncipheredFlag;
};
#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 12, "the packet header is 12 bytes on the wire");

namespace PacketLimits
{
inline constexpr std::size_t HeaderSize = sizeof(PacketHeader);
inline constexpr std::size_t MaxPacketLength = PacketHeader::LengthMask;        // 16383
inline constexpr std::size_t MaxBodyLength = MaxPacketLength - HeaderSize;      // 16371

// Destination size every caller gives the compress wraps for a source packet of n bytes.
constexpr std::size_t CompressBound(std::size_t n) { return n + n / 64 + 19; }
} // namespace PacketLimits
