// castellan_probe: a stand-in operator console and a stand-in agent for checking a running
// castellan by hand, before the desktop console is at hand. It speaks the wire protocol with the
// suite's own packet code and prints every packet it receives in readable form.
//
//   castellan_probe console [--host A] [--port N] --id ID [--promote] [--list]
//                           [--run R | --quit R | --kill R | --text R "cmd"] [--watch S] < password
//   castellan_probe agent   [--host A] [--port N] [--from A] [--seconds S] [--users N]
//
// The console logs in, prints the login sequence and the run infos, optionally asks for manager
// rights, lists the accounts, sends one server command, then prints what arrives for --watch
// seconds. The password is asked for on the terminal (not shown) or read as the first line of
// standard input, never taken as an argument, where other users of the machine could read it.
// Exit status 1 when castellan refuses the login or any request, with its code explained. The
// agent connects from the given loopback address, prints its run infos and reports every one of
// them as running (with --users players) once a second for --seconds.

#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "TestSupport/WirePeer.h"
#include "ZirVersion.h"

#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ZirTest::WirePacket;
using namespace ServerManage;

// A command's name for the probe's lines ("command" for one the catalogue does not name).
const char* ProbeCommandName(std::uint8_t cmd)
{
    const char* name = CommandName(cmd);
    return *name != '\0' ? name : "command";
}

// The address comes in network byte order and goes into s_addr unchanged, so no ntohl belongs
// here. The buffer starts zeroed, so a failed conversion gives an empty string.
std::string Dotted(std::uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// A fixed-width text field has no terminating NUL when it is full. strnlen stops at the width, so
// callers pass sizeof of the array itself, and a shorter text ends at its NUL.
std::string Field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// The command number decides how the payload is read: from CMD_AUTH_USER upwards as UserInfo
// records, below it as a ManagePacket. The account branch returns before p.Manage() is reached, so
// the two readings do not mix.
void Print(const WirePacket& p)
{
    std::printf("<- %-19s (%u) error %u, %zu bytes\n", ProbeCommandName(p.Cmd()), p.Cmd(), p.Error(), p.Length());
    // An error does not end the printing: the explanation comes first and the body follows as for
    // a good packet.
    if (p.Error() != 0)
        std::printf("     %s\n", DescribeAnswer(p.Cmd(), p.Error()).c_str());
    if (p.Cmd() >= CMD_AUTH_USER)
    {
        for (const UserInfo& u : p.Records())
        {
            // Each byte of the field is looked at, not the text up to the first NUL, so characters
            // left behind a leading zero are flagged too.
            bool passwordZero = true;
            for (char c : u.szPassword)
                passwordZero = passwordZero && c == 0;
            std::printf("     account %-15s name %-20s ip %-15s level %u promote %u%s\n",
                        Field(u.szID, sizeof(u.szID)).c_str(), Field(u.szFullName, sizeof(u.szFullName)).c_str(),
                        Dotted(u.dwIP).c_str(), u.usAdminLevel, u.usPromoteState,
                        passwordZero ? "" : "  (PASSWORD FIELD NOT ZERO)");
        }
        return;
    }
    const ManagePacket& m = p.Manage();
    if (p.Cmd() == CMD_RUN_INFO)
    {
        std::printf("     sub-command %u\n", m.usSubCommand);
        for (const RunInfo& r : p.DataRecords<RunInfo>())
            std::printf("     RunID %-5u %-15s %-16s %s %s\n", r.dwRunID, Dotted(r.dwServerIP).c_str(),
                        Field(r.szServerName, sizeof(r.szServerName)).c_str(),
                        Field(r.szPath, sizeof(r.szPath)).c_str(), Field(r.szOption, sizeof(r.szOption)).c_str());
    }
    else if (p.Cmd() == CMD_PROCESS_STATUS)
    {
        // The raw flags stand beside the word because only RunningFlag decides between running and
        // stopped, and other bits would otherwise go unseen.
        for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
            std::printf("     RunID %-5u %s (flags 0x%x, connection 0x%x)\n", s.dwRunID,
                        (s.dwProcessFlags & ProcessStatus::RunningFlag) ? "running" : "stopped", s.dwProcessFlags,
                        s.dwConnectionFlags);
    }
    else
    {
        std::printf("     RunID %u, sub-command %u, %u data bytes\n", m.dwRunID, m.usSubCommand, m.usDataLen);
    }
}

// Holds the settings of both modes. Two zeros are markers: port 0 is replaced by the mode's
// default in Parse, and command 0 means that no server command was asked for.
struct Options
{
    std::string mode;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string id, password, from = "127.0.0.2", text;
    bool promote = false, list = false;
    std::uint8_t command = 0;
    std::uint32_t runId = 0;
    int watch = 5, seconds = 10, users = 10;
};

// The defaults named in this text are set elsewhere, in Options and, for the ports, in Parse. A
// change there has to be repeated here.
constexpr const char* UsageText =
    "usage: castellan_probe console [--host A] [--port N] --id ID [--promote] [--list]\n"
    "                               [--run R | --quit R | --kill R | --text R CMD] [--watch S] < password\n"
    "       castellan_probe agent   [--host A] [--port N] [--from A] [--seconds S] [--users N]\n"
    "A stand-in operator console or machine agent for checking a running castellan by hand.\n"
    "  --host A      castellan's address (default 127.0.0.1)\n"
    "  --port N      its console port (default 10118) or agent port (default 10117)\n"
    "  --id ID       console: the operator to log in as; the password is asked for on the terminal,\n"
    "                or read as the first line of standard input\n"
    "  --promote     console: ask for the manager rights after the login\n"
    "  --list        console: ask for the account list (MASTER only)\n"
    "  --run R, --quit R, --kill R, --text R CMD\n"
    "                console: start, shut down or terminate RunID R, or send it a text command;\n"
    "                R = 4294967295 for every server\n"
    "  --watch S     console: print what arrives for S seconds at the end (default 5)\n"
    "  --from A      agent: the loopback address to connect from, the machine's (default 127.0.0.2)\n"
    "  --seconds S   agent: how long to report (default 10)\n"
    "  --users N     agent: players to report per server (default 10)\n"
    "Exit status: 0 when everything was done, 1 when castellan could not be reached or refused the\n"
    "login or a request (its code is explained), 2 for a wrong command line.\n";

// Callers go on after this call without a return of their own and rely on it not coming back;
// NumberOf, for example, would otherwise return a value it has just rejected.
[[noreturn]] void UsageError(const CCommandLine& line, const std::string& what)
{
    std::fprintf(stderr, "%s\n", line.UsageLine(what).c_str());
    ExitBeforeStart(2);
}

// A number option's value, or a usage error.
long long NumberOf(const CCommandLine& line, const std::string& name, const std::string& text, long long max)
{
    // errno is cleared first because strtoll sets it on overflow but does not reset it on success.
    // Base 0 takes other notations as well: "0x10" is 16 and "010" is 8. "12x" fails because end
    // stops at the x, while an empty text needs its own test, since it would parse as 0 with
    // nothing left over. The callers' maximum keeps their narrowing casts from losing bits.
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > max)
        UsageError(line, name + " '" + text + "' is not a number from 0 to " + std::to_string(max));
    return value;
}

Options Parse(int argc, char** argv)
{
    CCommandLine line("castellan_probe",
                      {{"--host", true}, {"--port", true}, {"--id", true}, {"--from", true}, {"--promote"},
                       {"--list"}, {"--watch", true}, {"--seconds", true}, {"--users", true}, {"--run", true},
                       {"--quit", true}, {"--kill", true}, {"--text", true}},
                      CCommandLine::WordRule::Any);
    // Command line errors, help and version are dealt with before the mode is looked at, so --help
    // works without naming console or agent.
    if (!line.Parse(argc, argv))
    {
        std::fprintf(stderr, "%s\n", line.ErrorLine().c_str());
        ExitBeforeStart(2);
    }
    if (line.Help())
    {
        std::fputs(UsageText, stdout);
        ExitBeforeStart(0);
    }
    if (line.Version())
    {
        std::printf("castellan_probe %s\n", ZIR_VERSION_STRING);
        ExitBeforeStart(0);
    }
    Options o;
    const std::vector<std::string>& words = line.Words();
    if (words.empty() || (words[0] != "console" && words[0] != "agent"))
        UsageError(line, "give the mode first: console or agent");
    o.mode = words[0];
    // The text of --text is the word after its RunID.
    const bool console = o.mode == "console";
    // --text takes only the RunID as its value, so the command text arrives as a second plain
    // word: console --text 3 "hello" gives the words console and hello. The count is checked here
    // because the option loop reads words[1] without looking again.
    const std::size_t expectedWords = line.Has("--text") ? 2 : 1;
    if (words.size() != expectedWords)
        UsageError(line, line.Has("--text") ? "--text needs the RunID and then the command text"
                                            : "unexpected word '" + words.back() + "'");
    // Set before the options are read, so that --port replaces it.
    o.port = console ? 10118 : 10117;
    // Options of the other mode are accepted and have no effect: --users with console is stored,
    // but RunConsole does not read it.
    for (const CCommandLine::Option& option : line.Options())
    {
        const std::string& n = option.name;
        const std::string& v = option.value;
        if (n == "--host") o.host = v;
        else if (n == "--port") o.port = static_cast<unsigned short>(NumberOf(line, n, v, 65535));
        else if (n == "--id") o.id = v;
        else if (n == "--from") o.from = v;
        else if (n == "--promote") o.promote = true;
        else if (n == "--list") o.list = true;
        else if (n == "--watch") o.watch = static_cast<int>(NumberOf(line, n, v, 86400));
        else if (n == "--seconds") o.seconds = static_cast<int>(NumberOf(line, n, v, 86400));
        else if (n == "--users") o.users = static_cast<int>(NumberOf(line, n, v, 1000000));
        else
        {
            // What is left here is --run, --quit, --kill and --text, and anything that is not one
            // of the first three counts as a text command. A new option added to the table above
            // therefore needs its own branch before this one. Each pass overwrites command and
            // runId, so of several such options the last in Options() is the one sent.
            o.command = n == "--run" ? CMD_RUN_PROCESS : n == "--quit" ? CMD_QUIT_PROCESS
                        : n == "--kill" ? CMD_KILL_PROCESS : CMD_SERVER_COMMAND;
            o.runId = static_cast<std::uint32_t>(NumberOf(line, n, v, 0xFFFFFFFFll));
            if (n == "--text")
                o.text = words[1];
        }
    }
    if (console && o.id.empty())
        UsageError(line, "console needs --id");
    return o;
}

// The password: asked for on a terminal without showing it, else the first line of standard input.
bool ReadPassword(const std::string& id, std::string& password)
{
    // If the terminal's settings cannot be read, there is nothing to restore later, so the input
    // is then treated like a pipe: no prompt and no change of echo.
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
    {
        // The change is made on a copy, and saved keeps the settings to put back. ECHONL still
        // shows the newline of the Enter key, so the next output starts on its own line.
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to standard error, so a redirected standard output holds only the
        // probe's report.
        std::fprintf(stderr, "Password for %s: ", id.c_str());
        std::fflush(stderr);
    }
    // Only an input that ends before any character fails. An empty line succeeds with an empty
    // password, and a last line without a newline is still taken.
    const bool ok = static_cast<bool>(std::getline(std::cin, password));
    if (terminal)
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // A password file with CRLF line ends leaves the carriage return behind: "secret\r" becomes
    // "secret".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return ok;
}

// The requests sent, and castellan's refusals of them as they arrive.
struct CRefusals
{
    // RunConsole enters a command here before sending it, so that its answer is recognised in
    // whichever later PrintFor it arrives.
    std::set<std::uint8_t> sent;
    std::vector<std::string> lines;

    // An error counts only for a command in sent; other error packets are printed by Print but
    // leave the exit status alone. The entry stays after a match, so two refusals of one command
    // give two lines.
    void Note(const WirePacket& p)
    {
        if (p.Error() != 0 && sent.count(p.Cmd()) != 0)
            lines.push_back(std::string("castellan_probe: castellan refused ") + ProbeCommandName(p.Cmd()) + ": " +
                            DescribeAnswer(p.Cmd(), p.Error()));
    }
};

// The end is fixed once and each Receive gets only the time left, so a steady stream of packets
// does not stretch the period: of 1000 ms, a packet after 300 ms leaves about 700 ms for the next.
// A closed connection or a failed Receive ends it early. RunAgent also uses it as its one-second
// pause.
void PrintFor(ZirTest::CWirePeer& peer, int milliseconds, CRefusals* refusals = nullptr)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    WirePacket p;
    while (std::chrono::steady_clock::now() < end && peer.IsOpen())
    {
        // The clock is read again after the loop's test, and the cast drops fractions of a
        // millisecond, so left can be 0 or less although the test has just passed.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !peer.Receive(p, left))
            break;
        Print(p);
        if (refusals)
            refusals->Note(p);
    }
}

// The steps run in a fixed order: password, login, promotion, list, server command, watch. The
// password is read before connecting, so no connection waits while the operator types.
int RunConsole(const Options& o)
{
    std::string password;
    if (!ReadPassword(o.id, password))
    {
        std::fprintf(stderr, "castellan_probe: no password on standard input (give it as the first line)\n");
        return 2;
    }
    ZirTest::CFakeConsole console;
    if (!console.Connect(o.port, "127.0.0.1", o.host.c_str()))
    {
        std::fprintf(stderr, "castellan_probe: cannot connect to %s:%u; check the address and that castellan runs\n",
                     o.host.c_str(), o.port);
        return 1;
    }
    std::printf("-> CMD_AUTH_USER %s\n", o.id.c_str());
    std::vector<WirePacket> before;
    UserInfo answer{};
    // A code of 0 is success, a positive one is castellan's answer code and a negative one means
    // that no answer came. Packets that arrived ahead of the answer are collected in before and
    // printed first, which keeps the order of arrival.
    const int code = console.Login(o.id.c_str(), password.c_str(), &answer, &before);
    // The length is kept, so the zeros are written over the password's characters as soon as the
    // login has used them.
    password.assign(password.size(), '\0');
    for (const WirePacket& p : before)
        Print(p);
    std::printf("login answer: %d\n", code);
    if (code != 0)
    {
        std::fprintf(stderr, "castellan_probe: castellan refused the login as '%s': %s\n", o.id.c_str(),
                     code > 0 ? DescribeAnswer(CMD_AUTH_USER, static_cast<std::uint16_t>(code)).c_str()
                              : "no answer within 5 s");
        return 1;
    }
    CRefusals refusals;
    PrintFor(console, 1000);  // the run-info transfer
    if (o.promote)
    {
        // This goes ahead of the list and the server command, with a second of reading in between,
        // so that those are sent with whatever rights castellan has granted by then. The request
        // carries the account record that the login returned.
        std::printf("-> CMD_REQUEST_PROMOTE\n");
        refusals.sent.insert(CMD_REQUEST_PROMOTE);
        if (!console.SendUser(CMD_REQUEST_PROMOTE, answer))
            return 1;
        PrintFor(console, 1000, &refusals);
    }
    if (o.list)
    {
        std::printf("-> CMD_USER_LIST\n");
        refusals.sent.insert(CMD_USER_LIST);
        if (!console.SendUser(CMD_USER_LIST, nullptr, 0))
            return 1;
        PrintFor(console, 1000, &refusals);
    }
    if (o.command)
    {
        std::printf("-> %s RunID %u %s\n", ProbeCommandName(o.command), o.runId, o.text.c_str());
        refusals.sent.insert(o.command);
        // A text command is sent with its terminating NUL, so "say" makes 4 data bytes. The other
        // commands carry no data.
        std::string data = o.command == CMD_SERVER_COMMAND ? o.text + '\0' : std::string();
        if (!console.SendManage(o.command, o.runId, data.data(), data.size()))
            return 1;
    }
    std::printf("watching for %d s\n", o.watch);
    // The answer to the server command is read only here, so --watch has to leave time for it;
    // with 0 the loop in PrintFor is not entered. The largest value, 86400 s, makes 86400000 ms
    // and still fits an int.
    PrintFor(console, o.watch * 1000, &refusals);
    for (const std::string& line : refusals.lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    return refusals.lines.empty() ? 0 : 1;
}

int RunAgent(const Options& o)
{
    ZirTest::CFakeAgent agent;
    if (!agent.Connect(o.port, o.from.c_str(), o.host.c_str()))
    {
        std::fprintf(stderr, "cannot connect to %s:%u from %s\n", o.host.c_str(), o.port, o.from.c_str());
        return 1;
    }
    std::vector<RunInfo> runInfos;
    // A missing transfer is not fatal: the agent stays connected with an empty list and sends
    // nothing, but still prints what arrives.
    if (!agent.ReceiveRunInfos(runInfos, nullptr, 2000))
        std::printf("no run-info transfer (no run infos for %s, or the address is not a known machine)\n",
                    o.from.c_str());
    for (const RunInfo& r : runInfos)
        std::printf("run info %u: %s %s\n", r.dwRunID, Field(r.szPath, sizeof(r.szPath)).c_str(),
                    Field(r.szOption, sizeof(r.szOption)).c_str());
    // Each turn sends its reports and then reads for a second, so --seconds 10 gives ten rounds.
    // If castellan closes the connection the loop ends early, and the exit status is still 0.
    for (int second = 0; second < o.seconds && agent.IsOpen(); ++second)
    {
        std::vector<ProcessStatus> status;
        for (const RunInfo& r : runInfos)
        {
            ProcessStatus s{};
            s.dwRunID = r.dwRunID;
            s.dwProcessFlags = ProcessStatus::RunningFlag;
            status.push_back(s);
            // One game server per run info: type 2, group 1, channel 1, zone 1.
            std::uint32_t serverId = 0x01010102u + (r.dwRunID << 8 & 0xFF00u);
            // The low byte of the RunID is shifted up by 8 bits and added, so RunID 5 gives
            // 0x01010602. RunIDs that differ by 256 get the same server id.
            if (!agent.SendProcessInfo(r.dwRunID, 1000 + r.dwRunID, 1,
                                       {{serverId, static_cast<std::uint32_t>(o.users)}}))
                return 1;
        }
        // The process infos go out one by one above, while the states of all run infos are
        // gathered and sent together in this one call.
        if (!status.empty() && !agent.SendProcessStatus(status))
            return 1;
        PrintFor(agent, 1000);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Without this, output to a pipe or file would be held back in blocks. Line buffering shows
    // each packet as it arrives, and it has to be set before Parse prints anything.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o = Parse(argc, argv);
    // Parse lets only console and agent through, so whatever is not console is agent.
    return o.mode == "console" ? RunConsole(o) : RunAgent(o);
}
