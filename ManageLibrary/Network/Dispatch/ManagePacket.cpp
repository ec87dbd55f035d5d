/*
 * Turns command numbers into text and tests whether a packet's own length word agrees with the
 * size its contents claim. Both checks strip the flag bits first and read a field beyond the
 * header only once the length covers it. They keep no state; a mismatch is logged to the caller's
 * log or the default one, while a null packet fails silently.
 */
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include "BaseLibrary/Log/ServerLog.h"

namespace ServerManage
{
// Returns string literals, so the result is never null and needs no freeing; relayed commands 6 to
// 8 have no constant and give "".
const char* CommandName(std::uint8_t command)
{
    switch (command)
    {
    case CMD_RUN_INFO: return "CMD_RUN_INFO";
    case CMD_RUN_PROCESS: return "CMD_RUN_PROCESS";
    case CMD_QUIT_PROCESS: return "CMD_QUIT_PROCESS";
    case CMD_KILL_PROCESS: return "CMD_KILL_PROCESS";
    case CMD_PROCESS_STATUS: return "CMD_PROCESS_STATUS";
    case CMD_PROCESS_INFO: return "CMD_PROCESS_INFO";
    case CMD_SERVER_COMMAND: return "CMD_SERVER_COMMAND";
    case CMD_AUTH_USER: return "CMD_AUTH_USER";
    case CMD_ADD_USER: return "CMD_ADD_USER";
    case CMD_DEL_USER: return "CMD_DEL_USER";
    case CMD_MOD_USER: return "CMD_MOD_USER";
    case CMD_USER_REACTION: return "CMD_USER_REACTION";
    case CMD_REQUEST_PROMOTE: return "CMD_REQUEST_PROMOTE";
    case CMD_MANAGER_INFO: return "CMD_MANAGER_INFO";
    case CMD_USER_LIST: return "CMD_USER_LIST";
    case CMD_USER_LOGIN: return "CMD_USER_LOGIN";
    case CMD_USER_LOGOUT: return "CMD_USER_LOGOUT";
    case CMD_AUDIT_QUERY: return "CMD_AUDIT_QUERY";
    default: return "";
    }
}

bool CheckManagePacketLength(const PacketHeader* packet, CServerLog* log)
{
    if (!packet)
        return false;
    // The top two bits are flags: a length word of 0x4028 means 40 bytes.
    const unsigned size = packet->Len & PacketHeader::LengthMask;
    // The data length is part of the fixed part; a shorter packet does not carry one.
    const unsigned dataLength =
        size >= sizeof(ManagePacket) ? static_cast<const ManagePacket*>(packet)->usDataLen : 0u;
    // The sum is unsigned int, so a large usDataLen cannot wrap round to match: 32 + 65535 stays
    // 65567.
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
    // The count byte sits at offset 12, so this must come before it is read.
    if (size <= sizeof(PacketHeader))
        return false;
    // The count byte is not consulted here, so a pass vouches for no records.
    if (expectedCount <= 0)
        return size == sizeof(UserPacket);
    const unsigned count = static_cast<const UserPacket*>(packet)->cUserInfoNum;
    // Two records need 13 + 144 = 157 bytes.
    if (count == static_cast<unsigned>(expectedCount) &&
        size == UserPacketLength(static_cast<std::size_t>(expectedCount)))
        return true;
    ZIR_LOG_AS(log ? *log : DefaultLog, LOG_ERR, "ServerManage::CheckUserPacketLength",
               "Invalid packet size : userinfo num : %d, packet size : %d", static_cast<int>(count),
               static_cast<int>(size));
    return false;
}
} // namespace ServerManage
