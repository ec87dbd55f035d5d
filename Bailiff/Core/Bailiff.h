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
// and that it stops.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <poll.h>
#include <memory>
#include <set>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "Bailiff/Core/CastellanLink.h"
#include "Bailiff/Core/CgroupTree.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannelListener.h"
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"
#include "BaseLibrary/Platform/ServiceNotify/ServiceNotify.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CBailiff : private CCastellanLink::IEvents, private CAgentChannelListener::IEvents
{
public:
    using Clock = CAgentClock;

    // What the agent knows of one run info's process; carried in the last 72 bytes of its status
    // record (little-endian), which castellan and the consoles pass on unread.
    enum class RunState : std::uint32_t
    {
        Stopped = 0,         // not running (never started, or ended)
        Running = 1,
        Stopping = 2,        // SIGTERM sent, waiting for it to end
        StartFailed = 3,     // the last start failed (reason in the record)
        RestartPending = 4,  // ended unexpectedly, restart scheduled
        GaveUp = 5,          // ended too often in a row; waits for an operator's start
        Unknown = 6,         // a command named a RunID that is not among the machine's run infos
    };
    using StatusRest = ServerManage::AgentStatusRest;

    // An unexpected end this soon after the start counts as a failed start: its reason names the
    // output file to read.
    static constexpr std::chrono::milliseconds StartWindow{10000};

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
    std::string SupervisionText() const;
    // What the agent would report for runID now (Unknown for a RunID it does not list).
    [[nodiscard]] ServerManage::ProcessStatus StatusOf(std::uint32_t runID) const;

    // What SIGHUP uses; without one SIGHUP only writes and reopens the log. Before Run.
    void SetReloader(Reloader reloader) { m_reloader = std::move(reloader); }

private:
    struct CRun
    {
        ServerManage::RunInfo info{};
        bool listed = true;               // among the machine's run infos (else only tracked)
        RunState state = RunState::Stopped;
        pid_t pid = 0;                    // the process shown; 0 when the run is not running
        pid_t child = 0;                  // the started process until it is reaped; 0 when none
        int childExit = -1;               // its wait status once reaped while the run goes on
        std::unique_ptr<CServerCgroup> cgroup;   // null when supervised by process group
        unsigned memoryKillsAtStart = 0;
        // The latest sample: figures, and the CPU share since the one before.
        bool sampled = false;
        CRunFigures figures;
        std::uint16_t cpuPermille = StatusRest::NoCpuFigure;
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

    // CCastellanLink::IEvents
    void OnConnected() override;
    void OnDisconnected() override;
    void OnPacket(const ServerManage::ManagePacket& packet) override;
    // CAgentChannelListener::IEvents
    void OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length) override;
    void OnClosed(std::uint64_t connection, pid_t peerPid) override;

    void ApplyRunInfos();
    // The commands, for one RunID or (ALL_RUN_ID) every listed run info.
    void ForEachTarget(std::uint32_t runID, const char* what, void (CBailiff::*action)(CRun&));
    void StartCommand(CRun& run);
    void QuitCommand(CRun& run);
    void KillCommand(CRun& run);
    void ServerCommand(std::uint32_t runID, const std::string& text);
    // An operator's quit or kill ends a scheduled restart (or a given-up one).
    void CancelRestart(CRun& run);

    bool Start(CRun& run);
    bool Spawn(CRun& run, std::string& reason, int& error);
    void Signal(CRun& run, int signal);
    void ReapChildren();
    void Ended(CRun& run, int waitStatus);
    // Reads the exec pipe once it has something; true when the outcome is known (pipe closed).
    bool CheckExec(CRun& run);
    // A server that an earlier agent of this machine started and left running reports: the run
    // info without a process whose program and arguments it runs takes it over. Null when none.
    CRun* TakeOver(pid_t pid);
    // A taken-over process has ended (it is no child of this agent: no exit status).
    void TakenOverEnded(CRun& run);
    // The run's cgroup changed (or a process of it ended): the run ends when it is empty.
    void CgroupChanged(CRun& run);
    // Run infos without a process whose cgroup still holds processes (left by an earlier agent)
    // get them back.
    void TakeOverByCgroup();
    // The RunID's output file, and the reason of an end soon after a start, which names it.
    std::string OutputPath(std::uint32_t runID) const;
    static std::string StartEndText(int waitStatus, std::uint32_t runID);
    // Rotates the output files of running servers that have grown past their size.
    void RotateOutputs();
    // Removes the run's cgroup once it is empty (logged when that fails).
    void RemoveCgroup(CRun& run);

    // The loop's end: logs what is left running; returns false (the agent has finished).
    bool Finish();
    Clock::time_point Now() const { return m_clock.Now(); }
    void HandleSignals();
    // SIGHUP: the log written and reopened, the settings read again; a new castellan address is
    // connected to at once.
    void Reload();
    // The service manager's status line, sent when it changes.
    void UpdateServiceStatus();
    // Samples CPU, memory and processes of every running server.
    void Sample(Clock::time_point now);
    static void ForgetFigures(CRun& run);
    void OnTimers(Clock::time_point now);
    Clock::time_point NextDeadline() const;
    void SetReason(CRun& run, const std::string& reason);
    void MarkChanged(std::uint32_t runID) { m_changed.insert(runID); }

    ServerManage::ProcessStatus MakeStatus(std::uint32_t runID, const CRun* run, std::uint32_t nowTick) const;
    void SendStatus(const std::vector<std::uint32_t>& runIDs);
    void SendUserCounts(std::uint32_t runID, const CRun& run);
    // Every run info's status, and with withCounts every server's user counts too (else only
    // those that changed go, with FlushChanges).
    void SendAllStatus(bool withCounts);
    void FlushChanges();
    CRun* FindListed(std::uint32_t runID);
    CRun* FindByPid(pid_t pid);
    CRun* FindByChild(pid_t pid);
    std::size_t RunningCount() const;

    CBailiffSettings m_settings;   // replaced whole by a reload; the link reads it
    std::uint32_t m_castellanKey = 0;   // castellan's address: the key its lines are folded under
    CAgentClock m_clock;
    Reloader m_reloader;
    std::unique_ptr<CServiceNotify> m_notify;
    CCastellanLink m_link;
    CCgroupTree m_cgroups;            // not open: servers are supervised by process group
    std::string m_cgroupProblem;      // why not, when cgroups were asked for
    CAgentChannelListener m_channel;
    std::string m_runtimeDir;
    std::string m_outputDir;
    std::string m_workDir;
    int m_signalFd = -1;
    sigset_t m_previousMask{};

    std::map<std::uint32_t, CRun> m_runs;
    std::vector<ServerManage::RunInfo> m_incoming;   // a run-info transfer under way
    bool m_receivingRunInfos = false;
    std::set<std::uint32_t> m_changed;               // status to send at once
    std::set<std::uint32_t> m_countsChanged;         // user counts to send at once
    std::set<std::uint64_t> m_strangersLogged;       // channel connections already logged

    Clock::time_point m_nextFullStatus{};
    Clock::time_point m_nextSample = Clock::time_point::max();
    Clock::time_point m_nextCountRefresh{};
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
