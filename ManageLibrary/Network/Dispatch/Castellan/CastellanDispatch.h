#pragma once
// Dispatch of one agent connection (castellan's agent port). An agent is known by the IPv4
// address of its connection: while connected its dispatch is registered under that address in
// the process-wide agent table (GetAgentTable), through which console commands reach it. On
// connect it receives the run infos of its machine; its process reports are relayed to every
// logged-in console, and the user counts in them are recorded. When it goes, the consoles are
// told that its machine's processes are gone.
// Made and deleted by the agent policy's dispatch factory; every operation below runs on the
// process thread.

#include <cstdint>
#include <set>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ZirServerLibrary/Network/Dispatch/MultiDispatch.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

class CCastellanDispatch : public CZirServerDispatch
{
public:
    // Connected agents by machine address; one agent per address. Any thread.
    static CMultiDispatch& GetAgentTable();

    explicit CCastellanDispatch(CSession& session);
    ~CCastellanDispatch() override;

    // Registers this agent and sends it its machine's run infos. A second agent from an address
    // that is registered already is refused by the table (logged) but still gets the run infos;
    // the first one stays the one that commands reach.
    void Connected() override;
    // Removes the registration (only if this agent holds it), zeroes the user counts of the
    // machine's RunIDs (and of any other RunID this agent reported counts for) and sends every
    // logged-in console a zeroed CMD_PROCESS_STATUS record per run info of the machine.
    void Disconnected() override;
    // CMD_PROCESS_STATUS and CMD_PROCESS_INFO are recorded and relayed; anything else is logged
    // and ignored. Never closes the connection (always true).
    bool DispatchPacket(PacketHeader* packet) override;

private:
    void ClearStoppedProcesses(const ServerManage::ManagePacket& packet);
    void RelayPacketToStewards(ServerManage::ManagePacket& packet);
    static void RelayToAllConsoles(const ServerManage::ManagePacket& packet);

    // Agents have no login; the record stays empty and only fills a log line.
    ServerManage::UserInfo m_account{};
    std::uint32_t m_address = 0;
    bool m_registered = false;
    // RunIDs whose user counts this agent reported.
    std::set<std::uint32_t> m_countedRunIds;
};
