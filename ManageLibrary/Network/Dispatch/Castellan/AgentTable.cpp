/*
 * Keeps the connected agents by machine address and passes the consoles' commands on to them. A
 * command for one machine looks its agent up by address, while a command for every machine walks
 * the whole table. Both paths leave out agents that are not live, count the relay and then send a
 * copy of the request on the agent's own session.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/AgentTable.h"

#include "BaseLibrary/Network/Session/Session.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanCounters.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"

using namespace ServerManage;

namespace
{
bool Send(CPacketDispatch& agent, const ManagePacket& request, std::uint16_t error)
{
    return SendManagePacket(agent.GetSession(), request.Cmd, request.dwParam1, request.dwParam2, request.dwParam3,
                            request.dwRunID, request.usDataLen, request.usSubCommand,
                            request.usDataLen ? request.Data() : nullptr, error);
}
} // namespace

CDispatchRef CAgentTable::Register(std::uint32_t address, CCastellanDispatch& agent)
{
    return m_agents.ReplaceDispatch(address, &agent);
}

void CAgentTable::Remove(std::uint32_t address) { m_agents.RemoveDispatch(address); }

std::size_t CAgentTable::GetCount() { return m_agents.GetCount(); }

void CAgentTable::ForEach(const std::function<void(CCastellanDispatch&)>& fn)
{
    // The downcast holds because Register, the one way into the table, takes only
    // CCastellanDispatch objects.
    m_agents.Process([&fn](CPacketDispatch* agent) { fn(*static_cast<CCastellanDispatch*>(agent)); });
}

void CAgentTable::CountRelay(const ManagePacket& request)
{
    CCastellanCounters::Add(m_counters.relaysToAgents);
    CCastellanCounters::Add(m_counters.relayBytesToAgents, sizeof(request) + request.usDataLen);
}

std::uint16_t CAgentTable::SendToMachine(std::uint32_t address, const ManagePacket& request)
{
    CMultiDispatch::CHolder agent(m_agents, address);
    // An agent whose link is being let go (closed, or silent past its rhythm) would take the
    // command into a dead socket: the machine counts as without agent.
    if (!agent || !static_cast<CCastellanDispatch*>(agent.GetDispatch())->IsLive())
        return ERROR_NO_AGENT;
    // Counted before the send, so a relay whose send then fails is in the totals too.
    CountRelay(request);
    return Send(*agent.GetDispatch(), request, ERROR_NONE) ? ERROR_NONE : ERROR_AGENT_SEND;
}

bool CAgentTable::SendToAll(const ManagePacket& request, std::uint16_t error)
{
    bool reached = false;
    m_agents.Process([&](CPacketDispatch* agent) {
        if (!static_cast<CCastellanDispatch*>(agent)->IsLive())
            return;
        CountRelay(request);
        // Send stands left of the || so that it runs for each live agent; the other way round, the
        // first success would short-circuit the rest. The result stays false when no live agent
        // took the packet.
        reached = Send(*agent, request, error) || reached;
    });
    return reached;
}
