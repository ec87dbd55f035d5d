#pragma once
// Runs a real server program of the suite as a child process for end-to-end tests: in a given
// working directory, with its standard input on a pipe (the terminal console) and its standard
// output and error collected by a reader thread. Stopping sends SIGTERM, waits a bounded time,
// and kills what is still running, so a test can never leave a server behind. A program that has
// been collected (or that another waiter collected) is never signalled again: its process ID may
// have been given to another process.
// One test thread drives an object; the collected output may be read from any thread.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace ZirTest
{
class CServerProcess
{
public:
    CServerProcess() = default;
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // Starts binary with args in workDir; extraEnv entries ("NAME=value") are added to (or replace
    // names in) the environment, and a bare "NAME" removes that name. False when the program
    // cannot be started at all, or when the previous one has not ended yet.
    [[nodiscard]] bool Start(const std::string& binary, const std::vector<std::string>& args,
                             const std::filesystem::path& workDir,
                             const std::vector<std::string>& extraEnv = {});

    // Writes one line (a newline is appended) to the program's standard input.
    bool WriteLine(const std::string& line);
    // Closes the program's standard input (end of input).
    void CloseInput();

    // Waits until the collected output contains text (searching from byte `from`); true when it
    // does within timeoutMs. The position after the match is stored in *matchEnd when given.
    bool WaitForOutput(const std::string& text, int timeoutMs, std::size_t from = 0,
                       std::size_t* matchEnd = nullptr) const;
    std::string Output() const;

    // Waits at most timeoutMs for the process to end by itself; true when it has (the status is
    // then available through ExitStatus()).
    bool WaitExit(int timeoutMs);
    // SIGTERM (or the given signal), then WaitExit(timeoutMs); kills with SIGKILL if it is still
    // running. Returns true when it ended within timeoutMs without SIGKILL.
    bool Stop(int signal = 15, int timeoutMs = 10000);

    bool IsRunning();
    // The process ID of the last program started (it may belong to another process once the
    // program has been collected).
    pid_t Pid() const { return m_pid; }
    // Raw wait status of the ended process (-1 while running or never started).
    int ExitStatus() const { return m_status; }
    // Exit code when the program exited normally, -1 otherwise.
    int ExitCode() const;

private:
    void ReadLoop(int fd);

    pid_t m_pid = -1;
    // Started and not yet collected: only then may m_pid be signalled.
    bool m_owned = false;
    int m_status = -1;
    int m_stdin = -1;
    std::thread m_reader;

    mutable std::mutex m_lock; // guards m_output
    mutable std::condition_variable m_grew;
    std::string m_output;
};

// The text of every log file the program wrote under dir (recursively, *.log), concatenated in
// name order: tests read the server's log lines after a "flush" or after it ended.
std::string ReadLogs(const std::filesystem::path& dir);
// Waits until ReadLogs(dir) contains text (re-reading every 50 ms); true when found in time.
bool WaitForLog(const std::filesystem::path& dir, const std::string& text, int timeoutMs);
// Number of non-overlapping occurrences of needle in haystack.
std::size_t CountOccurrences(const std::string& haystack, const std::string& needle);
// User and system CPU seconds process `pid` has used so far (from /proc); 0 when it cannot be read.
double CpuSeconds(pid_t pid);
} // namespace ZirTest
