#pragma once
// Why a server that is not running is not running, as far as its agent says: the suite's agent
// marks its status records (ProcessStatus::DetailFlag) when their rest holds its AgentStatusRest,
// whose state, last exit and reason tell a server nobody started, or that an operator stopped,
// from one that ended unasked. A console alarms only for the latter. Pure function; any thread.

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace ServerManage
{
enum class EStopKind
{
    Unasked,     // it ended (or failed to start) without an operator asking: an alarm
    NotStarted,  // nobody started it since its agent came up
    OnRequest,   // an operator shut it down or terminated it
};

// For a record that is not running. Unasked for a record without the mark: an agent that says
// nothing more is taken at its word.
EStopKind StopKindOf(const ProcessStatus& status);
} // namespace ServerManage
