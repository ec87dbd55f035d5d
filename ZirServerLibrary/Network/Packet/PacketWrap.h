#pragma once
// Wrapping of outgoing packets on the server side (enciphered or compressed body behind the
// enciphered 12-byte header) and the LZO1X-1 compression both sides use. Every function works
// on caller-owned buffers and may be called from any thread; the compressor's work memory and
// scratch area are per thread, allocated at a thread's first compression and reused after.
// Failures are logged to DefaultLog and reported by a false result.

#include <cstddef>
#include <cstdint>

#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

namespace PacketWrap
{
// Enciphers a packet in place. buffer holds totalLength bytes (12..16383) with the body already
// at offset 12; the body is enciphered with a fresh key and the enciphered header is written
// in front of it. Fails for a length outside 12..16383 (nothing is changed then).
[[nodiscard]] bool WrapCrypt(char* buffer, std::size_t totalLength, std::uint8_t cmd,
                             std::uint16_t spare, std::uint16_t error);

// Compresses the body of source (a packet of sourceLength bytes, 12..16383, body at offset 12;
// its header bytes are ignored) into dst behind an enciphered header. dstSize is the capacity
// of dst on entry and the wrapped length on success; callers give
// PacketLimits::CompressBound(sourceLength). Fails, writing nothing past dst + dstSize, when the
// compressed packet would not fit into dst or into the 14-bit length field.
[[nodiscard]] bool WrapCompress(char* dst, std::size_t& dstSize, const char* source,
                                std::size_t sourceLength, std::uint8_t cmd,
                                std::uint16_t spare, std::uint16_t error);

// The same two wraps straight into the free space [write, end) of a packet buffer that starts
// at begin; on success write advances by the wrapped length, on failure it stays.
// WrapCryptBuffer expects the payload already written at write + 12.
[[nodiscard]] bool WrapCryptBuffer(char* begin, char*& write, char* end, std::size_t totalLength,
                                   std::uint8_t cmd, std::uint16_t spare, std::uint16_t error);
[[nodiscard]] bool WrapCompressBuffer(char* begin, char*& write, char* end, const char* source,
                                      std::size_t sourceLength, std::uint8_t cmd,
                                      std::uint16_t spare, std::uint16_t error);

// LZO1X-1 compression of length bytes into dst. capacity is dst's size on entry and the
// compressed length on success. Never writes beyond dst + capacity: a result that would not
// fit makes it fail.
[[nodiscard]] bool Compress(const char* source, std::size_t length, char* dst,
                            std::size_t& capacity);

// Safe LZO1X decompression: fails instead of reading or writing outside either buffer, and
// for input that is not exactly one complete compressed stream. capacity as for Compress.
[[nodiscard]] bool Decompress(const char* source, std::size_t length, char* dst,
                              std::size_t& capacity);
} // namespace PacketWrap
