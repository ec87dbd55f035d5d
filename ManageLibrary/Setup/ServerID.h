#pragma once
// Layout of a ServerID, the 32-bit identity of one server of the farm: one byte per name-table
// key (see CServerGroupTable). Pure functions; any thread.
//   bits 0-7 type, bits 8-15 group, bits 16-23 channel, bits 24-31 zone.
// A field holds the low 8 bits of its key, so only keys 0 to 255 are meaningful.

#include <cstdint>
#include <cstdio>

namespace ServerID
{
constexpr unsigned TypeShift = 0;
constexpr unsigned GroupShift = 8;
constexpr unsigned ChannelShift = 16;
constexpr unsigned ZoneShift = 24;

constexpr std::uint32_t Make(std::uint32_t type, std::uint32_t group, std::uint32_t channel, std::uint32_t zone)
{
    return (type & 0xFFu) << TypeShift | (group & 0xFFu) << GroupShift | (channel & 0xFFu) << ChannelShift |
           (zone & 0xFFu) << ZoneShift;
}

constexpr std::uint8_t GetType(std::uint32_t id) { return static_cast<std::uint8_t>(id >> TypeShift); }
constexpr std::uint8_t GetGroup(std::uint32_t id) { return static_cast<std::uint8_t>(id >> GroupShift); }
constexpr std::uint8_t GetChannel(std::uint32_t id) { return static_cast<std::uint8_t>(id >> ChannelShift); }
constexpr std::uint8_t GetZone(std::uint32_t id) { return static_cast<std::uint8_t>(id >> ZoneShift); }

// The id with one field replaced by the low 8 bits of key.
constexpr std::uint32_t SetField(std::uint32_t id, unsigned shift, std::uint32_t key)
{
    return (id & ~(0xFFu << shift)) | (key & 0xFFu) << shift;
}

// The form operators see: "0x%08X".
struct Text
{
    char text[11];
    const char* c_str() const { return text; }
};
inline Text ToText(std::uint32_t id)
{
    Text t{};
    std::snprintf(t.text, sizeof(t.text), "0x%08X", static_cast<unsigned>(id));
    return t;
}
} // namespace ServerID
