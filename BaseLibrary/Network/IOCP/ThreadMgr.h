#pragma once
// Owns up to 63 thread objects of one engine (its workers) and runs each on its own system
// thread. Any thread may register; StopAll runs on the thread that shuts the engine down.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

class CThread;

class CThreadMgr
{
public:
    static constexpr std::size_t MaxThreads = 63;

    CThreadMgr() = default;
    ~CThreadMgr();   // StopAll()
    CThreadMgr(const CThreadMgr&) = delete;
    CThreadMgr& operator=(const CThreadMgr&) = delete;

    // Takes ownership of `thread` and starts it. False (the thread object is deleted) for a
    // null thread, when 63 are registered, while stopping, or when the system refuses.
    [[nodiscard]] bool RegisterAndRun(std::unique_ptr<CThread> thread);

    // Stops every thread, waits without limit until each has ended, deletes them.
    void StopAll();

    std::size_t GetCount() const;

private:
    mutable std::mutex m_lock;   // guards the fields below
    std::array<std::unique_ptr<CThread>, MaxThreads> m_threads;
    std::size_t m_count = 0;
    bool m_stopping = false;
};
