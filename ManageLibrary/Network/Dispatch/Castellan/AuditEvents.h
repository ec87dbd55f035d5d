#pragma once
// What castellan's dispatches put into the audit trail: one function per kind of action, each
// making the record (operator, console or agent address, RunID, answer, detail) and queueing it
// on the trail given (the management database's, CCastellanContext::Trail), which the process
// thread writes once per pulse and at the end of each console's pass (before that pass's answers
// leave). Process thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CAuditTrail;
class CBailiffManager;
class CSession;

namespace CastellanAudit
{
// How long a console's answers may wait for a busy file before they go out unrecorded (the
// records still wait and are written later): within the half second in which a console is
// answered even while another program holds the database.
inline constexpr std::chrono::milliseconds MaxAnswerHold{400};
// At the end of a console's pass: writes what the pass recorded before its answers leave, and
// while the file is busy holds the session's answers (heldSince: the console's own, empty while
// nothing is held).
void EndPass(CAuditTrail& trail, CSession& session,
             std::optional<std::chrono::steady_clock::time_point>& heldSince,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The account's login ID as text (at most 15 characters, whatever the console sent).
std::string IDOf(const ServerManage::UserInfo& account);
// "MASTER", "GENERAL" or "MONITORING".
const char* LevelName(std::uint16_t level);

void Login(CAuditTrail& trail, const ServerManage::UserInfo& account, const char* address);
void LoginFailed(CAuditTrail& trail, const ServerManage::UserInfo& request, const char* address, std::uint16_t code);
void Logout(CAuditTrail& trail, const ServerManage::UserInfo& account, const char* address, const char* how);
// detail: "asked", "granted to <ID>", "refused to <ID>", "taken", ...
void Rights(CAuditTrail& trail, const ServerManage::UserInfo& account, const char* address, const std::string& detail,
            std::uint16_t answer);
// A relayed server command (1-3, 6-9) with the answer castellan gave and the server its RunID
// names in the run-info table.
void Command(CAuditTrail& trail, const ServerManage::UserInfo& account, const char* address,
             const ServerManage::ManagePacket& packet, std::uint16_t answer, const CBailiffManager& runInfos);
// An account added, deleted or modified (never a password).
void Account(CAuditTrail& trail, const ServerManage::UserInfo& account, const char* address, std::uint8_t command,
             const ServerManage::UserInfo& target, std::uint16_t answer);
void Agent(CAuditTrail& trail, const char* address, bool connected);
void Castellan(CAuditTrail& trail, const char* kind, const std::string& detail);
} // namespace CastellanAudit
