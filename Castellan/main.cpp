// Program entry of castellan, the management server (castellan --help lists the options).
// Runs in the directory that holds CastellanDB.dat and ZirSetupServerGroup.ini. A second
// instance on the machine is refused. --headless (or no desktop) gives the terminal console:
// commands on standard input, output on standard output, Ctrl-C shuts down in order.
// Exit status: 0 after a clean run, 1 when the server did not start, 2 for a usage error.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BaseLibrary/Crash/ExceptionReport.h"
#include "BaseLibrary/Crash/FlushLogsOnCrash.h"
#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "Castellan/Castellan.h"
#include "Castellan/CastellanFrontEnd.h"
#include "Castellan/StartupChecks.h"
#include "ZirVersion.h"

namespace
{
// Returned when the log directory cannot be used, when the single-instance lock is not acquired
// and when Initialize fails.
constexpr int ExitStartFailed = 1;
// Used for a line the parser rejects as well as for a value or combination ApplyOptions rejects;
// both arrive in main as a non-empty error text.
constexpr int ExitUsage = 2;

// The text repeats option names, defaults and ranges that the code holds elsewhere, so a change in
// MakeCommandLine or ApplyOptions has to be made here by hand as well.
void PrintHelp()
{
    std::printf(
        "usage: castellan [OPTION]...\n"
        "The management server of the farm: operator consoles connect to its console port, the\n"
        "machines' agents to its agent port. Run it in its installation directory.\n"
        "\n"
        "Options:\n"
        "  --headless          terminal console on standard input and output (the default without a desktop)\n"
        "  --tray              tray icon and console window (falls back to the terminal without a display)\n"
        "  --console-port N    port of the operator consoles (default 10118; 0: the system chooses)\n"
        "  --agent-port N      port of the agents (default 10117; 0: the system chooses)\n"
        "  --stat-port N       port of the StatServer to connect to (default 10160)\n"
        "  --bind ADDRESS      IPv4 address both listeners are bound to (default: all addresses)\n"
        "  --port-file FILE    once both listeners are open, write the ports line to FILE\n"
        "  --metrics [ADDRESS:]PORT  serve /metrics and /healthz over HTTP (default off; address\n"
        "                      127.0.0.1; port 0: the system chooses, printed as 'castellan metrics: URL')\n"
        "  --tls-cert FILE     offer TLS on both ports with this certificate (PEM, with any\n"
        "                      intermediate ones); the plain wire stays open unless --require-tls\n"
        "  --tls-key FILE      its private key (PEM, mode 0600 or 0400)\n"
        "  --tls-client-ca FILE  agents that come over TLS must present a certificate of this CA\n"
        "                      naming their machine's address (plain agents are still let in by\n"
        "                      address unless --require-tls)\n"
        "  --tls-crl FILE      the CA's revocation list (default: revoked.pem beside the client CA,\n"
        "                      if it exists); read at start and on reload\n"
        "  --require-tls       refuse the plain wire on both ports\n"
        "  --audit-days N      keep audit trail records N days (default 400; 0: keep them all)\n"
        "  --audit-max-records N  keep at most N audit trail records, the oldest go first\n"
        "                      (default 2000000; 0: no cap)\n"
        "  --test-timer-divisor N  test only: divides the status, reconnect and report periods by N\n"
        "  -h, --help          show this text and exit\n"
        "  --version           show the version and exit\n"
        "An option's value may also follow '=' (--console-port=0); '--' ends the options.\n"
        "Once both listeners are open castellan prints one line on standard output:\n"
        "  castellan ports: console=<N> agent=<N>\n"
        "\n"
        "Files (in the current directory):\n"
        "  ./CastellanDB.dat            the management database (created empty when missing)\n"
        "  ./ZirSetupServerGroup.ini    server-group names and the StatServer and portal settings\n"
        "  ./castellan/                 log files, packet statistics report\n"
        "  ./castellan <date>.dmp/.txt  crash report, when castellan crashes\n"
        "\n"
        "Environment:\n"
        "  ZIR_RUNTIME_DIR     directory of the single-instance lock (default $XDG_RUNTIME_DIR/zir,\n"
        "                      else /tmp/zir-<uid>)\n"
        "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the desktop for the tray icon and console window\n"
        "  NOTIFY_SOCKET, WATCHDOG_USEC  set by the service manager: readiness, status and watchdog\n"
        "  ZIR_JOURNAL         1: every log entry also on standard error with its journal priority\n"
        "                      (the default when standard error is the journal); 0: never\n"
        "\n"
        "Exit status: 0 after a clean run, 1 when castellan could not start, 2 for a usage error.\n");
}

// Accepts text only when strtol consumes all of it and the result lies within both bounds, which
// are inclusive. "80x" fails because the conversion stops at the x. value is overwritten even when
// the result is false, so callers may use it only after true.
bool ParseNumber(const std::string& text, long minimum, long maximum, long& value)
{
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so a value left over
    // from an earlier call would make a good number look bad.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    // The test for empty text is needed on its own: strtol then leaves end at the terminating zero
    // and returns 0, which would otherwise pass as a valid port 0.
    return !text.empty() && *end == '\0' && errno == 0 && value >= minimum && value <= maximum;
}

// Reads castellan's options into options and frontEnd; false with the one line to print.
bool ApplyOptions(const CCommandLine& line, CCastellanOptions& options, FrontEndChoice& frontEnd, std::string& error)
{
    // A later option overwrites an earlier one: --headless followed by --tray leaves Tray. The
    // first bad value ends the loop with options partly filled, which does no harm because main
    // then exits without using them.
    for (const CCommandLine::Option& option : line.Options())
    {
        const std::string& name = option.name;
        const std::string& value = option.value;
        const std::string quoted = name + " '" + value + "'";
        std::string problem;
        long number = 0;
        // A name without a branch here falls through with no message and no effect, so a new
        // option needs both an entry in MakeCommandLine and a branch in this chain.
        if (name == "--headless")
            frontEnd = FrontEndChoice::Terminal;
        else if (name == "--tray")
            frontEnd = FrontEndChoice::Tray;
        else if (name == "--require-tls")
            options.tls.requireTls = true;
        else if (name == "--tls-cert" || name == "--tls-key" || name == "--tls-client-ca" || name == "--tls-crl")
        {
            // The nested conditional picks the field and the value is assigned to whichever it
            // yields. Its last arm stands for --tls-client-ca, so a further name added to the
            // outer condition would overwrite clientCAFile unless it gets an arm of its own.
            if (value.empty())
                problem = name + " needs a file name";
            else
                (name == "--tls-cert"  ? options.tls.certFile
                 : name == "--tls-key" ? options.tls.keyFile
                 : name == "--tls-crl" ? options.tls.revocationFile
                                       : options.tls.clientCAFile) = value;
        }
        else if (name == "--console-port" || name == "--agent-port")
        {
            // The upper bound is what keeps the cast to 16 bits exact: without it 70000 would
            // silently become port 4464 (70000 - 65536).
            if (!ParseNumber(value, 0, 65535, number))
                problem = quoted + " is not a port number (0-65535; 0 lets the system choose)";
            else
                (name == "--console-port" ? options.consolePort : options.agentPort) =
                    static_cast<std::uint16_t>(number);
        }
        else if (name == "--stat-port")
        {
            // Zero is refused here, unlike for the listeners: this port is connected to, so the
            // system has nothing to choose.
            if (!ParseNumber(value, 1, 65535, number))
                problem = quoted + " is not a port number (1-65535)";
            else
                options.statServerPort = static_cast<std::uint16_t>(number);
        }
        else if (name == "--bind")
        {
            if (!IsDottedIPv4(value.c_str()))
                problem = quoted + " is not an IPv4 address (dotted, like 192.168.0.10)";
            else
                options.bindAddress = value;
        }
        else if (name == "--port-file")
        {
            if (value.empty())
                problem = "--port-file needs a file name";
            else
                options.portFile = value;
        }
        else if (name == "--metrics")
        {
            // Parse receives options.metrics itself to fill, so this branch has no assignment of
            // its own.
            if (!CMetricsEndpoint::Parse(value.c_str(), options.metrics))
                problem = quoted + " is not [ADDRESS:]PORT (dotted IPv4 address, port 0-65535)";
        }
        else if (name == "--audit-days")
        {
            // Zero is a valid value and means that no record is dropped for its age; the upper
            // bound also keeps the cast to int exact.
            if (!ParseNumber(value, 0, 100000, number))
                problem = quoted + " is not a number of days from 0 to 100000";
            else
                options.auditDays = static_cast<int>(number);
        }
        else if (name == "--audit-max-records")
        {
            if (!ParseNumber(value, 0, 1000000000, number))
                problem = quoted + " is not a number of records from 0 to 1000000000";
            else
                options.auditMaxRecords = number;
        }
        else if (name == "--test-timer-divisor")
        {
            // The minimum is 1 because the timer periods are divided by this number.
            if (!ParseNumber(value, 1, 1000000, number))
                problem = quoted + " is not a number from 1 to 1000000";
            else
                options.testTimerDivisor = static_cast<std::uint32_t>(number);
        }
        // Only the first problem is reported, even when several options are wrong.
        if (!problem.empty())
        {
            error = line.UsageLine(problem);
            return false;
        }
    }
    // Rules that involve several options wait until the loop has ended, because the options may
    // come in any order: --tls-key before --tls-cert is fine.
    const CCastellanTlsOptions& tls = options.tls;
    std::string problem;
    // Comparing the two empty() results with != is true when exactly one file is given. The order
    // of the chain decides the message: --tls-crl alone gets the second one, and the third is
    // reached only when TLS is enabled but no client CA was named.
    if (tls.certFile.empty() != tls.keyFile.empty())
        problem = "--tls-cert and --tls-key go together";
    else if (!tls.Enabled() && (tls.requireTls || !tls.clientCAFile.empty() || !tls.revocationFile.empty()))
        problem = "--require-tls, --tls-client-ca and --tls-crl need --tls-cert and --tls-key";
    else if (!tls.revocationFile.empty() && tls.clientCAFile.empty())
        problem = "--tls-crl needs --tls-client-ca (it revokes that CA's agent certificates)";
    if (!problem.empty())
    {
        error = line.UsageLine(problem);
        return false;
    }
    // error is left untouched on success. main relies on that, since it looks at the text and not
    // at this return value.
    return true;
}

// castellan's options; every one but the two front-end switches and --require-tls takes a value.
CCommandLine MakeCommandLine()
{
    // The flag tells the parser whether the option takes a value. --help and --version are not
    // listed because main asks the parser for them through Help() and Version().
    return CCommandLine("castellan", {{"--headless", false},
                                      {"--tray", false},
                                      {"--console-port", true},
                                      {"--agent-port", true},
                                      {"--stat-port", true},
                                      {"--bind", true},
                                      {"--port-file", true},
                                      {"--metrics", true},
                                      {"--audit-days", true},
                                      {"--audit-max-records", true},
                                      {"--test-timer-divisor", true},
                                      {"--tls-cert", true},
                                      {"--tls-key", true},
                                      {"--tls-client-ca", true},
                                      {"--tls-crl", true},
                                      {"--require-tls", false}});
}
} // namespace

// Goes through the start in a fixed order: options, journal, log directory, single-instance lock,
// crash report, start entries, then the server itself. Each stage relies on those before it, for
// example the lock failure is written to a log whose directory has already been checked. Failures
// up to the log directory leave through ExitBeforeStart, later ones through a return from main.
int main(int argc, char** argv)
{
    CCastellanOptions options;
    FrontEndChoice frontEnd = FrontEndChoice::Default;
    CCommandLine line = MakeCommandLine();
    std::string error;
    if (!line.Parse(argc, argv))
        error = line.ErrorLine();
    else if (line.Help())
    {
        // Help and version are answered before the log directory and the lock are touched, so they
        // also work while another castellan is running.
        PrintHelp();
        ExitBeforeStart(0);
    }
    else if (line.Version())
    {
        std::printf("castellan %s\n", ZIR_VERSION_STRING);
        ExitBeforeStart(0);
    }
    else
        ApplyOptions(line, options, frontEnd, error);
    // The one check for both sources of failure: a line the parser rejected and a value or
    // combination ApplyOptions rejected.
    if (!error.empty())
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        ExitBeforeStart(ExitUsage);
    }

    // Under a service manager every entry is on the journal as well, with its priority.
    if (CJournalSink::IsWanted())
        (void)CJournalSink::Install();

    // Every later failure is logged there, so it must be usable before anything else happens.
    std::string problem;
    if (!CastellanStartup::PrepareLogDirectory(DefaultLog.Directory(), problem))
    {
        // Standard error is the only place for this message, as the log it would go to is the very
        // thing that cannot be used.
        std::fprintf(stderr, "castellan: %s\n", problem.c_str());
        ExitBeforeStart(ExitStartFailed);
    }

    // castellan keeps the siege log of the suite's servers; nothing writes to it, but like every
    // log it leaves its file with the closing entry at exit. Naming it here links it in.
    [[maybe_unused]] CServerLog* volatile siegeLog = &SiegeLog;
    // The packet statistics report is appended at exit for every run, a quiet one included.
    static_cast<void>(CPacketStatistics::GetInstance());

    // Declared in main's own scope so that it lives until main returns; in an inner block it would
    // be destroyed before the server runs.
    CSingleInstance instance;
    const CSingleInstance::Result lock = instance.Acquire("Castellan");
    if (lock != CSingleInstance::Result::Acquired)
    {
        // The two failures need different remedies from the operator: stop the other instance, or
        // make the lock directory writable. Every result other than AlreadyRunning is reported as
        // the second kind.
        if (lock == CSingleInstance::Result::AlreadyRunning)
        {
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "main", "Castellan already server operating now. please shutdown and restart");
            std::fprintf(stderr,
                         "%scastellan: another castellan is running on this machine (it holds %s); stop it first\n",
                         CJournalSink::LinePrefix(LOG_ERR), instance.GetPath().c_str());
        }
        else
        {
            std::fprintf(stderr,
                         "%scastellan: the single-instance lock cannot be made in %s; make that directory "
                         "writable, or set ZIR_RUNTIME_DIR to one that is\n",
                         CJournalSink::LinePrefix(LOG_ERR), ZirRuntime::GetRuntimeDir().c_str());
        }
        return ExitStartFailed;
    }
    // From here on a crash leaves a dump and a report, and writes both logs to disk first.
    CExceptionReport::GetInstance().SetUserFunc(FlushLogsOnCrash);

    // The log files exist from the start (a start entry is written at once), so that an operator
    // can follow them while castellan runs.
    ZIR_LOG_AS(DefaultLog, LOG_SER, "main", "castellan %s starting", ZIR_VERSION_STRING);
    ZIR_LOG_AS(SessionLog, LOG_SER, "main", "castellan %s starting", ZIR_VERSION_STRING);

    CCastellan& castellan = CCastellan::GetInstance();
    // The options have to be in place before Initialize, which starts the server with them.
    castellan.SetOptions(options);
    // A null result is allowed, and castellan is then given no front end from here. Otherwise
    // ownership passes to castellan and console is empty afterwards.
    std::unique_ptr<IServerConsole> console = MakeFrontEnd(frontEnd, argc, argv);
    if (console)
        castellan.SetConsoleFrontEnd(std::move(console));
    // Initialize takes the arguments as one string. The named local keeps the buffer behind
    // c_str() alive for the whole call.
    const std::string commandLine = CServerWindowFramework::MakeCommandLine(argc, argv);
    const bool started =
        castellan.Initialize(nullptr, "Castellan", commandLine.c_str(), CCastellan::IconId, CCastellan::MenuId);
    // RecordStop belongs to a run that really started, so it is skipped after a failed start. In
    // that case the general message is printed only if castellan has not already reported the
    // cause, which keeps the operator from reading two explanations.
    if (started)
    {
        // Returns when the run is over, so the stop is recorded after the last message has been
        // processed.
        castellan.ProcessMessage();
        castellan.RecordStop();
    }
    else if (!castellan.IsStartFailureReported())
        std::fprintf(stderr, "%scastellan: the server framework could not start; the log in ./%s/ tells why\n",
                     CJournalSink::LinePrefix(LOG_ERR), DefaultLog.Directory());
    // The scrape listener ends before the process's static objects it reads go.
    castellan.GetMetrics().Stop();
    // The status depends on the start alone: once Initialize has succeeded, the result is 0.
    return started ? 0 : ExitStartFailed;
}
