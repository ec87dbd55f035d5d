// build/bin/steward: the operator console of the server farm.
//
//   steward [--autopilot FILE]
// Reads ./ZirSetupSteward.ini (where castellan is), ./ZirSetupServerGroup.ini and
// ./ZirSetupBindServerID.ini from the current directory.

#include "Steward/App/Autopilot.h"
#include "Steward/App/MainFrame.h"
#include "Steward/App/StewardEvents.h"

#include "Steward/Core/StewardApp.h"
#include "ZirVersion.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: steward [--autopilot FILE] [Qt options such as -platform NAME]\n"
                 "The operator console: connects to castellan (address and port from ./ZirSetupSteward.ini,\n"
                 "section CONNECTION, keys CastellanIP and CastellanPort), logs an operator in and shows the farm\n"
                 "of ./ZirSetupServerGroup.ini with the bindings of ./ZirSetupBindServerID.ini.\n"
                 "  --autopilot FILE  run the console commands of FILE (one per line) after start-up, then keep\n"
                 "                    running until a 'quit' line; for scripted end-to-end runs. Commands:\n"
                 "                    connect, login ID PASSWORD_FILE, promote, wait-manager, wait-status N,\n"
                 "                    select GRID ROW COLUMN, context GRID ROW COLUMN COMMAND, resize W H,\n"
                 "                    grab FILE.png, sleep MS, quit ('#' starts a comment)\n"
                 "  --help            this text\n"
                 "  --version         the program's version\n");
}
bool HasDisplay(int argc, char** argv)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    std::string autopilot;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0)
        {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::printf("steward %s\n", ZIR_VERSION_STRING);
            return 0;
        }
        if (std::strcmp(argv[i], "--autopilot") == 0)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "steward: --autopilot needs a file name; see steward --help\n");
                return 2;
            }
            autopilot = argv[++i];
        }
    }

    // Without a display Qt aborts with a plugin message that points at a reinstall; say instead
    // what is missing. A platform chosen on purpose (-platform, QT_QPA_PLATFORM) is left to Qt.
    if (!HasDisplay(argc, argv))
    {
        std::fprintf(stderr, "steward: no display to show the console on (DISPLAY and WAYLAND_DISPLAY are not set); "
                             "run it in a desktop session or over ssh -X\n");
        return 1;
    }
    QApplication application(argc, argv);
    // Qt has taken the options it knows; anything else is a mistake worth stopping for.
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--autopilot") == 0)
        {
            ++i;
            continue;
        }
        std::fprintf(stderr, "steward: unknown argument '%s'; see steward --help\n", argv[i]);
        return 2;
    }
    CQtMessagePoster poster;
    CStewardApp app(poster);
    int status = 0;
    {
        CMainFrame frame(app);
        frame.showMaximized();
        std::unique_ptr<CAutopilot> pilot;
        if (!autopilot.empty())
        {
            pilot = std::make_unique<CAutopilot>(frame, app);
            if (!pilot->Load(autopilot))
                return 2;
            pilot->Start();
        }
        status = application.exec();
        if (pilot && pilot->Failed())
            status = 1;
    }
    return status;
}
