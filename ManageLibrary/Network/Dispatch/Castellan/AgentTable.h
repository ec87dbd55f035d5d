#pragma once
// castellan's connected agents by machine address, one per address (a newer connection from the
// address replaces the older). The agent dispatches register here; the consoles' commands reach
// them through IAgentCommands. Owned by the castellan context. Register, Remove and the commands:
// process thread; GetCount and ForEach: any thread.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ManageLibrary/Network/Dispatch/Castellan/AgentCommands.h"
#include "ZirServerLibrary/Network/Dispatch/MultiDispatch.h"

class CCastellanDispatch;
struct CCastellanCounters;

class CAgentTable : public IAgentCommands
{
public:
    // Relays are counted in `counters`, which must outlive the table.
    explicit CAgentTable(CCastellanCounters& counters) : m_counters(counters) {}
    CAgentTable(const CAgentTable&) = delete;
    CAgentTable& operator=(const CAgentTable&) = delete;

    // Registers `agent` under `address` whatever was there; returns the agent registered before
    // (empty: none) with the table's reference on its session, given back when the holder goes.
    [[nodiscard]] CDispatchRef Register(std::uint32_t address, CCastellanDispatch& agent);
    // Removes the registration of `address` (logs an unknown one).
    void Remove(std::uint32_t address);

    std::size_t GetCount();
    // fn(agent) for every registered agent in ascending address order, under the table's lock;
    // fn must not call back into the table.
    void ForEach(const std::function<void(CCastellanDispatch&)>& fn);

    std::uint16_t SendToMachine(std::uint32_t address, const ServerManage::ManagePacket& request) override;
    bool SendToAll(const ServerManage::ManagePacket& request, std::uint16_t error) override;

private:
    void CountRelay(const ServerManage::ManagePacket& request);

    CCastellanCounters& m_counters;
    CMultiDispatch m_agents;
};
