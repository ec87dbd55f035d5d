/*
 * Runs the agent as one event loop on one thread. Open() takes the sockets and signals, then each
 * pass of RunOnce() runs the due timers, sends changed states, polls, and hands the events to the
 * supervisor, the castellan link and the agent channel. Castellan's packets come back through
 * OnPacket(), which updates the set of run infos or turns a command into a supervisor call or a
 * block for a server. The supervisor and the reporter share the table m_runs. A stop only sets
 * m_finished or a deadline; the loop itself ends the run in Finish().
 */
#include "Bailiff/Core/Bailiff.h"

#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"
#include "BaseLibrary/Utility/Time/Clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
using namespace ServerManage;

// A line that castellan's packets cause: folded as lines about that one peer (CLogFold), so that
// a flood of commands costs the disk a few lines a minute, however fast it comes.
#define LOG_FROM_CASTELLAN(kind, routine, ...) \
    ZIR_LOG_PEER_AS(DefaultLog, m_castellanKey, m_settings.castellanIP.c_str(), kind, routine, __VA_ARGS__)

// A server command as it goes into a log line: escaped, and cut to what tells it apart.
constexpr std::size_t LoggedCommandLength = 200;
CLogText CommandText(const std::string& text)
{
    return CLogText(text.data(), std::min(text.size(), LoggedCommandLength));
}

// Turns a deadline into a poll timeout: none (max) gives -1, which waits without limit, and one
// already due gives 0. The extra millisecond makes the wait end past the deadline rather than just
// short of it, so 2500 ms left gives 2501; five hours left gives 60000, and the next pass works
// out the rest.
int MillisecondsUntil(CBailiff::Clock::time_point deadline, CBailiff::Clock::time_point now)
{
    if (deadline == CBailiff::Clock::time_point::max())
        return -1;
    if (deadline <= now)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
}

// The signals the loop takes from its signal descriptor.
sigset_t LoopSignals()
{
    // Open() uses this one set both for the mask and for the descriptor; a signal blocked but not
    // read there would stay pending unseen.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
} // namespace

// The link, the supervisor and the reporter are handed the member m_settings, not the caller's
// argument, so that a reload reaches them. Members are built in the order the header declares
// them, so settings, clock and runs have to stay declared ahead of the parts that are given them.
CBailiff::CBailiff(const CBailiffSettings& settings)
    // The servers it starts do not speak for the agent to the service manager.
    : m_settings(settings), m_notify(std::make_unique<CServiceNotify>(true)), m_link(m_settings, *this),
      m_supervisor(m_settings, m_runs, m_clock), m_reporter(m_settings, m_runs, m_link)
{
    (void)CINETAddr::ParseDotted(m_settings.castellanIP.c_str(), m_castellanKey);
}

CBailiff::~CBailiff()
{
    if (m_signalFd >= 0)
    {
        close(m_signalFd);
        // The signals go back to what they were before Open() (a test's process lives on).
        (void)sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
}

// Takes the signals last, so that a failure in one of the earlier steps returns with the process's
// signal mask as it was.
bool CBailiff::Open(std::string* error)
{
    if (!m_link.Prepare(error))
        return false;
    std::string runtimeDir = ZirRuntime::GetRuntimeDir();
    if (!ZirRuntime::PrepareRuntimeDir(runtimeDir))
    {
        *error = "the runtime directory " + runtimeDir + " cannot be used (see the log)";
        return false;
    }
    if (!m_channel.Open())
    {
        *error = "the agent socket " + m_channel.GetSocketPath() + " cannot be opened (see the log)";
        return false;
    }
    if (!m_supervisor.Open(runtimeDir, error))
        return false;
    // Orphaned grandchildren (a server's own helpers) come to this agent to be reaped.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = LoopSignals();
    // A signal has to be blocked to be read from a signalfd; left unblocked, SIGTERM would take
    // its default action and end the agent at once, without Finish(). Nonblocking reads let
    // HandleSignals() empty the descriptor.
    if (sigprocmask(SIG_BLOCK, &signals, &m_previousMask) != 0 ||
        (m_signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC)) < 0)
    {
        *error = std::string("the signal descriptor cannot be made: ") + std::strerror(errno);
        return false;
    }
    ZIR_LOG(DefaultLog, LOG_SER, "Bailiff started (PID %d): castellan %s, source address %s, agent socket %s",
            static_cast<int>(getpid()), m_link.GetPeerText().c_str(),
            m_settings.bindAddress.empty() ? "any" : m_settings.bindAddress.c_str(), m_channel.GetSocketPath().c_str());
    return true;
}

int CBailiff::Run()
{
    while (RunOnce(-1))
    {
    }
    return m_loopError ? 1 : 0;
}

// One pass in a fixed order: due timers first, then the changes they caused, then the wait, then
// the events and the changes those caused. The flush before the poll matters, since a change left
// in the table would otherwise sit there for as long as the wait lasts.
bool CBailiff::RunOnce(int maxWaitMs)
{
    if (!m_loopStarted)
    {
        m_loopStarted = true;
        m_reporter.Start(Now());
        // The socket is open and the signals are taken: servers can report and castellan is tried.
        (void)m_notify->Ready("Serving; castellan " + m_link.GetPeerText() + " not connected yet");
        m_supervisor.ScheduleSampling(Now());
    }
    if (m_finished)
        return false;
    // The loop still comes round: the service manager's watchdog is fed (when it keeps one).
    (void)m_notify->Watchdog();
    Clock::time_point now = Now();
    m_link.OnTimer(now);
    OnTimers(now);
    m_reporter.FlushChanges();
    // OnTimers() may just have ended a stop; waiting now could hold the exit back until the next
    // event.
    if (m_finished)
        return Finish();

    CollectPollFds();
    const Clock::time_point deadline = std::min(m_link.NextDeadline(), NextDeadline());
    int waitMs = MillisecondsUntil(deadline, Now());
    // A negative waitMs means no limit, so here it counts as longer than the cap: with maxWaitMs
    // 50, both -1 and 400 become 50, while 20 stays.
    if (maxWaitMs >= 0 && (waitMs < 0 || waitMs > maxWaitMs))
        waitMs = maxWaitMs;
    // An idle loop wakes four times per watchdog interval to feed it (the manager's real time).
    const auto watchdogMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_notify->GetWatchdogInterval()).count() / 4;
    // A watchdog interval of 30 s caps the wait at 7500 ms; an interval of 0 sets no cap.
    if (watchdogMs > 0 && (waitMs < 0 || waitMs > watchdogMs))
        waitMs = static_cast<int>(std::min<long long>(watchdogMs, 60000));
    const int ready = poll(m_pollFds.data(), m_pollFds.size(), waitMs);
    if (ready < 0 && errno != EINTR)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "poll failed. ErrorCode:%d", errno);
        m_loopError = true;
        m_finished = true;
        return Finish();
    }
    if (ready <= 0)
        return true;
    if (m_pollFds[0].revents != 0)
        HandleSignals();
    now = Now();
    m_supervisor.HandlePoll(m_pollFds);
    m_link.HandlePoll(m_pollFds, now);
    m_channel.HandlePoll(m_pollFds, *this);
    m_reporter.FlushChanges();
    UpdateServiceStatus();
    return !m_finished || Finish();
}

// Rebuilt at every pass, because connections and processes come and go. The signal descriptor has
// to stay the first entry: RunOnce() finds it by index, not by descriptor.
void CBailiff::CollectPollFds()
{
    m_pollFds.clear();
    m_pollFds.push_back({m_signalFd, POLLIN, 0});
    m_link.AddPollFds(m_pollFds);
    m_channel.AddPollFds(m_pollFds);
    m_supervisor.AddPollFds(m_pollFds);
}

bool CBailiff::Finish()
{
    if (!m_loopError)
    {
        const std::size_t left = m_runs.RunningCount();
        ZIR_LOG(DefaultLog, LOG_SER, "Bailiff stopped; %zu server process(es) left running", left);
    }
    DefaultLog.Flush();
    return false;
}

ServerManage::ProcessStatus CBailiff::StatusOf(std::uint32_t runID) const
{
    return m_reporter.StatusOf(runID, ZirTime::GetTickCount());
}

// ---- castellan ------------------------------------------------------------------------------

void CBailiff::OnConnected()
{
    // Switches the orphan countdown off; clearing m_orphanStopDone arms it again for the next
    // loss.
    m_lostSince = Clock::time_point::max();
    m_orphanStopDone = false;
    m_receivingRunInfos = false;
    m_reporter.OnConnected();
}

void CBailiff::OnDisconnected()
{
    // The orphan countdown of NextDeadline() and OnTimers() starts here. The run table stays as it
    // is, so the servers are still supervised while castellan is away.
    m_lostSince = Now();
    m_receivingRunInfos = false;
    m_incoming.clear();
    ZIR_LOG(DefaultLog, LOG_ERR, "Castellan is gone; the %zu server process(es) of this machine keep running",
            m_runs.RunningCount());
    DefaultLog.Flush();
}

void CBailiff::OnPacket(const ManagePacket& packet)
{
    const std::uint32_t runID = packet.dwRunID;
    switch (packet.Cmd)
    {
    case CMD_RUN_INFO:
        OnRunInfoPacket(packet);
        break;
    case CMD_RUN_PROCESS:
        ForEachTarget(runID, "start", &CBailiff::StartCommand);
        break;
    case CMD_QUIT_PROCESS:
        ForEachTarget(runID, "shut down", &CBailiff::QuitCommand);
        break;
    case CMD_KILL_PROCESS:
        ForEachTarget(runID, "kill", &CBailiff::KillCommand);
        break;
    case CMD_SERVER_COMMAND:
        // The text may come without a terminator, so the packet's own length bounds the search for
        // one.
        ServerCommand(runID, std::string(packet.Data(), strnlen(packet.Data(), packet.usDataLen)));
        break;
    default:
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::OnPacket", "RunID:%u/Cmd:0x%02x/command not handled by this agent; ignored",
                           runID, packet.Cmd);
        break;
    }
}

// A transfer is START, any number of RECORDS packets, FINISH. The records gather in m_incoming and
// touch the run table only at FINISH, so a transfer that breaks off leaves the earlier set in
// force; a new START throws away what an unfinished one had gathered.
void CBailiff::OnRunInfoPacket(const ManagePacket& packet)
{
    if (packet.usSubCommand == RUN_INFO_START)
    {
        m_incoming.clear();
        m_receivingRunInfos = true;
    }
    else if (packet.usSubCommand == RUN_INFO_RECORDS)
    {
        if (!m_receivingRunInfos || packet.usDataLen % sizeof(RunInfo) != 0)
        {
            LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::OnPacket", "Run-info records out of a transfer or of %u bytes; ignored",
                               static_cast<unsigned>(packet.usDataLen));
            return;
        }
        const std::size_t count = packet.usDataLen / sizeof(RunInfo);
        // Tested before the vector grows: with 19990 records held, a packet of 20 is refused, as
        // 20010 exceeds 20000. Clearing m_receivingRunInfos also makes the rest of that transfer,
        // its FINISH included, leave the table alone.
        if (m_incoming.size() + count > MaxRunInfos)
        {
            // No machine has that many; a peer that never finishes must not eat the memory.
            ZIR_LOG(DefaultLog, LOG_ERR, "Run-info transfer of more than %zu records; refused, the run infos "
                    "received before it are kept", MaxRunInfos);
            m_incoming.clear();
            m_incoming.shrink_to_fit();
            m_receivingRunInfos = false;
            return;
        }
        const std::size_t first = m_incoming.size();
        m_incoming.resize(first + count);
        std::memcpy(m_incoming.data() + first, packet.Data(), count * sizeof(RunInfo));
    }
    else if (packet.usSubCommand == RUN_INFO_FINISH && m_receivingRunInfos)
    {
        m_receivingRunInfos = false;
        ApplyRunInfos();
    }
}

// Merges the finished set into the table, so that processes already running keep their state. With
// runs 1 (running), 2 (stopped) and 3 (running) in the table and 1 and 4 coming in, 1 gets its new
// info, 2 is erased, 3 stays as unlisted and 4 is added: 2 received, 1 new, 2 gone.
void CBailiff::ApplyRunInfos()
{
    // Holds pointers into m_incoming, which must neither grow nor be cleared until the second loop
    // is done.
    std::map<std::uint32_t, const RunInfo*> incoming;
    for (const RunInfo& info : m_incoming)
        incoming.emplace(info.dwRunID, &info);   // a RunID sent twice keeps its first record
    unsigned added = 0;
    unsigned gone = 0;
    CAgentRuns::Map& runs = m_runs.All();
    for (auto it = runs.begin(); it != runs.end();)
    {
        if (incoming.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        if (it->second.listed)
            ++gone;
        if (it->second.pid != 0)
        {
            if (it->second.listed)
                ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/no longer among this machine's run infos; the process "
                        "keeps running", it->first, static_cast<int>(it->second.pid));
            it->second.listed = false;
            it->second.restartAt = Clock::time_point::max();
            ++it;
        }
        else
            it = runs.erase(it);
    }
    for (const auto& [id, info] : incoming)
    {
        // try_emplace() leaves an existing run untouched, so its process, timers and counts
        // survive; only info and listed are replaced below. An unlisted process whose run info
        // returns is thereby listed again and is not counted as new.
        auto [it, inserted] = runs.try_emplace(id);
        if (inserted)
            ++added;
        it->second.info = *info;
        it->second.listed = true;
        m_runs.MarkChanged(id);
    }
    ZIR_LOG(DefaultLog, LOG_DET, "Run infos received: %zu (%u new, %u gone)", incoming.size(), added, gone);
    m_incoming.clear();
    m_supervisor.TakeOverByCgroup();
}

// The action runs while the map is being walked, so it must not add or remove runs. Unlisted
// processes are out of reach of both forms, the command for all and the one for a single RunID.
void CBailiff::ForEachTarget(std::uint32_t runID, const char* what, void (CBailiff::*action)(CAgentRun&))
{
    if (runID == ALL_RUN_ID)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::ForEachTarget", "Command %s for every run info of this machine", what);
        for (auto& [id, run] : m_runs.All())
            if (run.listed)
                (this->*action)(run);
        return;
    }
    CAgentRun* run = m_runs.FindListed(runID);
    if (run == nullptr)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ForEachTarget",
                           "RunID:%u/command %s: not among this machine's run infos; nothing done", runID, what);
        m_runs.MarkChanged(runID);
        return;
    }
    (this->*action)(*run);
}

void CBailiff::StartCommand(CAgentRun& run)
{
    if (run.pid != 0)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::StartCommand", "RunID:%u/PID:%d/already running; second start refused",
                           run.info.dwRunID, static_cast<int>(run.pid));
        return;
    }
    (void)m_supervisor.Start(run);
}

void CBailiff::QuitCommand(CAgentRun& run)
{
    // Comes before the pid test: a run waiting for its restart has no process, and returning first
    // would let it come up again after the shut down.
    m_supervisor.CancelRestart(run);
    if (run.pid == 0)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::QuitCommand", "RunID:%u/shut down: not running", run.info.dwRunID);
        return;
    }
    m_supervisor.Quit(run);
}

void CBailiff::KillCommand(CAgentRun& run)
{
    m_supervisor.CancelRestart(run);
    if (run.pid == 0)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::KillCommand", "RunID:%u/kill: not running", run.info.dwRunID);
        return;
    }
    m_supervisor.Kill(run);
}

// Builds the block once and only changes the RunID for each target. A command that cannot be
// delivered is logged and dropped, not queued: the server must be running, must have a channel
// connection, and the channel must take the block.
void CBailiff::ServerCommand(std::uint32_t runID, const std::string& text)
{
    if (text.empty())
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand", "RunID:%u/empty server command; ignored", runID);
        return;
    }
    // The block a server on the framework takes: a manage packet with command byte 9 and the
    // text from offset 32, unenciphered.
    std::string block(sizeof(ManagePacket) + text.size() + 1, '\0');
    auto* packet = reinterpret_cast<ManagePacket*>(block.data());
    packet->StartBit = PacketHeader::StartBitValue;
    packet->Cmd = CMD_SERVER_COMMAND;
    packet->Len = static_cast<std::uint16_t>(block.size());
    // Counts the terminating zero, which the zero-filled block already holds behind the text:
    // "save" gives 5.
    packet->usDataLen = static_cast<std::uint16_t>(text.size() + 1);
    std::memcpy(packet->Data(), text.data(), text.size());
    auto forward = [&](std::uint32_t id, CAgentRun& run) {
        packet->dwRunID = id;
        const CLogText logged = CommandText(text);
        if (run.pid == 0)
            LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand", "RunID:%u/server command \"%s\" dropped: not running",
                               id, logged.c_str());
        else if (run.channel == 0)
            LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand",
                               "RunID:%u/PID:%d/server command \"%s\" dropped: the process has not reported on the "
                               "agent channel", id, static_cast<int>(run.pid), logged.c_str());
        else if (!m_channel.Send(run.channel, block.data(), block.size()))
            LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand",
                               "RunID:%u/PID:%d/server command \"%s\" dropped: the process does not read", id,
                               static_cast<int>(run.pid), logged.c_str());
        else
            LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::ServerCommand", "RunID:%u/PID:%d/server command \"%s\" forwarded",
                               id, static_cast<int>(run.pid), logged.c_str());
    };
    if (runID == ALL_RUN_ID)
    {
        for (auto& [id, run] : m_runs.All())
            if (run.listed && run.pid != 0)
                forward(id, run);
        return;
    }
    CAgentRun* run = m_runs.FindListed(runID);
    if (run == nullptr)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand",
                           "RunID:%u/server command \"%s\": not among this machine's run infos; dropped", runID,
                           CommandText(text).c_str());
        m_runs.MarkChanged(runID);
        return;
    }
    forward(runID, *run);
}

// ---- the local agent channel ----------------------------------------------------------------

void CBailiff::OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length)
{
    m_supervisor.OnReport(connection, peerPid, data, length);
}

void CBailiff::OnClosed(std::uint64_t connection, pid_t)
{
    m_supervisor.OnChannelClosed(connection);
}

// ---- signals --------------------------------------------------------------------------------

void CBailiff::HandleSignals()
{
    signalfd_siginfo info{};
    bool child = false;
    while (read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
        if (info.ssi_signo == SIGCHLD)
            child = true;
        else if (info.ssi_signo == SIGHUP)
            Reload();
        else
            StopSignal(info.ssi_signo);
    }
    // Signals coalesce: every ended child is collected, whatever the count of SIGCHLDs.
    if (child)
        m_supervisor.ReapChildren();
}

// The first signal starts the stop, and OnTimers() completes it once the servers have ended or
// m_stopDeadline has passed. A later one sets m_finished itself, so the agent does not wait for
// the killed servers to end.
void CBailiff::StopSignal(unsigned signal)
{
    if (m_stopRequested)
    {
        // A terminal's Ctrl-C and a supervisor's SIGTERM often come together: one request.
        // A later one is impatience: what still runs is killed, and the agent ends.
        if (Now() - m_stopRequestedAt < std::chrono::seconds(1))
            return;
        ZIR_LOG(DefaultLog, LOG_SER, "Second stop signal %u; ending now%s", signal,
                m_settings.stopChildrenOnExit ? " after killing the server processes still running" : "");
        if (m_settings.stopChildrenOnExit)
            for (auto& [id, run] : m_runs.All())
                KillCommand(run);
        m_finished = true;
        return;
    }
    m_stopRequested = true;
    // Called before any server is asked to end, so that an end during the stop brings no restart.
    m_supervisor.StopRestarting();
    m_stopRequestedAt = Now();
    (void)m_notify->Stopping();
    ZIR_LOG(DefaultLog, LOG_SER, "Stop signal %u: %s", signal,
            m_settings.stopChildrenOnExit ? "shutting the server processes down first"
                                          : "the server processes keep running");
    if (!m_settings.stopChildrenOnExit || m_runs.RunningCount() == 0)
    {
        m_finished = true;
        return;
    }
    for (auto& [id, run] : m_runs.All())
        QuitCommand(run);
    // One second beyond the grace time: with quitGraceMs at 30000 the loop ends at the first pass
    // after 31 s, even if a server still runs.
    m_stopDeadline = Now() + std::chrono::milliseconds(m_settings.quitGraceMs + 1000);
}

void CBailiff::Reload()
{
    DefaultLog.Reopen();
    ZIR_LOG(DefaultLog, LOG_SER, "SIGHUP: log reopened, reading the settings again");
    if (!m_reloader)
        return;
    // Filled apart from m_settings, so that a reload that fails halfway leaves the settings in use
    // whole.
    CBailiffSettings fresh;
    std::string error;
    if (!m_reloader(fresh, error))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Settings not reloaded, the earlier ones stay: %s", CLogText(error).c_str());
        std::fprintf(stderr, "%sbailiff: settings not reloaded, the earlier ones stay: %s\n",
                     CJournalSink::LinePrefix(LOG_ERR), error.c_str());
        return;
    }
    // Compared before the assignment below, after which the old address is gone.
    const bool newPeer = fresh.castellanIP != m_settings.castellanIP || fresh.castellanPort != m_settings.castellanPort ||
                         fresh.bindAddress != m_settings.bindAddress;
    if (fresh.cgroupRoot != m_settings.cgroupRoot)
        ZIR_LOG(DefaultLog, LOG_ERR, "CgroupRoot changed: it takes effect at the agent's next start; the servers stay "
                "where they run");
    // Assigned in place, since the link, the supervisor and the reporter read this same object.
    m_settings = fresh;
    // Sampling switched on, off or to another interval: the next sample follows the new one.
    m_supervisor.ScheduleSampling(Now());
    if (newPeer)
        (void)CINETAddr::ParseDotted(m_settings.castellanIP.c_str(), m_castellanKey);
    ZIR_LOG(DefaultLog, LOG_SER, "Settings reloaded: castellan %s, source address %s%s", m_link.GetPeerText().c_str(),
            m_settings.bindAddress.empty() ? "any" : m_settings.bindAddress.c_str(),
            newPeer ? "; connecting there now" : "");
    std::printf("bailiff: settings reloaded; castellan %s\n", m_link.GetPeerText().c_str());
    std::fflush(stdout);
    if (newPeer)
        m_link.Reconnect("the settings name another castellan", Now());
}

void CBailiff::UpdateServiceStatus()
{
    if (!m_notify->IsActive())
        return;
    const std::size_t running = m_runs.RunningCount();
    (void)m_notify->Status(std::to_string(running) + (running == 1 ? " server" : " servers") + " running; castellan " +
                           m_link.GetPeerText() + (m_link.IsConnected() ? " connected" : " not connected"));
}

// ---- timers ---------------------------------------------------------------------------------

CBailiff::Clock::time_point CBailiff::NextDeadline() const
{
    Clock::time_point next = std::min({m_reporter.NextDeadline(), m_stopDeadline, m_supervisor.NextDeadline()});
    // These conditions have to match those in OnTimers(): a deadline that is past but not acted on
    // would give a wait of 0 at each pass and keep the loop spinning. The test against max also
    // keeps the addition from overflowing.
    if (m_settings.orphanStopAfterMs > 0 && !m_orphanStopDone && m_lostSince != Clock::time_point::max())
        next = std::min(next, m_lostSince + std::chrono::milliseconds(m_settings.orphanStopAfterMs));
    return next;
}

void CBailiff::OnTimers(Clock::time_point now)
{
    m_supervisor.OnTimers(now);
    if (m_settings.orphanStopAfterMs > 0 && !m_orphanStopDone && m_lostSince != Clock::time_point::max() &&
        now >= m_lostSince + std::chrono::milliseconds(m_settings.orphanStopAfterMs))
    {
        // Set once per loss, so the servers are not asked again at the next pass. With
        // orphanStopAfterMs at 60000 the request goes out at the first pass 60 s or more after the
        // loss; 0 switches it off.
        m_orphanStopDone = true;
        ZIR_LOG(DefaultLog, LOG_ERR, "Castellan unreachable for %d ms: asking the %zu server process(es) to shut down",
                m_settings.orphanStopAfterMs, m_runs.RunningCount());
        m_supervisor.ShutDownAllForOrphanhood();
    }
    if (m_stopRequested && (m_runs.RunningCount() == 0 || now >= m_stopDeadline))
        m_finished = true;
    // Output rotation and this log flush have no timer of their own; they keep the pace of the
    // reporter's rounds.
    if (m_reporter.RoundDue(now))
    {
        m_supervisor.RotateOutputs();
        m_reporter.SendRound(now);
        DefaultLog.Flush();
    }
}
