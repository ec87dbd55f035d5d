// registrar account add | modify | delete | list: the operator accounts. Passwords never come
// from the command line: from the terminal without echo (typed twice), or one line of standard
// input.

#include "Registrar/Core/Cli/CliCommand.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <termios.h>
#include <unistd.h>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/RegistrarEditor.h"

using ServerManage::UserInfo;

namespace RegistrarCli
{
namespace
{
// The record's fields are fixed arrays that keep one byte for the terminating zero, so each limit
// is the array size less one.
constexpr std::size_t MaxIDLength = UserInfo::IDSize - 1;          // 15
constexpr std::size_t MaxNameLength = UserInfo::NameSize - 1;      // 31
constexpr std::size_t MaxPasswordLength = UserInfo::PasswordSize - 1;  // 15

// Takes a level by name in either case or by number, trying each level from MASTER to MONITORING.
// Without a match it returns false and leaves level untouched.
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

// The pointer leads into the caller's vector and is valid only while that vector lives and is not
// resized; nullptr means no such ID.
UserInfo* FindAccount(std::vector<UserInfo>& accounts, const std::string& id)
{
    for (UserInfo& account : accounts)
        if (Field(account.szID, sizeof(account.szID)) == id)
            return &account;
    return nullptr;
}

// ---- passwords ------------------------------------------------------------------------------

// The terminal's settings while echo is off, so that Ctrl-C at the prompt gives the terminal
// its echo back before the program ends.
termios g_savedTerminal{};
// -1 means that no prompt has echo switched off. The signal handler reads this variable, hence the
// type, which can be read and written whole even when a signal interrupts.
volatile sig_atomic_t g_terminalFd = -1;

// Puts the saved settings back, then restores the default action and raises the same signal again,
// so that the process ends by that signal and its parent sees the true cause. Only calls allowed
// inside a signal handler are used here.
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
    // tcgetattr fails when the input is not a terminal; the line is then read without touching any
    // settings or signal handlers.
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    struct sigaction restore{}, previousInt{}, previousTerm{};
    if (terminal)
    {
        // The settings and the descriptor are stored before the handlers are installed, and echo
        // goes off last. A signal arriving at any later point therefore finds what it needs to
        // restore the terminal.
        g_savedTerminal = saved;
        g_terminalFd = fd;
        restore.sa_handler = &RestoreTerminalAndDie;
        ::sigemptyset(&restore.sa_mask);
        ::sigaction(SIGINT, &restore, &previousInt);
        ::sigaction(SIGTERM, &restore, &previousTerm);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // ECHONL still shows the newline of the Enter key while other characters stay hidden, so
        // the next output starts on a fresh line. TCSAFLUSH also drops anything typed before the
        // prompt.
        quiet.c_lflag |= ECHONL;
        (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The prompt goes to the error stream, which keeps it out of redirected standard output, and
    // is flushed because it has no newline.
    std::fputs(prompt, c.err);
    std::fflush(c.err);
    const bool ok = ReadLine(c.in, line);
    if (terminal)
    {
        if (!ok)
            std::fputc('\n', c.err);  // Ctrl-D: the error line after the prompt starts on a line of its own
        (void)::tcsetattr(fd, TCSAFLUSH, &saved);
        // Cleared only after the terminal has its echo back, and before the previous handlers
        // return; until then an interrupt must still be able to restore it.
        g_terminalFd = -1;
        ::sigaction(SIGINT, &previousInt, nullptr);
        ::sigaction(SIGTERM, &previousTerm, nullptr);
    }
    return ok;
}

// A new password: from the terminal (typed twice) or one line of standard input.
bool ReadNewPassword(Context& c, std::string& password)
{
    // Without --password-stdin the choice depends on the input itself: a pipe or a file is read as
    // a single line, with no prompt and no second entry.
    const bool fromTerminal = !c.args.Has("--password-stdin") && ::isatty(::fileno(c.in));
    if (fromTerminal)
    {
        std::string again;
        if (!ReadHidden(c, "Password: ", password) || !ReadHidden(c, "Password again: ", again))
        {
            c.Fail(ExitFailed, "no password was typed");
            return false;
        }
        // The comparison result is kept so that the second copy can be wiped at once, whichever
        // way it turned out.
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
    // The limit counts bytes: 15 pass and 16 are refused. Refusing here keeps CopyField from being
    // handed more than the record's field can hold.
    if (password.size() > MaxPasswordLength)
    {
        Wipe(password);
        c.Fail(ExitFailed, "the password is longer than %zu characters, which the console cannot send",
               MaxPasswordLength);
        return false;
    }
    return true;
}

// ---- the commands -----------------------------------------------------------------------------

// --name, --ip and --level of account add and modify, applied to a record.
bool ApplyAccountOptions(Context& c, UserInfo& record)
{
    // An option that was not given leaves its field as it is, which gives add its defaults and
    // modify the stored values. A later option can fail after earlier ones were applied, so
    // callers must drop the record on false.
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

// Reports the failure itself; callers just return c.failed.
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

// Checks what can be checked cheaply first: the ID, then the options, then whether the account
// exists. Only then is a password asked for, and the store is changed last.
int AccountAdd(Context& c)
{
    const std::string id = c.Word(0);
    if (!CheckID(c, id))
        return c.failed;
    UserInfo record{};
    CopyField(record.szID, sizeof(record.szID), id);
    // The defaults are the narrowest choice: login from this machine only, at the MONITORING
    // level. They are set before the options so that --ip and --level can replace them.
    Registrar::ParseAddressStrict("127.0.0.1", record.dwIP);
    record.usAdminLevel = ServerManage::MONITORING;
    if (!ApplyAccountOptions(c, record))
        return c.failed;
    // An existing account is refused before a password is asked for; a new database file is
    // made only once there is a password to put in it.
    std::error_code ec;
    // The form with an error code does not throw; if the check itself fails, the file counts as
    // absent. The result is kept because it also decides below whether the store still has to be
    // opened.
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
    // The argument is evaluated before the function body runs, so AddAccount sees the password
    // before FinishAccountEdit wipes it from the record.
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
    // Copied out because found points into the local vector, which ends with this function. The
    // copy includes the stored password field, and that is how modify keeps a password that was
    // not changed.
    record = *found;
    return true;
}

// Starts from the stored record and overlays what was given, so that ModifyAccount receives a
// complete record.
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
    // Either option asks for a new password. With --password alone ReadNewPassword still reads a
    // plain line when the input is no terminal.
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

// The record is fetched only to learn that the account exists, so that an unknown ID gets its own
// message and is not reported as a failed deletion.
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

// Reads through c.users and not the editor's copy, so a failed read is reported and not mistaken
// for an empty list.
int AccountList(Context& c)
{
    if (!OpenStore(c, false))
        return c.failed;
    std::vector<UserInfo> accounts;
    if (!c.users->GetAllUserInfo(accounts))
        return StoreFail(c, "the accounts could not be read");
    Registrar::SortAccounts(accounts);
    CListOutput list(c, "ID               NAME                             IP               ADMIN LV\n");
    for (const UserInfo& u : accounts)
    {
        const std::string id = Field(u.szID, sizeof(u.szID));
        const std::string name = Field(u.szFullName, sizeof(u.szFullName));
        const std::string ip = Registrar::AddressText(u.dwIP);
        const char* level = Registrar::LevelText(u.usAdminLevel);
        // In JSON the level goes through a signed 16-bit type, so a stored 65535 prints as -1. The
        // texts pass through Json for quoting, except the level text, which is placed between
        // quotes as it stands.
        if (list.IsJson())
            std::fprintf(c.out, "%s{\"id\":%s,\"name\":%s,\"ip\":%s,\"level\":%d,\"levelText\":\"%s\"}", list.Separator(),
                         Json(id).c_str(), Json(name).c_str(), Json(ip).c_str(),
                         static_cast<int>(static_cast<std::int16_t>(u.usAdminLevel)), level);
        else
            std::fprintf(c.out, "%-16s %-32s %-16s %s\n", id.c_str(), name.c_str(), ip.c_str(), level);
    }
    list.End();
    return ExitOk;
}
} // namespace

// Each entry ties the typed words to a usage line, a help text, the options it takes and its
// handler. Add and modify share ApplyAccountOptions, so an option added there belongs in both
// entries. Only modify lists --password, since add asks for one in any case.
std::vector<Command> AccountCommands()
{
    return {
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
    };
}
} // namespace RegistrarCli
