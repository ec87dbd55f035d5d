/*
 * Builds management packets in blocks taken from the session, wraps them and queues them. A manage
 * packet is written and encrypted in one block, while a user packet is built in a source block and
 * compressed into a second. Each block taken must end in either SendPending or FreeBlock, on
 * failing paths as well.
 */
#include "Steward/Core/ConsolePacketSend.h"

#include <cstring>

#include "ClientNet/NetworkMsgBlock.h"
#include "ClientNet/Session.h"

namespace ServerManage
{
bool SendManagePacket(ClientNet::CSession& session, std::uint8_t command, std::uint32_t param1, std::uint32_t param2,
                      std::uint32_t param3, std::uint32_t runID, std::uint16_t dataLength, std::uint16_t subCommand,
                      const void* data, std::uint16_t error)
{
    if (data == nullptr)
        dataLength = 0;
    if (dataLength > MANAGE_DATA_MAX)
        return false;
    const std::size_t total = sizeof(ManagePacket) + dataLength;
    CNetworkMsgBlock* block = session.AllocSendBlock(total);
    if (block == nullptr)
        return false;
    // Filled as a zeroed local and copied in, so fields not set here go out as zero and the block
    // needs no particular alignment.
    ManagePacket fixed{};
    fixed.dwParam1 = param1;
    fixed.dwParam2 = param2;
    fixed.dwParam3 = param3;
    fixed.dwRunID = runID;
    fixed.usSubCommand = subCommand;
    fixed.usDataLen = dataLength;
    std::memcpy(block->WritePtr(), &fixed, sizeof(fixed));
    if (dataLength != 0)
        std::memcpy(block->WritePtr() + sizeof(fixed), data, dataLength);
    if (!block->WrapCrypt(total, command, 0, error))
    {
        session.FreeBlock(block);
        return false;
    }
    session.SendPending(block);
    return true;
}

bool SendUserPacket(ClientNet::CSession& session, const UserInfo* records, std::size_t count, std::uint8_t command,
                    std::uint16_t error)
{
    if (count > USER_PACKET_MAX_RECORDS || (count != 0 && records == nullptr))
        return false;
    const std::size_t length = UserPacketLength(count);
    CNetworkMsgBlock* source = session.AllocSendBlock(length);
    // Compression can make data longer, so this block is sized for the worst case rather than for
    // length.
    CNetworkMsgBlock* wrapped = session.AllocSendBlock(PacketLimits::CompressBound(length));
    if (source == nullptr || wrapped == nullptr)
    {
        session.FreeBlock(source);
        session.FreeBlock(wrapped);
        return false;
    }
    char* packet = source->WritePtr();
    std::memset(packet, 0, sizeof(UserPacket));
    // The record count is the byte right after the header; the limit of 227 checked above fits its
    // eight bits, even where char is signed.
    packet[sizeof(PacketHeader)] = static_cast<char>(count);
    if (count != 0)
        std::memcpy(packet + sizeof(UserPacket), records, count * sizeof(UserInfo));
    const bool ok = wrapped->WrapCompress(packet, length, command, 0, error);
    // Must stay between the wrap, which still reads these bytes, and FreeBlock, after which the
    // block is no longer ours.
    std::memset(packet, 0, length); // a login's password does not linger in the pool
    session.FreeBlock(source);
    if (!ok)
    {
        session.FreeBlock(wrapped);
        return false;
    }
    session.SendPending(wrapped);
    return true;
}
} // namespace ServerManage
