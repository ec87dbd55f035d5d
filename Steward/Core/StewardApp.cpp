/*
 * Keeps the console's connection to castellan and turns what arrives on it into state the windows
 * can read. Connecting opens a session, OnConnectCompleted makes it the current one, and only then
 * can a login or a server command be sent. ProcessPacket sorts each packet by command, checks its
 * length and hands it to a handler, which updates the stores, lists or command watch and posts a
 * refresh message to the window concerned. The handlers, the operator actions and the close
 * handling all share m_currentSession, and ForgetSession blanks the state that belongs to it.
 * Report lines for the operator travel the same way, as messages posted to the main view.
 */
#include "Steward/Core/StewardApp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "ClientNet/NetworkAddress.h"
#include "ClientNet/Session.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ClientNet/SecureTCPSession.h"
#include "ClientNet/TCPSession.h"
#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/StewardConnection.h"
#include "Steward/Core/ConsoleEventHandler.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/RunInfoCheck.h"

using namespace ServerManage;

namespace
{
// Bounds every ID comparison here, since an ID that fills its field has no terminating zero to
// stop at.
constexpr std::size_t IDCompareLength = UserInfo::IDSize;

// Bytes after the first zero do not count, so two records with the same ID but different leftovers
// behind it are still the same user.
bool SameID(const UserInfo& a, const UserInfo& b)
{
    return std::strncmp(a.szID, b.szID, IDCompareLength) == 0;
}

// An ID as SameID compares it.
std::string IDKey(const UserInfo& record)
{
    // The key ends where SameID stops comparing, at the first zero or at the field's end, so a
    // lookup in m_loginIDs and a search of m_logins agree on who is who.
    return std::string(record.szID, strnlen(record.szID, IDCompareLength));
}

// Records of a received user packet, copied out of the packet (which holds them unaligned).
std::vector<UserInfo> RecordsOf(const UserPacket& packet)
{
    std::vector<UserInfo> records(packet.cUserInfoNum);
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!records.empty())
        std::memcpy(records.data(), packet.Records(), records.size() * sizeof(UserInfo));
    return records;
}

template <class List>
bool ContainsID(const List& list, const UserInfo& record)
{
    for (const UserInfo& u : list)
        if (SameID(u, record))
            return true;
    return false;
}

// Removes every record with the ID, not just the first. The result tells the caller whether the
// list changed, so a window is refreshed only when there is something new to show.
template <class List>
bool RemoveID(List& list, const UserInfo& record)
{
    const auto before = list.size();
    list.remove_if([&](const UserInfo& u) { return SameID(u, record); });
    return list.size() != before;
}

// Error texts of the handlers, by command (null: the command has no handler here).
const char* ErrorText(std::uint8_t command)
{
    // This table is also a gate: ProcessPacket drops a command that gets null here, CMD_AUTH_USER
    // excepted. A new command therefore needs a row here before its handler can be reached.
    switch (command)
    {
    case CMD_RUN_INFO: return "Get RunID info failed";
    case CMD_PROCESS_STATUS:
    case CMD_PROCESS_INFO: return "Get ProcessStatus packet failed";
    case CMD_ADD_USER: return "Adduser failed";
    case CMD_DEL_USER: return "Delete user failed";
    case CMD_MOD_USER: return "Modify user error";
    case CMD_USER_REACTION: return "Request UserReaction failed";
    case CMD_REQUEST_PROMOTE: return "Request Promote failed";
    case CMD_MANAGER_INFO: return "Get ManagerInfo failed";
    case CMD_USER_LIST: return "Get Userlist failed";
    case CMD_USER_LOGIN: return "Get userlogin packet failed";
    case CMD_USER_LOGOUT: return "Get userlogout packet failed";
    default: return nullptr;
    }
}

// Decides whether a packet is read as a ManagePacket or as a UserPacket, for the length checks as
// well as for the handlers. A wrong entry would make both read the wrong layout.
bool IsManageCommand(std::uint8_t command)
{
    return command == CMD_RUN_INFO || command == CMD_PROCESS_STATUS || command == CMD_PROCESS_INFO;
}

// " (meaning; what to do)" for a code castellan gives for the command, else "".
std::string MeaningText(std::uint8_t command, std::uint16_t code)
{
    // A code without a row adds nothing, so the report line then ends after the error text and the
    // bare number.
    const CAnswerMeaning* row = FindAnswer(command, code);
    return row ? std::string(" (") + row->m_meaning + "; " + row->m_remedy + ")" : std::string();
}

// Whole seconds, rounded down: 2.9 s gives 2. The steady clock keeps a change of the system time
// out of the result.
int SecondsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}
} // namespace

// The file names are only stored here. The tables are built from them on first use, and the
// connection file is read at each connect.
CStewardApp::CStewardApp(IStewardMessagePoster& poster, CFiles files)
    : m_poster(poster), m_files(std::move(files)), m_bufferFactory(std::make_unique<CBufferFactory>())
{
}

CStewardApp::~CStewardApp()
{
    // The windows are going: nothing is posted any more. Sessions still open are closed (what
    // they have queued goes out as far as the peer takes it) and deleted by the manager.
    m_windows.clear();
    // With no window registered and no main frame, reports and posts made while the sessions close
    // find no target and are dropped.
    m_mainFrame = nullptr;
    // Walks a copy of the set, because OnSessionClosed erases from m_openSessions and would
    // otherwise pull the element out from under the loop.
    for (ClientNet::CSession* session : std::set<ClientNet::CSession*>(m_openSessions))
        (void)m_sessionMgr.MarkForRemoval(session);
    (void)m_sessionMgr.HandleEvents();
}

// ---- network ---------------------------------------------------------------------------------

void CStewardApp::HandleNetwork()
{
    // Every packet that has arrived is handled, within the dispatch budget; the windows read
    // the stores afterwards, so a pass repaints once however many packets it handled.
    (void)m_sessionMgr.HandleEvents();
    // Comes after the events, so that an answer or a status report handled in this very pass can
    // still end a watch before it is called overdue.
    ReportOverdueCommands();
}

void CStewardApp::SetDispatchBudget(std::chrono::steady_clock::duration budget)
{
    // Kept for sessions opened later, which get it in ConnectTo; the loop brings those already
    // open into line.
    m_dispatchBudget = budget;
    for (ClientNet::CSession* session : m_openSessions)
        if (ClientNet::CClientEventHandler* handler = session->GetHandler())
            handler->SetDispatchBudget(budget);
}

void CStewardApp::SetReceiveHoldLimit(std::chrono::steady_clock::duration limit)
{
    // Until this is called the member is unset, and ConnectTo then leaves a new handler with its
    // own limit.
    m_receiveHoldLimit = limit;
    for (ClientNet::CSession* session : m_openSessions)
        if (ClientNet::CClientEventHandler* handler = session->GetHandler())
            handler->GetReceiveBudget().SetHoldLimit(limit);
}

// Measures the current session only; without one, or without a handler, the default backlog is
// returned.
CStewardApp::CBacklog CStewardApp::GetBacklog(std::chrono::steady_clock::time_point now) const
{
    CBacklog backlog;
    const ClientNet::CClientEventHandler* handler =
        m_currentSession != nullptr ? m_currentSession->GetHandler() : nullptr;
    if (handler == nullptr)
        return backlog;
    backlog.m_packets = handler->GetQueuedCount();
    // A packet taken in after the caller read `now` would give a negative age, so the age is set
    // only when `now` is later.
    if (const auto oldest = handler->GetOldestQueuedTakenIn(); oldest && now > *oldest)
        backlog.m_oldestAge = now - *oldest;
    return backlog;
}

// A connect still under way does not count, because m_currentSession is set only in
// OnConnectCompleted. A second Connect in that time opens another session, and the one that
// completes later replaces the other.
bool CStewardApp::IsConnected() const
{
    return m_currentSession != nullptr && m_currentSession->IsConnected();
}

bool CStewardApp::Connect()
{
    if (IsConnected())
        return true;
    const CStewardConnection connection = ReadStewardConnection(m_files.m_connection.c_str());
    return ConnectTo(connection.m_castellanIP.c_str(), connection.m_castellanPort);
}

bool CStewardApp::ConnectTo(const char* addressText, int port)
{
    if (IsConnected())
        return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // An empty or unparsable address gives 255.255.255.255, which no connect reaches.
    address.sin_addr.s_addr = ::inet_addr(addressText);
    // A port outside 1 to 65535 becomes 0 instead of being cut to 16 bits: 70000 would otherwise
    // turn into 4464, a valid but different port.
    address.sin_port = htons(port > 0 && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0);

    // TLS as the connection file says: verified with its CA, pinned, or (first contact) shown
    // to the operator before anything is sent.
    const CStewardConnection connection = ReadStewardConnection(m_files.m_connection.c_str());
    // Stays null when the file does not ask for TLS, and a null context is what selects the plain
    // TCP session below.
    std::shared_ptr<const CTlsContext> context;
    if (connection.m_tls)
    {
        std::string error;
        // Settings that give no context end the attempt here; there is no fall back to a plain
        // connection.
        context = CTlsContext::ForClient({connection.m_caFile, connection.m_fingerprint, "", ""}, error);
        if (!context)
        {
            ReportMessage(TlsReportSize, REPORT_WARNING, "Err : TLS settings of %s: %s",
                          m_files.m_connection.c_str(), error.c_str());
            return false;
        }
    }
    auto handler = std::make_unique<CConsoleEventHandler>(*this);
    // Both limits are set before the session opens, so they hold from its first packet.
    handler->SetDispatchBudget(m_dispatchBudget);
    if (m_receiveHoldLimit)
        handler->GetReceiveBudget().SetHoldLimit(*m_receiveHoldLimit);
    // The session owns its handler. Deleted here unless it opens; the session manager deletes
    // it once its close is reported.
    std::unique_ptr<ClientNet::CTCPSession> session(
        context ? new ClientNet::CSecureTCPSession(m_sessionMgr, handler.release(), std::move(context), addressText)
                : new ClientNet::CTCPSession(m_sessionMgr, handler.release()));
    if (session->Open(address) != 0)
    {
        // Saved before the session is destroyed, since closing its socket can overwrite errno.
        const int error = errno;
        session.reset();
        ReportMessage(ReportBufferSize, REPORT_WARNING, "Err : Connection error - %d", error);
        return false;
    }
    // Ownership passes to the session manager here. m_openSessions holds bare pointers, which
    // Disconnect or OnSessionClosed takes out again.
    m_openSessions.insert(session.release());
    return true;
}

bool CStewardApp::TrustCertificate(const std::string& fingerprint)
{
    if (fingerprint.empty())
        return false;
    // The pin must be in the file before Connect below, because ConnectTo reads the certificate
    // settings from there and not from memory. If the write fails, the fingerprint stays
    // remembered and no connect is tried.
    if (!SaveCastellanFingerprint(fingerprint, m_files.m_connection.c_str()))
    {
        ReportMessage(ReportBufferSize, REPORT_WARNING, "Err : the pin cannot be written to %s",
                      m_files.m_connection.c_str());
        return false;
    }
    m_untrustedFingerprint.clear();
    ReportMessage(TlsReportSize, REPORT_INFO, "Notify : castellan's certificate %s is trusted from now on (%s)",
                  fingerprint.c_str(), m_files.m_connection.c_str());
    return Connect();
}

// Ends the current session only; a connect still under way goes on and may become current when it
// completes.
void CStewardApp::Disconnect()
{
    if (m_currentSession == nullptr)
        return;
    (void)m_sessionMgr.MarkForRemoval(m_currentSession);
    ReportMessage(ReportBufferSize, REPORT_INFO, "SS:%p/Disconnect Session", static_cast<void*>(m_currentSession));
    m_openSessions.erase(m_currentSession); // reported now, not again when it closes
    // With no current session, the close that follows later does not match in OnSessionClosed, so
    // it cannot wipe the state of a session opened in the meantime.
    m_currentSession = nullptr;
    ForgetSession();
}

void CStewardApp::OnConnectCompleted(ClientNet::CSession& session, int error)
{
    // A later connect replaces the earlier session; its own close reports it.
    if (m_currentSession != nullptr && m_currentSession != &session)
    {
        (void)m_sessionMgr.MarkForRemoval(m_currentSession);
        // Cleared so that the close of the replaced session leaves the new session's state alone:
        // OnSessionClosed forgets state only for the current one.
        m_currentSession = nullptr;
    }
    // Both TLS outcomes end before m_currentSession is set, so SendLogin and the other senders
    // find no session to use. They differ in what the operator is told: an unknown certificate can
    // be accepted, a changed pin or another refusal is only reported.
    if (error == ClientNet::ErrorCertificateNotTrusted || error == ClientNet::ErrorTlsRefused)
    {
        (void)m_sessionMgr.MarkForRemoval(&session);
        // Gives null for a session without TLS; the fingerprint is then empty and a general text
        // stands in for the reason.
        const auto* secure = dynamic_cast<const ClientNet::CSecureTCPSession*>(&session);
        const std::string fingerprint = secure ? secure->GetPeerFingerprint() : std::string();
        const std::string why = secure ? secure->GetTlsError() : std::string("TLS failed");
        if (error == ClientNet::ErrorCertificateNotTrusted)
        {
            // Outlives this session, as ForgetSession does not touch it, and is cleared once
            // TrustCertificate has written a pin.
            m_untrustedFingerprint = fingerprint;
            ReportMessage(TlsReportSize, REPORT_WARNING,
                          "SS:%p/Castellan's certificate is not trusted yet: %s. Nothing was sent.",
                          static_cast<void*>(&session), fingerprint.c_str());
            if (m_mainFrame != nullptr)
                Post(m_mainFrame, EStewardMessage::TrustCertificate);
        }
        else if (why.find("not the pinned one") != std::string::npos)
            ReportMessage(TlsReportSize, REPORT_WARNING,
                          "SS:%p/WARNING: castellan's certificate has CHANGED, connection refused: %s. If it was "
                          "renewed on purpose, check the new fingerprint with castellan's operator and replace "
                          "CastellanFingerprint in %s.",
                          static_cast<void*>(&session), why.c_str(), m_files.m_connection.c_str());
        else
            ReportMessage(TlsReportSize, REPORT_WARNING, "SS:%p/Connect failed : TLS refused: %s",
                          static_cast<void*>(&session), why.c_str());
        return;
    }
    if (error != 0)
    {
        (void)m_sessionMgr.MarkForRemoval(&session);
        ReportMessage(ReportBufferSize, REPORT_WARNING, "SS:%p/Connect failed : Error - %d",
                      static_cast<void*>(&session), error);
        return;
    }
    // Set before the login dialog is asked for, because SendLogin answers NotConnected without a
    // current session.
    m_currentSession = &session;
    m_loginRefusal = CLoginRefusal(); // a new connection starts afresh
    // A new session starts blank: the farm comes from its own reports once its login succeeded.
    ForgetSession();
    if (m_mainFrame != nullptr)
        Post(m_mainFrame, EStewardMessage::OpenLoginDialog);
    const sockaddr_in& peer = session.GetPeerAddress();
    ReportMessage(ReportBufferSize, REPORT_INFO, "SS:%p/Connect success : %s:%d", static_cast<void*>(&session),
                  ClientNet::DottedAddress(peer.sin_addr.s_addr).c_str(), ntohs(peer.sin_port));
}

void CStewardApp::OnSessionClosed(ClientNet::CSession& session)
{
    (void)m_sessionMgr.MarkForRemoval(&session);
    // Nothing is erased, and so nothing reported, for a session that Disconnect has already
    // announced.
    if (m_openSessions.erase(&session) != 0)
        ReportMessage(ReportBufferSize, REPORT_INFO, "SS:%p/Disconnect Session", static_cast<void*>(&session));
    // A failed or replaced session also ends up here; its close must not blank what the current
    // session has collected.
    if (m_currentSession == &session)
    {
        m_currentSession = nullptr;
        ForgetSession();
    }
}

// Everything is emptied before the messages go out, so the windows that refresh on them read blank
// lists and not the previous session's.
void CStewardApp::ForgetSession()
{
    m_store.Clear();
    // The statistics are built on first use; when none exist yet there is nothing to clear and no
    // reason to build them.
    if (m_userStatistics)
        m_userStatistics->Clear();
    m_logins.clear();
    // Must be emptied together with m_logins. A key left behind would make the next CMD_USER_LOGIN
    // for that ID look like a repeat, and the user would be missing from the list.
    m_loginIDs.clear();
    m_accounts.clear();
    // An empty ID also makes IsManager false until the next login has succeeded.
    std::memset(m_myID, 0, sizeof(m_myID));
    m_commands.Clear();
    m_audit.Clear();
    m_loginSentAt.reset();
    Post(FindRegisteredWindow(STEWARD_AUDIT_WINDOW), EStewardMessage::RefreshAuditList);
    PostToMainView(EStewardMessage::RefreshConnectingUserList);
    PostToMainView(EStewardMessage::RefreshManagerName);
}

// ---- operator actions ------------------------------------------------------------------------

CStewardApp::ELoginResult CStewardApp::SendLogin(const char* id, const char* password)
{
    if (m_currentSession == nullptr)
        return ELoginResult::NotConnected;
    // Starts zeroed, so a shorter ID or password is padded with zeros; one that fills its field
    // goes out without a terminator, and anything longer is cut at the field size.
    UserInfo request{};
    std::memcpy(request.szID, id, strnlen(id, sizeof(request.szID)));
    std::memcpy(request.szPassword, password, strnlen(password, sizeof(request.szPassword)));
    const bool sent = SendUserPacket(*m_currentSession, &request, 1, CMD_AUTH_USER, 0);
    std::memset(request.szPassword, 0, sizeof(request.szPassword));
    if (sent)
    {
        // Forgets the refusal of an earlier attempt. The time noted next lets HandleRefusal work
        // out how long castellan took to say no.
        m_loginRefusal = CLoginRefusal();
        m_loginSentAt = std::chrono::steady_clock::now();
        return ELoginResult::Sent;
    }
    ReportMessage(ReportBufferSize, REPORT_WARNING, "Authorize send failed. relogin.");
    return ELoginResult::SendFailed;
}

// True means only that the request was sent. The rights arrive later as a CMD_REQUEST_PROMOTE
// packet, which puts the new manager in the store.
bool CStewardApp::RequestManagerRights()
{
    if (IsManager() || m_currentSession == nullptr)
        return false;
    UserInfo request{};
    std::memcpy(request.szID, m_myID, strnlen(m_myID, sizeof(request.szID)));
    return SendUserPacket(*m_currentSession, &request, 1, CMD_REQUEST_PROMOTE, 0);
}

bool CStewardApp::AnswerManagerRightsRequest(const UserInfo& asker, bool grant)
{
    if (m_currentSession == nullptr)
        return false;
    // The asker's own record goes back with only the promote state changed, so the answer still
    // names who asked.
    UserInfo answer = asker;
    answer.usPromoteState = grant ? PROMOTE_GRANT : PROMOTE_REFUSE;
    return SendUserPacket(*m_currentSession, &answer, 1, CMD_USER_REACTION, 0);
}

std::string CStewardApp::CommandName(std::uint8_t command, const char* text)
{
    switch (command)
    {
    case CMD_RUN_PROCESS: return "Server start";
    case CMD_QUIT_PROCESS: return "Server shutdown";
    case CMD_KILL_PROCESS: return "Process terminate";
    // HandleCommandAnswer may ask for the name without having the text, which then shows as an
    // empty pair of quotes.
    case CMD_SERVER_COMMAND: return std::string("Server command '") + (text ? text : "") + "'";
    default: return "Command " + std::to_string(command);
    }
}

bool CStewardApp::SendServerCommand(std::uint8_t command, std::uint32_t runID, const std::string& server,
                                    const char* text, bool watched)
{
    if (m_currentSession == nullptr)
        return false;
    // The terminating zero is sent along: "abc" gives 4 and an empty text gives 1, while a null
    // text gives 0 and no data.
    const std::uint16_t length = text ? static_cast<std::uint16_t>(std::strlen(text) + 1) : 0;
    if (!SendManagePacket(*m_currentSession, command, 0, 0, 0, runID, length, 0, text, 0))
        return false;
    std::string label = CommandName(command, text) + " to " + server;
    if (watched)
        ReportMessage(ReportBufferSize, REPORT_INFO, "Notify : Sent : %s", label.c_str());
    // Recorded only after the send succeeded. Answers are matched to the oldest unanswered command
    // of their number, so an entry for a command that never left would take the answer meant for a
    // later one.
    m_commands.Sent(command, runID, std::move(label), watched, std::chrono::steady_clock::now());
    return true;
}

void CStewardApp::HandleCommandAnswer(const PacketHeader& header)
{
    // Runs for a success too, since the entry must be marked answered before the next answer of
    // the same number comes in.
    const std::optional<CServerCommandWatch::CEntry> entry = m_commands.Answered(header.Cmd, header.Error);
    if (header.Error == ERROR_NONE)
        return;
    // When no sent command matches, the line falls back to the bare name, such as "Server start",
    // without saying which server.
    const std::string what = entry ? entry->m_label : CommandName(header.Cmd);
    ReportMessage(ReportBufferSize, REPORT_COMMAND_ERROR, "Err : %s not carried out - %s", what.c_str(),
                  DescribeAnswer(header.Cmd, header.Error).c_str());
}

void CStewardApp::ReportOverdueCommands()
{
    // For the text only, in whole seconds: the default 15000 ms reads as 15, and 1500 ms would
    // read as 1.
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(m_commands.GetNoChangeBound()).count();
    for (const CServerCommandWatch::CEntry& entry : m_commands.TakeOverdue(std::chrono::steady_clock::now()))
        ReportMessage(ReportBufferSize, REPORT_WARNING,
                      "Notify : No change reported by the agent %lld s after: %s; check the machine and its agent",
                      static_cast<long long>(bound), entry.m_label.c_str());
}

// ---- state -----------------------------------------------------------------------------------

bool CStewardApp::IsManager() const
{
    // Before a login my ID is empty, and so is the manager's while there is none: that is no
    // manager.
    return m_runInfoFlag && m_myID[0] != '\0' &&
           std::strncmp(m_store.GetManager().szID, m_myID, IDCompareLength) == 0;
}

// Built on the first call and kept from then on, so the returned reference holds for as long as
// the application object lives.
CBindServerID& CStewardApp::GetBindTable()
{
    if (!m_bindTable)
        m_bindTable = std::make_unique<CBindServerID>(m_files.m_bind.c_str());
    return *m_bindTable;
}

CServerGroupTable& CStewardApp::GetServerGroupTable()
{
    if (!m_serverGroups)
        m_serverGroups = std::make_unique<CServerGroupTable>(m_files.m_serverGroup.c_str());
    return *m_serverGroups;
}

CUserStatistics& CStewardApp::GetUserStatistics()
{
    // Built from the server group file, as the group table is. ForgetSession empties this object
    // but does not replace it, so references handed out earlier stay valid across sessions.
    if (!m_userStatistics)
        m_userStatistics = std::make_unique<CUserStatistics>(m_files.m_serverGroup.c_str());
    return *m_userStatistics;
}

CBufferFactory& CStewardApp::GetBufferFactory()
{
    return *m_bufferFactory;
}

// ---- report lines and posting ----------------------------------------------------------------

void CStewardApp::ReportMessage(std::size_t size, int kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ReportMessageV(size, kind, format, args);
    va_end(args);
}

void CStewardApp::ReportMessageV(std::size_t size, int kind, const char* format, va_list args)
{
    // Without a registered main view the line is dropped, not kept for later.
    StewardWindow view = FindRegisteredWindow(STEWARD_MAIN_VIEW);
    if (view == nullptr || size == 0)
        return;
    CBuffer* buffer = m_bufferFactory->Create(size);
    if (buffer == nullptr)
        return;
    CStewardMessage message;
    message.m_id = EStewardMessage::ReportMessage;
    // The buffer belongs to the message from here on, so leaving early below needs no release of
    // its own.
    message.m_text = CReportText(buffer);
    message.m_kind = kind;
    // vsnprintf returns the length the whole text needs, without its terminating zero. With a size
    // of 10, nine characters fit; a result of 10 or more means the text was cut.
    const int length = std::vsnprintf(buffer->begin(), size, format, args);
    if (length < 0 || static_cast<std::size_t>(length) >= size)
        return; // a line cut short would mislead: not shown at all (the buffer goes back)
    // Marks the written part of the buffer as the text alone, leaving out the terminating zero.
    buffer->wr_ptr(static_cast<std::size_t>(length));
    m_poster.PostStewardMessage(view, std::move(message));
}

void CStewardApp::RegisterWindow(int number, StewardWindow window)
{
    // Registering null removes the entry, so the map holds no null windows and a null from
    // FindRegisteredWindow means that none is registered.
    if (window == nullptr)
        m_windows.erase(number);
    else
        m_windows[number] = window;
}

void CStewardApp::UnregisterWindow(int number)
{
    m_windows.erase(number);
}

StewardWindow CStewardApp::FindRegisteredWindow(int number) const
{
    auto it = m_windows.find(number);
    return it != m_windows.end() ? it->second : nullptr;
}

void CStewardApp::Post(StewardWindow window, EStewardMessage id)
{
    // Lets callers pass the result of FindRegisteredWindow straight in; a window that is not open
    // simply gets no message.
    if (window == nullptr)
        return;
    CStewardMessage message;
    message.m_id = id;
    m_poster.PostStewardMessage(window, std::move(message));
}

void CStewardApp::PostToMainView(EStewardMessage id)
{
    Post(FindRegisteredWindow(STEWARD_MAIN_VIEW), id);
}

// ---- packet dispatch -------------------------------------------------------------------------

int CStewardApp::ProcessPacket(ClientNet::CSession& session, const char* packet)
{
    // Counted before any check, so packets that are dropped or refused below are included.
    ++m_handledPackets;
    const auto* header = reinterpret_cast<const PacketHeader*>(packet);
    const std::uint8_t command = header->Cmd;
    if (command == CMD_AUDIT_QUERY)
    {
        // Audit packets skip the Error and length checks below: Handle gets the header and the
        // length and decides itself whether the list changed. Those from a session that is no
        // longer current are ignored.
        if (&session == m_currentSession && m_audit.Handle(*header, header->Len & PacketHeader::LengthMask))
            Post(FindRegisteredWindow(STEWARD_AUDIT_WINDOW), EStewardMessage::RefreshAuditList);
        return 0;
    }
    // For these commands a packet is castellan's answer to something sent, and only its command
    // and error code are read. Process status and process info carry the agent's data and go on to
    // their handlers.
    if (IsRelayCommand(command) && command != CMD_PROCESS_STATUS && command != CMD_PROCESS_INFO)
    {
        HandleCommandAnswer(*header);
        return 0;
    }
    const char* errorText = ErrorText(command);
    if (errorText == nullptr && command != CMD_AUTH_USER)
        return 0; // not a command the console handles
    void* ss = static_cast<void*>(&session);
    const unsigned size = header->Len & PacketHeader::LengthMask;
    const bool manage = IsManageCommand(command);
    // Must come before LengthFits, which reads fields beyond the common header. A packet with
    // nothing after that header is rejected here even when it carries an error code.
    if (size <= sizeof(PacketHeader) || (manage && size < sizeof(ManagePacket)))
    {
        ReportMessage(ReportBufferSize, REPORT_WARNING, "SS:%p/Cmd:0x%x/Invalid packet size : %d", ss, command, size);
        return 0;
    }
    // Checked before LengthFits because a refusal need not carry complete data; HandleRefusal
    // reads only the header.
    if (header->Error != 0)
    {
        HandleRefusal(ss, *header, errorText);
        return 0;
    }
    if (!LengthFits(packet, manage))
    {
        ReportMessage(ReportBufferSize, REPORT_WARNING, "SS:%p/Cmd:0x%x/Invalid packet size : %d", ss, command, size);
        return 0;
    }

    if (manage)
    {
        const auto& managepacket = *reinterpret_cast<const ManagePacket*>(packet);
        if (command == CMD_RUN_INFO)
            HandleRunInfo(session, managepacket);
        else if (command == CMD_PROCESS_STATUS)
            HandleProcessStatus(managepacket);
        else
            HandleProcessInfo(managepacket);
    }
    else
    {
        // Takes the successful CMD_AUTH_USER as well, which is why that command passes the gate
        // above without an error text.
        HandleUserPacket(session, *reinterpret_cast<const UserPacket*>(packet));
    }
    // Every path returns 0, including those for malformed and refused packets.
    return 0;
}

void CStewardApp::HandleRefusal(const void* session, const PacketHeader& header, const char* errorText)
{
    const std::uint8_t command = header.Cmd;
    const std::string meaning = MeaningText(command, header.Error);
    // Only a refused login has no error text, so it must stay out of this branch, where errorText
    // is printed.
    if (command != CMD_AUTH_USER)
    {
        ReportMessage(ReportBufferSize, REPORT_WARNING, "SS:%p/Cmd:0x%x/Err:%d/%s%s", session, command, header.Error,
                      errorText, meaning.c_str());
        return;
    }
    m_loginRefusal.m_code = header.Error;
    // Counted from the last successful send in SendLogin; 0 when no such time is noted. The time
    // is then dropped, so a further refusal is not measured from this login.
    m_loginRefusal.m_heldSeconds = m_loginSentAt ? SecondsSince(*m_loginSentAt) : 0;
    m_loginSentAt.reset();
    m_loginRefusal.m_text = AnswerAdvice(command, header.Error);
    if (m_loginRefusal.m_heldSeconds >= SlowLoginSeconds)
        m_loginRefusal.m_text += "; " + SlowLoginText(m_loginRefusal.m_heldSeconds);
    ReportMessage(ReportBufferSize, REPORT_WARNING, "SS:%p/Authorize failed : ErrorCode : %d (%s)", session,
                  header.Error, m_loginRefusal.m_text.c_str());
    // Posted last, when the code, the held time and the advice are all in m_loginRefusal for the
    // dialog to read.
    Post(m_mainFrame, EStewardMessage::OpenLoginDialog);
}

bool CStewardApp::LengthFits(const char* packet, bool manage)
{
    const auto* header = reinterpret_cast<const PacketHeader*>(packet);
    if (manage)
        return CheckManagePacketLength(header);
    const auto& user = *reinterpret_cast<const UserPacket*>(packet);
    // Goes by the numeric order of the commands: one numbered from CMD_ADD_USER to
    // CMD_MANAGER_INFO is measured as a single record, the others by the count in the packet.
    const bool single = header->Cmd >= CMD_ADD_USER && header->Cmd <= CMD_MANAGER_INFO;
    return CheckUserPacketLength(header, single ? 1 : user.cUserInfoNum);
}

void CStewardApp::HandleRunInfo(ClientNet::CSession&, const ManagePacket& packet)
{
    // One list may span several packets: START empties the store, each RECORDS packet adds to it,
    // and FINISH has the whole checked. Checking earlier would judge a partial list.
    switch (packet.usSubCommand)
    {
    case RUN_INFO_START:
        m_store.ClearRunInfos();
        break;
    case RUN_INFO_RECORDS:
        // The division drops an incomplete record at the end: data for two and a half records adds
        // two.
        for (std::size_t i = 0; i < packet.usDataLen / sizeof(RunInfo); ++i)
        {
            RunInfo info;
            std::memcpy(&info, packet.Data() + i * sizeof(RunInfo), sizeof(info));
            (void)m_store.AddRunInfo(info);
        }
        break;
    case RUN_INFO_FINISH:
        if (RunInfoCheck::CheckRunInfos(m_store.GetRunInfos(), GetBindTable()))
        {
            ReportMessage(ReportBufferSize, REPORT_INFO, "Get RunID info success. you can start or close server.");
            PostToMainView(EStewardMessage::EnableServerInfo);
        }
        else
        {
            ReportMessage(ReportBufferSize, REPORT_WARNING, "Invalid RunID info!! do not start or close server!!!");
            // With the flag off, IsManager answers false whoever the manager is, so requests for
            // manager rights are not shown here either.
            m_runInfoFlag = false;
        }
        break;
    default:
        break;
    }
}

void CStewardApp::HandleProcessStatus(const ManagePacket& packet)
{
    const std::size_t dataLength = packet.usDataLen;
    const std::size_t size = packet.Len & PacketHeader::LengthMask;
    const std::size_t count = dataLength / sizeof(ProcessStatus);
    std::vector<ProcessStatus> records(count);
    if (count != 0)
        std::memcpy(records.data(), packet.Data(), count * sizeof(ProcessStatus));

    // User counts of stopped servers are cleared only when the data is whole records and fills the
    // packet exactly. Otherwise the complete records still update the watch and the store below.
    if (dataLength % sizeof(ProcessStatus) == 0 && dataLength == size - sizeof(ManagePacket))
    {
        CUserStatistics& stats = GetUserStatistics();
        for (const ProcessStatus& status : records)
            if (!(status.dwProcessFlags & ProcessStatus::RunningFlag))
                stats.ClearUserInfo(status.dwRunID);
    }
    CBindServerID& binds = GetBindTable();
    for (const ProcessStatus& status : records)
    {
        // Comes before the bind lookup because the watch goes by RunID: a server missing from the
        // bind table can still have its command seen through, though its state is not stored.
        m_commands.Reported(status);
        std::uint32_t serverID = 0;
        if (binds.GetServerID(status.dwRunID, serverID))
            m_store.SetProcessStatus(serverID, status);
    }
}

void CStewardApp::HandleProcessInfo(const ManagePacket& packet)
{
    const std::size_t dataLength = packet.usDataLen;
    // Anything shorter may not even hold the fields before the entry count, the kind among them.
    if (dataLength < offsetof(ProcessInfoData, dwEntryCount))
        return;
    // Zeroed first and filled with what is there, so the kind can be read from a short packet; the
    // next check then turns away one that lacks the full fixed part.
    ProcessInfoData info{};
    std::memcpy(&info, packet.Data(), std::min(dataLength, sizeof(info)));
    if (info.dwKind != ProcessInfoData::KindUserCounts || dataLength < sizeof(info))
        return;
    // Only as many entries as the data holds, whatever the count says.
    const std::size_t fit = (dataLength - sizeof(info)) / sizeof(UserCountEntry);
    // With 100 entries announced and room for 3, 3 are used; with 2 announced and room for 3, 2
    // are used.
    const std::size_t count = std::min<std::size_t>(info.dwEntryCount, fit);
    GetUserStatistics().SetUserInfo(packet.dwRunID,
                                    reinterpret_cast<const UserCountEntry*>(packet.Data() + sizeof(info)), count);
}

void CStewardApp::HandleUserPacket(ClientNet::CSession& session, const UserPacket& packet)
{
    const std::vector<UserInfo> records = RecordsOf(packet);
    StewardWindow accountDialog = FindRegisteredWindow(STEWARD_ACCOUNT_DIALOG);
    switch (packet.Cmd)
    {
    case CMD_AUTH_USER:
        ReportMessage(ReportBufferSize, REPORT_INFO, "SS:%p/Authorize success", static_cast<void*>(&session));
        if (!records.empty())
        {
            // Cleared first so that a shorter ID keeps no tail of a longer one: "bob" copied over
            // "operator" would otherwise read "boberator".
            std::memset(m_myID, 0, sizeof(m_myID));
            std::memcpy(m_myID, records[0].szID, strnlen(records[0].szID, UserInfo::IDSize));
        }
        break;
    case CMD_ADD_USER:
        // An account already listed is left as it is, so a repeated notice neither doubles it nor
        // causes a refresh.
        if (!ContainsID(m_accounts, records[0]))
        {
            m_accounts.push_back(records[0]);
            Post(accountDialog, EStewardMessage::RefreshAdminList);
        }
        break;
    case CMD_DEL_USER:
        if (RemoveID(m_accounts, records[0]))
            Post(accountDialog, EStewardMessage::RefreshAdminList);
        break;
    case CMD_MOD_USER:
        (void)RemoveID(m_accounts, records[0]);
        // The changed record is appended, so the account moves to the end of the list; one that
        // was not listed is added.
        m_accounts.push_back(records[0]);
        Post(accountDialog, EStewardMessage::RefreshAdminList);
        break;
    case CMD_USER_REACTION:
        // Only the console that holds the manager rights asks its operator; elsewhere the request
        // is ignored.
        if (records[0].usPromoteState == PROMOTE_REQUEST && IsManager())
        {
            if (StewardWindow view = FindRegisteredWindow(STEWARD_MAIN_VIEW))
            {
                CStewardMessage message;
                message.m_id = EStewardMessage::ManagerRightsTransfer;
                // The message gets its own copy, because the records here are gone when this call
                // returns, possibly before the view reads them.
                message.m_record = std::make_unique<UserInfo>(records[0]);
                m_poster.PostStewardMessage(view, std::move(message));
            }
        }
        break;
    case CMD_REQUEST_PROMOTE:
        m_store.SetManager(records[0]);
        ReportMessage(ReportBufferSize, REPORT_WARNING, "Success to get manager rights!");
        break;
    case CMD_MANAGER_INFO:
        m_store.SetManager(records[0]);
        PostToMainView(EStewardMessage::RefreshManagerName);
        break;
    case CMD_USER_LIST:
        // A packet without records marks the end of the list. Refreshing only then shows a list
        // spread over several packets once, when it is complete.
        if (records.empty())
            Post(accountDialog, EStewardMessage::RefreshAdminList);
        else
            m_accounts.insert(m_accounts.end(), records.begin(), records.end());
        break;
    case CMD_USER_LOGIN:
        // The set of keys turns away an ID already listed, within this packet too, without
        // searching the whole list for each record.
        for (const UserInfo& record : records)
            if (m_loginIDs.insert(IDKey(record)).second)
                m_logins.push_back(record);
        PostToMainView(EStewardMessage::RefreshConnectingUserList);
        break;
    case CMD_USER_LOGOUT:
        // The key goes first, and the list is searched only when it was there. The two must change
        // together, or a later login of the same ID would be refused or doubled.
        for (const UserInfo& record : records)
            if (m_loginIDs.erase(IDKey(record)) != 0)
                (void)RemoveID(m_logins, record);
        PostToMainView(EStewardMessage::RefreshConnectingUserList);
        break;
    default:
        break;
    }
}
