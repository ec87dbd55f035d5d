#include "BaseLibrary/Network/IOCP/ThreadMgr.h"

#include "BaseLibrary/Thread/Thread.h"

CThreadMgr::~CThreadMgr()
{
    StopAll();
}

bool CThreadMgr::RegisterAndRun(CThread* thread)
{
    if (thread == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_count >= MaxThreads || m_stopping || !thread->Start())
    {
        delete thread;
        return false;
    }
    m_threads[m_count++] = thread;
    return true;
}

void CThreadMgr::StopAll()
{
    std::array<CThread*, MaxThreads> threads;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        threads = m_threads;
        count = m_count;
    }
    for (std::size_t i = 0; i < count; ++i)
        threads[i]->Stop();
    for (std::size_t i = 0; i < count; ++i)
    {
        (void)threads[i]->WaitFor(CThread::Infinite);
        delete threads[i];
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_threads = {};
    m_count = 0;
    m_stopping = false;
}

std::size_t CThreadMgr::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}
