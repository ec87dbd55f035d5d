/*
 * Keeps records of operator actions in SQLite as a chain: the SHA-256 hash of each row covers the
 * hash of the row before it, so Verify can find a row that was edited or is missing in between.
 * Record folds repeated refusals, Queue logs a record and holds it in memory, and Flush appends
 * all that wait in one transaction, keeping them for the next try when it fails. Retention removes
 * rows from the oldest end and leaves the Seq and hash of the last one removed as an anchor, from
 * which Append and Verify go on. Read flushes first, then lists within a time budget.
 */
#include "ManageLibrary/Db/AuditTrail.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Db/SQLite.h"

// Each statement is IF NOT EXISTS, so a column changed here does not reach a table that already
// exists. Seq is the rowid, which SQLite keeps at the end of every index entry, so an index on
// (Kind, Time) also yields rows of equal Time in Seq order, as List asks for.
const char* const CAuditStore::CreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS TblAudit (Seq INTEGER PRIMARY KEY, Time INTEGER NOT NULL, Operator TEXT NOT NULL, "
    "Address TEXT NOT NULL, Kind TEXT NOT NULL, RunID INTEGER, Answer INTEGER, Detail TEXT NOT NULL, "
    "Hash TEXT NOT NULL)",
    // The hash of the last record removed by retention, from which the chain goes on.
    "CREATE TABLE IF NOT EXISTS TblAuditAnchor (Seq INTEGER NOT NULL, Hash TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS TblAuditTime ON TblAudit (Time)",
    "CREATE INDEX IF NOT EXISTS TblAuditOperator ON TblAudit (Operator, Time)",
    "CREATE INDEX IF NOT EXISTS TblAuditRunID ON TblAudit (RunID, Time)",
    "CREATE INDEX IF NOT EXISTS TblAuditKind ON TblAudit (Kind, Time)",
};
const std::size_t CAuditStore::CreateStatementCount = std::size(CAuditStore::CreateStatements);

namespace
{
// Each field as "<length>:<bytes>" so that no choice of texts makes two records hash alike.
void AddField(crypto_hash_sha256_state& state, const std::string& text)
{
    // The fields "ab" and "c" are hashed as "2:ab1:c" and "a" and "bc" as "1:a2:bc"; joined
    // without lengths both would be "abc".
    const std::string prefix = std::to_string(text.size()) + ":";
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// An absent value is hashed as "-", which no number prints as, so it stays distinct from 0.
std::string Optional(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; }

// BEGIN IMMEDIATE takes the write lock before the last hash is read, so that castellan and
// registrar appending at once never both chain onto the same record.
class Transaction
{
public:
    // When BEGIN fails, for instance because another process holds the write lock, m_open stays
    // false and the destructor does nothing; callers must test IsOpen before they write.
    explicit Transaction(CSQLite& sqlite) : m_sqlite(sqlite) { m_open = m_sqlite.ExecuteQuery("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Every early return of a caller undoes its work here. Callers declare the transaction
        // before their datasets, so it is destroyed after them.
        if (m_open)
            (void)m_sqlite.ExecuteQuery("ROLLBACK");
    }
    bool IsOpen() const { return m_open; }
    bool Commit()
    {
        if (!m_open)
            return false;
        // Cleared before COMMIT is tried, because a failed COMMIT is rolled back right here and
        // the destructor must not do it a second time.
        m_open = false;
        if (m_sqlite.ExecuteQuery("COMMIT"))
            return true;
        (void)m_sqlite.ExecuteQuery("ROLLBACK");
        return false;
    }

private:
    CSQLite& m_sqlite;
    bool m_open = false;
};

// Finds the Seq and hash the next record chains onto: the newest row, else the anchor when
// retention has emptied the table, else Seq 0 for a new database, whose first record becomes 1.
// With an anchor at Seq 500 and no rows the next record is 501. False means a query failed, not
// that nothing was found.
bool LastLink(CSQLite& sqlite, std::int64_t& seq, std::string& hash)
{
    seq = 0;
    hash.clear();
    CSQLite::Dataset last(sqlite, "SELECT Seq, Hash FROM TblAudit ORDER BY Seq DESC LIMIT 1");
    if (!last.Compile() || !last.Execute())
        return false;
    if (last.GetLastResult() == CSQLite::ROW)
    {
        seq = last.GetInt64(0);
        hash = last.GetText(1) ? last.GetText(1) : "";
        return true;
    }
    CSQLite::Dataset anchor(sqlite, "SELECT Seq, Hash FROM TblAuditAnchor ORDER BY Seq DESC LIMIT 1");
    if (!anchor.Compile() || !anchor.Execute())
        return false;
    if (anchor.GetLastResult() == CSQLite::ROW)
    {
        seq = anchor.GetInt64(0);
        hash = anchor.GetText(1) ? anchor.GetText(1) : "";
    }
    return true;
}

// Turns a NULL column into an empty text, since a std::string must not be built from a null
// pointer.
std::string Text(const CSQLite::Dataset& row, int column)
{
    const char* text = row.GetText(column);
    return text ? text : "";
}

// One row of "SELECT Seq, Time, Operator, Address, Kind, RunID, Answer, Detail, Hash".
AuditRecord RecordOfRow(const CSQLite::Dataset& row)
{
    AuditRecord record;
    record.seq = row.GetInt64(0);
    record.timeMs = row.GetInt64(1);
    record.operatorID = Text(row, 2);
    record.address = Text(row, 3);
    record.kind = Text(row, 4);
    // NULL must stay an absent value and not become 0: ChainHash writes "-" for one and "0" for
    // the other, and Verify would report a mismatch.
    if (!row.IsNull(5))
        record.runID = row.GetInt64(5);
    if (!row.IsNull(6))
        record.answer = row.GetInt(6);
    record.detail = Text(row, 7);
    record.hash = Text(row, 8);
    return record;
}
} // namespace

// The comparison is exact, so a kind in other case is unknown.
bool AuditKinds::IsKnown(const std::string& text)
{
    for (const char* kind : AuditKinds::All)
        if (text == kind)
            return true;
    return false;
}

// Reads a date, optionally with hour and minute, then seconds, then "Z" or an offset such as
// "+02:00"; without a zone the time is local. With end set, the parts left out are filled to their
// last value: "2024-05-01" means 23:59:59.999 and "2024-05-01T10:30" means 10:30:59.999. ms is
// written only on success.
bool AuditTime::Parse(const std::string& text, std::int64_t& ms, bool end)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* p = text.c_str();
    // %n stores how many characters were read and does not count in sscanf's result. Requiring 10
    // enforces the padded form: "2024-5-1" gives three numbers but uses only 8 characters.
    if (std::sscanf(p, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return false;
    p += used;
    bool hasMinute = false, hasSecond = false;
    if (*p == 'T' || *p == ' ')
    {
        ++p;
        // Again the length check: "9:30" uses 4 characters and is refused, "09:30" uses 5.
        if (std::sscanf(p, "%2d:%2d%n", &hour, &minute, &used) != 2 || used != 5)
            return false;
        p += used;
        hasMinute = true;
        if (*p == ':')
        {
            if (std::sscanf(p + 1, "%2d%n", &second, &used) != 1 || used != 2)
                return false;
            // Skips the colon and the two digits, so that p stands on the zone or on the end of
            // the text.
            p += 3;
            hasSecond = true;
        }
    }
    // Second 60 is let through for a leap second; the conversion below carries it into the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    if (end && !hasMinute)
        hour = 23, minute = 59;
    // Separate from the test above, since a text may give the minute but not the second.
    if (end && !hasSecond)
        second = 59;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t seconds = 0;
    if (*p == '\0')
    {
        // -1 lets mktime work out whether daylight saving time applies on that date; 0 would shift
        // summer times by an hour.
        parts.tm_isdst = -1;
        seconds = std::mktime(&parts);
    }
    else
    {
        int offset = 0;
        if (*p == 'Z' && p[1] == '\0')
            offset = 0;
        else
        {
            int hours = 0, minutes = 0;
            if ((*p != '+' && *p != '-') || std::sscanf(p + 1, "%2d:%2d%n", &hours, &minutes, &used) != 2 ||
                used != 5 || p[1 + used] != '\0')
                return false;
            // "+02:00" gives 7200 and "-01:30" gives -5400.
            offset = (*p == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
        }
        // timegm takes the parts as UTC, so the offset is subtracted: 12:00 at +02:00 is 10:00
        // UTC.
        seconds = ::timegm(&parts) - offset;
    }
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    // With end set the whole last second is included, because List compares with "Time <=" on
    // milliseconds.
    ms = static_cast<std::int64_t>(seconds) * 1000 + (end ? 999 : 0);
    return true;
}

std::string AuditTime::Iso(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[48];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof(zone), "%z", &local);  // +0100
    char out[80];
    // strftime writes the zone as "+0100" without a colon; the first three characters and the two
    // from index 3 make "+01:00" of it.
    std::snprintf(out, sizeof(out), "%s.%03d%.3s:%.2s", text, static_cast<int>(ms % 1000), zone, zone + 3);
    return out;
}

std::string AuditTime::Local(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The order and form of the fields are part of the stored data: changing either makes Verify
// reject every record written before. Seq is covered too, so a record cannot be renumbered
// unnoticed. record.hash is not read, which lets Append fill it from the result and Verify compare
// it.
std::string CAuditStore::ChainHash(const std::string& previousHash, const AuditRecord& record)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    AddField(state, previousHash);
    AddField(state, std::to_string(record.seq));
    AddField(state, std::to_string(record.timeMs));
    AddField(state, record.operatorID);
    AddField(state, record.address);
    AddField(state, record.kind);
    AddField(state, Optional(record.runID));
    AddField(state, record.answer ? std::to_string(*record.answer) : "-");
    AddField(state, record.detail);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // Two hex digits for each byte and the closing NUL.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    return hex;
}

// Stops at the first failure. Calling it again is harmless, as statements that already took effect
// change nothing.
bool CAuditStore::EnsureTables()
{
    for (std::size_t i = 0; i < CreateStatementCount; ++i)
        if (!m_sqlite.ExecuteQuery(CreateStatements[i]))
            return false;
    return true;
}

// Stores all the records or none. After Seq 41, three records become 42, 43 and 44, each chained
// onto the one before. On failure the caller's vector is unchanged, so Flush can pass the same
// records again.
bool CAuditStore::Append(std::vector<AuditRecord>& records)
{
    // Returns before the transaction, so an empty call never takes the write lock.
    if (records.empty())
        return true;
    Transaction transaction(m_sqlite);
    if (!transaction.IsOpen())
        return false;
    std::int64_t seq = 0;
    std::string hash;
    if (!LastLink(m_sqlite, seq, hash))
        return false;
    CSQLite::Dataset insert(m_sqlite, "INSERT INTO TblAudit (Seq, Time, Operator, Address, Kind, RunID, Answer, "
                                      "Detail, Hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.Compile())
        return false;
    std::vector<std::pair<std::int64_t, std::string>> links;
    links.reserve(records.size());
    for (AuditRecord& record : records)
    {
        // Works on a copy: the caller's record must not carry a Seq or hash that a rollback then
        // takes back.
        AuditRecord stored = record;
        stored.seq = ++seq;
        // Seq must be set before this, as the hash covers it.
        stored.hash = ChainHash(hash, stored);
        hash = stored.hash;
        // The chain of && stops at the first bind that fails. Absent values are stored as NULL, so
        // that RecordOfRow reads them back as absent and the hash still matches.
        const bool bound =
            insert.Reset() && insert.BindInt64(1, stored.seq) && insert.BindInt64(2, stored.timeMs) &&
            insert.BindText(3, stored.operatorID.c_str()) && insert.BindText(4, stored.address.c_str()) &&
            insert.BindText(5, stored.kind.c_str()) &&
            (stored.runID ? insert.BindInt64(6, *stored.runID) : insert.BindNull(6)) &&
            (stored.answer ? insert.BindInt(7, *stored.answer) : insert.BindNull(7)) &&
            insert.BindText(8, stored.detail.c_str()) && insert.BindText(9, stored.hash.c_str());
        if (!bound || !insert.Execute())
            return false;
        links.emplace_back(stored.seq, stored.hash);
    }
    // Released before COMMIT, so that the statement is no longer in use when the transaction ends.
    insert.Free();
    if (!transaction.Commit())
        return false;
    // Only now are the rows stored for certain, so the callers' records may take their Seq and
    // hash.
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        records[i].seq = links[i].first;
        records[i].hash = links[i].second;
    }
    return true;
}

namespace
{
// Removes every record up to the one the query selects as the last to go (bound to ?1, and with
// ?2 the first Seq that must stay however far the query reaches), keeping its hash as the anchor
// the chain goes on from. The number removed, 0 when the query selects none, -1 on failure.
std::int64_t RemoveThrough(CSQLite& sqlite, const char* lastToGo, std::int64_t bound, std::int64_t atMost)
{
    Transaction transaction(sqlite);
    if (!transaction.IsOpen())
        return -1;
    std::int64_t firstSeq = 0;
    {
        CSQLite::Dataset first(sqlite, "SELECT MIN(Seq) FROM TblAudit");
        if (!first.Compile() || !first.Execute())
            return -1;
        // MIN over an empty table still returns a row, holding NULL; hence the second test.
        if (first.GetLastResult() != CSQLite::ROW || first.IsNull(0))
            return 0;
        firstSeq = first.GetInt64(0);
    }
    CSQLite::Dataset last(sqlite, lastToGo);
    // With the first Seq 101 and atMost 50, stay is 151 and at most 101 to 150 go. The comparison
    // is written as a subtraction because firstSeq + atMost could overflow.
    const std::int64_t stay = atMost >= INT64_MAX - firstSeq ? INT64_MAX : firstSeq + atMost;
    if (!last.Compile() || !last.BindInt64(1, bound) || !last.BindInt64(2, stay) || !last.Execute())
        return -1;
    if (last.GetLastResult() != CSQLite::ROW)
        return 0;
    const std::int64_t seq = last.GetInt64(0);
    // Copied before Free, because the text belongs to the statement, and before the row itself is
    // deleted.
    const std::string hash = Text(last, 1);
    last.Free();
    // The anchor table holds one row at most. It is replaced in the same transaction as the
    // removal, so the chain never starts from a row that does not match.
    if (!sqlite.ExecuteQuery("DELETE FROM TblAuditAnchor"))
        return -1;
    CSQLite::Dataset anchor(sqlite, "INSERT INTO TblAuditAnchor (Seq, Hash) VALUES (?, ?)");
    if (!anchor.Compile() || !anchor.BindInt64(1, seq) || !anchor.BindText(2, hash.c_str()) || !anchor.Execute())
        return -1;
    anchor.Free();
    CSQLite::Dataset remove(sqlite, "DELETE FROM TblAudit WHERE Seq <= ?");
    if (!remove.Compile() || !remove.BindInt64(1, seq) || !remove.Execute())
        return -1;
    remove.Free();
    // Must follow the DELETE directly: another change on this connection would replace the count.
    const std::int64_t removed = sqlite.GetChanges();
    return transaction.Commit() ? removed : -1;
}
} // namespace

// For times 10, 20, 50, 30, 60 at Seq 1 to 5 and a cutoff of 40, Seq 4 is the last older one, so 1
// to 4 go, the record stamped 50 included.
std::int64_t CAuditStore::RemoveOlderThan(std::int64_t cutoffMs, std::int64_t atMost)
{
    // Everything up to the last record older than the cutoff goes (a record stamped later but
    // chained earlier would otherwise leave a hole in the chain).
    return RemoveThrough(m_sqlite,
                         "SELECT Seq, Hash FROM TblAudit WHERE Time < ?1 AND Seq < ?2 ORDER BY Seq DESC LIMIT 1",
                         cutoffMs, atMost);
}

// With the newest Seq 1000 and keep 300, records up to 700 go and 701 to 1000 stay. atMost may end
// the removal earlier; the next call then goes on from there.
std::int64_t CAuditStore::RemoveBeyond(std::int64_t keep, std::int64_t atMost)
{
    // A negative keep would put the bound above the newest record and so select the whole table.
    if (keep < 0)
        return 0;
    // Seq has no gaps, so the record `keep` places below the newest is the last to go.
    return RemoveThrough(m_sqlite,
                         "SELECT Seq, Hash FROM TblAudit WHERE Seq <= (SELECT MAX(Seq) FROM TblAudit) - ?1 "
                         "AND Seq < ?2 ORDER BY Seq DESC LIMIT 1",
                         keep, atMost);
}

// Returns the records oldest first in both modes: by Seq without a limit, or the latest ones by
// time when a limit is set. After a failure out may hold the rows read so far.
bool CAuditStore::List(const AuditFilter& filter, std::vector<AuditRecord>& out)
{
    out.clear();
    // The text is fixed; only which conditions take part varies, and every value is bound.
    std::string sql = "SELECT Seq, Time, Operator, Address, Kind, RunID, Answer, Detail, Hash FROM TblAudit WHERE 1";
    // The parameters are numbered, so each value keeps its number whichever conditions take part:
    // a filter on kind alone uses only ?5.
    if (filter.sinceMs)
        sql += " AND Time >= ?1";
    if (filter.untilMs)
        sql += " AND Time <= ?2";
    if (filter.operatorID)
        sql += " AND Operator = ?3";
    if (filter.runID)
        sql += " AND RunID = ?4";
    if (filter.kind)
        sql += " AND Kind = ?5";
    // The latest records go by time (then Seq), the order each index of a filter keeps, so a
    // page of one kind, operator or RunID is read from its index without sorting all of them;
    // the page before a record is what lies before its time and Seq.
    if (filter.beforeSeq)
        sql += " AND (Time, Seq) < ((SELECT Time FROM TblAudit WHERE Seq = ?7), ?7)";
    // A limit must cut from the newest end, hence the descending order, which is turned round
    // after reading. If the record named by beforeSeq is no longer stored, its time is NULL, the
    // condition holds for no row and the page is empty.
    sql += filter.limit ? " ORDER BY Time DESC, Seq DESC LIMIT ?6" : " ORDER BY Seq";
    CSQLite::Dataset query(m_sqlite, sql.c_str());
    if (!query.Compile())
        return false;
    // These tests must match the ones that built the text, since SQLite refuses to bind a number
    // higher than any in the statement.
    bool bound = true;
    if (filter.sinceMs)
        bound = bound && query.BindInt64(1, *filter.sinceMs);
    if (filter.untilMs)
        bound = bound && query.BindInt64(2, *filter.untilMs);
    if (filter.operatorID)
        bound = bound && query.BindText(3, filter.operatorID->c_str());
    if (filter.runID)
        bound = bound && query.BindInt64(4, *filter.runID);
    if (filter.kind)
        bound = bound && query.BindText(5, filter.kind->c_str());
    if (filter.limit)
        bound = bound && query.BindInt64(6, static_cast<std::int64_t>(filter.limit));
    if (filter.beforeSeq)
        bound = bound && query.BindInt64(7, *filter.beforeSeq);
    if (!bound)
        return false;
    while (query.Execute())
    {
        if (query.GetLastResult() != CSQLite::ROW)
            break;
        out.push_back(RecordOfRow(query));
    }
    // The loop ends in the same way after the last row and after an error; only this tells a full
    // list from a broken one.
    if (query.HasError())
        return false;
    if (filter.limit)
        std::reverse(out.begin(), out.end());
    return true;
}

// Walks the chain from the oldest row and stops at the first problem; records counts the rows that
// matched up to there. With an anchor at Seq 500 the first row must be 501 and must chain onto the
// anchor's hash.
AuditVerification CAuditStore::Verify()
{
    AuditVerification result;
    std::int64_t seq = 0;
    std::string hash;
    {
        CSQLite::Dataset anchor(m_sqlite, "SELECT Seq, Hash FROM TblAuditAnchor ORDER BY Seq DESC LIMIT 1");
        if (anchor.Compile() && anchor.Execute() && anchor.GetLastResult() == CSQLite::ROW)
        {
            seq = anchor.GetInt64(0);
            hash = Text(anchor, 1);
        }
    }
    CSQLite::Dataset walk(m_sqlite, "SELECT Seq, Time, Operator, Address, Kind, RunID, Answer, Detail, Hash "
                                    "FROM TblAudit ORDER BY Seq");
    if (!walk.Compile())
    {
        result.intact = false;
        result.problem = std::string("the audit table cannot be read: ") + m_sqlite.GetLastError();
        return result;
    }
    while (walk.Execute() && walk.GetLastResult() == CSQLite::ROW)
    {
        const AuditRecord record = RecordOfRow(walk);
        // Tested before the hash, as a gap would also make the hash differ and would then be
        // reported as an edit.
        if (record.seq != seq + 1)
        {
            result.intact = false;
            result.brokenSeq = seq + 1;
            result.problem = "record " + std::to_string(seq + 1) + " is missing (the next one is " +
                             std::to_string(record.seq) + ")";
            return result;
        }
        // Recomputed from the stored fields and the hash of the row before, so a changed field
        // shows at its own record.
        if (ChainHash(hash, record) != record.hash)
        {
            result.intact = false;
            result.brokenSeq = record.seq;
            result.problem = "record " + std::to_string(record.seq) +
                             " does not match its hash (edited, or a record before it was replaced)";
            return result;
        }
        seq = record.seq;
        hash = record.hash;
        ++result.records;
    }
    // Without this a read that failed half way would pass for the end of the table.
    if (walk.HasError())
    {
        result.intact = false;
        result.problem = std::string("the audit table cannot be read: ") + walk.GetError();
    }
    return result;
}

// Wall-clock time, as the records are compared with dates operators enter. It may jump when the
// clock is set, which is why the chain is ordered by Seq and not by Time.
std::int64_t CAuditTrail::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives a text such as "tool:root" for the effective user, or the number, as in "tool:1000", when
// the user has no name entry.
std::string CAuditTrail::ToolOperator(const char* program)
{
    const passwd* user = ::getpwuid(::geteuid());
    return std::string(program) + ":" + (user && user->pw_name ? user->pw_name : std::to_string(::geteuid()));
}

namespace
{
// Leaves out time, Seq and hash, which differ between repeats. The detail counts, so two refusals
// with different texts are not folded.
bool SameAction(const AuditRecord& a, const AuditRecord& b)
{
    return a.kind == b.kind && a.operatorID == b.operatorID && a.address == b.address && a.runID == b.runID &&
           a.answer == b.answer && a.detail == b.detail;
}
} // namespace

// The first refusal is queued at once and opens a fold; the same refusal within the window is only
// counted. Five equal refusals thus give one record and later a summary saying "repeated 4 more
// times". Actions that succeeded or carry no answer are never folded.
void CAuditTrail::Record(AuditRecord record)
{
    if (!m_enabled)
        return;
    if (record.timeMs == 0)
        record.timeMs = NowMs();
    // A flood of one refusal (a script guessing passwords, a console repeating a refused
    // command) is one record and a count, not one record each.
    const bool refusal = record.answer && *record.answer != 0;
    // An empty kind means no fold is open. The window runs from the first refusal, not the latest,
    // so a flood that never pauses still gives a summary for each window.
    if (refusal && !m_fold.last.kind.empty() && SameAction(record, m_fold.last) &&
        record.timeMs - m_fold.startMs < FoldWindow.count())
    {
        ++m_fold.repeats;
        ++m_folded;
        m_fold.lastMs = record.timeMs;
        return;
    }
    // Comes before the new record is queued, so the summary stands ahead of it in the chain.
    EndFold();
    if (refusal)
    {
        // Copied here, because the record itself is moved into the queue below.
        m_fold.last = record;
        m_fold.startMs = m_fold.lastMs = record.timeMs;
    }
    else
        m_fold.last.kind.clear();
    Queue(std::move(record));
}

// Queues the summary of the open fold and closes it. With no repeats it returns early and leaves
// the fold open, so a Flush or Read in between does not stop later repeats from being counted.
void CAuditTrail::EndFold()
{
    if (m_fold.repeats == 0)
        return;
    AuditRecord summary = m_fold.last;
    summary.timeMs = m_fold.lastMs;
    // Whole seconds plus one, so it never says 0: repeats spread over 2500 ms are given as 3 s.
    summary.detail += " (repeated " + std::to_string(m_fold.repeats) + " more times within " +
                      std::to_string((m_fold.lastMs - m_fold.startMs) / 1000 + 1) + " s)";
    m_fold.repeats = 0;
    m_fold.last.kind.clear();
    Queue(std::move(summary));
}

void CAuditTrail::Queue(AuditRecord record)
{
    // Bounds the memory used while the database cannot be written. The record dropped has no Seq
    // yet, so its loss leaves no gap in the chain.
    if (m_waiting.size() >= MaxWaiting)
    {
        // The store has refused everything for a long time: the oldest waiting record goes, and
        // the loss is counted and said.
        m_waiting.erase(m_waiting.begin());
        ++m_lost;
        ZIR_LOG(DefaultLog, LOG_ERR, "Audit trail: %zu records wait for the database; the oldest was lost (%llu lost)",
                m_waiting.size(), static_cast<unsigned long long>(m_lost));
    }
    // A copy in the log, and so in the journal when castellan runs as a service; the texts a
    // console chose are escaped there.
    ZIR_LOG(DefaultLog, LOG_INF, "Audit: %s/ID:%s/IP:%s/RunID:%s/Answer:%s/%s", record.kind.c_str(),
            CLogText(record.operatorID).c_str(), record.address.c_str(),
            record.runID ? std::to_string(*record.runID).c_str() : "-",
            record.answer ? std::to_string(*record.answer).c_str() : "-", CLogText(record.detail).c_str());
    // Without a store (a program or test that opened no database) there is nowhere to write.
    if (m_sqlite)
        m_waiting.push_back(std::move(record));
}

bool CAuditTrail::Flush()
{
    // A fold whose window has passed is said now; one still open waits for more repeats.
    if (m_fold.repeats > 0 && NowMs() - m_fold.startMs >= FoldWindow.count())
        EndFold();
    // Nothing to write counts as success, even without a store.
    if (m_waiting.empty())
        return true;
    if (!m_sqlite)
        return false;
    CAuditStore store(*m_sqlite);
    // On failure m_waiting stays as it is, and the next call tries the whole batch again.
    if (!store.Append(m_waiting))
        return false;
    m_written += m_waiting.size();
    m_waiting.clear();
    return true;
}

// May be called many times in a pulse: once a try has failed, further calls return false at once
// instead of waiting on a busy file again.
bool CAuditTrail::FlushPass()
{
    if (!HasWaiting())
        return true;
    if (m_busyThisPulse)
        return false;
    const bool written = Flush();
    m_busyThisPulse = !written;
    return written;
}

// Starts a new pulse: it forgets the last failure, tries once, and sets the mark that FlushPass
// obeys until the next call here.
bool CAuditTrail::FlushPulse()
{
    m_busyThisPulse = false;
    const bool written = Flush();
    m_busyThisPulse = !written;
    return written;
}

// Removes at most RemovalStep records in one call, by age first and then by number, so that one
// call does not hold the database for long. Returns true when more may be left. A limit of 0 or
// less is off.
bool CAuditTrail::ApplyRetention()
{
    // Cleared first, so that a return without a store leaves nothing pending.
    m_retentionPending = false;
    if (!m_sqlite)
        return false;
    CAuditStore store(*m_sqlite);
    std::int64_t removed = 0;
    if (m_retentionDays > 0)
    {
        constexpr std::int64_t DayMs = 24LL * 60 * 60 * 1000;
        removed = store.RemoveOlderThan(NowMs() - m_retentionDays * DayMs, RemovalStep);
        if (removed > 0)
            ZIR_LOG(DefaultLog, LOG_DET, "Audit trail: %lld records older than %d days removed",
                    static_cast<long long>(removed), m_retentionDays);
    }
    if (m_maxRecords > 0 && removed < RemovalStep)
    {
        // The number limit gets what the age limit left of the step; a failed removal (-1) counts
        // as none.
        const std::int64_t beyond = store.RemoveBeyond(m_maxRecords, RemovalStep - std::max<std::int64_t>(0, removed));
        if (beyond > 0)
            ZIR_LOG(DefaultLog, LOG_DET, "Audit trail: %lld oldest records removed to keep at most %lld",
                    static_cast<long long>(beyond), static_cast<long long>(m_maxRecords));
        removed = std::max<std::int64_t>(0, removed) + std::max<std::int64_t>(0, beyond);
    }
    // A full step may have left more: the next pulse goes on.
    m_retentionPending = removed >= RemovalStep;
    return m_retentionPending;
}

CAuditTrail::EReadResult CAuditTrail::Read(const AuditFilter& filter, std::vector<AuditRecord>& out,
                                           std::chrono::steady_clock::time_point now)
{
    out.clear();
    if (!m_sqlite)
        return EReadResult::Failed;
    // Time spent on lists is added up over a window of at least one second and then starts again
    // from zero.
    if (now - m_readWindow >= std::chrono::seconds(1))
    {
        m_readWindow = now;
        m_readSpent = {};
    }
    // Tested before the flush, so a refused read costs no database work. A read that starts just
    // below the share may go over it, by up to about ReadBound.
    if (m_readSpent >= ReadSharePerSecond)
        return EReadResult::Later;
    // The reader sees what it (and everyone) did up to now; a busy file keeps it waiting, and
    // the read shows what is stored.
    EndFold();
    (void)Flush();
    const auto started = std::chrono::steady_clock::now();
    // The deadline belongs to the connection and not to the query, so it must be lifted
    // afterwards, or it would also cut off later writes.
    m_sqlite->SetStepDeadline(started + ReadBound);
    const bool listed = CAuditStore(*m_sqlite).List(filter, out);
    const bool interrupted = m_sqlite->WasInterrupted();
    m_sqlite->SetStepDeadline(std::nullopt);
    // Counts only the list, not the flush before it, and measures with the clock itself, since now
    // was taken before the work began.
    m_readSpent += std::chrono::steady_clock::now() - started;
    if (listed)
        return EReadResult::Done;
    // List may have added rows before it was stopped; a part must not be taken for the whole
    // answer.
    out.clear();
    return interrupted ? EReadResult::TooLong : EReadResult::Failed;
}
