// steward_probe: logs in to a running castellan with the console's own core (the code under the
// steward windows) and prints the farm state it received: operators, manager, run infos with
// their ServerIDs, process states and user counts. Report lines are printed as they come.
//
//   steward_probe --id ID [--host A --port N] [--seconds S] [--promote] [--accounts] < password
//
// Without --host/--port the address comes from ./ZirSetupSteward.ini, as for steward; the bind
// file ./ZirSetupBindServerID.ini and the server-group file ./ZirSetupServerGroup.ini are read
// from the current directory too. The password is read from standard input (one line), never
// from the command line, where other users of the machine could see it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ClientNet/NetworkAddress.h"
#include "ClientNet/Session.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/RunInfoCheck.h"
#include "Steward/Core/StewardApp.h"
#include "ZirVersion.h"

using namespace ServerManage;

namespace
{
const char* Usage =
    "usage: steward_probe --id ID [--host A --port N] [--seconds S] [--promote] [--accounts] < password\n"
    "  --id ID        operator to log in as; the password is the first line of standard input\n"
    "  --host A       castellan's address (default: CastellanIP of ./ZirSetupSteward.ini)\n"
    "  --port N       castellan's console port (default: CastellanPort of ./ZirSetupSteward.ini)\n"
    "  --seconds S    how long to collect state after the login (default 2)\n"
    "  --promote      ask for manager rights after the login\n"
    "  --accounts     ask for the account list (MASTER operators only)\n"
    "TLS=1 in [CONNECTION] of ./ZirSetupSteward.ini (with CAFile= or CastellanFingerprint=) connects over\n"
    "TLS, also with --host and --port.\n";

// Prints report lines at once and remembers which messages came.
class CPrintingPoster : public IStewardMessagePoster
{
public:
    // May run in the middle of a network pass, so it only prints and records. Connect and LogIn
    // read the recorded count and text between passes, through the predicates they hand to Pump.
    void PostStewardMessage(StewardWindow, CStewardMessage message) override
    {
        if (message.m_id == EStewardMessage::ReportMessage)
        {
            // The text must be copied into m_lastReport, because message owns its pool buffer and
            // gives it back when this call ends.
            std::printf("report[%d]: %s\n", message.m_kind, message.m_text.c_str());
            m_lastReport = message.m_text.c_str();
        }
        // One slot per message, so an id must be below Count to index this array.
        m_seen[static_cast<int>(message.m_id)] = true;
        // Counted rather than flagged: the first dialog tells Connect that the greeting came, and
        // a second one ends the wait in LogIn.
        if (message.m_id == EStewardMessage::OpenLoginDialog)
            ++m_loginDialogs;
    }
    bool Seen(EStewardMessage id) const { return m_seen[static_cast<int>(id)]; }
    int LoginDialogs() const { return m_loginDialogs; }
    const std::string& LastReport() const { return m_lastReport; }

private:
    bool m_seen[static_cast<int>(EStewardMessage::Count)] = {};
    int m_loginDialogs = 0;
    std::string m_lastReport;
};

std::string Field(const char* text, std::size_t width)
{
    // A record field may fill its width without a terminator, so the length is bounded: 16 letters
    // in a 16-byte field give 16, and "boss" followed by a NUL gives 4.
    return std::string(text, strnlen(text, width));
}

const char* LevelName(unsigned level)
{
    switch (level)
    {
    case MASTER: return "MASTER";
    case GENERAL: return "GENERAL";
    case MONITORING: return "MONITORING";
    default: return "NONE";
    }
}

void PrintUsers(const char* title, const CStewardApp::UserList& users)
{
    std::printf("%s (%zu):\n", title, users.size());
    // The temporary strings behind the c_str() calls live until the whole printf expression ends,
    // so the pointers stay valid while it prints.
    for (const UserInfo& u : users)
        std::printf("  %-15s %-31s %-15s %s\n", Field(u.szID, sizeof(u.szID)).c_str(),
                    Field(u.szFullName, sizeof(u.szFullName)).c_str(), ClientNet::DottedAddress(u.dwIP).c_str(),
                    LevelName(u.usAdminLevel));
}

// Joins the tables by two keys: run infos are stored by RunID, the bind table turns a RunID into a
// ServerID, and process states and user counts are looked up by that ServerID. It makes no network
// pass, so it shows what earlier passes collected, even after the connection has closed.
void PrintFarm(CStewardApp& app)
{
    CConsoleStore& store = app.GetConsoleStore();
    CBindServerID& binds = app.GetBindTable();
    CServerGroupTable& names = app.GetServerGroupTable();
    CUserStatistics& counts = app.GetUserStatistics();

    std::printf("logged in as: %s\n", app.GetMyID());
    const UserInfo& manager = store.GetManager();
    std::printf("manager: %s%s\n", manager.szID[0] ? Field(manager.szID, sizeof(manager.szID)).c_str() : "(none)",
                app.IsManager() ? " (this console)" : "");
    std::printf("run infos: %s\n", app.GetRunInfoFlag() ? "valid" : "INVALID (server commands disabled)");
    PrintUsers("logged-in operators", app.GetLoginList());
    // An empty account list is left out whole, while the operators above print their heading even
    // with a count of 0.
    if (!app.GetAccountList().empty())
        PrintUsers("accounts", app.GetAccountList());

    std::printf("run infos (%zu):\n", store.GetRunInfos().size());
    std::printf("  %-6s %-10s %-15s %-12s %-6s %6s %8s %s\n", "RunID", "ServerID", "machine", "state", "users", "cpu%",
                "rss MiB", "run path / option");
    for (const auto& [runID, info] : store.GetRunInfos())
    {
        std::uint32_t serverID = 0;
        // serverID is meaningful only when bound is true; the lookups below test that flag, and an
        // unbound run info shows "-" for its ServerID and 0 users.
        const bool bound = binds.GetServerID(runID, serverID);
        const ProcessStatus* status = bound ? store.FindProcessStatus(serverID) : nullptr;
        // The null test must stay ahead of the flag test, which dereferences status. A bound
        // server without a status is "no report", which is not the same as "stopped".
        const char* state = !bound ? "unbound" : status == nullptr ? "no report"
                            : (status->dwProcessFlags & ProcessStatus::RunningFlag) ? "running" : "stopped";
        // What the agent sampled of a running server; "-" where it sent no figure.
        char cpu[16] = "-";
        char rss[16] = "-";
        if (status != nullptr && (status->dwProcessFlags & ProcessStatus::RunningFlag))
        {
            const ServerManage::AgentStatusRest rest = ServerManage::DecodeAgentStatusRest(*status);
            // Tested apart from the memory figure, so one column can hold a number while the other
            // keeps its "-".
            if (rest.HasCpu())
                std::snprintf(cpu, sizeof(cpu), "%.1f", rest.CpuPercent());
            if (rest.HasFigures())
                std::snprintf(rss, sizeof(rss), "%.1f", rest.ResidentMiB());
        }
        std::printf("  %-6u %-10s %-15s %-12s %-6d %6s %8s %s %s\n", runID, bound ? ServerID::ToText(serverID).c_str() : "-",
                    Field(info.szServerName, sizeof(info.szServerName)).c_str(), state,
                    bound ? counts.GetUserCount(serverID) : 0, cpu, rss, Field(info.szPath, sizeof(info.szPath)).c_str(),
                    Field(info.szOption, sizeof(info.szOption)).c_str());
        std::string why;
        // The check only adds a line under the row; a run info that does not pass stays in the
        // table.
        if (!RunInfoCheck::CheckRunInfo(info, binds, &why))
            std::printf("         does not pass the check: %s\n", why.c_str());
    }
    std::printf("users: %d in total\n", counts.GetTotalUsers());
    // Walks the counts themselves rather than the run infos, so a counted server without a run
    // info is listed here too.
    for (const auto& [serverID, users] : counts.CopyUserCounts())
        std::printf("  server %s: %d\n", ServerID::ToText(serverID).c_str(), users);
    for (const auto& [group, name] : names.GetTable(CServerGroupTable::SERVER_GROUP_TABLE))
        std::printf("  group %u %s: %d\n", group, name.c_str(), counts.GetGroupUsers(static_cast<std::uint8_t>(group)));
}

// Network passes every 200 ms, as steward's timer makes them, until done() or the time is up.
template <class Done>
bool Pump(CStewardApp& app, int milliseconds, Done done)
{
    // A steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        // The pass comes before both tests, so done() sees what was just received, and even a
        // limit of 0 ms makes one pass. With 5000 ms the passes start at about 0, 200, 400 ms and
        // so on, and the last one is still judged by done() before the time is.
        app.HandleNetwork();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

struct CProbeOptions
{
    std::string id, password, host;
    // -1 stands for not given; --port takes 0 to 65535, so no typed value can be mistaken for it.
    int port = -1;
    int seconds = 2;
    bool promote = false, accounts = false;
};

// Reads the command line, and the password from standard input. -1 to go on; else the status to
// end with (0 after --help or --version, 2 on a usage error, said on standard error).
int ReadOptions(int argc, char** argv, CProbeOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // False for the last argument, so a closing --id without a value matches no branch and is
        // reported by the final else as incomplete.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help")
        {
            std::fputs(Usage, stdout);
            ExitBeforeStart(0);
        }
        if (arg == "--version")
        {
            std::printf("steward_probe %s\n", ZIR_VERSION_STRING);
            ExitBeforeStart(0);
        }
        if (arg == "--promote")
            options.promote = true;
        else if (arg == "--accounts")
            options.accounts = true;
        else if (arg == "--id" && hasValue)
            options.id = argv[++i];
        else if (arg == "--host" && hasValue)
            options.host = argv[++i];
        else if ((arg == "--port" || arg == "--seconds") && hasValue)
        {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // strtol stops at the first character it can't use, so 80x leaves end on the x and is
            // turned down; a number too large for long comes back as LONG_MAX and fails the range
            // test. The upper limit also keeps seconds * 1000 in main within an int: 65535 gives
            // 65,535,000.
            if (*end != '\0' || value < 0 || value > 65535)
            {
                std::fprintf(stderr, "steward_probe: %s needs a number from 0 to 65535, not '%s'\n", arg.c_str(), argv[i]);
                ExitBeforeStart(2);
            }
            (arg == "--port" ? options.port : options.seconds) = static_cast<int>(value);
        }
        else
        {
            std::fprintf(stderr, "steward_probe: unknown or incomplete option '%s' (see --help)\n", arg.c_str());
            ExitBeforeStart(2);
        }
    }
    if (options.id.empty())
    {
        std::fprintf(stderr, "steward_probe: --id is required (see --help)\n");
        ExitBeforeStart(2);
    }
    // Both sides are true when neither option was given and false when both were, so they differ
    // just when one is missing: --host alone compares false with true and stops here.
    if ((options.host.empty()) != (options.port < 0))
    {
        std::fprintf(stderr, "steward_probe: give --host and --port together, or neither to use ./ZirSetupSteward.ini\n");
        ExitBeforeStart(2);
    }
    // Fails when the input ends before a single character; an empty first line passes and gives an
    // empty password.
    if (!std::getline(std::cin, options.password))
    {
        std::fprintf(stderr, "steward_probe: no password on standard input (give it as the first line)\n");
        ExitBeforeStart(2);
    }
    // getline drops only the line feed, so input with CRLF line ends would leave a carriage return
    // at the end of the password.
    if (!options.password.empty() && options.password.back() == '\r')
        options.password.pop_back();
    return -1;
}

// Connects to castellan and waits for the login dialog its greeting opens; false, with the line
// said, when that fails.
bool Connect(CStewardApp& app, const CPrintingPoster& poster, const CProbeOptions& options)
{
    const bool opened = options.host.empty() ? app.Connect() : app.ConnectTo(options.host.c_str(), options.port);
    // Pump also ends once no session is left, so a refused connection need not wait out the 5 s.
    // It returns true in that case too, hence the second look at the dialog count.
    if (!opened || !Pump(app, 5000, [&] { return poster.LoginDialogs() > 0 || app.GetSessionMgr().GetSessionCount() == 0; }) ||
        poster.LoginDialogs() == 0)
    {
        // The fingerprint is tested first because it has its own remedy, a line in the connection
        // file. A report naming TLS or a certificate is printed alone, and the advice to check the
        // address is kept for the remaining causes.
        if (!app.GetUntrustedFingerprint().empty())
            std::fprintf(stderr,
                         "steward_probe: castellan's certificate %s is not trusted yet; compare it with castellan's and "
                         "put CastellanFingerprint=%s (or CAFile=) into [CONNECTION] of %s\n",
                         app.GetUntrustedFingerprint().c_str(), app.GetUntrustedFingerprint().c_str(),
                         app.GetFiles().m_connection.c_str());
        else if (poster.LastReport().find("TLS") != std::string::npos ||
                 poster.LastReport().find("certificate") != std::string::npos)
            std::fprintf(stderr, "steward_probe: could not connect to castellan (%s)\n", poster.LastReport().c_str());
        else
            std::fprintf(stderr,
                         "steward_probe: could not connect to castellan (%s); check the address and that castellan runs\n",
                         poster.LastReport().c_str());
        return false;
    }
    return true;
}

// Sends the login and waits for its answer; false, with the line said, when it is refused or
// does not come. The password is wiped once sent.
bool LogIn(CStewardApp& app, const CPrintingPoster& poster, CProbeOptions& options)
{
    // Sent says only that the request went out; the answer arrives in later passes, which the Pump
    // below makes.
    if (app.SendLogin(options.id.c_str(), options.password.c_str()) != CStewardApp::ELoginResult::Sent)
    {
        std::fprintf(stderr, "steward_probe: the login request could not be sent\n");
        return false;
    }
    // The length stays the same, so the zeros overwrite the characters in place; clear() would
    // reset the length and could leave them in memory.
    options.password.assign(options.password.size(), '\0');
    // The wait ends on an own ID, on a second login dialog (Connect has already seen the first) or
    // on a lost connection. Only the ID means success, so it is tested again below.
    const bool answered = Pump(app, 5000, [&] { return app.GetMyID()[0] != '\0' || poster.LoginDialogs() > 1 || !app.IsConnected(); });
    if (!answered || app.GetMyID()[0] == '\0')
    {
        const CStewardApp::CLoginRefusal& refusal = app.GetLoginRefusal();
        // Looked at before the connection, so a refusal after which castellan also hung up is
        // still reported with its code.
        if (refusal.m_code != 0)
            std::fprintf(stderr, "steward_probe: castellan refused the login as '%s': error %u: %s\n", options.id.c_str(),
                         refusal.m_code, refusal.m_text.c_str());
        else if (!app.IsConnected())
            std::fprintf(stderr, "steward_probe: castellan closed the connection before it answered the login as '%s'\n",
                         options.id.c_str());
        else
            std::fprintf(stderr, "steward_probe: castellan did not answer the login as '%s' within 5 s; see its log\n",
                         options.id.c_str());
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    CProbeOptions options;
    if (const int status = ReadOptions(argc, argv, options); status >= 0)
        return status;

    // Declared before app, which posts to it: locals are destroyed in reverse order, so the poster
    // outlives the app.
    CPrintingPoster poster;
    CStewardApp app(poster);
    // app is built first because it knows the file's path. With --host the address does not come
    // from the file, so its absence is no error.
    if (options.host.empty() && !std::filesystem::exists(app.GetFiles().m_connection))
    {
        std::fprintf(stderr,
                     "steward_probe: %s (castellan's address) is not in %s; run it in the directory that holds "
                     "it, or give --host and --port\n",
                     app.GetFiles().m_connection.c_str(), std::filesystem::current_path().c_str());
        return 1;
    }
    // Only the addresses matter: they are three distinct non-null window handles, which the core
    // never dereferences. They are registered before Connect so that the greeting's login dialog
    // message has a window to go to.
    int view = 0, frame = 0, dialog = 0;
    app.RegisterWindow(STEWARD_MAIN_VIEW, &view);
    app.RegisterWindow(STEWARD_ACCOUNT_DIALOG, &dialog);
    app.SetMainFrame(&frame);

    if (!Connect(app, poster, options) || !LogIn(app, poster, options))
        return 1;
    // A request that can't be sent is reported without ending the run. Sending is only asking: the
    // manager line of PrintFarm shows whether the rights came within the collecting time.
    if (options.promote && !app.IsManager() && !app.RequestManagerRights())
        std::fprintf(stderr, "steward_probe: the request for manager rights could not be sent\n");
    if (options.accounts && app.GetCurrentSession() != nullptr)
    {
        // Emptied before the request goes out, so the answer does not join older entries. The
        // answer is received by the Pump below.
        app.ClearAccountList();
        if (!SendUserPacket(*app.GetCurrentSession(), nullptr, 0, CMD_USER_LIST, 0))
            std::fprintf(stderr, "steward_probe: the account list request could not be sent\n");
    }
    (void)Pump(app, options.seconds * 1000, [&] { return !app.IsConnected(); });
    // Taken before Disconnect, and it decides the exit status: if castellan closed early, the
    // state received so far is still printed, but the probe ends with 1.
    const bool stillConnected = app.IsConnected();
    PrintFarm(app);
    if (!stillConnected)
    {
        std::fprintf(stderr, "steward_probe: castellan closed the connection\n");
        return 1;
    }
    app.Disconnect();
    // Network work is done in HandleNetwork, so one more pass follows Disconnect before app is
    // destroyed.
    app.HandleNetwork();
    return 0;
}
