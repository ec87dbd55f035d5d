#pragma once
// The event handler of a console session: cuts the received byte stream into packets, undoes
// their wrapping (the unwrap the server side uses too), queues them and hands them one by one
// to the application's ProcessPacket. The application derives one handler class. Console
// network thread only; the session owns its handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <netinet/in.h>

#include "ClientNet/MsgBlockQueue.h"
#include "ClientNet/ReceiveBudget.h"

class CNetworkMsgBlock;

namespace ClientNet
{
class CSession;
class CSessionMgr;

class CClientEventHandler
{
public:
    static constexpr std::uint32_t Unlimited = 0xFFFFFFFFu;

    using Clock = std::chrono::steady_clock;

    // maxDispatch: packets delivered per OnDispatch at most (Unlimited: no count limit). The
    // manager lends the packet blocks and must outlive the handler.
    CClientEventHandler(std::uint32_t maxDispatch, CSessionMgr& manager);
    virtual ~CClientEventHandler();
    CClientEventHandler(const CClientEventHandler&) = delete;
    CClientEventHandler& operator=(const CClientEventHandler&) = delete;

    // Unwraps the packets between the receive block's read and write positions into the
    // received queue and advances its read position past them. 0 when it stopped to wait for
    // more data, -1 after a stream error (one line on standard error; the bytes stay),
    // ReceiveRefused when a packet would pass the receive budget (one line on standard error;
    // the session is to be closed).
    virtual int OnReceived(CNetworkMsgBlock& receiveBlock);
    // The connect finished: error 0 means connected. Default: returns 0.
    virtual int OnOpen(CSession& session, int error);
    // The session is being torn down (called once). Default: returns 0.
    virtual int OnClose(CSession& session);
    // Delivers queued packets to ProcessPacket in order, up to the per-dispatch maximum and,
    // when a time budget is set, until the call has spent it (at least one packet per call);
    // the rest stay queued for the next call. 0, or -1 when ProcessPacket returned -1.
    virtual int OnDispatch(CSession& session);
    // The application's dispatcher: packet is one unwrapped packet (header deciphered, body
    // deciphered or decompressed), valid for the call only.
    virtual int ProcessPacket(CSession& session, const char* packet, const sockaddr_in& peer) = 0;

    void SetMaxDispatch(std::uint32_t count) { m_maxDispatch = count; }
    std::uint32_t GetMaxDispatch() const { return m_maxDispatch; }
    // The time one OnDispatch may spend delivering; zero: no time limit (the default).
    void SetDispatchBudget(Clock::duration budget) { m_dispatchBudget = budget; }
    Clock::duration GetDispatchBudget() const { return m_dispatchBudget; }
    std::uint32_t GetQueuedCount() const { return m_received.GetCount(); }
    // What the received packets not yet delivered may hold (CReceiveBudget).
    CReceiveBudget& GetReceiveBudget() { return m_budget; }
    const CReceiveBudget& GetReceiveBudget() const { return m_budget; }
    // When the oldest packet still waiting for delivery was taken in; empty when none waits.
    std::optional<Clock::time_point> GetOldestQueuedTakenIn() const;
    CSessionMgr& GetManager() const { return m_manager; }

private:
    std::uint32_t m_maxDispatch;
    Clock::duration m_dispatchBudget{};
    CSessionMgr& m_manager;
    CMsgBlockQueue m_received;
    CReceiveBudget m_budget;  // what m_received holds
};
} // namespace ClientNet
