// Program entry of a demo game server; the type comes from the build (one program per type):
//   ZIRGAMESERVER [-G group] [-C channel] [-Z zone] [-U players] [-manual] [-tick ms] [--help] [--version]
// Several may run on one machine. SIGTERM (or "exit" on its console) shuts it down in order.

#include "BaseLibrary/Log/ServerLog.h"
#include "DemoServers/DemoServer.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"
#include "ZirVersion.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const auto type = static_cast<DemoServer::Type>(ZIR_DEMO_SERVER_TYPE);
    const char* name = DemoServer::ExecutableName(type);
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0)
        {
            std::printf("usage: %s [-G group] [-C channel] [-Z zone] [-U players] [-manual] [-tick ms]\n"
                        "A demo server of the game (type %u) for the demo farm: reports to the local agent,\n"
                        "answers notify, listen, start, connect, and for the demo hang and crash.\n",
                        name, static_cast<unsigned>(type));
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::printf("%s %s\n", name, ZIR_VERSION_STRING);
            return 0;
        }
    }
    CDemoServer server(type, static_cast<std::uint32_t>(getpid()) ^ static_cast<std::uint32_t>(std::time(nullptr)));
    // Standard input is not an operator's terminal under the agent: commands come from the agent.
    server.SetConsoleFrontEnd(std::make_unique<CTerminalConsole>(isatty(0) ? 0 : -1));
    const std::string commandLine = CServerWindowFramework::MakeCommandLine(argc, argv);
    if (!server.Initialize(nullptr, name, commandLine.c_str(), 0, 0))
    {
        std::fprintf(stderr, "%s: start-up failed (see the log in ./%s/)\n", name, ProgramBaseName());
        return 1;
    }
    server.ProcessMessage();
    return 0;
}
