#pragma once
// Keeps the status report readable: a line that describes a lasting, quiet state (a server
// stopped on purpose) is added once when the server enters that state, not on every refresh.
// Remembers, per server, the once-line said last; a server whose refresh brings no once-line
// (it runs again, or its state is an alarm) is forgotten, so its next stop is said again.
// Lines that alarm pass through every time. UI thread only (the view owns one).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Steward/ViewLogic/StatusRefresh.h"

namespace StewardView
{
class CStatusLineMemory
{
public:
    // Drops from lines (one refresh's, for every server the refresh looked at) the once-lines
    // said already, and remembers the rest.
    void Filter(std::vector<StatusReportLine>& lines);
    // Forgets everything (a new connection reports every state afresh).
    void Clear() { m_said.clear(); }

private:
    std::map<std::uint32_t, std::string> m_said; // ServerID -> its once-line said last
};
} // namespace StewardView
