/*
 * Keeps the last known picture of the farm in two maps, where the first run info of a RunID wins
 * but the latest process state does; lookups return pointers into the maps, which Clear
 * invalidates.
 */
#include "Steward/Core/ConsoleStore.h"

const ServerManage::RunInfo* CConsoleStore::FindRunInfo(std::uint32_t runID) const
{
    auto it = m_runInfos.find(runID);
    return it != m_runInfos.end() ? &it->second : nullptr;
}

bool CConsoleStore::AddRunInfo(const ServerManage::RunInfo& runInfo)
{
    return m_runInfos.try_emplace(runInfo.dwRunID, runInfo).second;
}

const ServerManage::ProcessStatus* CConsoleStore::FindProcessStatus(std::uint32_t serverID) const
{
    auto it = m_processStatus.find(serverID);
    return it != m_processStatus.end() ? &it->second : nullptr;
}

void CConsoleStore::SetProcessStatus(std::uint32_t serverID, const ServerManage::ProcessStatus& status)
{
    m_processStatus.insert_or_assign(serverID, status);
}

void CConsoleStore::Clear()
{
    m_manager = ServerManage::UserInfo{};
    m_runInfos.clear();
    m_processStatus.clear();
}
