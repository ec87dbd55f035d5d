#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include "BaseLibrary/Log/ServerLog.h"

namespace ServerManage
{
bool CheckManagePacketLength(const PacketHeader* packet, CServerLog* log)
{
    if (!packet)
        return false;
    const unsigned size = packet->Len & PacketHeader::LengthMask;
    // The data length is part of the fixed part; a shorter packet does not carry one.
    const unsigned dataLength =
        size >= sizeof(ManagePacket) ? static_cast<const ManagePacket*>(packet)->usDataLen : 0u;
    if (size >= sizeof(ManagePacket) && size == sizeof(ManagePacket) + dataLength)
        return true;
    ZIR_LOG_AS(log ? *log : DefaultLog, LOG_ERR, "ServerManage::CheckManagePacketLength",
               "Invalid packet size : DataLen : %d, Packet size : %d", static_cast<int>(dataLength),
               static_cast<int>(size));
    return false;
}

bool CheckUserPacketLength(const PacketHeader* packet, int expectedCount, CServerLog* log)
{
    if (!packet)
        return false;
    const unsigned size = packet->Len & PacketHeader::LengthMask;
    if (size <= sizeof(PacketHeader))
        return false;
    if (expectedCount <= 0)
        return size == sizeof(UserPacket);
    const unsigned count = static_cast<const UserPacket*>(packet)->cUserInfoNum;
    if (count == static_cast<unsigned>(expectedCount) &&
        size == UserPacketLength(static_cast<std::size_t>(expectedCount)))
        return true;
    ZIR_LOG_AS(log ? *log : DefaultLog, LOG_ERR, "ServerManage::CheckUserPacketLength",
               "Invalid packet size : userinfo num : %d, packet size : %d", static_cast<int>(count),
               static_cast<int>(size));
    return false;
}
} // namespace ServerManage
