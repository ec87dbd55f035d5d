#pragma once
// castellan, the management server: the server class built on the server framework. It makes the
// three session policies (agents, consoles, StatServer) and, at start-up, opens the management
// database, the console and agent listeners, starts its process thread and the command queue
// thread, installs the tray-menu handler, registers its console commands and connects to the
// StatServer. What its dispatches and process thread work with is in its context, made by the
// constructor and handed down. One process-wide instance (GetInstance), created by the program
// entry.
// Threads: construction, ApplicationSpecificInit and the tray handler on the main thread;
// ConnectToStatServer on the main thread (tray, console) or the process thread (reconnects);
// UpdateStatusText and the reports on the process thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Castellan/CastellanMetrics.h"
#include "Castellan/CastellanTls.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "BaseLibrary/Pattern/RefPtr.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

class CCastellanContext;
class CSessionPolicy;
class CValidateConnection;

// Where castellan listens and connects; the defaults are the farm's fixed ports. Tests and
// side-by-side installations give others on the command line.
struct CCastellanOptions
{
    static constexpr std::uint16_t DefaultConsolePort = 10118;
    static constexpr std::uint16_t DefaultAgentPort = 10117;
    static constexpr std::uint16_t DefaultStatServerPort = 10160;

    // 0: the system chooses; the ports bound are printed (and written to portFile).
    std::uint16_t consolePort = DefaultConsolePort;
    std::uint16_t agentPort = DefaultAgentPort;
    std::uint16_t statServerPort = DefaultStatServerPort;
    // The address both listeners are bound to (dotted IPv4; empty: all local addresses).
    std::string bindAddress;
    // Where the ports line goes once both listeners are open (empty: standard output only).
    std::string portFile;
    // Test only: divides the process thread's periods (status text, StatServer reconnect, reports)
    // so that tests need not wait minutes. 1 in normal operation.
    std::uint32_t testTimerDivisor = 1;
    // How long audit trail records are kept (--audit-days; 0: all).
    int auditDays = CAuditStore::DefaultRetentionDays;
    // At most this many audit trail records are kept (--audit-max-records; 0: no cap).
    std::int64_t auditMaxRecords = CAuditTrail::DefaultMaxRecords;
    // The scrape listener (--metrics); off unless given.
    CMetricsEndpoint metrics;
    // TLS on both ports (--tls-*); without a certificate only the plain wire.
    CCastellanTlsOptions tls;
};

// True for a dotted IPv4 address ("192.168.0.10").
bool IsDottedIPv4(const char* text);

// castellan's context and metrics, held by CCastellan as its first base: made before the server
// framework and gone after it, so that nothing the framework ends last (sessions, process
// threads) outlives them.
class CCastellanContextHolder
{
protected:
    CCastellanContextHolder();
    ~CCastellanContextHolder();

    const std::unique_ptr<CCastellanContext> m_context;
    CCastellanMetrics m_metrics;
};

class CCastellan : private CCastellanContextHolder, public CServerWindowFramework
{
public:
    static constexpr int IconId = 107;
    static constexpr int MenuId = 109;
    static constexpr unsigned PendingAccepts = 10;
    // The network engine's tick: twice per 200 ms pulse.
    static constexpr unsigned NetTickMs = 100;
    static constexpr std::int32_t CommandQueueCapacity = 0x7FFFFFFF;
    static constexpr const char* DatabasePath = "./CastellanDB.dat";

    // Tray menu commands.
    static constexpr std::uint32_t CMD_OPEN_CONSOLE = 32771;
    static constexpr std::uint32_t CMD_CLOSE_CONSOLE = 32772;
    static constexpr std::uint32_t CMD_RELOAD_SETUP = 32773;
    static constexpr std::uint32_t CMD_CONNECT_STATSERVER = 32776;
    static constexpr std::uint32_t CMD_EXIT = 105;

    // The process-wide server, created on first use, destroyed at exit. Main thread.
    static CCastellan& GetInstance();

    CCastellan();
    // Releases the three session policies (the network engine keeps its own references).
    ~CCastellan() override;

    // The parts the dispatches and the process thread work with. Any thread (each part says
    // which threads may use it).
    CCastellanContext& GetContext() { return *m_context; }
    // The scrape endpoint (started with --metrics); stopped by the program entry before exit.
    CCastellanMetrics& GetMetrics() { return m_metrics; }

    // Set before Initialize. Main thread.
    void SetOptions(const CCastellanOptions& options) { m_options = options; }
    const CCastellanOptions& GetOptions() const { return m_options; }

    // Starts a connection to the StatServer at STAT_SERVER_IP of the server-group file (read
    // afresh). True without doing anything when the engine or the StatServer policy is missing,
    // or when the file names no StatServer (STAT_SERVER_IP empty: none is used).
    // The connect itself runs on the engine's connector thread (the caller never waits for it);
    // false when it cannot even start. A new connection replaces the current one.
    // `done`, if given, runs there with the outcome.
    bool ConnectToStatServer(std::function<void(bool connected)> done = nullptr);
    // Where ConnectToStatServer connects, for the operator ("127.0.0.1:10160").
    std::string DescribeStatServer() const;
    // Shows the information text (total players, StatServer connection) in the console.
    // Process thread.
    void UpdateStatusText();
    // The information text UpdateStatusText shows. Process thread.
    std::string MakeStatusText();
    // Both user-count reports. Process thread: the StatServer report at once, the portal
    // requests on the portal thread, which then hands what both did to `done` (if given).
    struct CReportOutcomes
    {
        CReportOutcome portal;
        CReportOutcome statServer;
    };
    void SendReports(std::function<void(const CReportOutcomes&)> done = nullptr);
    // One output line per line of text (CR LF or LF), empty ones left out. Any thread.
    void PrintLines(const std::string& text);
    // The operator's lines about what the reports did (one per report).
    std::string DescribeReports(const CReportOutcomes& outcomes);

    // After the message loop, once every session is gone (their logouts and lost agents are
    // recorded by then): records castellan's stop in the audit trail and writes everything that
    // still waits. Nothing when a process thread was left running (it may still use the
    // database). Main thread.
    void RecordStop();

    // Reads the machine addresses from which agents may connect. Process thread (or start-up).
    void LoadKnownAgentAddresses();
    // Reads the TLS files again for the connections that follow (true without TLS); on failure
    // the current ones stay and `error` says why. Process thread.
    bool ReloadTls(std::string& error);

    // The ports the two listeners are bound to (0 before they are open).
    std::uint16_t GetConsolePort() const { return m_consolePort; }
    std::uint16_t GetAgentPort() const { return m_agentPort; }
    // The fixed line that tells scripts and tests the bound ports.
    static std::string MakePortsLine(std::uint16_t consolePort, std::uint16_t agentPort);
    // True once a failed start-up has told the operator why on standard error.
    bool IsStartFailureReported() const { return m_startFailureReported; }

    // The service manager's status line: consoles, agents and the StatServer link. Process thread.
    std::string MakeServiceStatus() override;

protected:
    bool ApplicationSpecificInit(const char* commandLine) override;
    std::string MakeReadyStatus() override;

private:
    // The steps of ApplicationSpecificInit. Each returns what failed (null: done) and puts what
    // the operator is to be told on standard error into `problem`.
    void ReportLogFailures();
    const char* OpenDatabase(bool& created, std::string& problem);
    const char* SetUpTls(std::string& problem);
    const char* OpenConsoleListener(std::string& problem);
    const char* OpenAgentListener(std::string& problem);
    // What differs between the two listeners: the operator's name for it, its option, its port
    // and the failure logged.
    struct ListenerStep
    {
        const char* kind;
        const char* option;
        std::uint16_t port;
        const char* failure;
    };
    // Opens a listener with `validator`; the port bound goes into `bound`.
    const char* OpenListener(const ListenerStep& step, CSessionPolicy* policy,
                             const CRefPtr<CValidateConnection>& validator, std::uint16_t& bound,
                             std::string& problem);
    const char* StartMetrics(std::string& problem);
    // The process thread, the command queue thread and the tray menu's handler.
    const char* StartThreads();
    void ReportStartFailure(const char* failure, std::string problem);
    // The listening line and what the operator must do about the database.
    void GreetOperator(bool databaseCreated);
    static std::string LogHint();

    bool InitializeCommand();
    void RegisterTrayMenu();
    // Prints the ports line on standard output and writes it to the port file, if one is given;
    // false (with the operator's problem text) when the file cannot be written.
    bool AnnouncePorts(std::string& problem);
    // A line for the operator at start-up: on the console when it shows, else on standard error.
    void Tell(const std::string& text);
    // The listeners' address for the network engine (null: all local addresses).
    const char* BindAddress() const { return m_options.bindAddress.empty() ? nullptr : m_options.bindAddress.c_str(); }

    CCastellanOptions m_options;
    std::uint16_t m_consolePort = 0;
    std::uint16_t m_agentPort = 0;
    bool m_startFailureReported = false;
    // Made by the constructor; empty when a part could not be created (the listener or connection
    // using it then fails).
    CRefPtr<CSessionPolicy> m_agentPolicy;
    CRefPtr<CSessionPolicy> m_consolePolicy;
    CRefPtr<CSessionPolicy> m_statServerPolicy;
    std::unique_ptr<CCastellanTls> m_tls;   // with --tls-cert only
};
