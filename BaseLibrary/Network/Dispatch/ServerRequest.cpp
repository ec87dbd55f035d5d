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
    SetShutdown();
    RemoveAll();
}

// ---- CAnswer ----------------------------------------------------------------------------

CServerRequest::CAnswer::~CAnswer()
{
    Reset();
}

CServerRequest::CAnswer::CAnswer(CAnswer&& other) noexcept : m_requester(std::exchange(other.m_requester, nullptr))
{
}

CServerRequest::CAnswer& CServerRequest::CAnswer::operator=(CAnswer&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        m_requester = std::exchange(other.m_requester, nullptr);
    }
    return *this;
}

void CServerRequest::CAnswer::Reset()
{
    if (m_requester)
    {
        m_requester->GetSession().Release();
        m_requester = nullptr;
    }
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
    do
    {
        ++number;
    } while (number == 0 || m_requests.count(number) != 0);

    auto inserted = m_requests.emplace(number, Entry{requester, target, timeoutSec, onDrop});
    if (!inserted.second)
        return 0;
    m_lastNumber = number;

    requester->GetSession().AddRef();
    if (target)
        target->GetSession().AddRef();
    return number;
}

CServerRequest::CAnswer CServerRequest::AnswerRequest(std::uint32_t number)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_requests.find(number);
    if (found == m_requests.end())
        return CAnswer();

    Entry entry = found->second;
    m_requests.erase(found);
    if (entry.target)
        entry.target->GetSession().Release();
    // The requester's reference moves into the answer.
    return CAnswer(entry.requester);
}

void CServerRequest::Drop(const Entry& entry)
{
    if (entry.onDrop)
        entry.onDrop(entry.requester);
    entry.requester->GetSession().Release();
    if (entry.target)
        entry.target->GetSession().Release();
}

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

        CSession& session = entry.requester->GetSession();
        ZIR_LOG(DefaultLog, LOG_DET, "SS:0x%p/DP:0x%p/IP:%15s/Request:%d/DstDP:0x%p/Request Removed(By Timeout)",
                static_cast<void*>(&session), static_cast<void*>(entry.requester), session.GetRemoteAddrText(),
                static_cast<int>(pos->first), static_cast<void*>(entry.target));
        const Entry dropped = entry;
        pos = m_requests.erase(pos);
        Drop(dropped);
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
    while (!m_requests.empty())
    {
        auto first = m_requests.begin();
        const Entry dropped = first->second;
        m_requests.erase(first);
        Drop(dropped);
    }
}

std::size_t CServerRequest::GetCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_requests.size();
}
