#pragma once
// The audit trail as registrar reads it, for the command line's `audit list` and the windows'
// read-only Audit view: times typed in local time or with an offset, the filter that typed values
// ask for (or the operator's message when one cannot be used), and the latest records a filter
// selects as the texts of a listing. No widget toolkit here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ManageLibrary/Db/AuditTrail.h"

namespace RegistrarAudit
{
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space for the T too), in local
// time, or ending in Z (UTC) or +HH:MM / -HH:MM. Milliseconds since the epoch: the first of the
// day, minute or second given, or with `end` its last (an "until" takes in the whole of it).
bool ParseTime(const std::string& text, std::int64_t& ms, bool end = false);
// Local time in ISO 8601 with its offset: 2026-12-21T19:35:14.123+01:00.
std::string IsoTime(std::int64_t ms);

// What the operator typed; an absent value does not filter.
struct FilterText
{
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> operatorID;
    std::optional<std::string> runID;
    std::optional<std::string> kind;
};

// The filter the values ask for: "" when every value is usable, else one line saying which
// value cannot be used and what to give instead.
std::string MakeFilter(const FilterText& text, AuditFilter& filter);
} // namespace RegistrarAudit

// The read-only Audit view below its window: the latest records the filter selects, newest
// first, each as the texts of one row. Reads only; one thread.
class CAuditView
{
public:
    // Records shown at most; older ones that match are left out (and the summary says so).
    static constexpr std::size_t MaxShown = 1000;

    struct Row
    {
        std::int64_t seq = 0;
        std::string time;  // local ISO 8601
        std::string operatorID;
        std::string address;
        std::string kind;
        std::string runID;   // "" when the record has none
        std::string answer;  // "" when the record has none
        std::string detail;
    };

    // The database's connection (borrowed: must outlive the view).
    explicit CAuditView(CSQLite& sqlite) : m_sqlite(sqlite) {}

    // Reads again what `text` selects. "" on success; else the operator's message, and the rows
    // stay as they were.
    std::string Refresh(const RegistrarAudit::FilterText& text);
    const std::vector<Row>& Rows() const { return m_rows; }
    // "3 records", or that only the latest MaxShown of those that match are shown.
    std::string Summary() const;

private:
    CSQLite& m_sqlite;
    std::vector<Row> m_rows;
    bool m_cut = false;
};
