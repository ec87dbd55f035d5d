#pragma once
// The wire pieces that the stand-in consoles and agents share: building manage and user packets,
// compress-wrapping a user packet, and a sink that keeps every packet unwrapped from a stream.
// Header-only: a test using it links ZirServerLibrary_Network_Packet and the library holding
// ManagePacket.h. Stateless functions: any thread; one sink per reading thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace ZirTest
{
// A manage packet, still to be wrapped: header room, the fields as given, then the data.
inline std::string BuildManagePacket(std::uint8_t cmd, std::uint32_t runId, const void* data, std::size_t dataLen,
                                     std::uint16_t subCommand = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                                     std::uint32_t p3 = 0)
{
    std::string packet(sizeof(ServerManage::ManagePacket) + dataLen, '\0');
    auto* m = reinterpret_cast<ServerManage::ManagePacket*>(packet.data());
    m->Cmd = cmd;
    m->dwParam1 = p1;
    m->dwParam2 = p2;
    m->dwParam3 = p3;
    m->dwRunID = runId;
    m->usSubCommand = subCommand;
    m->usDataLen = static_cast<std::uint16_t>(dataLen);
    if (dataLen)
        std::memcpy(packet.data() + sizeof(ServerManage::ManagePacket), data, dataLen);
    return packet;
}

// A user packet of `count` records as given (passwords included), still to be wrapped.
inline std::string BuildUserPacket(const ServerManage::UserInfo* records, std::size_t count)
{
    std::string source(sizeof(ServerManage::UserPacket) + count * sizeof(ServerManage::UserInfo), '\0');
    reinterpret_cast<ServerManage::UserPacket*>(source.data())->cUserInfoNum = static_cast<std::uint8_t>(count);
    if (count)
        std::memcpy(source.data() + sizeof(ServerManage::UserPacket), records, count * sizeof(ServerManage::UserInfo));
    return source;
}

// Compress-wraps source (12 header bytes, ignored, and the body) into *wrapped.
[[nodiscard]] inline bool WrapUserPacket(std::uint8_t cmd, const std::string& source, std::uint16_t error,
                                         std::string* wrapped)
{
    wrapped->assign(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped->size();
    if (!PacketWrap::WrapCompress(wrapped->data(), size, source.data(), source.size(), cmd, 0, error))
        return false;
    wrapped->resize(size);
    return true;
}

// Keeps every unwrapped packet as a Packet{bytes} at the end of out (a vector or a deque).
template <class Packet, class Container>
class CCollectingSink : public PacketWrap::IUnwrapSink
{
public:
    explicit CCollectingSink(Container& out) : m_out(out) {}
    char* AllocatePacket(std::size_t size, bool /*compressed*/) override
    {
        m_current.assign(size, '\0');
        return m_current.data();
    }
    void DeliverPacket(char* /*packet*/, std::size_t length) override
    {
        m_current.resize(length);
        m_out.push_back(Packet{std::move(m_current)});
        m_current.clear();
    }
    void FreePacket(char* /*packet*/) override { m_current.clear(); }

private:
    Container& m_out;
    std::string m_current;
};
} // namespace ZirTest
