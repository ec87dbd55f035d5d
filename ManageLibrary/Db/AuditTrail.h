#pragma once
// The audit trail: who did what, from where, when, and what castellan answered. Records live in
// a table of their own in the management database (TblAudit), beside the five tables, and are
// only ever appended (and removed by age). Each record carries a SHA-256 hash over the previous
// record's hash and its own fields, so that an edited, removed or inserted record breaks the
// chain at a place Verify names.
//
// CAuditStore reads and writes the table over a borrowed connection; CAuditTrail is castellan's
// queue in front of it: actions are recorded in memory on the process thread and written in one
// transaction per flush, and a flush that finds the file busy keeps them for the next one.
// Same thread rule as CSQLite: one thread at a time per object.

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CSQLite;

struct AuditRecord
{
    std::int64_t seq = 0;        // position in the chain, from 1 (set when stored)
    std::int64_t timeMs = 0;     // milliseconds since the epoch (UTC)
    std::string operatorID;      // the console's login ID, "registrar:<user>", or "castellan"
    std::string address;         // dotted IPv4 of the console or agent ("" when none)
    std::string kind;            // one of AuditKinds
    std::optional<std::int64_t> runID;
    std::optional<int> answer;   // the code castellan answered
    std::string detail;
    std::string hash;            // hex SHA-256 (set when stored)
};

namespace AuditKinds
{
inline constexpr const char* Login = "login";
inline constexpr const char* LoginFailed = "login-failed";
inline constexpr const char* Logout = "logout";
inline constexpr const char* Rights = "rights";
inline constexpr const char* Command = "command";
inline constexpr const char* Notice = "notice";
inline constexpr const char* Account = "account";
inline constexpr const char* Reload = "reload";
inline constexpr const char* Config = "config";
inline constexpr const char* Start = "start";
inline constexpr const char* Stop = "stop";
inline constexpr const char* Agent = "agent";
// Every kind above, in this order (for a choice of kinds in a listing's filter).
inline constexpr const char* All[] = {Login, LoginFailed, Logout, Rights, Command, Notice,
                                      Account, Reload, Config, Start, Stop, Agent};
// Whether text is one of the kinds above.
bool IsKnown(const std::string& text);
} // namespace AuditKinds

// What a listing asks for; unset fields do not filter.
struct AuditFilter
{
    std::optional<std::int64_t> sinceMs;  // Time >= since
    std::optional<std::int64_t> untilMs;  // Time <= until
    std::optional<std::string> operatorID;
    std::optional<std::int64_t> runID;
    std::optional<std::string> kind;
    std::optional<std::int64_t> beforeSeq; // before this record (by time, then Seq): the page older than one shown
    std::size_t limit = 0;                // 0: all; else the latest `limit` by time, still oldest first
};

// Times as operators type and read them.
namespace AuditTime
{
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space for the T too), in local
// time, or ending in Z (UTC) or +HH:MM / -HH:MM. Milliseconds since the epoch: the first of the
// day, minute or second given, or with `end` its last (an "until" takes in the whole of it).
bool Parse(const std::string& text, std::int64_t& ms, bool end = false);
// Local time in ISO 8601 with its offset: 2026-12-21T19:35:14.123+01:00.
std::string Iso(std::int64_t ms);
// Local time to the second, for a table: 2026-12-21 19:35:14.
std::string Local(std::int64_t ms);
} // namespace AuditTime

// The outcome of walking the chain.
struct AuditVerification
{
    bool intact = true;
    std::int64_t records = 0;     // records checked
    std::int64_t brokenSeq = 0;   // the first record whose link does not hold (0 when intact)
    std::string problem;          // what is wrong with it, for the operator
};

class CAuditStore
{
public:
    static constexpr int DefaultRetentionDays = 400;

    // The table, its anchor and its indexes, each created when absent.
    static const char* const CreateStatements[];
    static const std::size_t CreateStatementCount;

    // Borrowed connection: must outlive the store.
    explicit CAuditStore(CSQLite& sqlite) : m_sqlite(sqlite) {}

    // Creates what is missing (an old database gains the table); false with the error kept on
    // the connection.
    [[nodiscard]] bool EnsureTables();

    // Appends the records in one transaction, in order, giving each its Seq and hash. Nothing is
    // written when it fails (busy file, full disk); the records then keep no Seq or hash.
    [[nodiscard]] bool Append(std::vector<AuditRecord>& records);

    // Removes records older than cutoffMs (the oldest `atMost` of them at most), keeping the
    // hash of the last one removed as the chain's anchor. The number removed, or -1 on failure.
    std::int64_t RemoveOlderThan(std::int64_t cutoffMs, std::int64_t atMost = INT64_MAX);

    // Size cap: removes the oldest records so that at most `keep` remain, keeping the hash of the
    // last one removed as the anchor. The number removed, or -1 on failure.
    std::int64_t RemoveBeyond(std::int64_t keep, std::int64_t atMost = INT64_MAX);

    // The records the filter selects, oldest first. False when the query failed.
    [[nodiscard]] bool List(const AuditFilter& filter, std::vector<AuditRecord>& out);

    // Walks the whole chain from its anchor.
    AuditVerification Verify();

    // The hash a record must carry after `previousHash` (hex; "" before the first record).
    static std::string ChainHash(const std::string& previousHash, const AuditRecord& record);

private:
    CSQLite& m_sqlite;
};

// castellan's writer: records wait in memory until the next flush.
class CAuditTrail
{
public:
    // How many records may wait for a busy store before the oldest are counted as lost (each
    // loss is counted and logged once per flush; a farm whose database stays locked this long has
    // a problem the operator must see).
    static constexpr std::size_t MaxWaiting = 100000;
    // A console's read of the trail runs on the thread that writes it: each read gives up after
    // ReadBound, and all reads together take at most ReadSharePerSecond of each second.
    static constexpr std::chrono::milliseconds ReadBound{50};
    static constexpr std::chrono::milliseconds ReadSharePerSecond{200};
    // Identical refusals (same kind, operator, address, RunID, answer and detail) within this
    // long of the first are folded into one record that says how many more came.
    static constexpr std::chrono::milliseconds FoldWindow{10000};
    static constexpr std::int64_t DefaultMaxRecords = 2000000;  // two years of a busy farm

    CAuditTrail() = default;
    CAuditTrail(const CAuditTrail&) = delete;
    CAuditTrail& operator=(const CAuditTrail&) = delete;

    // The store to write to (borrowed, null: records only wait). Set once the database is open.
    void Attach(CSQLite* sqlite) { m_sqlite = sqlite; }
    bool IsAttached() const { return m_sqlite != nullptr; }
    // Benchmarks only (castellan's ZIR_BENCH_AUDIT_OFF): with the trail off nothing is recorded,
    // written or held, so that a load can be measured with and without it.
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool IsEnabled() const { return m_enabled; }

    // Queues one record, stamped now unless it carries a time, and copies it into the program's
    // log (and with it the journal, when the log goes there). Before Attach only the log line
    // is made.
    void Record(AuditRecord record);
    // Writes what waits in one transaction; on failure it keeps waiting. True when nothing waits.
    bool Flush();
    // The flush at the end of a console's pass: once a flush found the file busy, the passes of
    // the same pulse do not wait for it again (each wait would hold the process thread), and
    // their answers wait with the records. False while records wait.
    bool FlushPass();
    // The pulse's flush, which tries again whatever the passes found.
    bool FlushPulse();
    bool HasWaiting() const { return !m_waiting.empty() || m_fold.repeats > 0; }
    std::size_t GetWaiting() const { return m_waiting.size(); }
    // Records that could not be kept (over MaxWaiting), since the start.
    std::uint64_t GetLost() const { return m_lost; }
    std::uint64_t GetWritten() const { return m_written; }

    // Retention by age: removes records older than `days` days (0: keep all).
    void SetRetentionDays(int days) { m_retentionDays = days; }
    int GetRetentionDays() const { return m_retentionDays; }
    // Size cap beside it: at most this many records are kept (0: no cap); the oldest go first.
    void SetMaxRecords(std::int64_t records) { m_maxRecords = records; }
    std::int64_t GetMaxRecords() const { return m_maxRecords; }
    // Removes what is older than the retention and what is beyond the cap, at most RemovalStep
    // records a call so that one call stays short; true when more is left for the next call.
    static constexpr std::int64_t RemovalStep = 5000;
    bool ApplyRetention();
    bool IsRetentionPending() const { return m_retentionPending; }
    // Records folded into another since the start (counted in the record that says so).
    std::uint64_t GetFolded() const { return m_folded; }

    enum class EReadResult
    {
        Done,
        TooLong,   // the read gave up at ReadBound: a narrower filter is needed
        Later,     // the reads of this second have had their share
        Failed,    // no store, or the store failed
    };
    // Reads what the filter selects (oldest first), on the writing thread: what waits is written
    // first, so that the reader sees it, and the read is held to the bounds above.
    EReadResult Read(const AuditFilter& filter, std::vector<AuditRecord>& out,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    static std::int64_t NowMs();
    // How a tool's own edits name their operator: "<program>:<the user running it>" (the user's
    // number when it has no name), e.g. "registrar:alice".
    static std::string ToolOperator(const char* program);

private:
    // A refusal repeated within FoldWindow, counted instead of queued.
    struct Fold
    {
        AuditRecord last;
        std::int64_t startMs = 0;
        std::int64_t lastMs = 0;
        std::uint64_t repeats = 0;
    };
    void Queue(AuditRecord record);
    // Queues the record that says how many refusals were folded, if any.
    void EndFold();

    CSQLite* m_sqlite = nullptr;
    std::vector<AuditRecord> m_waiting;
    Fold m_fold;
    std::uint64_t m_folded = 0;
    std::int64_t m_maxRecords = DefaultMaxRecords;
    bool m_retentionPending = false;
    bool m_busyThisPulse = false;
    bool m_enabled = true;
    std::chrono::steady_clock::time_point m_readWindow{};
    std::chrono::steady_clock::duration m_readSpent{};
    std::uint64_t m_lost = 0;
    std::uint64_t m_written = 0;
    int m_retentionDays = CAuditStore::DefaultRetentionDays;
};
