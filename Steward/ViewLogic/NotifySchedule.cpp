/*
 * Picks the game servers a notice goes to and turns the notice into timed jobs. BuildNotifyTargets
 * resolves RunIDs through the bind table and filters them by mode. ScheduleNotify puts one job per
 * sendable line into the job list for each repetition, then a finish job that reports the end and
 * calls back. Nothing is sent during scheduling; the jobs call the INotifySender when the list
 * runs them.
 */
#include "Steward/ViewLogic/NotifySchedule.h"

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/ViewLogic/StatusRules.h"

#include <memory>

namespace StewardView
{
namespace
{
// Owns copies of the targets and the text because it runs after ScheduleNotify has returned. The
// sender is held by reference and must outlive the job.
class CNotifyJob : public CTimedJob
{
public:
    CNotifyJob(std::vector<std::uint32_t> targets, std::string text, INotifySender& sender)
        : m_targets(std::move(targets)), m_text(std::move(text)), m_sender(sender)
    {
    }
    void Run() override { m_sender.SendNotify(m_targets, m_text); }

private:
    std::vector<std::uint32_t> m_targets;
    std::string m_text;
    INotifySender& m_sender;
};

class CFinishJob : public CTimedJob
{
public:
    CFinishJob(INotifySender& sender, std::function<void()> finished) : m_sender(sender), m_finished(std::move(finished)) {}
    void Run() override
    {
        m_sender.Report("Notify finished~", REPORT_KIND_WARNING);
        // Calling an empty std::function throws, so a missing callback is skipped.
        if (m_finished)
            m_finished();
    }

private:
    static constexpr int REPORT_KIND_WARNING = 1;
    INotifySender& m_sender;
    std::function<void()> m_finished;
};

bool IsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string NameOf(const CServerGroupTable& table, int which, std::uint32_t key)
{
    const char* name = table.GetName(which, key);
    return name ? name : "";
}

NotifyTarget TargetOf(std::uint32_t serverID, std::uint32_t runID, const CServerGroupTable& table)
{
    return NotifyTarget{NameOf(table, CServerGroupTable::SERVER_GROUP_TABLE, ServerID::GetGroup(serverID)),
                        NameOf(table, CServerGroupTable::ZONE_TABLE, ServerID::GetZone(serverID)),
                        ServerID::ToText(serverID).c_str(), runID};
}

// start is the running offset in seconds from now. It moves on by the delay for a blank line or an
// accepted job, not for an overlong or refused one. With delay 5, the lines "a", blank, "b" put
// "b" at second 10.
void ScheduleRepetition(const NotifyForm& form, const std::vector<std::uint32_t>& targets, long long start,
                        CTimedJobList& jobs, INotifySender& sender)
{
    if (targets.empty())
        return;
    for (const std::string& full : form.lines)
    {
        if (full.empty())
        {
            start += form.delay;
            continue;
        }
        // The cut alone does not make a line fit, since the prefix adds 7 characters: a line of
        // 122 gives exactly 129 and goes out, one of 123 is dropped below. That check comes before
        // the blank test, so an overlong line of spaces takes no time.
        const std::string line = full.substr(0, NotifyTextMax);
        const std::string text = "notify " + line;
        if (text.size() > NotifyTextMax)
            continue; // too long to send; takes no time either
        if (IsBlank(line))
        {
            start += form.delay;
            continue;
        }
        std::unique_ptr<CTimedJob> job = std::make_unique<CNotifyJob>(targets, text, sender);
        if (jobs.AddJob(job, start))
            start += form.delay;
        else
            sender.Report("Add notify message failed : Can't send notify.", 0);
    }
}
} // namespace

// Mode 2 looks up the RunID of serverID directly and does not consult runIDs. The other modes walk
// runIDs and keep their order; any value but 1 and 2 behaves like mode 0.
std::vector<NotifyTarget> BuildNotifyTargets(int mode, std::uint32_t serverID, const std::vector<std::uint32_t>& runIDs,
                                             const CBindServerID& bind, const CServerGroupTable& table)
{
    std::vector<NotifyTarget> out;
    if (mode == 2)
    {
        std::uint32_t runID = 0;
        if (bind.GetRunID(serverID, runID))
            out.push_back(TargetOf(serverID, runID, table));
        return out;
    }
    for (std::uint32_t runID : runIDs)
    {
        std::uint32_t bound = 0;
        // A RunID without a bind entry is passed over, as is a server of another type.
        if (!bind.GetServerID(runID, bound) || ServerID::GetType(bound) != GAME_SERVER)
            continue;
        if (mode == 1 && ServerID::GetGroup(bound) != ServerID::GetGroup(serverID))
            continue;
        out.push_back(TargetOf(bound, runID, table));
    }
    return out;
}

long long ScheduleNotify(const NotifyForm& form, const std::vector<std::uint32_t>& targets, CTimedJobList& jobs,
                         INotifySender& sender, std::function<void()> finished)
{
    // Counts all lines, including those that will be dropped as too long, so the spacing of
    // repetitions does not depend on the contents: 2 lines x 6 s + 2 min gives 132.
    const long long period = static_cast<long long>(form.lines.size()) * form.delay + form.interval * 60;
    if (period * form.times + 1 > CTimedJobList::MaxDelaySeconds)
    {
        // Later lines would wrap the clock and go out at once; send none rather than some.
        sender.Report(NotifyTooLongText, 0);
        finished();
        return period;
    }
    for (int i = 0; i < form.times; ++i)
        ScheduleRepetition(form, targets, i * period, jobs, sender);
    std::unique_ptr<CTimedJob> finish = std::make_unique<CFinishJob>(sender, std::move(finished));
    // The extra second puts the finish after the last period: 132 x 2 + 1 = 265.
    if (!jobs.AddJob(finish, period * form.times + 1))
    {
        // Without its finish job the dialog would never take another notice.
        sender.Report("Add notify message failed : Can't send notify.", 0);
        // A refused job stays with the caller, so finish still points to it here.
        finish->Run();
    }
    return period;
}
} // namespace StewardView
