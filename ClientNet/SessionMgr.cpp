/*
 * Drives the sessions from one thread and recycles their message blocks. HandleEvents walks the
 * list; Visit checks readiness, lets HandleIO do the socket work, has the handler deliver its
 * packets, and sends last. An error or a removal mark leads to TearDown, after which the entry is
 * erased. Being listed does not mean being owned: only an entry with m_owned set deletes its
 * session. Blocks travel from AllocBlock through a session's send queue back to FreeBlock.
 */
#include "ClientNet/SessionMgr.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "ClientNet/ClientEventHandler.h"
#include "ClientNet/NetworkMsgBlock.h"
#include "ClientNet/Session.h"

namespace ClientNet
{
CSessionMgr::CSessionMgr()
{
    for (std::size_t i = 0; i < InitialBlocks; ++i)
    {
        std::unique_ptr<CNetworkMsgBlock> block(new (std::nothrow) CNetworkMsgBlock(InitialBlockSize));
        if (!block || !block->IsValid())
            break;
        m_pool.Push(block.release());
    }
}

CSessionMgr::~CSessionMgr()
{
    // Sessions go first: their queues hand blocks back to the pool.
    for (CEntry& entry : m_sessions)
        entry.m_owned.reset();
    m_sessions.clear();
    m_count = 0;
    // The pooled blocks are the manager's own.
    while (!m_pool.IsEmpty())
    {
        const std::unique_ptr<CNetworkMsgBlock> block(m_pool.Pop());
    }
}

int CSessionMgr::RegisterSession(CSession* session, bool owned)
{
    m_sessions.push_back(CEntry{session, std::unique_ptr<CSession>(owned ? session : nullptr)});
    ++m_count;
    return 0;
}

int CSessionMgr::MarkForRemoval(CSession* session)
{
    for (CEntry& entry : m_sessions)
    {
        if (entry.m_session == session)
        {
            // The test matters when a session is marked twice: reset with the pointer already held
            // would delete the session and keep a dangling pointer.
            if (!entry.m_owned)
                entry.m_owned.reset(session);
            entry.m_remove = true;
            return 0;
        }
    }
    return -1;
}

bool CSessionMgr::HasSession(const CSession* session) const
{
    for (const CEntry& entry : m_sessions)
        if (entry.m_session == session)
            return true;
    return false;
}

int CSessionMgr::HandleEvents()
{
    // Entries registered by a callback during the pass are appended and visited in it too; an
    // entry is only ever removed by its own visit, so the iterator stays valid.
    for (auto entry = m_sessions.begin(); entry != m_sessions.end();)
        entry = Visit(entry);
    return 0;
}

CSessionMgr::EntryList::iterator CSessionMgr::Visit(EntryList::iterator entry)
{
    CSession* session = entry->m_session;
    bool error = false;
    if (session == nullptr)
    {
        error = true;
    }
    else if (session->GetHandler() == nullptr)
    {
        std::fprintf(stderr, "ClientNet::CSessionMgr::HandleEvents - Session event handler is null\n");
        error = true;
    }
    else
    {
        const int ready = session->WaitEvents();
        if (ready < 0)
            std::fprintf(stderr, "ClientNet::CSessionMgr::HandleEvents - WaitForSingleObject failed : %d\n", errno);
        else if (ready > 0 && HandleIO(*session) == -1)
            error = true;
        if (session->GetHandler()->OnDispatch(*session) == -1)
            error = true;
        if (!error && session->OnPass() == -1)
            error = true;
    }
    // Called without waiting for POLLOUT, so what the handler queued in OnDispatch can leave in
    // the same pass.
    if (session != nullptr && session->Send() == -1)
        error = true;

    // Read after the callbacks, so a mark set during this visit takes effect at once.
    if (!error && !entry->m_remove)
        return std::next(entry);
    // The entry stays in the list until TearDown returns, because OnClose may still look it up
    // through MarkForRemoval.
    TearDown(*entry);
    --m_count;
    return m_sessions.erase(entry);
}

// The order counts: OnClose may queue a last packet, so Send and Close follow it, and the session
// is deleted last, if owned at all. An unowned session survives closed, and a later Open registers
// it again.
void CSessionMgr::TearDown(CEntry& entry)
{
    CSession* session = entry.m_session;
    if (session == nullptr)
        return;
    if (CClientEventHandler* handler = session->GetHandler())
    {
        // Everything received so far reaches the application before it hears of the close.
        handler->SetMaxDispatch(CClientEventHandler::Unlimited);
        handler->SetDispatchBudget(CClientEventHandler::Clock::duration::zero());
        (void)handler->OnDispatch(*session);
        (void)handler->OnClose(*session);
    }
    (void)session->Send();
    (void)session->Close();
    // OnClose may have marked the entry owned just now.
    entry.m_owned.reset();
}

int CSessionMgr::HandleIO(CSession& session)
{
    CNetworkEvents events;
    if (!session.EnumNetworkEvents(events))
    {
        std::fprintf(stderr, "ClientNet::CSessionMgr::HandleIO - WSAEnumNetworkEvents failed: %d\n", errno);
        return -1;
    }
    CClientEventHandler* handler = session.GetHandler();
    if (events.m_connect)
    {
        // A connect that worked is no news on the terminal; one that failed is.
        if (events.m_connectError != 0)
            std::fprintf(stderr, "ClientNet::CSessionMgr::HandleIO - Connect : %d\n", events.m_connectError);
        // Set before OnOpen runs, or AllocSendBlock would return null inside that callback.
        session.SetConnected();
        // Three cases: a failed connect reports its error, a plain session has BeginHandshake
        // return false and opens with 0, and a TLS session returns true and calls OnOpen itself.
        if (events.m_connectError != 0 || !session.BeginHandshake())
            (void)handler->OnOpen(session, events.m_connectError);
    }
    else if (events.m_read)
    {
        if (events.m_readError != 0)
        {
            std::fprintf(stderr, "ClientNet::CSessionMgr::HandleIO - FD_READ error %d\n", events.m_readError);
            return -1;
        }
        if (session.Recv() == -1)
            return -1;
    }
    if (events.m_write)
    {
        if (events.m_writeError != 0)
        {
            std::fprintf(stderr, "ClientNet::CSessionMgr::HandleIO - FD_WRITE error %d\n", events.m_writeError);
            return -1;
        }
        if (session.Send() == -1)
            return -1;
    }
    if (events.m_close)
    {
        if (events.m_closeError != 0)
        {
            std::fprintf(stderr, "ClientNet::CSessionMgr::HandleIO - FD_CLOSE error %d\n", events.m_closeError);
            return -1;
        }
        // The peer has closed, so the rest is read in up to 1000 rounds instead of 20; CTCPSession
        // also takes this value as the sign to skip its receive budget. Adopt sets it back.
        session.SetMaxRecvs(CSession::DrainMaxRecvs);
        if (session.Recv() == -1 || session.Send() == -1)
            return -1;
    }
    return 0;
}

CNetworkMsgBlock* CSessionMgr::AllocBlock(std::size_t size, const sockaddr_in& address, socklen_t addressLength)
{
    std::unique_ptr<CNetworkMsgBlock> block(m_pool.Pop());
    if (!block)
        block.reset(new (std::nothrow) CNetworkMsgBlock());
    // When Reserve fails, the popped block is deleted with the pointer and does not return to the
    // pool.
    if (!block || !block->Reserve(size))
        return nullptr;
    block->SetAddress(address, addressLength);
    return block.release();
}

void CSessionMgr::FreeBlock(CNetworkMsgBlock* block)
{
    std::unique_ptr<CNetworkMsgBlock> owned(block);   // deleted unless the pool keeps it
    // The pool keeps what a quiet console needs; what a burst made beyond it goes.
    if (!owned || m_pool.GetCount() >= InitialBlocks)
        return;
    owned->Reset();
    m_pool.Push(owned.release());
}
} // namespace ClientNet
