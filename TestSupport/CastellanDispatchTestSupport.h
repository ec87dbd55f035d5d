#pragma once
// castellan's console and agent dispatches fed in the test's own thread: a castellan context
// over a management database of its own in a temporary directory (own account manager, run-info
// table, packet statistics, server-group file), and peers that are sessions without a socket of
// the context's policies. A peer's bytes go into its dispatch as a receive would hand them on,
// the dispatch's passes run at once, and what castellan sends the peer is collected, unwrapped.
// Nothing process-wide is changed. Header-only: a test using it links
// ManageLibrary_Network_Dispatch_Castellan and ZirServerLibrary_Network_Packet. One test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatchFactory.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/TempCastellanDB.h"
#include "TestSupport/WirePeer.h"

namespace ZirTest
{
// A castellan context with its console and agent policies, over a database of its own.
class CTestCastellan
{
public:
    explicit CTestCastellan(const CCastellanSettings& settings = {})
        : m_context(CCastellanContext::Parts{m_db.DB(), m_users, nullptr, m_packets}, WithFile(settings)),
          m_consolePolicy(CreateCastellanPolicy<CStewardServerDispatch>(m_context)),
          m_agentPolicy(CreateCastellanPolicy<CCastellanDispatch>(m_context))
    {
        EXPECT_NE(m_consolePolicy, nullptr);
        EXPECT_NE(m_agentPolicy, nullptr);
        // Failed logins answered at once unless a test wants the throttle.
        CLoginThrottle::Settings unthrottled;
        unthrottled.freeFailures = 1000;
        m_users.GetThrottle().SetSettings(unthrottled);
    }
    ~CTestCastellan()
    {
        m_sessions.CloseAll(0);
        m_sessions.DestroyRemaining();
        m_consolePolicy->Release();
        m_agentPolicy->Release();
    }
    CTestCastellan(const CTestCastellan&) = delete;
    CTestCastellan& operator=(const CTestCastellan&) = delete;

    CCastellanContext& Context() { return m_context; }
    CToolUserManager& Users() { return m_users; }
    CSQLite& SQLite() { return m_db.SQLite(); }
    CSessionMgr& Sessions() { return m_sessions; }
    CSessionPolicy* ConsolePolicy() { return m_consolePolicy; }
    CSessionPolicy* AgentPolicy() { return m_agentPolicy; }

    // An account stored as another tool writes it: clear-text password (checked at no cost).
    void AddAccount(const char* id, const char* password, std::uint16_t level, const char* address = "127.0.0.1",
                    const char* name = nullptr)
    {
        CSQLite::Dataset ds(SQLite(), "INSERT INTO TblStewardUser (ID, PASS, NAME, IP, LEVEL) VALUES (?, ?, ?, ?, ?)");
        ASSERT_TRUE(ds.Compile());
        ASSERT_TRUE(ds.BindText(1, id) && ds.BindText(2, password) && ds.BindText(3, name ? name : id) &&
                    ds.BindText(4, address) && ds.BindInt(5, level));
        ASSERT_TRUE(ds.Execute()) << id;
    }
    void AddMachine(const char* dotted, const char* name = "Machine")
    {
        const int ip = static_cast<int>(AddressValue(dotted));
        ASSERT_TRUE(SQLite().ExecuteBound("INSERT OR IGNORE INTO TblServerInfo (IP, ServerName) VALUES (?, ?)", {ip},
                                          {name}));
    }
    // A run info with its own path and option rows, on a machine added before. Read by the
    // run-info table at its first use (or ReloadRunInfos).
    void AddRunInfo(int runId, const char* dotted, const char* path = "/opt/zir/bin/ZIRGAMESERVER",
                    const char* option = "-zone 1")
    {
        const int ip = static_cast<int>(AddressValue(dotted));
        CSQLite& db = SQLite();
        ASSERT_TRUE(db.ExecuteBound("INSERT INTO TblRunPath (PathID, RunPath) VALUES (?, ?)", {runId}, {path}));
        ASSERT_TRUE(db.ExecuteBound("INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (?, ?)", {runId}, {option}));
        ASSERT_TRUE(db.ExecuteBound("INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, ?, ?, ?)",
                                    {runId, runId, runId, ip}, {}));
    }

    // The end of a pulse as castellan's process thread runs it: the relays to the consoles.
    void EndPulse() { m_context.consoles.Flush(); }

    // The audit records written so far (the trail flushed first), oldest first.
    std::vector<AuditRecord> Audit()
    {
        CAuditTrail& trail = m_context.Trail();
        EXPECT_TRUE(trail.Flush());
        std::vector<AuditRecord> records;
        CAuditStore store(SQLite());
        EXPECT_TRUE(store.List(AuditFilter{}, records));
        return records;
    }

private:
    CCastellanSettings WithFile(CCastellanSettings settings) const
    {
        if (settings.serverGroupFile == CUserStatistics::DefaultFilePath)
            settings.serverGroupFile = m_db.Dir().File("ZirSetupServerGroup.ini");
        return settings;
    }

    TempCastellanDB m_db;
    CToolUserManager m_users{m_db.DB()};
    CPacketStatistics m_packets;
    CCastellanContext m_context;
    CSessionMgr m_sessions;
    CSessionPolicy* m_consolePolicy;
    CSessionPolicy* m_agentPolicy;
};

// One console or agent of a CTestCastellan: a session without a socket whose dispatch hears
// what the peer sends and whose sends are kept, unwrapped, until taken.
class CInProcessPeer : public CSendSink
{
public:
    // Connected as the engine connects an accepted session: Accepted, then Connected.
    CInProcessPeer(CTestCastellan& castellan, CSessionPolicy* policy, const char* address)
        : m_castellan(castellan), m_session(castellan.Sessions().CreateSession(policy))
    {
        EXPECT_TRUE(m_session && m_session->GetDispatch());
        m_session->SetSocket(nullptr, CINETAddr(AddressValue(address), 40000),
                             CINETAddr(AddressValue("127.0.0.1"), 10118));
        m_session->SetSendSink(this);
        Dispatch().Accepted();
        Dispatch().Connected();
    }
    ~CInProcessPeer() override
    {
        Disconnect();
        m_castellan.Sessions().Delete(m_session);
    }
    CInProcessPeer(const CInProcessPeer&) = delete;
    CInProcessPeer& operator=(const CInProcessPeer&) = delete;

    CZirServerDispatch& Dispatch() { return *static_cast<CZirServerDispatch*>(m_session->GetDispatch()); }
    CSession& Session() { return *m_session; }
    // The peer went: the dispatch hears of it once, as at a pass after the close.
    void Disconnect()
    {
        if (m_disconnected)
            return;
        m_disconnected = true;
        Dispatch().PeerClosed();
        m_session->CloseSession();
        Dispatch().Disconnected();
    }
    // Whether castellan closed (or was told to close) this connection.
    bool IsClosed() const { return !m_session->IsConnected(); }

    // Bytes as a receive hands them on, then passes until no packet or login of this peer waits
    // (a login's check runs on the login workers: bounded wait). False when the stream was
    // refused.
    bool Feed(std::string bytes)
    {
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        if (!Dispatch().ParseData(bytes.data(), length))
            return false;
        Pass();
        return true;
    }
    // One process-thread pass of this dispatch, repeated while a login of it is being checked.
    void Pass()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;)
        {
            (void)Dispatch().Dispatch();
            const bool waiting = m_castellan.Users().HasPendingLogin(&Dispatch()) || Dispatch().GetPendingCount() != 0;
            if (!waiting || std::chrono::steady_clock::now() > deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool SendManage(std::uint8_t cmd, std::uint32_t runId, const std::string& data = std::string(),
                    std::uint16_t subCommand = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0,
                    std::uint16_t error = 0)
    {
        std::string packet = BuildManagePacket(cmd, runId, data.data(), data.size(), subCommand, p1, p2, p3);
        return PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, error) && Feed(packet);
    }
    bool SendUser(std::uint8_t cmd, const ServerManage::UserInfo* records, std::size_t count)
    {
        return SendUserBody(cmd, BuildUserPacket(records, count));
    }
    bool SendUser(std::uint8_t cmd, const ServerManage::UserInfo& record) { return SendUser(cmd, &record, 1); }
    bool SendUserBody(std::uint8_t cmd, const std::string& source)
    {
        std::string wrapped;
        return WrapUserPacket(cmd, source, 0, &wrapped) && Feed(wrapped);
    }
    bool SendProcessStatus(const std::vector<ServerManage::ProcessStatus>& records)
    {
        return SendManage(ServerManage::CMD_PROCESS_STATUS, 0,
                          std::string(reinterpret_cast<const char*>(records.data()),
                                      records.size() * sizeof(ServerManage::ProcessStatus)));
    }
    // A CMD_PROCESS_INFO of `kind` with (server ID, users) entries.
    bool SendProcessInfo(std::uint32_t runId, std::uint32_t kind,
                         std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries)
    {
        ServerManage::ProcessInfoData info{};
        info.dwKind = kind;
        info.dwEntryCount = static_cast<std::uint32_t>(entries.size());
        std::string data(reinterpret_cast<const char*>(&info), sizeof(info));
        for (const auto& [server, users] : entries)
        {
            const ServerManage::UserCountEntry entry{server, users};
            data.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
        }
        return SendManage(ServerManage::CMD_PROCESS_INFO, runId, data);
    }

    // Logs in; the CMD_AUTH_USER answer's code (-1: none), its record into *answer. Whatever
    // came before the answer is taken with it.
    int Login(const char* id, const char* password, ServerManage::UserInfo* answer = nullptr)
    {
        if (!SendUser(ServerManage::CMD_AUTH_USER, MakeUserInfo(id, password)))
            return -1;
        for (const WirePacket& p : Take())
            if (p.Cmd() == ServerManage::CMD_AUTH_USER)
            {
                if (answer && !p.Records().empty())
                    *answer = p.Records()[0];
                return p.Error();
            }
        return -1;
    }
    // A relayed server command; the code of its answer (-1: none).
    int Command(std::uint8_t cmd, std::uint32_t runId, const std::string& data = std::string())
    {
        if (!SendManage(cmd, runId, data))
            return -1;
        for (const WirePacket& p : Take())
            if (p.Cmd() == cmd)
                return p.Error();
        return -1;
    }

    // Everything castellan sent this peer since the last Take, in order.
    std::vector<WirePacket> Take()
    {
        std::deque<WirePacket> packets;
        CCollectingSink<WirePacket, std::deque<WirePacket>> sink(packets);
        std::size_t consumed = 0;
        EXPECT_EQ(PacketWrap::UnwrapStream(m_stream.data(), m_stream.size(), consumed, sink),
                  PacketWrap::UnwrapError::None);
        m_stream.erase(0, consumed);
        return std::vector<WirePacket>(packets.begin(), packets.end());
    }
    // The commands of what Take gives.
    std::vector<int> TakeCommands()
    {
        std::vector<int> commands;
        for (const WirePacket& p : Take())
            commands.push_back(p.Cmd());
        return commands;
    }

    void Take(CSession&, CBuffer* buffer) override
    {
        m_stream.append(buffer->rd_ptr(), buffer->length());
        buffer->Release();
    }

private:
    CTestCastellan& m_castellan;
    CSession* m_session;
    std::string m_stream;
    bool m_disconnected = false;
};

inline std::unique_ptr<CInProcessPeer> Console(CTestCastellan& castellan, const char* address = "127.0.0.1")
{
    return std::make_unique<CInProcessPeer>(castellan, castellan.ConsolePolicy(), address);
}
inline std::unique_ptr<CInProcessPeer> Agent(CTestCastellan& castellan, const char* address)
{
    return std::make_unique<CInProcessPeer>(castellan, castellan.AgentPolicy(), address);
}
} // namespace ZirTest
