// registrar's command line: the grammar of every command, the help, and the dispatch to the
// groups' commands (one file each under Cli/).

#include "Registrar/Core/RegistrarCli.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "Registrar/Core/Cli/CliCommand.h"
#include "ZirVersion.h"

using namespace RegistrarCli;

namespace
{
// Options that take a value, and plain switches.
const std::set<std::string> ValueOptions = {"--db", "--name", "--ip", "--level", "--machine",
                                            "--path", "--option", "--castellan-ip", "--port", "--dir", "--san", "--tls-dir",
                                            "--since", "--until", "--who", "--run", "--what"};
const std::set<std::string> SwitchOptions = {"--json", "--password", "--password-stdin", "--yes", "--help", "--version"};

// ---- the log ---------------------------------------------------------------------------------

// The command line reports every failure on standard error itself. A log that cannot be written
// (run through sudo -u from a directory that user may not write) is said once, not once per
// log, and without the promise of a later write that a process about to end cannot keep.
void ReportLogFailureOnce(const char* line)
{
    static std::atomic<bool> said{false};
    const char* what = std::strstr(line, "cannot be written in ");
    if (!what || said.exchange(true))
        return;
    const char* end = std::strstr(what, "):");
    const int length = end ? static_cast<int>(end + 1 - what) : static_cast<int>(std::strlen(what));
    std::fprintf(stderr, "registrar: no log is kept: it %.*s; run registrar in a directory it may write, such "
                         "as the database's, to keep one\n", length, what);
}

// ---- the command table and help --------------------------------------------------------------

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        for (std::vector<Command> (*group)() : {&AccountCommands, &AuditCommands, &MachineCommands, &PathCommands,
                                                &OptionCommands, &RunInfoCommands, &AgentSetupCommands, &TlsCommands})
            for (Command& command : group())
                all.push_back(std::move(command));
        return all;
    }();
    return commands;
}

const char* const Groups[] = {"account", "audit", "machine", "path", "option", "runinfo", "agent-setup", "tls"};

bool IsGroup(const std::string& word)
{
    for (const char* group : Groups)
        if (word == group)
            return true;
    return false;
}

// "account, audit, ...": every group, for the help and the error that names them.
std::string GroupList()
{
    std::string list;
    for (const char* group : Groups)
        list += (list.empty() ? "" : ", ") + std::string(group);
    return list;
}

void PrintTopHelp(std::FILE* out)
{
    std::fprintf(out, "usage: registrar                       the setup editor's windows (needs a desktop)\n"
                      "       registrar <group> <command> ...  the same edits without a screen\n"
                      "groups: %s\n", GroupList().c_str());
    std::fputs("every command takes --db FILE (default ./CastellanDB.dat) and --help; list commands take --json.\n"
               "exit status: 0 success, 1 the operation failed, 2 the command line is wrong.\n"
               "example, the first operator account:\n"
               "  registrar account add --db /srv/zir/CastellanDB.dat --level MASTER --ip 10.0.0.5 admin\n"
               "  registrar account list --db /srv/zir/CastellanDB.dat\n",
               out);
}

void PrintGroupHelp(std::FILE* out, const std::string& group)
{
    for (const Command& command : Commands())
        if (group == command.group)
            std::fprintf(out, "%s\n    %s\n", command.usage, command.summary);
}

// The command line's grammar: every option of every command (each command then refuses those
// that are not its own), and words that may begin with one dash, as a game server's option text
// such as "-group 1 -zone 1" does.
CCommandLine MakeCommandLine()
{
    std::vector<OptionRule> rules;
    for (const std::string& option : ValueOptions)
        rules.push_back({option, true});
    for (const std::string& option : SwitchOptions)
        if (option != "--help" && option != "--version")
            rules.push_back({option, false});
    return CCommandLine("registrar", std::move(rules), CCommandLine::WordRule::AnyWithOneDash);
}

// Splits the arguments into words and options; false (with the line to print) for an unknown
// option or one that lacks its value.
bool Split(int argc, char** argv, Arguments& args, std::string& error)
{
    CCommandLine line = MakeCommandLine();
    if (!line.Parse(argc, argv))
    {
        error = line.ErrorLine();
        return false;
    }
    args.words = line.Words();
    for (const CCommandLine::Option& option : line.Options())
    {
        if (ValueOptions.count(option.name))
        {
            args.values[option.name] = option.value;
            args.repeated[option.name].push_back(option.value);
        }
        else
            args.switches.insert(option.name);
    }
    if (line.Help())
        args.switches.insert("--help");
    if (line.Version())
        args.switches.insert("--version");
    return true;
}

// Refuses an option the command does not take and a wrong number of words; 0 when the line fits.
int CheckLine(Context& c, const Command& command)
{
    for (const auto& [option, value] : c.args.values)
        if (!command.options.count(option))
            return c.Fail(ExitUsage, "the option %s does not belong here (usage: %s)", option.c_str(), command.usage);
    for (const std::string& option : c.args.switches)
        if (!command.options.count(option))
            return c.Fail(ExitUsage, "the option %s does not belong here (usage: %s)", option.c_str(), command.usage);
    if (c.WordCount() < command.minWords || c.WordCount() > command.maxWords)
        return c.Fail(ExitUsage, "wrong number of arguments (usage: %s)", command.usage);
    return ExitOk;
}

// The command the words name, run (or its help printed).
int Dispatch(Context& c)
{
    const std::vector<std::string>& words = c.args.words;
    const bool single = words[0] == "agent-setup";
    for (const Command& command : Commands())
    {
        if (words[0] != command.group || (!single && words[1] != command.name))
            continue;
        c.command = &command;
        if (c.args.Has("--help"))
        {
            std::fprintf(c.out, "usage: %s\n    %s\n", command.usage, command.summary);
            return ExitOk;
        }
        if (const int status = CheckLine(c, command); status != ExitOk)
            return status;
        return command.run(c);
    }
    std::fprintf(c.err, "registrar: %s has no command '%s' (see: registrar %s --help)\n", words[0].c_str(),
                 words[1].c_str(), words[0].c_str());
    return ExitUsage;
}
} // namespace

namespace RegistrarCli
{
bool IsCommandLine(int argc, char** argv)
{
    // The windows take nothing but --db FILE; anything else is for the command line, which
    // explains what it cannot use.
    Arguments args;
    std::string error;
    if (!Split(argc, argv, args, error))
        return true;
    return !args.words.empty() || !args.switches.empty() || args.values.size() > 1 ||
           (args.values.size() == 1 && !args.values.count("--db"));
}

bool AnswersWithoutWork(int argc, char** argv)
{
    Arguments args;
    std::string error;
    return !Split(argc, argv, args, error) || args.switches.count("--help") || args.switches.count("--version");
}

int Run(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err)
{
    CServerLog::SetFailureReporter(&ReportLogFailureOnce);
    Context c;
    c.in = in;
    c.out = out;
    c.err = err;
    std::string error;
    if (!Split(argc, argv, c.args, error))
    {
        std::fprintf(err, "%s\n", error.c_str());
        return ExitUsage;
    }
    const std::vector<std::string>& words = c.args.words;
    if (c.args.Has("--version") && words.empty())
    {
        std::fprintf(out, "registrar %s\n", ZIR_VERSION_STRING);
        return ExitOk;
    }
    if (words.empty())
    {
        PrintTopHelp(c.args.Has("--help") ? out : err);
        return c.args.Has("--help") ? ExitOk : ExitUsage;
    }
    if (!IsGroup(words[0]))
    {
        std::fprintf(err, "registrar: unknown command '%s' (groups: %s)\n", words[0].c_str(), GroupList().c_str());
        return ExitUsage;
    }
    if (words[0] != "agent-setup" && words.size() < 2)
    {
        PrintGroupHelp(c.args.Has("--help") ? out : err, words[0]);
        return c.args.Has("--help") ? ExitOk : ExitUsage;
    }
    return Dispatch(c);
}
} // namespace RegistrarCli
