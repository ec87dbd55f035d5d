#include "ManageLibrary/Network/Dispatch/AgentStopKind.h"

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"

namespace ServerManage
{
namespace
{
constexpr std::uint16_t AgentStopped = 0;       // the agent's run state "stopped"
constexpr std::uint32_t NoExit = 0xFFFFFFFFu;   // no end seen since the agent came up
} // namespace

EStopKind StopKindOf(const ProcessStatus& status)
{
    if (!(status.dwProcessFlags & ProcessStatus::DetailFlag))
        return EStopKind::Unasked;
    const AgentStatusRest rest = DecodeAgentStatusRest(status);
    // A stop on request leaves no reason; an end nobody asked for always names one.
    if (rest.state != AgentStopped || rest.reason[0] != '\0')
        return EStopKind::Unasked;
    return rest.lastExit == NoExit ? EStopKind::NotStarted : EStopKind::OnRequest;
}
} // namespace ServerManage
