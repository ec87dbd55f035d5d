#pragma once
// What the agents tell the consoles, and all they may reach of them: reports to relay at the end
// of the pulse, and the news that a machine's process is gone. Implemented by castellan's
// console relays (CConsoleRelays); the agent dispatch knows consoles only through this.
// Process thread.

#include <cstdint>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class IConsoleNews
{
public:
    // A report that passed ServerManage::CheckManagePacketLength, for every logged-in console
    // (nothing is kept while none is logged in).
    virtual void Report(const ServerManage::ManagePacket& packet) = 0;
    // A zeroed CMD_PROCESS_STATUS record for RunID `runId` (its machine is without agent), after
    // whatever was reported for it earlier in the pulse.
    virtual void ProcessGone(std::uint32_t runId) = 0;

protected:
    ~IConsoleNews() = default;
};
