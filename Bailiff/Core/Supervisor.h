#pragma once
// The agent's supervision of its servers' processes: it starts a run info's program (in a cgroup
// of its own, or a process group where cgroups cannot be used), shuts it down (SIGTERM, and
// SIGKILL once the grace time is over) or kills it, reaps it and learns how it ended, restarts
// it after an unexpected end with a doubling back-off up to a limit, takes over servers an
// earlier agent left running, hears the servers' reports on the agent channel (a server that
// stays silent is blocked), samples their CPU and memory and rotates their output files.
//
// It writes the runs of a CAgentRuns and marks there what changed; it sends nothing itself. Its
// timers run on the agent's clock (CAgentClock), which a test can set. One thread (the agent's
// loop): the caller takes SIGCHLD and calls ReapChildren.

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/AgentRuns.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "Bailiff/Core/ChannelReports.h"
#include "Bailiff/Core/CgroupTree.h"

#include <chrono>
#include <cstdint>
#include <poll.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

class CSupervisor
{
public:
    using Clock = CAgentClock;

    // An unexpected end this soon after the start counts as a failed start: its reason names the
    // output file to read.
    static constexpr std::chrono::milliseconds StartWindow{10000};

    // settings and runs stay the caller's and must outlive the supervisor (settings may be
    // replaced in place by a reload).
    CSupervisor(const CBailiffSettings& settings, CAgentRuns& runs, const CAgentClock& clock);
    ~CSupervisor();
    CSupervisor(const CSupervisor&) = delete;
    CSupervisor& operator=(const CSupervisor&) = delete;

    // Makes the directory for the servers' output (under the working directory) and opens the
    // cgroup subtree unless the settings turn cgroups off; the servers get runtimeDir as
    // theirs. False with the reason in *error; a cgroup tree that cannot be used is no failure
    // (the servers then run in process groups, SupervisionText says why).
    [[nodiscard]] bool Open(const std::string& runtimeDir, std::string* error);
    // How the servers are supervised: their cgroups' root, or why process groups are used.
    std::string SupervisionText() const;

    // An operator's start: a new count of restarts. False when the start failed (the run says why).
    bool Start(CAgentRun& run);
    // An operator's quit or kill ends a scheduled restart (or a given-up one).
    void CancelRestart(CAgentRun& run);
    // SIGTERM to a running run's processes, and SIGKILL once QuitGraceMs is over; a repeated
    // quit signals again without a new grace time.
    void Quit(CAgentRun& run);
    // SIGKILL to a running run's processes.
    void Kill(CAgentRun& run);
    // castellan stayed away too long: SIGTERM to every running server, never a SIGKILL.
    void ShutDownAllForOrphanhood();
    // The agent itself stops: no run is restarted from now on.
    void StopRestarting() { m_noRestarts = true; }

    // Run infos without a process whose cgroup still holds processes (left by an earlier agent)
    // get them back.
    void TakeOverByCgroup();
    // Collects every ended child (SIGCHLD came; signals coalesce).
    void ReapChildren();
    // The descriptors of the runs the loop polls (exec pipes, pidfds, cgroup event files), and
    // what their events mean.
    void AddPollFds(std::vector<pollfd>& fds) const;
    void HandlePoll(const std::vector<pollfd>& fds);

    // A block a process sent on the agent channel (a process report or a status block): the run
    // it belongs to has given a sign of life, with its connection flags and user counts (see
    // CChannelReports).
    void OnReport(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length);
    void OnChannelClosed(std::uint64_t connection);

    // The due kills after a grace time, restarts, blocked servers and samples; and when the next
    // one is due (time_point::max() when none).
    void OnTimers(Clock::time_point now);
    Clock::time_point NextDeadline() const;
    // The next sample follows the interval of the settings (at the start and after a reload).
    void ScheduleSampling(Clock::time_point now);
    // Rotates the output files of running servers that have grown past their size.
    void RotateOutputs();

    // The RunID's output file.
    std::string OutputPath(std::uint32_t runID) const;

private:
    // The program of a run info and its arguments: false with the reason and errno when it
    // cannot run.
    bool ResolveProgram(const CAgentRun& run, std::string& path, std::vector<std::string>& argv, std::string& reason,
                        int& error) const;
    // The servers' environment: the agent's, without its own runtime directory and journal
    // connection, with the runtime directory the servers share.
    std::vector<std::string> ChildEnvironment() const;
    // The run's own cgroup with its limits, and the files the child writes to join it; false
    // with the reason when it cannot be made.
    bool PrepareCgroup(const CAgentRun& run, std::unique_ptr<CServerCgroup>& cgroup, std::vector<int>& joinFiles,
                       std::string& reason) const;
    bool Launch(CAgentRun& run);
    bool Spawn(CAgentRun& run, std::string& reason, int& error);
    void Signal(CAgentRun& run, int signal);
    void Ended(CAgentRun& run, int waitStatus);
    // The end of a child whose exec failed: a failed start, not an end to restart after.
    void ExecFailed(CAgentRun& run);
    // The reason an unasked end reports: the memory limit's kill, an end at the start, or how.
    std::string EndText(CAgentRun& run, int waitStatus, Clock::time_point now) const;
    // Restarts the run after its back-off, or gives up at the limit.
    void ScheduleRestart(CAgentRun& run, const std::string& endText, Clock::time_point now);
    // Reads the exec pipe once it has something; true when the outcome is known (pipe closed).
    bool CheckExec(CAgentRun& run);
    // The run a report of peerPid belongs to (taking over a server an earlier agent started if
    // need be); null when none.
    CAgentRun* RunOfReporter(pid_t peerPid);
    // A server that an earlier agent of this machine started and left running reports: the run
    // info without a process whose program and arguments it runs takes it over. Null when none.
    CAgentRun* TakeOver(pid_t pid);
    // A taken-over process has ended (it is no child of this agent: no exit status).
    void TakenOverEnded(CAgentRun& run);
    // The run's cgroup changed (or a process of it ended): the run ends when it is empty.
    void CgroupChanged(CAgentRun& run);
    // Removes the run's cgroup once it is empty (logged when that fails).
    void RemoveCgroup(CAgentRun& run);
    // Samples CPU, memory and processes of every running server.
    void Sample(Clock::time_point now);
    static void ForgetFigures(CAgentRun& run);
    static std::string StartEndText(int waitStatus, std::uint32_t runID);
    Clock::time_point Now() const { return m_clock.Now(); }

    const CBailiffSettings& m_settings;
    CAgentRuns& m_runs;
    const CAgentClock& m_clock;
    CCgroupTree m_cgroups;            // not open: servers are supervised by process group
    std::string m_cgroupProblem;      // why not, when cgroups were asked for
    std::string m_runtimeDir;
    std::string m_outputDir;
    std::string m_workDir;
    CChannelReports m_reports;        // the servers' reports on the agent channel; silence
    Clock::time_point m_nextSample = Clock::time_point::max();
    bool m_noRestarts = false;
};
