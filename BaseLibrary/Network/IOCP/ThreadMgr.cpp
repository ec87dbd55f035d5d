/*
 * Starts threads into a fixed array under m_lock and ends them in two passes, calling Stop on each
 * before the first wait, so that their endings overlap.
 */
#include "BaseLibrary/Network/IOCP/ThreadMgr.h"

#include "BaseLibrary/Thread/Thread.h"

CThreadMgr::~CThreadMgr()
{
    StopAll();
}

bool CThreadMgr::RegisterAndRun(std::unique_ptr<CThread> thread)
{
    if (!thread)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    // Tested left to right, so a full or stopping manager never starts the thread.
    if (m_count >= MaxThreads || m_stopping || !thread->Start())
        return false;
    m_threads[m_count++] = std::move(thread);
    return true;
}

void CThreadMgr::StopAll()
{
    // Moved out under the lock but waited for outside it, so a worker that calls GetCount while
    // ending cannot deadlock with the wait.
    std::array<std::unique_ptr<CThread>, MaxThreads> threads;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        count = m_count;
        for (std::size_t i = 0; i < count; ++i)
            threads[i] = std::move(m_threads[i]);
        m_count = 0;
    }
    for (std::size_t i = 0; i < count; ++i)
        threads[i]->Stop();
    for (std::size_t i = 0; i < count; ++i)
    {
        (void)threads[i]->WaitFor(CThread::Infinite);
        threads[i].reset();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = false;
}

std::size_t CThreadMgr::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}
