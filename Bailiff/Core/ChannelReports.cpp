/*
 * Turns blocks from server processes into signs of life and status of their runs. OnBlock checks a
 * block's form, then the PID it claims, then its run, and writes to the run only when all three
 * hold. CheckSilence and SilenceDeadline work from the tick OnBlock leaves in the run, so their
 * nowTick must come from the same tick count. OnClosed takes the connection out of the runs again.
 */
#include "Bailiff/Core/ChannelReports.h"

#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"
#include "BaseLibrary/Utility/Time/Clock.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

CChannelReports::CChannelReports(const CBailiffSettings& settings, CAgentRuns& runs, RunFinder findRun)
    : m_settings(settings), m_runs(runs), m_findRun(std::move(findRun))
{
}

void CChannelReports::OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length)
{
    std::uint32_t claimed = 0;
    // The length is compared first, so the two bytes are read only from a block of full size.
    const bool isReport = length == ZirProcessReport::Size && static_cast<std::uint8_t>(data[0]) == ZirProcessReport::StartByte &&
                          static_cast<std::uint8_t>(data[1]) == ZirProcessReport::Command;
    ZirAgentStatus::Status status;
    const bool isStatus = !isReport && ZirAgentStatus::Parse(data, length, status);
    if (isReport)
        std::memcpy(&claimed, data + ZirProcessReport::PidOffset, sizeof(claimed));
    else if (isStatus)
        claimed = status.processID;
    else
    {
        // The three refusals share one record per connection: after one is logged, a later one for
        // another reason is silent.
        if (FirstRefusal(connection))
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/block of %zu bytes on the agent channel is neither a process report "
                    "nor a status block; ignored", static_cast<int>(peerPid), length);
        return;
    }
    if (claimed != static_cast<std::uint32_t>(peerPid))
    {
        if (FirstRefusal(connection))
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/report claims PID %u; ignored", static_cast<int>(peerPid), claimed);
        return;
    }
    CAgentRun* run = m_findRun(peerPid);
    if (run == nullptr || !run->listed)
    {
        if (FirstRefusal(connection))
            ZIR_LOG(DefaultLog, LOG_ERR, "PID:%d/report from a process this agent did not start (%s); ignored",
                    static_cast<int>(peerPid),
                    isReport ? CLogText(data + ZirProcessReport::NameOffset, ZirProcessReport::NameSize).c_str()
                             : "status block");
        return;
    }
    const std::uint32_t id = run->info.dwRunID;
    if (run->channel != connection)
    {
        run->channel = connection;
        ZIR_LOG(DefaultLog, LOG_DET, "RunID:%u/PID:%d/reports on the agent channel", id, static_cast<int>(peerPid));
    }
    run->lastSignTick = ZirTime::GetTickCount();
    // Unblocks at once, without waiting for the next CheckSilence.
    if (run->blocked)
    {
        run->blocked = false;
        m_runs.MarkChanged(id);
    }
    if (!isStatus)
        return;
    // Compared before the new values are stored below; the first status block counts as a change
    // whatever its flags.
    if (!run->hasStatusBlock || run->connectionFlags != status.connectionFlags)
        m_runs.MarkChanged(id);
    run->hasStatusBlock = true;
    run->connectionFlags = status.connectionFlags;
    if (status.hasUserCounts && (!run->hasUserCounts || run->userCounts != status.userCounts))
        m_runs.MarkCountsChanged(id);
    run->hasUserCounts = status.hasUserCounts;
    run->userCounts = std::move(status.userCounts);
}

void CChannelReports::OnClosed(std::uint64_t connection)
{
    // Keeps the set from growing with closed connections. The runs' last sign is left alone, so
    // their silence goes on counting.
    m_strangersLogged.erase(connection);
    for (auto& [id, run] : m_runs.All())
        if (run.channel == connection)
            run.channel = 0;
}

void CChannelReports::CheckSilence(std::uint32_t id, CAgentRun& run, std::uint32_t nowTick)
{
    if (run.pid == 0 || !run.listed)
        return;
    // Unsigned subtraction stays right when the tick count wraps: from 4294967290 to 10 is 16 ms.
    // With a limit of 5000, 5000 ms is not yet blocked and 5001 is.
    const bool blocked = static_cast<std::uint32_t>(nowTick - run.lastSignTick) >
                         static_cast<std::uint32_t>(m_settings.blockedAfterMs);
    // Only a change is logged and marked, so repeated checks of a silent server add nothing.
    if (blocked == run.blocked)
        return;
    run.blocked = blocked;
    if (blocked)
        ZIR_LOG(DefaultLog, LOG_ERR, "RunID:%u/PID:%d/no report for %d ms: blocked", id, static_cast<int>(run.pid),
                m_settings.blockedAfterMs);
    m_runs.MarkChanged(id);
}

CChannelReports::Clock::time_point CChannelReports::SilenceDeadline(const CAgentRun& run, Clock::time_point now,
                                                                    std::uint32_t nowTick) const
{
    if (run.pid == 0 || !run.listed || run.blocked)
        return Clock::time_point::max();
    // The extra millisecond matches the strict comparison in CheckSilence: with a limit of 5000
    // and 2000 ms of silence the deadline is 3001 ms away, when 5001 exceeds 5000.
    const auto blockedAfter = std::chrono::milliseconds(m_settings.blockedAfterMs + 1);
    const auto silence = std::chrono::milliseconds(static_cast<std::uint32_t>(nowTick - run.lastSignTick));
    // An overdue run gives now, never a time in the past.
    return now + std::max(std::chrono::milliseconds(0), blockedAfter - silence);
}
