/*
 * Turns the values an operator typed into a filter and fills the view's rows with the records it
 * selects. Refresh runs MakeFilter, which checks times, RunID and kind, and then asks CAuditStore
 * for the matching records. Both steps report failure as text, an empty string meaning success,
 * and the rows are replaced only after both have passed. Summary depends on the rows and the cut
 * flag that the last successful Refresh left behind.
 */
#include "Registrar/Core/AuditView.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ManageLibrary/Db/SQLite.h"

namespace RegistrarAudit
{
namespace
{
// A RunID: digits only, at most 32 bits.
bool ParseRunID(const std::string& text, std::int64_t& runID)
{
    // strtoull would accept leading spaces and a sign, so the digit check comes first: "-3" is
    // turned away here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value > 0xFFFFFFFFull)
        return false;
    runID = static_cast<std::int64_t>(value);
    return true;
}

std::string KindList()
{
    std::string list;
    for (const char* kind : AuditKinds::All)
        list += (list.empty() ? "" : ", ") + std::string(kind);
    return list;
}
} // namespace

bool ParseTime(const std::string& text, std::int64_t& ms, bool end)
{
    return AuditTime::Parse(text, ms, end);
}

std::string IsoTime(std::int64_t ms)
{
    return AuditTime::Iso(ms);
}

std::string MakeFilter(const FilterText& text, AuditFilter& filter)
{
    // Each row ties a typed text to the filter field it fills by reference; only the until row
    // asks for the end of the named period.
    const struct
    {
        const std::optional<std::string>& value;
        std::optional<std::int64_t>& target;
        bool end;
    } times[] = {{text.since, filter.sinceMs, false}, {text.until, filter.untilMs, true}};
    for (const auto& time : times)
        if (time.value)
        {
            std::int64_t ms = 0;
            if (!ParseTime(*time.value, ms, time.end))
                return "'" + *time.value +
                       "' is no time (give YYYY-MM-DD[THH:MM[:SS]] in local time, or with Z or +HH:MM)";
            time.target = ms;
        }
    if (text.operatorID)
        filter.operatorID = *text.operatorID;
    if (text.runID)
    {
        std::int64_t runID = 0;
        if (!ParseRunID(*text.runID, runID))
            return "'" + *text.runID + "' is not a RunID";
        filter.runID = runID;
    }
    if (text.kind)
    {
        if (!AuditKinds::IsKnown(*text.kind))
            return "'" + *text.kind + "' is no kind of record (" + KindList() + ")";
        filter.kind = *text.kind;
    }
    return std::string();
}
} // namespace RegistrarAudit

std::string CAuditView::Refresh(const RegistrarAudit::FilterText& text)
{
    AuditFilter filter;
    const std::string problem = RegistrarAudit::MakeFilter(text, filter);
    if (!problem.empty())
        return problem;
    filter.limit = MaxShown + 1;  // one more tells whether older records were left out
    std::vector<AuditRecord> records;
    if (!CAuditStore(m_sqlite).List(filter, records))
        return std::string("the audit trail could not be read (") + m_sqlite.GetLastError() + ")";
    m_cut = records.size() > MaxShown;
    m_rows.clear();
    // The records come oldest first. With 1001 of them the surplus one is records[0], which this
    // backward walk never reaches because it stops at 1000 rows.
    for (auto r = records.rbegin(); r != records.rend() && m_rows.size() < MaxShown; ++r)
    {
        Row row;
        row.seq = r->seq;
        row.time = RegistrarAudit::IsoTime(r->timeMs);
        row.operatorID = r->operatorID;
        row.address = r->address;
        row.kind = r->kind;
        row.runID = r->runID ? std::to_string(*r->runID) : std::string();
        // Presence is tested, not the value, so an answer of 0 shows as "0" and not as an empty
        // text.
        row.answer = r->answer ? std::to_string(*r->answer) : std::string();
        row.detail = r->detail;
        m_rows.push_back(std::move(row));
    }
    return std::string();
}

std::string CAuditView::Summary() const
{
    if (m_cut)
        return "the latest " + std::to_string(MaxShown) + " records that match (older ones are not shown)";
    return std::to_string(m_rows.size()) + (m_rows.size() == 1 ? " record" : " records");
}
