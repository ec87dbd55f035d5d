#pragma once
// Stand-in for an operator console on loopback: connects to castellan's console port (or any
// test server speaking the management protocol), sends manage and user packets wrapped as the
// console wraps them, and reads, unwraps and keeps what arrives. It has no thread: every read
// happens inside Poll/WaitFor*, called by the test (which may pump the server in between).
// Header-only: a test using it links ManageLibrary_Manage (layouts) and the packet library.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/WireCodec.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace ZirTest
{
// One unwrapped packet as received: header deciphered, body deciphered or decompressed.
struct ReceivedPacket
{
    std::string bytes;

    const PacketHeader& Header() const { return *reinterpret_cast<const PacketHeader*>(bytes.data()); }
    std::uint8_t Command() const { return Header().Cmd; }
    std::uint16_t Error() const { return Header().Error; }
    std::size_t Length() const { return Header().Len & PacketHeader::LengthMask; }
    bool IsCompressed() const { return (Header().Len & PacketHeader::CompressedFlag) != 0; }

    const ServerManage::ManagePacket& Manage() const
    {
        return *reinterpret_cast<const ServerManage::ManagePacket*>(bytes.data());
    }
    const ServerManage::UserPacket& User() const
    {
        return *reinterpret_cast<const ServerManage::UserPacket*>(bytes.data());
    }
    // Records of a user packet (as many as both the count byte and the length allow).
    std::vector<ServerManage::UserInfo> Users() const
    {
        std::vector<ServerManage::UserInfo> out;
        if (bytes.size() < sizeof(ServerManage::UserPacket))
            return out;
        const std::size_t room = (bytes.size() - sizeof(ServerManage::UserPacket)) / sizeof(ServerManage::UserInfo);
        const std::size_t n = std::min<std::size_t>(User().cUserInfoNum, room);
        out.resize(n);
        if (n != 0)
            std::memcpy(out.data(), bytes.data() + sizeof(ServerManage::UserPacket), n * sizeof(ServerManage::UserInfo));
        return out;
    }
    // Data of a manage packet.
    std::string Data() const
    {
        if (bytes.size() < sizeof(ServerManage::ManagePacket))
            return std::string();
        return bytes.substr(sizeof(ServerManage::ManagePacket));
    }
};

class FakeConsole
{
public:
    FakeConsole() = default;
    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;

    // Connects to 127.0.0.1:port from localAddress (null: any, i.e. 127.0.0.1).
    [[nodiscard]] bool Connect(unsigned short port, const char* localAddress = nullptr)
    {
        return m_socket.Connect("127.0.0.1", port, localAddress);
    }
    void Close() { m_socket.Close(); }
    bool IsOpen() const { return m_socket.IsOpen(); }

    // Sends a crypt-wrapped manage packet.
    [[nodiscard]] bool SendManage(std::uint8_t command, std::uint32_t runID, std::uint16_t subCommand = 0,
                                  const std::string& data = std::string(), std::uint16_t error = 0,
                                  std::uint32_t param1 = 0, std::uint32_t param2 = 0, std::uint32_t param3 = 0)
    {
        std::string packet =
            BuildManagePacket(command, runID, data.data(), data.size(), subCommand, param1, param2, param3);
        if (!PacketWrap::WrapCrypt(packet.data(), packet.size(), command, 0, error))
            return false;
        return SendRaw(packet);
    }

    // Sends a compress-wrapped user packet with the records as given (passwords included).
    [[nodiscard]] bool SendUser(std::uint8_t command, const std::vector<ServerManage::UserInfo>& records,
                                std::uint16_t error = 0)
    {
        std::string wrapped;
        if (!WrapUserPacket(command, BuildUserPacket(records.data(), records.size()), error, &wrapped))
            return false;
        return SendRaw(wrapped);
    }

    [[nodiscard]] bool SendRaw(const std::string& bytes) { return m_socket.SendAll(bytes.data(), bytes.size()); }

    // Reads what arrives within timeoutMs (returns after the first chunk, or at the time-out)
    // and unwraps every whole packet. False once the peer closed or the stream was invalid.
    bool Poll(int timeoutMs)
    {
        if (!m_socket.IsOpen() || m_broken)
            return false;
        char chunk[65536];
        const int n = m_socket.RecvSome(chunk, sizeof(chunk), timeoutMs);
        if (n == 0)
        {
            m_peerClosed = true;
            return false;
        }
        if (n < 0)
            return true;
        m_stream.append(chunk, static_cast<std::size_t>(n));
        std::size_t consumed = 0;
        CSink sink(m_packets);
        if (PacketWrap::UnwrapStream(m_stream.data(), m_stream.size(), consumed, sink) != PacketWrap::UnwrapError::None)
            m_broken = true;
        m_stream.erase(0, consumed);
        return !m_broken;
    }

    // Polls until at least `count` packets are kept, calling pump (may be empty) between reads.
    bool WaitForPackets(std::size_t count, int timeoutMs = 3000, const std::function<void()>& pump = {})
    {
        return WaitUntil([&] { return m_packets.size() >= count; }, timeoutMs, pump);
    }
    // Polls until pred holds; false at the time-out or when the connection ended first.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 3000, const std::function<void()>& pump = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            if (pump)
                pump();
            if (!Poll(pump ? 5 : 50) && !pred())
                return false;
        }
        return true;
    }
    // Keeps polling (and pumping) for quietMs; for tests that expect nothing more to arrive.
    void Settle(int quietMs, const std::function<void()>& pump = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (pump)
                pump();
            if (!Poll(5) && !pump)
                break;
        }
    }

    const std::vector<ReceivedPacket>& Packets() const { return m_packets; }
    // The packets kept so far, which are forgotten.
    std::vector<ReceivedPacket> Take()
    {
        std::vector<ReceivedPacket> out;
        out.swap(m_packets);
        return out;
    }
    bool PeerClosed() const { return m_peerClosed; }
    bool StreamBroken() const { return m_broken; }
    // Every byte of every kept packet, for "this never appears" checks.
    std::string AllBytes() const
    {
        std::string all;
        for (const ReceivedPacket& p : m_packets)
            all += p.bytes;
        return all;
    }

private:
    using CSink = CCollectingSink<ReceivedPacket, std::vector<ReceivedPacket>>;

    CLoopbackSocket m_socket;
    std::string m_stream;                 // received bytes not yet unwrapped
    std::vector<ReceivedPacket> m_packets;
    bool m_peerClosed = false;
    bool m_broken = false;
};
} // namespace ZirTest
