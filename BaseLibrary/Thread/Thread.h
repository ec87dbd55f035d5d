#pragma once
// Base of every thread object of the suite: a derived class supplies the body (Run) and a way
// to ask the body to return (Stop). The object owns its system thread; whoever starts it must
// keep the object alive until the thread has ended (WaitFor returned true).
// Start, WaitFor and the observers may be called from any thread except the object's own.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CThread
{
public:
    static constexpr std::uint32_t Infinite = 0xFFFFFFFFu;

    CThread() = default;
    // The thread must have ended (or never started): destroying a running thread object would
    // free what its body still uses.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The thread body; its value is the thread's exit code.
    virtual unsigned Run() = 0;
    // Asks Run() to return. Any thread.
    virtual void Stop() = 0;

    // Starts a system thread whose body calls Run(). False when already started or when the
    // system refuses a new thread.
    [[nodiscard]] bool Start();
    // Waits at most timeoutMs (Infinite: without limit) for Run() to return; true once it has.
    [[nodiscard]] bool WaitFor(std::uint32_t timeoutMs);

    bool IsStarted() const;
    bool HasEnded() const;
    unsigned ExitCode() const;

private:
    void Body();

    std::mutex m_joinLock;           // one joiner at a time, whoever waits (taken before m_lock)
    mutable std::mutex m_lock;       // guards the fields below
    std::condition_variable m_endedSignal;
    std::thread m_thread;
    bool m_started = false;
    bool m_ended = false;
    unsigned m_exitCode = 0;
};
