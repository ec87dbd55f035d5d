#pragma once
// Dispatch of one agent connection (castellan's agent port). An agent is known by the IPv4
// address of its connection: while connected its dispatch is registered under that address in
// the context's agent table (CAgentTable), through which console commands reach it. On
// connect it receives the run infos of its machine; its process reports go to the consoles
// (IConsoleNews: relayed to every logged-in console at the end of the pulse, reduced to the
// latest state per RunID), and the user counts in them are recorded. When it goes, the consoles are
// told that its machine's processes are gone. A newer connection from the same address replaces
// the older one at once (the older is a link the machine has given up on), and an agent that
// has reported on a steady rhythm and then falls silent is closed as cut off (CReportRhythm).
// Made and deleted by the agent policy's dispatch factory; every operation below runs on the
// process thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "ManageLibrary/Network/Dispatch/Castellan/ReportRhythm.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

class CCastellanContext;

class CCastellanDispatch : public CZirServerDispatch
{
public:
    // The context must outlive the dispatch.
    CCastellanDispatch(CSession& session, CCastellanContext& context);
    ~CCastellanDispatch() override;

    // Registers this agent and sends it its machine's run infos. An agent registered already for
    // the address is replaced: it is closed at once (logged) without telling the consoles that
    // the machine's processes are gone, since this agent reports them from now on.
    void Connected() override;
    // Removes the registration (only if this agent holds it), zeroes the user counts of the
    // machine's RunIDs (and of any other RunID this agent reported counts for) and sends every
    // logged-in console a zeroed CMD_PROCESS_STATUS record per run info of the machine.
    void Disconnected() override;
    // CMD_PROCESS_STATUS and CMD_PROCESS_INFO are recorded and relayed; anything else is logged
    // and ignored. Never closes the connection (always true).
    bool DispatchPacket(PacketHeader* packet) override;
    // Worker thread: notes when the agent was last heard from, then unwraps as the base does.
    bool ParseData(char* data, std::uint32_t& length) override;
    // Hands on the packets, then closes an agent that has fallen silent after a steady rhythm.
    bool Dispatch() override;

    // Whether a command sent now goes to a live link: registered for its machine, connected,
    // and not silent past its rhythm.
    bool IsLive();

    // What the agent last sampled of one running server (from the status record's rest).
    struct ServerFigures
    {
        bool hasCpu = false;
        double cpuPercent = 0;   // of one core
        std::uint64_t residentBytes = 0;
        unsigned processes = 0;
    };
    // Adds the figures of this agent's running servers by RunID. Any thread.
    void CopyServerFigures(std::map<std::uint32_t, ServerFigures>& out) const;

private:
    // Keeps the figures a status packet carries; a server without them is forgotten.
    void RecordServerFigures(const ServerManage::ManagePacket& packet);
    // A newer connection from the machine took over: close this one without a word to the
    // consoles, and hand the RunIDs this one counted players for to the successor.
    void Displace(CCastellanDispatch& successor);
    // Takes in what the workers noted about arrivals since the last look.
    void ObserveArrivals();
    void ClearStoppedProcesses(const ServerManage::ManagePacket& packet);
    void RelayPacketToStewards(ServerManage::ManagePacket& packet);

    CCastellanContext& m_context;
    // Agents have no login; the record stays empty and only fills a log line.
    ServerManage::UserInfo m_account{};
    std::uint32_t m_address = 0;
    bool m_registered = false;
    bool m_cutOff = false;   // closed by the silence rule
    CReportRhythm m_rhythm;
    // Written by the worker that unwraps, read by the process thread.
    std::atomic<std::uint32_t> m_lastArrivalTick{0};
    std::atomic<std::uint32_t> m_arrivals{0};
    std::uint32_t m_arrivalsSeen = 0;
    // RunIDs whose user counts this agent reported.
    std::set<std::uint32_t> m_countedRunIds;
    mutable std::mutex m_figuresLock;
    std::map<std::uint32_t, ServerFigures> m_figures;
};
