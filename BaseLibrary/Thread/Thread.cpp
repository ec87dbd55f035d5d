#include "BaseLibrary/Thread/Thread.h"

#include <chrono>
#include <system_error>

CThread::~CThread()
{
    // A thread that ended is joined; one that never started has nothing to join. A running
    // thread is the owner's error (see the header): detach rather than terminate the process.
    std::lock_guard<std::mutex> join(m_joinLock);
    if (m_thread.joinable())
    {
        if (HasEnded())
            m_thread.join();
        else
            m_thread.detach();
    }
}

bool CThread::Start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started)
        return false;
    try
    {
        m_thread = std::thread(&CThread::Body, this);
    }
    catch (const std::system_error&)
    {
        return false;
    }
    m_started = true;
    return true;
}

void CThread::Body()
{
    unsigned code = Run();
    std::lock_guard<std::mutex> guard(m_lock);
    m_exitCode = code;
    m_ended = true;
    m_endedSignal.notify_all();
}

bool CThread::WaitFor(std::uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_started)
        return true;
    if (timeoutMs == Infinite)
        m_endedSignal.wait(guard, [this] { return m_ended; });
    else
        m_endedSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
    if (!m_ended)
        return false;
    guard.unlock();
    // Several threads may wait for one thread; only one of them may join it.
    std::lock_guard<std::mutex> join(m_joinLock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    return true;
}

bool CThread::IsStarted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

bool CThread::HasEnded() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ended;
}

unsigned CThread::ExitCode() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_exitCode;
}
