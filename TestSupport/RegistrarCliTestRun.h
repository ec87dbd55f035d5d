#pragma once
// Test helper: runs the real build/bin/registrar as a child process in a directory, feeding its
// standard input from a pipe (not a terminal) and keeping standard output and error apart.
// Bounded: a run that does not end within 30 s is killed. One test thread at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestSupport/TempDir.h"

namespace RegistrarTest
{
inline std::string Binary()
{
    return std::string(ZIR_BINARY_DIR) + "/bin/registrar";
}

struct Result
{
    int status = -1;  // exit code, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs registrar with args in dir, standard input fed from `input` (a pipe, not a terminal).
inline Result RunRegistrar(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input = "")
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        std::vector<std::string> storage = args;
        std::vector<char*> argv;
        std::string name = Binary();
        argv.push_back(name.data());
        for (std::string& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        ::execv(name.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Result result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open > 0 && std::chrono::steady_clock::now() < deadline)
    {
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else
            {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
        {
            ::kill(pid, SIGKILL);
            ::close(f.fd);
        }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline int Lines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Every log file registrar left in its log directory below dir.
inline std::string Logs(const std::filesystem::path& dir)
{
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
        if (entry.path().extension() == ".log")
            text += ZirTest::ReadFile(entry.path());
    return text;
}

} // namespace RegistrarTest
