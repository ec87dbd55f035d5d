// Program entry of the agent of one game machine:
//   bailiff [--config FILE] [--castellan ADDRESS:PORT] [--bind ADDRESS] [--set KEY=VALUE]...
// One agent per machine (per runtime directory): a second one is refused. Exit status 0 after a
// clean stop (SIGTERM, SIGINT), 1 when the agent cannot start, 2 on a usage error.

#include "Bailiff/Core/Bailiff.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "BaseLibrary/Crash/ExceptionReport.h"
#include "BaseLibrary/Crash/FlushLogsOnCrash.h"
#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ZirVersion.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>

namespace
{
// Standard input, output and error are always open (on /dev/null when the agent was started
// without them), so that no socket or file of the agent ever takes their numbers and reaches
// a server as its standard descriptors.
bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    return true;
}

// Reads the command line and the setup file it names; ends the program after --help, --version
// or a usage error.
void ParseCommandLine(int argc, char** argv, CBailiffSettings& settings, CBailiffCommandLine& commandLine)
{
    std::string error;
    const int parsed = commandLine.Parse(argc, argv, settings, &error);
    if (parsed != 0)
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        ExitBeforeStart(parsed);
    }
    if (commandLine.help)
    {
        std::fputs(CBailiffCommandLine::Usage(), stdout);
        ExitBeforeStart(0);
    }
    if (commandLine.version)
    {
        std::printf("bailiff %s\n", ZIR_VERSION_STRING);
        ExitBeforeStart(0);
    }
}

// Ends the program with a usage error when the settings cannot be used.
void CheckSettings(const CBailiffSettings& settings, const CBailiffCommandLine& commandLine)
{
    std::string error = settings.Validate();
    if (error.empty())
        return;
    // Most often the setup file is not where the agent looks for it: say so.
    std::error_code ec;
    if (!std::filesystem::exists(commandLine.configFile, ec))
        error += " (the setup file " + commandLine.configFile + " does not exist" +
                 (commandLine.configFile.starts_with("/") ? std::string()
                                                          : " in " + std::filesystem::current_path(ec).string()) +
                 ")";
    std::fprintf(stderr, "%sbailiff: %s\n", CJournalSink::LinePrefix(LOG_ERR), error.c_str());
    ExitBeforeStart(2);
}

// One agent per machine (per runtime directory); false, with the line said, when another one
// runs or the lock cannot be taken.
bool LockOneAgent(CSingleInstance& instance)
{
    const CSingleInstance::Result lock = instance.Acquire("Bailiff");
    if (lock == CSingleInstance::Result::Acquired)
        return true;
    if (lock == CSingleInstance::Result::AlreadyRunning)
        std::fprintf(stderr, "%sbailiff: another agent runs here (%s); one agent per machine: stop the other one or "
                     "give this one its own ZIR_RUNTIME_DIR\n", CJournalSink::LinePrefix(LOG_ERR), instance.GetPath().c_str());
    else
        std::fprintf(stderr, "%sbailiff: the runtime directory %s cannot be used for the agent's lock and socket "
                     "(see ./%s/); set ZIR_RUNTIME_DIR to a directory of this user\n",
                     CJournalSink::LinePrefix(LOG_ERR), ZirRuntime::GetRuntimeDir().c_str(), ProgramBaseName());
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    CBailiffSettings settings;
    CBailiffCommandLine commandLine;
    ParseCommandLine(argc, argv, settings, commandLine);
    // Under a service manager every entry is on the journal as well, with its priority, and so
    // are the agent's own error lines.
    if (CJournalSink::IsWanted())
        (void)CJournalSink::Install();
    CheckSettings(settings, commandLine);

    CSingleInstance instance;
    if (!LockOneAgent(instance))
        return 1;

    // From here on a crash of the agent leaves a dump and a report, with its log written out.
    // Its server processes keep running: they are in sessions of their own.
    CExceptionReport::GetInstance().SetUserFunc(FlushLogsOnCrash);

    CBailiff agent(settings);
    // SIGHUP: the setup file and the command line again, as at the start.
    agent.SetReloader([argc, argv](CBailiffSettings& fresh, std::string& reason) {
        CBailiffCommandLine again;
        if (again.Parse(argc, argv, fresh, &reason) != 0)
            return false;
        reason = fresh.Validate();
        return reason.empty();
    });
    std::string error;
    if (!agent.Open(&error))
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "main", "Bailiff start failed: %s", error.c_str());
        std::fprintf(stderr, "%sbailiff: %s\n", CJournalSink::LinePrefix(LOG_ERR), error.c_str());
        return 1;
    }
    std::printf("bailiff: agent of %s for castellan %s:%u; logs and server output in ./%s/; %s\n",
                settings.bindAddress.empty() ? "this machine" : settings.bindAddress.c_str(),
                settings.castellanIP.c_str(), static_cast<unsigned>(settings.castellanPort), ProgramBaseName(),
                agent.SupervisionText().c_str());
    std::fflush(stdout);
    return agent.Run();
}
