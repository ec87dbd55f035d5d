#pragma once
// What one agent is told: where castellan listens, the source address to connect from, and the
// agent's own timings and switches. Read from the agent setup file (section Bailiff: CastellanIP,
// CastellanPort as registrar writes them, and the agent's own keys beside them), then from the
// command line, which wins. Plain data; one thread.

#include "Bailiff/Core/RunLimits.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct CBailiffSettings
{
    static constexpr const char* DefaultFile = "./RegistrarClient.ini";
    static constexpr const char* Section = "Bailiff";
    static constexpr unsigned short DefaultCastellanPort = 10117;
    // Connection flags a server is reported with when it tells nothing about its connections:
    // every bit the console evaluates (0x01, 0x08, 0x10, 0x80), since the agent cannot know them.
    static constexpr std::uint32_t AllConnectionFlags = 0x99;

    std::string castellanIP;                 // dotted IPv4; required
    unsigned short castellanPort = DefaultCastellanPort;
    std::string bindAddress;                 // source address of the connection; empty: any

    // TLS to castellan (TLS=1): castellan verified with CAFile or pinned with
    // CastellanFingerprint (one of them; an agent has nobody to ask), the agent's own certificate
    // and key (CertFile, KeyFile) presented when castellan asks. Relative paths in the setup file
    // are taken from its directory.
    bool tls = false;
    std::string caFile;
    std::string castellanFingerprint;
    std::string certFile;
    std::string keyFile;

    int statusIntervalMs = 3000;             // full status of every run info
    int userCountRefreshMs = 30000;          // user counts of every server again (changes go at once)
    int quitGraceMs = 10000;                 // SIGTERM, then SIGKILL after this long
    int reconnectMinMs = 500;                // back-off after a failed or lost connection ...
    int reconnectMaxMs = 30000;              // ... doubling up to this, with +-25 % jitter
    int connectTimeoutMs = 2000;             // one connection attempt
    int blockedAfterMs = 30000;              // silence after which a running server shows "Blocked"
    std::uint32_t unreportedConnectionFlags = AllConnectionFlags;

    // Restart of a process that ended without an operator's quit or kill: off unless switched on
    // for every run info (restartAll) or for the listed RunIDs.
    bool restartAll = false;
    std::set<std::uint32_t> restartRunIDs;
    int restartLimit = 5;                    // restarts in a row before the agent gives up
    int restartBackoffMs = 1000;             // first delay, doubling per restart in a row ...
    int restartBackoffMaxMs = 60000;         // ... up to this
    int restartStableMs = 60000;             // a process that ran this long starts a new row

    // With castellan unreachable for this long, the agent asks its servers to shut down (SIGTERM,
    // never SIGKILL). 0: never; the servers keep running whatever happens to castellan.
    int orphanStopAfterMs = 0;
    // On the agent's own SIGTERM: leave the servers running (default) or shut them down first.
    bool stopChildrenOnExit = false;

    // Servers in cgroups of their own: under this directory of the cgroup v2 hierarchy, or, when
    // empty, the cgroup the agent was started in; "off" supervises by process groups only.
    std::string cgroupRoot;
    int sampleIntervalMs = 5000;             // CPU, memory and process count per server; 0: never
    // Limits per RunID (keys MemoryMax.<RunID>, CpuQuota.<RunID>, ProcessMax.<RunID>).
    std::map<std::uint32_t, CRunLimits> limits;
    // The RunID-<n>.log files of the servers' output: rotated beyond this size, this many kept.
    long long outputMaxBytes = 8LL * 1024 * 1024;
    int outputKeep = 3;

    bool CgroupsOff() const { return cgroupRoot == "off"; }
    CRunLimits LimitsOf(std::uint32_t runID) const
    {
        const auto it = limits.find(runID);
        return it != limits.end() ? it->second : CRunLimits{};
    }
    bool RestartsRunID(std::uint32_t runID) const { return restartAll || restartRunIDs.count(runID) != 0; }

    // Reads the file's section Bailiff (a missing file, section or key keeps the default).
    void LoadFile(const std::string& path);
    // Sets one setting by its key name as in the file (case-insensitive). False with a reason in
    // *error for an unknown key or a value out of range.
    [[nodiscard]] bool Set(const std::string& key, const std::string& value, std::string* error);
    // Empty when the settings can be used, else what is wrong.
    std::string Validate() const;
};

// The program's command line. Parse fills settings (after reading the setup file it names) and
// returns 0 to run, or the exit status to end with (0 after --help/--version, 2 on a usage error,
// with *error the whole line to print on standard error).
struct CBailiffCommandLine
{
    std::string configFile = CBailiffSettings::DefaultFile;
    bool help = false;
    bool version = false;

    [[nodiscard]] int Parse(int argc, char** argv, CBailiffSettings& settings, std::string* error);
    static const char* Usage();
};
