/*
 * Builds the plan of a refresh in two passes. The first takes each bound record, has the status
 * rules judge it, and collects cell paints, report lines and the groups to alert. The second
 * paints the alerted groups, after all the Normal paints, so that an alert wins whatever the order
 * of the records.
 */
#include "Steward/ViewLogic/StatusRefresh.h"

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"

#include <set>

namespace StewardView
{
std::string StatusTooltip(StatusColour colour, const ServerManage::ProcessStatus& status)
{
    std::string text = LegendText(colour);
    // Some legend texts end in a blank: "Server downed " becomes "Server downed" here.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    const std::string figures = (status.dwProcessFlags & ServerManage::ProcessStatus::RunningFlag)
                                    ? ServerManage::AgentFiguresText(ServerManage::DecodeAgentStatusRest(status))
                                    : std::string();
    if (!figures.empty())
        text += (text.empty() ? "" : "\n") + figures;
    return text;
}

RefreshPlan PlanStatusRefresh(const std::vector<ServerManage::ProcessStatus>& statuses,
                              const CBindServerID& bind, const CGridLayout& layout, std::uint32_t selectedGroup)
{
    RefreshPlan plan;
    // A set, so two failing servers of one group give one alert, and the groups come out
    // ascending.
    std::set<std::uint8_t> alerted;
    for (const ServerManage::ProcessStatus& status : statuses)
    {
        std::uint32_t serverID = 0;
        if (!bind.GetServerID(status.dwRunID, serverID))
            continue;
        const std::uint8_t group = ServerID::GetGroup(serverID);
        const CellStatus result = EvaluateProcessStatus(status, ServerID::GetType(serverID));
        // A server may have no cell under the selected group; its line and its effect on the group
        // row still count.
        if (auto cell = layout.LocateCell(serverID, selectedGroup))
            plan.paints.push_back({*cell, result.colour, StatusTooltip(result.colour, status)});
        if (result.statusLine)
            plan.lines.push_back({serverID, *result.statusLine, result.lineOnce});
        if (result.alertGroup)
            alerted.insert(group);
        // Provisional: the loop over the alerted groups may paint the same rows again.
        if (result.groupNormal)
            for (int row : layout.GroupRows(group))
                plan.paints.push_back({CellRef{GridKind::Group, row, 0}, StatusColour::Normal});
    }
    for (std::uint8_t group : alerted)
    {
        for (int row : layout.GroupRows(group))
            plan.paints.push_back({CellRef{GridKind::Group, row, 0}, StatusColour::ServerDowned});
        plan.alertedGroups.push_back(group);
    }
    return plan;
}
} // namespace StewardView
