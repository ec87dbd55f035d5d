#pragma once
// What every command of registrar's command line shares: the parsed arguments, the command
// table's entry, the context a command runs in (its streams and, once opened, the store), the
// small parsers and the opening of the store. One file per group of commands (account, audit,
// machine, path and option, runinfo, agent-setup, tls) gives its table entries; RegistrarCli.cpp
// parses the line and dispatches. Internal to Registrar_Core.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ManageLibrary/ServerManage/BailiffManager.h"

class CCastellanDB;
class CRegistrarEditor;
class CToolUserManager;

namespace RegistrarCli
{
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

struct Arguments
{
    std::vector<std::string> words;
    std::map<std::string, std::string> values;                  // the last value of each option
    std::map<std::string, std::vector<std::string>> repeated;   // every value, in order (--san)
    std::set<std::string> switches;

    bool Has(const std::string& option) const { return values.count(option) != 0 || switches.count(option) != 0; }
    const std::string* Value(const std::string& option) const
    {
        auto it = values.find(option);
        return it == values.end() ? nullptr : &it->second;
    }
};

struct Context;
using Handler = int (*)(Context&);

struct Command
{
    const char* group;
    const char* name;    // null: the group's only command (agent-setup)
    const char* usage;
    const char* summary;
    std::set<std::string> options;
    std::size_t minWords;
    std::size_t maxWords;
    Handler run;
};

struct Context
{
    Context();
    ~Context();

    Arguments args;
    const Command* command = nullptr;
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::unique_ptr<CCastellanDB> db;
    std::unique_ptr<CBailiffManager> runInfos;
    std::unique_ptr<CToolUserManager> users;
    std::unique_ptr<CRegistrarEditor> editor;
    int failed = ExitFailed;  // the status of the latest Fail

    // "account add", "agent-setup".
    std::string Label() const;
    // One line on standard error naming the command and what was wrong; returns `status`.
    int Fail(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The command's own words (after the group and command names).
    const std::string& Word(std::size_t i) const { return args.words[i + (command->name ? 2 : 1)]; }
    std::size_t WordCount() const { return args.words.size() - (command->name ? 2 : 1); }
};

// ---- small parsers and output ------------------------------------------------------------------

// A decimal number of at most `maximum`, digits only.
bool ParseNumber(const std::string& text, unsigned long long maximum, unsigned long long& value);
// A row's key (a path, option or RunID number).
bool ParseKey(const std::string& text, std::uint32_t& key);
// A JSON string; bytes that are no UTF-8 (a name stored by another tool) become U+FFFD, so that
// the output always parses.
std::string Json(const std::string& text);
// A fixed-size text field of a record, up to its terminator.
std::string Field(const char* field, std::size_t size);
void CopyField(char* field, std::size_t size, const std::string& text);
// Overwrites a password copy before its memory is given back.
void Wipe(std::string& text);
// One line of `in` without its line end; false at the end of the input.
bool ReadLine(std::FILE* in, std::string& line);

// A list command's output: with --json one JSON array of an object per row, else a heading and a
// line per row.
class CListOutput
{
public:
    CListOutput(Context& c, const char* heading);
    bool IsJson() const { return m_json; }
    // What goes before a row's object: nothing before the first, a comma before the others.
    const char* Separator();
    // Ends the array.
    void End();

private:
    Context& m_c;
    const bool m_json;
    const char* m_separator = "";
};

// ---- the store ----------------------------------------------------------------------------------

// What the database said about the latest failure, and what the operator can do about it.
std::string Reason(const char* error);
// A store operation that failed: its message and the database's reason.
int StoreFail(Context& c, const std::string& failure);
// --db, or the default file.
std::string DatabasePath(const Context& c);
// Opens the database; only commands that add may create a new file, so that a mistyped --db of
// a list or delete does not leave an empty database behind.
bool OpenStore(Context& c, bool mayCreate);
// Rows of one kind for a list; a read that fails is an error, not an empty list.
bool ReadRows(Context& c, int infoType, CBailiffManager::InfoMap& rows);

// How many run infos have `key` in `field` (those a delete takes with it).
std::size_t RunInfosWith(const CBailiffManager& runInfos, std::uint32_t ServerManage::RunInfo::*field,
                         std::uint32_t key);
// A delete that takes run infos with it asks first when an operator types it on a terminal
// (--yes answers for them); from a script it goes ahead and says what went. False when the
// operator said no (nothing is deleted then).
bool ConfirmRunInfoRemoval(Context& c, const std::string& what, std::size_t runInfos);

// ---- the groups' commands, in the order their help lists them -----------------------------------

std::vector<Command> AccountCommands();
std::vector<Command> AuditCommands();
std::vector<Command> MachineCommands();
std::vector<Command> PathCommands();
std::vector<Command> OptionCommands();
std::vector<Command> RunInfoCommands();
std::vector<Command> AgentSetupCommands();
std::vector<Command> TlsCommands();
} // namespace RegistrarCli
