/*
 * Runs posted jobs one after another on a thread that Post starts on first use. Post, Loop,
 * WaitIdle and the destructor share the queue and two flags under m_lock. The destructor drops
 * jobs not yet started, wakes the loop and joins it.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/PortalSender.h"

#include <chrono>
#include <utility>

CPortalSender::~CPortalSender()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CPortalSender::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Loop(); });
    }
    m_wake.notify_one();
}

bool CPortalSender::WaitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_idle.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_jobs.empty() && !m_running; });
}

void CPortalSender::Loop()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;)
    {
        m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping)
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set before unlocking, otherwise WaitIdle could see an empty queue and report idle while
        // the job still runs. The lock is released so that Post does not wait for the job.
        m_running = true;
        guard.unlock();
        job();
        guard.lock();
        m_running = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}
