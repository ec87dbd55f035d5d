/*
 * Holds commands between Add and ProcessAll; each one in the list is owned by it and leaves
 * through Destroy, run or not.
 */
#include "BaseLibrary/Pattern/CommandProcess.h"

CCommandProcess::CCommandProcess() = default;

CCommandProcess::~CCommandProcess()
{
    for (CCommand* command : m_waiting)
        command->Destroy();
}

void CCommandProcess::Add(CCommand* command)
{
    if (command == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiting.push_back(command);
}

void CCommandProcess::ProcessAll()
{
    std::vector<CCommand*> taken;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_waiting.empty())
            return;
        // Swapping empties m_waiting and lets the lock go before anything runs, so a running
        // command can call Add without deadlock.
        taken.swap(m_waiting);
    }
    for (CCommand* command : taken)
        command->DoProcess();
    for (CCommand* command : taken)
        command->Destroy();
}

std::size_t CCommandProcess::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting.size();
}
