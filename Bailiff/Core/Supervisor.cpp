/*
 * Starts server processes, notices their ends, restarts or kills them on deadlines and samples
 * their figures, all through the run records of the shared CAgentRuns. A start goes from Start
 * through Launch to Spawn, which forks and leaves a pipe that tells whether the exec worked. Ends
 * arrive by SIGCHLD, a pidfd or a cgroup notice and meet in Ended, which stops the run or
 * schedules a restart that OnTimers launches. A run's pid of 0 means it has no process. Open must
 * come before the first start, as it sets the directories and chooses between cgroups and process
 * groups.
 */
#include "Bailiff/Core/Supervisor.h"

#include "Bailiff/Core/ArgumentSplit.h"
#include "Bailiff/Core/OutputLog.h"
#include "Bailiff/Core/ProcessGroupFigures.h"
#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Utility/Time/Clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace ServerManage;
using RunState = AgentRunState;
using Clock = CAgentClock;

// A text that fills the whole field has no terminating zero, so the length is bounded by the
// field's width.
std::string FieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

// Turns a raw wait status into words: 256 gives "exited with status 1", 9 gives "killed by signal
// 9" and its name. The -1 is this class's own mark for an end without a status and must be tested
// before the wait macros, which would decode its bits as if they were real.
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

// Pointers into texts for execve; the texts must outlive them.
std::vector<char*> PointersOf(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    // execve finds the end of both lists by a null pointer. The texts must not be changed or moved
    // after this either: a short string keeps its characters inside the object, so moving it would
    // leave the pointer behind.
    pointers.push_back(nullptr);
    return pointers;
}

// What the forked child does before its exec; it calls only what is safe after a fork and
// ends in the exec, or with its errno on the report pipe (negative for the cgroup's join).
[[noreturn]] void RunChild(const std::vector<int>& joinFiles, const std::string& workDir, int output, int reportFd,
                           const char* path, char* const* argv, char* const* envp)
{
    // Its own session (an operator's Ctrl-C on the agent's terminal is not its), default signal
    // handling, the executable's directory, output to the RunID's file.
    setsid();
    // Blocked and ignored signals survive an exec. Without this reset a server would inherit the
    // agent's mask and its handling of SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Keeps the first failure; the later steps are skipped once it is set. Writing "0" to a
    // cgroup's join file means the writing process itself. Only a failure at the first join file
    // counts, one at a later file is passed over.
    int failure = 0;
    // Into the run's cgroup first; a failure there comes back as a negative errno.
    for (int fd : joinFiles)
        if (failure == 0 && write(fd, "0", 1) != 1 && fd == joinFiles.front())
            failure = -errno;
    if (failure == 0 && chdir(workDir.c_str()) != 0)
        failure = errno;
    // The copies dup2 makes do not carry close-on-exec, so descriptors 0, 1 and 2 stay open in the
    // server while the originals close at the exec.
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (failure == 0 && (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0))
        failure = errno;
    // Nothing else goes with the server: no descriptor the agent inherited from whoever started
    // it (its own are close-on-exec); the report pipe closes at the exec.
    if (failure == 0 && reportFd > 3)
        (void)close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
    // With a report pipe at 7, the first call closes 3 to 6 and this one everything from 8 up. The
    // pipe itself must stay open, as it is the only way left to report a failed exec.
    if (failure == 0)
        (void)close_range(static_cast<unsigned>(reportFd) + 1, ~0u, 0);
    if (failure == 0)
    {
        // Returns only on failure, so the lines after it are the failure path.
        execve(path, argv, envp);
        failure = errno;
    }
    (void)!write(reportFd, &failure, sizeof(failure));
    // Not exit(): that would run the agent's exit handlers and write out its buffered output a
    // second time from the copy.
    _exit(127);
}
} // namespace

// The report reader gets a callback that names the run a peer process belongs to. It holds this
// object's address, so the supervisor must stay where it was built.
CSupervisor::CSupervisor(const CBailiffSettings& settings, CAgentRuns& runs, const CAgentClock& clock)
    : m_settings(settings), m_runs(runs), m_clock(clock),
      m_reports(settings, runs, [this](pid_t peerPid) { return RunOfReporter(peerPid); })
{
}

// Closes the watching descriptors and signals nobody: the servers outlive the agent, and a later
// one can find them again through TakeOverByCgroup or TakeOver.
CSupervisor::~CSupervisor()
{
    for (auto& [id, run] : m_runs.All())
    {
        if (run.execPipe >= 0)
            close(run.execPipe);
        if (run.exitWatch >= 0)
            close(run.exitWatch);
    }
}

// Fails only when the output directory cannot be made. Missing cgroups are no failure: the problem
// is kept for SupervisionText and the servers run in process groups.
bool CSupervisor::Open(const std::string& runtimeDir, std::string* error)
{
    m_runtimeDir = runtimeDir;
    std::error_code ec;
    // Taken once, so relative run paths and the output directory keep their meaning whatever the
    // current directory is later.
    m_workDir = std::filesystem::current_path(ec).string();
    m_outputDir = m_workDir + "/" + ProgramBaseName();
    std::filesystem::create_directories(m_outputDir, ec);
    if (ec)
    {
        *error = "the output directory " + m_outputDir + " cannot be made: " + ec.message();
        return false;
    }
    if (m_settings.CgroupsOff())
        return true;
    if (m_cgroups.Open(m_settings.cgroupRoot, &m_cgroupProblem))
        ZIR_LOG(DefaultLog, LOG_SER, "Servers run in cgroups of their own under %s (v1 hierarchies for figures and "
                "limits: %s)", m_cgroups.Root().c_str(), m_cgroups.V1Text().c_str());
    else
        ZIR_LOG(DefaultLog, LOG_ERR, "Servers run in process groups, not cgroups: %s; a helper that leaves its "
                "server's process group is not seen", m_cgroupProblem.c_str());
    return true;
}

std::string CSupervisor::SupervisionText() const
{
    if (m_cgroups.IsOpen())
        return "servers in cgroups under " + m_cgroups.Root();
    if (m_settings.CgroupsOff())
        return "servers in process groups (CgroupRoot=off)";
    return "servers in process groups: " + m_cgroupProblem;
}

std::string CSupervisor::OutputPath(std::uint32_t runID) const
{
    return m_outputDir + "/RunID-" + std::to_string(runID) + ".log";
}

// ---- starts ---------------------------------------------------------------------------------

bool CSupervisor::Start(CAgentRun& run)
{
    // A start that is asked for gets the full number of restarts again, also after a give-up. The
    // timer's restarts call Launch directly and so keep the count.
    run.restarts = 0;
    return Launch(run);
}

// Makes a new process for the run and clears what the previous one left in the record. A failure
// here ends in StartFailed without a restart being scheduled, so a wrong path is not tried again
// and again.
bool CSupervisor::Launch(CAgentRun& run)
{
    const std::uint32_t id = run.info.dwRunID;
    std::string reason;
    int error = 0;
    run.restartAt = Clock::time_point::max();
    m_runs.MarkChanged(id);
    if (!Spawn(run, reason, error))
    {
        run.state = RunState::StartFailed;
        run.lastError = error;
        run.reason = reason;
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/start failed: %s", id, reason.c_str());
        return false;
    }
    // Set as soon as the fork succeeded. Whether the exec worked is known only later; if it did
    // not, Ended turns the state into StartFailed through ExecFailed.
    run.state = RunState::Running;
    run.startedAt = Now();
    ForgetFigures(run);
    // The silence is counted from the start; the old tick would charge the new process with the
    // time since its predecessor's last report.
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
    run.reason.clear();
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/started %s %s", id, static_cast<int>(run.pid),
            CLogText(run.info.szPath, RunInfo::PathSize).c_str(), CLogText(run.info.szOption, RunInfo::PathSize).c_str());
    return true;
}

// Checks the run info before anything is opened or forked, so that common mistakes get a plain
// reason. A relative path is taken from the agent's working directory, and the full path becomes
// the first argument.
bool CSupervisor::ResolveProgram(const CAgentRun& run, std::string& path, std::vector<std::string>& argv,
                                 std::string& reason, int& error) const
{
    path = FieldText(run.info.szPath, RunInfo::PathSize);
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
        // access() is not called for something that is no regular file, so errno says nothing
        // about that case and EACCES is given instead.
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
    argv.clear();
    argv.push_back(path);
    argv.insert(argv.end(), words.begin(), words.end());
    return true;
}

// Copies the agent's environment except for three names. The compared lengths include the "=", so
// a longer name that merely begins the same way is kept.
std::vector<std::string> CSupervisor::ChildEnvironment() const
{
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        // The agent's own: its runtime directory (given anew below) and its journal connection.
        if (std::strncmp(*e, "ZIR_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
            std::strncmp(*e, "ZIR_JOURNAL=", 12) != 0)
            envText.emplace_back(*e);
    // Added after the inherited one was left out: with two entries of the same name most lookups
    // would find the first.
    envText.push_back("ZIR_RUNTIME_DIR=" + m_runtimeDir);
    return envText;
}

// Succeeds with an empty cgroup and no join files when cgroups are not in use; the run is then
// followed by its process group. On success the caller owns the opened join files and has to close
// them.
bool CSupervisor::PrepareCgroup(const CAgentRun& run, std::unique_ptr<CServerCgroup>& cgroup, std::vector<int>& joinFiles,
                                std::string& reason) const
{
    if (!m_cgroups.IsOpen())
        return true;
    std::string cgroupError;
    cgroup = m_cgroups.Create(run.info.dwRunID, &cgroupError);
    if (cgroup)
        joinFiles = cgroup->OpenJoinFiles(&cgroupError);
    // Covers both failures, a cgroup that could not be made and one whose join files could not be
    // opened.
    if (joinFiles.empty())
    {
        reason = "cgroup: " + cgroupError;
        return false;
    }
    const CRunLimits limits = m_settings.LimitsOf(run.info.dwRunID);
    std::string missing;
    if (limits.Any())
        cgroup->ApplyLimits(limits, &missing);
    // A limit that cannot be set is logged and the server starts without it.
    if (!missing.empty())
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/limits not applied: %s", run.info.dwRunID, missing.c_str());
    return true;
}

// Forks the server and fills in the run's process fields. It returns true once the fork worked,
// not the exec. Each early return closes what was opened up to that point, and run is changed only
// after the fork has succeeded.
bool CSupervisor::Spawn(CAgentRun& run, std::string& reason, int& error)
{
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::string path;
    std::vector<std::string> argvText;
    if (!ResolveProgram(run, path, argvText, reason, error))
        return false;
    std::vector<char*> argv = PointersOf(argvText);
    std::vector<std::string> envText = ChildEnvironment();
    std::vector<char*> envp = PointersOf(envText);
    // "/opt/game/server" gives "/opt/game". For "/tool" the last slash is at 0, and the minimum
    // length of 1 keeps "/" instead of an empty directory.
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
    if (!PrepareCgroup(run, cgroup, joinFiles, reason))
    {
        // PrepareCgroup gives a text but no errno, so one fixed code stands for its failures.
        error = EPERM;
        close(output);
        return false;
    }
    auto closeJoinFiles = [&] {
        for (int fd : joinFiles)
            close(fd);
    };
    // Both ends are close-on-exec. A successful exec therefore closes the child's end and the
    // agent reads end of file; a failed one leaves an int to read.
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
        RunChild(joinFiles, workDir, output, report[1], path.c_str(), argv.data(), envp.data());
    // The agent must give up its own copy of the writing end, or the pipe would never come to end
    // of file after the exec.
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
    // The two start out equal but can part: child is what waitpid will report, while pid is the
    // process the run is shown by, which CgroupChanged may replace when the server daemonizes.
    run.child = pid;
    run.childExit = -1;
    run.cgroup = std::move(cgroup);
    // The counter's value now is the base line; EndText blames the memory limit only if it has
    // risen since.
    run.memoryKillsAtStart = run.cgroup ? run.cgroup->MemoryLimitKills() : 0;
    return true;
}

// ---- stops ----------------------------------------------------------------------------------

void CSupervisor::Signal(CAgentRun& run, int signal)
{
    // Also a guard for the call below: a PID of 0 given to kill() means the agent's own process
    // group.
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

// Only a run that waits for its restart or has given up is changed. Neither has a process, so
// there is nothing to signal, and runs in other states are left alone.
void CSupervisor::CancelRestart(CAgentRun& run)
{
    if (run.state == RunState::RestartPending || run.state == RunState::GaveUp)
    {
        run.restartAt = Clock::time_point::max();
        run.state = RunState::Stopped;
        run.reason.clear();   // stopped on request now: the consoles stop alarming
        m_runs.MarkChanged(run.info.dwRunID);
    }
}

void CSupervisor::Quit(CAgentRun& run)
{
    if (run.pid == 0)
        return;
    // Tells Ended that this end was wanted: no restart, no reason text and no error in the log.
    run.operatorStopped = true;
    // Only the first request sets the deadline. With 60000 ms of grace, a quit at 0 and another at
    // 50000 still lead to the SIGKILL at 60000, so repeating it cannot put the kill off.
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
    m_runs.MarkChanged(run.info.dwRunID);
}

// Leaves the state as it is; the run becomes Stopped only when the end has been noticed and Ended
// runs.
void CSupervisor::Kill(CAgentRun& run)
{
    if (run.pid == 0)
        return;
    run.operatorStopped = true;
    Signal(run, SIGKILL);
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/SIGKILL sent", run.info.dwRunID, static_cast<int>(run.pid));
}

// Sets no kill deadline, so a server that ignores SIGTERM stays in Stopping. A deadline from an
// earlier Quit remains in force. Marking the runs as stopped by the operator keeps Ended from
// restarting them.
void CSupervisor::ShutDownAllForOrphanhood()
{
    for (auto& [id, run] : m_runs.All())
        if (run.pid != 0)
        {
            run.operatorStopped = true;
            run.state = RunState::Stopping;
            Signal(run, SIGTERM);   // no SIGKILL: castellan's absence never kills a server
            m_runs.MarkChanged(id);
        }
}

// ---- ends -----------------------------------------------------------------------------------

void CSupervisor::ReapChildren()
{
    // Several children can end behind a single SIGCHLD, so this goes on until waitpid has no more
    // ended ones.
    for (;;)
    {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        // The started process, or the one a cgroup's run is shown by (a daemon that came to this
        // agent when its parent ended).
        CAgentRun* run = m_runs.FindByChild(pid);
        if (run == nullptr)
        {
            run = m_runs.FindByPid(pid);
            // Without a cgroup, a run known only by its pid was taken over; its end is handled
            // through its pidfd in TakenOverEnded, which also closes that descriptor.
            if (run != nullptr && !run->cgroup)
                run = nullptr;
        }
        if (run == nullptr)
        {
            ZIR_LOG(DefaultLog, LOG_DET, "PID:%d/a process this agent did not start ended (%s); reaped",
                    static_cast<int>(pid), Describe(status).c_str());
            continue;
        }
        // Tells CgroupChanged that the started process has been reaped and its status need not be
        // waited for.
        if (run->child == pid)
            run->child = 0;
        if (!run->cgroup)
        {
            Ended(*run, status);
            continue;
        }
        // In a cgroup the end of one process is not yet the end of the run. The status is kept
        // until the cgroup is empty, and a process reaped later replaces it.
        run->childExit = status;
        CgroupChanged(*run);
    }
}

// Reads the exec's outcome without waiting. No data yet gives false and leaves the pipe open for
// the next poll; end of file means the exec worked; a whole int is the child's error. It only
// records that error, and Ended acts on it when the child is reaped.
bool CSupervisor::CheckExec(CAgentRun& run)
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

// The end of a child that never became the server. It goes to StartFailed, not through the restart
// logic, since the same exec would most likely fail again.
void CSupervisor::ExecFailed(CAgentRun& run)
{
    const std::uint32_t id = run.info.dwRunID;
    run.pid = 0;
    run.state = RunState::StartFailed;
    run.lastError = run.execError;
    run.execError = 0;
    run.channel = 0;
    run.killAt = Clock::time_point::max();
    // RunChild sends a failed cgroup join as a negative number: -13 becomes errno 13 with the
    // cgroup text, while a plain 2 is a failure at the directory, the output or the exec.
    if (run.lastError < 0)
    {
        run.lastError = -run.lastError;
        run.reason = "cannot join its cgroup: " + std::string(std::strerror(run.lastError));
    }
    else
        run.reason = "exec failed: " + std::string(std::strerror(run.lastError));
    RemoveCgroup(run);
    ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/start failed: %s", id, run.reason.c_str());
    m_runs.MarkChanged(id);
    // Comes last because erasing destroys the record that run refers to.
    if (!run.listed)
        m_runs.All().erase(id);
}

std::string CSupervisor::EndText(CAgentRun& run, int waitStatus, Clock::time_point now) const
{
    const std::uint32_t id = run.info.dwRunID;
    // The kernel's kill for the memory limit is what the operator must read, not just "signal 9".
    const bool memoryLimitKill = run.cgroup && run.cgroup->MemoryLimitKills() > run.memoryKillsAtStart;
    // A server that ends soon after its start most often said why on its output: the reason
    // names the file.
    const bool atStart = !run.operatorStopped && waitStatus != -1 && now - run.startedAt < StartWindow;
    // The first match wins: the memory limit, then an end soon after the start, then the plain
    // description. A limit of 536870912 bytes reads as 512 MiB.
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
    return endText;
}

// Every noticed end comes here, with the wait status or -1 where there is none. The order matters:
// the exec's outcome is read first, the old PID is used for the leftover processes, and only then
// are the fields cleared and the next state chosen. For a run that is no longer listed the record
// is erased, so a caller must not touch run afterwards.
void CSupervisor::Ended(CAgentRun& run, int waitStatus)
{
    const std::uint32_t id = run.info.dwRunID;
    const Clock::time_point now = Now();
    (void)CheckExec(run);   // the child is gone: the pipe holds its errno or is closed
    // The child's exit status of 127 is only RunChild's own, so the recorded error is reported
    // instead.
    if (run.execError != 0)
    {
        ExecFailed(run);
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
    // Has to run before RemoveCgroup, because it reads the cgroup's count of memory kills.
    const std::string endText = EndText(run, waitStatus, now);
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
    m_runs.MarkChanged(id);
    // Four things rule out a restart: the stop was asked for, the run info is gone, restarts are
    // switched off as a whole, or the settings do not name this RunID.
    if (run.operatorStopped || !run.listed || m_noRestarts || !m_settings.RestartsRunID(id))
    {
        run.state = RunState::Stopped;
        run.reason = run.operatorStopped ? "" : endText;
        if (!run.listed)
            m_runs.All().erase(id);
        return;
    }
    ScheduleRestart(run, endText, now);
}

// Chooses between another start and giving up. The count covers ends in a row: a process that
// lasted at least restartStableMs sets it back to 0, so a server that fails now and then does not
// use up its limit.
void CSupervisor::ScheduleRestart(CAgentRun& run, const std::string& endText, Clock::time_point now)
{
    const std::uint32_t id = run.info.dwRunID;
    if (now - run.startedAt >= std::chrono::milliseconds(m_settings.restartStableMs))
        run.restarts = 0;
    // Compared before counting: a limit of 2 allows two restarts and gives up at the third end,
    // and a limit of 0 gives up at the first.
    if (static_cast<int>(run.restarts) >= m_settings.restartLimit)
    {
        run.state = RunState::GaveUp;
        run.reason = "gave up after " + std::to_string(run.restarts) + " restarts";
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/%s in a row; not restarted until an operator starts it", id,
                run.reason.c_str());
        return;
    }
    // Doubles with each restart: 200 ms gives 200, 400, 800 and so on up to the maximum. The shift
    // stops at 20 so that a long row of restarts cannot push the value out of its 64 bits.
    const long long delay = std::min<long long>(static_cast<long long>(m_settings.restartBackoffMs) << std::min(run.restarts, 20u),
                                                m_settings.restartBackoffMaxMs);
    run.state = RunState::RestartPending;
    run.restartAt = now + std::chrono::milliseconds(delay);
    ++run.restarts;
    run.reason = endText;
    ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/restart %u of at most %d in %lld ms", id, run.restarts,
            m_settings.restartLimit, delay);
}

// Makes the short reason for an early end, such as "exit 1 at start; see" and the output file.
std::string CSupervisor::StartEndText(int waitStatus, std::uint32_t runID)
{
    const std::string how = WIFEXITED(waitStatus)   ? "exit " + std::to_string(WEXITSTATUS(waitStatus))
                            : WIFSIGNALED(waitStatus) ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                                      : "ended";
    const std::string file = "RunID-" + std::to_string(runID) + ".log";
    std::string text = how + " at start; see " + ProgramBaseName() + "/" + file;
    // The reason goes into a field of fixed size that also needs its terminating zero, so a text
    // as long as the field is already too long. The directory is then dropped, which keeps the
    // file name whole.
    if (text.size() >= sizeof(AgentStatusRest::reason))
        text = how + " at start; see " + file;
    return text;
}

// The process is not this agent's child, so there is no wait status to fetch and -1 is passed. The
// descriptor is closed first because Ended may erase the run.
void CSupervisor::TakenOverEnded(CAgentRun& run)
{
    close(run.exitWatch);
    run.exitWatch = -1;
    Ended(run, -1);
}

// Called both when a child was reaped and when the cgroup reports a change, and the two can come
// in either order. The run ends only when the cgroup is empty and the started process has been
// reaped; whichever call sees both true ends it. The check for a pid of 0 makes a late notice
// harmless.
void CSupervisor::CgroupChanged(CAgentRun& run)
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
    // If the list is empty although the cgroup was just populated, the processes ended in between;
    // nothing is changed and the next notice settles it.
    if (!left.empty() && std::find(left.begin(), left.end(), run.pid) == left.end())
    {
        ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/ended; %zu process(es) of the run go on in its cgroup, shown by "
                "PID %d", run.info.dwRunID, static_cast<int>(run.pid), left.size(), static_cast<int>(left.front()));
        run.pid = left.front();
        m_runs.MarkChanged(run.info.dwRunID);
    }
}

// A cgroup that cannot be removed is logged and let go of all the same, so the end of the run is
// not held up.
void CSupervisor::RemoveCgroup(CAgentRun& run)
{
    if (!run.cgroup)
        return;
    std::string error;
    if (!run.cgroup->Remove(&error))
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/%s", run.info.dwRunID, error.c_str());
    run.cgroup.reset();
}

// The caller polls these together with its own descriptors. A cgroup's events file announces a
// change with POLLPRI. The closing of the exec pipe comes as POLLHUP, which poll reports without
// being asked.
void CSupervisor::AddPollFds(std::vector<pollfd>& fds) const
{
    for (const auto& [id, run] : m_runs.All())
    {
        if (run.execPipe >= 0)
            fds.push_back({run.execPipe, POLLIN, 0});
        if (run.exitWatch >= 0)
            fds.push_back({run.exitWatch, POLLIN, 0});
        if (run.cgroup && run.cgroup->EventsFd() >= 0)
            fds.push_back({run.cgroup->EventsFd(), POLLPRI, 0});
    }
}

void CSupervisor::HandlePoll(const std::vector<pollfd>& fds)
{
    for (const pollfd& p : fds)
    {
        if (p.revents == 0)
            continue;
        // The run is found by comparing descriptors. CheckExec never erases a run, so the loop may
        // go on after it; the other two can end in Ended, which may erase the entry the loop
        // stands on.
        for (auto& [id, run] : m_runs.All())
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
}

// ---- take-overs -----------------------------------------------------------------------------

void CSupervisor::TakeOverByCgroup()
{
    if (!m_cgroups.IsOpen())
        return;
    for (auto& [id, run] : m_runs.All())
    {
        if (!run.listed || run.pid != 0)
            continue;
        std::unique_ptr<CServerCgroup> cgroup = m_cgroups.FindPopulated(id);
        const std::vector<pid_t> pids = cgroup ? cgroup->Processes() : std::vector<pid_t>();
        if (pids.empty())
            continue;
        run.cgroup = std::move(cgroup);
        run.pid = pids.front();
        // Not this agent's child: no SIGCHLD will come, so the emptying of the cgroup alone ends
        // the run, with -1 as its status.
        run.child = 0;
        run.childExit = -1;
        run.memoryKillsAtStart = run.cgroup->MemoryLimitKills();
        ForgetFigures(run);
        run.state = RunState::Running;
        // The time of the take-over, not of the real start; restartStableMs is counted from here.
        run.startedAt = Now();
        run.lastSignTick = ZirTime::GetTickCount();
        run.operatorStopped = false;
        run.killAt = Clock::time_point::max();
        run.restartAt = Clock::time_point::max();
        run.lastError = 0;
        run.reason.clear();
        m_runs.MarkChanged(id);
        ZIR_LOG(DefaultLog, LOG_SER, "RunID:%u/PID:%d/taken over by its cgroup %s (%zu process(es)): started by an "
                "earlier agent of this machine and still running", id, static_cast<int>(run.pid),
                run.cgroup->Path().c_str(), pids.size());
    }
}

// Recognizes a server left by an earlier agent from its executable and arguments, for agents
// without cgroups or servers outside them. It returns null unless exactly one listed run without a
// process fits and the end can be watched.
CAgentRun* CSupervisor::TakeOver(pid_t pid)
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
    // The kernel separates the arguments with zero bytes: "sh", "-c" and "x" come as three pieces.
    // Empty arguments are kept, and a last piece without a zero ends with the text.
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty())
        return nullptr;
    // The first argument is the program's name, already compared through the executable; the run
    // info's option holds only the rest.
    arguments.erase(arguments.begin());
    CAgentRun* match = nullptr;
    for (auto& [id, run] : m_runs.All())
    {
        if (!run.listed || run.pid != 0)
            continue;
        std::string path = FieldText(run.info.szPath, RunInfo::PathSize);
        if (!path.empty() && path[0] != '/')
            path = m_workDir + "/" + path;
        std::vector<std::string> words;
        // The link in /proc is fully resolved, so the run path has to be resolved too. A script
        // does not match here, because its process's executable is the interpreter.
        if (std::filesystem::canonical(path, ec) != program || ec ||
            !BailiffArgs::Split(FieldText(run.info.szOption, RunInfo::PathSize), words) || words != arguments)
            continue;
        if (match != nullptr)
            return nullptr;   // two run infos run the same: which one it is cannot be told
        match = &run;
    }
    if (match == nullptr)
        return nullptr;
    // No SIGCHLD comes for a process that is not a child; a pidfd becomes readable when it ends,
    // which HandlePoll turns into TakenOverEnded.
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
    match->reason.clear();
    m_runs.MarkChanged(match->info.dwRunID);
    ZIR_LOG(DefaultLog, LOG_SER, "RunID:%u/PID:%d/taken over: started by an earlier agent of this machine and still "
            "running", match->info.dwRunID, static_cast<int>(pid));
    return match;
}

// ---- the servers' reports on the agent channel: whose they are ------------------------------

CAgentRun* CSupervisor::RunOfReporter(pid_t peerPid)
{
    // The process itself, or one in its session: a run path may be a wrapper that starts the
    // server as its own child (every child of the agent leads a session of its own).
    CAgentRun* run = m_runs.FindByPid(peerPid);
    // The ways go from exact to loose: the process itself, its cgroup, its session leader, and
    // last a take-over, the only one that changes a run.
    if (run == nullptr && m_cgroups.IsOpen())
    {
        // Any process of a run's cgroup (a daemonized server reports with its own PID).
        if (const std::optional<std::uint32_t> id = m_cgroups.RunIDOf(peerPid))
        {
            auto it = m_runs.All().find(*id);
            if (it != m_runs.All().end() && it->second.pid != 0)
                run = &it->second;
        }
    }
    if (run == nullptr)
        run = m_runs.FindByPid(getsid(peerPid));
    if (run == nullptr)
        run = TakeOver(peerPid);
    return run;
}

void CSupervisor::OnReport(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length)
{
    m_reports.OnBlock(connection, peerPid, data, length);
}

void CSupervisor::OnChannelClosed(std::uint64_t connection)
{
    m_reports.OnClosed(connection);
}

// ---- timers ---------------------------------------------------------------------------------

Clock::time_point CSupervisor::NextDeadline() const
{
    // Deadlines that are not set hold the largest time point and so drop out of the minimum by
    // themselves.
    Clock::time_point next = m_nextSample;
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    const Clock::time_point now = Now();
    for (const auto& [id, run] : m_runs.All())
        next = std::min({next, run.killAt, run.restartAt, m_reports.SilenceDeadline(run, now, nowTick)});
    return next;
}

// Acts on what NextDeadline announced. Late calls do no harm, since each deadline is compared with
// "at or after".
void CSupervisor::OnTimers(Clock::time_point now)
{
    const std::uint32_t nowTick = ZirTime::GetTickCount();
    for (auto& [id, run] : m_runs.All())
    {
        if (run.pid != 0 && now >= run.killAt)
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/still running %d ms after SIGTERM; SIGKILL sent", id,
                    static_cast<int>(run.pid), m_settings.quitGraceMs);
            // Cleared so that the SIGKILL is sent and logged once, not on each pass until the
            // process is reaped.
            run.killAt = Clock::time_point::max();
            Signal(run, SIGKILL);
        }
        if (run.pid == 0 && run.state == RunState::RestartPending && now >= run.restartAt && !m_noRestarts)
            (void)Launch(run);
        m_reports.CheckSilence(id, run, nowTick);
    }
    if (m_settings.sampleIntervalMs > 0 && now >= m_nextSample)
    {
        // Counted from now, not from the missed deadline, so a delayed loop does not take several
        // samples in quick succession.
        m_nextSample = now + std::chrono::milliseconds(m_settings.sampleIntervalMs);
        Sample(now);
    }
}

// The first sample comes one interval from now; an interval of 0 switches sampling off by a
// deadline that is never reached.
void CSupervisor::ScheduleSampling(Clock::time_point now)
{
    m_nextSample = m_settings.sampleIntervalMs > 0 ? now + std::chrono::milliseconds(m_settings.sampleIntervalMs)
                                                   : Clock::time_point::max();
}

// Looks only at runs with a process. A failed rotation is logged and the others are still tried.
void CSupervisor::RotateOutputs()
{
    for (const auto& [id, run] : m_runs.All())
    {
        if (run.pid == 0)
            continue;
        std::string error;
        if (!COutputLog(OutputPath(id), m_settings.outputMaxBytes, m_settings.outputKeep).RotateIfFull(&error))
            ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/output not rotated: %s", id, error.c_str());
    }
}

// Without this the next sample would subtract the CPU time of the previous process from that of
// the new one.
void CSupervisor::ForgetFigures(CAgentRun& run)
{
    run.sampled = false;
    run.figures = CRunFigures{};
    run.cpuPermille = AgentStatusRest::NoCpuFigure;
}

// The process groups are collected first so that one reading serves all runs without a cgroup;
// runs with one read their own. A run whose figures cannot be read keeps its last ones.
void CSupervisor::Sample(Clock::time_point now)
{
    std::set<pid_t> groups;
    for (const auto& [id, run] : m_runs.All())
        if (run.pid != 0 && !run.cgroup)
            groups.insert(run.pid);
    const std::map<pid_t, CRunFigures> byGroup = ReadProcessGroupFigures(groups);
    for (auto& [id, run] : m_runs.All())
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
        run.cpuPermille = AgentStatusRest::NoCpuFigure;
        // Microseconds per millisecond are thousandths of one core: 500000 over 1000 ms gives 500,
        // half a core, and two busy cores give 2000. A total lower than the last one yields no
        // figure, as the unsigned difference would wrap. The cap keeps the result within 16 bits.
        if (run.sampled && elapsedMs > 0 && figures.cpuMicroseconds >= run.figures.cpuMicroseconds)
            run.cpuPermille = static_cast<std::uint16_t>(std::min<std::uint64_t>(
                (figures.cpuMicroseconds - run.figures.cpuMicroseconds) / static_cast<std::uint64_t>(elapsedMs), 0xFFFE));
        run.figures = figures;
        run.sampled = true;
        run.sampledAt = now;
    }
}
