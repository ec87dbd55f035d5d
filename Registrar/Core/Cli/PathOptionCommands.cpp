// registrar path ... and registrar option ...: the executable paths and the command-line option
// texts, two kinds of numbered text with one code.

#include "Registrar/Core/Cli/CliCommand.h"

#include <cstring>

#include "Registrar/Core/RegistrarEditor.h"

using ServerManage::RunInfo;

namespace RegistrarCli
{
namespace
{
// What differs between a path and an option is held here, so the handlers below are written once
// and look their kind up with KindOf. The noun is printed in messages, used as the JSON key and
// put into the "registrar %s list" hint, so it must stay equal to the group word.
struct TextKind
{
    int infoType;
    const char* noun;
    std::uint32_t RunInfo::*key;
    // The pointer type fixes the array length, so a kind can only name a RunInfo member of exactly
    // PathSize characters.
    char (RunInfo::*text)[RunInfo::PathSize];
};
const TextKind PathKind{CBailiffManager::INFO_PATH, "path", &RunInfo::dwPathID, &RunInfo::szPath};
const TextKind OptionKind{CBailiffManager::INFO_OPTION, "option", &RunInfo::dwOptionID, &RunInfo::szOption};

// Needs c.command, which Dispatch sets before it runs a handler. Any group other than "path" gets
// the option kind.
const TextKind& KindOf(const Context& c)
{
    return std::strcmp(c.command->group, "path") == 0 ? PathKind : OptionKind;
}

bool CheckText(Context& c, const std::string& text, bool mayBeEmpty)
{
    // The length is counted in bytes, not letters, and a text of exactly PathLength still passes.
    if ((!mayBeEmpty && text.empty()) || text.size() > CRegistrarEditor::PathLength)
    {
        c.Fail(ExitUsage, "the %s must have %d to %zu characters", KindOf(c).noun, mayBeEmpty ? 0 : 1,
               CRegistrarEditor::PathLength);
        return false;
    }
    return true;
}

// Parses before it opens the store, so a malformed number ends as a usage error without touching
// the database; a well-formed number without a row is a failed operation. On true, the store is
// open and key is set, which TextModify and TextDelete rely on.
bool ExistingKey(Context& c, const std::string& text, std::uint32_t& key)
{
    const TextKind& kind = KindOf(c);
    if (!ParseKey(text, key))
    {
        c.Fail(ExitUsage, "'%s' is not a valid %s number", text.c_str(), kind.noun);
        return false;
    }
    if (!OpenStore(c, false))
        return false;
    if (!c.editor->Rows(kind.infoType).count(key))
    {
        c.Fail(ExitFailed, "there is no %s %u (see: registrar %s list)", kind.noun, key, kind.noun);
        return false;
    }
    return true;
}

int TextAdd(Context& c)
{
    const TextKind& kind = KindOf(c);
    if (!CheckText(c, c.Word(0), false))
        return c.failed;
    if (!OpenStore(c, true))
        return c.failed;
    const std::string failure =
        kind.infoType == CBailiffManager::INFO_PATH ? c.editor->AddPath(c.Word(0)) : c.editor->AddOption(c.Word(0));
    // The editor answers with an empty string on success and with the reason otherwise.
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "%s %u added\n", kind.noun, c.editor->LastAddedKey());
    return ExitOk;
}

int TextModify(Context& c)
{
    const TextKind& kind = KindOf(c);
    std::uint32_t key = 0;
    // The new text is the second word, the number the first. An empty text gets past this check,
    // unlike in TextAdd, and the message then gives 0 as the lower limit.
    if (!CheckText(c, c.Word(1), true))
        return c.failed;
    if (!ExistingKey(c, c.Word(0), key))
        return c.failed;
    const std::string failure = kind.infoType == CBailiffManager::INFO_PATH ? c.editor->ModifyPath(key, c.Word(1))
                                                                             : c.editor->ModifyOption(key, c.Word(1));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "%s %u changed\n", kind.noun, key);
    return ExitOk;
}

int TextDelete(Context& c)
{
    const TextKind& kind = KindOf(c);
    std::uint32_t key = 0;
    if (!ExistingKey(c, c.Word(0), key))
        return c.failed;
    // Counted before the removal, because the question needs the number and the rows are gone by
    // the time the last line prints it.
    const std::size_t runInfos = RunInfosWith(*c.runInfos, kind.key, key);
    // A refused question ends with status 1 and leaves the store as it was.
    if (!ConfirmRunInfoRemoval(c, std::string(kind.noun) + " " + std::to_string(key), runInfos))
        return ExitFailed;
    const std::string failure =
        kind.infoType == CBailiffManager::INFO_PATH ? c.editor->RemovePath(key) : c.editor->RemoveOption(key);
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "%s %u deleted with its %zu run info(s)\n", kind.noun, key, runInfos);
    return ExitOk;
}

int TextList(Context& c)
{
    const TextKind& kind = KindOf(c);
    CBailiffManager::InfoMap rows;
    if (!OpenStore(c, false) || !ReadRows(c, kind.infoType, rows))
        return c.failed;
    CListOutput list(c, "Index  Text\n");
    for (const auto& [key, row] : rows)
    {
        // The member pointer picks szPath or szOption from the row, depending on the kind.
        const std::string text = Field(row.*kind.text, RunInfo::PathSize);
        // Json() supplies the quotes around the text, so the format has none there: path 2 prints
        // as {"id":2,"path":"/opt/..."}.
        if (list.IsJson())
            std::fprintf(c.out, "%s{\"id\":%u,\"%s\":%s}", list.Separator(), key, kind.noun, Json(text).c_str());
        else
            std::fprintf(c.out, "%-6u %s\n", key, text.c_str());
    }
    list.End();
    return ExitOk;
}
} // namespace

std::vector<Command> PathCommands()
{
    // The two numbers are the fewest and most words after the command name; CheckLine enforces
    // them and the option set. --help is not listed because Dispatch answers it before that check.
    return {
        {"path", "add", "registrar path add [--db FILE] PATH", "adds an executable path; prints its number.",
         {"--db"}, 1, 1, &TextAdd},
        {"path", "modify", "registrar path modify [--db FILE] ID PATH", "changes a path.", {"--db"}, 2, 2,
         &TextModify},
        {"path", "delete", "registrar path delete [--db FILE] [--yes] ID",
         "deletes a path and every run info using it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &TextDelete},
        {"path", "list", "registrar path list [--db FILE] [--json]", "lists the paths.", {"--db", "--json"}, 0, 0,
         &TextList},
    };
}

// Shares its handlers with PathCommands; the group word "option" alone makes KindOf choose the
// other kind.
std::vector<Command> OptionCommands()
{
    return {
        {"option", "add", "registrar option add [--db FILE] [--] OPTIONS",
         "adds a command-line option text; prints its number (after --, a text may begin with --).", {"--db"}, 1, 1, &TextAdd},
        {"option", "modify", "registrar option modify [--db FILE] ID OPTIONS", "changes an option text.", {"--db"},
         2, 2, &TextModify},
        {"option", "delete", "registrar option delete [--db FILE] [--yes] ID",
         "deletes an option text and every run info using it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &TextDelete},
        {"option", "list", "registrar option list [--db FILE] [--json]", "lists the option texts.",
         {"--db", "--json"}, 0, 0, &TextList},
    };
}
} // namespace RegistrarCli
