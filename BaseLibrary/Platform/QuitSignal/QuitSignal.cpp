#include "BaseLibrary/Platform/QuitSignal/QuitSignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The write end is what the signal handler uses; plain ints so that the handler only makes an
// async-signal-safe write.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_inUse{false};
struct sigaction g_previousInt = {};
struct sigaction g_previousTerm = {};
struct sigaction g_previousHup = {};

void OnSignal(int signal)
{
    const int saved = errno;
    if (signal == SIGHUP)
    {
        const unsigned char code = static_cast<unsigned char>(signal);
        ssize_t n = write(g_pipe[1], &code, 1);
        (void)n;
        errno = saved;
        return;
    }
    // Both signals get their default action back, whichever came first, so that any second one
    // ends a server whose shutdown hangs.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
    const unsigned char code = static_cast<unsigned char>(signal);
    ssize_t n = write(g_pipe[1], &code, 1);
    (void)n;
    errno = saved;
}
} // namespace

CQuitSignal::~CQuitSignal()
{
    Uninstall();
}

bool CQuitSignal::Install(Handler handler)
{
    if (m_installed || g_inUse.exchange(true))
        return false;
    if (pipe2(g_pipe, O_CLOEXEC) != 0)
    {
        g_inUse = false;
        return false;
    }
    // A flood of signals while the thread is busy must not block the handler: what does not fit
    // into the pipe is dropped (the thread has plenty to handle already).
    (void)fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    m_handler = std::move(handler);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
    struct sigaction reload = action;
    reload.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &reload, &g_previousHup);
    m_thread = std::thread(&CQuitSignal::Loop, this);
    m_installed = true;
    return true;
}

void CQuitSignal::Uninstall()
{
    if (!m_installed)
        return;
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    sigaction(SIGHUP, &g_previousHup, nullptr);
    const unsigned char stop = 0;
    ssize_t n = write(g_pipe[1], &stop, 1);
    (void)n;
    m_thread.join();
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    m_installed = false;
    g_inUse = false;
}

void CQuitSignal::Loop()
{
    for (;;)
    {
        unsigned char code = 0;
        ssize_t n = read(g_pipe[0], &code, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || code == 0)
            return;
        if (m_handler)
            m_handler(code);
    }
}
