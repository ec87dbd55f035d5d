/*
 * Turns run infos into a zone-by-channel table of user counts and keeps a sliding window of
 * totals. The table is built afresh on each call, from RunID through the bind file to ServerID and
 * then to a count, and holds no state. The history trims itself whenever a sample is added, so its
 * readers see the window as of the newest sample and not as of the present time.
 */
#include "Steward/ViewLogic/UserCounts.h"

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/ViewLogic/StatusRules.h"

#include <algorithm>
#include <set>

namespace StewardView
{
std::vector<UserCountRow> BuildUserCountRows(const std::vector<std::uint32_t>& runIDs, const CBindServerID& bind,
                                             const std::function<int(std::uint32_t)>& countOf, std::uint8_t group,
                                             const CServerGroupTable& table)
{
    // The set both sorts the ServerIDs and counts a server once if two entries lead to it.
    std::set<std::uint32_t> servers;
    for (std::uint32_t runID : runIDs)
    {
        std::uint32_t serverID = 0;
        if (bind.GetServerID(runID, serverID) && ServerID::GetType(serverID) == GAME_SERVER &&
            ServerID::GetGroup(serverID) == group)
            servers.insert(serverID);
    }
    std::vector<UserCountRow> rows;
    for (std::uint32_t serverID : servers)
    {
        const int zone = ServerID::GetZone(serverID);
        auto row = std::find_if(rows.begin(), rows.end(), [&](const UserCountRow& r) { return r.zone == zone; });
        if (row == rows.end())
        {
            const char* name = table.GetName(CServerGroupTable::ZONE_TABLE, static_cast<std::uint32_t>(zone));
            rows.push_back(UserCountRow{zone, name ? name : "", {}});
            // push_back may move the rows, so the iterator is taken anew.
            row = rows.end() - 1;
        }
        const int channel = ServerID::GetChannel(serverID);
        // The row exists by now, so a zone whose servers all lie on channels without a column
        // still appears, with empty cells.
        if (channel < UserCountChannels)
            row->channels[static_cast<std::size_t>(channel)] = std::max(0, countOf(serverID));
    }
    return rows;
}

void CUserCountHistory::Add(UserCountSample sample)
{
    // Read before the move below.
    const std::time_t newest = sample.when;
    m_samples.push_back(std::move(sample));
    // A sample exactly m_maxAge old stays. The empty check matters when m_maxSamples is 0, as even
    // the new sample is then dropped.
    while (!m_samples.empty() && (m_samples.size() > m_maxSamples || m_samples.front().when < newest - m_maxAge))
        m_samples.pop_front();
}

std::vector<std::uint8_t> CUserCountHistory::Groups() const
{
    std::set<std::uint8_t> keys;
    for (const UserCountSample& s : m_samples)
        for (const auto& [group, users] : s.groups)
            keys.insert(group);
    return {keys.begin(), keys.end()};
}
} // namespace StewardView
