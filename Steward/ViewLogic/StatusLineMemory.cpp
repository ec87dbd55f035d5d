/*
 * Drops a once-line whose text equals the one remembered for the same ServerID from the previous
 * call.
 */
#include "Steward/ViewLogic/StatusLineMemory.h"

namespace StewardView
{
void CStatusLineMemory::Filter(std::vector<StatusReportLine>& lines)
{
    std::map<std::uint32_t, std::string> now;
    std::vector<StatusReportLine> kept;
    for (StatusReportLine& line : lines)
    {
        if (line.once)
        {
            // Recorded before the comparison, so a dropped line stays remembered; otherwise it
            // would reappear on every second refresh.
            now[line.serverID] = line.text;
            auto said = m_said.find(line.serverID);
            if (said != m_said.end() && said->second == line.text)
                continue;
        }
        kept.push_back(std::move(line));
    }
    m_said = std::move(now);
    lines = std::move(kept);
}
} // namespace StewardView
