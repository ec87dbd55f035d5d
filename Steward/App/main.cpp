// build/bin/steward: the operator console of the server farm.
//
//   steward [--autopilot FILE]
// Reads ./ZirSetupSteward.ini (where castellan is), ./ZirSetupServerGroup.ini and
// ./ZirSetupBindServerID.ini from the current directory.

#include "Steward/App/Autopilot.h"
#include "Steward/App/MainFrame.h"
#include "Steward/App/StewardEvents.h"

#include "Steward/Core/StewardApp.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ZirVersion.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Warnings of the toolkit that say nothing to an operator on a normal start (no per-user runtime
// directory, no sound server: the console works without both) stay off the terminal; every other
// message goes where Qt would send it.
void QuietToolkitMessages()
{
    static QtMessageHandler toolkit = nullptr;
    toolkit = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg && (text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")) ||
                                     text.startsWith(QLatin1String("PulseAudioService:"))))
            return;
        if (toolkit)
            toolkit(type, context, text);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    });
}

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
                 "  -h, --help        this text\n"
                 "  --version         the program's version\n"
                 "An option's value may also follow '=' (--autopilot=FILE). Qt's own options: -platform,\n"
                 "-style, -stylesheet, -reverse, -geometry, -display, -session and the like.\n");
}
bool HasDisplay(const CCommandLine& line)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    for (const std::string& arg : line.ToolkitArguments())
        if (arg == "-platform")
            return true;
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<OptionRule> options = CCommandLine::ToolkitOptions();
    options.push_back({"--autopilot", true});
    CCommandLine line("steward", options);
    if (!line.Parse(argc, argv))
    {
        std::fprintf(stderr, "%s\n", line.ErrorLine().c_str());
        ExitBeforeStart(2);
    }
    if (line.Help())
    {
        Usage(stdout);
        ExitBeforeStart(0);
    }
    if (line.Version())
    {
        std::printf("steward %s\n", ZIR_VERSION_STRING);
        ExitBeforeStart(0);
    }
    const std::string* autopilotValue = line.Value("--autopilot");
    const std::string autopilot = autopilotValue != nullptr ? *autopilotValue : std::string();
    if (autopilotValue != nullptr && autopilot.empty())
    {
        std::fprintf(stderr, "%s\n", line.UsageLine("--autopilot needs a file name").c_str());
        ExitBeforeStart(2);
    }

    // Without a display Qt aborts with a plugin message that points at a reinstall; say instead
    // what is missing. A platform chosen on purpose (-platform, QT_QPA_PLATFORM) is left to Qt.
    if (!HasDisplay(line))
    {
        std::fprintf(stderr, "steward: no display to show the console on (DISPLAY and WAYLAND_DISPLAY are not set); "
                             "run it in a desktop session or over ssh -X\n");
        return 1;
    }
    // Qt sees only its own options; ours have been read.
    std::vector<char*> toolkitArgv{argv[0]};
    for (const std::string& arg : line.ToolkitArguments())
        toolkitArgv.push_back(const_cast<char*>(arg.c_str()));
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    QuietToolkitMessages();
    QApplication application(toolkitArgc, toolkitArgv.data());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/zir/icon.png")));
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
