#include "Steward/ViewLogic/TimedJobList.h"

#include "BaseLibrary/Utility/Time/Clock.h"

namespace StewardView
{
bool CTimedJobList::AddJob(std::unique_ptr<CTimedJob>& job, long long seconds)
{
    if (!job || seconds < 0 || seconds > MaxDelaySeconds)
        return false;
    const std::uint32_t due = ZirTime::GetTickCount() + static_cast<std::uint32_t>(seconds * 1000);
    m_jobs.push_back(Entry{std::move(job), due});
    return true;
}

void CTimedJobList::RunDueJobs()
{
    const std::uint32_t now = ZirTime::GetTickCount();
    // Jobs added while this pass runs wait for the next one.
    std::size_t count = m_jobs.size();
    for (std::size_t i = 0; i < count && i < m_jobs.size();)
    {
        if (static_cast<std::int32_t>(now - m_jobs[i].due) > 0)
        {
            std::unique_ptr<CTimedJob> job = std::move(m_jobs[i].job);
            m_jobs.erase(m_jobs.begin() + static_cast<std::ptrdiff_t>(i));
            --count;
            job->Run();
        }
        else
            ++i;
    }
}

void CTimedJobList::CancelJobs()
{
    // Destroying a job may not touch the list, yet take the jobs out first all the same.
    std::vector<Entry> jobs;
    jobs.swap(m_jobs);
}
} // namespace StewardView
