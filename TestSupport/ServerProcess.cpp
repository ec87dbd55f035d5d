/*
 * Forks and execs a program with pipes in place of its standard streams, then follows it through
 * to its collection. Start() hands the read end of the output pipe to a thread running ReadLoop(),
 * which appends to m_output under m_lock and wakes WaitForOutput(). WaitExit() is the one place
 * that collects the process: Stop() and IsRunning() go through it, and m_owned turns false there,
 * which allows the next Start(). The free functions at the end poll log files, count text matches
 * and read CPU time from /proc.
 */
#include "TestSupport/ServerProcess.h"

#include "TestSupport/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ZirTest
{
CServerProcess::~CServerProcess()
{
    if (m_owned)
        Stop(SIGTERM, 10000);
    CloseInput();
    // Destroying a std::thread that is still joinable terminates the whole test program.
    if (m_reader.joinable())
        m_reader.join();
}

bool CServerProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                           const std::filesystem::path& workDir, const std::vector<std::string>& extraEnv)
{
    // One program per object: the previous one must have ended and been collected.
    if (m_owned)
        return false;
    CloseInput();
    if (m_reader.joinable())
        m_reader.join();
    int in[2];
    int out[2];
    // Close-on-exec leaves the program only the dup2 copies 0, 1 and 2, which do not inherit the
    // flag. Otherwise it would hold the write end of its own input and never see end of file
    // there.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }

    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> argvText;
    argvText.push_back(binary);
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers go into argvText's strings, so they are taken only once that vector has stopped
    // growing.
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
    {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // With A=0, B=2 and C=3 inherited and extraEnv {"A=1", "B"}, the loop keeps only C=3; the
        // copy below then adds A=1, and B is gone.
        bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                    [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
        if (!replaced)
            envText.push_back(entry);
    }
    // "NAME=value" sets a variable; a bare "NAME" only removes it.
    std::copy_if(extraEnv.begin(), extraEnv.end(), std::back_inserter(envText),
                 [](const std::string& x) { return x.find('=') != std::string::npos; });
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = workDir.string();

    pid_t pid = ::fork();
    if (pid < 0)
    {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The parent does not see a failure here: Start() still returns true, and the exit code
        // later tells 126 (directory) from 127 (exec).
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copy of out[1] is closed by now, so the reader gets end of file once the last
    // writer has gone.
    m_pid = pid;
    m_owned = true;
    m_status = -1;
    m_stdin = in[1];
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_output.clear();
    }
    int readFd = out[0];
    m_reader = std::thread([this, readFd] { ReadLoop(readFd); });
    return true;
}

void CServerProcess::ReadLoop(int fd)
{
    char buffer[4096];
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The lock is taken after read() returns, so a silent program does not block Output().
        std::lock_guard<std::mutex> guard(m_lock);
        m_output.append(buffer, static_cast<std::size_t>(n));
        m_grew.notify_all();
    }
    ::close(fd);
}

bool CServerProcess::WriteLine(const std::string& line)
{
    if (m_stdin < 0)
        return false;
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        // A pipe may accept only part of the text, so the loop continues from the first unwritten
        // byte.
        ssize_t n = ::write(m_stdin, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void CServerProcess::CloseInput()
{
    if (m_stdin >= 0)
    {
        ::close(m_stdin);
        // The -1 makes repeated calls harmless; the old number could by then name another open
        // file.
        m_stdin = -1;
    }
}

bool CServerProcess::WaitForOutput(const std::string& text, int timeoutMs, std::size_t from,
                                   std::size_t* matchEnd) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    std::size_t at = std::string::npos;
    // The search restarts at `from` on every wake-up, so text split over two reads is still found.
    // For output "ready\nready\n", the first search for "ready" stores 5 in *matchEnd; passing 5
    // as `from` finds the second one and stores 11.
    bool found = m_grew.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        at = from < m_output.size() ? m_output.find(text, from) : std::string::npos;
        return at != std::string::npos;
    });
    if (found && matchEnd)
        *matchEnd = at + text.size();
    return found;
}

std::string CServerProcess::Output() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_output;
}

bool CServerProcess::WaitExit(int timeoutMs)
{
    if (!m_owned)
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        // WNOHANG returns 0 while the process runs, so a timeout of 0 makes this a single poll.
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR))
        {
            // Collected (or collected by someone else, which leaves the status unknown): the
            // process ID may belong to another process from now on, so it is never signalled again.
            m_owned = false;
            if (r == m_pid)
                m_status = status;
            CloseInput();
            // After the join the reader has stopped, so Output() no longer changes once true is
            // returned.
            if (m_reader.joinable())
                m_reader.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool CServerProcess::Stop(int signal, int timeoutMs)
{
    // Only a process that is still ours (not yet collected) is signalled.
    if (!m_owned || WaitExit(0))
        return true;
    ::kill(m_pid, signal);
    if (WaitExit(timeoutMs))
        return true;
    if (m_owned)
        ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught; this wait collects the process, but the result stays false because
    // the signal alone was not enough.
    WaitExit(5000);
    return false;
}

bool CServerProcess::IsRunning()
{
    // Asking may collect the process, closing its input and setting m_status, hence no const.
    return m_owned && !WaitExit(0);
}

int CServerProcess::ExitCode() const
{
    // Death by a signal also gives -1; ExitStatus() tells it apart from an unknown status.
    return (m_status != -1 && WIFEXITED(m_status)) ? WEXITSTATUS(m_status) : -1;
}

std::string ReadLogs(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        if (it->is_regular_file() && it->path().extension() == ".log")
            files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting full paths makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files)
        all += ReadFile(f);
    return all;
}

bool WaitForLog(const std::filesystem::path& dir, const std::string& text, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The logs are read before the deadline is checked, so even a timeout of 0 looks once.
        if (ReadLogs(dir).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::size_t CountOccurrences(const std::string& haystack, const std::string& needle)
{
    // An empty needle matches everywhere without advancing, so the loop below would not end.
    if (needle.empty())
        return 0;
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold blanks), from the third on.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping ") " starts at the state letter, which is field 3. Fields 14 and 15 are clock
    // ticks: 250 and 50 at 100 ticks per second give 3.0.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i)
    {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
        {
            stime = std::atof(field.c_str());
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
} // namespace ZirTest
