#pragma once
// Thin wrapper over one SQLite database connection, the only way the store reaches its file.
// CSQLite owns the connection and runs whole statements with a row callback; CSQLite::Dataset
// compiles one statement, takes bound values and steps through its rows. The wrapper never
// builds SQL itself: operator-typed text always travels as a bound value.
// One thread at a time per object (castellan: the process thread; the desktop tools: their UI
// thread). Several objects, in one process or several, may use one file at once: a busy timeout
// makes a writer wait for the others instead of failing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CServerLog;
struct sqlite3;
struct sqlite3_stmt;

class CSQLite
{
public:
    // Result codes of a step, as the store's readers test them.
    static constexpr int ROW = 100;
    static constexpr int DONE = 101;
    // Compiles one statement, binds `numbers`, then `texts`, to its parameters in that order and
    // runs it once: the set-up tools' and tests' way of writing a row with outside text. False (the
    // dataset has logged why) when any step fails.
    [[nodiscard]] bool ExecuteBound(const char* statement, const std::vector<int>& numbers,
                                    const std::vector<std::string>& texts);

    // How long a statement waits for another connection's lock before it reports "busy", unless
    // SetBusyTimeout says otherwise.
    static constexpr int BusyTimeoutMs = 5000;

    // Row callback of ExecuteQuery: (context, column count, values, names); return 0 to go on,
    // anything else aborts the statement (ExecuteQuery then fails). NULL values are null pointers.
    using RowCallback = int (*)(void* context, int columns, char** values, char** names);

    // Failures go to `log` (the process's DefaultLog unless a test gives its own); the log must
    // outlive this object. Not yet open.
    explicit CSQLite(CServerLog* log = nullptr);
    // Releases the kept error text and closes the connection.
    ~CSQLite();
    CSQLite(const CSQLite&) = delete;
    CSQLite& operator=(const CSQLite&) = delete;

    // Opens (creating it when absent) the database file at path and checks that it is readable
    // as a database; an empty path is refused. A connection opened before is closed first. On failure logs
    // "Can't open database : <path>(<result code>)", keeps the error text and returns false.
    [[nodiscard]] bool Open(const char* path);
    bool IsOpen() const { return m_db != nullptr; }

    // Runs every statement of the text, calling callback (may be null) for each result row.
    // On failure logs "Execute Query failed : <error>(Query:<statement>)", keeps the error text
    // and returns false. For fixed texts only; statements with outside text use a Dataset.
    [[nodiscard]] bool ExecuteQuery(const char* statement, RowCallback callback = nullptr,
                                    void* context = nullptr);

    // How long a statement waits for another connection's lock before failing as busy (kept for
    // later Opens too). A server thread that serves everyone sets it short.
    void SetBusyTimeout(int milliseconds);
    int GetBusyTimeout() const { return m_busyTimeoutMs; }

    // Statements stepped on this connection give up (their step fails as interrupted) once
    // `deadline` has passed, so that a read of unknown size cannot hold a thread that serves
    // everyone; nullopt lifts the bound. Checked every few dozen steps of the engine.
    void SetStepDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Whether the last statement gave up at the deadline.
    bool WasInterrupted() const { return m_interrupted; }

    // Row ID of the latest successful INSERT on this connection (0 when none).
    std::int64_t GetLastInsertRowID() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
    int GetChanges() const;

    // When false, neither this object nor its datasets log failures; error texts are kept still.
    void SetLogErrors(bool logErrors) { m_logErrors = logErrors; }
    bool GetLogErrors() const { return m_logErrors; }

    // The last error text of Open, ExecuteQuery or one of its datasets ("" when none), so that a
    // caller above a store operation can name the cause. Valid until the next failure.
    const char* GetLastError() const { return m_lastError.c_str(); }

    // One compiled statement of a CSQLite. A short-lived stack object: the owner and the
    // statement text must outlive it. Same thread rule as its owner.
    class Dataset
    {
    public:
        // No statement compiled yet, no error, last result ROW.
        Dataset(CSQLite& owner, const char* statement);
        // Frees the compiled statement.
        ~Dataset();
        Dataset(const Dataset&) = delete;
        Dataset& operator=(const Dataset&) = delete;

        // Frees any earlier statement, then compiles the first statement of the text. An empty
        // text (or one holding only blanks and comments) fails without a log line. On success
        // the statement text moves on to what follows the compiled statement. On failure logs
        // "SQLite error : compile query error - <error>(<result code>)" and keeps the error.
        [[nodiscard]] bool Compile();

        // Binds a value to the 1-based parameter index ("?" or "?NNN") of the compiled
        // statement, before its first step or after Reset. Text is copied; null text binds NULL.
        // On failure logs "SQLite error : bind error - <error>(<result code>)".
        [[nodiscard]] bool BindText(int index, const char* text);
        [[nodiscard]] bool BindInt(int index, int value);
        [[nodiscard]] bool BindInt64(int index, std::int64_t value);
        [[nodiscard]] bool BindNull(int index);

        // Steps the statement once. True on a row (GetLastResult() == ROW) and when done
        // (DONE). Once done it stays done without running the statement again (see Reset).
        // Other results log "SQLite error : Dataset - execute error :<library text>", keep the
        // connection's error text on the dataset and return false.
        [[nodiscard]] bool Execute();
        // As Execute, and hands out the current row the way the store's readers walk it:
        // column count, values and names; the arrays stay valid until the next step, Reset,
        // Free or the end of the dataset. On "done" the values pointer is null. NULL columns are
        // null pointers; numbers come as decimal text. Any out-argument may be null.
        [[nodiscard]] bool Execute(int* columns, const char*** values, const char*** names);

        // Makes the statement runnable again from its start, keeping the bound values.
        [[nodiscard]] bool Reset();
        // Finalizes the compiled statement, if any; a finalize failure not already reported
        // by a failed step logs "SQLite error : finalize error - <error>(<result code>)".
        void Free();

        // Columns of the current row (valid after Execute returned a row).
        int GetColumnCount() const;
        bool IsNull(int column) const;
        // Null for NULL columns; valid until the next step.
        const char* GetText(int column) const;
        int GetInt(int column) const;
        std::int64_t GetInt64(int column) const;

        // The text still to compile: after a successful Compile, the tail behind its statement.
        const char* GetStatementText() const { return m_statement; }
        // This dataset's last error text ("" when none).
        const char* GetError() const { return m_error.c_str(); }
        bool HasError() const { return !m_error.empty(); }
        // Result code of the last step; ROW before the first.
        int GetLastResult() const { return m_lastResult; }
        bool IsCompiled() const { return m_vm != nullptr; }

    private:
        bool ReportBind(int rc);

        CSQLite& m_owner;
        sqlite3_stmt* m_vm = nullptr;
        const char* m_statement;
        std::string m_error;
        int m_lastResult = ROW;
        bool m_stepFailed = false;
        std::vector<const char*> m_values;
        std::vector<const char*> m_names;
    };

private:
    void Close();
    CServerLog& Log() const;

    sqlite3* m_db = nullptr;
    static int ProgressCheck(void* self);

    int m_busyTimeoutMs = BusyTimeoutMs;
    std::optional<std::chrono::steady_clock::time_point> m_stepDeadline;
    bool m_interrupted = false;
    std::string m_lastError;
    bool m_logErrors = true;
    CServerLog* m_log;
};
