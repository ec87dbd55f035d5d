#pragma once
// A block of our own that a server may send its local agent beside the framework's process
// report, on the same channel: the state of its connections to the other servers and the user
// counts it serves. Same header format as the process report (start byte 0xFF, command 0x31,
// length word without flag bits), unenciphered. All integers little-endian.
//
//   0   12      header (0xFF, 0x31, length, eight zero bytes)
//   12  4       process id of the sender
//   16  4       connection flags, as the console evaluates them per server type
//   20  4       kind: 1 = user counts follow (0 = none)
//   24  4       entry count n (at most MaxEntries)
//   28  8 x n   entries: server ID, user count
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZirAgentStatus
{
inline constexpr std::uint8_t StartByte = 0xFF;
inline constexpr std::uint8_t Command = 0x31;
inline constexpr std::size_t FixedSize = 28;
inline constexpr std::size_t EntrySize = 8;
inline constexpr std::size_t MaxEntries = 64;
inline constexpr std::uint32_t KindUserCounts = 1;

struct UserCount
{
    std::uint32_t serverID = 0;
    std::uint32_t users = 0;
    bool operator==(const UserCount&) const = default;
};

struct Status
{
    std::uint32_t processID = 0;
    std::uint32_t connectionFlags = 0;
    bool hasUserCounts = false;
    std::vector<UserCount> userCounts;   // at most MaxEntries
    bool operator==(const Status&) const = default;
};

// The block's bytes; entries beyond MaxEntries are left out.
std::string Build(const Status& status);

// True when data[0, length) is a well-formed block (start byte, command, length word equal to
// length, entry count that fills the block exactly, at most MaxEntries entries); fills out then.
[[nodiscard]] bool Parse(const char* data, std::size_t length, Status& out);

// True when the block has this block's start byte and command (whatever its length).
bool IsStatusBlock(const char* data, std::size_t length);
} // namespace ZirAgentStatus
