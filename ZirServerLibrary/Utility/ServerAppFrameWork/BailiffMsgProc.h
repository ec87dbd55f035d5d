#pragma once
// The two window-message handlers that connect a server with its local agent: the hop that
// sends a queued block (the process report) to the agent, and the reception of an operator's
// console command that the agent forwards. Installed by the framework; main thread only.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/MsgProcessMgr.h"

class CAgentChannel;
class CCommandFactory;
class CCommandProcess;
class CServerWindowFramework;

// Handler of "Send WM_COPYDATAMessage": the long parameter is a CBuffer whose unread bytes go to
// the agent as one block. No agent is not an error. The buffer goes back to its factory through
// the message's clean-up, whether it was sent or not.
class CSendToBailiff : public CMsgProc
{
public:
    explicit CSendToBailiff(CAgentChannel& channel);   // channel outlives the handler
    std::intptr_t operator()(CMessageQueue& window, std::uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;

private:
    CAgentChannel& m_channel;
};

// Handler of WM_COPYDATA (a COPYDATASTRUCT in the long parameter): a management packet with
// command byte 9 and a command text from offset 32. A command the factory makes waits in the
// command list for the next pulse and its text is echoed verbatim to the console; anything else
// is logged ("Command create failed from Steward. CMD:%s") or, for another command byte or a
// short block, ignored.
class CRecvCommandFromBailiff : public CMsgProc
{
public:
    static constexpr std::uint8_t CommandByte = 9;
    static constexpr std::size_t TextOffset = 32;
    static constexpr std::size_t MaxTextLength = 511;

    explicit CRecvCommandFromBailiff(CServerWindowFramework& framework);   // framework outlives it
    std::intptr_t operator()(CMessageQueue& window, std::uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;

private:
    CServerWindowFramework& m_framework;
};
