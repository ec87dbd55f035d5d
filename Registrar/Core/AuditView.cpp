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
// The offset of "Z", "+HH:MM" or "-HH:MM" in seconds; false for anything else.
bool ParseOffset(const char* p, int& offset)
{
    if (*p == 'Z' && p[1] == '\0')
    {
        offset = 0;
        return true;
    }
    int hours = 0, minutes = 0, used = 0;
    if ((*p != '+' && *p != '-') || std::sscanf(p + 1, "%2d:%2d%n", &hours, &minutes, &used) != 2 || used != 5 ||
        p[1 + used] != '\0')
        return false;
    offset = (*p == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// A RunID: digits only, at most 32 bits.
bool ParseRunID(const std::string& text, std::int64_t& runID)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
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
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* p = text.c_str();
    if (std::sscanf(p, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return false;
    p += used;
    bool hasMinute = false, hasSecond = false;
    if (*p == 'T' || *p == ' ')
    {
        ++p;
        if (std::sscanf(p, "%2d:%2d%n", &hour, &minute, &used) != 2 || used != 5)
            return false;
        p += used;
        hasMinute = true;
        if (*p == ':')
        {
            if (std::sscanf(p + 1, "%2d%n", &second, &used) != 1 || used != 2)
                return false;
            p += 3;
            hasSecond = true;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    if (end && !hasMinute)
        hour = 23, minute = 59;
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
        parts.tm_isdst = -1;
        seconds = std::mktime(&parts);
    }
    else
    {
        int offset = 0;
        if (!ParseOffset(p, offset))
            return false;
        seconds = ::timegm(&parts) - offset;
    }
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    ms = static_cast<std::int64_t>(seconds) * 1000 + (end ? 999 : 0);
    return true;
}

std::string IsoTime(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[48];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof(zone), "%z", &local);  // +0100
    char out[80];
    std::snprintf(out, sizeof(out), "%s.%03d%.3s:%.2s", text, static_cast<int>(ms % 1000), zone, zone + 3);
    return out;
}

std::string MakeFilter(const FilterText& text, AuditFilter& filter)
{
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
    for (auto r = records.rbegin(); r != records.rend() && m_rows.size() < MaxShown; ++r)
    {
        Row row;
        row.seq = r->seq;
        row.time = RegistrarAudit::IsoTime(r->timeMs);
        row.operatorID = r->operatorID;
        row.address = r->address;
        row.kind = r->kind;
        row.runID = r->runID ? std::to_string(*r->runID) : std::string();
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
