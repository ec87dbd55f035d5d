#pragma once
// The agent's table of runs: what it knows of every run info of its machine and of the process
// it runs (plus processes of run infos castellan no longer lists, while they run), and which of
// them changed since they were last reported. The supervisor writes the runs and marks changes;
// the reporter reads them and takes the marks. One thread (the agent's loop).

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/ServerCgroup.h"
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// What the agent knows of one run info's process; carried in the last 72 bytes of its status
// record (little-endian), which castellan and the consoles pass on unread.
enum class AgentRunState : std::uint32_t
{
    Stopped = 0,         // not running (never started, or ended)
    Running = 1,
    Stopping = 2,        // SIGTERM sent, waiting for it to end
    StartFailed = 3,     // the last start failed (reason in the record)
    RestartPending = 4,  // ended unexpectedly, restart scheduled
    GaveUp = 5,          // ended too often in a row; waits for an operator's start
    Unknown = 6,         // a command named a RunID that is not among the machine's run infos
};

struct CAgentRun
{
    using Clock = CAgentClock;

    ServerManage::RunInfo info{};
    bool listed = true;               // among the machine's run infos (else only tracked)
    AgentRunState state = AgentRunState::Stopped;
    pid_t pid = 0;                    // the process shown; 0 when the run is not running
    pid_t child = 0;                  // the started process until it is reaped; 0 when none
    int childExit = -1;               // its wait status once reaped while the run goes on
    std::unique_ptr<CServerCgroup> cgroup;   // null when supervised by process group
    unsigned memoryKillsAtStart = 0;
    // The latest sample: figures, and the CPU share since the one before.
    bool sampled = false;
    CRunFigures figures;
    std::uint16_t cpuPermille = ServerManage::AgentStatusRest::NoCpuFigure;
    Clock::time_point sampledAt{};
    Clock::time_point startedAt{};
    Clock::time_point killAt = Clock::time_point::max();
    Clock::time_point restartAt = Clock::time_point::max();
    std::uint32_t lastSignTick = 0;   // start, or the last report or status block
    bool blocked = false;             // as last reported
    bool operatorStopped = false;     // the end was asked for: no restart
    std::uint64_t channel = 0;        // agent-channel connection of the process, 0 when none
    int exitWatch = -1;               // pidfd of a process taken over from an earlier agent
    int execPipe = -1;                // closes at the child's exec, or brings its errno
    int execError = 0;                // errno of a failed exec, 0 when none (yet)
    bool hasStatusBlock = false;
    std::uint32_t connectionFlags = 0;
    std::vector<ZirAgentStatus::UserCount> userCounts;
    bool hasUserCounts = false;
    int lastError = 0;
    int lastExit = -1;
    unsigned restarts = 0;
    std::string reason;
};

class CAgentRuns
{
public:
    using Map = std::map<std::uint32_t, CAgentRun>;

    Map& All() { return m_runs; }
    const Map& All() const { return m_runs; }

    // The run of a listed run info; null when castellan does not list runID.
    CAgentRun* FindListed(std::uint32_t runID)
    {
        auto it = m_runs.find(runID);
        return it != m_runs.end() && it->second.listed ? &it->second : nullptr;
    }
    const CAgentRun* FindListed(std::uint32_t runID) const
    {
        auto it = m_runs.find(runID);
        return it != m_runs.end() && it->second.listed ? &it->second : nullptr;
    }
    // The run whose started process (not yet reaped) is pid.
    CAgentRun* FindByChild(pid_t pid)
    {
        for (auto& [id, run] : m_runs)
            if (run.child == pid && pid != 0)
                return &run;
        return nullptr;
    }
    // The run shown by process pid.
    CAgentRun* FindByPid(pid_t pid)
    {
        for (auto& [id, run] : m_runs)
            if (run.pid == pid && pid != 0)
                return &run;
        return nullptr;
    }
    std::size_t RunningCount() const
    {
        return static_cast<std::size_t>(
            std::count_if(m_runs.begin(), m_runs.end(), [](const auto& r) { return r.second.pid != 0; }));
    }

    // The status of runID is to go to castellan at once (also for a RunID the agent does not
    // list: castellan learns it is unknown).
    void MarkChanged(std::uint32_t runID) { m_changed.insert(runID); }
    // The user counts of runID are to go at once.
    void MarkCountsChanged(std::uint32_t runID) { m_countsChanged.insert(runID); }
    std::set<std::uint32_t>& Changed() { return m_changed; }
    std::set<std::uint32_t>& CountsChanged() { return m_countsChanged; }

private:
    Map m_runs;
    std::set<std::uint32_t> m_changed;
    std::set<std::uint32_t> m_countsChanged;
};
