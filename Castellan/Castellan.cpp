/*
 * Brings the castellan server up, ties its parts together and words what it tells the operator.
 * The constructor makes one session policy per kind of peer around a shared context.
 * ApplicationSpecificInit then runs the start-up steps in a fixed order: database, TLS, the two
 * listeners, metrics, threads and commands, and last the port announcement. A step returns null or
 * a short reason for the log, and the first failure skips the steps after it, apart from the
 * StatServer connect. Later the status and report methods read the same context, several of them
 * only on the process thread, while portal requests are posted to a thread of their own.
 */
#include "Castellan/Castellan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <arpa/inet.h>
#include <unistd.h>

#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Pattern/CommandQueueThread.h"
#include "Castellan/CastellanCommands.h"
#include "Castellan/CastellanProcessThread.h"
#include "Castellan/StartupChecks.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatchFactory.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StatServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/StatisticsSettings.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"

namespace
{
// The start-up's steps log under the name of the start-up.
constexpr const char* InitRoutine = "CCastellan::ApplicationSpecificInit";
constexpr std::size_t MaxStatServerIPLength = 255;
// The longest status text MakeStatusText hands out; its buffer is two bytes larger, so a text of
// exactly this length still fits with its terminating zero.
constexpr std::size_t MaxStatusTextLength = 4095;

// Falls back to the path as given when the current directory cannot be read. The normalising works
// on the text alone, so "a/../b" becomes "b" without a look at the disk, and symbolic links are
// not resolved.
std::string AbsolutePath(const char* path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::string(path) : absolute.lexically_normal().string();
}

// The path as one word of a shell command line (quoted when it holds anything but the usual
// path characters), so that the operator can paste the command as it is.
std::string ShellWord(const std::string& text)
{
    // An empty text must not take this way out: it falls through to the quoting and becomes '',
    // which a shell still counts as one word.
    if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,=:@") ==
                             std::string::npos)
        return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens the word again: it's becomes 'it'\''s'.
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Asks for the address anew on each call and keeps no copy, so two calls may differ if the setup
// has changed in between. An empty result means that no StatServer is configured, and callers test
// for that.
std::string StatServerIP()
{
    std::string ip = ReadStatServerIP(CServerGroupTable::GetInstance().GetFilePath());
    if (ip.size() > MaxStatServerIPLength)
        ip.resize(MaxStatServerIPLength);
    return ip;
}
} // namespace

// True only for the full form of four decimal numbers. inet_pton refuses short forms such as
// "127.1" as well as host names, and a null pointer gives false before it is reached.
bool IsDottedIPv4(const char* text)
{
    in_addr address{};
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

// The instance is made on the first call, and the language makes concurrent first calls wait until
// its constructor is done. The constructor must therefore not call GetInstance itself.
CCastellan& CCastellan::GetInstance()
{
    static CCastellan instance;
    return instance;
}

// The context gets references to the process-wide database, tool users and packet statistics, so
// everything reached through m_context works on the same objects as code that asks those
// singletons directly.
CCastellanContextHolder::CCastellanContextHolder()
    : m_context(std::make_unique<CCastellanContext>(CCastellanContext::Parts{
          CCastellanDB::GetInstance(), CToolUserManager::GetInstance(), nullptr, CPacketStatistics::GetInstance()}))
{
}

CCastellanContextHolder::~CCastellanContextHolder() = default;

// Each policy is created with a reference to *m_context, so the context has to exist before these
// initialisers run and must outlive the policies. The StatServer policy is left out of the link
// timeouts below and keeps its own.
CCastellan::CCastellan()
    : m_agentPolicy(CRefPtr<CSessionPolicy>::Adopt(CreateCastellanPolicy<CCastellanDispatch>(*m_context))),
      m_consolePolicy(CRefPtr<CSessionPolicy>::Adopt(CreateCastellanPolicy<CStewardServerDispatch>(*m_context))),
      m_statServerPolicy(CRefPtr<CSessionPolicy>::Adopt(CreateCastellanPolicy<CStatServerDispatch>(*m_context)))
{
    // A machine or console whose link died is let go within seconds, not when the kernel's
    // defaults would give up after many minutes.
    for (CSessionPolicy* policy : {m_agentPolicy.get(), m_consolePolicy.get()})
        if (policy != nullptr)
            policy->GetSocketFactory().SetLinkTimeouts(CTcpLinkTimeouts::CastellanSide());
    // castellan handles what its peers send at its pulses, and each pass first collects what
    // has arrived: its receive worker wakes twice per pulse, not once per packet (measured on
    // 250 agents x 10 consoles: half the CPU of a 20 ms tick, the same latency).
    if (CIOCPNet* net = GetIOCPNet())
        (void)net->SetWorkerSettings(CIOCPNet::DefaultWorkerSettings(NetTickMs));
    RegisterTrayMenu();
}

CCastellan::~CCastellan() = default;

// Writes the last audit record of a run. It is skipped while parts are still alive, or when the
// trail was never attached to a database, as after a start that failed early. The record is added
// first and flushed at once, because no later pulse will write it; what stays unwritten is only
// counted in the log.
void CCastellan::RecordStop()
{
    CAuditTrail& audit = m_context->Trail();
    if (ArePartsLeftAlive() || !audit.IsAttached())
        return;
    CastellanAudit::Castellan(audit, AuditKinds::Stop, "castellan stopped");
    if (!audit.FlushPulse())
        ZIR_LOG(DefaultLog, LOG_ERR, "Audit trail: %zu records could not be written at the stop", audit.GetWaiting());
}

// The items carry the same command ids that InitializeCommand binds to the words "connect" and
// "exit", so the tray and the typed commands end in the same WM_COMMAND handling.
void CCastellan::RegisterTrayMenu()
{
    CMenuItem console{"Console(&C)", 0, {{"Open Console(&O)", CMD_OPEN_CONSOLE, {}}, {"Close Console(&C)", CMD_CLOSE_CONSOLE, {}}}};
    CMenuItem popup{"Castellan", 0,
                    {console,
                     {"Connect To StatServer(&S)", CMD_CONNECT_STATSERVER, {}},
                     {"Reload Setup(&R)", CMD_RELOAD_SETUP, {}},
                     {},
                     {"Exit(&E)", CMD_EXIT, {}}}};
    ZirMenuResource::Register(MenuId, CMenuItem{"", 0, {popup}});
}

// Returns false if any step failed, after telling the operator why. The order matters: the
// policies get their TLS settings and the known machines are loaded before a port opens, and the
// ports are announced only once the threads and commands are in place.
bool CCastellan::ApplicationSpecificInit(const char*)
{
    // Comes before all steps, so that a log that cannot be written is already reported while the
    // start-up itself logs.
    ReportLogFailures();
    // Each step returns what failed (null: done) and says in `problem` what the operator is told.
    std::string problem;
    bool databaseCreated = false;
    const char* failure = OpenDatabase(databaseCreated, problem);
    if (!failure)
        failure = SetUpTls(problem);
    if (!failure)
        failure = OpenConsoleListener(problem);
    if (!failure)
        failure = OpenAgentListener(problem);
    if (!failure)
        failure = StartMetrics(problem);
    if (!failure)
        failure = StartThreads();
    if (!failure && !InitializeCommand())
        failure = "Initialize command failed";
    // Tried whatever happened above; the connect itself runs on the engine's connector thread.
    const auto statServerFailed = [](bool connected) {
        if (!connected)
            ZIR_LOG_AS(DefaultLog, LOG_ERR, InitRoutine, "StatServer connection failed");
    };
    // A false result is logged but does not fail the start: castellan serves without a StatServer.
    // True also covers the cases where nothing was tried, so a missing address logs nothing here.
    if (!ConnectToStatServer(statServerFailed))
        ZIR_LOG(DefaultLog, LOG_ERR, "StatServer connection failed");
    // Last, because whoever waits for the ports line takes it as the sign that connections are
    // served. Both port numbers were filled in by the listener steps.
    if (!failure && !AnnouncePorts(problem))
        failure = "Port file write failed";
    if (failure)
    {
        ReportStartFailure(failure, problem);
        return false;
    }
    GreetOperator(databaseCreated);
    return true;
}

// The callback captures nothing and finds castellan through GetInstance. It writes straight to
// standard error and the console, since the log is the very thing that has failed.
void CCastellan::ReportLogFailures()
{
    // A log that stops being writable is said once on the terminal and in the console.
    CServerLog::SetFailureReporter([](const char* line) {
        std::fprintf(stderr, "%scastellan: %s\n", CJournalSink::LinePrefix(LOG_ERR), line);
        CCastellan::GetInstance().PrintOutput("%s", line);
    });
}

// Begins with "; " because it is made to be put at the end of a finished sentence part, not to
// stand alone.
std::string CCastellan::LogHint()
{
    return std::string("; the log in ./") + DefaultLog.Directory() + "/ tells why";
}

const char* CCastellan::OpenDatabase(bool& created, std::string& problem)
{
    CCastellanDB& db = m_context->db;
    // Sets `created` when it had to make the file, which later decides whether GreetOperator
    // explains how to add the first account. On failure it words `problem` itself.
    if (!CastellanStartup::PrepareDatabaseFile(DatabasePath, &created, problem))
        return "CastellanDB initialize failed";
    if (!db.Initialize(DatabasePath))
    {
        problem = std::string("database ") + DatabasePath + " cannot be opened or its tables cannot be made" + LogHint();
        return "CastellanDB initialize failed";
    }
    // Before the agent listener opens, so that known machines are let in from the first
    // connection on. No other thread uses the database yet.
    LoadKnownAgentAddresses();
    // From now on the database is used by the process thread, which must not wait long for
    // another program's lock.
    db.SetBusyTimeout(CCastellanDB::ServerBusyTimeoutMs);
    db.GetAuditTrail().SetRetentionDays(m_options.auditDays);
    db.GetAuditTrail().SetMaxRecords(m_options.auditMaxRecords);
    // Benchmarks compare a load with and without the audit trail; no operator sets this.
    if (const char* off = std::getenv("ZIR_BENCH_AUDIT_OFF"); off && std::strcmp(off, "1") == 0)
    {
        db.GetAuditTrail().SetEnabled(false);
        ZIR_LOG(DefaultLog, LOG_SER, "Audit trail off (ZIR_BENCH_AUDIT_OFF=1, for benchmarks only)");
    }
    return nullptr;
}

const char* CCastellan::SetUpTls(std::string& problem)
{
    // Leaves m_tls null, which is how ReloadTls later knows that there is nothing to reload.
    if (!m_options.tls.Enabled())
        return nullptr;
    // Both ports offer TLS beside the plain wire (or instead of it) from the first connection on.
    m_tls = std::make_unique<CCastellanTls>(m_options.tls);
    std::string error;
    if (!m_tls->Load(error) || !m_consolePolicy || !m_agentPolicy)
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, InitRoutine, "TLS set-up failed: %s", error.c_str());
        problem = "TLS: " + error;
        return "TLS set-up failed";
    }
    // Has to happen before OpenConsoleListener and OpenAgentListener hand these policies to the
    // engine, or early connections would be taken without the TLS settings.
    m_consolePolicy->SetTransportSecurity(m_tls->GetConsoleSecurity());
    m_agentPolicy->SetTransportSecurity(m_tls->GetAgentSecurity());
    ZIR_LOG_AS(DefaultLog, LOG_SER, InitRoutine, "%s", m_tls->Describe().c_str());
    return nullptr;
}

// Shared by the console and agent steps. On success `bound` holds the port the engine reports; on
// failure it is left as it was, `problem` names the option to change, and the step's own reason is
// returned.
const char* CCastellan::OpenListener(const ListenerStep& step, CSessionPolicy* policy,
                                     const CRefPtr<CValidateConnection>& validator, std::uint16_t& bound,
                                     std::string& problem)
{
    CIOCPNet* net = GetIOCPNet();
    // Taken before the listener is added: with no listener yet the new one gets index 0, and the
    // next one index 1. Read afterwards, the count would point one past the new listener.
    const std::size_t index = net ? net->GetListenerCount() : 0;
    const bool added =
        net && policy && net->AddListener(policy, BindAddress(), step.port, PendingAccepts, validator.get());
    if (!added)
    {
        problem = CastellanStartup::DescribeListenFailure(step.kind, step.option, m_options.bindAddress, step.port);
        return step.failure;
    }
    // Read back from the engine instead of copied from step.port, as this number goes into the
    // ports line, the greeting and the status texts.
    bound = net->GetListenerPort(index);
    return nullptr;
}

const char* CCastellan::OpenConsoleListener(std::string& problem)
{
    // Consoles not logged in are limited per address and in all (CConsoleAdmission).
    const ListenerStep step{"console", "--console-port", m_options.consolePort, "ToolSessionListener add failed"};
    // The validator shares m_context->admission, so the limits count over the whole server and not
    // per listener.
    return OpenListener(step, m_consolePolicy.get(),
                        CRefPtr<CValidateConnection>::Adopt(new CConsoleAdmission::Validator(m_context->admission)),
                        m_consolePort, problem);
}

const char* CCastellan::OpenAgentListener(std::string& problem)
{
    // Agents do not authenticate: only machines the database knows may connect.
    const ListenerStep step{"agent", "--agent-port", m_options.agentPort, "CastellanListener add failed"};
    // Relies on OpenDatabase having filled knownAgents already; with the list still empty, known
    // machines would be turned away.
    return OpenListener(step, m_agentPolicy.get(),
                        CRefPtr<CValidateConnection>::Adopt(new CAgentAddressValidator(m_context->knownAgents)),
                        m_agentPort, problem);
}

const char* CCastellan::StartMetrics(std::string& problem)
{
    // Metrics switched off counts as a step that succeeded.
    if (!m_options.metrics.enabled)
        return nullptr;
    std::string error;
    CCastellanMetrics& metrics = m_metrics;
    if (!metrics.Start(m_options.metrics, error))
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, InitRoutine, "Metrics listener failed: %s", error.c_str());
        problem = "metrics listener (--metrics): " + error;
        return "Metrics listener add failed";
    }
    std::printf("castellan metrics: http://%s:%u/metrics\n", m_options.metrics.address.c_str(), metrics.GetPort());
    // Standard output is block buffered when it goes to a pipe or file, so without the flush a
    // waiting reader would not see the line yet.
    std::fflush(stdout);
    return nullptr;
}

// Takes no `problem`: for a failure here ReportStartFailure makes up the operator's text from the
// returned reason.
const char* CCastellan::StartThreads()
{
    if (!AddProcessThread(std::make_unique<CCastellanProcessThread>(*this, *m_context, m_options.testTimerDivisor)))
        return "AddProcessThread failed(CastellanProcessThread)";
    auto queue = std::make_unique<CCommandQueueThread>(CommandQueueCapacity);
    // Checked while `queue` still owns the object; the std::move below hands it over and leaves
    // the pointer null.
    if (!queue->IsValid())
        return "CCommandQueueThread is Invalid";
    if (!AddProcessThread(std::move(queue)))
        return "AddProcessThread failed(CCommandQueueThread)";
    CMsgProcessMgr* handlers = GetMsgProcessMgr();
    CConsoleWindow* console = GetConsoleWindow();
    // Without a message manager or a console window there is nothing to attach the handler to.
    // That is not a failure, and the start-up goes on.
    if (handlers && console && !AddMsgProc(WM_COMMAND, std::make_unique<CProcessCOMMAND>(*this, *console)))
        return "Initialize message proc failed";
    return nullptr;
}

// The log gets the short reason, the operator the longer text. A step that left `problem` empty,
// such as "Initialize command failed", is shown as "start-up failed (Initialize command failed)"
// followed by the log hint.
void CCastellan::ReportStartFailure(const char* failure, std::string problem)
{
    ZIR_LOG_AS(DefaultLog, LOG_ERR, InitRoutine, "this:0x%p/%s", static_cast<void*>(this), failure);
    if (problem.empty())
        problem = std::string("start-up failed (") + failure + ")" + LogHint();
    std::fprintf(stderr, "%scastellan: %s\n", CJournalSink::LinePrefix(LOG_ERR), problem.c_str());
    m_startFailureReported = true;
}

void CCastellan::GreetOperator(bool databaseCreated)
{
    m_metrics.SetListenersOpen(true);
    const std::string where = m_options.bindAddress.empty() ? std::string("all addresses") : m_options.bindAddress;
    // The c_str() pointers of the temporary strings stay valid because temporaries live until the
    // whole call statement ends; stored in variables first, they would dangle.
    PrintOutput("Listening on %s: consoles on port %u, agents on port %u (%u known machines); StatServer %s:%u. "
                "Type help for commands.",
                where.c_str(), m_consolePort, m_agentPort, static_cast<unsigned>(m_context->knownAgents.GetCount()),
                StatServerIP().empty() ? "(no STAT_SERVER_IP)" : StatServerIP().c_str(), m_options.statServerPort);
    if (databaseCreated)
    {
        ZIR_LOG_AS(DefaultLog, LOG_WRN, InitRoutine, "Created an empty management database : %s", DatabasePath);
        // The command is meant to be pasted into a shell that may stand in another directory, so
        // the path is made absolute and then quoted.
        Tell("Created an empty management database " + std::string(DatabasePath) +
             ": nobody can log in yet. Add the first MASTER account with: registrar account add --db " +
             ShellWord(AbsolutePath(DatabasePath)) + " --level MASTER <ID>");
    }
    else if (const std::string warning = CastellanStartup::DatabaseModeWarning(DatabasePath); !warning.empty())
    {
        ZIR_LOG_AS(DefaultLog, LOG_WRN, InitRoutine, "%s", warning.c_str());
        Tell("Warning: " + warning);
    }
    // Checked independently of the database messages above, so both a database notice and this
    // warning can appear at one start.
    if (const std::string warning = CastellanStartup::StatServerAddressWarning(
            StatServerIP(), CServerGroupTable::GetInstance().GetFilePath());
        !warning.empty())
    {
        ZIR_LOG_AS(DefaultLog, LOG_WRN, InitRoutine, "%s", warning.c_str());
        Tell("Warning: " + warning);
    }
}

// Prints each non-empty line by itself and drops blank ones: "a\r\n\r\nb" gives the two lines "a"
// and "b". A last line without a line break is printed too.
void CCastellan::PrintLines(const std::string& text)
{
    std::string_view rest(text);
    while (!rest.empty())
    {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A view has no terminating zero, so the length is passed along. The fixed format also
        // keeps a percent sign in the text from being read as a conversion.
        if (!line.empty())
            PrintOutput("%.*s", static_cast<int>(line.size()), line.data());
        // After a final line break, substr starts exactly at the end and gives an empty view,
        // which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

// The prefix on standard error depends on the text: one that starts with "Warning: " is marked as
// a warning, any other as normal. Callers must keep that exact beginning; rfind with position 0
// looks nowhere else.
void CCastellan::Tell(const std::string& text)
{
    // The terminal console and an open console window show it; with the window closed (tray)
    // nobody would, so it goes to standard error.
    CConsoleWindow* console = GetConsoleWindow();
    if (console && console->IsOpen())
        PrintOutput("%s", text.c_str());
    else
        std::fprintf(stderr, "%scastellan: %s\n",
                     CJournalSink::LinePrefix(text.rfind("Warning: ", 0) == 0 ? LOG_WRN : LOG_NOR), text.c_str());
}

// Ports 7001 and 7002 give "castellan ports: console=7001 agent=7002". The same line goes to
// standard output and to the port file, so a change of wording reaches the readers of both.
std::string CCastellan::MakePortsLine(std::uint16_t consolePort, std::uint16_t agentPort)
{
    return "castellan ports: console=" + std::to_string(consolePort) + " agent=" + std::to_string(agentPort);
}

bool CCastellan::AnnouncePorts(std::string& problem)
{
    const std::string line = MakePortsLine(m_consolePort, m_agentPort) + "\n";
    // Whole, flushed, and never between the parts of a console line (the terminal console writes
    // to the same stream under the stream's lock).
    flockfile(stdout);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);

    if (m_options.portFile.empty())
        return true;
    // Written beside the file and renamed over it, so that a reader sees no line or the whole one.
    const std::string temporary = m_options.portFile + ".tmp." + std::to_string(getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    bool written = file != nullptr && std::fputs(line.c_str(), file) >= 0;
    // The line may sit in the stream's buffer until now, so a full disk can show up only at the
    // close. Without this check an incomplete file could be renamed into place.
    if (file != nullptr && std::fclose(file) != 0)
        written = false;
    if (written && std::rename(temporary.c_str(), m_options.portFile.c_str()) == 0)
        return true;
    // Saved at once, because the remove and the logging below may overwrite errno.
    const int error = errno;
    std::remove(temporary.c_str());
    ZIR_LOG(DefaultLog, LOG_ERR, "Port file %s cannot be written : %d", m_options.portFile.c_str(), error);
    problem = "port file " + m_options.portFile + " cannot be written (" + std::strerror(error) +
              "); give --port-file a path in a directory castellan may write to";
    return false;
}

// Only "flush" and "reload" are required, and a failure there fails the start. The commands typed
// at the terminal are optional, as there may be no console to take them.
bool CCastellan::InitializeCommand()
{
    CCommandFactory* factory = GetCommandFactory();
    if (!factory)
        return false;
    if (!factory->AddCommand("flush", std::make_unique<CCMDPrintLog>()))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Command create failed - flush");
        return false;
    }
    if (!factory->AddCommand("reload", std::make_unique<CCMDReload>(*this)))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Command create failed - reload");
        return false;
    }

    // The console's own commands standing for the tray items ("help" and "menu" come with it).
    CCommandProcess* commands = GetCommandProcess();
    // Both run on the process thread, where the information text and the reports are made.
    static CCMDStatus status(*this);
    // Static like `status`, because the lambdas queue a bare pointer that may be used long after
    // this function has returned.
    static CCMDReport report(*this);
    // The chain stops at the first command that is refused, so those after it are not added
    // either.
    const bool added =
        AddConsoleCommand("status", "show the information text",
                          [commands](const std::string&) {
                              if (commands)
                                  commands->Add(&status);
                          }) &&
        AddConsoleCommand("connect", "Connect To StatServer", CMD_CONNECT_STATSERVER) &&
        AddConsoleCommand("report", "send both user-count reports now",
                          [commands](const std::string&) {
                              if (commands)
                                  commands->Add(&report);
                          }) &&
        AddConsoleCommand("exit", "shut castellan down (the tray's Exit)", CMD_EXIT);
    if (!added)
        ZIR_LOG(DefaultLog, LOG_DET, "Console commands of the terminal not added (no console)");
    return true;
}

std::string CCastellan::DescribeStatServer() const
{
    const std::string ip = StatServerIP();
    return (ip.empty() ? std::string("(no STAT_SERVER_IP)") : ip) + ":" + std::to_string(m_options.statServerPort);
}

// True means started or nothing to do; when the engine, the policy or the address is missing,
// `done` is never called. A caller must not wait for it on the strength of the return value alone.
bool CCastellan::ConnectToStatServer(std::function<void(bool connected)> done)
{
    CIOCPNet* net = GetIOCPNet();
    if (!net || !m_statServerPolicy)
        return true;
    const std::string ip = StatServerIP();
    // Without an address there is no StatServer to report to: nothing to try, nothing to log.
    if (ip.empty())
        return true;
    // On the engine's connector thread: a StatServer that never answers holds up no pulse.
    return net->ConnectAsync(m_statServerPolicy.get(), ip.c_str(), m_options.statServerPort, std::move(done));
}

// Returns an empty string if the text could not be formatted or would be too long, and
// UpdateStatusText then leaves the old text standing.
std::string CCastellan::MakeStatusText()
{
    ZIR_CHECK_PROCESS_THREAD();
    // Large enough by far: the address is cut to 255 characters, and "Disconnected - (" adds 16
    // before the port and the bracket.
    char connection[512];
    {
        // The holder gives access to the StatServer dispatch for this block only; the remote
        // address is copied into `connection` before it is let go.
        CSingleDispatch::CHolder holder(m_context->statServer);
        if (holder)
            std::snprintf(connection, sizeof(connection), "Connected (%s:%d)",
                          holder.GetDispatch()->GetSession().GetRemoteAddrText(), m_options.statServerPort);
        else
            std::snprintf(connection, sizeof(connection), "Disconnected - (%s:%d)", StatServerIP().c_str(),
                          m_options.statServerPort);
    }
    char text[MaxStatusTextLength + 2];
    const int length = std::snprintf(text, sizeof(text),
                                     "[ZIR Castellan]\r\n\r\nTotal Player Num : %d\r\n\r\nStatServer Connection : %s",
                                     m_context->statistics.GetTotalUsers(), connection);
    // snprintf returns the length the text would have had, not what was stored, so a cut-off text
    // is recognised here.
    if (length <= 0 || static_cast<std::size_t>(length) > MaxStatusTextLength)
        return std::string();
    return text;
}

// Reads the ports the listeners really got, so it makes sense only after both listener steps have
// succeeded.
std::string CCastellan::MakeReadyStatus()
{
    return "Serving: consoles on port " + std::to_string(m_consolePort) + ", agents on port " +
           std::to_string(m_agentPort);
}

std::string CCastellan::MakeServiceStatus()
{
    ZIR_CHECK_PROCESS_THREAD();
    // Relaxed is enough: the number is only shown, and no other data is read on the strength of
    // it.
    const long long consoles = m_context->counters.consolesConnected.load(std::memory_order_relaxed);
    const std::size_t loggedIn = m_context->users.GetLoggedInList().size();
    const std::size_t agents = m_context->agents.GetCount();
    bool statServer = false;
    {
        CSingleDispatch::CHolder holder(m_context->statServer);
        statServer = static_cast<bool>(holder);
    }
    return std::to_string(consoles) + (consoles == 1 ? " console (" : " consoles (") + std::to_string(loggedIn) +
           " logged in), " + std::to_string(agents) + (agents == 1 ? " agent" : " agents") + ", StatServer " +
           (statServer ? "connected" : "not connected") + " (" + DescribeStatServer() + ")";
}

void CCastellan::UpdateStatusText()
{
    if (!GetConsoleWindow())
        return;
    const std::string text = MakeStatusText();
    if (!text.empty())
        PrintInfo("%s", text.c_str());
}

// Must be called on the process thread, yet `done` runs on the portal thread, after both outcomes
// are known. Whatever `done` touches has to allow for that.
void CCastellan::SendReports(std::function<void(const CReportOutcomes&)> done)
{
    ZIR_CHECK_PROCESS_THREAD();
    // The StatServer report goes into its connection's send stream here, on the process thread;
    // the portal requests (blocking connects to an outside service) on the portal thread.
    CUserStatistics& statistics = m_context->statistics;
    const CReportOutcome statServer = statistics.SendStatisticsToStatServer(m_context->statServer);
    // The StatServer outcome is copied into the task because this function returns before the task
    // runs. The statistics are captured by reference and must therefore live until the portal
    // thread has finished with them.
    m_context->portal.Post([&statistics, statServer, done = std::move(done)] {
        CReportOutcomes outcomes;
        outcomes.portal = statistics.SendStatisticsToPelorin();
        outcomes.statServer = statServer;
        if (done)
            done(outcomes);
    });
}

// Makes two lines, one per report. The outcome type is shared, so each switch also takes the state
// that belongs to the other report and gives it its own wording for a missing connection.
std::string CCastellan::DescribeReports(const CReportOutcomes& outcomes)
{
    const std::string file = m_context->statistics.GetFilePath();
    const std::string logHint = std::string(" (the log in ./") + DefaultLog.Directory() + "/ tells why)";
    std::string text = "Portal report: ";
    const CReportOutcome& portal = outcomes.portal;
    switch (portal.state)
    {
    case CReportOutcome::State::SwitchedOff:
        text += "not sent, switched off (SEND_PELORIN_INFO=0 in " + file + ")";
        break;
    case CReportOutcome::State::NoPortal:
    case CReportOutcome::State::NoConnection:
        text += "not sent, no portal address (PELORIN_SERVER_IP and PELORIN_SERVER_PORT in " + file + ")";
        break;
    // The counts are requests: 5 records with 3 sent, 1 failed and 1 skipped read "3 of 5 requests
    // sent, 1 failed", then the log hint, then "1 left for the next report".
    case CReportOutcome::State::Made:
        if (portal.records == 0)
            text += "nothing to send (no server of a named group has players)";
        else
        {
            text += std::to_string(portal.sent) + " of " + std::to_string(portal.records) + " requests sent";
            if (portal.failed > 0)
                text += ", " + std::to_string(portal.failed) + " failed" + logHint;
            if (portal.skipped > 0)
                text += ", " + std::to_string(portal.skipped) + " left for the next report (the portal did not answer)";
        }
        break;
    }
    text += "\nStatServer report: ";
    const CReportOutcome& stat = outcomes.statServer;
    switch (stat.state)
    {
    case CReportOutcome::State::SwitchedOff:
        text += "not sent, switched off (SEND_STAT_SERVER=0 in " + file + ")";
        break;
    case CReportOutcome::State::NoConnection:
    case CReportOutcome::State::NoPortal:
        text += "not sent, no StatServer connection (" +
                (StatServerIP().empty() ? std::string("STAT_SERVER_IP is not set") : StatServerIP()) + ":" +
                std::to_string(m_options.statServerPort) + "; \"connect\" tries again)";
        break;
    // Here records count servers, while sent and failed count packets. 120 records in 2 packets
    // read "120 servers sent in 2 packets"; with 1 sent and 1 failed it is "1 of 2 packets could
    // not be sent".
    case CReportOutcome::State::Made:
        if (stat.records == 0)
            text += "nothing to send (no user counts reported yet)";
        else if (stat.failed == 0)
            text += std::to_string(stat.records) + " servers sent in " + std::to_string(stat.sent) +
                    (stat.sent == 1 ? " packet" : " packets");
        else
            text += std::to_string(stat.failed) + " of " + std::to_string(stat.sent + stat.failed) +
                    " packets could not be sent" + logHint;
        break;
    }
    return text;
}

// Without TLS there is nothing to reload, which counts as success and leaves `error` untouched.
bool CCastellan::ReloadTls(std::string& error)
{
    return !m_tls || m_tls->Reload(error);
}

// Needs an opened database, as it reads through its SQLite handle. The result of the load is not
// passed on, so OpenDatabase continues either way.
void CCastellan::LoadKnownAgentAddresses()
{
    CKnownAgentAddresses& known = m_context->knownAgents;
    if (known.Load(m_context->db.GetSQLite()))
        ZIR_LOG(DefaultLog, LOG_DET, "Known agent addresses : %u", static_cast<unsigned>(known.GetCount()));
}
