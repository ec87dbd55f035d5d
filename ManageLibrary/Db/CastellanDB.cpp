#include "ManageLibrary/Db/CastellanDB.h"

#include "BaseLibrary/Log/ServerLog.h"

#include <cstdio>
#include <cstring>

const char* const CCastellanDB::CreateStatements[CCastellanDB::TableCount] = {
    "CREATE TABLE TblStewardUser (ID char(16) PRIMARY KEY, PASS char(16), NAME char(32), IP char(16), LEVEL INTEGER)",
    "CREATE TABLE TblServerInfo (IP INTEGER PRIMARY KEY, ServerName char(64))",
    "CREATE TABLE TblRunPath (PathID INTEGER PRIMARY KEY, RunPath char(260))",
    "CREATE TABLE TblRunOptions (OptionID INTEGER PRIMARY KEY, RunOption char(260))",
    "CREATE TABLE TblRunInfo (RunID INTEGER PRIMARY KEY, PathID INTEGER, OptionID INTEGER, ServerIP INTEGER)",
};

namespace
{
// True when the error text says exactly "table <name> already exists". The whole text must
// match: other errors about a table ("table X has no column ...") are real failures.
bool IsTableExistsError(const char* error)
{
    char name[128] = {};
    int end = -1;
    if (std::sscanf(error, "table %127s already exists%n", name, &end) != 1 || end < 0)
        return false;
    return error[end] == '\0';
}
} // namespace

CCastellanDB& CCastellanDB::GetInstance()
{
    static CCastellanDB instance;
    return instance;
}

CCastellanDB::CCastellanDB(CServerLog* log) : m_log(log), m_sqlite(log) {}

CCastellanDB::~CCastellanDB() = default;

CServerLog& CCastellanDB::Log() const
{
    return m_log ? *m_log : DefaultLog;
}

bool CCastellanDB::Initialize(const char* path)
{
    if (!m_sqlite.Open(path))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CCastellanDB::Initialize", "Cannot open database : %s", path ? path : "");
        return false;
    }

    // An existing file answers "already exists" for each table it has; that is no error here,
    // so the wrapper must not log it.
    const bool logErrors = m_sqlite.GetLogErrors();
    m_sqlite.SetLogErrors(false);
    {
        // Write-ahead logging: readers never wait for a writer, and a writer waits only for
        // another writer. The setting stays with the file.
        CSQLite::Dataset wal(m_sqlite, "PRAGMA journal_mode=WAL");
        const char* mode = nullptr;
        if (wal.Compile() && wal.Execute())
            mode = wal.GetText(0);
        if (!mode || std::strcmp(mode, "wal") != 0)
            ZIR_LOG_AS(Log(), LOG_ERR, "CCastellanDB::Initialize", "Write-ahead log not enabled : %s",
                       wal.HasError() ? wal.GetError() : (mode ? mode : ""));
    }
    for (const char* statement : CreateStatements)
    {
        CSQLite::Dataset dataset(m_sqlite, statement);
        if (dataset.Compile() && dataset.Execute())
            continue;
        if (!dataset.HasError() || IsTableExistsError(dataset.GetError()))
            continue;
        m_sqlite.SetLogErrors(logErrors);
        ZIR_LOG_AS(Log(), LOG_ERR, "CCastellanDB::Initialize", "Create table failed : %s(Query:%s)",
                   dataset.GetError(), statement);
        return false;
    }
    m_sqlite.SetLogErrors(logErrors);
    if (!CAuditStore(m_sqlite).EnsureTables())
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CCastellanDB::Initialize", "Create audit table failed : %s",
                   m_sqlite.GetLastError());
        return false;
    }
    m_audit.Attach(&m_sqlite);
    return true;
}

bool CCastellanDB::IsWriteAheadLog()
{
    CSQLite::Dataset mode(m_sqlite, "PRAGMA journal_mode");
    const char* text = mode.Compile() && mode.Execute() ? mode.GetText(0) : nullptr;
    return text && std::strcmp(text, "wal") == 0;
}
