#pragma once
// The console's side of the audit query (AuditWire.h): sends a MASTER's filter to castellan and
// gathers the records it answers, newest first, page by page. castellan answers queries in the
// order they were sent; only the answer to the latest query counts, so a refresh clicked while
// one is under way never mixes two answers. Console thread only (the one that drives the
// network).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace ClientNet
{
class CSession;
}

class CAuditFeed
{
public:
    enum class EState
    {
        Idle,     // nothing asked yet (or forgotten with the session)
        Waiting,  // a query is under way
        Done,     // the records of the last query are in
        Refused,  // castellan answered the last query with a code (GetCode)
    };

    // Asks for the latest records the filter selects; what was shown goes once they arrive.
    // False when the filter cannot be sent (a text too long) or nothing could be queued.
    bool Request(ClientNet::CSession& session, const AuditFilter& filter);
    // Asks for the page older than what is shown, with the same filter; false when castellan
    // said there is none, or nothing could be queued.
    bool RequestOlder(ClientNet::CSession& session);

    // One CMD_AUDIT_QUERY packet of `size` bytes from castellan. True when what the window shows
    // changed (records in, or a refusal).
    bool Handle(const PacketHeader& packet, std::size_t size);
    // The session is gone: nothing of its answers is kept.
    void Clear();

    EState GetState() const { return m_state; }
    // The records shown, newest first.
    const std::vector<AuditRecord>& GetRecords() const { return m_records; }
    // castellan's code for the last query (0 unless refused).
    std::uint16_t GetCode() const { return m_code; }
    // Older records match too (RequestOlder fetches them).
    bool HasMore() const { return m_more; }
    // One line for the window: "42 records (more are older)", "waiting for castellan", or what a
    // refusal means and what to do.
    std::string StatusText() const;

private:
    bool Send(ClientNet::CSession& session, const AuditFilter& filter, bool older);

    AuditFilter m_filter;
    std::vector<AuditRecord> m_records;
    std::vector<AuditRecord> m_page;  // of the answer under way, oldest first
    std::uint32_t m_outstanding = 0;   // queries sent, not yet closed by castellan
    bool m_older = false;              // the latest query asks for an older page
    bool m_more = false;
    bool m_badAnswer = false;
    std::int64_t m_oldestSeq = 0;
    std::uint16_t m_code = 0;
    EState m_state = EState::Idle;
};
