/*
 * Keeps the run infos of the castellan database in memory by RunID, answers lookups from that
 * table, sends records to a session and edits the machine, path, option and run tables.
 * ReloadRunInfo fills the table at construction and again after each successful edit, so lookups
 * follow the database. Get reads the four tables directly and leaves the memory table alone. Add
 * and Modify describe their SQL in an EditStatement and share the running and logging of it;
 * Remove builds its numeric statements itself. In RunInfo keys and addresses are unsigned, in the
 * database signed, and ParseU32 and AsColumn convert between the two.
 */
#include "ManageLibrary/ServerManage/BailiffManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"

namespace
{
// Decimal text of a 32-bit value, signed or not ("-1062731775" and "3232235521" give the same
// pattern); NULL gives 0.
std::uint32_t ParseU32(const char* text)
{
    // Parsed with 64 bits: where long has 32, strtol would stop 3232235521 at 2147483647. The cast
    // then wraps modulo 2^32, so -1062731775 becomes 3232235521. Text that does not start with a
    // number gives 0.
    return text ? static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10)) : 0u;
}

// Copies at most size - 1 characters and terminates; NULL becomes the missing-row text.
void CopyText(char* out, std::size_t size, const char* text)
{
    // strncpy writes no terminator when the text fills the size - 1 characters, hence the line
    // after it; a shorter text is padded with zeros. The size must be at least 1.
    std::strncpy(out, text ? text : CBailiffManager::MissingText, size - 1);
    out[size - 1] = '\0';
}
// A text field of a record: up to its first zero, at most size - 1 characters.
std::string FieldText(const char* field, std::size_t size)
{
    // A field filled to the end without a zero gives size - 1 characters and is not read past its
    // end.
    return std::string(field, ::strnlen(field, size - 1));
}

// The signed decimal form the database keeps a 32-bit key or address in.
int AsColumn(std::uint32_t value)
{
    // Keeps the bit pattern: 3232235521 becomes -1062731775. Statements must use this form, or a
    // WHERE on an address above 2147483647 would not match the stored row.
    return static_cast<int>(value);
}

// What the row loaders of Get fill and where they log.
struct GetContext
{
    CServerLog* log;
    CBailiffManager::InfoMap* rows;
};

// A (key, text) row of the machine, path or option table: the key into `key`, the text cut to
// its field. Ignores a row with another column count; a key read before keeps its first row.
template <std::size_t Size>
int LoadTextRow(void* context, int columns, char** values, const char* routine, std::uint32_t ServerManage::RunInfo::*key,
                char (ServerManage::RunInfo::*text)[Size])
{
    // The loader returns 0 for skipped and duplicate rows too, so one odd row does not make the
    // query count as failed.
    if (columns != 2 || !values)
        return 0;
    // Zeroed, so the fields that this table does not supply read as 0 or empty text.
    ServerManage::RunInfo record{};
    record.*key = ParseU32(values[0]);
    // A NULL text becomes an empty one here, unlike in ReloadRunInfoCallback, where it becomes
    // MissingText.
    CopyText(record.*text, Size, values[1] ? values[1] : "");
    auto& rows = *static_cast<GetContext*>(context);
    // emplace does not overwrite, so the first row of a key stays and the later one is only
    // logged. The key is logged in its signed form.
    if (!rows.rows->emplace(record.*key, record).second)
        ZIR_LOG_AS(*rows.log, LOG_ERR, routine, "Insert failed. Key : %d", AsColumn(record.*key));
    return 0;
}

// The row loaders of Get, one per kind.
int GetServerInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    // The member pointers choose the key and text field, and the array type of the text field sets
    // the length the text is cut to.
    return LoadTextRow(context, columns, values, "GetServerInfoCallback", &ServerManage::RunInfo::dwServerIP,
                       &ServerManage::RunInfo::szServerName);
}

int GetPathInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    return LoadTextRow(context, columns, values, "GetPathInfoCallback", &ServerManage::RunInfo::dwPathID,
                       &ServerManage::RunInfo::szPath);
}

int GetOptionInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    return LoadTextRow(context, columns, values, "GetOptionInfoCallback", &ServerManage::RunInfo::dwOptionID,
                       &ServerManage::RunInfo::szOption);
}

// Loads the bare links of a run info; its three texts stay empty. The column order here is RunID,
// PathID, OptionID, ServerIP, while ReloadRunInfoCallback expects the address second.
int GetRunInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    if (columns != 4 || !values)
        return 0;
    ServerManage::RunInfo record{};
    record.dwRunID = ParseU32(values[0]);
    record.dwPathID = ParseU32(values[1]);
    record.dwOptionID = ParseU32(values[2]);
    record.dwServerIP = ParseU32(values[3]);
    auto& rows = *static_cast<GetContext*>(context);
    if (!rows.rows->emplace(record.dwRunID, record).second)
        ZIR_LOG_AS(*rows.log, LOG_ERR, "GetRunInfoCallback", "Insert failed. Key : %d", AsColumn(record.dwRunID));
    return 0;
}

// One statement for Add or Modify: its text, the text value to bind (none for run infos, whose
// statement holds only numbers) and the key to bind after it.
struct EditStatement
{
    std::string text;
    bool bindsText = false;
    std::string value;
    bool bindsKey = false;
    int key = 0;
};

// Builds a statement whose only input is numbers; false when it does not fit.
bool FormatNumbers(std::string& out, const char* format, int a, int b, int c, int d = 0)
{
    char buffer[256];
    // The insert format has three placeholders; the surplus argument d is then ignored, as the
    // printf family allows. The return value is the length the full text needs, so 256 or more
    // means it was cut.
    const int n = std::snprintf(buffer, sizeof(buffer), format, a, b, c, d);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buffer))
        return false;
    // Set only on success; after a failure the caller's text is as it was before.
    out.assign(buffer, static_cast<std::size_t>(n));
    return true;
}
} // namespace

// Created on the first call, which therefore also runs the first load of the table.
CBailiffManager& CBailiffManager::GetInstance()
{
    static CBailiffManager instance(CCastellanDB::GetInstance());
    return instance;
}

CBailiffManager::CBailiffManager(CCastellanDB& db, CServerLog* log) : m_db(db), m_log(log)
{
    (void)ReloadRunInfo(); // a failure is logged; the table stays partial or empty
}

// The log given to the constructor wins; without one the lines go to DefaultLog.
CServerLog& CBailiffManager::Log() const { return m_log ? *m_log : DefaultLog; }

// Replaces the whole table from RunInfoQuery, one callback per row. The old rows go first, so
// references or iterators into m_runInfos do not survive a reload, and a query that fails midway
// leaves the rows read up to then.
bool CBailiffManager::ReloadRunInfo()
{
    m_runInfos.clear();
    CSQLite& sqlite = m_db.GetSQLite();
    if (sqlite.ExecuteQuery(RunInfoQuery, &CBailiffManager::ReloadRunInfoCallback, this))
        return true;
    // The line is written only when there is an error text; the caller learns of the failure from
    // the return value either way.
    const char* error = sqlite.GetLastError();
    if (error && *error)
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::ReloadRunInfo",
                   "Query failed : refresh runinfo failed : %s(Query:%s)", error, RunInfoQuery);
    return false;
}

// Stores one joined row; the context is the manager passed in by ReloadRunInfo. The columns must
// come as RunID, ServerIP, PathID, OptionID, name, path, option, and a row with another count is
// skipped.
int CBailiffManager::ReloadRunInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    auto* self = static_cast<CBailiffManager*>(context);
    if (columns != 7 || !values)
        return 0;
    ServerManage::RunInfo record;
    std::memset(&record, 0, sizeof(record));
    record.dwRunID = ParseU32(values[0]);
    record.dwServerIP = ParseU32(values[1]);
    record.dwPathID = ParseU32(values[2]);
    record.dwOptionID = ParseU32(values[3]);
    // A NULL name, path or option does not drop the row: the field shows MissingText and the run
    // info can still be found by its RunID.
    CopyText(record.szServerName, sizeof(record.szServerName), values[4]);
    CopyText(record.szPath, sizeof(record.szPath), values[5]);
    CopyText(record.szOption, sizeof(record.szOption), values[6]);
    // A RunID that is already in the table keeps its first record.
    if (!self->m_runInfos.emplace(record.dwRunID, record).second)
        ZIR_LOG_AS(self->Log(), LOG_ERR, "ReloadRunInfoCallback", "Reload failed");
    return 0;
}

// Copies the record out, so the caller's copy outlives the next reload; out is not touched when
// the RunID is unknown.
bool CBailiffManager::GetRunInfo(std::uint32_t runID, ServerManage::RunInfo& out) const
{
    auto found = m_runInfos.find(runID);
    if (found == m_runInfos.end())
        return false;
    out = found->second;
    return true;
}

// Walks the whole table, as it is keyed by RunID and not by address. Matches are added to out
// without clearing it, so calls for several addresses can collect into one map.
void CBailiffManager::GetRunInfoByIP(std::uint32_t address, RunInfoMap& out) const
{
    for (const auto& [runID, record] : m_runInfos)
        if (record.dwServerIP == address)
            out.emplace(runID, record);
}

// Sends a START packet, the records in batches and a FINISH packet. With N records per packet, 2N
// + 1 records go out as N, N and 1. The first failed send ends the transfer with false, and no
// FINISH follows.
bool CBailiffManager::SendRunInfo(CSession& session, const RunInfoMap& runInfos) const
{
    using namespace ServerManage;
    // Nothing to send counts as success, and not even START and FINISH go out.
    if (runInfos.empty())
        return true;
    if (!SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0, 0, RUN_INFO_START, nullptr, ERROR_NONE))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo", "SS:0x%p/UpdateRunList : SendRunInfoStart packet failed",
                static_cast<void*>(&session));
        return false;
    }

    RunInfo batch[RUN_INFO_PER_PACKET];
    std::size_t collected = 0;
    auto sendBatch = [&]() {
        // The data length field has 16 bits, so RUN_INFO_PER_PACKET records must stay under 65536
        // bytes; keep this in mind when either grows.
        const bool sent = SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0,
                                           static_cast<std::uint16_t>(collected * sizeof(RunInfo)),
                                           RUN_INFO_RECORDS, batch, ERROR_NONE);
        if (!sent)
            ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo",
                       "SS:0x%p/UpdateRunList : SendRunInfoNow packet failed", static_cast<void*>(&session));
        collected = 0;
        return sent;
    };
    for (const auto& entry : runInfos)
    {
        batch[collected++] = entry.second;
        // sendBatch runs only once the array is full, and it resets collected, so the next record
        // starts again at index 0.
        if (collected == RUN_INFO_PER_PACKET && !sendBatch())
            return false;
    }
    // Sends the remainder; when the number of records is a multiple of the batch size there is
    // none, and no empty packet goes out.
    if (collected != 0 && !sendBatch())
        return false;

    if (!SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0, 0, RUN_INFO_FINISH, nullptr, ERROR_NONE))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo", "SS:0x%p/UpdateRunList : SendRunInfoFinish packet failed",
                static_cast<void*>(&session));
        return false;
    }
    return true;
}

// ---- Editing ----------------------------------------------------------------------------------

bool CBailiffManager::Get(int infoType, InfoMap& out)
{
    // Emptied before the kind is looked at, so an unknown kind leaves out empty as well.
    out.clear();
    const char* statement = nullptr;
    CSQLite::RowCallback loader = nullptr;
    // Pairs each statement with the loader that expects its columns in that order and number;
    // changing a column list means changing its loader too, as rows with another count are
    // silently skipped.
    switch (infoType)
    {
    case INFO_SERVER:
        statement = "SELECT IP, ServerName FROM TblServerInfo";
        loader = &GetServerInfoCallback;
        break;
    case INFO_PATH:
        statement = "SELECT PathID, RunPath FROM TblRunPath";
        loader = &GetPathInfoCallback;
        break;
    case INFO_OPTION:
        statement = "SELECT OptionID, RunOption FROM TblRunOptions";
        loader = &GetOptionInfoCallback;
        break;
    case INFO_RUNINFO:
        statement = "SELECT RunID, PathID, OptionID, ServerIP FROM TblRunInfo";
        loader = &GetRunInfoCallback;
        break;
    default:
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Get", "Unknown InfoType : %d", infoType);
        return false;
    }
    // Lives on this stack frame and only lends the log and the caller's map to the loader while
    // the query runs.
    GetContext context{&Log(), &out};
    CSQLite& sqlite = m_db.GetSQLite();
    if (sqlite.ExecuteQuery(statement, loader, &context))
        return true;
    // After a failure out may still hold the rows loaded before it.
    ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Get", "Query failed : refresh runinfo failed : %s(Query:%s)",
               sqlite.GetLastError(), statement);
    return false;
}

namespace
{
// The Add statement of a kind; false for an unknown kind or a statement that cannot be built
// (`known` tells the two apart).
bool MakeAddStatement(int infoType, const ServerManage::RunInfo& record, EditStatement& out, bool& known)
{
    known = true;
    switch (infoType)
    {
    // The address is the key and comes from the caller, so both placeholders are bound, the key
    // first.
    case CBailiffManager::INFO_SERVER:
        out.text = "INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)";
        out.bindsKey = true;
        out.key = AsColumn(record.dwServerIP);
        out.bindsText = true;
        out.value = FieldText(record.szServerName, sizeof(record.szServerName));
        return true;
    case CBailiffManager::INFO_PATH:
        // The key is given as NULL because the database is to assign it; record.dwPathID is not
        // used. GetLastInsertKey asks for the new number afterwards.
        out.text = "INSERT INTO TblRunPath (PathID, RunPath) VALUES (NULL, ?)";
        out.bindsText = true;
        out.value = FieldText(record.szPath, sizeof(record.szPath));
        return true;
    case CBailiffManager::INFO_OPTION:
        out.text = "INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (NULL, ?)";
        out.bindsText = true;
        out.value = FieldText(record.szOption, sizeof(record.szOption));
        return true;
    case CBailiffManager::INFO_RUNINFO:
        // Contains only integers, so it is formatted instead of bound. The insert names no
        // columns, so the values must follow the column order of TblRunInfo.
        return FormatNumbers(out.text, "INSERT INTO TblRunInfo values(NULL, %d, %d, %d)", AsColumn(record.dwPathID),
                             AsColumn(record.dwOptionID), AsColumn(record.dwServerIP));
    default:
        known = false;
        return false;
    }
}

// The key in the record selects the row and the other field is the new value. A machine's address
// is its key, so it cannot be changed this way. In SQL an update that matches no row is not an
// error.
bool MakeModifyStatement(int infoType, const ServerManage::RunInfo& record, EditStatement& out, bool& known)
{
    known = true;
    switch (infoType)
    {
    case CBailiffManager::INFO_SERVER:
        out.text = "UPDATE TblServerInfo SET ServerName = ? WHERE IP = ?";
        out.bindsText = true;
        out.value = FieldText(record.szServerName, sizeof(record.szServerName));
        out.bindsKey = true;
        out.key = AsColumn(record.dwServerIP);
        return true;
    case CBailiffManager::INFO_PATH:
        out.text = "UPDATE TblRunPath SET RunPath = ? WHERE PathID = ?";
        out.bindsText = true;
        out.value = FieldText(record.szPath, sizeof(record.szPath));
        out.bindsKey = true;
        out.key = AsColumn(record.dwPathID);
        return true;
    case CBailiffManager::INFO_OPTION:
        out.text = "UPDATE TblRunOptions SET RunOption = ? WHERE OptionID = ?";
        out.bindsText = true;
        out.value = FieldText(record.szOption, sizeof(record.szOption));
        out.bindsKey = true;
        out.key = AsColumn(record.dwOptionID);
        return true;
    case CBailiffManager::INFO_RUNINFO:
        return FormatNumbers(out.text, "UPDATE TblRunInfo SET PathID = %d, OptionID = %d, ServerIP = %d WHERE RunID = %d",
                             AsColumn(record.dwPathID), AsColumn(record.dwOptionID), AsColumn(record.dwServerIP),
                             AsColumn(record.dwRunID));
    default:
        known = false;
        return false;
    }
}

// Compiles and runs one edit statement; the key of a machine insert comes first, the text of
// an update first (the order of the placeholders).
bool RunEdit(CSQLite& sqlite, const EditStatement& statement, bool keyFirst, std::string& error)
{
    // The statement outlives the dataset, so the text and value pointers taken from it stay valid
    // until the execution is over.
    CSQLite::Dataset dataset(sqlite, statement.text.c_str());
    bool ok = dataset.Compile();
    int index = 1;
    // The index moves on only when a value is really bound. A machine insert binds the key at 1
    // and the name at 2; a path insert has no key, so its text gets 1 even with keyFirst. After
    // the first failure ok stays false and the later steps are skipped.
    auto bindKey = [&] { ok = ok && (!statement.bindsKey || dataset.BindInt(index++, statement.key)); };
    auto bindText = [&] { ok = ok && (!statement.bindsText || dataset.BindText(index++, statement.value.c_str())); };
    if (keyFirst)
    {
        bindKey();
        bindText();
    }
    else
    {
        bindText();
        bindKey();
    }
    ok = ok && dataset.Execute();
    // The error text is taken here, while the dataset still exists; it goes away when the function
    // returns.
    if (!ok)
        error = dataset.GetError();
    return ok;
}
} // namespace

namespace
{
// The steps Add and Modify share once their statement is made: the failure lines of an unknown
// kind, a statement that could not be made, and a statement that failed. `operation` is "Add"
// or "Modify".
bool RunMadeEdit(CServerLog& log, CSQLite& sqlite, const char* routine, const char* operation, bool made, bool known,
                 const EditStatement& statement, int infoType, bool keyFirst)
{
    // The statement was not made, so nothing reaches the database; known decides which of the two
    // lines is logged.
    if (!made)
    {
        if (!known)
            ZIR_LOG_AS(log, LOG_ERR, routine, "Unknown InfoType : %d", infoType);
        else
            ZIR_LOG_AS(log, LOG_ERR, routine, "Make query failed : %s", statement.text.c_str());
        return false;
    }
    std::string error;
    if (RunEdit(sqlite, statement, keyFirst, error))
        return true;
    // The logged query shows the placeholders, not the values bound to them.
    ZIR_LOG_AS(log, LOG_ERR, routine, "%s failed : error : %s(Query:%s)", operation, error.c_str(),
               statement.text.c_str());
    return false;
}
} // namespace

// Inserts the record and then reloads the table. The reload runs only after a successful insert,
// so a rejected one leaves the table in memory alone. False can also mean that the insert went
// through and the reload failed.
bool CBailiffManager::Add(int infoType, const ServerManage::RunInfo& record)
{
    EditStatement statement;
    bool known = true;
    const bool made = MakeAddStatement(infoType, record, statement, known);
    return RunMadeEdit(Log(), m_db.GetSQLite(), "CBailiffManager::Add", "Add", made, known, statement, infoType, true) &&
           ReloadRunInfo();
}

bool CBailiffManager::Modify(int infoType, const ServerManage::RunInfo& record)
{
    EditStatement statement;
    bool known = true;
    const bool made = MakeModifyStatement(infoType, record, statement, known);
    // Text before key, because the placeholders stand in SET before WHERE; swapping them would
    // bind the key as the new text.
    return RunMadeEdit(Log(), m_db.GetSQLite(), "CBailiffManager::Modify", "Modify", made, known, statement, infoType,
                       false) &&
           ReloadRunInfo();
}

// Deletes the row and, for a machine, path or option, the run infos that refer to it, then
// reloads. Removing path 7 deletes PathID 7 from TblRunPath and then the TblRunInfo rows with
// PathID 7.
bool CBailiffManager::Remove(int infoType, std::uint32_t key)
{
    const char* format = nullptr;
    const char* relatedColumn = nullptr;
    switch (infoType)
    {
    case INFO_SERVER:
        format = "DELETE FROM TblServerInfo WHERE IP = %d";
        relatedColumn = "ServerIP";
        break;
    case INFO_PATH:
        format = "DELETE FROM TblRunPath WHERE PathID = %d;";
        relatedColumn = "PathID";
        break;
    case INFO_OPTION:
        format = "DELETE FROM TblRunOptions WHERE OptionID = %d;";
        relatedColumn = "OptionID";
        break;
    // No related column: nothing else is deleted along with a run info.
    case INFO_RUNINFO:
        format = "DELETE FROM TblRunInfo WHERE RunID = %d";
        break;
    default:
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Remove", "Unknown InfoType : %d", infoType);
        return false;
    }
    char statement[128];
    // Each format above has exactly one %d, which takes the key in its signed column form.
    const int n = std::snprintf(statement, sizeof(statement), format, AsColumn(key));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(statement))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Remove", "Make query failed : %s", format);
        return false;
    }
    CSQLite& sqlite = m_db.GetSQLite();
    if (!sqlite.ExecuteQuery(statement))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Remove", "Delete failed : error : %s(Query:%s)",
                   sqlite.GetLastError(), statement);
        return false;
    }
    if (relatedColumn)
    {
        char related[128];
        // The column name is one of the literals above, not input. The longest text, with ServerIP
        // and -2147483648, has about 50 characters and fits the buffer.
        std::snprintf(related, sizeof(related), "DELETE FROM TblRunInfo WHERE %s = %d;", relatedColumn, AsColumn(key));
        if (!sqlite.ExecuteQuery(related))
        {
            ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::Remove", "Delete related failed : error : %s(Query:%s)",
                       sqlite.GetLastError(), related);
            return false;
        }
    }
    return ReloadRunInfo();
}

// Meant to be called right after Add, since the next insert on the same connection replaces the
// value. The row number is narrowed to the 32 bits that keys have here.
std::uint32_t CBailiffManager::GetLastInsertKey() const
{
    return static_cast<std::uint32_t>(m_db.GetSQLite().GetLastInsertRowID());
}
