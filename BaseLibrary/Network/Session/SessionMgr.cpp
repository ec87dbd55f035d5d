/*
 * Sessions are built in pooled memory and handed over through a pending list that other threads
 * may append to; a pass under the processing lock splices that list into the active one. The pass
 * then lets each active session process itself and destroys those that answer false. Closing
 * everything runs the same passes, with new arrivals closed on entry, until nothing is active or
 * the time is up. Whatever outlasts that is destroyed regardless of its state when the manager
 * goes.
 */
#include "BaseLibrary/Network/Session/SessionMgr.h"

#include <chrono>
#include <new>
#include <thread>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"

CSessionMgr::CSessionMgr() : m_pool(sizeof(CSession), 32)
{
}

CSessionMgr::~CSessionMgr()
{
    CloseAll(CloseAllTimeoutMs);
    // The pool's own destructor only frees raw memory, so sessions still listed must have their
    // destructors run here first.
    DestroyRemaining();
}

CSession* CSessionMgr::CreateSession(CSessionPolicy* policy)
{
    if (policy == nullptr || !policy->IsValid())
        return nullptr;
    std::lock_guard<std::mutex> guard(m_poolLock);
    void* memory = m_pool.malloc();
    if (memory == nullptr)
        return nullptr;
    return new (memory) CSession(*policy);
}

void CSessionMgr::Add(CSession* session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_new.push_back(session);
    // Raised in the same hold as the push, so no pass can take the session and lower the count
    // first, which would wrap the unsigned value.
    ++m_count;
}

void CSessionMgr::Delete(CSession* session)
{
    if (session == nullptr)
        return;
    // Held across the destructor too, and not recursive: a session's destructor must not call
    // CreateSession or Delete.
    std::lock_guard<std::mutex> guard(m_poolLock);
    session->~CSession();
    m_pool.free(session);
}

void CSessionMgr::MoveNewSessions(bool close)
{
    ZirPooledList<CSession*> arrived;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        arrived.splice(arrived.end(), m_new);
    }
    // Closed outside the pending lock: that lock is never held together with a session's.
    if (close)
        for (CSession* session : arrived)
            session->CloseSession();
    // Sessions just closed join the active list as well, since only a pass over that list
    // eliminates them.
    m_active.splice(m_active.end(), arrived);
}

void CSessionMgr::InternalProcess(bool closeNew)
{
    MoveNewSessions(closeNew);
    for (auto it = m_active.begin(); it != m_active.end();)
    {
        CSession* session = *it;
        if (session->Process())
        {
            ++it;
            continue;
        }
        // Unlinked before it is destroyed, so the list does not keep a pointer to freed memory.
        it = m_active.erase(it);
        Delete(session);
        --m_count;
    }
}

void CSessionMgr::Process()
{
    bool trim = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_processLock);
        InternalProcess(false);
        // Counted under the lock: a process thread that outlived its stop may still pass while
        // the engine's shutdown runs its own passes.
        trim = ++m_passes % TrimEveryPasses == 0;
    }
    // Every few seconds, the buffer pools give back what a burst left idle.
    if (trim)
        (void)CBufferFactory::TrimAllIfQuiet();
}

bool CSessionMgr::CloseAll(std::uint32_t timeoutMs)
{
    // Held through the sleeps as well, so a Process call on another thread waits until closing has
    // ended.
    std::lock_guard<std::recursive_mutex> guard(m_processLock);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(timeoutMs);
    MoveNewSessions(false);
    for (CSession* session : m_active)
        session->CloseSession();
    for (;;)
    {
        // Sessions that arrive while closing (an accept that just completed) are closed too.
        InternalProcess(true);
        // Tested after the pass, so even a timeout of 0 gives every listed session one pass.
        if (m_active.empty() || std::chrono::steady_clock::now() - start >= limit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A session may have been added since the last pass, so an empty active list alone does not
    // prove that none is left.
    std::lock_guard<std::mutex> pendingGuard(m_pendingLock);
    return m_active.empty() && m_new.empty();
}

void CSessionMgr::DestroyRemaining()
{
    std::lock_guard<std::recursive_mutex> guard(m_processLock);
    MoveNewSessions(false);
    for (CSession* session : m_active)
    {
        ZIR_LOG(SessionLog, LOG_DET, "SP:0x%p/DP:0x%p/IP:%15s/ Destroyed at shutdown with %ld references",
                static_cast<void*>(session), static_cast<void*>(session->GetDispatch()),
                session->GetRemoteAddrText(), session->GetRefCount());
        Delete(session);
        --m_count;
    }
    m_active.clear();
}

std::size_t CSessionMgr::GetSessionCount() const
{
    return m_count;
}
