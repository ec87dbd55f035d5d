#pragma once
// The sessions of one engine: a pool of session objects, the list of sessions waiting to be
// added and the list of active ones, processed once per pulse on the process thread.
// Lock order: processing lock -> a session's lock; the pending and pool locks are taken alone.
// CreateSession, Add and Delete: any thread. Process and CloseAll: the process thread, or the
// thread that shuts the engine down.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <boost/pool/pool.hpp>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"

class CSession;
class CSessionPolicy;

class CSessionMgr
{
public:
    static constexpr std::uint32_t CloseAllTimeoutMs = 5000;

    CSessionMgr();
    // CloseAll(5000), then destroys whatever is left (no I/O of theirs may be able to complete
    // any more: the engine stops its workers and drains its port before this runs).
    ~CSessionMgr();
    CSessionMgr(const CSessionMgr&) = delete;
    CSessionMgr& operator=(const CSessionMgr&) = delete;

    // A new session for `policy`, or null when the policy is incomplete or the pool cannot
    // grow. The session's receive buffer or dispatch may still be missing if their factories
    // are exhausted; callers check (HasRecvBuffer, GetDispatch).
    [[nodiscard]] CSession* CreateSession(CSessionPolicy* policy);
    // Hands a session whose first receive is posted to the next pass.
    void Add(CSession* session);
    // Destroys a session that was never added (or was unlinked) and returns it to the pool.
    void Delete(CSession* session);

    // One pass over every session: events, packets, pending sends, elimination.
    void Process();
    // Closes every session and keeps processing (every 10 ms) until all are gone or
    // `timeoutMs` has passed. True when none is left.
    bool CloseAll(std::uint32_t timeoutMs = CloseAllTimeoutMs);
    // Destroys every session still listed, whatever its state. Only once no completion of
    // theirs can run any more.
    void DestroyRemaining();

    // Sessions added or waiting to be added. Any thread.
    std::size_t GetSessionCount() const;

private:
    void InternalProcess(bool closeNew);   // m_processLock held
    void MoveNewSessions(bool close);      // m_processLock held

    std::recursive_mutex m_processLock;   // held for a whole pass; guards m_active
    ZirPooledList<CSession*> m_active;

    mutable std::mutex m_pendingLock;     // guards m_new
    ZirPooledList<CSession*> m_new;

    std::mutex m_poolLock;                // guards m_pool
    boost::pool<> m_pool;

    std::atomic<std::size_t> m_count{0};  // sessions added or waiting; read by any thread
    // Passes between two looks at the buffer pools (about 5 s at castellan's 200 ms pulse).
    static constexpr unsigned TrimEveryPasses = 25;
    unsigned m_passes = 0;                // guarded by m_processLock
};
