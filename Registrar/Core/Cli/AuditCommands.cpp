// registrar audit list | verify: the audit trail read back, filtered, and its hash chain
// checked.

#include "Registrar/Core/Cli/CliCommand.h"

#include <ctime>
#include <optional>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/CastellanDB.h"

namespace RegistrarCli
{
namespace
{
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space for the T too), in local
// time, or ending in Z (UTC) or +HH:MM / -HH:MM. Milliseconds since the epoch.
bool ParseTime(const std::string& text, std::int64_t& ms)
{
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* p = text.c_str();
    if (std::sscanf(p, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return false;
    p += used;
    if (*p == 'T' || *p == ' ')
    {
        ++p;
        if (std::sscanf(p, "%2d:%2d%n", &hour, &minute, &used) != 2 || used != 5)
            return false;
        p += used;
        if (*p == ':')
        {
            if (std::sscanf(p + 1, "%2d%n", &second, &used) != 1 || used != 2)
                return false;
            p += 3;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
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
        if (*p == 'Z' && p[1] == '\0')
            offset = 0;
        else
        {
            int oh = 0, om = 0;
            if ((*p != '+' && *p != '-') || std::sscanf(p + 1, "%2d:%2d%n", &oh, &om, &used) != 2 || used != 5 ||
                p[1 + used] != '\0')
                return false;
            offset = (*p == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        }
        seconds = ::timegm(&parts) - offset;
    }
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    ms = static_cast<std::int64_t>(seconds) * 1000;
    return true;
}

// Local time in ISO 8601 with its offset: 2026-12-21T19:35:14.123+01:00.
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

int AuditList(Context& c)
{
    AuditFilter filter;
    const std::pair<const char*, std::optional<std::int64_t>*> times[] = {{"--since", &filter.sinceMs},
                                                                          {"--until", &filter.untilMs}};
    for (const auto& [option, target] : times)
        if (const std::string* text = c.args.Value(option))
        {
            std::int64_t ms = 0;
            if (!ParseTime(*text, ms))
                return c.Fail(ExitUsage, "'%s' is no time (give YYYY-MM-DD[THH:MM[:SS]] in local time, or with Z "
                                         "or +HH:MM)", text->c_str());
            // A time to the second takes in the whole second.
            *target = std::string(option) == "--until" ? ms + 999 : ms;
        }
    if (const std::string* who = c.args.Value("--who"))
        filter.operatorID = *who;
    if (const std::string* run = c.args.Value("--run"))
    {
        std::uint32_t runID = 0;
        if (!ParseKey(*run, runID))
            return c.Fail(ExitUsage, "'%s' is not a RunID", run->c_str());
        filter.runID = runID;
    }
    if (const std::string* kind = c.args.Value("--what"))
    {
        if (!AuditKinds::IsKnown(*kind))
            return c.Fail(ExitUsage, "'%s' is no kind of record (login, login-failed, logout, rights, command, "
                                     "notice, account, reload, config, start, stop, agent)", kind->c_str());
        filter.kind = *kind;
    }
    if (!OpenStore(c, false))
        return c.failed;
    std::vector<AuditRecord> records;
    if (!CAuditStore(c.db->GetSQLite()).List(filter, records))
        return StoreFail(c, "the audit trail could not be read");
    const bool json = c.args.Has("--json");
    if (!json)
        std::fputs("TIME                           OPERATOR           ADDRESS          KIND          RUNID      "
                   "ANSWER DETAIL\n", c.out);
    for (const AuditRecord& r : records)
    {
        const std::string runID = r.runID ? std::to_string(*r.runID) : "";
        const std::string answer = r.answer ? std::to_string(*r.answer) : "";
        if (json)
            std::fprintf(c.out,
                         "{\"seq\":%lld,\"time\":%s,\"operator\":%s,\"address\":%s,\"kind\":%s,\"runid\":%s,"
                         "\"answer\":%s,\"detail\":%s}\n",
                         static_cast<long long>(r.seq), Json(IsoTime(r.timeMs)).c_str(), Json(r.operatorID).c_str(),
                         Json(r.address).c_str(), Json(r.kind).c_str(), r.runID ? runID.c_str() : "null",
                         r.answer ? answer.c_str() : "null", Json(r.detail).c_str());
        else
            std::fprintf(c.out, "%-30s %-18s %-16s %-13s %-10s %-6s %s\n", IsoTime(r.timeMs).c_str(),
                         r.operatorID.c_str(), r.address.c_str(), r.kind.c_str(), runID.c_str(), answer.c_str(),
                         r.detail.c_str());
    }
    return ExitOk;
}

int AuditVerify(Context& c)
{
    if (!OpenStore(c, false))
        return c.failed;
    const AuditVerification result = CAuditStore(c.db->GetSQLite()).Verify();
    if (!result.intact)
        return c.Fail(ExitFailed, "%s; the records before it are intact (%lld checked)", result.problem.c_str(),
                      static_cast<long long>(result.records));
    std::fprintf(c.out, "audit trail intact: %lld records\n", static_cast<long long>(result.records));
    return ExitOk;
}
} // namespace

std::vector<Command> AuditCommands()
{
    return {
        {"audit", "list",
         "registrar audit list [--db FILE] [--since TIME] [--until TIME] [--who ID] [--run RUNID] [--what KIND] [--json]",
         "lists the audit trail, oldest first: who did what, from where, and what castellan answered. TIME is "
         "YYYY-MM-DD[THH:MM[:SS]] in local time (or ending in Z or +HH:MM); --who an operator ID (registrar's own "
         "edits are registrar:<user>); --what one of login, login-failed, logout, rights, command, notice, account, "
         "reload, config, start, stop, agent. --json: one object per line.",
         {"--db", "--since", "--until", "--who", "--run", "--what", "--json"}, 0, 0, &AuditList},
        {"audit", "verify", "registrar audit verify [--db FILE]",
         "checks the audit trail's hash chain and names the first record that was edited, removed or put in.",
         {"--db"}, 0, 0, &AuditVerify},
    };
}
} // namespace RegistrarCli
