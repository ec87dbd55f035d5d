#pragma once
// What castellan told the console about the farm: the current manager, the run infos by RunID
// and the process states by ServerID. Plain data changed by the packet handlers and read by the
// windows. The console application owns one (CStewardApp::GetConsoleStore). Console thread only.

#include <cstdint>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CConsoleStore
{
public:
    using RunInfoMap = ZirPooledMap<std::uint32_t, ServerManage::RunInfo>;             // by RunID
    using ProcessStatusMap = ZirPooledMap<std::uint32_t, ServerManage::ProcessStatus>; // by ServerID

    CConsoleStore() = default;
    CConsoleStore(const CConsoleStore&) = delete;
    CConsoleStore& operator=(const CConsoleStore&) = delete;

    // Forgets everything: what a connection that is gone told is not the farm any more.
    void Clear();

    // The current manager's record; all zero until castellan names one.
    const ServerManage::UserInfo& GetManager() const { return m_manager; }
    void SetManager(const ServerManage::UserInfo& manager) { m_manager = manager; }

    const RunInfoMap& GetRunInfos() const { return m_runInfos; }
    // The run info of runID, or null.
    const ServerManage::RunInfo* FindRunInfo(std::uint32_t runID) const;
    void ClearRunInfos() { m_runInfos.clear(); }
    // Adds a record under its RunID; a RunID already present keeps its first record (false).
    bool AddRunInfo(const ServerManage::RunInfo& runInfo);

    const ProcessStatusMap& GetProcessStatuses() const { return m_processStatus; }
    // The last reported state of the server, or null.
    const ServerManage::ProcessStatus* FindProcessStatus(std::uint32_t serverID) const;
    // Inserts or overwrites.
    void SetProcessStatus(std::uint32_t serverID, const ServerManage::ProcessStatus& status);

private:
    ServerManage::UserInfo m_manager{};
    RunInfoMap m_runInfos;
    ProcessStatusMap m_processStatus;
};
