/*
 * Turns what consoles, agents and castellan itself do into audit records and queues them on the
 * trail. Most functions start from a shared record holding the operator, address and kind, add the
 * answer and a readable detail, and hand it over. Logins, logouts and rights changes are flushed
 * at once, while the other kinds wait for a later flush. EndPass ties the queue to the network: it
 * flushes at the end of a console's pass and holds that session's answers for a limited time while
 * the flush does not succeed.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"

#include <cstdio>
#include <cstring>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"

using namespace ServerManage;

namespace
{
// Stops at the first NUL or at size, whichever comes first, so a fixed field filled to its last
// byte without a terminator is not read past its end.
std::string Bounded(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The fields common to the account-based records. A null address is stored as empty text; answer,
// runID and detail keep the record's defaults until the caller sets them.
AuditRecord Make(const UserInfo& account, const char* address, const char* kind)
{
    AuditRecord record;
    record.operatorID = CastellanAudit::IDOf(account);
    record.address = address ? address : "";
    record.kind = kind;
    return record;
}

// Null for a command without a name here; Command then records the number instead.
const char* RelayName(std::uint8_t command)
{
    switch (command)
    {
    case CMD_RUN_PROCESS:
        return "start";
    case CMD_QUIT_PROCESS:
        return "shutdown";
    case CMD_KILL_PROCESS:
        return "terminate";
    case CMD_SERVER_COMMAND:
        return "text";
    default:
        return nullptr;
    }
}

// The server a RunID names, as the operator knows it: "on <machine name> (<program file>)", or
// "(no such RunID)".
std::string ServerName(const CBailiffManager& runInfos, std::uint32_t runID)
{
    RunInfo info;
    if (!runInfos.GetRunInfo(runID, info))
        return "(no such RunID)";
    const std::string path = Bounded(info.szPath, sizeof(info.szPath));
    // Both separators count, since machines may report either style: "C:\srv\zone.exe" and
    // "/srv/zone.exe" both give "zone.exe". A path without a separator is used whole.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string program = slash == std::string::npos ? path : path.substr(slash + 1);
    return "on " + Bounded(info.szServerName, sizeof(info.szServerName)) + " (" + program + ")";
}

// Logins, logouts and rights are told to other consoles too (CMD_USER_LOGIN, CMD_MANAGER_INFO,
// the asker's answer), whose sessions may send before this console's pass ends: the record is
// written at once (they are few). A busy file leaves it waiting like any other.
void WrittenBeforeOthersHear(CAuditTrail& trail)
{
    (void)trail.FlushPass();
}
} // namespace

void CastellanAudit::EndPass(CAuditTrail& trail, CSession& session,
                             std::optional<std::chrono::steady_clock::time_point>& heldSince,
                             std::chrono::steady_clock::time_point now)
{
    // With the trail off nothing is waiting to be written, so neither the session's hold nor
    // heldSince is touched.
    if (!trail.IsEnabled())
        return;
    // Once the flush succeeds the held answers may leave. Clearing heldSince gives the next busy
    // spell its full waiting time again.
    if (trail.FlushPass())
    {
        heldSince.reset();
        session.HoldSends(false);
        return;
    }
    // Only the first failed flush of a spell sets the start and logs. Later passes keep that
    // start, so the limit covers the whole spell and not each pass.
    if (!heldSince)
    {
        heldSince = now;
        ZIR_LOG(DefaultLog, LOG_DET, "IP:%s/Audit trail: the database is busy; answers wait for %zu records",
                session.GetRemoteAddrText(), trail.GetWaiting());
    }
    // With MaxAnswerHold at 400 ms, a pass 399 ms after the start still holds the answers and one
    // at 400 ms lets them go.
    if (now - *heldSince < MaxAnswerHold)
    {
        session.HoldSends(true);
        return;
    }
    // Sends are still held only on the first pass after the limit, so the error is logged once per
    // spell. heldSince stays set, which keeps later passes from holding again until a flush
    // succeeds.
    if (session.AreSendsHeld())
        ZIR_LOG(DefaultLog, LOG_ERR,
                "IP:%s/Audit trail: the database stayed busy for %lld ms; answers go out before %zu records are written",
                session.GetRemoteAddrText(), static_cast<long long>(MaxAnswerHold.count()), trail.GetWaiting());
    session.HoldSends(false);
}

std::string CastellanAudit::IDOf(const UserInfo& account) { return Bounded(account.szID, sizeof(account.szID)); }

// A level that is neither MASTER nor GENERAL reads as MONITORING.
const char* CastellanAudit::LevelName(std::uint16_t level)
{
    return level == MASTER ? "MASTER" : level == GENERAL ? "GENERAL" : "MONITORING";
}

void CastellanAudit::Login(CAuditTrail& trail, const UserInfo& account, const char* address)
{
    AuditRecord record = Make(account, address, AuditKinds::Login);
    record.answer = ERROR_NONE;
    record.detail = std::string("level ") + LevelName(account.usAdminLevel);
    trail.Record(std::move(record));
    WrittenBeforeOthersHear(trail);
}

// The operator ID is the one the request claimed, which need not belong to an account. The record
// is only queued, without the immediate flush that Login makes.
void CastellanAudit::LoginFailed(CAuditTrail& trail, const UserInfo& request, const char* address, std::uint16_t code)
{
    AuditRecord record = Make(request, address, AuditKinds::LoginFailed);
    record.answer = code;
    switch (code)
    {
    case ERROR_NO_ACCOUNT:
        record.detail = "no such account";
        break;
    case ERROR_WRONG_PASSWORD:
        record.detail = "password does not match";
        break;
    case ERROR_WRONG_ADDRESS:
        record.detail = "not the account's address";
        break;
    case ERROR_ALREADY_LOGGED_IN:
        record.detail = "already logged in";
        break;
    default:
        record.detail = "refused";
        break;
    }
    trail.Record(std::move(record));
}

// No answer is set, as a logout is not a request that gets a code; `how` becomes the detail as it
// stands.
void CastellanAudit::Logout(CAuditTrail& trail, const UserInfo& account, const char* address, const char* how)
{
    AuditRecord record = Make(account, address, AuditKinds::Logout);
    record.detail = how;
    trail.Record(std::move(record));
    WrittenBeforeOthersHear(trail);
}

void CastellanAudit::Rights(CAuditTrail& trail, const UserInfo& account, const char* address, const std::string& detail,
                            std::uint16_t answer)
{
    AuditRecord record = Make(account, address, AuditKinds::Rights);
    record.answer = answer;
    record.detail = detail;
    trail.Record(std::move(record));
    WrittenBeforeOthersHear(trail);
}

void CastellanAudit::Command(CAuditTrail& trail, const UserInfo& account, const char* address, const ManagePacket& packet,
                             std::uint16_t answer, const CBailiffManager& runInfos)
{
    // ALL_RUN_ID addresses every server, so it is not stored as a runID and no server is looked up
    // for it.
    const bool all = packet.dwRunID == ALL_RUN_ID;
    // A text to every server is how a console sends a notice.
    AuditRecord record =
        Make(account, address, packet.Cmd == CMD_SERVER_COMMAND && all ? AuditKinds::Notice : AuditKinds::Command);
    if (!all)
        record.runID = packet.dwRunID;
    record.answer = answer;
    const char* name = RelayName(packet.Cmd);
    record.detail = name ? name : "command " + std::to_string(packet.Cmd);
    // The text ends at its first NUL or after usDataLen bytes. That length is taken as given, so
    // the packet must have passed its length check before this call.
    if (packet.Cmd == CMD_SERVER_COMMAND && packet.usDataLen > 0)
        record.detail += " '" + Bounded(packet.Data(), packet.usDataLen) + "'";
    // The finished detail reads like "text 'hello' to every server" or "start on Alpha
    // (zone.exe)"; for an unknown RunID it ends in "(no such RunID)".
    if (all)
        record.detail += " to every server";
    else
        record.detail += " " + ServerName(runInfos, packet.dwRunID);
    trail.Record(std::move(record));
}

void CastellanAudit::Account(CAuditTrail& trail, const UserInfo& account, const char* address, std::uint8_t command,
                             const UserInfo& target, std::uint16_t answer)
{
    AuditRecord record = Make(account, address, AuditKinds::Account);
    record.answer = answer;
    // Any command other than add and delete is recorded as "modify".
    const char* verb = command == CMD_ADD_USER ? "add" : command == CMD_DEL_USER ? "delete" : "modify";
    record.detail = std::string(verb) + " " + IDOf(target);
    // A deletion records only the ID; level and address are written just for accounts that are
    // added or modified.
    if (command != CMD_DEL_USER)
    {
        // Room for the longest dotted address, 15 characters, and the terminator.
        char ip[16];
        const std::uint32_t a = target.dwIP;
        std::snprintf(ip, sizeof(ip), "%u.%u.%u.%u", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, a >> 24);
        record.detail += std::string(" level ") + LevelName(target.usAdminLevel) + " address " + ip;
    }
    trail.Record(std::move(record));
}

void CastellanAudit::Agent(CAuditTrail& trail, const char* address, bool connected)
{
    // Built without Make because an agent has no account; castellan stands as the operator and the
    // address tells which machine it was.
    AuditRecord record;
    record.operatorID = "castellan";
    record.address = address ? address : "";
    record.kind = AuditKinds::Agent;
    record.detail = connected ? "connected" : "lost";
    trail.Record(std::move(record));
}

// For castellan's own events: the caller picks the kind, and the address stays at its default
// because no connection is involved.
void CastellanAudit::Castellan(CAuditTrail& trail, const char* kind, const std::string& detail)
{
    AuditRecord record;
    record.operatorID = "castellan";
    record.kind = kind;
    record.detail = detail;
    trail.Record(std::move(record));
}
