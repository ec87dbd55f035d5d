// Program entry of castellan, the management server:
//   castellan [--headless | --tray] [--console-port N] [--agent-port N] [--stat-port N]
// Runs in the directory that holds CastellanDB.dat and ZirSetupServerGroup.ini. A second
// instance on the machine is refused. --headless (or no desktop) gives the terminal console:
// commands on standard input, output on standard output, Ctrl-C shuts down in order.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"
#include "Castellan/Castellan.h"
#include "Castellan/CastellanFrontEnd.h"

namespace
{
void PrintUsage()
{
    std::fprintf(stderr,
                 "usage: castellan [--headless | --tray] [--console-port N] [--agent-port N] [--stat-port N]\n"
                 "  --headless        terminal console on standard input and output (default without a desktop)\n"
                 "  --tray            tray icon and console window\n"
                 "  --console-port N  port of the operator consoles (default 10118)\n"
                 "  --agent-port N    port of the agents (default 10117)\n"
                 "  --stat-port N     port of the StatServer (default 10160)\n"
                 "  --test-timer-divisor N  test only: shortens the status, reconnect and report periods\n");
}

bool ParsePort(const char* text, std::uint16_t& port)
{
    char* end = nullptr;
    const long value = std::strtol(text ? text : "", &end, 10);
    if (!text || *text == '\0' || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseArguments(int argc, char** argv, CCastellanOptions& options, FrontEndChoice& frontEnd)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--headless")
            frontEnd = FrontEndChoice::Terminal;
        else if (arg == "--tray")
            frontEnd = FrontEndChoice::Tray;
        else if (arg == "--console-port" && ParsePort(value, options.consolePort))
            ++i;
        else if (arg == "--agent-port" && ParsePort(value, options.agentPort))
            ++i;
        else if (arg == "--stat-port" && ParsePort(value, options.statServerPort))
            ++i;
        else if (arg == "--test-timer-divisor" && value && std::atoi(value) > 0)
            options.testTimerDivisor = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else
        {
            std::fprintf(stderr, "castellan: unknown or incomplete option '%s'\n", arg.c_str());
            return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    // castellan keeps the siege log of the suite's servers; nothing writes to it, but like every
    // log it leaves its file with the closing entry at exit. Naming it here links it in.
    [[maybe_unused]] CServerLog* volatile siegeLog = &SiegeLog;
    // The packet statistics report is appended at exit for every run, a quiet one included.
    static_cast<void>(CPacketStatistics::GetInstance());

    CCastellanOptions options;
    FrontEndChoice frontEnd = FrontEndChoice::Default;
    if (!ParseArguments(argc, argv, options, frontEnd))
    {
        PrintUsage();
        return 2;
    }

    CSingleInstance instance;
    const CSingleInstance::Result lock = instance.Acquire("Castellan");
    if (lock != CSingleInstance::Result::Acquired)
    {
        if (lock == CSingleInstance::Result::AlreadyRunning)
        {
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "main", "Castellan already server operating now. please shutdown and restart");
            std::fprintf(stderr, "castellan: another castellan is running on this machine (%s)\n",
                         instance.GetPath().c_str());
        }
        else
        {
            std::fprintf(stderr, "castellan: the single-instance lock cannot be made (%s)\n", instance.GetPath().c_str());
        }
        return 0;
    }

    CCastellan& castellan = CCastellan::GetInstance();
    castellan.SetOptions(options);
    std::unique_ptr<IServerConsole> console = MakeFrontEnd(frontEnd, argc, argv);
    if (console)
        castellan.SetConsoleFrontEnd(std::move(console));
    const std::string commandLine = CServerWindowFramework::MakeCommandLine(argc, argv);
    if (castellan.Initialize(nullptr, "Castellan", commandLine.c_str(), CCastellan::IconId, CCastellan::MenuId))
        castellan.ProcessMessage();
    else
        std::fprintf(stderr, "castellan: not started; the log in ./%s/ tells why\n", ProgramBaseName());
    return 0;
}
