#pragma once
// The figures of runs supervised by process group (where the agent has no cgroups): one pass over
// /proc sums, per process group asked for, the CPU time (with that of ended children the group's
// processes waited for), the resident memory and the count of its processes. What left the group
// is not counted. Any thread.

#include "Bailiff/Core/ServerCgroup.h"

#include <map>
#include <set>
#include <sys/types.h>

std::map<pid_t, CRunFigures> ReadProcessGroupFigures(const std::set<pid_t>& groups);
