#pragma once
// What a console's relayed commands need of the agents, and all they may reach of them: a
// command to the agent of one machine, or to every agent whose link is alive. Implemented by
// castellan's agent table (CAgentTable); the console dispatch knows agents only through this.
// Process thread.

#include <cstdint>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class IAgentCommands
{
public:
    // The command (fields, sub-command and data of `request`, error 0) to the agent of the
    // machine at `address`: ERROR_NONE when it was handed to a live link, ERROR_NO_AGENT when the
    // machine has none (not connected, closing, or silent past its rhythm), ERROR_AGENT_SEND
    // when the send failed.
    virtual std::uint16_t SendToMachine(std::uint32_t address, const ServerManage::ManagePacket& request) = 0;
    // The command with `error` to every agent whose link is alive; true when at least one took it.
    virtual bool SendToAll(const ServerManage::ManagePacket& request, std::uint16_t error) = 0;

protected:
    ~IAgentCommands() = default;
};
