#pragma once
// The handler table of a server's window: one handler object per message number. The framework
// looks a message up here before its own handling. The table owns its handlers.
// AddMsgProc: main thread, before the message loop runs; lookups: main thread.

#include "BaseLibrary/Platform/MessageQueue/MessageQueue.h"

#include <cstdint>
#include <map>
#include <memory>

// A window-message handler. Runs on the main thread.
class CMsgProc
{
public:
    CMsgProc() = default;
    virtual ~CMsgProc() = default;
    CMsgProc(const CMsgProc&) = delete;
    CMsgProc& operator=(const CMsgProc&) = delete;

    // window: the queue of the window the message came to (post replies or the quit message
    // there). Returns the message result.
    virtual std::intptr_t operator()(CMessageQueue& window, std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) = 0;
};

class CMsgProcessMgr
{
public:
    CMsgProcessMgr();
    ~CMsgProcessMgr();
    CMsgProcessMgr(const CMsgProcessMgr&) = delete;
    CMsgProcessMgr& operator=(const CMsgProcessMgr&) = delete;

    // Takes ownership of proc in every case. False when proc is null or message has a handler.
    [[nodiscard]] bool AddMsgProc(std::uint32_t message, std::unique_ptr<CMsgProc> proc);
    // The handler of message, or null.
    CMsgProc* FindMsgProc(std::uint32_t message) const;
    std::size_t GetCount() const { return m_procs.size(); }

private:
    std::map<std::uint32_t, std::unique_ptr<CMsgProc>> m_procs;
};
