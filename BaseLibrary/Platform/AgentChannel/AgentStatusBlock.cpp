/*
 * Turns a Status into one flat block and back. The block has a fixed part with start byte,
 * command, 16-bit total length, process id, flags, kind and entry count, followed by pairs of
 * server id and user count. Numbers are copied in the machine's own byte order, so both ends must
 * share it. Build and Parse use the same offsets and must be changed together.
 */
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"

#include <algorithm>
#include <cstring>

namespace ZirAgentStatus
{
namespace
{
void PutU32(std::string& out, std::size_t offset, std::uint32_t value)
{
    // memcpy works at any alignment; the caller must make sure that four bytes exist at offset.
    std::memcpy(out.data() + offset, &value, sizeof(value));
}

std::uint32_t GetU32(const char* data, std::size_t offset)
{
    std::uint32_t value = 0;
    std::memcpy(&value, data + offset, sizeof(value));
    return value;
}
} // namespace

std::string Build(const Status& status)
{
    const std::size_t count = std::min(status.userCounts.size(), MaxEntries);
    const std::size_t size = FixedSize + count * EntrySize;
    // The zero fill also sets bytes 4 to 11, which nothing below writes.
    std::string out(size, '\0');
    out[0] = static_cast<char>(StartByte);
    out[1] = static_cast<char>(Command);
    const std::uint16_t length = static_cast<std::uint16_t>(size);
    std::memcpy(out.data() + 2, &length, sizeof(length));
    PutU32(out, 12, status.processID);
    PutU32(out, 16, status.connectionFlags);
    PutU32(out, 20, status.hasUserCounts ? KindUserCounts : 0);
    PutU32(out, 24, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
    {
        PutU32(out, FixedSize + i * EntrySize, status.userCounts[i].serverID);
        PutU32(out, FixedSize + i * EntrySize + 4, status.userCounts[i].users);
    }
    return out;
}

bool IsStatusBlock(const char* data, std::size_t length)
{
    return data != nullptr && length >= 2 && static_cast<std::uint8_t>(data[0]) == StartByte &&
           static_cast<std::uint8_t>(data[1]) == Command;
}

bool Parse(const char* data, std::size_t length, Status& out)
{
    if (!IsStatusBlock(data, length) || length < FixedSize)
        return false;
    std::uint16_t declared = 0;
    std::memcpy(&declared, data + 2, sizeof(declared));
    const std::uint32_t count = GetU32(data, 24);
    // The count is bounded before it is multiplied, and the length must then match exactly, so the
    // entry loop stays inside the block and trailing bytes are refused.
    if (declared != length || count > MaxEntries || length != FixedSize + count * EntrySize)
        return false;
    const std::uint32_t kind = GetU32(data, 20);
    if (kind != 0 && kind != KindUserCounts)
        return false;
    // Nothing is written to out before all checks have passed, so a refused block leaves the
    // caller's Status as it was.
    out.processID = GetU32(data, 12);
    out.connectionFlags = GetU32(data, 16);
    out.hasUserCounts = kind == KindUserCounts;
    out.userCounts.clear();
    for (std::uint32_t i = 0; i < count; ++i)
        out.userCounts.push_back({GetU32(data, FixedSize + i * EntrySize), GetU32(data, FixedSize + i * EntrySize + 4)});
    return true;
}
} // namespace ZirAgentStatus
