#pragma once
// The cgroup of one run info's server: every process the server starts, whatever it forks,
// double-forks or setsid()s, stays in it, so the agent sees the run as running while the cgroup
// is populated, signals and kills all of it, reads its CPU time and memory and applies its limits.
// Membership, the populated flag and the kill are those of the unified hierarchy (cgroup v2);
// figures and limits come from the v2 controllers where the subtree has them, otherwise from the
// v1 hierarchies (memory, cpuacct, cpu, pids) the machine mounts beside it, where the agent could
// make the run's directory there. Made by CCgroupTree. One thread.

#include "Bailiff/Core/RunLimits.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What a run's processes use, read at one moment.
struct CRunFigures
{
    std::uint64_t cpuMicroseconds = 0;   // CPU time of every process of the run so far
    std::uint64_t residentBytes = 0;     // resident memory (anonymous and mapped file pages)
    unsigned processes = 0;
};

class CServerCgroup
{
public:
    // The directory of the run in the unified hierarchy and those it has in v1 hierarchies
    // (empty where it has none). Opens the populated flag's file for polling.
    CServerCgroup(std::string path, std::string memoryV1, std::string cpuacctV1, std::string cpuV1,
                  std::string pidsV1, bool hasKillFile);
    ~CServerCgroup();
    CServerCgroup(const CServerCgroup&) = delete;
    CServerCgroup& operator=(const CServerCgroup&) = delete;

    const std::string& Path() const { return m_path; }
    // False when the populated flag's file could not be opened (the directory is unusable).
    bool IsOpen() const { return m_events >= 0; }

    // The process-list files a new process writes "0" into, before its exec, to join the run's
    // cgroup in every hierarchy: opened close-on-exec, for the caller to close after the fork.
    // Empty with the reason in *error when the unified one cannot be opened.
    [[nodiscard]] std::vector<int> OpenJoinFiles(std::string* error) const;

    // Descriptor that polls POLLPRI when the populated flag changes; Populated() reads the flag
    // through it and so arms it again.
    int EventsFd() const { return m_events; }
    bool Populated() const;
    std::vector<pid_t> Processes() const;

    // Sends signal to every process of the run.
    void SignalAll(int signal) const;
    // Kills every process of the run at once (cgroup.kill; without it, SIGKILL to every process
    // until none is left or a few rounds went by).
    void KillAll() const;

    // The figures now; false when not even the process list could be read.
    bool ReadFigures(CRunFigures& figures) const;
    // Applies limits; what could not be applied (no controller for it) is named in *missing.
    void ApplyLimits(const CRunLimits& limits, std::string* missing) const;
    // Processes the kernel killed so far because the run hit its memory limit.
    unsigned MemoryLimitKills() const;

    // Removes the run's directories (they must be empty); false with the reason otherwise.
    bool Remove(std::string* error) const;

private:
    std::string m_path;
    std::string m_memoryV1;
    std::string m_cpuacctV1;
    std::string m_cpuV1;
    std::string m_pidsV1;
    bool m_hasKillFile;
    int m_events = -1;
};
