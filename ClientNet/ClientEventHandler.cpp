/*
 * Carries received bytes to the application as whole packets. OnReceived runs the unwrap step with
 * a sink that borrows blocks from the session manager, and the finished packets wait in m_received
 * until OnDispatch passes them to ProcessPacket and returns their blocks. The receive budget
 * follows that queue, so a peer that sends faster than the application handles packets is refused
 * instead of filling memory.
 */
#include "ClientNet/ClientEventHandler.h"

#include "ClientNet/NetworkMsgBlock.h"
#include "ClientNet/ReceiveUnwrap.h"
#include "ClientNet/SessionMgr.h"

#include <string>

namespace ClientNet
{
namespace
{
// The receive step takes its packet blocks from the manager, with the connection's address.
class CHandlerBlockSink : public IReceivedBlockSink
{
public:
    CHandlerBlockSink(CSessionMgr& manager, CMsgBlockQueue& received, CReceiveBudget& budget,
                      const CNetworkMsgBlock& from)
        : m_manager(manager), m_received(received), m_budget(budget), m_from(from)
    {
    }
    CNetworkMsgBlock* CreateBlock(std::size_t size) override
    {
        // Checked before a block is allocated. The stored text makes RefusalReason non-null, which
        // tells a refusal from any other missing block.
        if (!m_budget.Fits(size))
        {
            m_refusal = "the peer sent more packets than the console could handle (" +
                        std::to_string(m_budget.GetHeld()) + " bytes waiting, at most " +
                        std::to_string(m_budget.GetLimit()) + "); connection closed";
            return nullptr;
        }
        return m_manager.AllocBlock(size, m_from.GetAddress(), m_from.GetAddressLength());
    }
    void EnqueueBlock(CNetworkMsgBlock* block) override
    {
        block->SetTakenIn(CClientEventHandler::Clock::now());
        // Counts the capacity, the same measure OnDispatch gives back; with two different measures
        // the budget would drift.
        m_budget.Take(block->Capacity());
        m_received.Push(block);
    }
    void ReleaseBlock(CNetworkMsgBlock* block) override { m_manager.FreeBlock(block); }
    const char* RefusalReason() const override { return m_refusal.empty() ? nullptr : m_refusal.c_str(); }

private:
    CSessionMgr& m_manager;
    CMsgBlockQueue& m_received;
    CReceiveBudget& m_budget;
    const CNetworkMsgBlock& m_from;
    std::string m_refusal;
};
} // namespace

CClientEventHandler::CClientEventHandler(std::uint32_t maxDispatch, CSessionMgr& manager)
    : m_maxDispatch(maxDispatch), m_manager(manager)
{
}

CClientEventHandler::~CClientEventHandler()
{
    while (CNetworkMsgBlock* block = m_received.Pop())
        m_manager.FreeBlock(block);
}

int CClientEventHandler::OnReceived(CNetworkMsgBlock& receiveBlock)
{
    CHandlerBlockSink sink(m_manager, m_received, m_budget, receiveBlock);
    return UnwrapReceived(receiveBlock, sink);
}

int CClientEventHandler::OnOpen(CSession&, int)
{
    return 0;
}

int CClientEventHandler::OnClose(CSession&)
{
    return 0;
}

int CClientEventHandler::OnDispatch(CSession& session)
{
    const bool timed = m_dispatchBudget > Clock::duration::zero();
    const Clock::time_point until = timed ? Clock::now() + m_dispatchBudget : Clock::time_point::max();
    for (std::uint32_t delivered = 0; delivered < m_maxDispatch; ++delivered)
    {
        CNetworkMsgBlock* packet = m_received.Pop();
        if (packet == nullptr)
            break;
        const int result = ProcessPacket(session, packet->ReadPtr(), packet->GetAddress());
        // Budget and block are returned before the result is examined, so a packet that ends the
        // dispatch with -1 is not leaked.
        m_budget.Give(packet->Capacity());
        m_manager.FreeBlock(packet);
        if (result == -1)
            return -1;
        // Tested after delivery, so one packet gets through however small the budget. With 5 ms
        // and packets taking 3 ms each, two are delivered: 3 ms continues, 6 ms stops.
        if (timed && Clock::now() >= until)
            break;
    }
    return 0;
}

std::optional<CClientEventHandler::Clock::time_point> CClientEventHandler::GetOldestQueuedTakenIn() const
{
    if (const CNetworkMsgBlock* oldest = m_received.Front())
        return oldest->GetTakenIn();
    return std::nullopt;
}
} // namespace ClientNet
