// Program entry of the example server:
//   zir_echo_server [--headless | --tray] [--port N] [--address A]
// --port 0 (the default) takes an ephemeral port, printed on the console once it is open.
// A second instance on the same machine (same runtime directory) is refused.

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"
#include "examples/EchoServer/EchoServer.h"
#ifdef ZIR_HAVE_QT_CONSOLE
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
struct Options
{
    bool headless = false;
    bool tray = false;
    unsigned short port = 0;
    // Loopback by default, so other machines can connect only when --address says so.
    std::string address = "127.0.0.1";
};

// Returns false for an unknown argument and for --port or --address without a value after it. When
// an option is repeated, the last one counts.
bool ParseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--headless")
            options.headless = true;
        else if (arg == "--tray")
            options.tray = true;
        else if ((arg == "--port" || arg == "--address") && i + 1 < argc)
        {
            // The next argument is taken as the value whatever it looks like: "--port --headless"
            // fails as a number and does not set headless.
            const char* value = argv[++i];
            // An empty value is accepted here, and the server then listens on every local address.
            if (arg == "--address")
                options.address = value;
            else
            {
                char* end = nullptr;
                const unsigned long port = std::strtoul(value, &end, 10);
                // Refuses an empty value, trailing characters as in "80x", and numbers above
                // 65535. The range test must come before the cast, which would turn 65536 into 0.
                if (*value == '\0' || *end != '\0' || port > 65535)
                    return false;
                options.port = static_cast<unsigned short>(port);
            }
        }
        else
            return false;
    }
    return !(options.headless && options.tray);
}

std::unique_ptr<IServerConsole> MakeFrontEnd(const Options& options, int& argc, char** argv)
{
#ifdef ZIR_HAVE_QT_CONSOLE
    const ZirConsoleQt::FrontEndChoice choice = options.headless ? ZirConsoleQt::FrontEndChoice::Terminal
                                                : options.tray   ? ZirConsoleQt::FrontEndChoice::Tray
                                                                 : ZirConsoleQt::FrontEndChoice::Default;
    return ZirConsoleQt::CreateFrontEnd(choice, argc, argv);
#else
    (void)argc;
    (void)argv;
    // Asking for the tray is no error in this build: the notice is printed and the server starts
    // on the terminal.
    if (options.tray)
        std::fprintf(stderr, "zir_echo_server: built without the desktop front end; using the terminal\n");
    return std::make_unique<CTerminalConsole>();
#endif
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options))
    {
        std::fprintf(stderr, "usage: zir_echo_server [--headless | --tray] [--port N] [--address A]\n");
        return 2;
    }

    // Declared before the server, so it is destroyed after it and no second instance can take the
    // lock while this one is still shutting down.
    CSingleInstance instance;
    const CSingleInstance::Result lock = instance.Acquire("ZirEchoServer");
    if (lock != CSingleInstance::Result::Acquired)
    {
        // Only a running instance is logged; a lock that cannot be made is reported on stderr
        // alone. Both end with status 0, unlike the 2 for bad arguments.
        if (lock == CSingleInstance::Result::AlreadyRunning)
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "main", "ZirEchoServer already server operating now. please shutdown and restart");
        std::fprintf(stderr, "zir_echo_server: %s (%s)\n",
                     lock == CSingleInstance::Result::AlreadyRunning ? "another instance is running"
                                                                     : "the single-instance lock cannot be made",
                     instance.GetPath().c_str());
        return 0;
    }

    CEchoServer::RegisterTrayMenu();
    CEchoServer server(options.address, options.port);
    // The front end is handed over before Initialize, whose ApplicationSpecificInit already prints
    // the listening line.
    server.SetConsoleFrontEnd(MakeFrontEnd(options, argc, argv));
    // Kept in a named variable so that the pointer passed to Initialize stays valid until the
    // server has finished.
    const std::string commandLine = CServerWindowFramework::MakeCommandLine(argc, argv);
    if (server.Initialize(nullptr, "ZirEchoServer", commandLine.c_str(), CEchoServer::IconId, CEchoServer::MenuId))
        server.ProcessMessage();
    else
        std::fprintf(stderr, "zir_echo_server: start-up failed (see the log in ./%s/)\n", ProgramBaseName());
    return 0;
}
