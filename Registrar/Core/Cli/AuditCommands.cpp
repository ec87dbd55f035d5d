// registrar audit list | verify: the audit trail read back, filtered, and its hash chain
// checked.

#include "Registrar/Core/Cli/CliCommand.h"

#include <optional>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "Registrar/Core/AuditView.h"

namespace RegistrarCli
{
namespace
{
int AuditList(Context& c)
{
    RegistrarAudit::FilterText text;
    const std::pair<const char*, std::optional<std::string>*> options[] = {
        {"--since", &text.since}, {"--until", &text.until}, {"--who", &text.operatorID},
        {"--run", &text.runID},   {"--what", &text.kind}};
    for (const auto& [option, target] : options)
        if (const std::string* value = c.args.Value(option))
            *target = *value;
    AuditFilter filter;
    if (const std::string problem = RegistrarAudit::MakeFilter(text, filter); !problem.empty())
        return c.Fail(ExitUsage, "%s", problem.c_str());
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
        const std::string time = RegistrarAudit::IsoTime(r.timeMs);
        const std::string runID = r.runID ? std::to_string(*r.runID) : "";
        const std::string answer = r.answer ? std::to_string(*r.answer) : "";
        if (json)
            std::fprintf(c.out,
                         "{\"seq\":%lld,\"time\":%s,\"operator\":%s,\"address\":%s,\"kind\":%s,\"runid\":%s,"
                         "\"answer\":%s,\"detail\":%s}\n",
                         static_cast<long long>(r.seq), Json(time).c_str(), Json(r.operatorID).c_str(),
                         Json(r.address).c_str(), Json(r.kind).c_str(), r.runID ? runID.c_str() : "null",
                         r.answer ? answer.c_str() : "null", Json(r.detail).c_str());
        else
            std::fprintf(c.out, "%-30s %-18s %-16s %-13s %-10s %-6s %s\n", time.c_str(),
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
         "YYYY-MM-DD[THH:MM[:SS]] in local time (or ending in Z or +HH:MM), and --until takes in the whole day, "
         "minute or second it names; --who an operator ID (registrar's own "
         "edits are registrar:<user>); --what one of login, login-failed, logout, rights, command, notice, account, "
         "reload, config, start, stop, agent. --json: one object per line.",
         {"--db", "--since", "--until", "--who", "--run", "--what", "--json"}, 0, 0, &AuditList},
        {"audit", "verify", "registrar audit verify [--db FILE]",
         "checks the audit trail's hash chain and names the first record that was edited, removed or put in.",
         {"--db"}, 0, 0, &AuditVerify},
    };
}
} // namespace RegistrarCli
