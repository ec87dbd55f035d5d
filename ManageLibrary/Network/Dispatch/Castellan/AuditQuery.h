#pragma once
// castellan's answer to a console's audit query (CMD_AUDIT_QUERY, AuditWire.h): the latest
// records matching the console's filters, for a logged-in MASTER only. The trail is read on the
// calling thread (castellan's process thread) within the trail's read bounds, so a wide filter
// or a flood of queries costs at most that; a console may ask at most once per MinInterval.
// Process thread only.

#include <chrono>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CAuditTrail;
class CSession;

namespace AuditQuery
{
inline constexpr std::chrono::milliseconds MinInterval{250};

// What castellan keeps per console between its queries.
struct CConsoleState
{
    std::chrono::steady_clock::time_point lastQuery{};
    bool asked = false;
};

// Answers one query packet (length not yet checked) of the console logged in as `account` on
// `session`: a MASTER gets the records and the closing packet; anyone else, a malformed request,
// a query too soon after the last one or a read that failed gets one packet with the code. False
// when an answer could not be queued.
bool Answer(CSession& session, const ServerManage::UserInfo& account, const PacketHeader* packet, CAuditTrail& trail,
            CConsoleState& state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
} // namespace AuditQuery
