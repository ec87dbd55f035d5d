/*
 * Passes a queued buffer's unread bytes to the agent channel, and turns a command text from the
 * agent into a command object waiting in the framework's list. Both handlers return 0 on every
 * path, so the result tells the caller nothing about success.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/BailiffMsgProc.h"

#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

#include <cstring>
#include <string>

CSendToBailiff::CSendToBailiff(CAgentChannel& channel)
    : m_channel(channel)
{
}

std::intptr_t CSendToBailiff::operator()(CMessageQueue&, std::uint32_t, std::uintptr_t, std::intptr_t lParam)
{
    CBuffer* buffer = reinterpret_cast<CBuffer*>(lParam);
    if (buffer == nullptr)
        return 0;
    (void)m_channel.Send(buffer->rd_ptr(), buffer->length());
    return 0;
}

CRecvCommandFromBailiff::CRecvCommandFromBailiff(CServerWindowFramework& framework)
    : m_framework(framework)
{
}

std::intptr_t CRecvCommandFromBailiff::operator()(CMessageQueue&, std::uint32_t, std::uintptr_t,
                                                   std::intptr_t lParam)
{
    const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // At least 33 bytes are required, so the read of data[1] stays in bounds and the subtraction
    // of TextOffset below cannot wrap.
    if (block == nullptr || block->lpData == nullptr || block->cbData < TextOffset + 1)
        return 0;
    const char* data = static_cast<const char*>(block->lpData);
    if (static_cast<std::uint8_t>(data[1]) != CommandByte)
        return 0;

    const char* text = data + TextOffset;
    // The text may lack a terminator: a 40-byte block allows 8 characters, a 600-byte one stops at
    // 511 rather than 568.
    const std::size_t available = std::min<std::size_t>(block->cbData - TextOffset, MaxTextLength);
    const std::string command(text, strnlen(text, available));

    CCommandFactory* factory = m_framework.GetCommandFactory();
    CCommandProcess* list = m_framework.GetCommandProcess();
    CCommand* made = (!command.empty() && factory != nullptr) ? factory->Create(command.data(), command.size()) : nullptr;
    if (made != nullptr && list != nullptr)
    {
        list->Add(made);
        m_framework.PrintOutput("%s", CLogText(command).c_str());
    }
    else
    {
        // A command made without a list to take it still belongs to this handler, so it is
        // destroyed here.
        if (made != nullptr)
            made->Destroy();
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "CRecvCommandFromBailiff::operator`()'",
                   "Command create failed from Steward. CMD:%s", CLogText(command).c_str());
    }
    return 0;
}
