#pragma once
// What the agent tells castellan of its runs: every listed run info's status record (state,
// process, silence, the last end and its reason, the sampled figures) every StatusIntervalMs
// and at once when one changed; the servers' user counts when they change, and all of them again
// every UserCountRefreshMs, so that a farm's unchanged counts do not cross the network every few
// seconds. It reads the runs of a CAgentRuns and takes their change marks; while castellan is
// not connected the marks wait for the connection's first report. One thread (the agent's loop).

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/AgentRuns.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "Bailiff/Core/CastellanLink.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include <cstdint>
#include <vector>

class CStatusReporter
{
public:
    using Clock = CAgentClock;

    // settings, runs and link stay the caller's and must outlive the reporter.
    CStatusReporter(const CBailiffSettings& settings, CAgentRuns& runs, CCastellanLink& link);

    // The first round and count refresh are due one interval after now.
    void Start(Clock::time_point now);
    // castellan is connected (again): every listed run's status and counts go at once.
    void OnConnected();
    // The round of every status (and, when the refresh is due, every user count) is due, and
    // its sending; when the next round is due.
    bool RoundDue(Clock::time_point now) const { return now >= m_nextRound; }
    void SendRound(Clock::time_point now);
    Clock::time_point NextDeadline() const { return m_nextRound; }
    // Sends the statuses and user counts marked as changed.
    void FlushChanges();

    // The status record of runID as it would go now (state Unknown for a RunID not listed).
    [[nodiscard]] ServerManage::ProcessStatus StatusOf(std::uint32_t runID, std::uint32_t nowTick) const;

private:
    void SendStatus(const std::vector<std::uint32_t>& runIDs);
    void SendUserCounts(std::uint32_t runID, const CAgentRun& run);
    // Every listed run's status, and with withCounts every server's user counts too.
    void SendAllStatus(bool withCounts);

    const CBailiffSettings& m_settings;
    CAgentRuns& m_runs;
    CCastellanLink& m_link;
    Clock::time_point m_nextRound{};
    Clock::time_point m_nextCountRefresh{};
};
