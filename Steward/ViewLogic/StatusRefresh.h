#pragma once
// One status refresh of the main view as a plan: which cells to paint in which colour (in order,
// after every cell was reset to "no status"), which status-report lines to add and which groups
// sound the caution. The view applies the plan; nothing of it is remembered between refreshes.
// Pure function; one thread (the UI thread, which owns the stores it reads).

#include <cstdint>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "Steward/ViewLogic/GridLayout.h"
#include "Steward/ViewLogic/StatusRules.h"

class CBindServerID;

namespace StewardView
{
struct CellPaint
{
    CellRef cell;
    StatusColour colour;
    std::string tooltip;   // a server's cell: its state and what its agent sampled; else empty
};

// The tooltip of a server's cell: the state's legend text and, from our agent, the CPU, memory
// and processes it sampled ("Normal\nCPU 12.5 %, 240.0 MiB, 3 processes").
std::string StatusTooltip(StatusColour colour, const ServerManage::ProcessStatus& status);

struct StatusReportLine
{
    std::uint32_t serverID;
    std::string text;
    bool once = false; // said once per state (CStatusLineMemory), not on every refresh
};

struct RefreshPlan
{
    std::vector<CellPaint> paints;          // apply in order; later paints win
    std::vector<StatusReportLine> lines;    // status-report lines, in ServerID order
    std::vector<std::uint8_t> alertedGroups; // ascending; one caution sound each
};

// statuses: the process-status records in ServerID order, as the console stores them. Each
// record's RunID is looked up afresh in the bind table (unbound records are skipped).
// selectedGroup is the data of the group grid's focused cell.
RefreshPlan PlanStatusRefresh(const std::vector<ServerManage::ProcessStatus>& statuses,
                              const CBindServerID& bind, const CGridLayout& layout, std::uint32_t selectedGroup);
} // namespace StewardView
