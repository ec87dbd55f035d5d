/*
 * Follows server commands from sending until they are answered and, if watched, their effect is
 * seen. Sent appends an entry, Answered and Reported mark it in whichever order they come, and
 * TakeOverdue hands out watched entries whose change did not show within m_bound. Each of these
 * three ends with Prune, which removes what is finished.
 */
#include "Steward/Core/ServerCommandWatch.h"

#include <algorithm>

using namespace ServerManage;

namespace
{
// Whether a reported state shows what the command asked for.
bool ShowsChange(std::uint8_t command, const ProcessStatus& status)
{
    const bool running = (status.dwProcessFlags & ProcessStatus::RunningFlag) != 0;
    switch (command)
    {
    case CMD_RUN_PROCESS: return running;
    case CMD_QUIT_PROCESS:
    case CMD_KILL_PROCESS: return !running;
    default: return true;
    }
}
} // namespace

void CServerCommandWatch::Sent(std::uint8_t command, std::uint32_t runID, std::string label, bool watched,
                               Clock::time_point now)
{
    // At the limit the oldest entry gives way, even if its answer is still to come.
    if (m_entries.size() >= MaxEntries)
        m_entries.pop_front();
    CEntry entry;
    entry.m_command = command;
    entry.m_runID = runID;
    entry.m_label = std::move(label);
    entry.m_watched = watched;
    entry.m_sentAt = now;
    m_entries.push_back(std::move(entry));
}

std::optional<CServerCommandWatch::CEntry> CServerCommandWatch::Answered(std::uint8_t command, std::uint16_t code)
{
    // Answers are matched by command alone, oldest unanswered first: with starts sent for RunID 10
    // and then 11, the first start answer goes to 10.
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [command](const CEntry& e) { return !e.m_answered && e.m_command == command; });
    if (it == m_entries.end())
        return std::nullopt;
    it->m_answered = true;
    // A refused command will bring no change, so it must not turn up as overdue later.
    if (code != ERROR_NONE)
        it->m_watched = false;
    // Copied before Prune, which may erase the very entry the iterator points to.
    CEntry answered = *it;
    Prune();
    return answered;
}

void CServerCommandWatch::Reported(const ProcessStatus& status)
{
    for (CEntry& entry : m_entries)
        if (entry.m_watched && entry.m_runID == status.dwRunID && ShowsChange(entry.m_command, status))
            entry.m_reported = true;
    Prune();
}

std::vector<CServerCommandWatch::CEntry> CServerCommandWatch::TakeOverdue(Clock::time_point now)
{
    std::vector<CEntry> overdue;
    for (CEntry& entry : m_entries)
    {
        if (entry.m_watched && !entry.m_reported && now - entry.m_sentAt >= m_bound)
        {
            overdue.push_back(entry);
            // Ends the watch so that the entry is handed out once; if still unanswered, it stays
            // in the list to receive its answer.
            entry.m_watched = false;
        }
    }
    Prune();
    return overdue;
}

void CServerCommandWatch::Prune()
{
    // An answered command whose change was seen, or that is not (or no longer) watched, is done.
    // Unanswered ones stay, so that later answers still find their commands.
    std::erase_if(m_entries, [](const CEntry& e) { return e.m_answered && (!e.m_watched || e.m_reported); });
}
