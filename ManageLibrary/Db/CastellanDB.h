#pragma once
// The management database of castellan, registrar and tallyman: one SQLite file holding the
// operator accounts and the run infos in five tables. CCastellanDB owns the connection and makes
// sure the tables exist; the account and run-info modules reach the file through GetSQLite().
// Each program uses one process-wide instance (GetInstance); tests may make their own.
// Same thread rule as CSQLite: one thread at a time (castellan: its process thread).

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/SQLite.h"

class CServerLog;

class CCastellanDB
{
public:
    // The file every program opens, relative to its current directory.
    static constexpr const char* DefaultPath = "./CastellanDB.dat";
    static constexpr int TableCount = 5;
    // Busy time-outs: the desktop tools wait a few seconds for another program's lock; castellan's
    // process thread, which serves every console and agent, waits only this long and then
    // reports the statement as failed (the operator sees the store-failure code).
    static constexpr int ToolBusyTimeoutMs = CSQLite::BusyTimeoutMs;
    static constexpr int ServerBusyTimeoutMs = 100;
    // The five tables, created in this order when absent.
    static const char* const CreateStatements[TableCount];

    // The process-wide instance, created (not yet opened) on first use, destroyed at exit.
    // Any thread may make the first call; creation happens once.
    static CCastellanDB& GetInstance();

    // A separate instance (tests, tools that need a second file). Failures go to `log`, which
    // must outlive the object (null: DefaultLog).
    explicit CCastellanDB(CServerLog* log = nullptr);
    ~CCastellanDB();
    CCastellanDB(const CCastellanDB&) = delete;
    CCastellanDB& operator=(const CCastellanDB&) = delete;

    // Opens the file at path (creating it when absent), switches it to write-ahead logging (so
    // that castellan, registrar and tallyman read while another writes) and creates the tables
    // it lacks, and the audit trail's table (TblAudit) beside them; an existing file keeps its
    // tables and data, and "already exists" never reaches
    // the log. A file that cannot be switched (another program holds it) stays as it is.
    // False, with "Cannot open database : <path>" logged, when the file cannot be opened; false
    // on any other table-creation error (tables created before it stay). Call once.
    [[nodiscard]] bool Initialize(const char* path);

    // How long a statement waits for another program's lock (see the time-outs above).
    void SetBusyTimeout(int milliseconds) { m_sqlite.SetBusyTimeout(milliseconds); }
    int GetBusyTimeout() const { return m_sqlite.GetBusyTimeout(); }
    // Whether the file is in write-ahead-log mode.
    bool IsWriteAheadLog();

    // The connection, for the table modules. Borrowed: lives as long as this object.
    CSQLite& GetSQLite() { return m_sqlite; }
    // The audit trail written over this connection (attached by Initialize). Borrowed.
    CAuditTrail& GetAuditTrail() { return m_audit; }

private:
    CServerLog& Log() const;

    CServerLog* m_log;
    CSQLite m_sqlite;
    CAuditTrail m_audit;
};
