// registrar runinfo add | modify | delete | list: which executable runs with which options on
// which machine.

#include "Registrar/Core/Cli/CliCommand.h"

#include "Registrar/Core/RegistrarEditor.h"

using ServerManage::RunInfo;

namespace RegistrarCli
{
namespace
{
// --machine, --path and --option of runinfo add and modify; each must name an existing row.
bool ApplyRunInfoOptions(Context& c, RunInfo& record, bool required)
{
    // Ties an option to the kind of row it must name, the RunInfo member it fills and the word
    // used in messages.
    struct Part
    {
        const char* option;
        int infoType;
        std::uint32_t RunInfo::*field;
        const char* noun;
    };
    // The order decides which problem is reported first: an add with --machine alone is told to
    // give --path, not --option.
    const Part parts[] = {{"--machine", CBailiffManager::INFO_SERVER, &RunInfo::dwServerIP, "machine"},
                          {"--path", CBailiffManager::INFO_PATH, &RunInfo::dwPathID, "path"},
                          {"--option", CBailiffManager::INFO_OPTION, &RunInfo::dwOptionID, "option"}};
    for (const Part& part : parts)
    {
        const std::string* value = c.args.Value(part.option);
        if (!value)
        {
            // Add needs all three options. Modify passes false, and a missing option then leaves
            // the value already in the record.
            if (required)
            {
                c.Fail(ExitUsage, "give %s (see: registrar %s list)", part.option, part.noun);
                return false;
            }
            continue;
        }
        std::uint32_t key = 0;
        // A machine's key is its address as a 32-bit number, so --machine is read as an address,
        // while the other two are plain row numbers.
        const bool parsed = part.infoType == CBailiffManager::INFO_SERVER ? Registrar::ParseAddressStrict(*value, key)
                                                                          : ParseKey(*value, key);
        if (!parsed)
        {
            c.Fail(ExitUsage, "'%s' is not a %s %s", value->c_str(), part.noun,
                   part.infoType == CBailiffManager::INFO_SERVER ? "address" : "number");
            return false;
        }
        // The line was well formed, so an unknown row gives status 1 instead of 2. With paths 1
        // and 2 stored, --path 9 ends here with "there is no path 9".
        if (!c.editor->Rows(part.infoType).count(key))
        {
            c.Fail(ExitFailed, "there is no %s %s (see: registrar %s list)", part.noun, value->c_str(), part.noun);
            return false;
        }
        // Written only after the value has been parsed and found. Fields set by earlier options
        // stay set when a later one fails, so a caller must drop the record on false, as both do.
        record.*part.field = key;
    }
    return true;
}

int RunInfoAdd(Context& c)
{
    // The store has to be open first, because ApplyRunInfoOptions looks each key up in the
    // editor's rows.
    if (!OpenStore(c, true))
        return c.failed;
    RunInfo record{};
    // With required set, success means that the machine, path and option fields have all been
    // filled, so no zero from the initialiser reaches AddRunInfo.
    if (!ApplyRunInfoOptions(c, record, true))
        return c.failed;
    const std::string failure = c.editor->AddRunInfo(record.dwServerIP, record.dwPathID, record.dwOptionID);
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "run info %u added\n", c.editor->LastAddedKey());
    return ExitOk;
}

// Reads the RunID from the first word and loads the stored row into record. A word that is no
// number is refused before the store is opened.
bool ExistingRunInfo(Context& c, RunInfo& record)
{
    std::uint32_t runID = 0;
    if (!ParseKey(c.Word(0), runID))
    {
        c.Fail(ExitUsage, "'%s' is not a RunID", c.Word(0).c_str());
        return false;
    }
    if (!OpenStore(c, false))
        return false;
    if (!c.runInfos->GetRunInfo(runID, record))
    {
        c.Fail(ExitFailed, "there is no run info %u (see: registrar runinfo list)", runID);
        return false;
    }
    return true;
}

int RunInfoModify(Context& c)
{
    RunInfo record{};
    // The stored row must be loaded before the options are laid over it. With --path 2 alone, the
    // machine and option keep their stored values, and all three fields are then handed to
    // ModifyRunInfo.
    if (!ExistingRunInfo(c, record) || !ApplyRunInfoOptions(c, record, false))
        return c.failed;
    const std::string failure =
        c.editor->ModifyRunInfo(record.dwRunID, record.dwServerIP, record.dwPathID, record.dwOptionID);
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "run info %u changed\n", record.dwRunID);
    return ExitOk;
}

int RunInfoDelete(Context& c)
{
    RunInfo record{};
    // The record is loaded to prove that the row exists; the removal uses nothing of it but the
    // RunID. Unlike the deletion of a path or option, this asks no question.
    if (!ExistingRunInfo(c, record))
        return c.failed;
    const std::string failure = c.editor->RemoveRunInfo(record.dwRunID);
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "run info %u deleted\n", record.dwRunID);
    return ExitOk;
}

int RunInfoList(Context& c)
{
    if (!OpenStore(c, false))
        return c.failed;
    // The map printed below is filled here, so a failed read ends the command with an error
    // instead of a list that looks complete.
    if (!c.runInfos->ReloadRunInfo())
        return StoreFail(c, "the run infos could not be read");
    CListOutput list(c, "RunID  IP               Name             Path / Option\n");
    for (const auto& [runID, r] : c.runInfos->GetRunInfoMap())
    {
        const std::string ip = Registrar::AddressText(r.dwServerIP);
        // These members are arrays, so sizeof gives Field the whole capacity, not the size of a
        // pointer.
        const std::string name = Field(r.szServerName, sizeof(r.szServerName));
        const std::string path = Field(r.szPath, sizeof(r.szPath));
        const std::string option = Field(r.szOption, sizeof(r.szOption));
        // JSON carries the path and option numbers next to their texts, so a script can pass them
        // back to runinfo modify; the plain table shows the texts alone.
        if (list.IsJson())
            std::fprintf(c.out,
                         "%s{\"runId\":%u,\"ip\":%s,\"name\":%s,\"pathId\":%u,\"path\":%s,\"optionId\":%u,"
                         "\"option\":%s}",
                         list.Separator(), runID, Json(ip).c_str(), Json(name).c_str(), r.dwPathID, Json(path).c_str(),
                         r.dwOptionID, Json(option).c_str());
        else
            std::fprintf(c.out, "%-6u %-16s %-16s %s %s\n", runID, ip.c_str(), name.c_str(), path.c_str(),
                         option.c_str());
    }
    list.End();
    return ExitOk;
}
} // namespace

std::vector<Command> RunInfoCommands()
{
    // Add takes no words at all: everything comes through options, in whatever order. CheckLine
    // cannot tell that an option is missing, so ApplyRunInfoOptions does that for add. Modify
    // needs just the RUNID word and may have no option, in which case the stored values are
    // written back.
    return {
        {"runinfo", "add", "registrar runinfo add [--db FILE] --machine IP --path ID --option ID",
         "adds a run info (which executable runs with which options on which machine); prints its RunID.",
         {"--db", "--machine", "--path", "--option"}, 0, 0, &RunInfoAdd},
        {"runinfo", "modify", "registrar runinfo modify [--db FILE] [--machine IP] [--path ID] [--option ID] RUNID",
         "changes what is given and keeps the rest.", {"--db", "--machine", "--path", "--option"}, 1, 1,
         &RunInfoModify},
        {"runinfo", "delete", "registrar runinfo delete [--db FILE] RUNID", "deletes a run info.", {"--db"}, 1, 1,
         &RunInfoDelete},
        {"runinfo", "list", "registrar runinfo list [--db FILE] [--json]", "lists the run infos.",
         {"--db", "--json"}, 0, 0, &RunInfoList},
    };
}
} // namespace RegistrarCli
