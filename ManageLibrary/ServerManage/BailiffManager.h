#pragma once
// The run-info table in memory: RunID -> RunInfo (which executable, with which options, runs on
// which machine), built from one join over the management database. Castellan sends each agent
// the rows of its machine and each console all rows, and resolves a console command's RunID to
// the machine whose agent must carry it out. The table changes only by ReloadRunInfo.
// One process-wide instance, created (and loaded) on first use; tests build their own on a
// given database. Not locked: castellan uses it on its process thread only, the setup editor
// and the binding tool on their user-interface thread.
//
// The setup editor also edits the four tables behind the join through Get/Add/Modify/Remove,
// each on one kind of row chosen by an InfoType; every successful change reloads the table, so
// the in-memory run infos always reflect the database after an edit.

#include <cstdint>
#include <functional>
#include <map>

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

    // The kinds of row the editing operations work on, with their key and value columns.
    enum InfoType : int
    {
        INFO_SERVER = 0,   // TblServerInfo: IP -> ServerName (record: ServerIP, server name)
        INFO_PATH = 1,     // TblRunPath: PathID -> RunPath (record: PathID, run path)
        INFO_OPTION = 2,   // TblRunOptions: OptionID -> RunOption (record: OptionID, run option)
        INFO_RUNINFO = 3,  // TblRunInfo: RunID -> PathID, OptionID, ServerIP
    };
    // Rows of one kind by key (unsigned), records filled only in the fields the kind uses.
    using InfoMap = std::map<std::uint32_t, ServerManage::RunInfo>;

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

    // ---- Editing (setup editor) -------------------------------------------------------------
    // Each failure is logged and returns false, leaving the in-memory run infos as they were;
    // each success returns the result of the reload that follows it. Operator text (names,
    // paths, options) always travels as bound values.

    // Clears `out` and fills it with every row of the kind. A row whose key is there already is
    // logged and dropped (the first stays). False for an unknown kind (map left empty) or when
    // the statement fails.
    [[nodiscard]] bool Get(int infoType, InfoMap& out);
    // Inserts one row: a machine under its address, a path, option or run info under the next
    // key the database assigns (see GetLastInsertKey). A machine whose address exists fails.
    [[nodiscard]] bool Add(int infoType, const ServerManage::RunInfo& record);
    // Changes the value column(s) of the row whose key the record carries; a key that matches no
    // row changes nothing and succeeds.
    [[nodiscard]] bool Modify(int infoType, const ServerManage::RunInfo& record);
    // Deletes the row with that key and, for machines, paths and options, every run info that
    // refers to it (a second statement: when only that one fails, the row stays deleted).
    // A key that matches no row succeeds.
    [[nodiscard]] bool Remove(int infoType, std::uint32_t key);
    // The key the database gave the row of the latest successful Add of a path, option or run
    // info on this database connection.
    std::uint32_t GetLastInsertKey() const;

private:
    static int ReloadRunInfoCallback(void* context, int columns, char** values, char** names);

    CServerLog& Log() const;

    CCastellanDB& m_db;
    CServerLog* m_log;
    RunInfoMap m_runInfos;
};
