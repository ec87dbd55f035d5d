#pragma once
// Password checks of logins, run away from the thread that serves every console: a check costs
// tens of milliseconds and megabytes (CPasswordHash), and a peer that sends many logins must not
// make everybody wait for them. A small fixed set of worker threads takes checks in the order
// they were handed in; the caller polls the returned job and applies the outcome itself, on its
// own thread. Process-wide (GetInstance); the workers end when the program does.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CLoginVerifier
{
public:
    // One password check. The stored form and the given password are copies (the password is
    // wiped once checked); IsDone and Matches may be read from any thread.
    class Job
    {
    public:
        Job(std::string stored, const char* passwordField);
        ~Job();
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        bool IsDone() const { return m_done.load(std::memory_order_acquire); }
        // Valid once IsDone.
        bool Matches() const { return m_matches; }

    private:
        friend class CLoginVerifier;
        void Run();

        std::string m_stored;
        std::string m_password;
        bool m_matches = false;
        std::atomic<bool> m_done{false};
    };

    static constexpr unsigned WorkerCount = 2;

    static CLoginVerifier& GetInstance();

    explicit CLoginVerifier(unsigned workers = WorkerCount);
    // Stops the workers after the check each is running; checks not started stay not done.
    ~CLoginVerifier();
    CLoginVerifier(const CLoginVerifier&) = delete;
    CLoginVerifier& operator=(const CLoginVerifier&) = delete;

    // Queues a check of `passwordField` (a 16-byte record field) against `stored`. Any thread.
    std::shared_ptr<Job> Submit(std::string stored, const char* passwordField);
    // Queues a job made earlier (a check that was to wait first). Any thread.
    void Submit(const std::shared_ptr<Job>& job);

    // Checks waiting for a worker. Any thread.
    std::size_t GetQueuedCount();

private:
    void WorkerLoop();

    std::mutex m_lock;   // guards the two fields below
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};
