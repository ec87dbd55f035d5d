#pragma once
// The server commands this console has sent, until each is seen through: castellan's answer to
// it (0: it reached the machine's agent; anything else: it went nowhere), and, for the commands
// the operator watches, the agent's report of the change they ask for (a start: the server
// running; a shutdown or terminate: not running; a text command: any report of the server). A
// watched command that is not seen through within the bound is handed back once as overdue, so
// that the operator hears that the agent has not reported the change.
//
// castellan answers a console's commands in the order they were sent, with every field but the
// command zero, so an answer belongs to the oldest unanswered command of its number. Plain
// data, driven with the caller's clock; console thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CServerCommandWatch
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DefaultNoChangeBound{15000};
    // Commands kept at most; beyond, the oldest is forgotten (a peer that never answers).
    static constexpr std::size_t MaxEntries = 4096;

    struct CEntry
    {
        std::uint8_t m_command = 0;
        std::uint32_t m_runID = 0;
        std::string m_label;       // what was sent to which server, as the operator reads it
        bool m_watched = false;    // the agent's report of the change is awaited
        bool m_answered = false;
        bool m_reported = false;   // the change was reported
        Clock::time_point m_sentAt{};
    };

    void SetNoChangeBound(std::chrono::milliseconds bound) { m_bound = bound; }
    std::chrono::milliseconds GetNoChangeBound() const { return m_bound; }

    void Sent(std::uint8_t command, std::uint32_t runID, std::string label, bool watched, Clock::time_point now);
    // castellan's answer with `code` to the oldest unanswered command numbered `command`: that
    // command, or nothing when none waits. A command refused (code not 0) is no longer watched.
    std::optional<CEntry> Answered(std::uint8_t command, std::uint16_t code);
    // A state the agent reported for its RunID.
    void Reported(const ServerManage::ProcessStatus& status);
    // Watched commands sent at least the bound before `now` whose change was not reported,
    // oldest first; each is handed back once.
    std::vector<CEntry> TakeOverdue(Clock::time_point now);
    void Clear() { m_entries.clear(); }
    std::size_t GetCount() const { return m_entries.size(); }

private:
    // Drops entries with nothing left to wait for.
    void Prune();

    std::chrono::milliseconds m_bound = DefaultNoChangeBound;
    std::deque<CEntry> m_entries;   // in the order sent
};
