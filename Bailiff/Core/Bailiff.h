#pragma once
// The agent of one game machine. It keeps the run infos castellan sends for the machine, starts,
// shuts down and kills their processes on the operators' commands, forwards text commands to
// them over the local agent channel, takes their process reports (and the status blocks of
// servers that send one) and reports every run info's state to castellan every few seconds and
// at once on every change. Optionally it restarts processes that end unexpectedly, and shuts its
// servers down after castellan has been gone for a while.
//
// One thread: Run() is an event loop over castellan's connection, the agent channel, a signal
// descriptor (SIGCHLD, SIGTERM, SIGINT, SIGHUP) and the agent's timers. Open() and Run() must be
// called from a process's only thread, since the signals are taken from its signal mask.
// SIGTERM and SIGINT stop the agent; SIGHUP reads its settings again (SetReloader). Under a
// service manager it says when it serves, how many servers run and whether castellan is there,
// and that it stops; under its watchdog every pass of the loop feeds it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <vector>

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/AgentRuns.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "Bailiff/Core/CastellanLink.h"
#include "Bailiff/Core/StatusReporter.h"
#include "Bailiff/Core/Supervisor.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannelListener.h"
#include "BaseLibrary/Platform/ServiceNotify/ServiceNotify.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

// The agent's glue: its settings, the castellan link's and the agent channel's callbacks (run
// infos in, castellan's commands to the supervisor, server commands to the servers), the
// signals, the loop and its service-manager status. The processes are the supervisor's
// (CSupervisor), what castellan hears of them is the reporter's (CStatusReporter).
class CBailiff : private CCastellanLink::IEvents, private CAgentChannelListener::IEvents
{
public:
    using Clock = CAgentClock;
    using RunState = AgentRunState;
    using StatusRest = ServerManage::AgentStatusRest;

    // An unexpected end this soon after the start counts as a failed start.
    static constexpr std::chrono::milliseconds StartWindow = CSupervisor::StartWindow;

    // Run infos one transfer may hold; a larger one is refused and the earlier set kept.
    static constexpr std::size_t MaxRunInfos = 20000;

    // Reads the settings afresh (setup file, then command line); false with the reason when they
    // cannot be used (the agent then keeps the ones it has).
    using Reloader = std::function<bool(CBailiffSettings& settings, std::string& error)>;

    explicit CBailiff(const CBailiffSettings& settings);
    ~CBailiff() override;
    CBailiff(const CBailiff&) = delete;
    CBailiff& operator=(const CBailiff&) = delete;

    // Takes the signals, opens the agent socket and the directory for the servers' output.
    // False with the reason in *error.
    [[nodiscard]] bool Open(std::string* error);
    // Runs until SIGTERM or SIGINT; returns the exit status (0 for a clean stop).
    int Run();
    // One pass of the loop: the due timers, then a wait for events of at most maxWaitMs (-1:
    // until the next timer) and their handling. False once the agent has finished. Run() is
    // RunOnce(-1) until then; a test on a settable clock drives the agent pass by pass.
    bool RunOnce(int maxWaitMs);

    // How the servers are supervised, for the start-up line: their cgroups' root, or why the
    // agent uses process groups.
    std::string SupervisionText() const { return m_supervisor.SupervisionText(); }
    // What the agent would report for runID now (Unknown for a RunID it does not list).
    [[nodiscard]] ServerManage::ProcessStatus StatusOf(std::uint32_t runID) const;

    // What SIGHUP uses; without one SIGHUP only writes and reopens the log. Before Run.
    void SetReloader(Reloader reloader) { m_reloader = std::move(reloader); }

private:
    // CCastellanLink::IEvents
    void OnConnected() override;
    void OnDisconnected() override;
    void OnPacket(const ServerManage::ManagePacket& packet) override;
    // CAgentChannelListener::IEvents
    void OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length) override;
    void OnClosed(std::uint64_t connection, pid_t peerPid) override;

    // A run-info transfer's packet; the finished set replaces the machine's run infos.
    void OnRunInfoPacket(const ServerManage::ManagePacket& packet);
    void ApplyRunInfos();
    // The commands, for one RunID or (ALL_RUN_ID) every listed run info.
    void ForEachTarget(std::uint32_t runID, const char* what, void (CBailiff::*action)(CAgentRun&));
    void StartCommand(CAgentRun& run);
    void QuitCommand(CAgentRun& run);
    void KillCommand(CAgentRun& run);
    void ServerCommand(std::uint32_t runID, const std::string& text);

    // The poll set of one pass: the signals, castellan's connection, the agent channel, the runs.
    void CollectPollFds();
    // The loop's end: logs what is left running; returns false (the agent has finished).
    bool Finish();
    Clock::time_point Now() const { return m_clock.Now(); }
    void HandleSignals();
    // SIGTERM or SIGINT: the first asks the servers to shut down (with StopChildrenOnExit) and
    // ends the loop once they did; a later one kills them and ends it at once.
    void StopSignal(unsigned signal);
    // SIGHUP: the log written and reopened, the settings read again; a new castellan address is
    // connected to at once.
    void Reload();
    // The service manager's status line, sent when it changes.
    void UpdateServiceStatus();
    void OnTimers(Clock::time_point now);
    Clock::time_point NextDeadline() const;

    CBailiffSettings m_settings;   // replaced whole by a reload; the link, supervisor and reporter read it
    std::uint32_t m_castellanKey = 0;   // castellan's address: the key its lines are folded under
    CAgentClock m_clock;
    Reloader m_reloader;
    std::unique_ptr<CServiceNotify> m_notify;
    CCastellanLink m_link;
    CAgentChannelListener m_channel;
    CAgentRuns m_runs;
    CSupervisor m_supervisor;
    CStatusReporter m_reporter;
    int m_signalFd = -1;
    sigset_t m_previousMask{};

    std::vector<ServerManage::RunInfo> m_incoming;   // a run-info transfer under way
    bool m_receivingRunInfos = false;

    Clock::time_point m_lostSince = Clock::time_point::max();
    bool m_orphanStopDone = false;
    bool m_stopRequested = false;
    Clock::time_point m_stopRequestedAt{};
    Clock::time_point m_stopDeadline = Clock::time_point::max();
    bool m_finished = false;
    bool m_loopStarted = false;
    bool m_loopError = false;
    std::vector<pollfd> m_pollFds;
};
