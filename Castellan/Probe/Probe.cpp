// castellan_probe: a stand-in operator console and a stand-in agent for checking a running
// castellan by hand, before the desktop console is at hand. It speaks the wire protocol with the
// suite's own packet code and prints every packet it receives in readable form.
//
//   castellan_probe console [--host A] [--port N] --id ID --password PW [--promote] [--list]
//                           [--run R | --quit R | --kill R | --text R "cmd"] [--watch S]
//   castellan_probe agent   [--host A] [--port N] [--from A] [--seconds S] [--users N]
//
// The console logs in, prints the login sequence and the run infos, optionally asks for manager
// rights, lists the accounts, sends one server command, then prints what arrives for --watch
// seconds. The agent connects from the given loopback address, prints its run infos and reports
// every one of them as running (with --users players) once a second for --seconds.

#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "TestSupport/WirePeer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string Dotted(std::uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::string Field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

void Print(const WirePacket& p)
{
    std::printf("<- %-19s (%u) error %u, %zu bytes\n", ProbeCommandName(p.Cmd()), p.Cmd(), p.Error(), p.Length());
    if (p.Error() != 0)
        std::printf("     %s\n", DescribeAnswer(p.Cmd(), p.Error()).c_str());
    if (p.Cmd() >= CMD_AUTH_USER)
    {
        for (const UserInfo& u : p.Records())
        {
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

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: castellan_probe console [--host A] [--port N] --id ID --password PW [--promote] [--list]\n"
                 "                               [--run R | --quit R | --kill R | --text R CMD] [--watch S]\n"
                 "       castellan_probe agent   [--host A] [--port N] [--from A] [--seconds S] [--users N]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    if (argc < 2)
        Usage();
    Options o;
    o.mode = argv[1];
    o.port = o.mode == "agent" ? 10117 : 10118;
    for (int i = 2; i < argc; ++i)
    {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (a == "--host") o.host = next();
        else if (a == "--port") o.port = static_cast<unsigned short>(std::atoi(next().c_str()));
        else if (a == "--id") o.id = next();
        else if (a == "--password") o.password = next();
        else if (a == "--from") o.from = next();
        else if (a == "--promote") o.promote = true;
        else if (a == "--list") o.list = true;
        else if (a == "--watch") o.watch = std::atoi(next().c_str());
        else if (a == "--seconds") o.seconds = std::atoi(next().c_str());
        else if (a == "--users") o.users = std::atoi(next().c_str());
        else if (a == "--run") { o.command = CMD_RUN_PROCESS; o.runId = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0)); }
        else if (a == "--quit") { o.command = CMD_QUIT_PROCESS; o.runId = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0)); }
        else if (a == "--kill") { o.command = CMD_KILL_PROCESS; o.runId = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0)); }
        else if (a == "--text") { o.command = CMD_SERVER_COMMAND; o.runId = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0)); o.text = next(); }
        else Usage();
    }
    if (o.mode != "console" && o.mode != "agent")
        Usage();
    return o;
}

void PrintFor(ZirTest::CWirePeer& peer, int milliseconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    WirePacket p;
    while (std::chrono::steady_clock::now() < end && peer.IsOpen())
    {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !peer.Receive(p, left))
            break;
        Print(p);
    }
}

int RunConsole(const Options& o)
{
    if (o.id.empty())
        Usage();
    ZirTest::CFakeConsole console;
    if (!console.Connect(o.port, "127.0.0.1", o.host.c_str()))
    {
        std::fprintf(stderr, "cannot connect to %s:%u\n", o.host.c_str(), o.port);
        return 1;
    }
    std::printf("-> CMD_AUTH_USER %s\n", o.id.c_str());
    std::vector<WirePacket> before;
    UserInfo answer{};
    int code = console.Login(o.id.c_str(), o.password.c_str(), &answer, &before);
    for (const WirePacket& p : before)
        Print(p);
    std::printf("login answer: %d\n", code);
    if (code != 0)
    {
        std::fprintf(stderr, "castellan_probe: castellan refused the login as '%s': %s\n", o.id.c_str(),
                     code > 0 ? DescribeAnswer(CMD_AUTH_USER, static_cast<std::uint16_t>(code)).c_str()
                              : "no answer");
        return 1;
    }
    PrintFor(console, 1000);  // the run-info transfer
    if (o.promote)
    {
        std::printf("-> CMD_REQUEST_PROMOTE\n");
        if (!console.SendUser(CMD_REQUEST_PROMOTE, answer))
            return 1;
        PrintFor(console, 1000);
    }
    if (o.list)
    {
        std::printf("-> CMD_USER_LIST\n");
        if (!console.SendUser(CMD_USER_LIST, nullptr, 0))
            return 1;
        PrintFor(console, 1000);
    }
    if (o.command)
    {
        std::printf("-> %s RunID %u %s\n", ProbeCommandName(o.command), o.runId, o.text.c_str());
        std::string data = o.command == CMD_SERVER_COMMAND ? o.text + '\0' : std::string();
        if (!console.SendManage(o.command, o.runId, data.data(), data.size()))
            return 1;
    }
    std::printf("watching for %d s\n", o.watch);
    PrintFor(console, o.watch * 1000);
    return 0;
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
    if (!agent.ReceiveRunInfos(runInfos, nullptr, 2000))
        std::printf("no run-info transfer (no run infos for %s, or the address is not a known machine)\n",
                    o.from.c_str());
    for (const RunInfo& r : runInfos)
        std::printf("run info %u: %s %s\n", r.dwRunID, Field(r.szPath, sizeof(r.szPath)).c_str(),
                    Field(r.szOption, sizeof(r.szOption)).c_str());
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
            if (!agent.SendProcessInfo(r.dwRunID, 1000 + r.dwRunID, 1,
                                       {{serverId, static_cast<std::uint32_t>(o.users)}}))
                return 1;
        }
        if (!status.empty() && !agent.SendProcessStatus(status))
            return 1;
        PrintFor(agent, 1000);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o = Parse(argc, argv);
    return o.mode == "console" ? RunConsole(o) : RunAgent(o);
}
