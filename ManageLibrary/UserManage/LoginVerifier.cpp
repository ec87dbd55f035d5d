/*
 * Runs password checks on worker threads fed from one locked queue. Submit adds a job and wakes a
 * worker; WorkerLoop takes it out, runs it unlocked and marks it done, and the submitter sees the
 * result by polling the job it shares. Once the destructor sets m_stopping, no further job is
 * accepted or started.
 */
#include "ManageLibrary/UserManage/LoginVerifier.h"

#include <utility>

#include <sodium.h>

#include "ManageLibrary/UserManage/PasswordHash.h"

CLoginVerifier::Job::Job(std::string stored, const char* passwordField)
    : m_stored(std::move(stored)), m_password(CPasswordHash::FromField(passwordField))
{
}

CLoginVerifier::Job::~Job()
{
    // Run wipes the password itself; this covers jobs that were dropped without being run.
    sodium_memzero(m_password.data(), m_password.size());
    sodium_memzero(m_stored.data(), m_stored.size());
}

void CLoginVerifier::Job::Run()
{
    m_matches = CPasswordHash::Matches(m_stored, m_password.c_str());
    sodium_memzero(m_password.data(), m_password.size());
    // Must come last: the release store pairs with the acquire in IsDone, so a thread that sees
    // the job done also sees m_matches.
    m_done.store(true, std::memory_order_release);
}

CLoginVerifier& CLoginVerifier::GetInstance()
{
    static CLoginVerifier instance;
    return instance;
}

CLoginVerifier::CLoginVerifier(unsigned workers)
{
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i)
        m_workers.emplace_back([this] { WorkerLoop(); });
}

CLoginVerifier::~CLoginVerifier()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock so that a worker about to sleep cannot miss the change and leave join
        // waiting forever.
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

std::shared_ptr<CLoginVerifier::Job> CLoginVerifier::Submit(std::string stored, const char* passwordField)
{
    auto job = std::make_shared<Job>(std::move(stored), passwordField);
    Submit(job);
    return job;
}

void CLoginVerifier::Submit(const std::shared_ptr<Job>& job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping || !job)
            return; // never done: the program is ending
        m_queue.push_back(job);
    }
    m_wake.notify_one();
}

std::size_t CLoginVerifier::GetQueuedCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

void CLoginVerifier::WorkerLoop()
{
    for (;;)
    {
        // Declared outside the locked block so the slow check runs with the queue free for Submit
        // and the other worker threads.
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            // The worker takes over the queue's reference, so a use_count of 1 below means the
            // submitter has let go of the job.
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // A job whose console went away meanwhile is held by nobody else: skip the work.
        if (job.use_count() > 1)
            job->Run();
    }
}
