/*
 * Answers a console's audit query out of the trail. The request passes the rights, format and rate
 * checks in turn, and the first that fails sends back a single packet with its code. Otherwise the
 * trail is read once, the records go out in as few packets as whole records allow, and a closing
 * packet tells how many there were and whether older ones match.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/AuditQuery.h"

#include <string>
#include <vector>

#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/AuditWire.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"

using namespace ServerManage;

namespace
{
bool SendCode(CSession& session, std::uint16_t code)
{
    return SendManagePacket(session, CMD_AUDIT_QUERY, 0, 0, 0, 0, 0, 0, nullptr, code);
}

bool SendRecords(CSession& session, const std::string& data)
{
    return SendManagePacket(session, CMD_AUDIT_QUERY, 0, 0, 0, 0, static_cast<std::uint16_t>(data.size()),
                            AUDIT_RECORDS, data.data(), ERROR_NONE);
}
} // namespace

bool AuditQuery::Answer(CSession& session, const UserInfo& account, const PacketHeader* packet, CAuditTrail& trail,
                        CConsoleState& state, std::chrono::steady_clock::time_point now)
{
    if (account.usAdminLevel != MASTER)
        return SendCode(session, ERROR_NOT_ALLOWED);
    AuditFilter filter;
    // Must come before the cast below, since usDataLen and the data may be read only once the
    // packet's length is known to cover them.
    if (!CheckManagePacketLength(packet))
        return SendCode(session, ERROR_MALFORMED);
    const auto& request = *reinterpret_cast<const ManagePacket*>(packet);
    if (!AuditWire::ReadRequest(request.Data(), request.usDataLen, filter))
        return SendCode(session, ERROR_MALFORMED);
    // `asked` lets the first query through whatever the clock reads. A refusal leaves lastQuery
    // alone: after a query at 0 ms, one at 100 ms is refused and one at 260 ms is answered.
    if (state.asked && now - state.lastQuery < MinInterval)
        return SendCode(session, ERROR_AUDIT_LATER);
    // Set before the read, so a read that fails or gives up uses the interval too.
    state.asked = true;
    state.lastQuery = now;

    // One more than asked says whether older records match too.
    const std::size_t limit = filter.limit;
    filter.limit = limit + 1;
    std::vector<AuditRecord> records;
    switch (trail.Read(filter, records, now))
    {
    case CAuditTrail::EReadResult::Done:
        break;
    case CAuditTrail::EReadResult::Later:
        return SendCode(session, ERROR_AUDIT_LATER);
    case CAuditTrail::EReadResult::TooLong:
        ZIR_LOG(DefaultLog, LOG_DET, "ID:%s/IP:%s/Audit query gave up after %lld ms",
                CLogText(account.szID, sizeof(account.szID)).c_str(), session.GetRemoteAddrText(),
                static_cast<long long>(CAuditTrail::ReadBound.count()));
        return SendCode(session, ERROR_AUDIT_TOO_WIDE);
    case CAuditTrail::EReadResult::Failed:
        return SendCode(session, ERROR_AUDIT_FAILED);
    }
    AuditQueryEnd end{};
    // The records are in ascending age order from the oldest, so the extra one is at the front.
    // Asked for 100, the trail is read for 101; if 101 come back, the first is dropped and `more`
    // is set.
    if (records.size() > limit)
    {
        end.more = 1;
        records.erase(records.begin());
    }
    // Oldest first, as many whole records per packet as fit.
    std::string data;
    for (const AuditRecord& record : records)
    {
        std::string one;
        AuditWire::AppendRecord(record, one);
        // Sends what has gathered before this record would exceed the packet, so no record is
        // split across two packets.
        if (data.size() + one.size() > MANAGE_DATA_MAX)
        {
            if (!SendRecords(session, data))
                return false;
            data.clear();
        }
        data += one;
    }
    // The last, partly filled packet. With no matching records this is skipped and only the
    // closing packet goes out.
    if (!data.empty() && !SendRecords(session, data))
        return false;
    end.records = static_cast<std::uint32_t>(records.size());
    // The oldest record actually sent, taken after the extra one was dropped; 0 when there are
    // none.
    end.oldestSeq = records.empty() ? 0 : records.front().seq;
    return SendManagePacket(session, CMD_AUDIT_QUERY, 0, 0, 0, 0, sizeof(end), AUDIT_FINISH, &end, ERROR_NONE);
}
