#pragma once
// Operator accounts (table TblStewardUser) and, in castellan, the consoles whose operator is
// logged in, with the one operator who holds manager rights. The only code that touches the
// account table. Passwords are stored as argon2id hashes (CPasswordHash) and never sent back,
// shown or logged: every record this class hands out or sends has a zero password field.
// One process-wide instance (GetInstance), created on first use on the process-wide database;
// tests build their own on a given database. Not locked: castellan calls it from its process
// thread only (packet handlers, disconnect notifications, console commands).
//
// Invariants of the logged-in list: an account ID occurs at most once; a dispatch has at most one
// entry; the manager, when set, is an operator in the list (cleared when that operator leaves).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/Network/Dispatch/ReportConflation.h"
#include "ManageLibrary/UserManage/LoginThrottle.h"
#include "ManageLibrary/UserManage/LoginVerifier.h"

class CCastellanDB;
class CServerLog;
class CSession;
class CZirServerDispatch;

class CToolUserManager
{
public:
    // One logged-in console: its dispatch (borrowed; the entry goes before the dispatch does)
    // and the operator's account as stored, password field zero.
    struct LoggedInUser
    {
        CZirServerDispatch* dispatch;
        ServerManage::UserInfo account;
    };
    using LoggedInList = ZirPooledList<LoggedInUser>;

    // The process-wide instance on CCastellanDB::GetInstance(). Process thread only.
    static CToolUserManager& GetInstance();

    // An instance on `db`; failures go to `log` (null: DefaultLog). Both must outlive it. The
    // list and the manager start empty.
    explicit CToolUserManager(CCastellanDB& db, CServerLog* log = nullptr);
    CToolUserManager(const CToolUserManager&) = delete;
    CToolUserManager& operator=(const CToolUserManager&) = delete;

    // ---- Account table (each false result is logged) ------------------------------------------

    // Inserts the account: ID, hashed password, name, IP as dotted text, level. The level is
    // stored as a signed 16-bit number, so "no level" (0xFFFF) is kept as -1.
    [[nodiscard]] bool AddUser(const ServerManage::UserInfo& record);

    // Reads the account with that ID into `record` (password field zero) and its stored password
    // form, whole, into `storedPassword`. False when there is no such row or the read fails.
    // An IP text that cannot be parsed gives 0xFFFFFFFF, which never matches a peer.
    [[nodiscard]] bool GetUserInfo(const char* id, ServerManage::UserInfo& record, std::string& storedPassword);

    // Every account in table order (password fields zero). False (logged) when the table
    // cannot be read; `records` then holds the rows read before the failure.
    [[nodiscard]] bool GetAllUserInfo(std::vector<ServerManage::UserInfo>& records);

    // Deletes the account; deleting an ID that does not exist succeeds.
    [[nodiscard]] bool DelUser(const char* id);

    // Rewrites password, name, IP and level of the record's ID. An empty password keeps the
    // stored one (a clear-text stored value is rewritten in hash form); a non-empty one is
    // stored hashed. An ID that does not exist succeeds without effect.
    [[nodiscard]] bool ModifyUser(const ServerManage::UserInfo& record);

    // Sends every account to `session` as CMD_USER_LIST user packets of up to 227 records with
    // error 0. False only when the statement cannot be compiled (a batch that cannot be sent
    // is not reported).
    [[nodiscard]] bool SendAllUserInfo(CSession& session);

    // ---- Logged-in list and manager ---------------------------------------------------------

    // Whether an operator with that ID is logged in (IDs compare over at most 16 characters).
    bool IsLoggedIn(const char* id) const;

    // Logs the console in with the ID and password of `record`, whose IP is the peer address of
    // the console's connection. Returns ERROR_WRONG_ADDRESS (the account belongs to another
    // address, or there is no such account, an empty ID included: alike, so that a foreign
    // address learns neither which IDs exist nor anything about a password; the log says which),
    // ERROR_WRONG_PASSWORD, ERROR_ALREADY_LOGGED_IN (this console is logged in already, or the
    // ID is, which is told only for the right password), or ERROR_NONE: then the console is
    // listed and `record` becomes the stored account.
    // Checks the password on this thread and ignores the throttle: for tools and tests; the
    // console dispatch uses BeginAuthorize / FinishAuthorize.
    std::uint16_t Authorize(CZirServerDispatch* dispatch, ServerManage::UserInfo& record);

    // A login as Authorize gives it, without waiting on this thread: the password check runs on
    // the login workers (CLoginVerifier), and failed logins from an ID or address are answered
    // after the throttle's growing delay. Returns the code when the answer is due at once, or
    // LoginPending: then FinishAuthorize gives it on a later call. One login per console at a
    // time (a second while one is pending: ERROR_ALREADY_LOGGED_IN).
    static constexpr std::uint16_t LoginPending = 0xFFFF;
    std::uint16_t BeginAuthorize(CZirServerDispatch* dispatch, ServerManage::UserInfo& record);
    // True when the console's pending login has its answer: `code` as Authorize, and on success
    // `record` becomes the stored account. Answers are given in the order the logins arrived
    // among logins of one ID, so two consoles racing for an ID get 0 and 6 in arrival order; a
    // delayed login holds up nobody else's.
    bool FinishAuthorize(CZirServerDispatch* dispatch, ServerManage::UserInfo& record, std::uint16_t& code);
    // Forgets the console's pending login (it disconnected).
    void CancelAuthorize(CZirServerDispatch* dispatch);
    bool HasPendingLogin(const CZirServerDispatch* dispatch) const;

    CLoginThrottle& GetThrottle() { return m_throttle; }

    // Removes the console's entry, if it has one: CMD_USER_LOGOUT with its account goes to every
    // listed console (itself included), and when it was the manager the manager record is
    // cleared and CMD_MANAGER_INFO with a zero record follows.
    void Logout(CZirServerDispatch* dispatch);

    // Whether the manager's ID equals the record's ID (never true while nobody is manager).
    bool IsManager(const ServerManage::UserInfo& record) const;
    // The dispatch of the console logged in with that ID, or null.
    CZirServerDispatch* FindDispatch(const char* id) const;
    // The manager's account (all zero when nobody holds manager rights).
    const ServerManage::UserInfo& GetManager() const { return m_manager; }
    // Replaces the manager record (password field cleared); a zero record clears it.
    void SetManager(const ServerManage::UserInfo& record);

    const LoggedInList& GetLoggedInList() const { return m_loggedIn; }

    // ---- Sending to the listed consoles ------------------------------------------------------

    // Copies an already wrapped packet into the send stream of every listed console, in list
    // order, counted under `command`. A console that no longer accepts data is skipped.
    void SendToAllTools(const char* data, std::size_t length, std::uint8_t command);

    // Sends `session` the accounts of all listed operators as CMD_USER_LOGIN user packets of up
    // to 100 records, error 0. False when a packet could not be sent.
    [[nodiscard]] bool SendLoginUserList(CSession& session);

    // Sends `count` process-status records to every listed console as CMD_PROCESS_STATUS manage
    // packets (fixed fields 0, error 0), 177 records per packet.
    void SendProcessStatus(const ServerManage::ProcessStatus* records, std::size_t count);

    // The agents' process reports of the current pulse, reduced to what is current, on their way
    // to every listed console (sent, wrapped once, when the pulse's relays are flushed).
    CReportConflation& GetAgentReports() { return m_agentReports; }

    // Sends every listed console a copy of a received manage packet: command, parameters,
    // RunID, sub-command, data and the low byte of its error word. The packet must have passed
    // ServerManage::CheckManagePacketLength; one that has not is not relayed.
    void RelayToAllTools(const ServerManage::ManagePacket& packet);

    // Broadcasts one user packet (password fields cleared) to every listed console, wrapped once.
    // False when it cannot be wrapped. The buffer factory is taken from a listed console's session.
    [[nodiscard]] bool BroadcastUserPacket(const ServerManage::UserInfo* records, std::size_t count,
                                           std::uint8_t command, std::uint16_t error);

private:
    LoggedInList::iterator FindEntry(const CZirServerDispatch* dispatch);
    // Reads the stored password form of an ID; false when the row is missing or the read fails.
    bool ReadStoredPassword(const char* id, std::string& stored, bool& exists);

    CServerLog& Log() const;

    // A login waiting for its password check or its throttled answer.
    struct PendingLogin
    {
        CZirServerDispatch* dispatch;
        std::string id;
        std::uint32_t address;
        ServerManage::UserInfo account;       // as read; password field zero
        std::shared_ptr<CLoginVerifier::Job> check;  // null: `code` is the answer already
        bool submitted;                               // check handed to the workers (at notBefore)
        std::uint16_t code;
        CLoginThrottle::Clock::time_point notBefore;
    };
    // Reads the account and decides what needs no password check: 3, 5, an over-cost hash (4).
    // LoginPending when the password must be checked; `stored` then holds its stored form.
    std::uint16_t Precheck(const std::string& id, std::uint32_t address, ServerManage::UserInfo& account,
                           std::string& stored);
    // Applies an answer: throttle bookkeeping and, for a match, the list entry.
    std::uint16_t Conclude(CZirServerDispatch* dispatch, const std::string& id, std::uint32_t address,
                           const ServerManage::UserInfo& account, std::uint16_t code, ServerManage::UserInfo& record);

    CCastellanDB& m_db;
    CServerLog* m_log;
    LoggedInList m_loggedIn;           // oldest login first
    ServerManage::UserInfo m_manager;  // all zero: nobody holds manager rights
    ZirPooledList<PendingLogin> m_pendingLogins;  // oldest first
    CLoginThrottle m_throttle;
    CReportConflation m_agentReports;
};
