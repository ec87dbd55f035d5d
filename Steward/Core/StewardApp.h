#pragma once
// The console's state and its side of the management protocol, below the windows: the session
// to castellan, the operator lists, the manager-rights exchange, every packet handler, the
// report lines and the window registry. Handlers never touch a window: they change the state
// here (or in the console store, bind table, name tables and user counts it owns) and post a
// registered message (StewardMessage.h) to the window concerned.
//
// One object per console program, made by the desktop program at start. Every member runs on
// one thread: the thread of the desktop program's event loop, whose 200 ms timer calls
// HandleNetwork. The poster must outlive the object.

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "ClientNet/SessionMgr.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "Steward/Core/AuditFeed.h"
#include "Steward/Core/ConsoleStore.h"
#include "Steward/Core/ServerCommandWatch.h"
#include "Steward/Core/StewardMessage.h"

class CBindServerID;
class CBufferFactory;
class CServerGroupTable;
class CUserStatistics;

namespace ClientNet
{
class CSession;
}

// The files the console reads, relative to the current directory unless given otherwise.
struct CStewardFiles
{
    std::string m_connection = "./ZirSetupSteward.ini";
    std::string m_serverGroup = "./ZirSetupServerGroup.ini";
    std::string m_bind = "./ZirSetupBindServerID.ini";
};

class CStewardApp
{
public:
    using CFiles = CStewardFiles;

    using UserList = ZirPooledList<ServerManage::UserInfo>; // in the order received

    static constexpr std::size_t ReportBufferSize = 512;
    // A network pass hands every packet that has arrived to the handlers, for at most this long;
    // what is left waits for the next pass, so the rest of the timer's period stays with the
    // windows.
    static constexpr std::chrono::milliseconds DefaultDispatchBudget{40};
    // Report lines about certificates carry two fingerprints and a file name.
    static constexpr std::size_t TlsReportSize = 1024;

    // Texts the windows show for the core's results.
    static constexpr const char* NotConnectedText = "Not yet connected. wait for connect.";
    static constexpr const char* RequestRightsQuestion = "Request manager rights?";
    // Format with the asker's ID, name and dotted IP.
    static constexpr const char* GiveRightsQuestionFormat =
        "(ID: %s/ Name: %s/ IP: %s) Requested manager rights. Will you give it?";

    explicit CStewardApp(IStewardMessagePoster& poster, CFiles files = CFiles());
    // Closes the current session without waiting and deletes every session.
    ~CStewardApp();
    CStewardApp(const CStewardApp&) = delete;
    CStewardApp& operator=(const CStewardApp&) = delete;

    // ---- network ---------------------------------------------------------------------------
    // One network pass (the 200 ms timer): connects, receives, delivers every waiting packet to
    // the handlers within the dispatch budget (the rest in the next pass), sends, tears down.
    void HandleNetwork();
    // Opens a session to the castellan named in the connection file (read afresh). Nothing when
    // the current session is connected already (true). False when the open failed: the report
    // line "Err : Connection error - %d" is posted then. Success means a connect is pending; it
    // completes in a later pass (success posts "OPEN LOGIN DIALOG").
    bool Connect();
    // The same with the address given (dotted IPv4 text and port) instead of the file's.
    bool ConnectTo(const char* address, int port);
    // At exit: marks the current session for tear-down, reports "SS:0x%p/Disconnect Session"
    // and clears it; the next pass (or the destructor) sends what is queued and closes it.
    void Disconnect();
    // The operator trusts castellan's certificate with this fingerprint (shown at a first
    // contact): it is saved as CastellanFingerprint in the connection file and the connect starts
    // again, now pinned. False (reported) when the file cannot be written.
    bool TrustCertificate(const std::string& fingerprint);
    // The fingerprint of the last castellan whose certificate was not trusted yet (first contact
    // with TLS=1 and neither CAFile nor CastellanFingerprint); empty when none.
    const std::string& GetUntrustedFingerprint() const { return m_untrustedFingerprint; }
    ClientNet::CSessionMgr& GetSessionMgr() { return m_sessionMgr; }
    // The time budget of each pass's packet delivery (open sessions and those opened later).
    void SetDispatchBudget(std::chrono::steady_clock::duration budget);
    std::chrono::steady_clock::duration GetDispatchBudget() const { return m_dispatchBudget; }
    // How long a castellan may keep the console from catching up before it counts as flooding
    // (open sessions and those opened later); slow builds that work off a large burst need more.
    void SetReceiveHoldLimit(std::chrono::steady_clock::duration limit);

    // Packets of the current session that have arrived but not been handled yet, and how long
    // the oldest of them has waited (zero when none waits, or without a session).
    struct CBacklog
    {
        std::uint32_t m_packets = 0;
        std::chrono::steady_clock::duration m_oldestAge{};
    };
    CBacklog GetBacklog(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    // Packets handed to the handlers since start (for the console's load programs).
    std::uint64_t GetHandledPackets() const { return m_handledPackets; }
    // The session whose connect succeeded last; null before that and after its close.
    ClientNet::CSession* GetCurrentSession() const { return m_currentSession; }
    bool IsConnected() const;
    // Connected, and the login of this connection succeeded: the farm this console shows comes
    // from this session's own reports.
    bool IsLoggedIn() const { return IsConnected() && m_myID[0] != '\0'; }

    // ---- operator actions ------------------------------------------------------------------
    enum class ELoginResult
    {
        Sent,          // the window enables the main view
        NotConnected,  // the window shows NotConnectedText
        SendFailed,    // "Authorize send failed. relogin." was reported
    };
    // The login dialog's OK: sends CMD_AUTH_USER with ID and password (each at most 16 bytes).
    ELoginResult SendLogin(const char* id, const char* password);
    // Why the last login was refused: its answer code (0 while none was refused since the last
    // login was sent), the seconds castellan held the answer back, and what the code means and
    // what to do (AnswerAdvice, with the wait of a held-back answer). The login dialog shows it again.
    struct CLoginRefusal
    {
        std::uint16_t m_code = 0;
        int m_heldSeconds = 0;
        std::string m_text;
    };
    const CLoginRefusal& GetLoginRefusal() const { return m_loginRefusal; }
    // "Promote me!" after the operator confirmed: sends CMD_REQUEST_PROMOTE with my ID. False
    // when I am the manager already, or nothing could be sent.
    bool RequestManagerRights();
    // The manager's answer to a MANAGER_RIGHTS_TRANSPER: sends the asker's record back with
    // promote state 2 (grant) or 3 (refuse). False when nothing could be sent.
    bool AnswerManagerRightsRequest(const ServerManage::UserInfo& asker, bool grant);

    // Sends a server command (CMD_RUN_PROCESS, CMD_QUIT_PROCESS, CMD_KILL_PROCESS, or
    // CMD_SERVER_COMMAND with `text`) for runID over the current session. A watched command is
    // reported as sent, naming the server as `server`, and a line follows when the agent has
    // not reported the change within the watch's bound; a refusal by castellan is reported with
    // what its code means. A notice is sent unwatched: only a refusal is reported. False (nothing
    // reported) when there is no session or the packet could not be queued.
    bool SendServerCommand(std::uint8_t command, std::uint32_t runID, const std::string& server,
                           const char* text = nullptr, bool watched = true);
    CServerCommandWatch& GetCommandWatch() { return m_commands; }
    // The audit window's records (a MASTER's query, answered by castellan); their arrival posts
    // "REFRESH AUDIT LIST" to the registered STEWARD_AUDIT_WINDOW.
    CAuditFeed& GetAuditFeed() { return m_audit; }
    // "Server start", "Server shutdown", "Process terminate", "Server command '<text>'".
    static std::string CommandName(std::uint8_t command, const char* text = nullptr);

    // ---- state -----------------------------------------------------------------------------
    const UserList& GetAccountList() const { return m_accounts; }
    // The account dialog empties the list before it asks castellan for it again.
    void ClearAccountList() { m_accounts.clear(); }
    const UserList& GetLoginList() const { return m_logins; }
    // The ID confirmed by the last successful login; "" before.
    const char* GetMyID() const { return m_myID; }
    // True at start; false for the rest of the run once a run-info check failed.
    bool GetRunInfoFlag() const { return m_runInfoFlag; }
    // The run-info flag is set and the manager record's ID is my ID.
    bool IsManager() const;

    CConsoleStore& GetConsoleStore() { return m_store; }
    // The file-backed tables, each loaded at its first use.
    CBindServerID& GetBindTable();
    CServerGroupTable& GetServerGroupTable();
    CUserStatistics& GetUserStatistics();
    // The pool of report-text buffers.
    CBufferFactory& GetBufferFactory();
    const CFiles& GetFiles() const { return m_files; }

    // ---- report lines ----------------------------------------------------------------------
    // Formats a report line into a pooled buffer of size bytes and posts REPORT_MESSAGE with it
    // to the main view. Nothing when the main view is not registered, no buffer is free, or the
    // text needs size bytes or more.
    void ReportMessage(std::size_t size, int kind, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void ReportMessageV(std::size_t size, int kind, const char* format, va_list args);

    // ---- window registry -------------------------------------------------------------------
    // Windows register while they exist (STEWARD_MAIN_VIEW, STEWARD_ACCOUNT_DIALOG); a message
    // for a window that is not registered is not posted.
    void RegisterWindow(int number, StewardWindow window);
    void UnregisterWindow(int number);
    StewardWindow FindRegisteredWindow(int number) const;
    // The main frame ("OPEN LOGIN DIALOG"); null when there is no main window.
    void SetMainFrame(StewardWindow frame) { m_mainFrame = frame; }
    StewardWindow GetMainFrame() const { return m_mainFrame; }

    // ---- called by the console's event handler ---------------------------------------------
    void OnConnectCompleted(ClientNet::CSession& session, int error);
    void OnSessionClosed(ClientNet::CSession& session);
    // Checks and handles one unwrapped packet. Always 0: a bad packet is reported and dropped,
    // and never closes the session.
    int ProcessPacket(ClientNet::CSession& session, const char* packet);

private:
    void Post(StewardWindow window, EStewardMessage id);
    void PostToMainView(EStewardMessage id);

    // Packet handlers, one per command; each receives a packet that passed the size checks.
    void HandleRunInfo(ClientNet::CSession& session, const ServerManage::ManagePacket& packet);
    void HandleProcessStatus(const ServerManage::ManagePacket& packet);
    void HandleProcessInfo(const ServerManage::ManagePacket& packet);
    void HandleUserPacket(ClientNet::CSession& session, const ServerManage::UserPacket& packet);
    // castellan's answer to a server command this console sent.
    void HandleCommandAnswer(const PacketHeader& header);
    // A packet whose header carries an error: a refused login opens the login dialog again with
    // the reason, any other refusal is reported.
    void HandleRefusal(const void* session, const PacketHeader& header, const char* errorText);
    // Whether a packet's length fits what its command carries.
    static bool LengthFits(const char* packet, bool manage);
    void ReportOverdueCommands();
    // What the current session told about the farm is forgotten once it is gone, so that
    // nothing of it shows again before the next login's own reports: process states, run infos,
    // user counts, the manager, the operator lists, my ID and the commands being watched.
    void ForgetSession();

    IStewardMessagePoster& m_poster;
    const CFiles m_files;

    ClientNet::CSessionMgr m_sessionMgr;
    std::chrono::steady_clock::duration m_dispatchBudget = DefaultDispatchBudget;
    std::optional<std::chrono::steady_clock::duration> m_receiveHoldLimit; // the budget's default when unset
    std::uint64_t m_handledPackets = 0;
    ClientNet::CSession* m_currentSession = nullptr;
    std::set<ClientNet::CSession*> m_openSessions; // made by Connect, close not yet reported
    std::string m_untrustedFingerprint;

    std::unique_ptr<CBufferFactory> m_bufferFactory;
    UserList m_accounts;
    UserList m_logins;
    std::unordered_set<std::string> m_loginIDs;  // the IDs of m_logins, so a long list is no quadratic work
    std::map<int, StewardWindow> m_windows;
    StewardWindow m_mainFrame = nullptr;
    char m_myID[ServerManage::UserInfo::IDSize + 1] = {};
    CLoginRefusal m_loginRefusal;
    std::optional<std::chrono::steady_clock::time_point> m_loginSentAt; // of the login not yet answered
    bool m_runInfoFlag = true;

    CConsoleStore m_store;
    CServerCommandWatch m_commands;
    CAuditFeed m_audit;
    std::unique_ptr<CBindServerID> m_bindTable;
    std::unique_ptr<CServerGroupTable> m_serverGroups;
    std::unique_ptr<CUserStatistics> m_userStatistics;
};
