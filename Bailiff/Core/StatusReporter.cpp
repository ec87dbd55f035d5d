/*
 * Turns the agent's run table into status and user count packets for castellan. Start sets the two
 * deadlines that SendRound then moves on, and a round reports every listed run whether it changed
 * or not. Between rounds, FlushChanges sends just the runs marked in the table's two change sets,
 * and OnConnected fills those sets so that a new connection gets everything. Both paths build
 * their records in StatusOf and send them through SendStatus and SendUserCounts, which do nothing
 * while the link is down.
 */
#include "Bailiff/Core/StatusReporter.h"

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
using namespace ServerManage;

// The console shows "Blocked" when second - first exceeds 30000: the values carry the silence
// since the last report, scaled so that the agent's own limit maps onto it.
std::uint32_t ShownSilence(std::uint32_t silence, std::uint32_t limit)
{
    // With a limit of 60000, a silence of 45000 is shown as 30000 and not as blocked; with a limit
    // of 10000, a silence of 10001 is shown as 30001 and so as blocked.
    return silence <= limit ? std::min<std::uint32_t>(silence, 30000) : std::max<std::uint32_t>(silence, 30001);
}
} // namespace

CStatusReporter::CStatusReporter(const CBailiffSettings& settings, CAgentRuns& runs, CCastellanLink& link)
    : m_settings(settings), m_runs(runs), m_link(link)
{
}

void CStatusReporter::Start(Clock::time_point now)
{
    m_nextRound = now + std::chrono::milliseconds(m_settings.statusIntervalMs);
    m_nextCountRefresh = now + std::chrono::milliseconds(m_settings.userCountRefreshMs);
}

void CStatusReporter::OnConnected()
{
    // What the agent knows goes out at once; castellan's run infos follow and are reported again.
    for (const auto& [id, run] : m_runs.All())
        if (run.listed)
        {
            m_runs.MarkChanged(id);
            if (run.hasUserCounts)
                m_runs.MarkCountsChanged(id);
        }
}

void CStatusReporter::SendRound(Clock::time_point now)
{
    // Counted from now and not from the missed deadline, so a late round is not followed by a
    // burst of catching up.
    m_nextRound = now + std::chrono::milliseconds(m_settings.statusIntervalMs);
    // The refresh has no timer of its own: it goes with the first round at or after its deadline.
    const bool refreshCounts = now >= m_nextCountRefresh;
    if (refreshCounts)
        m_nextCountRefresh = now + std::chrono::milliseconds(m_settings.userCountRefreshMs);
    SendAllStatus(refreshCounts);
}

ProcessStatus CStatusReporter::StatusOf(std::uint32_t runID, std::uint32_t nowTick) const
{
    const CAgentRun* run = m_runs.FindListed(runID);
    ProcessStatus record{};
    AgentStatusRest rest{};
    record.dwRunID = runID;
    record.dwProcessFlags = ProcessStatus::DetailFlag;
    // All ones stands for "no exit code", as it does below for a negative lastExit.
    rest.lastExit = 0xFFFFFFFFu;
    // A stopped process needs a non-zero time value: all zero means "agent gone" to the console.
    const std::uint32_t now = nowTick == 0 ? 1 : nowTick;
    record.dwFirstTime = now;
    record.dwSecondTime = now;
    if (run == nullptr)
    {
        rest.state = static_cast<std::uint16_t>(AgentRunState::Unknown);
        std::snprintf(rest.reason, sizeof(rest.reason), "unknown RunID");
        EncodeAgentStatusRest(rest, record);
        return record;
    }
    rest.state = static_cast<std::uint16_t>(run->state);
    rest.lastError = static_cast<std::uint16_t>(std::min(run->lastError, 0xFFFF));
    rest.lastExit = run->lastExit < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(run->lastExit);
    rest.restarts = static_cast<std::uint16_t>(std::min(run->restarts, 0xFFFFu));
    std::snprintf(rest.reason, sizeof(rest.reason), "%s", run->reason.c_str());
    if (run->pid != 0)
    {
        record.dwProcessFlags |= ProcessStatus::RunningFlag;
        record.dwConnectionFlags = run->hasStatusBlock ? run->connectionFlags : m_settings.unreportedConnectionFlags;
        // Unsigned subtraction stays right when the tick counter wraps: a last sign at 0xFFFFFF00
        // and now at 0x100 give 0x200, which is 512 ms.
        const std::uint32_t silence = now - run->lastSignTick;
        // Only the difference between the two times matters, so the first is set back from the
        // second by the silence to be shown.
        record.dwFirstTime = now - ShownSilence(silence, static_cast<std::uint32_t>(m_settings.blockedAfterMs));
        rest.processID = static_cast<std::uint32_t>(run->pid);
        rest.silenceSeconds = static_cast<std::uint16_t>(std::min<std::uint32_t>(silence / 1000, 0xFFFF));
        rest.cpuPermille = AgentStatusRest::NoCpuFigure;
        // Until a sample with at least one process exists, the CPU field keeps the "no figure"
        // value, which tells an unmeasured run from an idle one.
        if (run->sampled && run->figures.processes != 0)
        {
            // This and the other narrowing casts clamp first, so a value too large for its field
            // shows the maximum and does not wrap to a small number.
            rest.processes = static_cast<std::uint16_t>(std::min(run->figures.processes, 0xFFFFu));
            rest.residentKiB = static_cast<std::uint32_t>(std::min<std::uint64_t>(run->figures.residentBytes / 1024, 0xFFFFFFFFu));
            rest.cpuPermille = run->cpuPermille;
        }
    }
    EncodeAgentStatusRest(rest, record);
    return record;
}

void CStatusReporter::SendStatus(const std::vector<std::uint32_t>& runIDs)
{
    if (!m_link.IsConnected() || runIDs.empty())
        return;
    // Read once, so that all records of this call measure silence against the same moment.
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    std::vector<ProcessStatus> records;
    records.reserve(std::min(runIDs.size(), PROCESS_STATUS_PER_PACKET));
    auto send = [&] {
        // The check matters for the final call: when the number of runs is an exact multiple of
        // the packet size, nothing is left over and no empty packet goes out.
        if (!records.empty())
            (void)m_link.SendManage(CMD_PROCESS_STATUS, 0, records.data(), records.size() * sizeof(ProcessStatus));
        records.clear();
    };
    for (std::uint32_t id : runIDs)
    {
        records.push_back(StatusOf(id, nowTick));
        if (records.size() == PROCESS_STATUS_PER_PACKET)
            send();
    }
    send();
}

void CStatusReporter::SendUserCounts(std::uint32_t runID, const CAgentRun& run)
{
    if (!m_link.IsConnected() || !run.hasUserCounts || run.pid == 0)
        return;
    // One header followed by the entries without gaps. They are copied in with memcpy because the
    // string's buffer promises no alignment for these structs.
    std::string data(sizeof(ProcessInfoData) + run.userCounts.size() * sizeof(UserCountEntry), '\0');
    ProcessInfoData info{};
    std::memcpy(info.reserved1, &runID, sizeof(runID));
    info.dwProcessID = static_cast<std::uint32_t>(run.pid);
    info.dwKind = ProcessInfoData::KindUserCounts;
    info.dwEntryCount = static_cast<std::uint32_t>(run.userCounts.size());
    std::memcpy(data.data(), &info, sizeof(info));
    for (std::size_t i = 0; i < run.userCounts.size(); ++i)
    {
        const UserCountEntry entry{run.userCounts[i].serverID, run.userCounts[i].users};
        std::memcpy(data.data() + sizeof(info) + i * sizeof(entry), &entry, sizeof(entry));
    }
    (void)m_link.SendManage(CMD_PROCESS_INFO, runID, data.data(), data.size());
}

void CStatusReporter::SendAllStatus(bool withCounts)
{
    std::vector<std::uint32_t> ids;
    for (const auto& [id, run] : m_runs.All())
        if (run.listed)
            ids.push_back(id);
    SendStatus(ids);
    // Every listed run has just been reported, so single changes still waiting are covered. Count
    // changes are dropped only when the counts went out too; otherwise they wait for FlushChanges.
    m_runs.Changed().clear();
    if (!withCounts)
        return;
    for (const auto& [id, run] : m_runs.All())
        if (run.listed)
            SendUserCounts(id, run);
    m_runs.CountsChanged().clear();
}

void CStatusReporter::FlushChanges()
{
    if (!m_link.IsConnected())
        return;   // kept for the connection's first report, which carries everything anyway
    std::set<std::uint32_t>& changed = m_runs.Changed();
    if (!changed.empty())
    {
        // A run no longer listed still gets a record here, with the state Unknown from StatusOf,
        // whereas the loop over the count changes below skips it.
        SendStatus(std::vector<std::uint32_t>(changed.begin(), changed.end()));
        changed.clear();
    }
    for (std::uint32_t id : m_runs.CountsChanged())
        if (const CAgentRun* run = m_runs.FindListed(id))
            SendUserCounts(id, *run);
    m_runs.CountsChanged().clear();
}
