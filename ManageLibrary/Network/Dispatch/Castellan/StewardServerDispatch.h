#pragma once
// Dispatch of one operator console connection (castellan's console port). It logs the operator
// in, answers account and manager-rights requests, and relays the operator's server commands to
// the agent of the machine that runs the addressed process (IAgentCommands). What an operator
// may do depends on the account's level and on who holds manager rights (CToolUserManager). All
// it works with comes from the castellan context it is made with.
// Made and deleted by the console policy's dispatch factory; every operation below runs on the
// process thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ManageLibrary/Network/Dispatch/Castellan/AuditQuery.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

class CBuffer;
class CToolUserManager;
class CCastellanContext;

class CStewardServerDispatch : public CZirServerDispatch
{
public:
    // The context must outlive the dispatch.
    CStewardServerDispatch(CSession& session, CCastellanContext& context);
    ~CStewardServerDispatch() override;

    void Connected() override;
    // Counted by the console admission from here until it logs in or its peer closes
    // (worker threads).
    void Accepted() override;
    void PeerClosed() override;
    // Logs the operator out (telling the other consoles) when logged in.
    void Disconnected() override;
    // Answers a login whose check has finished, closes a console past its login time-out
    // (CCastellanSettings::loginTimeout), then
    // hands on packets (none while a login is being checked: they wait in order behind it).
    bool Dispatch() override;
    // Only CMD_AUTH_USER is handled before a login. Never closes the connection (always true).
    bool DispatchPacket(PacketHeader* packet) override;

    bool IsAuthorized() const { return m_authorized; }

    // Agents' reports for this console (CConsoleRelays): the wrapped packet is appended to a
    // buffer that goes out with one write when FlushRelays runs (at the end of each pulse),
    // instead of one write per packet. False when no buffer can be had (the report is then lost
    // for this console, logged). The caller counts what was relayed.
    bool QueueRelay(const char* wrapped, std::size_t length);
    void FlushRelays();
    // The logged-in operator's account (all zero before a login). Password field always zero.
    const ServerManage::UserInfo& GetAccount() const { return m_account; }

protected:
    bool HoldsPackets() const override { return m_loginPending; }

private:
    // Starts a login; its answer follows at once or, once checked, from Dispatch.
    void AuthUser(PacketHeader* packet);
    // The answer of a login: announcements, the CMD_AUTH_USER answer, the run infos and the
    // user counts castellan holds.
    void FinishLogin(ServerManage::UserInfo& record, std::uint16_t code);
    // Each handler answers the console; false when that answer could not be sent.
    bool AddUser(PacketHeader* packet);
    bool DelUser(PacketHeader* packet);
    bool ModUser(PacketHeader* packet);
    bool UserList(PacketHeader* packet);
    bool UserReaction(PacketHeader* packet);
    bool RequestPromote(PacketHeader* packet);
    bool RelayPacketToBailiff(PacketHeader* packet);
    void SendCurrentUserCounts();

    // What differs between adding, deleting and modifying an account: the database operation,
    // the routine named in the log, the log texts and the code of a failure.
    struct AccountChange
    {
        bool (*operation)(CToolUserManager& users, const ServerManage::UserInfo& record);
        const char* routine;
        const char* failedFormat;     // operator ID, peer address, record ID
        const char* succeededFormat;  // operator ID, peer address
        std::uint16_t failedCode;
    };
    bool ChangeAccount(PacketHeader* packet, std::uint8_t command, const AccountChange& change);

    // One answer to this console.
    bool SendUser(const ServerManage::UserInfo* record, std::uint8_t command, std::uint16_t error);
    bool SendManageAnswer(std::uint8_t command, std::uint16_t error);
    // ERR line "ID:%s/Name:%s/IP:%s/Cmd:0x%02x/%s" about this operator.
    void LogCommand(std::uint8_t command, const char* text);

    void ReleaseRelays();

    CCastellanContext& m_context;
    ServerManage::UserInfo m_account{};
    bool m_authorized = false;
    bool m_loginPending = false;
    ServerManage::UserInfo m_loginRequest{};  // while pending: ID and peer address, no password
    std::chrono::steady_clock::time_point m_connectedAt{};
    AuditQuery::CConsoleState m_auditQuery;
    std::optional<std::chrono::steady_clock::time_point> m_answersHeldSince;  // the file was busy
    std::atomic<bool> m_evicted{false};  // set by CConsoleAdmission to make room for a newcomer
    CBufferPtr m_relayBuffer; // owned until queued on the session
};
