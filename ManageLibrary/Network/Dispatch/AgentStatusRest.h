#pragma once
// What our agent writes in the last 72 bytes of a ProcessStatus record, which castellan relays
// unchanged: the process ID and state the agent knows, the last failure, and the figures it
// samples (CPU share, resident memory, process count), in a record it marks with
// ProcessStatus::DetailFlag. castellan's metrics, the console and the probe read it; a record
// without the mark (another agent's) reads as one without figures. Little-endian, packed;
// read and write it only through Decode and Encode. Plain data; any thread.

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ServerManage
{
#pragma pack(push, 1)
struct AgentStatusRest
{
    static constexpr std::uint16_t NoCpuFigure = 0xFFFF;

    std::uint32_t processID;      // 0 when not running
    std::uint32_t lastExit;       // wait status of the last end, 0xFFFFFFFF when none
    std::uint32_t residentKiB;    // resident memory of every process of the run
    std::uint16_t state;          // the agent's run state (0 stopped, 1 running, 2 stopping, ...)
    std::uint16_t lastError;      // errno of the last failed start, 0 when none
    std::uint16_t restarts;       // automatic restarts in a row
    std::uint16_t processes;      // processes of the run; 0: no figures (not running, not sampled)
    std::uint16_t cpuPermille;    // CPU over the last interval, 1/1000 of one core; NoCpuFigure
    std::uint16_t silenceSeconds; // since the process last reported (0 when not running)
    char reason[48];              // what went wrong last, NUL-terminated

    bool HasFigures() const { return processes != 0; }
    bool HasCpu() const { return HasFigures() && cpuPermille != NoCpuFigure; }
    double CpuPercent() const { return cpuPermille / 10.0; }
    double ResidentMiB() const { return residentKiB / 1024.0; }
};
#pragma pack(pop)
static_assert(sizeof(AgentStatusRest) == ProcessStatus::RestSize);
static_assert(offsetof(AgentStatusRest, reason) == 24);

// The rest of a record our agent marked as holding it (ProcessStatus::DetailFlag); all zero (no
// figures, no reason) for a record without the mark.
inline AgentStatusRest DecodeAgentStatusRest(const ProcessStatus& status)
{
    AgentStatusRest rest{};
    if (!(status.dwProcessFlags & ProcessStatus::DetailFlag))
        return rest;
    std::memcpy(&rest, status.rest, sizeof(rest));
    rest.reason[sizeof(rest.reason) - 1] = '\0';
    return rest;
}

// Writes the rest and marks the record as holding it.
inline void EncodeAgentStatusRest(const AgentStatusRest& rest, ProcessStatus& status)
{
    std::memcpy(status.rest, &rest, sizeof(rest));
    status.dwProcessFlags |= ProcessStatus::DetailFlag;
}

// "CPU 12.5 %, 240.0 MiB, 3 processes" for a record with figures; empty without.
inline std::string AgentFiguresText(const AgentStatusRest& rest)
{
    if (!rest.HasFigures())
        return {};
    char text[96];
    char cpu[24] = "CPU -";
    if (rest.HasCpu())
        std::snprintf(cpu, sizeof(cpu), "CPU %.1f %%", rest.CpuPercent());
    std::snprintf(text, sizeof(text), "%s, %.1f MiB, %u process%s", cpu, rest.ResidentMiB(),
                  static_cast<unsigned>(rest.processes), rest.processes == 1 ? "" : "es");
    return text;
}
} // namespace ServerManage
