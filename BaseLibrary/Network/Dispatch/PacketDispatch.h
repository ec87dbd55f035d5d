#pragma once
// The session-side interface of a packet dispatch: each session owns one, made by its policy's
// dispatch factory when the session is constructed and deleted by it when the session is
// eliminated; the session outlives every call.
//
// ParseData runs on a worker thread each time bytes arrive, never for two receives of one
// session at once and without the session's lock. Connected, Dispatch and Disconnected run on
// the process thread, one at a time and never under the session's lock, in the order:
// Connected (once, only if still open at the first pass), Dispatch (every pass while connected),
// Disconnected (once, at the first pass after the close). Accepted and PeerClosed run on a
// worker thread, without the session's lock, in the slots of the receives: Accepted before the
// first receive of an accepted connection, PeerClosed after the receive that found the peer gone
// (or the connection broken), so that what counts live connections can stop counting at once
// instead of at the next pass. PeerClosed may run while the process thread delivers Dispatch or
// Disconnected: it must touch only what is safe from both threads (the dispatch outlives it).

#include <cstdint>

class CSession;

class CPacketDispatch
{
public:
    explicit CPacketDispatch(CSession& session) : m_session(session) {}
    virtual ~CPacketDispatch();
    CPacketDispatch(const CPacketDispatch&) = delete;
    CPacketDispatch& operator=(const CPacketDispatch&) = delete;

    // `data` holds the `length` unread bytes. Consume whole packets only: set `length` to the
    // bytes consumed (the rest is offered again, completed, next time). False closes the session.
    virtual bool ParseData(char* data, std::uint32_t& length) = 0;
    // Runs what ParseData collected. False closes the session.
    virtual bool Dispatch() = 0;
    virtual void Connected() {}
    virtual void Disconnected() {}
    // The session of an accepted connection has its socket and addresses (worker thread).
    virtual void Accepted() {}
    // The peer closed the connection, or receiving failed; Disconnected follows (worker thread).
    virtual void PeerClosed() {}

    CSession& GetSession() { return m_session; }

private:
    CSession& m_session;
};
