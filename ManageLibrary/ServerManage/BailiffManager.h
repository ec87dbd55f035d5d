#pragma once
// The run-info table in memory: RunID -> RunInfo (which executable, with which options, runs on
// which machine), built from one join over the management database. Castellan sends each agent
// the rows of its machine and each console all rows, and resolves a console command's RunID to
// the machine whose agent must carry it out. The table changes only by ReloadRunInfo.
// One process-wide instance, created (and loaded) on first use; tests build their own on a
// given database. Not locked: castellan uses it on its process thread only.

#include <cstdint>
#include <functional>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CCastellanDB;
class CServerLog;
class CSession;

class CBailiffManager
{
public:
    // Ascending by RunID.
    using RunInfoMap = ZirPooledMap<std::uint32_t, ServerManage::RunInfo>;

    // The join that builds the table, exactly as the management tools have always run it.
    static constexpr const char* RunInfoQuery =
        "SELECT TblRunInfo.RunID, TblRunInfo.ServerIP, TblRunInfo.PathID, TblRunInfo.OptionID, "
        "TblServerInfo.ServerName, TblRunPath.RunPath, TblRunOptions.RunOption "
        "FROM TblRunInfo "
        "LEFT OUTER JOIN TblRunPath    ON TblRunInfo.PathID   = TblRunPath.PathID "
        "LEFT OUTER JOIN TblRunOptions ON TblRunInfo.OptionID = TblRunOptions.OptionID "
        "LEFT OUTER JOIN TblServerInfo ON TblRunInfo.ServerIP = TblServerInfo.IP ";
    // Text stored for a joined column whose row is missing.
    static constexpr const char* MissingText = "(null)";

    // The process-wide table on the process-wide database (CCastellanDB::GetInstance()), loaded
    // at its first use. Process thread only.
    static CBailiffManager& GetInstance();

    // A table on `db`, loaded at once; a failed load is logged and leaves the table partial or
    // empty. Failures go to `log` (null: DefaultLog). Both must outlive the table.
    explicit CBailiffManager(CCastellanDB& db, CServerLog* log = nullptr);
    CBailiffManager(const CBailiffManager&) = delete;
    CBailiffManager& operator=(const CBailiffManager&) = delete;

    // Rebuilds the table from the database. False (logged) when the statement fails; the rows
    // read before the failure stay. Duplicate RunIDs keep the first row (logged).
    [[nodiscard]] bool ReloadRunInfo();

    // Copy of the row with that RunID; false when there is none.
    [[nodiscard]] bool GetRunInfo(std::uint32_t runID, ServerManage::RunInfo& out) const;

    // Adds to `out` every row whose server IP is `address` (the 32-bit value a session reports
    // for its peer), keyed by RunID.
    void GetRunInfoByIP(std::uint32_t address, RunInfoMap& out) const;

    const RunInfoMap& GetRunInfoMap() const { return m_runInfos; }

    // The run-info transfer of `runInfos` to one session: CMD_RUN_INFO start, records 27 per
    // packet in RunID order, finish. An empty map sends nothing and succeeds. False (logged)
    // at the first packet that cannot be sent.
    [[nodiscard]] bool SendRunInfo(CSession& session, const RunInfoMap& runInfos) const;

private:
    static int ReloadRunInfoCallback(void* context, int columns, char** values, char** names);

    CServerLog& Log() const;

    CCastellanDB& m_db;
    CServerLog* m_log;
    RunInfoMap m_runInfos;
};
