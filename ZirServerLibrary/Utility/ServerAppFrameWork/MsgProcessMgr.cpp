/*
 * Keeps one owned handler per message number and lends it out as a raw pointer.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/MsgProcessMgr.h"

CMsgProcessMgr::CMsgProcessMgr() = default;
CMsgProcessMgr::~CMsgProcessMgr() = default;

bool CMsgProcessMgr::AddMsgProc(std::uint32_t message, std::unique_ptr<CMsgProc> proc)
{
    if (!proc)
        return false;
    // An earlier handler stays in place; a refused proc is destroyed with the parameter.
    return m_procs.try_emplace(message, std::move(proc)).second;
}

CMsgProc* CMsgProcessMgr::FindMsgProc(std::uint32_t message) const
{
    auto it = m_procs.find(message);
    return it == m_procs.end() ? nullptr : it->second.get();
}
