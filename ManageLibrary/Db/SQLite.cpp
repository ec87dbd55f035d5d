/*
 * Runs SQL on one SQLite connection, either as whole texts or as compiled statements stepped row
 * by row. Open sets m_db only after the file has proved readable, and the calls that need a
 * connection answer with SQLITE_MISUSE or zero while it is null. A Dataset goes through Compile,
 * the Bind methods, Execute and then the column getters, with m_vm and m_lastResult deciding what
 * is allowed at each point. A dataset's failure text goes into its own m_error and the owner's
 * m_lastError, and is logged only while m_logErrors is set.
 */
#include "ManageLibrary/Db/SQLite.h"

#include "BaseLibrary/Log/ServerLog.h"

#include <sqlite3.h>

namespace
{
// The connection's current error text, or the library's text for the code without one.
const char* ErrorText(sqlite3* db, int rc)
{
    // The connection's text is the more exact one: it can name the table concerned, where
    // sqlite3_errstr only describes the code in general.
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}
} // namespace

CSQLite::CSQLite(CServerLog* log) : m_log(log) {}

CSQLite::~CSQLite()
{
    Close();
}

CServerLog& CSQLite::Log() const
{
    // Chosen at each call, so DefaultLog is not touched until there is something to log.
    return m_log ? *m_log : DefaultLog;
}

void CSQLite::Close()
{
    if (m_db)
    {
        // sqlite3_close_v2 closes once the last statement is finalized, so a dataset outliving
        // its owner by mistake cannot leave the file locked for good.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

// The old connection is closed before the new path is tried, so a failed Open leaves the object
// closed, not on its former file.
bool CSQLite::Open(const char* path)
{
    Close();
    if (!path)
        path = "";
    sqlite3* db = nullptr;
    // An empty name would open a private temporary database: data that vanishes at close.
    int rc = *path ? sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) : SQLITE_MISUSE;
    if (rc == SQLITE_OK)
    {
        // Set before the schema read below, because that read can already meet another
        // connection's lock.
        sqlite3_busy_timeout(db, m_busyTimeoutMs);
        // Opening is lazy: read the schema now, so a directory or a file that is not a database
        // fails here rather than at the first statement.
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
    {
        // The text belongs to the handle, so it must be copied before the handle is closed.
        m_lastError = ErrorText(db, rc);
        if (m_logErrors)
            ZIR_LOG_AS(Log(), LOG_ERR, "CSQLite::Open", "Can't open database : %s(%d)", path, rc);
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to
        // be released. A null one is ignored.
        sqlite3_close_v2(db);
        return false;
    }
    m_db = db;
    return true;
}

bool CSQLite::ExecuteBound(const char* statement, const std::vector<int>& numbers,
                           const std::vector<std::string>& texts)
{
    Dataset ds(*this, statement);
    if (!ds.Compile())
        return false;
    // SQLite numbers parameters from 1, and the index runs on through both loops: two numbers take
    // 1 and 2, the first text takes 3.
    int index = 1;
    for (int n : numbers)
        if (!ds.BindInt(index++, n))
            return false;
    for (const std::string& t : texts)
        if (!ds.BindText(index++, t.c_str()))
            return false;
    // A single step completes an INSERT, UPDATE or DELETE without RETURNING; a SELECT would stop
    // at its first row, which is then dropped.
    return ds.Execute();
}

// Statements ahead of the failing one have already run and, outside a transaction, stay committed.
// A callback returning non-zero also ends up on the failure path.
bool CSQLite::ExecuteQuery(const char* statement, RowCallback callback, void* context)
{
    if (!statement)
        statement = "";
    char* error = nullptr;
    int rc = m_db ? sqlite3_exec(m_db, statement, callback, context, &error) : SQLITE_MISUSE;
    if (rc == SQLITE_OK)
        return true;
    // sqlite3_exec allocates the message for the caller, so it is copied first and freed next. It
    // stays null when there is no connection.
    m_lastError = error ? error : ErrorText(m_db, rc);
    sqlite3_free(error);
    if (m_logErrors)
        ZIR_LOG_AS(Log(), LOG_ERR, "CSQLite::ExecuteQuery", "Execute Query failed : %s(Query:%s)",
                   m_lastError.c_str(), statement);
    return false;
}

void CSQLite::SetBusyTimeout(int milliseconds)
{
    // Zero means no waiting at all: a locked file is reported busy at once.
    m_busyTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
    if (m_db)
        sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

// SQLite calls this in the middle of a running statement; a non-zero return makes that statement
// fail as interrupted. It is static because the C interface takes a plain function, with the
// object passed as `self`.
int CSQLite::ProgressCheck(void* self)
{
    auto* sqlite = static_cast<CSQLite*>(self);
    if (sqlite->m_stepDeadline && std::chrono::steady_clock::now() >= *sqlite->m_stepDeadline)
    {
        sqlite->m_interrupted = true;
        return 1;
    }
    return 0;
}

void CSQLite::SetStepDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    m_stepDeadline = deadline;
    m_interrupted = false;
    // The handler runs about every 50 virtual machine instructions, so a very short statement may
    // finish without being checked. Zero and a null function remove it.
    if (m_db)
        sqlite3_progress_handler(m_db, deadline ? 50 : 0, deadline ? &CSQLite::ProgressCheck : nullptr, this);
}

std::int64_t CSQLite::GetLastInsertRowID() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

int CSQLite::GetChanges() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

// ---------------------------------------------------------------------------------------------

CSQLite::Dataset::Dataset(CSQLite& owner, const char* statement)
    : m_owner(owner), m_statement(statement ? statement : "")
{
}

CSQLite::Dataset::~Dataset()
{
    Free();
}

// Calling this repeatedly walks through a text of several statements, since m_statement moves to
// the tail after each success. After an error it stays at the statement that failed.
bool CSQLite::Dataset::Compile()
{
    Free();
    if (*m_statement == '\0')
        return false;
    const char* tail = nullptr;
    sqlite3_stmt* vm = nullptr;
    int rc = m_owner.m_db ? sqlite3_prepare_v2(m_owner.m_db, m_statement, -1, &vm, &tail) : SQLITE_MISUSE;
    if (rc != SQLITE_OK)
    {
        m_error = ErrorText(m_owner.m_db, rc);
        m_owner.m_lastError = m_error;
        if (m_owner.m_logErrors)
            ZIR_LOG_AS(m_owner.Log(), LOG_ERR, "CSQLite::Dataset::Compile",
                       "SQLite error : compile query error - %s(%d)", m_error.c_str(), rc);
        return false;
    }
    m_statement = tail ? tail : "";
    if (!vm)
        return false; // only blanks or comments: nothing to run, nothing to report
    m_vm = vm;
    // Any value but DONE would let the first Execute step; ROW is the agreed starting value.
    m_lastResult = ROW;
    m_stepFailed = false;
    return true;
}

// Shared end of the Bind methods: success leaves earlier error texts alone, failure records and
// logs the new one.
bool CSQLite::Dataset::ReportBind(int rc)
{
    if (rc == SQLITE_OK)
        return true;
    m_error = ErrorText(m_owner.m_db, rc);
    m_owner.m_lastError = m_error;
    if (m_owner.m_logErrors)
        ZIR_LOG_AS(m_owner.Log(), LOG_ERR, "CSQLite::Dataset::Bind", "SQLite error : bind error - %s(%d)",
                   m_error.c_str(), rc);
    return false;
}

bool CSQLite::Dataset::BindText(int index, const char* text)
{
    if (!m_vm)
        return ReportBind(SQLITE_MISUSE);
    if (!text)
        return ReportBind(sqlite3_bind_null(m_vm, index));
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before Execute.
    return ReportBind(sqlite3_bind_text(m_vm, index, text, -1, SQLITE_TRANSIENT));
}

bool CSQLite::Dataset::BindInt(int index, int value)
{
    return ReportBind(m_vm ? sqlite3_bind_int(m_vm, index, value) : SQLITE_MISUSE);
}

bool CSQLite::Dataset::BindInt64(int index, std::int64_t value)
{
    return ReportBind(m_vm ? sqlite3_bind_int64(m_vm, index, value) : SQLITE_MISUSE);
}

bool CSQLite::Dataset::BindNull(int index)
{
    return ReportBind(m_vm ? sqlite3_bind_null(m_vm, index) : SQLITE_MISUSE);
}

bool CSQLite::Dataset::Execute()
{
    return Execute(nullptr, nullptr, nullptr);
}

bool CSQLite::Dataset::Execute(int* columns, const char*** values, const char*** names)
{
    // These pointers belong to the previous row and become invalid with the next step.
    m_values.clear();
    m_names.clear();
    int rc;
    if (!m_vm)
        rc = SQLITE_MISUSE;
    else if (m_lastResult == DONE)
        rc = DONE; // stepping a finished statement would silently run it again
    else
        rc = sqlite3_step(m_vm);
    // Error codes are kept here too, so after a failed step the getters see no current row.
    m_lastResult = rc;

    if (rc == ROW)
    {
        const int count = sqlite3_column_count(m_vm);
        m_values.resize(static_cast<std::size_t>(count));
        m_names.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            // SQLite owns the text and converts numbers to it; a NULL column gives a null pointer.
            m_values[static_cast<std::size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(m_vm, i));
            m_names[static_cast<std::size_t>(i)] = sqlite3_column_name(m_vm, i);
        }
        if (columns)
            *columns = count;
        if (values)
            *values = m_values.data();
        if (names)
            *names = m_names.data();
        return true;
    }
    if (columns)
        *columns = m_vm ? sqlite3_column_count(m_vm) : 0;
    if (values)
        *values = nullptr;
    if (names)
        *names = nullptr;
    if (rc == DONE)
        return true;

    m_stepFailed = true;
    // With nothing compiled the connection had no part in the failure, so the text comes from the
    // code alone.
    m_error = ErrorText(m_vm ? m_owner.m_db : nullptr, rc);
    m_owner.m_lastError = m_error;
    if (m_owner.m_logErrors)
        ZIR_LOG_AS(m_owner.Log(), LOG_ERR, "CSQLite::Dataset::Execute", "SQLite error : Dataset - execute error :%s",
                   sqlite3_errstr(rc));
    return false;
}

bool CSQLite::Dataset::Reset()
{
    if (!m_vm)
        return false;
    m_values.clear();
    m_names.clear();
    sqlite3_reset(m_vm); // repeats the last step's error, which Execute already reported
    // Takes the statement out of DONE; otherwise Execute would keep answering "done" without
    // stepping.
    m_lastResult = ROW;
    m_stepFailed = false;
    return true;
}

// Harmless to repeat. The position in the text and the last error are kept, which lets Compile
// call this before moving to the next statement.
void CSQLite::Dataset::Free()
{
    m_values.clear();
    m_names.clear();
    if (!m_vm)
        return;
    int rc = sqlite3_finalize(m_vm);
    m_vm = nullptr;
    // sqlite3_finalize repeats the error of a failed last step; that one is reported already.
    if (rc != SQLITE_OK && !m_stepFailed)
    {
        m_error = ErrorText(m_owner.m_db, rc);
        m_owner.m_lastError = m_error;
        if (m_owner.m_logErrors)
            ZIR_LOG_AS(m_owner.Log(), LOG_ERR, "CSQLite::Dataset::Free", "SQLite error : finalize error - %s(%d)",
                       m_error.c_str(), rc);
    }
    m_stepFailed = false;
}

int CSQLite::Dataset::GetColumnCount() const
{
    return m_vm ? sqlite3_column_count(m_vm) : 0;
}

// Also true when there is no current row, so it does not by itself prove that a NULL was stored.
bool CSQLite::Dataset::IsNull(int column) const
{
    return !m_vm || m_lastResult != ROW || sqlite3_column_type(m_vm, column) == SQLITE_NULL;
}

const char* CSQLite::Dataset::GetText(int column) const
{
    if (!m_vm || m_lastResult != ROW)
        return nullptr;
    return reinterpret_cast<const char*>(sqlite3_column_text(m_vm, column));
}

// Gives 0 both for a NULL column and without a current row; IsNull or GetLastResult tells these
// from a stored 0.
int CSQLite::Dataset::GetInt(int column) const
{
    return m_vm && m_lastResult == ROW ? sqlite3_column_int(m_vm, column) : 0;
}

std::int64_t CSQLite::Dataset::GetInt64(int column) const
{
    return m_vm && m_lastResult == ROW ? sqlite3_column_int64(m_vm, column) : 0;
}
