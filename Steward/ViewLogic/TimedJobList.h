#pragma once
// The console's list of timed jobs: jobs due a number of seconds from now on the suite's
// millisecond clock (ZirTime::GetTickCount, settable in tests), run from the main window's
// network tick. Due times survive the clock's wrap: a job is due once the clock has passed its
// due time by less than half the clock's range. One thread (the UI thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace StewardView
{
class CTimedJob
{
public:
    virtual ~CTimedJob() = default;
    virtual void Run() = 0;
};

class CTimedJobList
{
public:
    CTimedJobList() = default;
    CTimedJobList(const CTimedJobList&) = delete;
    CTimedJobList& operator=(const CTimedJobList&) = delete;

    // The longest delay the clock can tell from "due already": just under half its range.
    static constexpr long long MaxDelaySeconds = 0x7FFFFFFF / 1000;

    // Appends the job, due seconds from now, and takes it (job is then empty). False, leaving the
    // job with the caller, for no job, a negative delay or one beyond MaxDelaySeconds.
    [[nodiscard]] bool AddJob(std::unique_ptr<CTimedJob>& job, long long seconds);
    // Runs every job whose due time is earlier than now, in the order added, and drops each after
    // it ran. A job may add or cancel jobs while it runs.
    void RunDueJobs();
    // Drops every job without running it.
    void CancelJobs();

    std::size_t PendingCount() const { return m_jobs.size(); }

private:
    struct Entry
    {
        std::unique_ptr<CTimedJob> job;
        std::uint32_t due;
    };
    std::vector<Entry> m_jobs;
};
} // namespace StewardView
