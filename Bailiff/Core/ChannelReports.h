#pragma once
// The servers' reports over the agent channel, and the rule that a silent server is blocked.
//
// Every block a server process sends on the agent channel is a sign of life of the run it
// belongs to: a process report (the framework's start-up and keep-alive record) or a status
// block (connection flags and user counts). A block counts only when the PID it claims is the
// sending process's own and the process is one of a listed run (itself, one in its session or
// its cgroup, or a server an earlier agent left running, as the run finder decides). Anything
// else is ignored, logged once per connection. A running server with no sign of life for
// BlockedAfterMs is blocked until its next block.
//
// It writes the runs of a CAgentRuns and marks there what changed; it sends nothing itself.
// One thread (the agent's loop).

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/AgentRuns.h"
#include "Bailiff/Core/BailiffSettings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <sys/types.h>

class CChannelReports
{
public:
    using Clock = CAgentClock;
    // The run a reporting process belongs to; null when none.
    using RunFinder = std::function<CAgentRun*(pid_t peerPid)>;

    // settings and runs stay the caller's and must outlive this (settings may be replaced in
    // place by a reload).
    CChannelReports(const CBailiffSettings& settings, CAgentRuns& runs, RunFinder findRun);

    // A block that process peerPid sent on connection.
    void OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length);
    // The connection is gone: its runs report on no channel now.
    void OnClosed(std::uint64_t connection);

    // Blocks or unblocks a running listed run by how long it has been silent at nowTick.
    void CheckSilence(std::uint32_t id, CAgentRun& run, std::uint32_t nowTick);
    // When a running listed run that is not blocked will be, at the latest (now + the silence it
    // has left); time_point::max() for any other run.
    Clock::time_point SilenceDeadline(const CAgentRun& run, Clock::time_point now, std::uint32_t nowTick) const;

private:
    // Logs a refused block, once per connection.
    bool FirstRefusal(std::uint64_t connection) { return m_strangersLogged.insert(connection).second; }

    const CBailiffSettings& m_settings;
    CAgentRuns& m_runs;
    const RunFinder m_findRun;
    std::set<std::uint64_t> m_strangersLogged;   // channel connections already logged
};
