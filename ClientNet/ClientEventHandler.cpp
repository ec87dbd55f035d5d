#include "ClientNet/ClientEventHandler.h"

#include "ClientNet/NetworkMsgBlock.h"
#include "ClientNet/ReceiveUnwrap.h"
#include "ClientNet/SessionMgr.h"

namespace ClientNet
{
namespace
{
// The receive step takes its packet blocks from the manager, with the connection's address.
class CHandlerBlockSink : public IReceivedBlockSink
{
public:
    CHandlerBlockSink(CSessionMgr& manager, CMsgBlockQueue& received, const CNetworkMsgBlock& from)
        : m_manager(manager), m_received(received), m_from(from)
    {
    }
    CNetworkMsgBlock* CreateBlock(std::size_t size) override
    {
        return m_manager.AllocBlock(size, m_from.GetAddress(), m_from.GetAddressLength());
    }
    void EnqueueBlock(CNetworkMsgBlock* block) override
    {
        block->SetTakenIn(CClientEventHandler::Clock::now());
        m_received.Push(block);
    }
    void ReleaseBlock(CNetworkMsgBlock* block) override { m_manager.FreeBlock(block); }

private:
    CSessionMgr& m_manager;
    CMsgBlockQueue& m_received;
    const CNetworkMsgBlock& m_from;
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
    CHandlerBlockSink sink(m_manager, m_received, receiveBlock);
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
        m_manager.FreeBlock(packet);
        if (result == -1)
            return -1;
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
