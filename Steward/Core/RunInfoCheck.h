#pragma once
// The console's check of the run infos castellan sent against the bind table, before it lets the
// manager start or stop servers: every RunID must be bound, its executable must fit the bound
// server type, and a game server's -c/-z options must fit its channel and zone. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Steward/Core/ConsoleStore.h"

class CBindServerID;

namespace RunInfoCheck
{
// The executable name (file name without directory and extension, upper case) a server type
// runs: 0 "ZIRLOGINSERVER" ... 7 "ZIRCHATSERVER"; "" for 5, 6 and null for types of 8 and above.
const char* ExpectedExecutableName(std::uint8_t serverType);

// The run path's file name without directory and extension, in upper case.
void ExecutableName(const char* runPath, char* out, std::size_t outSize);

// Channel (-C) and zone (-Z) of a run option, compared in upper case; 0xFE when absent.
struct CGameServerPlace
{
    std::uint8_t m_channel = 0xFE;
    std::uint8_t m_zone = 0xFE;
};
CGameServerPlace ParseGameServerOption(const char* runOption);

// One record's check. When it fails and why is given, *why says what did not fit, for people
// ("RunID not bound", "executable ZIRLOGINSERVER, type 2 runs ZIRGAMESERVER", ...).
bool CheckRunInfo(const ServerManage::RunInfo& runInfo, const CBindServerID& binds, std::string* why = nullptr);

// True when every record passes (an empty map passes); false at the first that does not.
bool CheckRunInfos(const CConsoleStore::RunInfoMap& runInfos, const CBindServerID& binds);
} // namespace RunInfoCheck
