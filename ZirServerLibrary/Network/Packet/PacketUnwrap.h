#pragma once
// Cutting and unwrapping whole packets out of a received byte stream: the one procedure behind
// the server's dispatch base and the console's receive loop. The caller supplies the storage of
// each packet through an IUnwrapSink and receives the packets through it, in stream order.
// Reentrant: any thread may run it on a stream that it alone owns at the time.

#include <cstddef>
#include <cstdint>

namespace PacketWrap
{
enum class UnwrapError
{
    None = 0,        // stopped because the next packet is not complete yet
    StartBit = 1,    // first byte of a header is not 0xFF
    Allocate = 2,    // the sink gave no storage for a packet
    Decompress = 3,  // a compressed body did not decompress into 16371 bytes
    Length = 4,      // a header declares a total length below 12
};

// Storage and hand-over for unwrapped packets. At most one packet is outstanding at a time:
// every AllocatePacket that succeeds is followed by exactly one DeliverPacket or FreePacket of
// that pointer before the next AllocatePacket, so a sink may keep the current buffer object in
// a member.
class IUnwrapSink
{
public:
    virtual ~IUnwrapSink() = default;
    // Storage of at least size bytes: 16383 when compressed (the storage receives the
    // decompressed packet), else the packet's length. Null is an allocation error.
    virtual char* AllocatePacket(std::size_t size, bool compressed) = 0;
    // The packet is complete in packet[0, length): header deciphered (flag bits of the length
    // word still set as it travelled, length bits = length), body deciphered or decompressed.
    // Ownership passes to the sink's side (append it at the tail of the receive queue).
    virtual void DeliverPacket(char* packet, std::size_t length) = 0;
    // Gives back an allocated packet that is not delivered (decompression failed).
    virtual void FreePacket(char* packet) = 0;
};

// Unwraps packets from data[0, available) while whole packets are there and hands each to the
// sink. consumed is set to the number of bytes of the packets delivered; bytes from there on are
// left exactly as received (headers of an incomplete or bad packet are enciphered again), so a
// later call with more data resumes. The bytes of delivered packets may be changed. Returns None when it stopped to wait for more data, or the
// error that ended the stream; packets delivered before an error stay delivered, and the caller
// decides whether to keep them. An error repeats on the same bytes, except an allocation error.
[[nodiscard]] UnwrapError UnwrapStream(char* data, std::size_t available, std::size_t& consumed,
                                       IUnwrapSink& sink);
} // namespace PacketWrap
