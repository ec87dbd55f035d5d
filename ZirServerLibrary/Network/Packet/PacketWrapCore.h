#pragma once
// Internal to the packet layer and the console's message block: the steps the server and
// console wraps share, without the logging, which differs between the two sides (log file on
// the server, standard error on the console). Any thread.

#include <cstddef>
#include <cstdint>

namespace PacketWrapCore
{
// LZO's documented worst-case output for length input bytes.
std::size_t WorstCase(std::size_t length);

// Compresses length bytes with LZO1X-1. When capacity can hold the worst case the output goes
// straight to dst, otherwise to this thread's scratch area; result points at the output either
// way (valid until the thread's next compression) and resultLength is its size, which may
// exceed capacity. Nothing is written to dst in the scratch case. Fails once the thread's
// compressor memory has been destroyed (a call from a later thread_local destructor).
[[nodiscard]] bool CompressToScratch(const char* source, std::size_t length, char* dst,
                                     std::size_t capacity, const char*& result,
                                     std::size_t& resultLength);

// Writes the header in front of packet and enciphers its bytes 1..11.
void WriteHeader(char* packet, std::uint8_t cmd, std::uint16_t lengthWord, std::uint32_t key,
                 std::uint16_t spare, std::uint16_t error);

// Steps of the crypt wrap after the length checks: draws a key, enciphers the body of
// totalLength - 12 bytes and writes the header. False (nothing changed) when there is no
// process-wide cipher or the key is invalid; key tells which.
[[nodiscard]] bool Encipher(char* packet, std::size_t totalLength, std::uint8_t cmd,
                            std::uint16_t spare, std::uint16_t error, std::uint32_t& key);

// Largest compressed body (exclusive) the compress wraps accept for a capacity: below the
// capacity and small enough for the 14-bit length field.
std::size_t CompressedLimit(std::size_t capacity);
} // namespace PacketWrapCore
