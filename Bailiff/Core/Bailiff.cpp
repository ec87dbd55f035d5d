#include "Bailiff/Core/Bailiff.h"

#include "Bailiff/Core/ArgumentSplit.h"
#include "Bailiff/Core/OutputLog.h"
#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Log/LogText.h"
#include "Bailiff/Core/ProcessGroupFigures.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"
#include "BaseLibrary/Utility/Time/Clock.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

std::string FieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

std::string Describe(int waitStatus)
{
    if (waitStatus == -1)
        return "ended (taken over from an earlier agent: no exit status)";
    if (WIFEXITED(waitStatus))
        return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")";
    return "ended (wait status " + std::to_string(waitStatus) + ")";
}

std::string LocalTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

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
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
} // namespace

CBailiff::CBailiff(const CBailiffSettings& settings)
    // The servers it starts do not speak for the agent to the service manager.
    : m_settings(settings), m_notify(std::make_unique<CServiceNotify>(true)), m_link(m_settings, *this)
{
    (void)CINETAddr::ParseDotted(m_settings.castellanIP.c_str(), m_castellanKey);
}

CBailiff::~CBailiff()
{
    for (auto& [id, run] : m_runs)
    {
        if (run.execPipe >= 0)
            close(run.execPipe);
        if (run.exitWatch >= 0)
            close(run.exitWatch);
    }
    if (m_signalFd >= 0)
    {
        close(m_signalFd);
        // The signals go back to what they were before Open() (a test's process lives on).
        (void)sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
}

bool CBailiff::Open(std::string* error)
{
    if (!m_link.Prepare(error))
        return false;
    m_runtimeDir = ZirRuntime::GetRuntimeDir();
    if (!ZirRuntime::PrepareRuntimeDir(m_runtimeDir))
    {
        *error = "the runtime directory " + m_runtimeDir + " cannot be used (see the log)";
        return false;
    }
    if (!m_channel.Open())
    {
        *error = "the agent socket " + m_channel.GetSocketPath() + " cannot be opened (see the log)";
        return false;
    }
    std::error_code ec;
    m_workDir = std::filesystem::current_path(ec).string();
    m_outputDir = m_workDir + "/" + ProgramBaseName();
    std::filesystem::create_directories(m_outputDir, ec);
    if (ec)
    {
        *error = "the output directory " + m_outputDir + " cannot be made: " + ec.message();
        return false;
    }

    if (!m_settings.CgroupsOff())
    {
        if (m_cgroups.Open(m_settings.cgroupRoot, &m_cgroupProblem))
            ZIR_LOG(DefaultLog, LOG_SER, "Servers run in cgroups of their own under %s (v1 hierarchies for figures and "
                    "limits: %s)", m_cgroups.Root().c_str(), m_cgroups.V1Text().c_str());
        else
            ZIR_LOG(DefaultLog, LOG_ERR, "Servers run in process groups, not cgroups: %s; a helper that leaves its "
                    "server's process group is not seen", m_cgroupProblem.c_str());
    }
    // Orphaned grandchildren (a server's own helpers) come to this agent to be reaped.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = LoopSignals();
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

bool CBailiff::RunOnce(int maxWaitMs)
{
    if (!m_loopStarted)
    {
        m_loopStarted = true;
        m_nextFullStatus = Now() + std::chrono::milliseconds(m_settings.statusIntervalMs);
        m_nextCountRefresh = Now() + std::chrono::milliseconds(m_settings.userCountRefreshMs);
        // The socket is open and the signals are taken: servers can report and castellan is tried.
        (void)m_notify->Ready("Serving; castellan " + m_link.GetPeerText() + " not connected yet");
        if (m_settings.sampleIntervalMs > 0)
            m_nextSample = Now() + std::chrono::milliseconds(m_settings.sampleIntervalMs);
    }
    if (m_finished)
        return false;
    Clock::time_point now = Now();
    m_link.OnTimer(now);
    OnTimers(now);
    FlushChanges();
    if (m_finished)
        return Finish();

    std::vector<pollfd>& fds = m_pollFds;
    fds.clear();
    fds.push_back({m_signalFd, POLLIN, 0});
    m_link.AddPollFds(fds);
    m_channel.AddPollFds(fds);
    for (const auto& [id, run] : m_runs)
    {
        if (run.execPipe >= 0)
            fds.push_back({run.execPipe, POLLIN, 0});
        if (run.exitWatch >= 0)
            fds.push_back({run.exitWatch, POLLIN, 0});
        if (run.cgroup && run.cgroup->EventsFd() >= 0)
            fds.push_back({run.cgroup->EventsFd(), POLLPRI, 0});
    }
    const Clock::time_point deadline = std::min(m_link.NextDeadline(), NextDeadline());
    int waitMs = MillisecondsUntil(deadline, Now());
    if (maxWaitMs >= 0 && (waitMs < 0 || waitMs > maxWaitMs))
        waitMs = maxWaitMs;
    const int ready = poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "poll failed. ErrorCode:%d", errno);
        m_loopError = true;
        m_finished = true;
        return Finish();
    }
    if (ready <= 0)
        return true;
    if (fds[0].revents != 0)
        HandleSignals();
    now = Now();
    for (const pollfd& p : fds)
    {
        if (p.revents == 0)
            continue;
        for (auto& [id, run] : m_runs)
        {
            if (run.execPipe == p.fd)
                (void)CheckExec(run);
            else if (run.exitWatch == p.fd)
            {
                TakenOverEnded(run);
                break;   // the run may be gone
            }
            else if (run.cgroup && run.cgroup->EventsFd() == p.fd)
            {
                CgroupChanged(run);
                break;   // the run may be gone
            }
        }
    }
    m_link.HandlePoll(fds, now);
    m_channel.HandlePoll(fds, *this);
    FlushChanges();
    UpdateServiceStatus();
    return !m_finished || Finish();
}

std::string CBailiff::SupervisionText() const
{
    if (m_cgroups.IsOpen())
        return "servers in cgroups under " + m_cgroups.Root();
    if (m_settings.CgroupsOff())
        return "servers in process groups (CgroupRoot=off)";
    return "servers in process groups: " + m_cgroupProblem;
}

bool CBailiff::Finish()
{
    if (!m_loopError)
    {
        const std::size_t left = RunningCount();
        ZIR_LOG(DefaultLog, LOG_SER, "Bailiff stopped; %zu server process(es) left running", left);
    }
    DefaultLog.Flush();
    return false;
}

// ---- castellan ------------------------------------------------------------------------------

void CBailiff::OnConnected()
{
    m_lostSince = Clock::time_point::max();
    m_orphanStopDone = false;
    m_receivingRunInfos = false;
    // What the agent knows goes out at once; castellan's run infos follow and are reported again.
    for (const auto& [id, run] : m_runs)
        if (run.listed)
        {
            MarkChanged(id);
            if (run.hasUserCounts)
                m_countsChanged.insert(id);
        }
}

void CBailiff::OnDisconnected()
{
    m_lostSince = Now();
    m_receivingRunInfos = false;
    m_incoming.clear();
    ZIR_LOG(DefaultLog, LOG_ERR, "Castellan is gone; the %zu server process(es) of this machine keep running",
            RunningCount());
    DefaultLog.Flush();
}

void CBailiff::OnPacket(const ManagePacket& packet)
{
    const std::uint32_t runID = packet.dwRunID;
    switch (packet.Cmd)
    {
    case CMD_RUN_INFO:
        if (packet.usSubCommand == RUN_INFO_START)
        {
            m_incoming.clear();
            m_receivingRunInfos = true;
        }
        else if (packet.usSubCommand == RUN_INFO_RECORDS)
        {
            if (!m_receivingRunInfos || packet.usDataLen % sizeof(RunInfo) != 0)
            {
                LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::OnPacket",
                                   "Run-info records out of a transfer or of %u bytes; ignored",
                                   static_cast<unsigned>(packet.usDataLen));
                break;
            }
            const std::size_t count = packet.usDataLen / sizeof(RunInfo);
            if (m_incoming.size() + count > MaxRunInfos)
            {
                // No machine has that many; a peer that never finishes must not eat the memory.
                ZIR_LOG(DefaultLog, LOG_ERR, "Run-info transfer of more than %zu records; refused, the run infos "
                        "received before it are kept", MaxRunInfos);
                m_incoming.clear();
                m_incoming.shrink_to_fit();
                m_receivingRunInfos = false;
                break;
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
        ServerCommand(runID, std::string(packet.Data(), strnlen(packet.Data(), packet.usDataLen)));
        break;
    default:
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::OnPacket", "RunID:%u/Cmd:0x%02x/command not handled by this agent; ignored",
                           runID, packet.Cmd);
        break;
    }
}

void CBailiff::ApplyRunInfos()
{
    std::map<std::uint32_t, const RunInfo*> incoming;
    for (const RunInfo& info : m_incoming)
        incoming.emplace(info.dwRunID, &info);   // a RunID sent twice keeps its first record
    unsigned added = 0;
    unsigned gone = 0;
    for (auto it = m_runs.begin(); it != m_runs.end();)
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
            it = m_runs.erase(it);
    }
    for (const auto& [id, info] : incoming)
    {
        auto [it, inserted] = m_runs.try_emplace(id);
        if (inserted)
            ++added;
        it->second.info = *info;
        it->second.listed = true;
        MarkChanged(id);
    }
    ZIR_LOG(DefaultLog, LOG_DET, "Run infos received: %zu (%u new, %u gone)", incoming.size(), added, gone);
    m_incoming.clear();
    TakeOverByCgroup();
}

void CBailiff::TakeOverByCgroup()
{
    if (!m_cgroups.IsOpen())
        return;
    for (auto& [id, run] : m_runs)
    {
        if (!run.listed || run.pid != 0)
            continue;
        std::unique_ptr<CServerCgroup> cgroup = m_cgroups.FindPopulated(id);
        const std::vector<pid_t> pids = cgroup ? cgroup->Processes() : std::vector<pid_t>();
        if (pids.empty())
            continue;
        run.cgroup = std::move(cgroup);
        run.pid = pids.front();
        run.child = 0;
        run.childExit = -1;
        run.memoryKillsAtStart = run.cgroup->MemoryLimitKills();
        ForgetFigures(run);
        run.state = RunState::Running;
        run.startedAt = Now();
        run.lastSignTick = ZirTime::GetTickCount();
        run.operatorStopped = false;
        run.killAt = Clock::time_point::max();
        run.restartAt = Clock::time_point::max();
        run.lastError = 0;
        SetReason(run, "");
        MarkChanged(id);
        ZIR_LOG(DefaultLog, LOG_SER, "RunID:%u/PID:%d/taken over by its cgroup %s (%zu process(es)): started by an "
                "earlier agent of this machine and still running", id, static_cast<int>(run.pid),
                run.cgroup->Path().c_str(), pids.size());
    }
}

CBailiff::CRun* CBailiff::FindListed(std::uint32_t runID)
{
    auto it = m_runs.find(runID);
    return it != m_runs.end() && it->second.listed ? &it->second : nullptr;
}

CBailiff::CRun* CBailiff::FindByChild(pid_t pid)
{
    for (auto& [id, run] : m_runs)
        if (run.child == pid && pid != 0)
            return &run;
    return nullptr;
}

CBailiff::CRun* CBailiff::FindByPid(pid_t pid)
{
    for (auto& [id, run] : m_runs)
        if (run.pid == pid && pid != 0)
            return &run;
    return nullptr;
}

std::size_t CBailiff::RunningCount() const
{
    return static_cast<std::size_t>(std::count_if(m_runs.begin(), m_runs.end(), [](const auto& r) { return r.second.pid != 0; }));
}

void CBailiff::ForEachTarget(std::uint32_t runID, const char* what, void (CBailiff::*action)(CRun&))
{
    if (runID == ALL_RUN_ID)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::ForEachTarget", "Command %s for every run info of this machine", what);
        for (auto& [id, run] : m_runs)
            if (run.listed)
                (this->*action)(run);
        return;
    }
    CRun* run = FindListed(runID);
    if (run == nullptr)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ForEachTarget",
                           "RunID:%u/command %s: not among this machine's run infos; nothing done", runID, what);
        MarkChanged(runID);
        return;
    }
    (this->*action)(*run);
}

void CBailiff::SetReason(CRun& run, const std::string& reason)
{
    run.reason = reason;
}

void CBailiff::StartCommand(CRun& run)
{
    if (run.pid != 0)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::StartCommand", "RunID:%u/PID:%d/already running; second start refused",
                           run.info.dwRunID, static_cast<int>(run.pid));
        return;
    }
    run.restarts = 0;
    (void)Start(run);
}

bool CBailiff::Start(CRun& run)
{
    const std::uint32_t id = run.info.dwRunID;
    std::string reason;
    int error = 0;
    run.restartAt = Clock::time_point::max();
    MarkChanged(id);
    if (!Spawn(run, reason, error))
    {
        run.state = RunState::StartFailed;
        run.lastError = error;
        SetReason(run, reason);
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/start failed: %s", id, reason.c_str());
        return false;
    }
    run.state = RunState::Running;
    run.startedAt = Now();
    ForgetFigures(run);
    run.lastSignTick = ZirTime::GetTickCount();
    run.blocked = false;
    run.operatorStopped = false;
    run.killAt = Clock::time_point::max();
    run.channel = 0;
    run.hasStatusBlock = false;
    run.connectionFlags = 0;
    run.userCounts.clear();
    run.hasUserCounts = false;
    run.lastError = 0;
    SetReason(run, "");
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/started %s %s", id, static_cast<int>(run.pid),
            CLogText(run.info.szPath, RunInfo::PathSize).c_str(), CLogText(run.info.szOption, RunInfo::PathSize).c_str());
    return true;
}

bool CBailiff::Spawn(CRun& run, std::string& reason, int& error)
{
    std::string path = FieldText(run.info.szPath, RunInfo::PathSize);
    if (path.empty())
    {
        reason = "the run path is empty";
        return false;
    }
    if (path[0] != '/')
        path = m_workDir + "/" + path;
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0)
    {
        error = errno;
        reason = "run path not found: " + path;
        return false;
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0)
    {
        error = S_ISREG(info.st_mode) ? errno : EACCES;
        reason = "run path is not an executable file: " + path;
        return false;
    }
    std::vector<std::string> words;
    std::string splitError;
    if (!BailiffArgs::Split(FieldText(run.info.szOption, RunInfo::PathSize), words, &splitError))
    {
        error = EINVAL;
        reason = splitError;
        return false;
    }

    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<std::string> argvText;
    argvText.push_back(path);
    argvText.insert(argvText.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : argvText)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        // The agent's own: its runtime directory (given anew below) and its journal connection.
        if (std::strncmp(*e, "ZIR_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
            std::strncmp(*e, "ZIR_JOURNAL=", 12) != 0)
            envText.emplace_back(*e);
    envText.push_back("ZIR_RUNTIME_DIR=" + m_runtimeDir);
    std::vector<char*> envp;
    for (std::string& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string workDir = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    const std::string outputPath = OutputPath(run.info.dwRunID);
    const int output = COutputLog(outputPath, m_settings.outputMaxBytes, m_settings.outputKeep).OpenForStart();
    if (output < 0)
    {
        error = errno;
        reason = "output file cannot be opened: " + outputPath;
        return false;
    }
    const std::string banner = "[" + LocalTimeText() + "] bailiff: starting " + path + " " +
                               FieldText(run.info.szOption, RunInfo::PathSize) + "\n";
    (void)!write(output, banner.data(), banner.size());
    // The run's own cgroup, with its limits, which the child joins before its exec: whatever it
    // starts later is in it too.
    std::unique_ptr<CServerCgroup> cgroup;
    std::vector<int> joinFiles;
    if (m_cgroups.IsOpen())
    {
        std::string cgroupError;
        cgroup = m_cgroups.Create(run.info.dwRunID, &cgroupError);
        if (cgroup)
            joinFiles = cgroup->OpenJoinFiles(&cgroupError);
        if (joinFiles.empty())
        {
            error = EPERM;
            reason = "cgroup: " + cgroupError;
            close(output);
            return false;
        }
        const CRunLimits limits = m_settings.LimitsOf(run.info.dwRunID);
        std::string missing;
        if (limits.Any())
            cgroup->ApplyLimits(limits, &missing);
        if (!missing.empty())
            ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/limits not applied: %s", run.info.dwRunID, missing.c_str());
    }
    auto closeJoinFiles = [&] {
        for (int fd : joinFiles)
            close(fd);
    };
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        error = errno;
        reason = "pipe: " + std::string(std::strerror(errno));
        close(output);
        closeJoinFiles();
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The child: its own session (an operator's Ctrl-C on the agent's terminal is not its),
        // default signal handling, the executable's directory, output to the RunID's file.
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int failure = 0;
        // Into the run's cgroup first; a failure there comes back as a negative errno.
        for (int fd : joinFiles)
            if (failure == 0 && write(fd, "0", 1) != 1 && fd == joinFiles.front())
                failure = -errno;
        if (failure == 0 && chdir(workDir.c_str()) != 0)
            failure = errno;
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (failure == 0 && (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0))
            failure = errno;
        // Nothing else goes with the server: no descriptor the agent inherited from whoever
        // started it (its own are close-on-exec); the report pipe closes at the exec.
        if (failure == 0 && report[1] > 3)
            (void)close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        if (failure == 0)
            (void)close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
        if (failure == 0)
        {
            execve(path.c_str(), argv.data(), envp.data());
            failure = errno;
        }
        (void)!write(report[1], &failure, sizeof(failure));
        _exit(127);
    }
    close(report[1]);
    close(output);
    closeJoinFiles();
    if (pid < 0)
    {
        error = errno;
        reason = "fork: " + std::string(std::strerror(errno));
        close(report[0]);
        return false;
    }
    // The pipe closes at the exec or carries the child's errno first; the loop watches it, so a
    // child slow to get there (a directory on a stuck file system) holds up nothing else.
    (void)fcntl(report[0], F_SETFL, O_NONBLOCK);
    run.execPipe = report[0];
    run.execError = 0;
    run.pid = pid;
    run.child = pid;
    run.childExit = -1;
    run.cgroup = std::move(cgroup);
    run.memoryKillsAtStart = run.cgroup ? run.cgroup->MemoryLimitKills() : 0;
    return true;
}

void CBailiff::Signal(CRun& run, int signal)
{
    if (run.pid == 0)
        return;
    // Every process of the run's cgroup, whatever group or session it made for itself.
    if (run.cgroup)
    {
        if (signal == SIGKILL)
            run.cgroup->KillAll();
        else
            run.cgroup->SignalAll(signal);
        return;
    }
    // The whole process group (the server's own helpers too); the process alone if it left it.
    if (kill(-run.pid, signal) != 0)
        (void)kill(run.pid, signal);
}

void CBailiff::CancelRestart(CRun& run)
{
    if (run.state == RunState::RestartPending || run.state == RunState::GaveUp)
    {
        run.restartAt = Clock::time_point::max();
        run.state = RunState::Stopped;
        SetReason(run, ""); // stopped on request now: the consoles stop alarming
        MarkChanged(run.info.dwRunID);
    }
}

void CBailiff::QuitCommand(CRun& run)
{
    CancelRestart(run);
    if (run.pid == 0)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::QuitCommand", "RunID:%u/shut down: not running", run.info.dwRunID);
        return;
    }
    run.operatorStopped = true;
    const bool first = run.state != RunState::Stopping;
    if (first)
    {
        run.state = RunState::Stopping;
        run.killAt = Now() + std::chrono::milliseconds(m_settings.quitGraceMs);
    }
    Signal(run, SIGTERM);
    // Said once per stop: a repeated quit only signals again.
    if (first)
        ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/SIGTERM sent; SIGKILL in %d ms if it is still running",
                run.info.dwRunID, static_cast<int>(run.pid), m_settings.quitGraceMs);
    MarkChanged(run.info.dwRunID);
}

void CBailiff::KillCommand(CRun& run)
{
    CancelRestart(run);
    if (run.pid == 0)
    {
        LOG_FROM_CASTELLAN(LOG_DET, "CBailiff::KillCommand", "RunID:%u/kill: not running", run.info.dwRunID);
        return;
    }
    run.operatorStopped = true;
    Signal(run, SIGKILL);
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/SIGKILL sent", run.info.dwRunID, static_cast<int>(run.pid));
}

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
    packet->usDataLen = static_cast<std::uint16_t>(text.size() + 1);
    std::memcpy(packet->Data(), text.data(), text.size());
    auto forward = [&](std::uint32_t id, CRun& run) {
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
        for (auto& [id, run] : m_runs)
            if (run.listed && run.pid != 0)
                forward(id, run);
        return;
    }
    CRun* run = FindListed(runID);
    if (run == nullptr)
    {
        LOG_FROM_CASTELLAN(LOG_ERR, "CBailiff::ServerCommand",
                           "RunID:%u/server command \"%s\": not among this machine's run infos; dropped", runID,
                           CommandText(text).c_str());
        MarkChanged(runID);
        return;
    }
    forward(runID, *run);
}

// ---- children -------------------------------------------------------------------------------

void CBailiff::HandleSignals()
{
    signalfd_siginfo info{};
    bool child = false;
    while (read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
        if (info.ssi_signo == SIGCHLD)
        {
            child = true;
            continue;
        }
        if (info.ssi_signo == SIGHUP)
        {
            Reload();
            continue;
        }
        if (m_stopRequested)
        {
            // A terminal's Ctrl-C and a supervisor's SIGTERM often come together: one request.
            // A later one is impatience: what still runs is killed, and the agent ends.
            if (Now() - m_stopRequestedAt < std::chrono::seconds(1))
                continue;
            ZIR_LOG(DefaultLog, LOG_SER, "Second stop signal %u; ending now%s", info.ssi_signo,
                    m_settings.stopChildrenOnExit ? " after killing the server processes still running" : "");
            if (m_settings.stopChildrenOnExit)
                for (auto& [id, run] : m_runs)
                    KillCommand(run);
            m_finished = true;
            continue;
        }
        m_stopRequested = true;
        m_stopRequestedAt = Now();
        (void)m_notify->Stopping();
        ZIR_LOG(DefaultLog, LOG_SER, "Stop signal %u: %s", info.ssi_signo,
                m_settings.stopChildrenOnExit ? "shutting the server processes down first"
                                              : "the server processes keep running");
        if (!m_settings.stopChildrenOnExit || RunningCount() == 0)
        {
            m_finished = true;
            continue;
        }
        for (auto& [id, run] : m_runs)
            QuitCommand(run);
        m_stopDeadline = Now() + std::chrono::milliseconds(m_settings.quitGraceMs + 1000);
    }
    // Signals coalesce: every ended child is collected, whatever the count of SIGCHLDs.
    if (child)
        ReapChildren();
}

void CBailiff::Reload()
{
    DefaultLog.Reopen();
    ZIR_LOG(DefaultLog, LOG_SER, "SIGHUP: log reopened, reading the settings again");
    if (!m_reloader)
        return;
    CBailiffSettings fresh;
    std::string error;
    if (!m_reloader(fresh, error))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Settings not reloaded, the earlier ones stay: %s", CLogText(error).c_str());
        std::fprintf(stderr, "%sbailiff: settings not reloaded, the earlier ones stay: %s\n",
                     CJournalSink::LinePrefix(LOG_ERR), error.c_str());
        return;
    }
    const bool newPeer = fresh.castellanIP != m_settings.castellanIP || fresh.castellanPort != m_settings.castellanPort ||
                         fresh.bindAddress != m_settings.bindAddress;
    if (fresh.cgroupRoot != m_settings.cgroupRoot)
        ZIR_LOG(DefaultLog, LOG_ERR, "CgroupRoot changed: it takes effect at the agent's next start; the servers stay "
                "where they run");
    m_settings = fresh;
    // Sampling switched on, off or to another interval: the next sample follows the new one.
    m_nextSample = m_settings.sampleIntervalMs > 0 ? Now() + std::chrono::milliseconds(m_settings.sampleIntervalMs)
                                                   : Clock::time_point::max();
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
    const std::size_t running = RunningCount();
    (void)m_notify->Status(std::to_string(running) + (running == 1 ? " server" : " servers") + " running; castellan " +
                           m_link.GetPeerText() + (m_link.IsConnected() ? " connected" : " not connected"));
}

void CBailiff::ReapChildren()
{
    for (;;)
    {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        // The started process, or the one a cgroup's run is shown by (a daemon that came to this
        // agent when its parent ended).
        CRun* run = FindByChild(pid);
        if (run == nullptr)
        {
            run = FindByPid(pid);
            if (run != nullptr && !run->cgroup)
                run = nullptr;
        }
        if (run == nullptr)
        {
            ZIR_LOG(DefaultLog, LOG_DET, "PID:%d/a process this agent did not start ended (%s); reaped",
                    static_cast<int>(pid), Describe(status).c_str());
            continue;
        }
        if (run->child == pid)
            run->child = 0;
        if (!run->cgroup)
        {
            Ended(*run, status);
            continue;
        }
        run->childExit = status;
        CgroupChanged(*run);
    }
}

bool CBailiff::CheckExec(CRun& run)
{
    if (run.execPipe < 0)
        return true;
    int childError = 0;
    const ssize_t n = read(run.execPipe, &childError, sizeof(childError));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    close(run.execPipe);
    run.execPipe = -1;
    if (n == static_cast<ssize_t>(sizeof(childError)))
        run.execError = childError;
    return true;
}

void CBailiff::Ended(CRun& run, int waitStatus)
{
    const std::uint32_t id = run.info.dwRunID;
    const Clock::time_point now = Now();
    (void)CheckExec(run);   // the child is gone: the pipe holds its errno or is closed
    if (run.execError != 0)
    {
        // The program never ran: a failed start, not an end to restart after.
        run.pid = 0;
        run.state = RunState::StartFailed;
        run.lastError = run.execError;
        run.execError = 0;
        run.channel = 0;
        run.killAt = Clock::time_point::max();
        if (run.lastError < 0)
        {
            run.lastError = -run.lastError;
            SetReason(run, "cannot join its cgroup: " + std::string(std::strerror(run.lastError)));
        }
        else
            SetReason(run, "exec failed: " + std::string(std::strerror(run.lastError)));
        RemoveCgroup(run);
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/start failed: %s", id, run.reason.c_str());
        MarkChanged(id);
        if (!run.listed)
            m_runs.erase(id);
        return;
    }
    // An end nobody asked for is what an operator looks for in the log: an error.
    ZIR_LOG(DefaultLog, run.operatorStopped ? LOG_DET : LOG_ERR, "RunID:%u/PID:%d/%s%s", id, static_cast<int>(run.pid),
            Describe(waitStatus).c_str(), run.operatorStopped ? "" : " unexpectedly");
    // What the server left behind in its process group (a helper it started, or the server a
    // wrapper script started) would run on unseen and hold what the next start needs: asked to
    // end. A program that left the group on purpose is not touched.
    if (!run.cgroup && waitStatus != -1 && kill(-run.pid, SIGTERM) == 0)
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/processes left in its process group; SIGTERM sent to them", id,
                static_cast<int>(run.pid));
    // The kernel's kill for the memory limit is what the operator must read, not just "signal 9".
    const bool memoryLimitKill = run.cgroup && run.cgroup->MemoryLimitKills() > run.memoryKillsAtStart;
    // A server that ends soon after its start most often said why on its output: the reason
    // names the file.
    const bool atStart = !run.operatorStopped && waitStatus != -1 && now - run.startedAt < StartWindow;
    std::string endText =
        memoryLimitKill ? "killed by its memory limit of " +
                              std::to_string(m_settings.LimitsOf(id).memoryMaxBytes / (1024 * 1024)) + " MiB"
        : atStart       ? StartEndText(waitStatus, id)
                        : Describe(waitStatus);
    if (atStart && !memoryLimitKill)
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/ended %s within %lld ms of its start; its output is in %s", id,
                Describe(waitStatus).c_str(), static_cast<long long>(StartWindow.count()), OutputPath(id).c_str());
    if (memoryLimitKill)
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/%s", id, endText.c_str());
    RemoveCgroup(run);
    ForgetFigures(run);
    run.pid = 0;
    run.child = 0;
    run.lastExit = waitStatus;
    run.killAt = Clock::time_point::max();
    run.channel = 0;
    run.userCounts.clear();
    run.hasUserCounts = false;
    run.hasStatusBlock = false;
    MarkChanged(id);
    if (run.operatorStopped || !run.listed || m_stopRequested || !m_settings.RestartsRunID(id))
    {
        run.state = RunState::Stopped;
        SetReason(run, run.operatorStopped ? "" : endText);
        if (!run.listed)
            m_runs.erase(id);
        return;
    }
    if (now - run.startedAt >= std::chrono::milliseconds(m_settings.restartStableMs))
        run.restarts = 0;
    if (static_cast<int>(run.restarts) >= m_settings.restartLimit)
    {
        run.state = RunState::GaveUp;
        SetReason(run, "gave up after " + std::to_string(run.restarts) + " restarts");
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/%s in a row; not restarted until an operator starts it", id,
                run.reason.c_str());
        return;
    }
    const long long delay = std::min<long long>(static_cast<long long>(m_settings.restartBackoffMs) << std::min(run.restarts, 20u),
                                                m_settings.restartBackoffMaxMs);
    run.state = RunState::RestartPending;
    run.restartAt = now + std::chrono::milliseconds(delay);
    ++run.restarts;
    SetReason(run, endText);
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/restart %u of at most %d in %lld ms", id, run.restarts,
            m_settings.restartLimit, delay);
}

// ---- the local agent channel ----------------------------------------------------------------

void CBailiff::OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length)
{
    std::uint32_t claimed = 0;
    const bool isReport = length == ZirProcessReport::Size && static_cast<std::uint8_t>(data[0]) == ZirProcessReport::StartByte &&
                          static_cast<std::uint8_t>(data[1]) == ZirProcessReport::Command;
    ZirAgentStatus::Status status;
    const bool isStatus = !isReport && ZirAgentStatus::Parse(data, length, status);
    if (isReport)
        std::memcpy(&claimed, data + ZirProcessReport::PidOffset, sizeof(claimed));
    else if (isStatus)
        claimed = status.processID;
    else
    {
        if (m_strangersLogged.insert(connection).second)
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/block of %zu bytes on the agent channel is neither a process report "
                    "nor a status block; ignored", static_cast<int>(peerPid), length);
        return;
    }
    if (claimed != static_cast<std::uint32_t>(peerPid))
    {
        if (m_strangersLogged.insert(connection).second)
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/report claims PID %u; ignored", static_cast<int>(peerPid), claimed);
        return;
    }
    // The process itself, or one in its session: a run path may be a wrapper that starts the
    // server as its own child (every child of the agent leads a session of its own).
    CRun* run = FindByPid(peerPid);
    if (run == nullptr && m_cgroups.IsOpen())
    {
        // Any process of a run's cgroup (a daemonized server reports with its own PID).
        if (const std::optional<std::uint32_t> id = m_cgroups.RunIDOf(peerPid))
        {
            auto it = m_runs.find(*id);
            if (it != m_runs.end() && it->second.pid != 0)
                run = &it->second;
        }
    }
    if (run == nullptr)
        run = FindByPid(getsid(peerPid));
    if (run == nullptr)
        run = TakeOver(peerPid);
    if (run == nullptr || !run->listed)
    {
        if (m_strangersLogged.insert(connection).second)
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/report from a process this agent did not start (%s); ignored",
                    static_cast<int>(peerPid),
                    isReport ? CLogText(data + ZirProcessReport::NameOffset, ZirProcessReport::NameSize).c_str()
                             : "status block");
        return;
    }
    const std::uint32_t id = run->info.dwRunID;
    if (run->channel != connection)
    {
        run->channel = connection;
        ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/reports on the agent channel", id, static_cast<int>(peerPid));
    }
    run->lastSignTick = ZirTime::GetTickCount();
    if (run->blocked)
    {
        run->blocked = false;
        MarkChanged(id);
    }
    if (isStatus)
    {
        if (!run->hasStatusBlock || run->connectionFlags != status.connectionFlags)
            MarkChanged(id);
        run->hasStatusBlock = true;
        run->connectionFlags = status.connectionFlags;
        if (status.hasUserCounts && (!run->hasUserCounts || run->userCounts != status.userCounts))
            m_countsChanged.insert(id);
        run->hasUserCounts = status.hasUserCounts;
        run->userCounts = std::move(status.userCounts);
    }
}

CBailiff::CRun* CBailiff::TakeOver(pid_t pid)
{
    // Only a session leader, as every process an agent starts is.
    if (pid <= 0 || getsid(pid) != pid)
        return nullptr;
    std::error_code ec;
    const std::string procDir = "/proc/" + std::to_string(pid);
    const std::filesystem::path program = std::filesystem::read_symlink(procDir + "/exe", ec);
    if (ec)
        return nullptr;
    std::ifstream file(procDir + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty())
        return nullptr;
    arguments.erase(arguments.begin());
    CRun* match = nullptr;
    for (auto& [id, run] : m_runs)
    {
        if (!run.listed || run.pid != 0)
            continue;
        std::string path = FieldText(run.info.szPath, RunInfo::PathSize);
        if (!path.empty() && path[0] != '/')
            path = m_workDir + "/" + path;
        std::vector<std::string> words;
        if (std::filesystem::canonical(path, ec) != program || ec ||
            !BailiffArgs::Split(FieldText(run.info.szOption, RunInfo::PathSize), words) || words != arguments)
            continue;
        if (match != nullptr)
            return nullptr;   // two run infos run the same: which one it is cannot be told
        match = &run;
    }
    if (match == nullptr)
        return nullptr;
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (watch < 0)
        return nullptr;   // its end could not be noticed
    match->pid = pid;
    match->exitWatch = watch;
    match->state = RunState::Running;
    match->startedAt = Now();
    match->operatorStopped = false;
    match->killAt = Clock::time_point::max();
    match->restartAt = Clock::time_point::max();
    match->lastError = 0;
    SetReason(*match, "");
    MarkChanged(match->info.dwRunID);
    ZIR_LOG(DefaultLog, LOG_SER, "RunID:%u/PID:%d/taken over: started by an earlier agent of this machine and still "
            "running", match->info.dwRunID, static_cast<int>(pid));
    return match;
}

void CBailiff::CgroupChanged(CRun& run)
{
    if (!run.cgroup || run.pid == 0)
        return;
    const bool populated = run.cgroup->Populated();   // also arms the next notice
    if (run.child != 0)
        return;   // the started process's end comes with its SIGCHLD
    if (!populated)
    {
        Ended(run, run.childExit);
        return;
    }
    // The run goes on without the process it was shown by (a server that daemonized): shown by
    // one that is left.
    const std::vector<pid_t> left = run.cgroup->Processes();
    if (!left.empty() && std::find(left.begin(), left.end(), run.pid) == left.end())
    {
        ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/ended; %zu process(es) of the run go on in its cgroup, shown by "
                "PID %d", run.info.dwRunID, static_cast<int>(run.pid), left.size(), static_cast<int>(left.front()));
        run.pid = left.front();
        MarkChanged(run.info.dwRunID);
    }
}

std::string CBailiff::OutputPath(std::uint32_t runID) const
{
    return m_outputDir + "/RunID-" + std::to_string(runID) + ".log";
}

std::string CBailiff::StartEndText(int waitStatus, std::uint32_t runID)
{
    const std::string how = WIFEXITED(waitStatus)   ? "exit " + std::to_string(WEXITSTATUS(waitStatus))
                            : WIFSIGNALED(waitStatus) ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                                      : "ended";
    const std::string file = "RunID-" + std::to_string(runID) + ".log";
    std::string text = how + " at start; see " + ProgramBaseName() + "/" + file;
    if (text.size() >= sizeof(StatusRest::reason))
        text = how + " at start; see " + file;
    return text;
}

void CBailiff::RotateOutputs()
{
    for (const auto& [id, run] : m_runs)
    {
        if (run.pid == 0)
            continue;
        std::string error;
        if (!COutputLog(OutputPath(id), m_settings.outputMaxBytes, m_settings.outputKeep).RotateIfFull(&error))
            ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/output not rotated: %s", id, error.c_str());
    }
}

void CBailiff::RemoveCgroup(CRun& run)
{
    if (!run.cgroup)
        return;
    std::string error;
    if (!run.cgroup->Remove(&error))
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/%s", run.info.dwRunID, error.c_str());
    run.cgroup.reset();
}

void CBailiff::TakenOverEnded(CRun& run)
{
    close(run.exitWatch);
    run.exitWatch = -1;
    Ended(run, -1);
}

void CBailiff::OnClosed(std::uint64_t connection, pid_t)
{
    m_strangersLogged.erase(connection);
    for (auto& [id, run] : m_runs)
        if (run.channel == connection)
            run.channel = 0;
}

// ---- timers and reports ---------------------------------------------------------------------

CBailiff::Clock::time_point CBailiff::NextDeadline() const
{
    Clock::time_point next = std::min({m_nextFullStatus, m_stopDeadline, m_nextSample});
    const auto blockedAfter = std::chrono::milliseconds(m_settings.blockedAfterMs + 1);
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    const Clock::time_point now = Now();
    for (const auto& [id, run] : m_runs)
    {
        next = std::min({next, run.killAt, run.restartAt});
        if (run.pid != 0 && run.listed && !run.blocked)
        {
            const auto silence = std::chrono::milliseconds(static_cast<std::uint32_t>(nowTick - run.lastSignTick));
            next = std::min(next, now + std::max(std::chrono::milliseconds(0), blockedAfter - silence));
        }
    }
    if (m_settings.orphanStopAfterMs > 0 && !m_orphanStopDone && m_lostSince != Clock::time_point::max())
        next = std::min(next, m_lostSince + std::chrono::milliseconds(m_settings.orphanStopAfterMs));
    return next;
}

void CBailiff::OnTimers(Clock::time_point now)
{
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    for (auto& [id, run] : m_runs)
    {
        if (run.pid != 0 && now >= run.killAt)
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/still running %d ms after SIGTERM; SIGKILL sent", id,
                    static_cast<int>(run.pid), m_settings.quitGraceMs);
            run.killAt = Clock::time_point::max();
            Signal(run, SIGKILL);
        }
        if (run.pid == 0 && run.state == RunState::RestartPending && now >= run.restartAt && !m_stopRequested)
            (void)Start(run);
        if (run.pid != 0 && run.listed)
        {
            const bool blocked = static_cast<std::uint32_t>(nowTick - run.lastSignTick) >
                                 static_cast<std::uint32_t>(m_settings.blockedAfterMs);
            if (blocked != run.blocked)
            {
                run.blocked = blocked;
                if (blocked)
                    ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/no report for %d ms: blocked", id,
                            static_cast<int>(run.pid), m_settings.blockedAfterMs);
                MarkChanged(id);
            }
        }
    }
    if (m_settings.orphanStopAfterMs > 0 && !m_orphanStopDone && m_lostSince != Clock::time_point::max() &&
        now >= m_lostSince + std::chrono::milliseconds(m_settings.orphanStopAfterMs))
    {
        m_orphanStopDone = true;
        ZIR_LOG(DefaultLog, LOG_ERR, "Castellan unreachable for %d ms: asking the %zu server process(es) to shut down",
                m_settings.orphanStopAfterMs, RunningCount());
        for (auto& [id, run] : m_runs)
            if (run.pid != 0)
            {
                run.operatorStopped = true;
                run.state = RunState::Stopping;
                Signal(run, SIGTERM);   // no SIGKILL: castellan's absence never kills a server
                MarkChanged(id);
            }
    }
    if (m_stopRequested && (RunningCount() == 0 || now >= m_stopDeadline))
        m_finished = true;
    if (m_settings.sampleIntervalMs > 0 && now >= m_nextSample)
    {
        m_nextSample = now + std::chrono::milliseconds(m_settings.sampleIntervalMs);
        Sample(now);
    }
    if (now >= m_nextFullStatus)
    {
        m_nextFullStatus = now + std::chrono::milliseconds(m_settings.statusIntervalMs);
        // User counts go when they change; all of them again only at the slower refresh, so a
        // farm's unchanged counts do not cross the network every few seconds.
        const bool refreshCounts = now >= m_nextCountRefresh;
        if (refreshCounts)
            m_nextCountRefresh = now + std::chrono::milliseconds(m_settings.userCountRefreshMs);
        RotateOutputs();
        SendAllStatus(refreshCounts);
        DefaultLog.Flush();
    }
}

void CBailiff::ForgetFigures(CRun& run)
{
    run.sampled = false;
    run.figures = CRunFigures{};
    run.cpuPermille = StatusRest::NoCpuFigure;
}

void CBailiff::Sample(Clock::time_point now)
{
    std::set<pid_t> groups;
    for (const auto& [id, run] : m_runs)
        if (run.pid != 0 && !run.cgroup)
            groups.insert(run.pid);
    const std::map<pid_t, CRunFigures> byGroup = ReadProcessGroupFigures(groups);
    for (auto& [id, run] : m_runs)
    {
        if (run.pid == 0 || !run.listed)
            continue;
        CRunFigures figures;
        if (run.cgroup)
        {
            if (!run.cgroup->ReadFigures(figures))
                continue;
        }
        else
        {
            const auto it = byGroup.find(run.pid);
            if (it == byGroup.end())
                continue;
            figures = it->second;
        }
        // The share of one core since the last sample; none for the first one.
        const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.sampledAt).count();
        run.cpuPermille = StatusRest::NoCpuFigure;
        if (run.sampled && elapsedMs > 0 && figures.cpuMicroseconds >= run.figures.cpuMicroseconds)
            run.cpuPermille = static_cast<std::uint16_t>(std::min<std::uint64_t>(
                (figures.cpuMicroseconds - run.figures.cpuMicroseconds) / static_cast<std::uint64_t>(elapsedMs), 0xFFFE));
        run.figures = figures;
        run.sampled = true;
        run.sampledAt = now;
    }
}

ServerManage::ProcessStatus CBailiff::MakeStatus(std::uint32_t runID, const CRun* run, std::uint32_t nowTick) const
{
    ProcessStatus record{};
    StatusRest rest{};
    record.dwRunID = runID;
    record.dwProcessFlags = ProcessStatus::DetailFlag;
    rest.lastExit = 0xFFFFFFFFu;
    // A stopped process needs a non-zero time value: all zero means "agent gone" to the console.
    const std::uint32_t now = nowTick == 0 ? 1 : nowTick;
    record.dwFirstTime = now;
    record.dwSecondTime = now;
    if (run == nullptr)
    {
        rest.state = static_cast<std::uint16_t>(RunState::Unknown);
        std::snprintf(rest.reason, sizeof(rest.reason), "unknown RunID");
    }
    else
    {
        rest.state = static_cast<std::uint16_t>(run->state);
        rest.lastError = static_cast<std::uint16_t>(std::min(run->lastError, 0xFFFF));
        rest.lastExit = run->lastExit < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(run->lastExit);
        rest.restarts = static_cast<std::uint16_t>(std::min(run->restarts, 0xFFFFu));
        std::snprintf(rest.reason, sizeof(rest.reason), "%s", run->reason.c_str());
        if (run->pid != 0)
        {
            record.dwProcessFlags |= ProcessStatus::RunningFlag;
            record.dwConnectionFlags = run->hasStatusBlock ? run->connectionFlags : m_settings.unreportedConnectionFlags;
            // The console shows "Blocked" when second - first exceeds 30000: the values carry the
            // silence since the last report, scaled so that the agent's own limit maps onto it.
            const std::uint32_t silence = now - run->lastSignTick;
            const std::uint32_t limit = static_cast<std::uint32_t>(m_settings.blockedAfterMs);
            const std::uint32_t shown = silence <= limit ? std::min<std::uint32_t>(silence, 30000) : std::max<std::uint32_t>(silence, 30001);
            record.dwFirstTime = now - shown;
            rest.processID = static_cast<std::uint32_t>(run->pid);
            rest.silenceSeconds = static_cast<std::uint16_t>(std::min<std::uint32_t>(silence / 1000, 0xFFFF));
            rest.cpuPermille = StatusRest::NoCpuFigure;
            if (run->sampled && run->figures.processes != 0)
            {
                rest.processes = static_cast<std::uint16_t>(std::min(run->figures.processes, 0xFFFFu));
                rest.residentKiB = static_cast<std::uint32_t>(std::min<std::uint64_t>(run->figures.residentBytes / 1024, 0xFFFFFFFFu));
                rest.cpuPermille = run->cpuPermille;
            }
        }
    }
    EncodeAgentStatusRest(rest, record);
    return record;
}

ServerManage::ProcessStatus CBailiff::StatusOf(std::uint32_t runID) const
{
    auto it = m_runs.find(runID);
    const CRun* run = it != m_runs.end() && it->second.listed ? &it->second : nullptr;
    return MakeStatus(runID, run, ZirTime::GetTickCount());
}

void CBailiff::SendStatus(const std::vector<std::uint32_t>& runIDs)
{
    if (!m_link.IsConnected() || runIDs.empty())
        return;
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    std::vector<ProcessStatus> records;
    records.reserve(std::min(runIDs.size(), PROCESS_STATUS_PER_PACKET));
    auto send = [&] {
        if (!records.empty())
            (void)m_link.SendManage(CMD_PROCESS_STATUS, 0, records.data(), records.size() * sizeof(ProcessStatus));
        records.clear();
    };
    for (std::uint32_t id : runIDs)
    {
        auto it = m_runs.find(id);
        const CRun* run = it != m_runs.end() && it->second.listed ? &it->second : nullptr;
        records.push_back(MakeStatus(id, run, nowTick));
        if (records.size() == PROCESS_STATUS_PER_PACKET)
            send();
    }
    send();
}

void CBailiff::SendUserCounts(std::uint32_t runID, const CRun& run)
{
    if (!m_link.IsConnected() || !run.hasUserCounts || run.pid == 0)
        return;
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

void CBailiff::SendAllStatus(bool withCounts)
{
    std::vector<std::uint32_t> ids;
    for (const auto& [id, run] : m_runs)
        if (run.listed)
            ids.push_back(id);
    SendStatus(ids);
    m_changed.clear();
    if (!withCounts)
        return;
    for (const auto& [id, run] : m_runs)
        if (run.listed)
            SendUserCounts(id, run);
    m_countsChanged.clear();
}

void CBailiff::FlushChanges()
{
    if (!m_link.IsConnected())
        return;   // kept for the connection's first report, which carries everything anyway
    if (!m_changed.empty())
    {
        SendStatus(std::vector<std::uint32_t>(m_changed.begin(), m_changed.end()));
        m_changed.clear();
    }
    for (std::uint32_t id : m_countsChanged)
    {
        auto it = m_runs.find(id);
        if (it != m_runs.end() && it->second.listed)
            SendUserCounts(id, it->second);
    }
    m_countsChanged.clear();
}
