#pragma once
// Internal to the packet layer: the compressor step shared by the server and console compress
// wraps, which need the compressed size even when the result does not fit. Any thread.

#include <cstddef>

namespace PacketCompress
{
// LZO's documented worst-case output for length input bytes.
std::size_t WorstCase(std::size_t length);

// Compresses length bytes with LZO1X-1. When capacity can hold the worst case the output goes
// straight to dst, otherwise to this thread's scratch area; result points at the output either
// way (valid until the thread's next compression) and resultLength is its size, which may exceed
// capacity. Nothing is written to dst in the scratch case.
[[nodiscard]] bool CompressToScratch(const char* source, std::size_t length, char* dst,
                                     std::size_t capacity, const char*& result,
                                     std::size_t& resultLength);
} // namespace PacketCompress
