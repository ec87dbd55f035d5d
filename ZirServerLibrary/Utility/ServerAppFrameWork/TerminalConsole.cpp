#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

CTerminalConsole::CTerminalConsole(int inputFd, std::FILE* output)
    : m_inputFd(inputFd), m_output(output)
{
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CTerminalConsole::~CTerminalConsole()
{
    Detach();
    if (m_stopFd >= 0)
        close(m_stopFd);
}

void CTerminalConsole::Detach()
{
    if (m_reader.joinable())
    {
        const std::uint64_t one = 1;
        ssize_t n = write(m_stopFd, &one, sizeof(one));
        (void)n;
        m_reader.join();
    }
    m_host = nullptr;
}

void CTerminalConsole::Attach(IServerConsoleHost* host)
{
    m_host = host;
    if (m_inputFd < 0 || m_stopFd < 0 || host == nullptr || m_reader.joinable())
    {
        m_inputEnded = true;
        return;
    }
    m_reader = std::thread(&CTerminalConsole::ReadLoop, this);
}

bool CTerminalConsole::AddTrayIcon(const CTrayIconRecord&)
{
    return true;   // no tray on a terminal: the console commands stand for its menu
}

bool CTerminalConsole::RemoveTrayIcon(int)
{
    return true;
}

bool CTerminalConsole::OpenWindow(const std::string& title)
{
    if (!title.empty())
        ShowOutput("=== " + title);
    return true;
}

void CTerminalConsole::ShowOutput(const std::string& line)
{
    if (m_output == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (m_outputClosed)
        return;
    // An output pipe whose reader has gone must not end the server: SIGPIPE is held back on this
    // thread for the write, and one the write raised is taken off again.
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

    // The stream's own lock keeps the line whole against other writers of the same stream.
    flockfile(m_output);
    std::fwrite(line.data(), 1, line.size(), m_output);
    std::fputc('\n', m_output);
    if (std::fflush(m_output) != 0)
    {
        if (errno == EPIPE)
            m_outputClosed = true;   // nobody will read again: stop writing
        std::clearerr(m_output);
    }
    funlockfile(m_output);

    if (!pendingBefore)
    {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) == SIGPIPE)
        {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void CTerminalConsole::ReadLoop()
{
    std::string pending;
    bool discarding = false;   // inside a line too long for any command
    char chunk[4096];
    for (;;)
    {
        pollfd watched[2] = {{m_stopFd, POLLIN, 0}, {m_inputFd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents != 0)
            return;
        if (watched[1].revents == 0)
            continue;
        // A server started in the background of an interactive shell would be stopped by the
        // terminal if it read now: wait until it is in the foreground.
        if (isatty(m_inputFd) && tcgetpgrp(m_inputFd) != getpgrp())
        {
            pollfd stop = {m_stopFd, POLLIN, 0};
            if (poll(&stop, 1, 500) > 0)
                return;
            continue;
        }
        const ssize_t n = read(m_inputFd, chunk, sizeof(chunk));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (discarding)
            {
                discarding = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            m_host->PostInputLine(line);
        }
        // A line without end that grows beyond any command is dropped rather than kept forever.
        if (pending.size() > 65536)
        {
            pending.clear();
            discarding = true;
        }
    }
    // End of input: a last line without line end still counts.
    if (!pending.empty() && !discarding)
        m_host->PostInputLine(pending);
    m_inputEnded = true;
}
