#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

#include <cstring>

#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace PacketWrap
{
namespace
{
using PacketLimits::HeaderSize;

// Unwraps the compressed packet at packet (length bytes, header decoded into header).
UnwrapError UnwrapCompressed(char* packet, std::size_t length, const PacketHeader& header,
                             IUnwrapSink& sink)
{
    char* out = sink.AllocatePacket(PacketLimits::MaxPacketLength, true);
    if (out == nullptr)
    {
        return UnwrapError::Allocate;
    }

    // A body both enciphered and compressed is deciphered in place first, and enciphered again
    // when it fails, so that the received bytes stay as they came.
    const bool deciphered = (header.Len & PacketHeader::EncipheredFlag) != 0 &&
                            CPacketCipher::DecodeBody(packet + HeaderSize, length - HeaderSize, header.BodyKey);
    std::size_t produced = PacketLimits::MaxBodyLength;
    if (!Decompress(packet + HeaderSize, length - HeaderSize, out + HeaderSize, produced))
    {
        if (deciphered)
        {
            (void)CPacketCipher::EncodeBody(packet + HeaderSize, length - HeaderSize, header.BodyKey);
        }
        sink.FreePacket(out);
        return UnwrapError::Decompress;
    }

    PacketHeader decoded = header;
    decoded.Len = static_cast<std::uint16_t>((produced + HeaderSize) | (header.Len & PacketHeader::FlagMask));
    std::memcpy(out, &decoded, HeaderSize);
    sink.DeliverPacket(out, produced + HeaderSize);
    return UnwrapError::None;
}

UnwrapError UnwrapPlain(const char* packet, std::size_t length, const PacketHeader& header,
                        IUnwrapSink& sink)
{
    char* out = sink.AllocatePacket(length, false);
    if (out == nullptr)
    {
        return UnwrapError::Allocate;
    }
    std::memcpy(out, &header, HeaderSize);
    std::memcpy(out + HeaderSize, packet + HeaderSize, length - HeaderSize);
    if ((header.Len & PacketHeader::EncipheredFlag) != 0)
    {
        // An invalid key leaves the body as received; the packet is delivered all the same.
        (void)CPacketCipher::DecodeBody(out + HeaderSize, length - HeaderSize, header.BodyKey);
    }
    sink.DeliverPacket(out, length);
    return UnwrapError::None;
}
} // namespace

UnwrapError UnwrapStream(char* data, std::size_t available, std::size_t& consumed, IUnwrapSink& sink)
{
    consumed = 0;
    while (available - consumed >= HeaderSize)
    {
        char* packet = data + consumed;

        // The header is deciphered into a copy, so that the received bytes of an incomplete or
        // bad packet stay exactly as they came for the next attempt.
        PacketHeader header;
        std::memcpy(&header, packet, HeaderSize);
        CPacketCipher::DecodeHeader(reinterpret_cast<char*>(&header));
        if (header.StartBit != PacketHeader::StartBitValue)
        {
            return UnwrapError::StartBit;
        }

        const std::size_t length = header.Len & PacketHeader::LengthMask;
        if (length < HeaderSize)
        {
            // Such a packet would never advance the stream.
            return UnwrapError::Length;
        }
        if (available - consumed < length)
        {
            return UnwrapError::None;
        }

        const UnwrapError error = (header.Len & PacketHeader::CompressedFlag) != 0
                                      ? UnwrapCompressed(packet, length, header, sink)
                                      : UnwrapPlain(packet, length, header, sink);
        if (error != UnwrapError::None)
        {
            return error;
        }
        consumed += length;
    }
    return UnwrapError::None;
}
} // namespace PacketWrap
