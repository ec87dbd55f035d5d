// Arbitrary packets through the length checks every handler relies on before it reads a record:
// a check that passes must mean the records it vouches for lie within the packet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DefaultLog.SetKindMask(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ServerManage;
    if (size < 2 + sizeof(PacketHeader) || size - 2 > PacketHeader::LengthMask)
        return 0;
    // First byte: the record count asked for; second: the flag bits of the length word. The
    // packet is exactly as long as its length word says, as the unwrap hands it on.
    const int expected = static_cast<signed char>(data[0]);
    std::vector<std::uint8_t> bytes(data + 2, data + size);
    PacketHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    header.Len = static_cast<std::uint16_t>((bytes.size() & PacketHeader::LengthMask) | ((data[1] & 0xC0) << 8));
    std::memcpy(bytes.data(), &header, sizeof(header));
    const auto* packet = reinterpret_cast<const PacketHeader*>(bytes.data());
    if (CheckManagePacketLength(packet))
    {
        const auto* manage = reinterpret_cast<const ManagePacket*>(packet);
        Check(bytes.size() >= sizeof(ManagePacket) && sizeof(ManagePacket) + manage->usDataLen == bytes.size());
    }
    // With a count of 0 or less the check vouches only for an empty request (no record is read).
    if (expected > 0 && CheckUserPacketLength(packet, expected))
    {
        const auto* user = reinterpret_cast<const UserPacket*>(packet);
        Check(bytes.size() >= sizeof(UserPacket));
        Check(sizeof(UserPacket) + static_cast<std::size_t>(user->cUserInfoNum) * sizeof(UserInfo) <= bytes.size());
    }
    return 0;
}
