#pragma once
// Turns SIGINT and SIGTERM into an ordinary call on a thread of its own, so that a server shuts
// down in order when its terminal is interrupted or its service manager stops it. The first
// signal calls the handler; the signals then get their default action back, so a second one ends
// a server whose shutdown hangs. SIGHUP (a reload, as service managers and log rotation send it)
// calls the handler every time and keeps its handling. One object at a time per process; main
// thread only.

#include <functional>
#include <thread>

class CQuitSignal
{
public:
    // Called on the object's thread with the signal number.
    using Handler = std::function<void(int signal)>;

    CQuitSignal() = default;
    // Uninstalls (restores the previous actions) and ends the thread.
    ~CQuitSignal();
    CQuitSignal(const CQuitSignal&) = delete;
    CQuitSignal& operator=(const CQuitSignal&) = delete;

    // False when already installed elsewhere in the process or the system refuses.
    [[nodiscard]] bool Install(Handler handler);
    void Uninstall();
    bool IsInstalled() const { return m_installed; }

private:
    void Loop();

    Handler m_handler;
    std::thread m_thread;
    bool m_installed = false;
};
