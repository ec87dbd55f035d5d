#pragma once
// Notices to game servers: the target list of the notify dialog and the scheduling of a notice
// text as timed jobs, line after line with a delay, repeated at an interval. One thread (the UI
// thread).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Steward/ViewLogic/TimedJobList.h"

class CBindServerID;
class CServerGroupTable;

namespace StewardView
{
// Sends one notice text to the target RunIDs (when connected) and reports it; lives at least as
// long as the jobs that use it.
class INotifySender
{
public:
    virtual ~INotifySender() = default;
    virtual void SendNotify(const std::vector<std::uint32_t>& runIDs, const std::string& text) = 0;
    // An operation-report line of the schedule.
    virtual void Report(const std::string& text, int kind) = 0;
};

struct NotifyTarget
{
    std::string group;  // group name
    std::string zone;   // zone name
    std::string id;     // "0x%08X"
    std::uint32_t runID = 0;
};

// Mode 0: every game server; 1: the game servers of serverID's group; 2: that one server.
// runIDs: the RunIDs of the console's run infos, ascending.
std::vector<NotifyTarget> BuildNotifyTargets(int mode, std::uint32_t serverID, const std::vector<std::uint32_t>& runIDs,
                                             const CBindServerID& bind, const CServerGroupTable& table);

struct NotifyForm
{
    std::vector<std::string> lines; // one entry per line of the contents, blank ones included
    long long delay = 6;            // seconds per line
    long long interval = 2;         // minutes between repetitions
    int times = 1;                  // repetitions, 1 to 10
};

// The longest job text ("notify " and the line).
inline constexpr std::size_t NotifyTextMax = 129;
// Reported instead of scheduling anything when the whole notice would outlast the clock's reach.
inline constexpr const char* NotifyTooLongText =
    "Notify failed : the notice would take longer than 24 days; shorten the delay, the interval or the frequency.";

// Schedules every repetition of the form's lines for the targets, then the finish job (which
// calls finished) period x times + 1 seconds from now, period = lines x delay + interval x 60.
// Empty targets schedule no line, only the finish. A notice whose finish would lie beyond
// CTimedJobList::MaxDelaySeconds schedules nothing: it reports NotifyTooLongText and calls
// finished at once. Returns the period in seconds.
long long ScheduleNotify(const NotifyForm& form, const std::vector<std::uint32_t>& targets, CTimedJobList& jobs,
                         INotifySender& sender, std::function<void()> finished);
} // namespace StewardView
