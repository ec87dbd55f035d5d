/*
 * Serves one operator console: it checks the login, applies the operator's rights to each command,
 * and then changes accounts, moves the manager right or passes the command to agents. A login ends
 * in FinishLogin, either straight from AuthUser or from a later Dispatch pass that collects a
 * pending result. Until m_authorized is set, DispatchPacket acts on CMD_AUTH_USER alone, and
 * Dispatch closes a console that was evicted or took too long. Relays for the console gather in
 * m_relayBuffer through QueueRelay and leave with FlushRelays. Accounts, agents, counters and the
 * audit trail belong to the context and are shared between consoles.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

using namespace ServerManage;

namespace
{
// Room for a pulse's worth of relays to one console in one write (a 124-byte status from each of
// about 500 agents); a fuller buffer is sent and a new one started.
constexpr std::size_t RelayBufferSize = 65535;

// The first record of a user packet whose length was checked, with its text fields terminated
// within their width (a console may send them full), so they can be logged and compared safely.
UserInfo ReadRecord(const PacketHeader* packet)
{
    // Works on a copy, so the terminators do not alter the packet and the packet's alignment does
    // not matter.
    UserInfo record;
    std::memcpy(&record, reinterpret_cast<const UserPacket*>(packet)->Records(), sizeof(record));
    record.szFullName[UserInfo::NameSize - 1] = '\0';
    record.szID[UserInfo::IDSize - 1] = '\0';
    return record;
}

// The account's ID and name as they may go into a log line (a console chose them).
CLogText IDText(const UserInfo& record) { return CLogText(record.szID, sizeof(record.szID)); }
CLogText NameText(const UserInfo& record) { return CLogText(record.szFullName, sizeof(record.szFullName)); }

// Holds the dotted text itself, so the pointer given to a log call stays valid for as long as this
// object lives.
struct AddressText
{
    char text[CINETAddr::TextSize];
    explicit AddressText(std::uint32_t address) { CINETAddr::ToDotted(address, text); }
};

// Looks at the level alone. Holding the manager right is a separate matter, which callers test
// with IsManager where a command needs both.
bool IsMasterOrGeneral(const UserInfo& account)
{
    return account.usAdminLevel == MASTER || account.usAdminLevel == GENERAL;
}
} // namespace

CStewardServerDispatch::CStewardServerDispatch(CSession& session, CCastellanContext& context)
    : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch), m_context(context)
{
    // Until its operator has logged in, a console is held to the small guest budget.
    SetGuest(true);
    // Connected sets this again; the value given here makes sure the login deadline never starts
    // from an unset time.
    m_connectedAt = std::chrono::steady_clock::now();
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStewardServerDispatch Created", static_cast<void*>(this));
}

CStewardServerDispatch::~CStewardServerDispatch()
{
    // Disconnected releases the buffer as well; repeating it is harmless, because resetting an
    // empty pointer does nothing.
    ReleaseRelays();
    // A console that never logged in gives its place back.
    m_context.admission.Leave(this);
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStewardServerDispatch Destroyed", static_cast<void*>(this));
}

void CStewardServerDispatch::Connected()
{
    m_context.counters.consolesConnected.fetch_add(1, std::memory_order_relaxed);
    m_connectedAt = std::chrono::steady_clock::now();
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStewardServerDispatch Connected", static_cast<void*>(this));
}

void CStewardServerDispatch::Accepted()
{
    // Admission receives the address of this object's flag, so the entry must not outlive the
    // dispatch; the destructor's Leave sees to that. The flag closes nothing by itself: Dispatch
    // reads it on its next pass.
    m_context.admission.Register(this, GetSession().GetRemoteAddr(), &m_evicted);
}

void CStewardServerDispatch::PeerClosed()
{
    // Gives the place back as soon as the peer closes, without waiting for the destructor. Leave
    // can therefore be called more than once for the same dispatch.
    m_context.admission.Leave(this);
}

void CStewardServerDispatch::Disconnected()
{
    m_context.counters.consolesConnected.fetch_sub(1, std::memory_order_relaxed);
    ReleaseRelays();
    // The pending check is known by this pointer, and after the disconnect no Dispatch pass would
    // collect its result, so it is withdrawn here.
    if (m_loginPending)
        m_context.users.CancelAuthorize(this);
    m_loginPending = false;
    // Only a completed login has an entry to remove and an account to name in the audit trail; a
    // console that leaves before that produces neither.
    if (m_authorized)
    {
        CastellanAudit::Logout(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(), "console disconnected");
        m_context.users.Logout(this);
    }
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStewardServerDispatch Disconnected", static_cast<void*>(this));
}

bool CStewardServerDispatch::QueueRelay(const char* wrapped, std::size_t length)
{
    // Relays are never split across buffers. With 100 bytes left and a 124-byte relay, the old
    // buffer is sent first, which leaves m_relayBuffer empty, and the block below starts a new
    // one. The last, partly filled buffer stays here until FlushRelays is called.
    if (m_relayBuffer && m_relayBuffer->remain() < length)
        FlushRelays();
    if (!m_relayBuffer)
    {
        // A relay longer than RelayBufferSize gets a buffer of its own length, so the copy below
        // fits in either case.
        m_relayBuffer.reset(GetSession().GetPolicy().GetBufferFactory().Create(std::max(length, RelayBufferSize)));
        if (!m_relayBuffer)
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "ID:%s/IP:%s/Relay buffer allocation failed", IDText(m_account).c_str(),
                    GetSession().GetRemoteAddrText());
            return false;
        }
    }
    std::memcpy(m_relayBuffer->wr_ptr(), wrapped, length);
    m_relayBuffer->wr_ptr(length);
    return true;
}

void CStewardServerDispatch::FlushRelays()
{
    // Moving the buffer out first leaves m_relayBuffer empty on every path, so the next QueueRelay
    // starts afresh whether or not this send succeeds.
    CBufferPtr ready = std::move(m_relayBuffer);
    if (!ready)
        return;
    CSession& session = GetSession();
    // A session that no longer accepts data (closing, or too slow) leaves the buffer to `ready`.
    if (ready->length() == 0 || !session.SendPending(ready))
        return;
    (void)session.FlushSend();
}

void CStewardServerDispatch::ReleaseRelays()
{
    // Drops relays that were queued but not yet flushed; nothing is sent from here.
    m_relayBuffer.reset();
}

void CStewardServerDispatch::LogCommand(std::uint8_t command, const char* text)
{
    AddressText ip(m_account.dwIP);
    // Folded per peer: an unauthorised peer may send these as fast as it likes. Before a login
    // there is no account address, so the line names the connection's.
    CSession& session = GetSession();
    ZIR_LOG_PEER_AS(DefaultLog, session.GetRemoteAddr(), session.GetRemoteAddrText(), LOG_ERR,
                    "CStewardServerDispatch::DispatchPacket", "ID:%s/Name:%s/IP:%s/Cmd:0x%02x/%s", IDText(m_account).c_str(),
                    NameText(m_account).c_str(), m_account.dwIP != 0 ? ip.text : session.GetRemoteAddrText(), command,
                    text);
}

bool CStewardServerDispatch::SendUser(const UserInfo* record, std::uint8_t command, std::uint16_t error)
{
    CSession& session = GetSession();
    // Without a record the packet carries a count of 0 and only the command and error code, which
    // is how refusals are answered.
    return SendUserPacket(session.GetPolicy().GetBufferFactory(), &session, record, record ? 1 : 0, command, error);
}

bool CStewardServerDispatch::SendManageAnswer(std::uint8_t command, std::uint16_t error)
{
    return SendManagePacket(GetSession(), command, 0, 0, 0, 0, 0, 0, nullptr, error);
}

bool CStewardServerDispatch::Dispatch()
{
    bool answeredNow = false;
    if (m_loginPending)
    {
        // Starts from the request kept by AuthUser, whose password is already wiped. While
        // FinishAuthorize returns false the check is still running, and the login stays pending
        // for a later pass.
        UserInfo record = m_loginRequest;
        std::uint16_t code = ERROR_NONE;
        if (m_context.users.FinishAuthorize(this, record, code))
        {
            m_loginPending = false;
            FinishLogin(record, code);
            answeredNow = true;
        }
    }
    // A login being checked is answered first; it is told to go only if it fails, at the next
    // pass, once this pass's send has carried the answer out.
    if (!m_authorized && !m_loginPending && !answeredNow && m_evicted.load())
    {
        CSession& session = GetSession();
        ZIR_LOG_AS(DefaultLog, LOG_DET, "CStewardServerDispatch::Dispatch",
                   "SS:0x%p/DP:0x%p/IP:%15s/Not logged in, closed to make room for a newer console",
                   static_cast<void*>(&session), static_cast<void*>(this), session.GetRemoteAddrText());
        session.CloseSession();
        return true;
    }
    const std::chrono::milliseconds loginTimeout = m_context.settings.loginTimeout;
    // A login still being checked suspends the deadline, so a slow check does not cost the
    // operator the connection. The steady clock keeps changes of the system time from shortening
    // or stretching the wait.
    if (!m_authorized && !m_loginPending && std::chrono::steady_clock::now() - m_connectedAt >= loginTimeout)
    {
        CSession& session = GetSession();
        ZIR_LOG_AS(DefaultLog, LOG_DET, "CStewardServerDispatch::Dispatch",
                   "SS:0x%p/DP:0x%p/IP:%15s/No login within %lld ms: connection closed", static_cast<void*>(&session),
                   static_cast<void*>(this), session.GetRemoteAddrText(),
                   static_cast<long long>(loginTimeout.count()));
        session.CloseSession();
        return true;
    }
    const bool result = CZirServerDispatch::Dispatch();
    // What this pass did is on disk before its answers leave (at the end of the pass): an action
    // the operator saw acknowledged survives a crash of castellan.
    CastellanAudit::EndPass(m_context.Trail(), GetSession(), m_answersHeldSince);
    return result;
}

bool CStewardServerDispatch::DispatchPacket(PacketHeader* packet)
{
    // The login is handled before the authorization test, since it is the one command a console
    // may send without an account. Each path returns true: a refused, unknown or failed command is
    // answered or logged, and is not reported to the caller as a dispatch failure.
    const std::uint8_t command = packet->Cmd;
    if (command == CMD_AUTH_USER)
    {
        AuthUser(packet);
        return true;
    }
    if (!m_authorized)
    {
        LogCommand(command, "Unauthorized user send command. Cannot process.");
        return true;
    }

    // Asked anew for each packet, because SetManager can move the right to another console while
    // this one stays logged in.
    const bool manager = m_context.users.IsManager(m_account);
    const std::uint16_t level = m_account.usAdminLevel;
    bool sent = true;
    if (IsRelayCommand(command))
    {
        // Commands to the machines need both the manager right and a level of MASTER or GENERAL;
        // either one alone gets ERROR_NO_RIGHTS.
        if (manager && IsMasterOrGeneral(m_account))
        {
            sent = RelayPacketToBailiff(packet);
        }
        else
        {
            // The audit entry reads the packet as a ManagePacket, so the length must be checked
            // first. The refusal is sent whether or not the check passes.
            if (CheckManagePacketLength(packet))
                CastellanAudit::Command(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(),
                                        *reinterpret_cast<ManagePacket*>(packet), ERROR_NO_RIGHTS, m_context.RunInfos());
            sent = SendManageAnswer(command, ERROR_NO_RIGHTS);
        }
    }
    else if (command == CMD_ADD_USER || command == CMD_DEL_USER || command == CMD_MOD_USER)
    {
        // Stricter than relaying: a GENERAL who holds the manager right may command machines but
        // may not change accounts.
        if (manager && level == MASTER)
            sent = command == CMD_ADD_USER ? AddUser(packet) : command == CMD_DEL_USER ? DelUser(packet) : ModUser(packet);
        else
            sent = SendUser(nullptr, command, ERROR_NOT_ALLOWED);
    }
    else if (command == CMD_USER_REACTION || command == CMD_REQUEST_PROMOTE)
    {
        // The manager right is not required here, because a console asking for promotion normally
        // does not hold it yet. UserReaction tests for it itself.
        if (IsMasterOrGeneral(m_account))
            sent = command == CMD_USER_REACTION ? UserReaction(packet) : RequestPromote(packet);
        else
            sent = SendUser(nullptr, command, ERROR_NOT_ALLOWED);
    }
    else if (command == CMD_USER_LIST)
    {
        // A MASTER may read the account list without holding the manager right, unlike the account
        // changes above.
        sent = level == MASTER ? UserList(packet) : SendUser(nullptr, command, ERROR_NOT_ALLOWED);
    }
    else if (command == CMD_AUDIT_QUERY)
    {
        sent = AuditQuery::Answer(GetSession(), m_account, packet, m_context.Trail(), m_auditQuery);
    }
    else
    {
        LogCommand(command, "Unknown packet. Cannot process.");
    }
    // A handler returns false when its answer or notice could not be sent. That is only logged,
    // and the connection is left open.
    if (!sent)
        LogCommand(command, "Packet process failed.");
    return true;
}

void CStewardServerDispatch::AuthUser(PacketHeader* packet)
{
    CSession& session = GetSession();
    if (!CheckUserPacketLength(packet, 1))
    {
        // Nothing in a packet of the wrong length may be read, so the answer carries a zeroed
        // record in place of the one sent.
        UserInfo zero{};
        SendUser(&zero, CMD_AUTH_USER, ERROR_MALFORMED);
        LogCommand(CMD_AUTH_USER, "Authorize failed.");
        return;
    }
    UserInfo record = ReadRecord(packet);
    // The session's address replaces whatever the console put in this field, so later uses of the
    // account show where the connection really comes from.
    record.dwIP = session.GetRemoteAddr();

    // One login per connection: a second one would give this console two entries.
    const std::uint16_t code =
        m_authorized ? ERROR_ALREADY_LOGGED_IN : m_context.users.BeginAuthorize(this, record);
    // BeginAuthorize is the last step here that needs the password. It is wiped before the record
    // is copied to m_loginRequest or passed to FinishLogin, and so does not reach m_account, the
    // audit trail or the broadcasts.
    std::memset(record.szPassword, 0, sizeof(record.szPassword));
    // LoginPending is not an outcome and is not sent to the console. The cleaned request is kept,
    // and Dispatch asks for the result on later passes.
    if (code == CToolUserManager::LoginPending)
    {
        m_loginPending = true;
        m_loginRequest = record;
        return;
    }
    FinishLogin(record, code);
}

void CStewardServerDispatch::FinishLogin(UserInfo& record, std::uint16_t code)
{
    CSession& session = GetSession();
    CToolUserManager& users = m_context.users;
    // On the delayed path the record has been through FinishAuthorize since AuthUser wiped it, so
    // the password is cleared again before the record is audited, stored and sent.
    std::memset(record.szPassword, 0, sizeof(record.szPassword));
    CCastellanCounters::Add(code == ERROR_NONE ? m_context.counters.logins : m_context.counters.failedLogins);
    if (code == ERROR_NONE)
        CastellanAudit::Login(m_context.Trail(), record, session.GetRemoteAddrText());
    else
        CastellanAudit::LoginFailed(m_context.Trail(), record, session.GetRemoteAddrText(), code);
    if (code != ERROR_NONE)
    {
        ZIR_LOG_PEER_AS(DefaultLog, session.GetRemoteAddr(), session.GetRemoteAddrText(), LOG_ERR,
                        "CStewardServerDispatch::AuthUser", "ID:%s/IP:%s/Authorize failed", IDText(record).c_str(),
                        session.GetRemoteAddrText());
    }
    else
    {
        // The account must be in place before the broadcast below, which sends m_account to the
        // consoles as the newly logged-in user.
        m_account = record;
        SetGuest(false);
        // A logged-in console no longer takes up a place among those waiting to log in. Should
        // m_evicted be set all the same, Dispatch ignores it once m_authorized is true.
        m_context.admission.Leave(this);
        ZIR_LOG(DefaultLog, LOG_DET, "ID:%s/IP:%s/Authorize success", IDText(m_account).c_str(),
                session.GetRemoteAddrText());
        CBufferFactory& factory = session.GetPolicy().GetBufferFactory();
        // A console that cannot be reached here is told nothing more; its own answer follows.
        (void)BroadcastUserPacket(users, factory, &m_account, 1, CMD_USER_LOGIN, ERROR_NONE);
        // GetManager returns a record even when nobody holds the right; its ID is then empty, the
        // case RequestPromote tests for.
        const UserInfo managerRecord = users.GetManager();
        (void)BroadcastUserPacket(users, factory, &managerRecord, 1, CMD_MANAGER_INFO, ERROR_NONE);
        (void)users.SendLoginUserList(session);
    }
    // Sent for both outcomes. On success it follows the login notice, the manager record and the
    // user list, and comes before the run infos and user counts.
    SendUser(&record, CMD_AUTH_USER, code);
    if (code != ERROR_NONE)
    {
        LogCommand(CMD_AUTH_USER, "Authorize failed.");
        return;
    }
    m_authorized = true;
    CBailiffManager& runInfos = m_context.RunInfos();
    // A failure here is logged but does not undo the login, and the user counts are still sent.
    if (!runInfos.SendRunInfo(session, runInfos.GetRunInfoMap()))
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "CStewardServerDispatch::DispatchPacket",
                   "SS:0x%p/DP:0x%p/IP:%15s/Send runInfo failed", static_cast<void*>(&session),
                   static_cast<void*>(this), session.GetRemoteAddrText());
    }
    SendCurrentUserCounts();
}

void CStewardServerDispatch::SendCurrentUserCounts()
{
    // The agents send user counts when they change (and all of them only now and then): a
    // console that has just logged in is given the counts castellan holds, as CMD_PROCESS_INFO
    // per RunID, so its picture is whole at once.
    constexpr std::size_t PerPacket =
        (MANAGE_DATA_MAX - sizeof(ProcessInfoData)) / sizeof(UserCountEntry);
    CSession& session = GetSession();
    for (const auto& [runId, counts] : m_context.statistics.CopyCountsByRunId())
    {
        // Splits a long list over several packets. If PerPacket were 10, 23 counts would go out as
        // 10, 10 and 3; a RunID without counts sends no packet at all.
        for (std::size_t done = 0; done < counts.size(); done += PerPacket)
        {
            const std::size_t n = std::min(PerPacket, counts.size() - done);
            // Sized for exactly one header and n entries. PerPacket was derived from
            // MANAGE_DATA_MAX less that header, so the size stays within what one packet may
            // carry.
            std::vector<char> data(sizeof(ProcessInfoData) + n * sizeof(UserCountEntry));
            ProcessInfoData info{};
            info.dwKind = ProcessInfoData::KindUserCounts;
            info.dwEntryCount = static_cast<std::uint32_t>(n);
            std::memcpy(data.data(), &info, sizeof(info));
            for (std::size_t i = 0; i < n; ++i)
            {
                // Negative counts are raised to 0 before the cast; otherwise -1 would reach the
                // console as 4294967295 users.
                const UserCountEntry entry{counts[done + i].first,
                                           static_cast<std::uint32_t>(std::max<std::int32_t>(0, counts[done + i].second))};
                std::memcpy(data.data() + sizeof(info) + i * sizeof(entry), &entry, sizeof(entry));
            }
            (void)SendManagePacket(session, CMD_PROCESS_INFO, 0, 0, 0, runId, static_cast<std::uint16_t>(data.size()), 0,
                                   data.data(), ERROR_NONE);
        }
    }
}

bool CStewardServerDispatch::ChangeAccount(PacketHeader* packet, std::uint8_t command, const AccountChange& change)
{
    // These starting values are the answer to a packet of the wrong length: an empty record with
    // ERROR_MALFORMED, with no operation tried and no audit entry written.
    UserInfo record{};
    std::uint16_t code = ERROR_MALFORMED;
    if (CheckUserPacketLength(packet, 1))
    {
        record = ReadRecord(packet);
        code = ERROR_NONE;
        const char* peer = GetSession().GetRemoteAddrText();
        if (!change.operation(m_context.users, record))
        {
            // The two formats take different arguments: failedFormat needs three strings, the
            // third being the target's ID, while succeededFormat needs two. A new AccountChange
            // must keep to this, since the log call passes them blindly.
            ZIR_LOG_AS(DefaultLog, LOG_ERR, change.routine, change.failedFormat, IDText(m_account).c_str(), peer,
                       IDText(record).c_str());
            code = change.failedCode;
        }
        else
        {
            ZIR_LOG_AS(DefaultLog, LOG_DET, change.routine, change.succeededFormat, IDText(m_account).c_str(), peer);
        }
        // Audited after the operation so that the entry holds its outcome; successes and failures
        // both pass through here.
        CastellanAudit::Account(m_context.Trail(), m_account, peer, command, record, code);
    }
    return SendUser(&record, command, code);
}

bool CStewardServerDispatch::AddUser(PacketHeader* packet)
{
    // One constant serves all consoles. The lambda captures nothing and is handed the user manager
    // and the record on each call, so no console's state is kept in it.
    static const AccountChange change{
        [](CToolUserManager& users, const UserInfo& record) { return users.AddUser(record); },
        "CStewardServerDispatch::AddUser", "ID:%s/IP:%s/Adduser failed (ID:%s)", "ID:%s/IP:%s/Adduser success",
        ERROR_ADD_FAILED};
    return ChangeAccount(packet, CMD_ADD_USER, change);
}

bool CStewardServerDispatch::DelUser(PacketHeader* packet)
{
    // Only the ID of the record sent decides which account is deleted; its other fields are not
    // passed on.
    static const AccountChange change{
        [](CToolUserManager& users, const UserInfo& record) { return users.DelUser(record.szID); },
        "CStewardServerDispatch::DelUser", "ID:%s/IP:%s/Delete user failed (ID:%s)",
        "ID:%s/IP:%s/Delete user success", ERROR_DELETE_FAILED};
    return ChangeAccount(packet, CMD_DEL_USER, change);
}

bool CStewardServerDispatch::ModUser(PacketHeader* packet)
{
    static const AccountChange change{
        [](CToolUserManager& users, const UserInfo& record) { return users.ModifyUser(record); },
        "CStewardServerDispatch::ModUser", "ID:%s/IP:%s/Modify user failed (ID:%s)",
        "ID:%s/IP:%s/Modify user success", ERROR_MODIFY_FAILED};
    return ChangeAccount(packet, CMD_MOD_USER, change);
}

bool CStewardServerDispatch::UserList(PacketHeader* packet)
{
    std::uint16_t code = ERROR_MALFORMED;
    // A list request carries no records, hence the count of 0.
    if (CheckUserPacketLength(packet, 0))
    {
        CSession& session = GetSession();
        if (!m_context.users.SendAllUserInfo(session))
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "ID:%s/IP:%s/Send userlist failed", IDText(m_account).c_str(),
                    session.GetRemoteAddrText());
            code = ERROR_USER_LIST_FAILED;
        }
        else
        {
            ZIR_LOG(DefaultLog, LOG_DET, "ID:%s/IP:%s/Send userlist success", IDText(m_account).c_str(),
                    session.GetRemoteAddrText());
            code = ERROR_NONE;
        }
    }
    // Follows the list itself and carries only the code, so on success it also marks the end of
    // the list for the console.
    return SendUser(nullptr, CMD_USER_LIST, code);
}

bool CStewardServerDispatch::RequestPromote(PacketHeader* packet)
{
    CToolUserManager& users = m_context.users;
    std::uint16_t code = ERROR_MALFORMED;
    UserInfo request{};
    if (CheckUserPacketLength(packet, 1))
    {
        request = ReadRecord(packet);
        const UserInfo current = users.GetManager();
        // The right changes hands at once if nobody holds it or if a MASTER asks. A GENERAL facing
        // a current manager has to ask that manager, which the code below does.
        if (current.szID[0] == '\0' || m_account.usAdminLevel == MASTER)
        {
            CastellanAudit::Rights(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(),
                                   current.szID[0] == '\0' ? std::string("taken (nobody held them)")
                                                           : "taken from " + CastellanAudit::IDOf(current),
                                   ERROR_NONE);
            // Set before the broadcast, so the right has already moved when the consoles hear of
            // it. The asker learns of it from that broadcast; no CMD_REQUEST_PROMOTE answer is
            // sent on this path.
            users.SetManager(m_account);
            return BroadcastUserPacket(users, GetSession().GetPolicy().GetBufferFactory(), &m_account, 1,
                                       CMD_MANAGER_INFO, ERROR_NONE);
        }
        if (CZirServerDispatch* managerConsole = users.FindDispatch(current.szID))
        {
            // The request mark goes on a copy, so m_account does not carry PROMOTE_REQUEST into
            // later packets.
            UserInfo asking = m_account;
            asking.usPromoteState = PROMOTE_REQUEST;
            CSession& managerSession = managerConsole->GetSession();
            if (SendUserPacket(managerSession.GetPolicy().GetBufferFactory(), &managerSession, &asking, 1,
                               CMD_USER_REACTION, ERROR_NONE))
            {
                CastellanAudit::Rights(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(),
                                       "asked of " + CastellanAudit::IDOf(current), ERROR_NONE);
                // The asker gets no answer yet. It comes when the manager's console replies and
                // UserReaction runs there.
                return true;
            }
        }
        // Reached when the manager has no console to ask or the question could not be sent. A
        // malformed packet skips this and keeps ERROR_MALFORMED.
        code = ERROR_MANAGER_UNREACHABLE;
    }
    CastellanAudit::Rights(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(), "asked, not handed on",
                           code);
    ZIR_LOG(DefaultLog, LOG_ERR, "ID:%s/IP:%s/Promote user failed (ID:%s)", IDText(m_account).c_str(),
            GetSession().GetRemoteAddrText(), IDText(request).c_str());
    return SendUser(nullptr, CMD_REQUEST_PROMOTE, code);
}

bool CStewardServerDispatch::UserReaction(PacketHeader* packet)
{
    if (!CheckUserPacketLength(packet, 1))
        return true;
    CToolUserManager& users = m_context.users;
    // Tested when the reply arrives, because the right may have moved since the question was
    // asked. A reply from a former manager is dropped without an answer.
    if (!users.IsManager(m_account))
        return true;
    const UserInfo answer = ReadRecord(packet);
    // The ID in the reply names the console that asked, not the manager replying. The cast relies
    // on the user manager holding only dispatches of this class.
    auto* requester = static_cast<CStewardServerDispatch*>(users.FindDispatch(answer.szID));
    if (!requester)
        return true;
    CSession& requesterSession = requester->GetSession();
    CBufferFactory& factory = requesterSession.GetPolicy().GetBufferFactory();
    if (answer.usPromoteState == PROMOTE_GRANT)
    {
        // Uses the account stored at the requester's own login, not the record in the reply, so
        // the reply chooses who is promoted but cannot supply a different level or name.
        const UserInfo promoted = requester->GetAccount();
        CastellanAudit::Rights(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(),
                               "granted to " + CastellanAudit::IDOf(promoted), ERROR_NONE);
        users.SetManager(promoted);
        (void)BroadcastUserPacket(users, factory, &promoted, 1, CMD_MANAGER_INFO, ERROR_NONE);
        return SendUserPacket(factory, &requesterSession, &promoted, 1, CMD_REQUEST_PROMOTE, ERROR_NONE);
    }
    if (answer.usPromoteState == PROMOTE_REFUSE)
    {
        CastellanAudit::Rights(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(),
                               "refused to " + CastellanAudit::IDOf(requester->GetAccount()), ERROR_MANAGER_REFUSED);
        // Carries the manager's own account, so the requester can see who refused.
        return SendUserPacket(factory, &requesterSession, &m_account, 1, CMD_REQUEST_PROMOTE, ERROR_MANAGER_REFUSED);
    }
    // Any other promote state is ignored, and neither side is told.
    return true;
}

bool CStewardServerDispatch::RelayPacketToBailiff(PacketHeader* packet)
{
    std::uint16_t code = ERROR_MALFORMED;
    const bool wellFormed = CheckManagePacketLength(packet);
    if (wellFormed)
    {
        // Refers to the received bytes directly, which is allowed only because the length check
        // has passed.
        auto& request = *reinterpret_cast<ManagePacket*>(packet);
        RunInfo info;
        // A command for all machines passes the low byte of its Error field as a separate
        // argument: 0x1203 gives 0x03.
        if (request.dwRunID == ALL_RUN_ID)
        {
            // Answered 0 only when it went to at least one machine whose link is alive.
            code = m_context.agents.SendToAll(request, static_cast<std::uint16_t>(request.Error & 0xFF)) ? ERROR_NONE
                                                                                                        : ERROR_NO_AGENT;
        }
        else if (!m_context.RunInfos().GetRunInfo(request.dwRunID, info))
        {
            // An unknown RunID has no machine address to send to, so it is answered here without
            // involving an agent.
            code = ERROR_UNKNOWN_RUN_ID;
        }
        else
        {
            // The RunID leads to its server's address, and the command goes to the agent there.
            // The result becomes the console's answer, and only ERROR_NO_AGENT suppresses the log
            // line.
            code = m_context.agents.SendToMachine(info.dwServerIP, request);
            if (code != ERROR_NO_AGENT)
                ZIR_LOG(DefaultLog, LOG_DET, "ID:%s/FullName:%s/Send Relay Packet(Cmd:%d), RunID:%u",
                        IDText(m_account).c_str(), NameText(m_account).c_str(), request.Cmd, request.dwRunID);
        }
        CastellanAudit::Command(m_context.Trail(), m_account, GetSession().GetRemoteAddrText(), request, code,
                                m_context.RunInfos());
    }
    return SendManageAnswer(packet->Cmd, code);
}
