/*
 * Feeds one worker thread from a bounded queue. Add and Run change m_waiting and m_semaphore
 * together under m_lock, so the count matches the queue length.
 */
#include "BaseLibrary/Pattern/CommandQueueThread.h"

CCommandQueueThread::CCommandQueueThread(std::int32_t maximum)
    : m_maximum(maximum)
{
}

CCommandQueueThread::~CCommandQueueThread()
{
    // The wait has to precede the loop below, because Run uses the queue and the lock until it
    // returns.
    Stop();
    (void)WaitFor(Infinite);
    for (CCommand* command : m_waiting)
        command->Destroy();
}

bool CCommandQueueThread::IsValid() const
{
    return m_maximum > 0;
}

bool CCommandQueueThread::Add(CCommand* command)
{
    if (command == nullptr || !IsValid())
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With a maximum of 2, a third waiting command is refused; the one now running was already
        // taken off and does not count.
        if (m_stopped || m_semaphore >= m_maximum)
            return false;
        m_waiting.push_back(command);
        ++m_semaphore;
    }
    m_signal.notify_one();
    return true;
}

std::size_t CCommandQueueThread::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting.size();
}

unsigned CCommandQueueThread::Run()
{
    for (;;)
    {
        CCommand* command = nullptr;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_signal.wait(guard, [this] { return m_stopped || m_semaphore > 0; });
            // The stop signal wins over waiting commands, as the first of two signalled objects.
            if (m_stopped)
                return 0;
            --m_semaphore;
            if (!m_waiting.empty())
            {
                command = m_waiting.front();
                m_waiting.pop_front();
            }
        }
        if (command != nullptr)
        {
            // Runs without the lock, so Add and Stop do not block behind a long command.
            command->DoProcess();
            command->Destroy();
        }
    }
}

void CCommandQueueThread::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
    }
    m_signal.notify_all();
}
