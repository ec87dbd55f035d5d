/*
 * Sends audit queries and gathers their answers into one list. Send counts the query in
 * m_outstanding and enters Waiting; Handle then collects record packets in m_page until a
 * finishing or failing packet closes the query. Only a finish moves the page into m_records, so
 * the previous list stays readable while an answer is under way and after a refusal. RequestOlder
 * continues from m_filter and m_oldestSeq, and so works only from Done.
 */
#include "Steward/Core/AuditFeed.h"

#include <algorithm>
#include <cstring>

#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/AuditWire.h"
#include "Steward/Core/ConsolePacketSend.h"

using namespace ServerManage;

bool CAuditFeed::Request(ClientNet::CSession& session, const AuditFilter& filter)
{
    return Send(session, filter, false);
}

bool CAuditFeed::RequestOlder(ClientNet::CSession& session)
{
    if (!m_more || m_oldestSeq <= 0 || m_state != EState::Done)
        return false;
    AuditFilter older = m_filter;
    older.beforeSeq = m_oldestSeq;
    return Send(session, older, true);
}

bool CAuditFeed::Send(ClientNet::CSession& session, const AuditFilter& filter, bool older)
{
    AuditQueryRequest request;
    // The members change only after this succeeds, so a query that could not be built or queued
    // leaves the list, state and status as they were.
    if (!AuditWire::MakeRequest(filter, request) ||
        !SendManagePacket(session, CMD_AUDIT_QUERY, 0, 0, 0, 0, sizeof(request), 0, &request, ERROR_NONE))
        return false;
    if (!older)
        m_filter = filter;
    ++m_outstanding;
    m_older = older;
    m_page.clear();
    m_badAnswer = false;
    m_state = EState::Waiting;
    return true;
}

bool CAuditFeed::Handle(const PacketHeader& packet, std::size_t size)
{
    if (m_outstanding == 0 || size < sizeof(ManagePacket) || !CheckManagePacketLength(&packet))
        return false;
    const auto& manage = static_cast<const ManagePacket&>(packet);
    const bool closing = packet.Error != ERROR_NONE || manage.usSubCommand == AUDIT_FINISH;
    // Answers to queries sent before the latest one are passed over.
    const bool latest = m_outstanding == 1;
    // Closings count for passed-over answers too: with two queries open, the first one's finish
    // lowers the count from 2 to 1, and the packets after it are taken as the second's.
    if (closing)
        --m_outstanding;
    if (!latest)
        return false;
    if (packet.Error != ERROR_NONE)
    {
        m_code = packet.Error;
        m_state = EState::Refused;
        m_page.clear();
        return true;
    }
    if (manage.usSubCommand == AUDIT_RECORDS)
    {
        // A packet that ends inside a record keeps its whole records; the status says so.
        if (!AuditWire::ReadRecords(manage.Data(), manage.usDataLen, m_page))
            m_badAnswer = true;
        if (m_page.size() > AuditQueryRequest::MaxLimit)
        {
            m_page.resize(AuditQueryRequest::MaxLimit);
            m_badAnswer = true;
        }
        return false;
    }
    if (manage.usSubCommand != AUDIT_FINISH)
        return false;
    // A shorter end record leaves zeros in place, so a missing more field reads as no older
    // records.
    AuditQueryEnd end{};
    std::memcpy(&end, manage.Data(), std::min<std::size_t>(sizeof(end), manage.usDataLen));
    if (!m_older)
        m_records.clear();
    // A page received as 5, 6, 7 is appended as 7, 6, 5; m_oldestSeq becomes 5, the beforeSeq of
    // the next older query.
    m_records.insert(m_records.end(), m_page.rbegin(), m_page.rend());
    m_page.clear();
    m_more = end.more != 0;
    m_oldestSeq = m_records.empty() ? 0 : m_records.back().seq;
    m_code = ERROR_NONE;
    m_state = EState::Done;
    return true;
}

void CAuditFeed::Clear()
{
    *this = CAuditFeed();
}

std::string CAuditFeed::StatusText() const
{
    switch (m_state)
    {
    case EState::Idle:
        return "Refresh asks castellan for the latest records";
    case EState::Waiting:
        return "waiting for castellan";
    case EState::Refused:
        return DescribeAnswer(CMD_AUDIT_QUERY, m_code);
    case EState::Done:
        break;
    }
    std::string text = std::to_string(m_records.size()) + (m_records.size() == 1 ? " record" : " records");
    if (m_more)
        text += " (older ones match too: Older shows them)";
    if (m_badAnswer)
        text += "; part of castellan's answer could not be read";
    return text;
}
