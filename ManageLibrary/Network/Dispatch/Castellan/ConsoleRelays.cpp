/*
 * Gathers agent reports in the account manager's store and fans them out to the logged-in
 * consoles. Report and ProcessGone only fill the store; nothing reaches a console until Flush
 * drains it, queues each wrapped packet at every console and then flushes those queues.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/ConsoleRelays.h"

#include <array>
#include <cstring>

#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanCounters.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

void CConsoleRelays::Report(const ServerManage::ManagePacket& packet)
{
    // Tested on arrival, while Flush reads the list anew: a console logging in between gets
    // earlier reports only if another was already in.
    if (!m_users.GetLoggedInList().empty())
        m_users.GetAgentReports().Add(packet);
}

void CConsoleRelays::ProcessGone(std::uint32_t runId)
{
    if (m_users.GetLoggedInList().empty())
        return;
    ServerManage::ProcessStatus status{};
    status.dwRunID = runId;
    m_users.GetAgentReports().AddStatus(status);
}

void CConsoleRelays::Flush()
{
    const CToolUserManager::LoggedInList& consoles = m_users.GetLoggedInList();
    // Each packet is wrapped once; every console gets the same bytes (command, parameters,
    // RunID, sub-command, data and the low byte of the error word), one write per console.
    m_users.GetAgentReports().Drain([this, &consoles](const ServerManage::ManagePacket& packet) {
        thread_local std::array<char, PacketHeader::LengthMask> wrapped;
        const std::size_t length = sizeof(ServerManage::ManagePacket) + packet.usDataLen;
        // The data lies directly behind the header, so one copy takes both; wrapping then alters
        // the copy, not the stored packet.
        std::memcpy(wrapped.data(), &packet, length);
        // A failed wrap skips this packet uncounted.
        if (!PacketWrap::WrapCrypt(wrapped.data(), length, packet.Cmd, 0,
                                   static_cast<std::uint16_t>(packet.Error & 0xFF)))
            return;
        std::uint64_t reached = 0;
        for (const CToolUserManager::LoggedInUser& entry : consoles)
            if (static_cast<CStewardServerDispatch*>(entry.dispatch)->QueueRelay(wrapped.data(), length))
                ++reached;
        // Counted once per relayed packet for all the consoles it reached.
        if (reached != 0)
        {
            // With 100 bytes queued at 2 of 3 consoles, this books 200 bytes and 2 sends.
            m_packets.Send(packet.Cmd, reached * length, reached);
            CCastellanCounters::Add(m_counters.relaysToConsoles, reached);
            CCastellanCounters::Add(m_counters.relayBytesToConsoles, reached * length);
        }
    });
    // Runs after the drain, so each queue already holds the whole pulse.
    for (const CToolUserManager::LoggedInUser& entry : consoles)
        static_cast<CStewardServerDispatch*>(entry.dispatch)->FlushRelays();
}
