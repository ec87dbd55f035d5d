/*
 * Builds management packets in factory buffers, wraps them and hands them to one session or to the
 * logged-in consoles. A manage packet is filled and encrypted within a single buffer, while a user
 * packet is assembled in one buffer and compressed into a second. Both user-packet senders share
 * the same wrapping helper, so the record limit and the password clearing apply to either route.
 * Buffers are held by CBufferPtr, so an early return gives them back.
 */
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"

#include <cstring>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace ServerManage
{
namespace
{
// Builds the user packet in a source buffer, clears its passwords and compress-wraps it into a
// destination buffer, which is returned holding the wrapped packet (empty on failure; nothing is
// left allocated then).
CBufferPtr WrapUserPacket(CBufferFactory& factory, const UserInfo* records, std::size_t count,
                        std::uint8_t command, std::uint16_t error)
{
    // Null records are fine with a count of 0, which yields a bare 13-byte packet. The upper limit
    // also keeps the count within its single byte.
    if (count > USER_PACKET_MAX_RECORDS || (count != 0 && !records))
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "ServerManage::SendUserPacket",
                   "Cmd:0x%02x Invalid userinfo num : %zu", command, count);
        return nullptr;
    }
    const std::size_t sourceLength = UserPacketLength(count);
    CBufferPtr source(factory.Create(sourceLength));
    CBufferPtr wrapped(factory.Create(PacketLimits::CompressBound(sourceLength)));
    if (!source || !wrapped)
        return nullptr;

    auto* packet = reinterpret_cast<UserPacket*>(source->wr_ptr());
    std::memset(packet, 0, sizeof(UserPacket));
    packet->cUserInfoNum = static_cast<std::uint8_t>(count);
    UserInfo* out = packet->Records();
    if (count != 0)
        std::memcpy(out, records, count * sizeof(UserInfo));
    // Clears the copy, not the caller's records, and must run before the wrap reads the source.
    for (std::size_t i = 0; i < count; ++i)
        std::memset(out[i].szPassword, 0, sizeof(out[i].szPassword));

    // Goes in as the room available and comes back as the wrapped size, which then moves the write
    // pointer.
    std::size_t wrappedLength = wrapped->remain();
    const bool ok = PacketWrap::WrapCompress(wrapped->wr_ptr(), wrappedLength, source->rd_ptr(), sourceLength,
                                             command, 0, error);
    // Names, login IDs and addresses are still in the source, so it is wiped before its release,
    // and ahead of the result test so that a failed wrap is covered too.
    std::memset(source->rd_ptr(), 0, sourceLength);
    source.reset();
    if (!ok)
        return nullptr;
    // Without this step the buffer would count as empty, and the broadcast's length() would miss
    // the packet.
    wrapped->wr_ptr(wrappedLength);
    return wrapped;
}
} // namespace

bool SendManagePacket(CSession& session, std::uint8_t command, std::uint32_t param1, std::uint32_t param2,
                      std::uint32_t param3, std::uint32_t runID, std::uint16_t dataLength,
                      std::uint16_t subCommand, const void* data, std::uint16_t error)
{
    // Must precede the size test and the total, so that usDataLen matches the bytes really sent,
    // as CheckManagePacketLength demands.
    if (!data)
        dataLength = 0;
    // 32 + 16351 = 16383, the largest total the 14-bit length can express.
    if (dataLength > MANAGE_DATA_MAX)
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "ServerManage::SendManagePacket", "Cmd:0x%02x Invalid data length : %u",
                   command, static_cast<unsigned>(dataLength));
        return false;
    }
    const std::size_t totalLength = sizeof(ManagePacket) + dataLength;
    CBufferPtr buffer(session.GetPolicy().GetBufferFactory().Create(totalLength));
    if (!buffer)
        return false;

    auto* packet = reinterpret_cast<ManagePacket*>(buffer->wr_ptr());
    std::memset(packet, 0, sizeof(ManagePacket));
    packet->dwParam1 = param1;
    packet->dwParam2 = param2;
    packet->dwParam3 = param3;
    packet->dwRunID = runID;
    packet->usSubCommand = subCommand;
    packet->usDataLen = dataLength;
    if (dataLength != 0)
        std::memcpy(packet->Data(), data, dataLength);

    // The wrap works in place, so every field and the data must be written by now.
    if (!PacketWrap::WrapCrypt(buffer->wr_ptr(), totalLength, command, 0, error))
        return false;
    buffer->wr_ptr(totalLength);
    return session.SendPending(buffer);
}

bool SendUserPacket(CBufferFactory& factory, CSession* target, const UserInfo* records, std::size_t count,
                    std::uint8_t command, std::uint16_t error)
{
    // The session's own factory is not used here; the caller's factory serves both routes.
    if (!target)
        return BroadcastUserPacket(CToolUserManager::GetInstance(), factory, records, count, command, error);
    CBufferPtr wrapped = WrapUserPacket(factory, records, count, command, error);
    if (!wrapped)
        return false;
    return target->SendPending(wrapped);
}

bool BroadcastUserPacket(CToolUserManager& manager, CBufferFactory& factory, const UserInfo* records,
                         std::size_t count, std::uint8_t command, std::uint16_t error)
{
    const CBufferPtr wrapped = WrapUserPacket(factory, records, count, command, error);
    if (!wrapped)
        return false;
    // One wrapped copy serves all consoles and is released on return. The result does not tell how
    // many consoles were reached.
    manager.SendToAllTools(wrapped->rd_ptr(), wrapped->length(), command);
    return true;
}
} // namespace ServerManage
