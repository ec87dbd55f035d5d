#pragma once
// The thread that sends castellan's portal requests. Each request is a blocking connect and
// send to an outside service, bounded in time but still far too long for the process thread,
// which serves every console and agent. Jobs run one at a time in the order posted. One per
// castellan (its context); the thread starts with the first job and ends with the object (a job
// still running then is waited for: at most one connect time-out).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CPortalSender
{
public:
    CPortalSender() = default;
    ~CPortalSender();
    CPortalSender(const CPortalSender&) = delete;
    CPortalSender& operator=(const CPortalSender&) = delete;

    // Queues a job. Any thread.
    void Post(std::function<void()> job);
    // Waits until every job posted so far has run, at most `timeoutMs`. True when idle.
    bool WaitIdle(int timeoutMs);

private:
    void Loop();

    std::mutex m_lock;  // guards every field below
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;  // a job is running
    bool m_stopping = false;
    std::thread m_thread;
};
