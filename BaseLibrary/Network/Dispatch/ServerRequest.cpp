/*
 * Keeps a table of open requests under running numbers, each holding references on the dispatch
 * that asked and the one asked. An entry leaves in one of three ways: AnswerRequest hands its
 * requester to the caller, RemoveTimeoutRequest drops it when its time is up, or RemoveAll drops
 * it at the end. One recursive lock guards the table, the last number and the shutdown flag.
 */
#include "BaseLibrary/Network/Dispatch/ServerRequest.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Session/Session.h"

#include <utility>

CServerRequest& CServerRequest::GetInstance()
{
    static CServerRequest instance;
    return instance;
}

CServerRequest::~CServerRequest()
{
    // Shutdown comes first, so a drop callback run by RemoveAll cannot enter new requests.
    SetShutdown();
    RemoveAll();
}

// ---- table --------------------------------------------------------------------------------

std::uint32_t CServerRequest::AddRequest(CPacketDispatch* requester, CPacketDispatch* target,
                                         std::uint32_t timeoutSec, DropFunc onDrop)
{
    if (!requester)
        return 0;

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_shutdown)
        return 0;

    // Numbers run upwards and skip 0 and any number still open, so an answer that arrives
    // after its request timed out can never be taken for a newer request's.
    std::uint32_t number = m_lastNumber;
    // After 4294967295 the number wraps to 0, which is skipped because 0 is the failure result,
    // and the search goes on at 1.
    do
    {
        ++number;
    } while (number == 0 || m_requests.count(number) != 0);

    auto inserted = m_requests.emplace(number, Entry{CDispatchRef(requester), CDispatchRef(target), timeoutSec, onDrop});
    if (!inserted.second)
        return 0;
    m_lastNumber = number;
    return number;
}

CServerRequest::CAnswer CServerRequest::AnswerRequest(std::uint32_t number)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_requests.find(number);
    if (found == m_requests.end())
        return CAnswer();

    // Taken out of the table under the lock, so a second answer to the same number finds nothing
    // and gets an empty CAnswer.
    Entry entry = std::move(found->second);
    m_requests.erase(found);
    entry.target.reset();
    // The requester's reference moves into the answer.
    return CAnswer(std::move(entry.requester));
}

// Callers remove the entry from the table first and still hold the lock, which is recursive so
// that the callback may call this object again. The callback runs before the references go, so the
// requester is still alive in it.
void CServerRequest::Drop(Entry entry)
{
    if (entry.onDrop)
        entry.onDrop(entry.requester.get());
    entry.requester.reset();
    entry.target.reset();
}

// Time is counted in calls: an entry with remainSec 3 goes to 2, then 1, and is dropped by the
// third call. The timeouts are seconds only if this runs once a second.
void CServerRequest::RemoveTimeoutRequest()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto pos = m_requests.begin(); pos != m_requests.end();)
    {
        Entry& entry = pos->second;
        // An entry entered with no time at all goes with the first sweep instead of waiting
        // for its counter to wrap around.
        if (entry.remainSec > 1)
        {
            --entry.remainSec;
            ++pos;
            continue;
        }

        // The requester is not null here, as AddRequest refuses a null one. The log line reads the
        // entry before its references are moved out.
        CSession& session = entry.requester->GetSession();
        ZIR_LOG(DefaultLog, LOG_DET, "SS:0x%p/DP:0x%p/IP:%15s/Request:%d/DstDP:0x%p/Request Removed(By Timeout)",
                static_cast<void*>(&session), static_cast<void*>(entry.requester.get()), session.GetRemoteAddrText(),
                static_cast<int>(pos->first), static_cast<void*>(entry.target.get()));
        Entry dropped = std::move(entry);
        pos = m_requests.erase(pos);
        Drop(std::move(dropped));
    }
}

void CServerRequest::SetShutdown()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_shutdown = true;
}

bool CServerRequest::IsShutdown() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_shutdown;
}

void CServerRequest::RemoveAll()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Starts again from begin() each round and keeps no iterator across Drop, whose callback may
    // change the table.
    while (!m_requests.empty())
    {
        auto first = m_requests.begin();
        Entry dropped = std::move(first->second);
        m_requests.erase(first);
        Drop(std::move(dropped));
    }
}

std::size_t CServerRequest::GetCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_requests.size();
}
