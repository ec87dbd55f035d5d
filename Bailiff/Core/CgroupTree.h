#pragma once
// The agent's delegated cgroup subtree, under which every server runs in a cgroup of its own
// (run-<RunID>). Its root is the cgroup the agent was started in (what a service unit with
// Delegate=yes gives it) or one named in the settings (a subtree made writable by hand). Open()
// checks that the agent can make a cgroup there and move a process into it; where it cannot, the
// agent supervises by process groups instead. Beside the unified hierarchy, the v1 hierarchies of
// memory, cpuacct, cpu and pids are used for figures and limits where the machine mounts them and
// the agent can write there (run-<RunID> under the agent's own cgroup of each, in a directory of
// the root's name when the root was named). One thread.

#include "Bailiff/Core/ServerCgroup.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class CCgroupTree
{
public:
    // Finds the hierarchies and checks the root: configuredRoot empty for the agent's own cgroup.
    // False with the reason in *reason when servers cannot be put into cgroups there.
    [[nodiscard]] bool Open(const std::string& configuredRoot, std::string* reason);
    bool IsOpen() const { return !m_root.empty(); }
    const std::string& Root() const { return m_root; }
    // The v1 hierarchies in use, for the log ("memory cpuacct", or "none").
    std::string V1Text() const;

    // The run's cgroup, made afresh (an empty one left from before is used again). Null with
    // the reason in *error when it cannot be made.
    [[nodiscard]] std::unique_ptr<CServerCgroup> Create(std::uint32_t runID, std::string* error) const;
    // The run's cgroup when it exists and still holds processes (a server that an earlier agent
    // started); an empty one is removed. Null when there is none.
    [[nodiscard]] std::unique_ptr<CServerCgroup> FindPopulated(std::uint32_t runID) const;
    // The RunID whose cgroup the process is in; none when it is in no run's cgroup.
    std::optional<std::uint32_t> RunIDOf(pid_t pid) const;

private:
    std::unique_ptr<CServerCgroup> Make(std::uint32_t runID) const;
    std::string V1Dir(const std::string& base, std::uint32_t runID) const;

    std::string m_root;           // directory of the root in the unified hierarchy
    std::string m_rootRelative;   // the root as /proc/<pid>/cgroup names it
    std::string m_memoryV1;       // base directories in the v1 hierarchies; empty when unused
    std::string m_cpuacctV1;
    std::string m_cpuV1;
    std::string m_pidsV1;
    bool m_hasKillFile = false;
};
