#pragma once
// Stand-ins for castellan's peers that speak the wire protocol with the project's own packet
// code: CWirePeer (connect from a chosen loopback address, send manage and user packets, receive
// and unwrap what arrives), CFakeConsole (an operator console) and CFakeAgent (a machine's
// agent). Header-only, so that ZirTestSupport itself needs no project library: a test using it
// links ZirServerLibrary_Network_Packet and the library holding ManagePacket.h.
// One thread drives one peer; every wait is bounded.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/WireCodec.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace ZirTest
{
// One unwrapped packet as received: header deciphered, body deciphered or decompressed.
struct WirePacket
{
    std::string bytes;

    const PacketHeader& Header() const { return *reinterpret_cast<const PacketHeader*>(bytes.data()); }
    std::uint8_t Cmd() const { return Header().Cmd; }
    std::uint16_t Error() const { return Header().Error; }
    std::size_t Length() const { return Header().Len & PacketHeader::LengthMask; }

    // Manage family.
    const ServerManage::ManagePacket& Manage() const
    {
        return *reinterpret_cast<const ServerManage::ManagePacket*>(bytes.data());
    }
    bool IsManage() const { return bytes.size() >= sizeof(ServerManage::ManagePacket); }
    std::string Data() const
    {
        return IsManage() ? bytes.substr(sizeof(ServerManage::ManagePacket), Manage().usDataLen) : std::string();
    }
    template <class Record>
    std::vector<Record> DataRecords() const
    {
        std::string data = Data();
        std::vector<Record> out(data.size() / sizeof(Record));
        if (!out.empty())
            std::memcpy(out.data(), data.data(), out.size() * sizeof(Record));
        return out;
    }

    // User family.
    std::size_t RecordCount() const
    {
        return bytes.size() >= sizeof(ServerManage::UserPacket) ? static_cast<std::uint8_t>(bytes[12]) : 0;
    }
    std::vector<ServerManage::UserInfo> Records() const
    {
        std::size_t n = RecordCount();
        if (bytes.size() < sizeof(ServerManage::UserPacket) + n * sizeof(ServerManage::UserInfo))
            n = (bytes.size() - std::min(bytes.size(), sizeof(ServerManage::UserPacket))) / sizeof(ServerManage::UserInfo);
        std::vector<ServerManage::UserInfo> out(n);
        if (n)
            std::memcpy(out.data(), bytes.data() + sizeof(ServerManage::UserPacket), n * sizeof(ServerManage::UserInfo));
        return out;
    }
};

inline ServerManage::UserInfo MakeUserInfo(const char* id, const char* password = "", const char* name = "",
                                           std::uint32_t ip = 0, std::uint16_t level = ServerManage::MONITORING,
                                           std::uint16_t promote = ServerManage::PROMOTE_NONE)
{
    ServerManage::UserInfo u{};
    std::strncpy(u.szID, id, sizeof(u.szID) - 1);
    std::memcpy(u.szPassword, password, std::min(std::strlen(password), sizeof(u.szPassword)));
    std::strncpy(u.szFullName, name, sizeof(u.szFullName) - 1);
    u.dwIP = ip;
    u.usAdminLevel = level;
    u.usPromoteState = promote;
    return u;
}

class CWirePeer
{
public:
    CWirePeer() = default;
    virtual ~CWirePeer() = default;
    CWirePeer(const CWirePeer&) = delete;
    CWirePeer& operator=(const CWirePeer&) = delete;

    [[nodiscard]] bool Connect(unsigned short port, const char* localAddress = "127.0.0.1",
                               const char* remoteAddress = "127.0.0.1")
    {
        m_received.clear();
        m_stream.clear();
        m_broken = false;
        return m_socket.Connect(remoteAddress, port, localAddress, 2000);
    }
    void Close() { m_socket.Close(); }
    bool IsOpen() const { return m_socket.IsOpen(); }
    CLoopbackSocket& Socket() { return m_socket; }

    // Wraps with the crypt wrap and sends a manage packet.
    bool SendManage(std::uint8_t cmd, std::uint32_t runId, const void* data = nullptr, std::size_t dataLen = 0,
                    std::uint16_t subCommand = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0,
                    std::uint16_t error = 0)
    {
        std::string packet = BuildManage(cmd, runId, data, dataLen, subCommand, p1, p2, p3);
        if (!PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, error))
            return false;
        return SendRaw(packet);
    }

    // Wraps with the compress wrap and sends a user packet of `count` records.
    bool SendUser(std::uint8_t cmd, const ServerManage::UserInfo* records, std::size_t count, std::uint16_t error = 0)
    {
        return SendUserBody(cmd, BuildUserPacket(records, count), error);
    }
    bool SendUser(std::uint8_t cmd, const ServerManage::UserInfo& record, std::uint16_t error = 0)
    {
        return SendUser(cmd, &record, 1, error);
    }
    // A user packet with an arbitrary body (for malformed requests): source holds the 12 header
    // bytes (ignored) and the body.
    bool SendUserBody(std::uint8_t cmd, const std::string& source, std::uint16_t error = 0)
    {
        std::string wrapped;
        if (!WrapUserPacket(cmd, source, error, &wrapped))
            return false;
        return SendRaw(wrapped);
    }

    virtual bool SendRaw(const std::string& bytes) { return m_socket.SendAll(bytes.data(), bytes.size(), 3000); }

    // The next packet (received earlier or arriving within timeoutMs); false on time-out, close or
    // a broken stream.
    bool Receive(WirePacket& out, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_received.empty())
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count())))
                return false;
        }
        out = std::move(m_received.front());
        m_received.pop_front();
        return true;
    }
    // The next packet with command cmd; packets of other commands before it are dropped.
    bool ReceiveCmd(std::uint8_t cmd, WirePacket& out, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Receive(out, static_cast<int>(left.count())))
                return false;
            if (out.Cmd() == cmd)
                return true;
        }
    }
    // Every packet arriving until nothing came for quietMs (bounded by maxMs in total).
    std::vector<WirePacket> Drain(int quietMs, int maxMs = 10000)
    {
        std::vector<WirePacket> all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        WirePacket p;
        while (std::chrono::steady_clock::now() < deadline && Receive(p, quietMs))
            all.push_back(std::move(p));
        return all;
    }
    // True when castellan closed this connection within timeoutMs.
    bool WaitClosed(int timeoutMs) { return m_socket.WaitClosed(timeoutMs); }
    bool IsBroken() const { return m_broken; }

    static std::string BuildManage(std::uint8_t cmd, std::uint32_t runId, const void* data, std::size_t dataLen,
                                   std::uint16_t subCommand = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                                   std::uint32_t p3 = 0)
    {
        return BuildManagePacket(cmd, runId, data, dataLen, subCommand, p1, p2, p3);
    }

protected:
    // The packet bytes that arrive within timeoutMs (0 on time-out, -1 on close); a peer with
    // another transport (TLS) gives the bytes from inside it.
    virtual int RecvBytes(char* buffer, std::size_t capacity, int timeoutMs)
    {
        return m_socket.RecvSome(buffer, capacity, timeoutMs);
    }

private:
    using CSink = CCollectingSink<WirePacket, std::deque<WirePacket>>;

    bool ReadMore(int timeoutMs)
    {
        if (m_broken)
            return false;
        char buffer[65536];
        int n = RecvBytes(buffer, sizeof(buffer), timeoutMs);
        if (n <= 0)
            return false;
        m_stream.append(buffer, static_cast<std::size_t>(n));
        CSink sink(m_received);
        std::size_t consumed = 0;
        if (PacketWrap::UnwrapStream(m_stream.data(), m_stream.size(), consumed, sink) != PacketWrap::UnwrapError::None)
            m_broken = true;
        m_stream.erase(0, consumed);
        return true;
    }

    CLoopbackSocket m_socket;
    std::string m_stream;
    std::deque<WirePacket> m_received;
    bool m_broken = false;
};

// An operator console.
class CFakeConsole : public CWirePeer
{
public:
    // Sends CMD_AUTH_USER and waits for its answer; the packets that come before the answer
    // (CMD_USER_LOGIN, CMD_MANAGER_INFO, the logged-in list) are kept in *before when given.
    // Returns the answer's error code, or -1 when no answer came.
    int Login(const char* id, const char* password, ServerManage::UserInfo* answer = nullptr,
              std::vector<WirePacket>* before = nullptr, int timeoutMs = 5000)
    {
        ServerManage::UserInfo request = MakeUserInfo(id, password);
        if (!SendUser(ServerManage::CMD_AUTH_USER, request))
            return -1;
        WirePacket p;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Receive(p, static_cast<int>(left.count())))
                return -1;
            if (p.Cmd() == ServerManage::CMD_AUTH_USER)
            {
                auto records = p.Records();
                if (answer && !records.empty())
                    *answer = records[0];
                return p.Error();
            }
            if (before)
                before->push_back(p);
        }
    }
    // Sends a console command (1..9) and waits for castellan's answer to it; other packets that
    // arrive meanwhile are dropped. Returns the answer's error code or -1.
    int Command(std::uint8_t cmd, std::uint32_t runId, const std::string& data = std::string(), int timeoutMs = 5000)
    {
        if (!SendManage(cmd, runId, data.data(), data.size()))
            return -1;
        WirePacket p;
        return ReceiveCmd(cmd, p, timeoutMs) ? p.Error() : -1;
    }
};

// The agent of one machine.
class CFakeAgent : public CWirePeer
{
public:
    bool SendProcessStatus(const std::vector<ServerManage::ProcessStatus>& records)
    {
        return SendManage(ServerManage::CMD_PROCESS_STATUS, 0, records.data(),
                          records.size() * sizeof(ServerManage::ProcessStatus));
    }
    // CMD_PROCESS_INFO of kind `kind` with (server ID, user count) entries.
    bool SendProcessInfo(std::uint32_t runId, std::uint32_t pid, std::uint32_t kind,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries)
    {
        std::string data(sizeof(ServerManage::ProcessInfoData) + entries.size() * 8, '\0');
        ServerManage::ProcessInfoData info{};
        info.dwProcessID = pid;
        info.dwKind = kind;
        info.dwEntryCount = static_cast<std::uint32_t>(entries.size());
        std::memcpy(data.data(), &info, sizeof(info));
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            std::memcpy(data.data() + sizeof(info) + i * 8, &entries[i].first, 4);
            std::memcpy(data.data() + sizeof(info) + i * 8 + 4, &entries[i].second, 4);
        }
        return SendManage(ServerManage::CMD_PROCESS_INFO, runId, data.data(), data.size());
    }
    // Receives a whole run-info transfer (start, records, finish); returns the records and, in
    // *packets, the number of record packets. False when no complete transfer came in time.
    bool ReceiveRunInfos(std::vector<ServerManage::RunInfo>& out, std::vector<std::size_t>* perPacket = nullptr,
                         int timeoutMs = 5000)
    {
        return ReceiveRunInfoTransfer(*this, out, perPacket, timeoutMs);
    }

    static bool ReceiveRunInfoTransfer(CWirePeer& peer, std::vector<ServerManage::RunInfo>& out,
                                       std::vector<std::size_t>* perPacket, int timeoutMs)
    {
        WirePacket p;
        if (!peer.ReceiveCmd(ServerManage::CMD_RUN_INFO, p, timeoutMs) ||
            p.Manage().usSubCommand != ServerManage::RUN_INFO_START)
            return false;
        for (;;)
        {
            if (!peer.Receive(p, timeoutMs) || p.Cmd() != ServerManage::CMD_RUN_INFO)
                return false;
            if (p.Manage().usSubCommand == ServerManage::RUN_INFO_FINISH)
                return true;
            auto records = p.DataRecords<ServerManage::RunInfo>();
            if (perPacket)
                perPacket->push_back(records.size());
            out.insert(out.end(), records.begin(), records.end());
        }
    }
};
} // namespace ZirTest
