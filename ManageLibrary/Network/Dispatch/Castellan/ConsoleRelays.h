#pragma once
// The agents' reports on their way to the logged-in consoles: collected during the pulse in the
// account manager's report conflation (what is still current per RunID), and handed to every
// logged-in console at the end of the pulse, wrapped once and written once per console. The
// agent dispatches reach the consoles through IConsoleNews. Owned by the castellan context.
// Process thread.

#include <cstdint>

#include "ManageLibrary/Network/Dispatch/Castellan/ConsoleNews.h"

class CPacketStatistics;
class CToolUserManager;
struct CCastellanCounters;

class CConsoleRelays : public IConsoleNews
{
public:
    // All three must outlive this object.
    CConsoleRelays(CToolUserManager& users, CCastellanCounters& counters, CPacketStatistics& packets)
        : m_users(users), m_counters(counters), m_packets(packets)
    {
    }
    CConsoleRelays(const CConsoleRelays&) = delete;
    CConsoleRelays& operator=(const CConsoleRelays&) = delete;

    void Report(const ServerManage::ManagePacket& packet) override;
    void ProcessGone(std::uint32_t runId) override;

    // Hands what is still current of the pulse's reports to every logged-in console, then sends
    // each console's relays in one write (CStewardServerDispatch::FlushRelays).
    void Flush();

    CPacketStatistics& GetPacketStatistics() { return m_packets; }

private:
    CToolUserManager& m_users;
    CCastellanCounters& m_counters;
    CPacketStatistics& m_packets;
};
