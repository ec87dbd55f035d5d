#include "Registrar/Core/RegistrarCli.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Utility/Ini/IniFile.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/BailiffSetupFile.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "ZirVersion.h"

using ServerManage::RunInfo;
using ServerManage::UserInfo;

namespace
{
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr std::size_t MaxIDLength = UserInfo::IDSize - 1;          // 15
constexpr std::size_t MaxNameLength = UserInfo::NameSize - 1;      // 31
constexpr std::size_t MaxPasswordLength = UserInfo::PasswordSize - 1;  // 15

// Options that take a value, and plain switches.
const std::set<std::string> ValueOptions = {"--db", "--name", "--ip", "--level", "--machine",
                                            "--path", "--option", "--castellan-ip", "--port", "--dir", "--san", "--tls-dir",
                                            "--since", "--until", "--who", "--run", "--what"};
const std::set<std::string> SwitchOptions = {"--json", "--password", "--password-stdin", "--yes", "--help", "--version"};

struct Arguments
{
    std::vector<std::string> words;
    std::map<std::string, std::string> values;       // the last value of each option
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
    Arguments args;
    const Command* command = nullptr;
    std::FILE* in;
    std::FILE* out;
    std::FILE* err;
    std::unique_ptr<CCastellanDB> db;
    std::unique_ptr<CBailiffManager> runInfos;
    std::unique_ptr<CToolUserManager> users;
    std::unique_ptr<CRegistrarEditor> editor;
    int failed = ExitFailed;  // the status of the latest Fail

    std::string Label() const
    {
        std::string label = command->group;
        if (command->name)
            label += std::string(" ") + command->name;
        return label;
    }
    // One line on standard error naming the command and what was wrong.
    int Fail(int status, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        std::fprintf(err, "registrar: %s: ", Label().c_str());
        va_list list;
        va_start(list, format);
        std::vfprintf(err, format, list);
        va_end(list);
        std::fputc('\n', err);
        failed = status;
        return status;
    }
    const std::string& Word(std::size_t i) const { return args.words[i + (command->name ? 2 : 1)]; }
    std::size_t WordCount() const { return args.words.size() - (command->name ? 2 : 1); }
};

// ---- small parsers --------------------------------------------------------------------------

bool ParseNumber(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= maximum;
}

bool ParseKey(const std::string& text, std::uint32_t& key)
{
    unsigned long long value = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, value))
        return false;
    key = static_cast<std::uint32_t>(value);
    return true;
}

bool ParseLevel(const std::string& text, std::uint16_t& level)
{
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::uint16_t l = ServerManage::MASTER; l <= ServerManage::MONITORING; ++l)
        if (upper == Registrar::LevelText(l) || upper == std::to_string(l))
        {
            level = l;
            return true;
        }
    return false;
}

// Length of the well-formed UTF-8 character at text[i], 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5                 ? 4
                                                                     : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// A JSON string; bytes that are no UTF-8 (a name stored by another tool) become U+FFFD, so that
// the output always parses.
std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = Utf8Length(text, i);
        if (length == 0)
        {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1)
        {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c == '"' || c == '\\')
            out += static_cast<char>('\\'), out += static_cast<char>(c);
        else if (c < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string Field(const char* field, std::size_t size)
{
    return std::string(field, ::strnlen(field, size - 1));
}

UserInfo* FindAccount(std::vector<UserInfo>& accounts, const std::string& id)
{
    for (UserInfo& account : accounts)
        if (Field(account.szID, sizeof(account.szID)) == id)
            return &account;
    return nullptr;
}

void CopyField(char* field, std::size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Overwrites a password copy before its memory is given back.
void Wipe(std::string& text)
{
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// ---- opening the store ----------------------------------------------------------------------

// What the database said about the latest failure, and what the operator can do about it.
std::string Reason(const char* error)
{
    if (!error || !*error)
        return "see the registrar log";
    std::string reason = error;
    if (std::strstr(error, "locked") || std::strstr(error, "busy"))
        return reason + "; another program holds the database locked: try again once it is done";
    return reason + "; see the registrar log";
}

// A store operation that failed: its message and the database's reason.
int StoreFail(Context& c, const std::string& failure)
{
    return c.Fail(ExitFailed, "%s (%s)", failure.c_str(), Reason(c.db->GetSQLite().GetLastError()).c_str());
}

std::string DatabasePath(const Context& c)
{
    const std::string* given = c.args.Value("--db");
    return given ? *given : CCastellanDB::DefaultPath;
}

// Opens the database; only commands that add may create a new file, so that a mistyped --db of
// a list or delete does not leave an empty database behind.
bool OpenStore(Context& c, bool mayCreate)
{
    const std::string path = DatabasePath(c);
    std::error_code ec;
    if (!mayCreate && !std::filesystem::exists(path, ec))
    {
        c.Fail(ExitFailed, "there is no database file '%s' (give the right one with --db FILE)", path.c_str());
        return false;
    }
    if (mayCreate && !std::filesystem::exists(path, ec))
    {
        // The file holds the operators' password hashes: a new one is readable by its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            ::close(fd);
            std::fprintf(c.out, "created the management database %s\n", path.c_str());
        }
    }
    c.db = std::make_unique<CCastellanDB>();
    if (!c.db->Initialize(path.c_str()))
    {
        const char* error = c.db->GetSQLite().GetLastError();
        const bool locked = std::strstr(error, "locked") || std::strstr(error, "busy");
        c.Fail(ExitFailed, "cannot open the database '%s'%s%s (%s)", path.c_str(), *error ? ": " : "", error,
               locked ? "another program holds it locked: try again once it is done"
                      : "check the path and its permissions");
        return false;
    }
    c.runInfos = std::make_unique<CBailiffManager>(*c.db);
    c.users = std::make_unique<CToolUserManager>(*c.db);
    c.editor = std::make_unique<CRegistrarEditor>(*c.runInfos, *c.users);
    c.editor->AuditAs(&c.db->GetAuditTrail(), CRegistrarEditor::AuditOperator());
    return true;
}

// Rows of one kind for a list; a read that fails is an error, not an empty list.
bool ReadRows(Context& c, int infoType, CBailiffManager::InfoMap& rows)
{
    if (c.runInfos->Get(infoType, rows))
        return true;
    StoreFail(c, "the list could not be read");
    return false;
}

// ---- passwords ------------------------------------------------------------------------------

bool ReadLine(std::FILE* in, std::string& line)
{
    line.clear();
    int ch;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n')
        line += static_cast<char>(ch);
    if (ch == EOF && line.empty())
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The terminal's settings while echo is off, so that Ctrl-C at the prompt gives the terminal
// its echo back before the program ends.
termios g_savedTerminal{};
volatile sig_atomic_t g_terminalFd = -1;

void RestoreTerminalAndDie(int signal)
{
    if (g_terminalFd >= 0)
    {
        (void)::tcsetattr(g_terminalFd, TCSAFLUSH, &g_savedTerminal);
        (void)!::write(STDERR_FILENO, "\n", 1);  // the shell's prompt starts on a line of its own
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One line from the terminal with echo off (restored before returning).
bool ReadHidden(Context& c, const char* prompt, std::string& line)
{
    const int fd = ::fileno(c.in);
    termios saved{};
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    struct sigaction restore{}, previousInt{}, previousTerm{};
    if (terminal)
    {
        g_savedTerminal = saved;
        g_terminalFd = fd;
        restore.sa_handler = &RestoreTerminalAndDie;
        ::sigemptyset(&restore.sa_mask);
        ::sigaction(SIGINT, &restore, &previousInt);
        ::sigaction(SIGTERM, &restore, &previousTerm);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt, c.err);
    std::fflush(c.err);
    const bool ok = ReadLine(c.in, line);
    if (terminal)
    {
        if (!ok)
            std::fputc('\n', c.err);  // Ctrl-D: the error line after the prompt starts on a line of its own
        (void)::tcsetattr(fd, TCSAFLUSH, &saved);
        g_terminalFd = -1;
        ::sigaction(SIGINT, &previousInt, nullptr);
        ::sigaction(SIGTERM, &previousTerm, nullptr);
    }
    return ok;
}

// A new password: from the terminal (typed twice) or one line of standard input.
bool ReadNewPassword(Context& c, std::string& password)
{
    const bool fromTerminal = !c.args.Has("--password-stdin") && ::isatty(::fileno(c.in));
    if (fromTerminal)
    {
        std::string again;
        if (!ReadHidden(c, "Password: ", password) || !ReadHidden(c, "Password again: ", again))
        {
            c.Fail(ExitFailed, "no password was typed");
            return false;
        }
        const bool same = password == again;
        Wipe(again);
        if (!same)
        {
            Wipe(password);
            c.Fail(ExitFailed, "the two passwords differ; nothing was changed");
            return false;
        }
    }
    else if (!ReadLine(c.in, password))
    {
        c.Fail(ExitFailed, "no password on standard input (give it as the first line)");
        return false;
    }
    if (password.empty())
    {
        c.Fail(ExitFailed, "the password is empty; an account needs one to log in");
        return false;
    }
    if (password.size() > MaxPasswordLength)
    {
        Wipe(password);
        c.Fail(ExitFailed, "the password is longer than %zu characters, which the console cannot send",
               MaxPasswordLength);
        return false;
    }
    return true;
}

// ---- accounts -------------------------------------------------------------------------------

// --name, --ip and --level of account add and modify, applied to a record.
bool ApplyAccountOptions(Context& c, UserInfo& record)
{
    if (const std::string* name = c.args.Value("--name"))
    {
        if (name->size() > MaxNameLength)
        {
            c.Fail(ExitUsage, "the name is longer than %zu characters", MaxNameLength);
            return false;
        }
        CopyField(record.szFullName, sizeof(record.szFullName), *name);
    }
    if (const std::string* ip = c.args.Value("--ip"))
    {
        if (!Registrar::ParseAddressStrict(*ip, record.dwIP))
        {
            c.Fail(ExitUsage, "'%s' is not an IPv4 address (the one address the operator logs in from)", ip->c_str());
            return false;
        }
    }
    if (const std::string* level = c.args.Value("--level"))
    {
        if (!ParseLevel(*level, record.usAdminLevel))
        {
            c.Fail(ExitUsage, "'%s' is no level (MASTER, GENERAL or MONITORING)", level->c_str());
            return false;
        }
    }
    return true;
}

bool CheckID(Context& c, const std::string& id)
{
    if (id.empty() || id.size() > MaxIDLength)
    {
        c.Fail(ExitUsage, "the ID must have 1 to %zu characters", MaxIDLength);
        return false;
    }
    return true;
}

// The change was made, but the audit trail could not take its record (the file stayed busy).
void WarnIfNotAudited(Context& c)
{
    if (c.editor->AuditFailed())
        std::fprintf(c.err, "registrar: %s: warning: the change was made but not recorded in the audit trail (%s)\n",
                     c.Label().c_str(), c.db->GetSQLite().GetLastError());
}

// The end of an account add or modify: the password copy wiped, then the store's failure or the
// line saying what the account now is.
int FinishAccountEdit(Context& c, UserInfo& record, const std::string& failure, const char* done)
{
    std::memset(record.szPassword, 0, sizeof(record.szPassword));
    if (!failure.empty())
        return StoreFail(c, failure);
    WarnIfNotAudited(c);
    std::fprintf(c.out, "account '%s' %s: level %s, logs in from %s\n", Field(record.szID, sizeof(record.szID)).c_str(),
                 done, Registrar::LevelText(record.usAdminLevel), Registrar::AddressText(record.dwIP).c_str());
    return ExitOk;
}

int AccountAdd(Context& c)
{
    const std::string id = c.Word(0);
    if (!CheckID(c, id))
        return c.failed;
    UserInfo record{};
    CopyField(record.szID, sizeof(record.szID), id);
    Registrar::ParseAddressStrict("127.0.0.1", record.dwIP);
    record.usAdminLevel = ServerManage::MONITORING;
    if (!ApplyAccountOptions(c, record))
        return c.failed;
    // An existing account is refused before a password is asked for; a new database file is
    // made only once there is a password to put in it.
    std::error_code ec;
    const bool existed = std::filesystem::exists(DatabasePath(c), ec);
    if (existed)
    {
        if (!OpenStore(c, false))
            return c.failed;
        std::vector<UserInfo> accounts = c.editor->Accounts();
        if (FindAccount(accounts, id))
            return c.Fail(ExitFailed, "the account '%s' exists already (change it with: registrar account modify)",
                          id.c_str());
    }
    std::string password;
    if (!ReadNewPassword(c, password))
        return c.failed;
    if (!existed && !OpenStore(c, true))
    {
        Wipe(password);
        return c.failed;
    }
    CopyField(record.szPassword, sizeof(record.szPassword), password);
    Wipe(password);
    return FinishAccountEdit(c, record, c.editor->AddAccount(record), "added");
}

// Opens the existing store and finds the account `id` in it; false (the failure said) otherwise.
bool OpenAccount(Context& c, const std::string& id, UserInfo& record)
{
    if (!OpenStore(c, false))
        return false;
    std::vector<UserInfo> accounts = c.editor->Accounts();
    const UserInfo* found = FindAccount(accounts, id);
    if (!found)
    {
        c.Fail(ExitFailed, "there is no account '%s' (see: registrar account list)", id.c_str());
        return false;
    }
    record = *found;
    return true;
}

int AccountModify(Context& c)
{
    const std::string id = c.Word(0);
    if (!CheckID(c, id))
        return c.failed;
    UserInfo record{};
    if (!OpenAccount(c, id, record))
        return c.failed;
    if (!ApplyAccountOptions(c, record))
        return c.failed;
    if (c.args.Has("--password") || c.args.Has("--password-stdin"))
    {
        std::string password;
        if (!ReadNewPassword(c, password))
            return c.failed;
        CopyField(record.szPassword, sizeof(record.szPassword), password);
        Wipe(password);
    }
    return FinishAccountEdit(c, record, c.editor->ModifyAccount(record), "changed");
}

int AccountDelete(Context& c)
{
    const std::string id = c.Word(0);
    UserInfo record{};
    if (!OpenAccount(c, id, record))
        return c.failed;
    if (!c.editor->DeleteAccount(id).empty())
        return c.Fail(ExitFailed, "the account '%s' could not be deleted (%s)", id.c_str(),
                      Reason(c.db->GetSQLite().GetLastError()).c_str());
    WarnIfNotAudited(c);
    std::fprintf(c.out, "account '%s' deleted\n", id.c_str());
    return ExitOk;
}

int AccountList(Context& c)
{
    if (!OpenStore(c, false))
        return c.failed;
    std::vector<UserInfo> accounts;
    if (!c.users->GetAllUserInfo(accounts))
        return StoreFail(c, "the accounts could not be read");
    Registrar::SortAccounts(accounts);
    const bool json = c.args.Has("--json");
    std::fputs(json ? "[" : "ID               NAME                             IP               ADMIN LV\n", c.out);
    const char* separator = "";
    for (const UserInfo& u : accounts)
    {
        const std::string id = Field(u.szID, sizeof(u.szID));
        const std::string name = Field(u.szFullName, sizeof(u.szFullName));
        const std::string ip = Registrar::AddressText(u.dwIP);
        const char* level = Registrar::LevelText(u.usAdminLevel);
        if (json)
            std::fprintf(c.out, "%s{\"id\":%s,\"name\":%s,\"ip\":%s,\"level\":%d,\"levelText\":\"%s\"}", separator,
                         Json(id).c_str(), Json(name).c_str(), Json(ip).c_str(),
                         static_cast<int>(static_cast<std::int16_t>(u.usAdminLevel)), level);
        else
            std::fprintf(c.out, "%-16s %-32s %-16s %s\n", id.c_str(), name.c_str(), ip.c_str(), level);
        separator = ",";
    }
    if (json)
        std::fputs("]\n", c.out);
    return ExitOk;
}

// ---- machines -------------------------------------------------------------------------------

bool MachineAddress(Context& c, const std::string& text, std::uint32_t& address)
{
    if (!Registrar::ParseAddressStrict(text, address))
    {
        c.Fail(ExitUsage, "'%s' is not an IPv4 address", text.c_str());
        return false;
    }
    return true;
}

bool CheckServerName(Context& c, const std::string& name)
{
    if (name.empty() || name.size() > CRegistrarEditor::ServerNameLength)
    {
        c.Fail(ExitUsage, "the machine name must have 1 to %zu characters", CRegistrarEditor::ServerNameLength);
        return false;
    }
    return true;
}

std::size_t RunInfosWith(const CBailiffManager& runInfos, std::uint32_t RunInfo::*field, std::uint32_t key)
{
    std::size_t count = 0;
    for (const auto& entry : runInfos.GetRunInfoMap())
        if (entry.second.*field == key)
            ++count;
    return count;
}

// A delete that takes run infos with it asks first when an operator types it on a terminal
// (--yes answers for them); from a script it goes ahead as before and says what went. False when
// the operator said no (nothing is deleted then).
bool ConfirmRunInfoRemoval(Context& c, const std::string& what, std::size_t runInfos)
{
    if (runInfos == 0 || c.args.Has("--yes") || !::isatty(::fileno(c.in)))
        return true;
    std::fprintf(c.err, "Delete %s and its %zu run info(s)? [y/N] ", what.c_str(), runInfos);
    std::fflush(c.err);
    std::string answer;
    if (!ReadLine(c.in, answer))
        std::fputc('\n', c.err);
    if (answer == "y" || answer == "Y" || answer == "yes")
        return true;
    std::fprintf(c.err, "registrar: nothing deleted\n");
    return false;
}

int MachineAdd(Context& c)
{
    std::uint32_t address = 0;
    if (!MachineAddress(c, c.Word(0), address) || !CheckServerName(c, c.Word(1)))
        return c.failed;
    // No machine has it, and a row with it could be neither renamed nor deleted.
    if (address == 0)
        return c.Fail(ExitFailed, "0.0.0.0 is no machine's address; give the address its agent connects from");
    if (!OpenStore(c, true))
        return c.failed;
    if (c.editor->Rows(CBailiffManager::INFO_SERVER).count(address))
        return c.Fail(ExitFailed, "the machine %s exists already (rename it with: registrar machine rename)",
                      c.Word(0).c_str());
    const std::string failure = c.editor->AddServer(Registrar::AddressText(address), c.Word(1));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s added\n", Registrar::AddressText(address).c_str());
    return ExitOk;
}

int MachineRename(Context& c)
{
    std::uint32_t address = 0;
    if (!MachineAddress(c, c.Word(0), address) || !CheckServerName(c, c.Word(1)))
        return c.failed;
    if (address == 0)
        return c.Fail(ExitFailed, "the machine 0.0.0.0 can be neither renamed nor deleted");
    if (!OpenStore(c, false))
        return c.failed;
    if (!c.editor->Rows(CBailiffManager::INFO_SERVER).count(address))
        return c.Fail(ExitFailed, "there is no machine %s (see: registrar machine list)", c.Word(0).c_str());
    const std::string failure = c.editor->ModifyServer(Registrar::AddressText(address), c.Word(1));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s renamed\n", Registrar::AddressText(address).c_str());
    return ExitOk;
}

int MachineDelete(Context& c)
{
    std::uint32_t address = 0;
    if (!MachineAddress(c, c.Word(0), address))
        return c.failed;
    if (address == 0)
        return c.Fail(ExitFailed, "the machine 0.0.0.0 can be neither renamed nor deleted");
    if (!OpenStore(c, false))
        return c.failed;
    if (!c.editor->Rows(CBailiffManager::INFO_SERVER).count(address))
        return c.Fail(ExitFailed, "there is no machine %s (see: registrar machine list)", c.Word(0).c_str());
    const std::size_t runInfos = RunInfosWith(*c.runInfos, &RunInfo::dwServerIP, address);
    if (!ConfirmRunInfoRemoval(c, "machine " + Registrar::AddressText(address), runInfos))
        return ExitFailed;
    const std::string failure = c.editor->RemoveServer(Registrar::AddressText(address));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s deleted with its %zu run info(s)\n", Registrar::AddressText(address).c_str(),
                 runInfos);
    return ExitOk;
}

int MachineList(Context& c)
{
    CBailiffManager::InfoMap rows;
    if (!OpenStore(c, false) || !ReadRows(c, CBailiffManager::INFO_SERVER, rows))
        return c.failed;
    const bool json = c.args.Has("--json");
    std::fputs(json ? "[" : "IP               Name\n", c.out);
    const char* separator = "";
    for (const auto& [address, row] : rows)
    {
        const std::string ip = Registrar::AddressText(address);
        const std::string name = Field(row.szServerName, sizeof(row.szServerName));
        if (json)
            std::fprintf(c.out, "%s{\"ip\":%s,\"name\":%s}", separator, Json(ip).c_str(), Json(name).c_str());
        else
            std::fprintf(c.out, "%-16s %s\n", ip.c_str(), name.c_str());
        separator = ",";
    }
    if (json)
        std::fputs("]\n", c.out);
    return ExitOk;
}

// ---- paths and options (one code, two kinds) -----------------------------------------------

struct TextKind
{
    int infoType;
    const char* noun;
    std::uint32_t RunInfo::*key;
    char (RunInfo::*text)[RunInfo::PathSize];
};
const TextKind PathKind{CBailiffManager::INFO_PATH, "path", &RunInfo::dwPathID, &RunInfo::szPath};
const TextKind OptionKind{CBailiffManager::INFO_OPTION, "option", &RunInfo::dwOptionID, &RunInfo::szOption};

const TextKind& KindOf(const Context& c)
{
    return std::strcmp(c.command->group, "path") == 0 ? PathKind : OptionKind;
}

bool CheckText(Context& c, const std::string& text, bool mayBeEmpty)
{
    if ((!mayBeEmpty && text.empty()) || text.size() > CRegistrarEditor::PathLength)
    {
        c.Fail(ExitUsage, "the %s must have %d to %zu characters", KindOf(c).noun, mayBeEmpty ? 0 : 1,
               CRegistrarEditor::PathLength);
        return false;
    }
    return true;
}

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
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "%s %u added\n", kind.noun, c.editor->LastAddedKey());
    return ExitOk;
}

int TextModify(Context& c)
{
    const TextKind& kind = KindOf(c);
    std::uint32_t key = 0;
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
    const std::size_t runInfos = RunInfosWith(*c.runInfos, kind.key, key);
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
    const bool json = c.args.Has("--json");
    std::fputs(json ? "[" : "Index  Text\n", c.out);
    const char* separator = "";
    for (const auto& [key, row] : rows)
    {
        const std::string text = Field(row.*kind.text, RunInfo::PathSize);
        if (json)
            std::fprintf(c.out, "%s{\"id\":%u,\"%s\":%s}", separator, key, kind.noun, Json(text).c_str());
        else
            std::fprintf(c.out, "%-6u %s\n", key, text.c_str());
        separator = ",";
    }
    if (json)
        std::fputs("]\n", c.out);
    return ExitOk;
}

// ---- run infos ------------------------------------------------------------------------------

// --machine, --path and --option of runinfo add and modify; each must name an existing row.
bool ApplyRunInfoOptions(Context& c, RunInfo& record, bool required)
{
    struct Part
    {
        const char* option;
        int infoType;
        std::uint32_t RunInfo::*field;
        const char* noun;
    };
    const Part parts[] = {{"--machine", CBailiffManager::INFO_SERVER, &RunInfo::dwServerIP, "machine"},
                          {"--path", CBailiffManager::INFO_PATH, &RunInfo::dwPathID, "path"},
                          {"--option", CBailiffManager::INFO_OPTION, &RunInfo::dwOptionID, "option"}};
    for (const Part& part : parts)
    {
        const std::string* value = c.args.Value(part.option);
        if (!value)
        {
            if (required)
            {
                c.Fail(ExitUsage, "give %s (see: registrar %s list)", part.option, part.noun);
                return false;
            }
            continue;
        }
        std::uint32_t key = 0;
        const bool parsed = part.infoType == CBailiffManager::INFO_SERVER ? Registrar::ParseAddressStrict(*value, key)
                                                                          : ParseKey(*value, key);
        if (!parsed)
        {
            c.Fail(ExitUsage, "'%s' is not a %s %s", value->c_str(), part.noun,
                   part.infoType == CBailiffManager::INFO_SERVER ? "address" : "number");
            return false;
        }
        if (!c.editor->Rows(part.infoType).count(key))
        {
            c.Fail(ExitFailed, "there is no %s %s (see: registrar %s list)", part.noun, value->c_str(), part.noun);
            return false;
        }
        record.*part.field = key;
    }
    return true;
}

int RunInfoAdd(Context& c)
{
    if (!OpenStore(c, true))
        return c.failed;
    RunInfo record{};
    if (!ApplyRunInfoOptions(c, record, true))
        return c.failed;
    const std::string failure = c.editor->AddRunInfo(record.dwServerIP, record.dwPathID, record.dwOptionID);
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "run info %u added\n", c.editor->LastAddedKey());
    return ExitOk;
}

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
    if (!c.runInfos->ReloadRunInfo())
        return StoreFail(c, "the run infos could not be read");
    const bool json = c.args.Has("--json");
    std::fputs(json ? "[" : "RunID  IP               Name             Path / Option\n", c.out);
    const char* separator = "";
    for (const auto& [runID, r] : c.runInfos->GetRunInfoMap())
    {
        const std::string ip = Registrar::AddressText(r.dwServerIP);
        const std::string name = Field(r.szServerName, sizeof(r.szServerName));
        const std::string path = Field(r.szPath, sizeof(r.szPath));
        const std::string option = Field(r.szOption, sizeof(r.szOption));
        if (json)
            std::fprintf(c.out,
                         "%s{\"runId\":%u,\"ip\":%s,\"name\":%s,\"pathId\":%u,\"path\":%s,\"optionId\":%u,"
                         "\"option\":%s}",
                         separator, runID, Json(ip).c_str(), Json(name).c_str(), r.dwPathID, Json(path).c_str(),
                         r.dwOptionID, Json(option).c_str());
        else
            std::fprintf(c.out, "%-6u %-16s %-16s %s %s\n", runID, ip.c_str(), name.c_str(), path.c_str(),
                         option.c_str());
        separator = ",";
    }
    if (json)
        std::fputs("]\n", c.out);
    return ExitOk;
}

// ---- the agents' setup file -----------------------------------------------------------------

int AgentSetup(Context& c)
{
    const std::string* ip = c.args.Value("--castellan-ip");
    if (!ip)
        return c.Fail(ExitUsage, "give --castellan-ip A, the address the agents reach castellan at");
    std::uint32_t address = 0;
    if (!Registrar::ParseAddressStrict(*ip, address))
        return c.Fail(ExitUsage, "'%s' is not an IPv4 address", ip->c_str());
    const std::string path = c.WordCount() ? c.Word(0) : CBailiffSetupFile::DefaultPath;
    CBailiffSetupFile file(path);
    long port = file.GetPort();
    if (const std::string* given = c.args.Value("--port"))
    {
        unsigned long long value = 0;
        port = ParseNumber(*given, 0xFFFFFFFFull, value) ? static_cast<long>(value) : -1;
    }
    if (!CBailiffSetupFile::IsPortAllowed(port))
        return c.Fail(ExitUsage, "the port must be a whole number from %d to %d (nothing was written)",
                      CBailiffSetupFile::MinPort, CBailiffSetupFile::MaxPort);
    const std::string* tlsDir = c.args.Value("--tls-dir");
    const std::string* machine = c.args.Value("--machine");
    if ((tlsDir != nullptr) != (machine != nullptr))
        return c.Fail(ExitUsage, "--tls-dir D and --machine ADDRESS go together (the farm's certificates and the "
                                 "agent's machine)");
    if (tlsDir != nullptr)
    {
        // The agent's own certificate and the CA go beside its setup file; the file names them.
        std::string error;
        CFarmCertificates farm(*tlsDir);
        std::error_code ec;
        const std::filesystem::path directory = std::filesystem::absolute(path, ec).parent_path();
        if (!farm.IssueAgent(*machine, error) || !farm.ExportAgent(*machine, directory.string(), error))
            return c.Fail(ExitFailed, "%s (nothing was written to '%s')", error.c_str(), path.c_str());
        if (!Ini::WriteString(CBailiffSetupFile::Section, "TLS", "1", path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "CAFile", CFarmCertificates::AgentBundleCA, path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "CertFile", CFarmCertificates::AgentBundleCert, path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "KeyFile", CFarmCertificates::AgentBundleKey, path.c_str()))
            return c.Fail(ExitFailed, "cannot write '%s' (check the directory and its permissions)", path.c_str());
        std::fprintf(c.out, "%s written beside it: %s, %s, %s (0600) for the agent of %s; copy all four to the machine\n",
                     path.c_str(), CFarmCertificates::AgentBundleCA, CFarmCertificates::AgentBundleCert,
                     CFarmCertificates::AgentBundleKey, machine->c_str());
    }
    file.Set(address, static_cast<int>(port));
    if (!file.Write())
        return c.Fail(ExitFailed, "cannot write '%s' (check the directory and its permissions)", path.c_str());
    std::fprintf(c.out, "%s written: CastellanIP=%s CastellanPort=%ld\n", path.c_str(),
                 Registrar::AddressText(address).c_str(), port);
    return ExitOk;
}

// ---- the farm's certificates ---------------------------------------------------------------

int TlsInit(Context& c)
{
    const std::string* dir = c.args.Value("--dir");
    if (!dir)
        return c.Fail(ExitUsage, "give --dir D, the directory of the farm's certificates");
    std::vector<std::string> names;
    if (auto it = c.args.repeated.find("--san"); it != c.args.repeated.end())
        names = it->second;
    if (names.empty())
        return c.Fail(ExitUsage, "give castellan's addresses and host names with --san (once each), as consoles "
                                 "and agents reach it");
    CFarmCertificates farm(*dir);
    bool created = false;
    std::string error;
    if (!farm.Init(names, created, error))
        return c.Fail(ExitFailed, "%s (nothing was replaced)", error.c_str());
    if (created)
        std::fprintf(c.out, "farm CA made: %s (key %s, revocation list %s)\n", farm.PathOf(CFarmCertificates::CACertFile).c_str(),
                     farm.PathOf(CFarmCertificates::CAKeyFile).c_str(), farm.PathOf(CFarmCertificates::RevocationFile).c_str());
    else
        std::fprintf(c.out, "farm CA kept: %s\n", farm.PathOf(CFarmCertificates::CACertFile).c_str());
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    std::fprintf(c.out, "castellan's certificate %s for %s (key %s)\n", farm.PathOf(CFarmCertificates::CastellanCertFile).c_str(),
                 list.c_str(), farm.PathOf(CFarmCertificates::CastellanKeyFile).c_str());
    return ExitOk;
}

int TlsAgent(Context& c)
{
    const std::string* dir = c.args.Value("--dir");
    if (!dir)
        return c.Fail(ExitUsage, "give --dir D, the directory of the farm's certificates");
    CFarmCertificates farm(*dir);
    std::string error;
    if (!farm.IssueAgent(c.Word(0), error))
        return c.Fail(ExitFailed, "%s", error.c_str());
    std::fprintf(c.out, "agent certificate %s (key %s)\n", farm.PathOf(CFarmCertificates::AgentCertFile(c.Word(0))).c_str(),
                 farm.PathOf(CFarmCertificates::AgentKeyFile(c.Word(0))).c_str());
    return ExitOk;
}

int TlsRevoke(Context& c)
{
    const std::string* dir = c.args.Value("--dir");
    if (!dir)
        return c.Fail(ExitUsage, "give --dir D, the directory of the farm's certificates");
    CFarmCertificates farm(*dir);
    bool already = false;
    std::string error;
    if (!farm.Revoke(c.Word(0), already, error))
        return c.Fail(ExitFailed, "%s", error.c_str());
    std::fprintf(c.out, "%s %s in %s; castellan refuses it from its next start or reload\n",
                 farm.PathOf(CFarmCertificates::AgentCertFile(c.Word(0))).c_str(),
                 already ? "was already revoked" : "revoked", farm.PathOf(CFarmCertificates::RevocationFile).c_str());
    return ExitOk;
}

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

// ---- audit trail ------------------------------------------------------------------------------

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

// ---- the command table and help --------------------------------------------------------------

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        {"account", "add", "registrar account add [--db FILE] [--level L] [--ip A] [--name NAME] [--password-stdin] ID",
         "adds an operator account; the password is asked for on the terminal (twice, not shown) or read as one "
         "line of standard input. --level MASTER, GENERAL or MONITORING (default MONITORING); --ip the one "
         "address the operator may log in from (default 127.0.0.1).",
         {"--db", "--level", "--ip", "--name", "--password-stdin"}, 1, 1, &AccountAdd},
        {"account", "modify",
         "registrar account modify [--db FILE] [--level L] [--ip A] [--name NAME] [--password | --password-stdin] ID",
         "changes what is given and keeps the rest; --password asks for a new password (terminal, or a line of "
         "standard input), otherwise the stored one stays.",
         {"--db", "--level", "--ip", "--name", "--password", "--password-stdin"}, 1, 1, &AccountModify},
        {"account", "delete", "registrar account delete [--db FILE] ID", "deletes an operator account.", {"--db"}, 1,
         1, &AccountDelete},
        {"account", "list", "registrar account list [--db FILE] [--json]",
         "lists the accounts by ID (no passwords).", {"--db", "--json"}, 0, 0, &AccountList},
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
        {"machine", "add", "registrar machine add [--db FILE] IP NAME", "adds a game machine.", {"--db"}, 2, 2,
         &MachineAdd},
        {"machine", "rename", "registrar machine rename [--db FILE] IP NAME", "gives a machine a new name.",
         {"--db"}, 2, 2, &MachineRename},
        {"machine", "delete", "registrar machine delete [--db FILE] [--yes] IP",
         "deletes a machine and every run info on it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &MachineDelete},
        {"machine", "list", "registrar machine list [--db FILE] [--json]", "lists the machines.", {"--db", "--json"},
         0, 0, &MachineList},
        {"path", "add", "registrar path add [--db FILE] PATH", "adds an executable path; prints its number.",
         {"--db"}, 1, 1, &TextAdd},
        {"path", "modify", "registrar path modify [--db FILE] ID PATH", "changes a path.", {"--db"}, 2, 2,
         &TextModify},
        {"path", "delete", "registrar path delete [--db FILE] [--yes] ID",
         "deletes a path and every run info using it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &TextDelete},
        {"path", "list", "registrar path list [--db FILE] [--json]", "lists the paths.", {"--db", "--json"}, 0, 0,
         &TextList},
        {"option", "add", "registrar option add [--db FILE] [--] OPTIONS",
         "adds a command-line option text; prints its number (after --, a text may begin with --).", {"--db"}, 1, 1, &TextAdd},
        {"option", "modify", "registrar option modify [--db FILE] ID OPTIONS", "changes an option text.", {"--db"},
         2, 2, &TextModify},
        {"option", "delete", "registrar option delete [--db FILE] [--yes] ID",
         "deletes an option text and every run info using it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &TextDelete},
        {"option", "list", "registrar option list [--db FILE] [--json]", "lists the option texts.",
         {"--db", "--json"}, 0, 0, &TextList},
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
        {"agent-setup", nullptr, "registrar agent-setup --castellan-ip A [--port N] [--tls-dir D --machine ADDRESS] [FILE]",
         "writes the agents' setup file (default ./RegistrarClient.ini): where castellan listens for agents. "
         "The port (default: the file's, else 10117) must be from 1024 to 49151. With --tls-dir, the agent of "
         "ADDRESS speaks TLS: its certificate is issued from the farm CA in D and written beside the file with the CA.",
         {"--castellan-ip", "--port", "--tls-dir", "--machine"}, 0, 1, &AgentSetup},
        {"tls", "init", "registrar tls init --dir D --san ADDRESS|NAME [--san ...]",
         "makes the farm CA in D (when there is none yet) and castellan's certificate for the addresses and "
         "names given; again with a CA there, it renews castellan's certificate only.",
         {"--dir", "--san"}, 0, 0, &TlsInit},
        {"tls", "agent", "registrar tls agent --dir D ADDRESS",
         "issues (or renews) the certificate of the agent on the machine at ADDRESS.", {"--dir"}, 1, 1, &TlsAgent},
        {"tls", "revoke", "registrar tls revoke --dir D ADDRESS",
         "revokes the agent certificate of ADDRESS now in D (castellan reads the list at start and on reload).",
         {"--dir"}, 1, 1, &TlsRevoke},
    };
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

void PrintTopHelp(std::FILE* out)
{
    std::fputs("usage: registrar                       the setup editor's windows (needs a desktop)\n"
               "       registrar <group> <command> ...  the same edits without a screen\n"
               "groups: account, machine, path, option, runinfo, agent-setup, tls\n"
               "every command takes --db FILE (default ./CastellanDB.dat) and --help; list commands take --json.\n"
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
        std::fprintf(err, "registrar: unknown command '%s' (groups: account, machine, path, option, runinfo, "
                          "agent-setup, tls)\n", words[0].c_str());
        return ExitUsage;
    }
    const bool single = words[0] == "agent-setup";
    if (!single && words.size() < 2)
    {
        PrintGroupHelp(c.args.Has("--help") ? out : err, words[0]);
        return c.args.Has("--help") ? ExitOk : ExitUsage;
    }
    for (const Command& command : Commands())
    {
        if (words[0] != command.group || (!single && words[1] != command.name))
            continue;
        c.command = &command;
        if (c.args.Has("--help"))
        {
            std::fprintf(out, "usage: %s\n    %s\n", command.usage, command.summary);
            return ExitOk;
        }
        for (const auto& [option, value] : c.args.values)
            if (!command.options.count(option))
                return c.Fail(ExitUsage, "the option %s does not belong here (usage: %s)", option.c_str(),
                              command.usage);
        for (const std::string& option : c.args.switches)
            if (!command.options.count(option))
                return c.Fail(ExitUsage, "the option %s does not belong here (usage: %s)", option.c_str(),
                              command.usage);
        if (c.WordCount() < command.minWords || c.WordCount() > command.maxWords)
            return c.Fail(ExitUsage, "wrong number of arguments (usage: %s)", command.usage);
        return command.run(c);
    }
    std::fprintf(err, "registrar: %s has no command '%s' (see: registrar %s --help)\n", words[0].c_str(),
                 words[1].c_str(), words[0].c_str());
    return ExitUsage;
}
} // namespace RegistrarCli
