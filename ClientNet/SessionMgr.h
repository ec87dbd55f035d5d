#pragma once
// The console's session manager: a pool of message blocks and the list of sessions it drives.
// It has no thread. The owner calls HandleEvents periodically (steward: from its 200 ms window
// timer); that call does all connecting, reading, packet delivery, sending and tearing down of
// every registered session. Everything here, and every callback it makes, runs on that one
// calling thread. Diagnostics go to standard error.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>

#include "ClientNet/MsgBlockQueue.h"

class CNetworkMsgBlock;

namespace ClientNet
{
class CSession;

class CSessionMgr
{
public:
    static constexpr std::size_t InitialBlocks = 100;
    static constexpr std::size_t InitialBlockSize = 16384;

    // Fills the pool with InitialBlocks blocks of InitialBlockSize bytes.
    CSessionMgr();
    // Deletes every session whose entry is owned (each with its handler) and empties the pool.
    ~CSessionMgr();
    CSessionMgr(const CSessionMgr&) = delete;
    CSessionMgr& operator=(const CSessionMgr&) = delete;

    // Appends an entry for the session; with owned set the manager deletes the session when the
    // entry goes. Always succeeds.
    int RegisterSession(CSession* session, bool owned);
    // Marks the session's entry owned and for tear-down at the next pass (or later in the
    // current one). -1 when the session has no entry.
    int MarkForRemoval(CSession* session);
    // One pass over all sessions: readiness, receive, delivery, send, tear-down. Returns 0.
    int HandleEvents();

    // A block of size bytes from the pool (made when the pool is empty) carrying the address;
    // null when no buffer of that size can be had.
    CNetworkMsgBlock* AllocBlock(std::size_t size, const sockaddr_in& address, socklen_t addressLength);
    // Back to the pool, positions reset (deleted when the pool holds InitialBlocks already).
    // Null is ignored.
    void FreeBlock(CNetworkMsgBlock* block);

    // Observers, for tests and the console's status.
    std::uint32_t GetSessionCount() const { return m_count; }
    std::uint32_t GetFreeBlockCount() const { return m_pool.GetCount(); }
    bool HasSession(const CSession* session) const;

private:
    struct CEntry
    {
        CSession* m_session;
        std::unique_ptr<CSession> m_owned;   // m_session, when the manager deletes it
        bool m_remove = false;               // tear the session down at the next pass
    };
    using EntryList = std::list<CEntry>;

    // Returns the next entry to visit (the entry itself is removed when torn down).
    EntryList::iterator Visit(EntryList::iterator entry);
    void TearDown(CEntry& entry);
    int HandleIO(CSession& session);

    CMsgBlockQueue m_pool;
    EntryList m_sessions;
    std::uint32_t m_count = 0;
};
} // namespace ClientNet
