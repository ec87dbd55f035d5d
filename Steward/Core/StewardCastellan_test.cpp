// The console core against the real castellan (build/bin/castellan, started in a temporary
// installation on ports it chooses itself): connect, login, the farm state that follows, the
// manager-rights exchange between two consoles, a command relayed to an agent, and the ends of a
// session (refused connect, castellan killed).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <openssl/pem.h>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsFiles.h"
#include "ClientNet/Session.h"
#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "ManageLibrary/Setup/StewardConnection.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/StewardApp.h"
#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/StewardTestSupport.h"

using namespace ServerManage;
using namespace StewardTest;

namespace
{
// The four arguments are the bytes of the ID from the highest down: Make(2, 1, 1, 2) is
// 0x02010102, the form ProbePrintsTheFarmState looks for in the probe's table.
constexpr std::uint32_t GameServer = ServerID::Make(2, 1, 1, 2);
constexpr std::uint32_t LoginServer = ServerID::Make(0, 1, 0, 0);

// One console: its own directory with the connection and bind files, its windows registered.
class CConsole
{
public:
    // `extra`: more [CONNECTION] lines (TLS).
    explicit CConsole(unsigned short port, const std::string& extra = std::string())
    {
        // `extra` is appended last, so its lines still belong to the [CONNECTION] section, the
        // only one in this file.
        ZirTest::WriteFile(m_dir.File("ZirSetupSteward.ini"), "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" +
                                                                  std::to_string(port) + "\r\n" + extra);
        // The bind file ties RunID 1 to GameServer and RunID 2 to LoginServer, the same RunIDs
        // StartWithRunInfos gives castellan. That is how a report about RunID 1 can later be
        // looked up under GameServer. The check is an EXPECT because a gtest ASSERT returns from
        // the function, which a constructor does not allow.
        CBindServerID binds(m_dir.File("ZirSetupBindServerID.ini").c_str());
        EXPECT_TRUE(binds.Bind(1, GameServer) && binds.Bind(2, LoginServer) && binds.Save());
        CStewardFiles files;
        files.m_connection = m_dir.File("ZirSetupSteward.ini");
        files.m_bind = m_dir.File("ZirSetupBindServerID.ini");
        files.m_serverGroup = m_dir.File("ZirSetupServerGroup.ini");
        // The app gets the recording poster in place of a real window system, so what it posts to
        // its windows can be read back by the tests.
        m_app = std::make_unique<CStewardApp>(m_poster, files);
        m_app->RegisterWindow(STEWARD_MAIN_VIEW, &m_view);
        m_app->RegisterWindow(STEWARD_ACCOUNT_DIALOG, &m_dialog);
        m_app->SetMainFrame(&m_frame);
    }

    // Network passes (as the 200 ms timer makes them, only faster) until pred holds.
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            m_app->HandleNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The poster keeps what it recorded until Clear, so a name posted earlier satisfies this at
    // once. Clear the poster before the action whose message is awaited, if the same name may have
    // been posted before.
    bool PumpUntilPosted(const std::string& nameOrReport, int timeoutMs = 5000)
    {
        return PumpUntil([&] { return m_poster.Has(nameOrReport); }, timeoutMs);
    }
    // Connects and logs in; true when the run infos (or, without any, the login) came through.
    bool LogIn(const char* id, const char* password, bool expectRunInfos = true)
    {
        if (!m_app->Connect() || !PumpUntilPosted("OPEN LOGIN DIALOG"))
            return false;
        if (m_app->SendLogin(id, password) != CStewardApp::ELoginResult::Sent)
            return false;
        return PumpUntilPosted(expectRunInfos ? "WM_ENABLE_SERVERINFO" : "SS:*/Authorize success");
    }

    CStewardApp& App() { return *m_app; }
    CRecordingPoster& Poster() { return m_poster; }
    std::string ConnectionFile() const { return m_dir.File("ZirSetupSteward.ini"); }

private:
    // The order of the members matters: they are destroyed from the last to the first, so the app
    // goes before the poster it was given, and the directory with its files goes last.
    ZirTest::TempDir m_dir;
    CRecordingPoster m_poster;
    std::unique_ptr<CStewardApp> m_app;
    int m_view = 0, m_dialog = 0, m_frame = 0;
};

class StewardCastellanTest : public testing::Test
{
protected:
    // The accounts are added but castellan is not started here, so each test can first add run
    // infos or choose start options. The order counts too: the account list is expected back as
    // master, then general.
    void SetUp() override
    {
        m_castellan.AddAccount("master", "pw-master", MASTER, "127.0.0.1", "Mary Master");
        m_castellan.AddAccount("general", "pw-general", GENERAL, "127.0.0.1", "Gene General");
    }
    // Castellan is given its machine and both run infos before it starts. The second has an empty
    // option string, so both forms take part in the transfer to the console.
    void StartWithRunInfos()
    {
        m_castellan.AddMachine("127.0.0.2");
        m_castellan.AddRunInfo(1, "127.0.0.2", "/opt/zir/bin/ZirGameServer", "-port 20001 -c 1 -z 2");
        m_castellan.AddRunInfo(2, "127.0.0.2", "/opt/zir/bin/ZIRLOGINSERVER", "");
        ASSERT_TRUE(m_castellan.StartServer());
    }

    CastellanTest::CInstallation m_castellan;
};

TEST_F(StewardCastellanTest, LoginBringsTheFarmStateInOrderAndCommandsReachTheAgent)
{
    StartWithRunInfos();
    CConsole console(m_castellan.ConsolePort());
    CStewardApp& app = console.App();
    ASSERT_TRUE(app.Connect());
    // Connect only begins the work. Without a call to HandleNetwork nothing can have been posted
    // yet, which is why the tests pump before they look for the login dialog.
    EXPECT_TRUE(console.Poster().Names().empty()) << "the connect completes in a later pass";
    ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG"));
    // A new session starts blank: the operator lists and the manager's name are redrawn empty.
    EXPECT_EQ(console.Poster().Names(),
              (std::vector<std::string>{"REFRESH_CONNECTING_USER_LIST", "REFRESH_MANAGER_NAME", "OPEN LOGIN DIALOG",
                                        "REPORT_MESSAGE:SS:*/Connect success : 127.0.0.1:" +
                                            std::to_string(m_castellan.ConsolePort())}));
    ClientNet::CSession* session = app.GetCurrentSession();
    ASSERT_NE(session, nullptr);

    // Connecting again while connected does nothing.
    console.Poster().Clear();
    // The return value is true here as well, so the proof that no second connection began is the
    // session count, the unchanged pointer and the empty poster.
    EXPECT_TRUE(app.Connect());
    app.HandleNetwork();
    EXPECT_EQ(app.GetSessionMgr().GetSessionCount(), 1u);
    EXPECT_EQ(app.GetCurrentSession(), session);
    EXPECT_TRUE(console.Poster().Names().empty());

    // Sent says only that the packet was handed over; whether castellan accepts the password is
    // known when its answer comes in during a later pass.
    ASSERT_EQ(app.SendLogin("master", "pw-master"), CStewardApp::ELoginResult::Sent);
    ASSERT_TRUE(console.PumpUntilPosted("WM_ENABLE_SERVERINFO"));
    // The state of the farm comes before the success report, and the run infos after it.
    // WM_ENABLE_SERVERINFO is last, so waiting for it means that the lists checked below are
    // complete.
    EXPECT_EQ(console.Poster().Names(),
              (std::vector<std::string>{"REFRESH_CONNECTING_USER_LIST", "REFRESH_MANAGER_NAME",
                                        "REFRESH_CONNECTING_USER_LIST", "REPORT_MESSAGE:SS:*/Authorize success",
                                        "REPORT_MESSAGE:Get RunID info success. you can start or close server.",
                                        "WM_ENABLE_SERVERINFO"}));
    EXPECT_STREQ(app.GetMyID(), "master");
    EXPECT_EQ(IDs(app.GetLoginList()), std::vector<std::string>{"master"});
    EXPECT_STREQ(app.GetLoginList().front().szFullName, "Mary Master");
    ASSERT_EQ(app.GetConsoleStore().GetRunInfos().size(), 2u);
    EXPECT_STREQ(app.GetConsoleStore().FindRunInfo(1)->szOption, "-port 20001 -c 1 -z 2");
    EXPECT_FALSE(app.IsManager()) << "nobody holds the rights yet";

    // A MASTER asking gets the rights at once.
    console.Poster().Clear();
    // The poster was cleared just before because the login already posted REFRESH_MANAGER_NAME;
    // otherwise the wait below would end before castellan had answered.
    ASSERT_TRUE(app.RequestManagerRights());
    ASSERT_TRUE(console.PumpUntilPosted("REFRESH_MANAGER_NAME"));
    EXPECT_TRUE(app.IsManager());

    // The account list, in one batch and the closing packet.
    app.ClearAccountList();
    // The request carries no user record, hence the null pointer and the zeros. The list was
    // emptied beforehand, so the two names found afterwards come from this answer.
    ASSERT_TRUE(SendUserPacket(*session, nullptr, 0, CMD_USER_LIST, 0));
    ASSERT_TRUE(console.PumpUntilPosted("REFRESH ADMIN LIST"));
    EXPECT_EQ(IDs(app.GetAccountList()), (std::vector<std::string>{"master", "general"}));

    // The agent's reports reach the console's state, and the console's command reaches the agent.
    auto agent = m_castellan.ConnectedAgent("127.0.0.2");
    std::vector<RunInfo> agentRunInfos;
    ASSERT_TRUE(agent->ReceiveRunInfos(agentRunInfos));
    ProcessStatus running{};
    running.dwRunID = 1;
    running.dwProcessFlags = ProcessStatus::RunningFlag;
    ASSERT_TRUE(agent->SendProcessStatus({running}));
    // The status is sent before the process info, so the test waits for the later of the two, the
    // 77 users of GameServer, and then expects the status to be there as well.
    ASSERT_TRUE(agent->SendProcessInfo(1, 4321, 1, {{GameServer, 77}}));
    ASSERT_TRUE(console.PumpUntil([&] { return app.GetUserStatistics().GetUserCount(GameServer) == 77; }));
    ASSERT_NE(app.GetConsoleStore().FindProcessStatus(GameServer), nullptr);
    EXPECT_EQ(app.GetConsoleStore().FindProcessStatus(GameServer)->dwProcessFlags, ProcessStatus::RunningFlag);

    const std::string text = "notify hello";
    // The length counts the closing zero: "notify hello" has 12 characters, so 13 bytes are sent,
    // and the agent must receive exactly those 13. The 1 is the RunID, checked in the relayed
    // packet.
    ASSERT_TRUE(SendManagePacket(*session, CMD_SERVER_COMMAND, 0, 0, 0, 1, static_cast<std::uint16_t>(text.size() + 1),
                                 0, text.c_str(), 0));
    // ReceiveCmd below waits in this same thread, so the console has to make its pass first;
    // nobody else would make one during the wait.
    app.HandleNetwork();
    ZirTest::WirePacket relayed;
    ASSERT_TRUE(agent->ReceiveCmd(CMD_SERVER_COMMAND, relayed, 5000));
    EXPECT_EQ(relayed.Manage().dwRunID, 1u);
    EXPECT_EQ(relayed.Data(), text + '\0');

    // Leaving: reported at once, closed at the next pass; castellan logs the operator out.
    console.Poster().Clear();
    app.Disconnect();
    char line[64];
    // Reports() shows the address as `*`, so the raw text of the first post is compared too, to
    // prove that the line names this very session.
    std::snprintf(line, sizeof(line), "SS:%p/Disconnect Session", static_cast<void*>(session));
    EXPECT_EQ(console.Poster().Reports(), std::vector<std::string>{"SS:*/Disconnect Session"});
    EXPECT_EQ(console.Poster().Posted()[0].text, line);
    // The current session is gone at once, while the session manager still holds the object until
    // the next pass; the count is therefore checked only after HandleNetwork.
    EXPECT_EQ(app.GetCurrentSession(), nullptr);
    app.HandleNetwork();
    EXPECT_EQ(app.GetSessionMgr().GetSessionCount(), 0u);
    EXPECT_EQ(console.Poster().Reports().size(), 1u) << "the close that follows is not reported twice";
    EXPECT_TRUE(m_castellan.WaitForLog("CStewardServerDispatch Disconnected"));
}

TEST_F(StewardCastellanTest, ServerCommandsAreReportedSentAndWatchedUntilTheAgentReportsTheChange)
{
    StartWithRunInfos();
    CConsole console(m_castellan.ConsolePort());
    CStewardApp& app = console.App();
    ASSERT_TRUE(console.LogIn("master", "pw-master"));
    ASSERT_TRUE(app.RequestManagerRights());
    ASSERT_TRUE(console.PumpUntil([&] { return app.IsManager(); }));
    auto agent = m_castellan.ConnectedAgent("127.0.0.2");
    std::vector<RunInfo> agentRunInfos;
    ASSERT_TRUE(agent->ReceiveRunInfos(agentRunInfos));
    // No bound can pass while the reported change travels (however slow a loaded machine is).
    app.GetCommandWatch().SetNoChangeBound(std::chrono::seconds(60));
    console.Poster().Clear();

    // A shutdown whose change the agent reports: sent, seen through, and nothing more to say.
    ASSERT_TRUE(app.SendServerCommand(CMD_QUIT_PROCESS, 1, "Game server (RunID 1)"));
    EXPECT_EQ(console.Poster().Reports(), std::vector<std::string>{"Notify : Sent : Server shutdown to Game server (RunID 1)"});
    ZirTest::WirePacket relayed;
    // The predicate does two jobs: PumpUntil makes the console's passes, and between them the
    // agent listens for 10 ms. Packets with another command are read and dropped until the
    // shutdown arrives.
    ASSERT_TRUE(console.PumpUntil([&] { return agent->Receive(relayed, 10) && relayed.Cmd() == CMD_QUIT_PROCESS; }));
    // A zeroed status has no RunningFlag, so setting the RunID alone reports the process as
    // stopped. That is the change the watch is waiting for, and its count drops to 0.
    ProcessStatus stopped{};
    stopped.dwRunID = 1;
    ASSERT_TRUE(agent->SendProcessStatus({stopped}));
    ASSERT_TRUE(console.PumpUntil([&] { return app.GetCommandWatch().GetCount() == 0; }));
    // A start the agent takes but whose change it never reports: said once the bound passed.
    app.GetCommandWatch().SetNoChangeBound(std::chrono::milliseconds(1000));
    ASSERT_TRUE(app.SendServerCommand(CMD_RUN_PROCESS, 2, "Login server (RunID 2)"));
    ASSERT_TRUE(console.PumpUntilPosted("Notify : No change reported by the agent 1 s after: Server start to Login "
                                        "server (RunID 2); check the machine and its agent",
                                        5000));
    // These further 300 ms of passes would let a repeated line show up; the full comparison below
    // then proves that it was said once.
    console.PumpUntil([] { return false; }, 300);
    EXPECT_EQ(console.Poster().Reports(),
              (std::vector<std::string>{"Notify : Sent : Server shutdown to Game server (RunID 1)",
                                        "Notify : Sent : Server start to Login server (RunID 2)",
                                        "Notify : No change reported by the agent 1 s after: Server start to Login "
                                        "server (RunID 2); check the machine and its agent"}));

    // With the machine's agent gone the command goes nowhere: castellan's code 1 and what it
    // means, and no later line about a change that cannot come.
    agent->Close();
    // Castellan has to notice the closed connection first. A command sent before that could still
    // be relayed to the old agent instead of being answered with the error.
    ASSERT_TRUE(console.PumpUntil([&] { return m_castellan.Logs().find("CCastellanDispatch Disconnected") != std::string::npos; }));
    console.Poster().Clear();
    ASSERT_TRUE(app.SendServerCommand(CMD_KILL_PROCESS, 1, "Game server (RunID 1)"));
    // The meaning of the code is taken from DescribeAnswer, so this test checks how the line is
    // put together and does not depend on the wording of the answer.
    const std::string refused = "Err : Process terminate to Game server (RunID 1) not carried out - " +
                                DescribeAnswer(CMD_KILL_PROCESS, ERROR_NO_AGENT);
    ASSERT_TRUE(console.PumpUntilPosted(refused));
    // The refused command is watched no more: nothing is left that a later line could be about.
    EXPECT_EQ(app.GetCommandWatch().GetCount(), 0u);
    console.PumpUntil([] { return false; }, 300);
    EXPECT_EQ(console.Poster().Reports(),
              (std::vector<std::string>{"Notify : Sent : Process terminate to Game server (RunID 1)", refused}));
    EXPECT_EQ(app.GetCommandWatch().GetCount(), 0u);
}

// After repeated failures castellan holds its answers back; the console says how long, and that
// the operator should wait that long, beside what the code means.
TEST_F(StewardCastellanTest, AHeldBackRefusalSaysHowLongToWait)
{
    ASSERT_TRUE(m_castellan.StartServer());
    CConsole console(m_castellan.ConsolePort());
    CStewardApp& app = console.App();
    ASSERT_TRUE(app.Connect());
    ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG"));
    // Two failures are answered at once, then the waits grow (0.5 s, 1 s, ...).
    for (int attempt = 1; attempt <= 5; ++attempt)
    {
        SCOPED_TRACE(attempt);
        console.Poster().Clear();
        ASSERT_EQ(app.SendLogin("master", "wrong"), CStewardApp::ELoginResult::Sent);
        // Each refusal opens the dialog again, so the poster is cleared in every round. The limit
        // is raised to 10 s because the held answers take up part of the wait.
        ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG", 10000));
        EXPECT_EQ(app.GetLoginRefusal().m_code, ServerManage::ERROR_WRONG_PASSWORD);
    }
    const CStewardApp::CLoginRefusal& last = app.GetLoginRefusal();
    EXPECT_GE(last.m_heldSeconds, 1);
    // The expected text is built from the measured seconds rather than a fixed number, since the
    // time an answer takes varies with the load of the machine.
    EXPECT_EQ(last.m_text, "wrong password; type the password again; " +
                               ServerManage::SlowLoginText(last.m_heldSeconds));
}

TEST_F(StewardCastellanTest, RefusedLoginOpensTheLoginDialogAgainOnTheSameConnection)
{
    ASSERT_TRUE(m_castellan.StartServer());
    CConsole console(m_castellan.ConsolePort());
    CStewardApp& app = console.App();
    ASSERT_TRUE(app.Connect());
    ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG"));
    ClientNet::CSession* session = app.GetCurrentSession();

    console.Poster().Clear();
    ASSERT_EQ(app.SendLogin("master", "wrong"), CStewardApp::ELoginResult::Sent);
    ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG"));
    // No refresh is posted on a refusal, and the reason is reported before the dialog opens again.
    EXPECT_EQ(console.Poster().Names(),
              (std::vector<std::string>{"REPORT_MESSAGE:SS:*/Authorize failed : ErrorCode : 4 (wrong password; type the password again)", "OPEN LOGIN DIALOG"}));
    EXPECT_STREQ(app.GetMyID(), "");

    // An empty run-info table sends no transfer at all: the login's answer is the last packet.
    console.Poster().Clear();
    ASSERT_EQ(app.SendLogin("master", "pw-master"), CStewardApp::ELoginResult::Sent);
    ASSERT_TRUE(console.PumpUntilPosted("SS:*/Authorize success"));
    // The same pointer as before the refused attempt: the second login went over the connection
    // that was already there, without a new Connect.
    EXPECT_EQ(app.GetCurrentSession(), session);
    EXPECT_STREQ(app.GetMyID(), "master");
}

TEST_F(StewardCastellanTest, ManagerRightsPassBetweenTwoConsoles)
{
    ASSERT_TRUE(m_castellan.StartServer());
    // Each console has its own directory, poster and app, and each makes progress only when it is
    // pumped itself. The test therefore has to choose which side gets its passes.
    CConsole master(m_castellan.ConsolePort());
    CConsole general(m_castellan.ConsolePort());
    ASSERT_TRUE(master.LogIn("master", "pw-master", false));
    ASSERT_TRUE(master.App().RequestManagerRights());
    ASSERT_TRUE(master.PumpUntil([&] { return master.App().IsManager(); }));
    ASSERT_TRUE(general.LogIn("general", "pw-general", false));
    // The master's console learns of the second operator from castellan, without asking, so it is
    // the master that is pumped here.
    ASSERT_TRUE(master.PumpUntil([&] { return master.App().GetLoginList().size() == 2; }));
    EXPECT_FALSE(general.App().IsManager());

    // The GENERAL asks; the manager's console is asked to answer.
    ASSERT_TRUE(general.App().RequestManagerRights());
    // Only the master is pumped next, so the general's request must leave in this pass.
    general.App().HandleNetwork();
    ASSERT_TRUE(master.PumpUntilPosted("MANAGER_RIGHTS_TRANSPER"));
    // This is a reference into the poster's list and not a copy; it is used for the answer below,
    // before that list is cleared.
    const CPosted& request = master.Poster().Posted().back();
    ASSERT_TRUE(request.hasRecord);
    EXPECT_STREQ(request.record.szID, "general");
    EXPECT_STREQ(request.record.szFullName, "Gene General");
    EXPECT_EQ(std::uint16_t{request.record.usPromoteState}, PROMOTE_REQUEST);

    // Refused first, then granted.
    ASSERT_TRUE(master.App().AnswerManagerRightsRequest(request.record, false));
    master.App().HandleNetwork();
    ASSERT_TRUE(general.PumpUntilPosted("SS:*/Cmd:0x15/Err:12/Request Promote failed (the current manager refused to hand over the rights; "
                                        "ask the manager)"));
    EXPECT_FALSE(general.App().IsManager());

    ASSERT_TRUE(general.App().RequestManagerRights());
    general.App().HandleNetwork();
    // Clearing here loses nothing: the master's console makes no pass between the general's second
    // request and this line, so the new request cannot have been posted yet. Without it the first
    // request would satisfy the wait.
    master.Poster().Clear();
    ASSERT_TRUE(master.PumpUntilPosted("MANAGER_RIGHTS_TRANSPER"));
    ASSERT_TRUE(master.App().AnswerManagerRightsRequest(master.Poster().Posted().back().record, true));
    master.App().HandleNetwork();
    ASSERT_TRUE(general.PumpUntilPosted("Success to get manager rights!"));
    EXPECT_TRUE(general.App().IsManager());
    // The former manager learns of the change over its own connection and needs its own passes,
    // even though the general's console already has the rights.
    ASSERT_TRUE(master.PumpUntil([&] { return !master.App().IsManager(); }));
    EXPECT_STREQ(master.App().GetConsoleStore().GetManager().szID, "general");
}

TEST_F(StewardCastellanTest, CastellanKilledMidSessionTearsTheSessionDown)
{
    ASSERT_TRUE(m_castellan.StartServer());
    CConsole console(m_castellan.ConsolePort());
    ASSERT_TRUE(console.LogIn("master", "pw-master", false));
    // Kept as a bare address, because the session is gone by the time it is printed and must not
    // be used as an object any more.
    void* session = console.App().GetCurrentSession();
    console.Poster().Clear();

    // SIGKILL cannot be caught, so castellan gets no chance to say goodbye; the console has to
    // find out from the broken connection.
    m_castellan.Process().Stop(SIGKILL, 5000);
    ASSERT_TRUE(console.PumpUntil([&] { return console.App().GetCurrentSession() == nullptr; }));
    char expected[64];
    std::snprintf(expected, sizeof(expected), "SS:%p/Disconnect Session", session);
    // The session's farm is forgotten with it, and the windows are told to redraw.
    EXPECT_EQ(console.Poster().Names(),
              (std::vector<std::string>{"REPORT_MESSAGE:SS:*/Disconnect Session", "REFRESH_CONNECTING_USER_LIST",
                                        "REFRESH_MANAGER_NAME"}));
    EXPECT_EQ(console.Poster().Posted()[0].text, expected);
    EXPECT_EQ(console.App().GetSessionMgr().GetSessionCount(), 0u);
    EXPECT_STREQ(console.App().GetMyID(), "");
    EXPECT_TRUE(console.App().GetLoginList().empty());
    // Without a session the login is turned down on the spot, with its own result, and no answer
    // has to be awaited.
    EXPECT_EQ(console.App().SendLogin("master", "pw-master"), CStewardApp::ELoginResult::NotConnected);
}

TEST(StewardConnect, RefusedConnectIsReportedAndTornDown)
{
    // The port is reserved but nobody accepts connections on it, so the system refuses the
    // connect. No castellan is needed, which is why this test uses no fixture.
    ZirTest::CReservedPort refused;
    CConsole console(refused.Port());
    // Connect still returns true: the refusal is known only in a later pass, where it is reported
    // together with the teardown.
    ASSERT_TRUE(console.App().Connect());
    ASSERT_TRUE(console.PumpUntilPosted("SS:*/Disconnect Session"));
    EXPECT_EQ(console.Poster().Names(),
              (std::vector<std::string>{"REPORT_MESSAGE:SS:*/Connect failed : Error - " + std::to_string(ECONNREFUSED),
                                        "REPORT_MESSAGE:SS:*/Disconnect Session"}));
    EXPECT_EQ(console.App().GetSessionMgr().GetSessionCount(), 0u);
    EXPECT_EQ(console.App().GetCurrentSession(), nullptr);
}
} // namespace

namespace
{
TEST_F(StewardCastellanTest, SecondConnectWhilePendingReplacesTheFirstSession)
{
    ASSERT_TRUE(m_castellan.StartServer());
    CConsole console(m_castellan.ConsolePort());
    CStewardApp& app = console.App();
    ASSERT_TRUE(app.Connect());
    ASSERT_TRUE(app.Connect()) << "a pending connect is not a connected session";
    // Both sessions are counted for now; the one that was replaced leaves the manager in the
    // passes that follow.
    EXPECT_EQ(app.GetSessionMgr().GetSessionCount(), 2u);
    ASSERT_TRUE(console.PumpUntil([&] { return console.Poster().Has("SS:*/Disconnect Session"); }));
    console.App().HandleNetwork();
    EXPECT_EQ(app.GetSessionMgr().GetSessionCount(), 1u);
    ASSERT_NE(app.GetCurrentSession(), nullptr);
    char current[64];
    std::snprintf(current, sizeof(current), "SS:%p/Disconnect Session", static_cast<void*>(app.GetCurrentSession()));
    // Going through all posts shows that no disconnect line carries the address of the session in
    // use. The login after it proves that this session really works.
    for (const CPosted& p : console.Poster().Posted())
        EXPECT_NE(p.text, current) << "the earlier session is the one closed";
    ASSERT_EQ(app.SendLogin("master", "pw-master"), CStewardApp::ELoginResult::Sent);
    EXPECT_TRUE(console.PumpUntilPosted("SS:*/Authorize success"));
}

TEST_F(StewardCastellanTest, ProbePrintsTheFarmState)
{
    StartWithRunInfos();
    ZirTest::TempDir dir;
    CBindServerID binds(dir.File("ZirSetupBindServerID.ini").c_str());
    // Only RunID 1 is bound, so the table must show 0x02010102 for it and "unbound" for RunID 2.
    ASSERT_TRUE(binds.Bind(1, GameServer) && binds.Save());
    ZirTest::CServerProcess probe;
    // The host and port are given as arguments, so this directory needs no connection file. The
    // password is written to the probe's input and does not appear among the arguments.
    ASSERT_TRUE(probe.Start(std::string(ZIR_BINARY_DIR) + "/bin/steward_probe",
                            {"--host", "127.0.0.1", "--port", std::to_string(m_castellan.ConsolePort()), "--id",
                             "master", "--promote", "--accounts", "--seconds", "1"},
                            dir.Path()));
    ASSERT_TRUE(probe.WriteLine("pw-master"));
    ASSERT_TRUE(probe.WaitExit(15000)) << probe.Output();
    EXPECT_EQ(probe.ExitCode(), 0) << probe.Output();
    const std::string out = probe.Output();
    // Each piece is searched for on its own, so neither their order nor the text between them is
    // checked.
    for (const char* line : {"logged in as: master", "manager: master", "run infos: INVALID",
                             "  1      0x02010102 Machine", "  2      -          Machine         unbound",
                             "accounts (2):", "cpu%  rss MiB"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("pw-master"), std::string::npos) << "the password is never printed";
    EXPECT_EQ(out.find("ClientNet::"), std::string::npos) << "a connect that worked prints no diagnostic line";

    ZirTest::CServerProcess refused;
    ASSERT_TRUE(refused.Start(std::string(ZIR_BINARY_DIR) + "/bin/steward_probe",
                              {"--host", "127.0.0.1", "--port", std::to_string(m_castellan.ConsolePort()), "--id",
                               "master"},
                              dir.Path()));
    ASSERT_TRUE(refused.WriteLine("wrong"));
    ASSERT_TRUE(refused.WaitExit(15000));
    EXPECT_EQ(refused.ExitCode(), 1);
    EXPECT_NE(refused.Output().find(
                  "steward_probe: castellan refused the login as 'master': error 4: wrong password; type the password again"), std::string::npos) << refused.Output();

    // Run where the connection file is not: the file is named, not a connect error.
    ZirTest::TempDir empty;
    ZirTest::CServerProcess lost;
    // Without --host and --port the probe looks for the connection file in its working directory,
    // which is empty here. The result of writing the password is ignored, because the probe may
    // have ended before reading it.
    ASSERT_TRUE(lost.Start(std::string(ZIR_BINARY_DIR) + "/bin/steward_probe", {"--id", "master"}, empty.Path()));
    (void)lost.WriteLine("pw-master");
    ASSERT_TRUE(lost.WaitExit(15000));
    EXPECT_EQ(lost.ExitCode(), 1);
    // The path is made canonical because the message names the resolved directory, and a temporary
    // directory may be reached through a symbolic link.
    EXPECT_NE(lost.Output().find("steward_probe: ./ZirSetupSteward.ini (castellan's address) is not in " +
                                 std::filesystem::canonical(empty.Path()).string()),
              std::string::npos)
        << lost.Output();
}

// castellan with TLS required and the farm CA's certificate.
class StewardTlsTest : public StewardCastellanTest
{
protected:
    void SetUp() override
    {
        // The base class adds the accounts and has to run before StartServer below.
        StewardCastellanTest::SetUp();
        bool created = false;
        std::string error;
        ASSERT_TRUE(m_ca.Init({"127.0.0.1"}, created, error)) << error;
        // Another certificate of the farm: what a console pinned before castellan's was replaced.
        ASSERT_TRUE(m_ca.IssueAgent("127.0.0.2", error)) << error;
        ASSERT_TRUE(m_castellan.StartServer({"--tls-cert", m_ca.PathOf("castellan.pem"), "--tls-key",
                                             m_ca.PathOf("castellan.key"), "--require-tls"}));
    }
    // Computes the fingerprint from the file itself, so the tests can compare it with what the
    // console or the probe reports. The certificate is owned here and freed after use; X509_free
    // accepts null.
    std::string FingerprintOf(const std::string& file)
    {
        FILE* in = std::fopen(m_ca.PathOf(file).c_str(), "r");
        X509* cert = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in)
            std::fclose(in);
        const std::string fingerprint = TlsFiles::Fingerprint(cert);
        X509_free(cert);
        return fingerprint;
    }

    // The base class, and with it m_castellan, is built before this member, so its directory can
    // be used in the initializer.
    CFarmCertificates m_ca{(m_castellan.Dir() / "tls").string()};
};

TEST_F(StewardTlsTest, ProbeLogsInVerifiedByCAOrPinAndRefusesAnUnknownOrChangedCertificate)
{
    const std::string pin = FingerprintOf("castellan.pem");
    std::string upperPin = pin;
    // The first seven characters are kept as they are and the rest is put in upper case, to show
    // that a pin is accepted whatever the case of its digits. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    for (std::size_t i = 7; i < upperPin.size(); ++i)
        upperPin[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperPin[i])));
    // `lines` is added to the connection file, and `expected` must occur somewhere in the output.
    // The changed-certificate case pins the agent's certificate, so the warning has to name
    // castellan's own. The last case has no TLS line, speaks plainly, and is cut off by
    // --require-tls.
    struct Case
    {
        const char* what;
        std::string lines;
        int exitCode;
        std::string expected;
    } cases[] = {
        {"CA-verified", "TLS=1\r\nCAFile=" + m_ca.PathOf("farm-ca.pem") + "\r\n", 0, "logged in as: master"},
        {"pinned, in upper case", "TLS=1\r\nCastellanFingerprint=" + upperPin + "\r\n", 0, "logged in as: master"},
        {"first contact", "TLS=1\r\n", 1,
         "steward_probe: castellan's certificate " + pin + " is not trusted yet; compare it with castellan's"},
        {"changed certificate", "TLS=1\r\nCastellanFingerprint=" + FingerprintOf("agent-127.0.0.2.pem") + "\r\n", 1,
         "WARNING: castellan's certificate has CHANGED, connection refused: the server's certificate is not the "
         "pinned one: it is " + pin},
        {"plain wire where TLS is required", "", 1, "steward_probe: castellan closed the connection"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ZirTest::TempDir dir;
        ZirTest::WriteFile(dir.File("ZirSetupSteward.ini"), "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" +
                                                                std::to_string(m_castellan.ConsolePort()) + "\r\n" +
                                                                c.lines);
        ZirTest::CServerProcess probe;
        // The login is what is checked here: no farm state is collected after it.
        ASSERT_TRUE(probe.Start(std::string(ZIR_BINARY_DIR) + "/bin/steward_probe", {"--id", "master", "--seconds", "0"},
                                dir.Path()));
        ASSERT_TRUE(probe.WriteLine("pw-master"));
        ASSERT_TRUE(probe.WaitExit(20000)) << probe.Output();
        EXPECT_EQ(probe.ExitCode(), c.exitCode) << probe.Output();
        EXPECT_NE(probe.Output().find(c.expected), std::string::npos) << probe.Output();
    }
}

TEST_F(StewardTlsTest, FirstContactAsksBeforeSendingAndTheTrustedPinIsSavedAndUsed)
{
    // TLS is on, but neither a CA file nor a pin is given, so the console has nothing to check the
    // certificate against and must ask the operator.
    CConsole console(m_castellan.ConsolePort(), "TLS=1\r\n");
    ASSERT_TRUE(console.App().Connect());
    ASSERT_TRUE(console.PumpUntilPosted("TRUST CERTIFICATE"));
    EXPECT_FALSE(console.Poster().Has("OPEN LOGIN DIALOG")) << "nothing goes to an unknown castellan";
    const std::string fingerprint = console.App().GetUntrustedFingerprint();
    EXPECT_EQ(fingerprint, FingerprintOf("castellan.pem"));

    ASSERT_TRUE(console.App().TrustCertificate(fingerprint));
    // Read back from the file and not from the app, to prove that the pin was really saved.
    EXPECT_EQ(ReadStewardConnection(console.ConnectionFile().c_str()).m_fingerprint, fingerprint);
    // Connect is not called again here: trusting the certificate is enough for the console to
    // reach the login dialog.
    ASSERT_TRUE(console.PumpUntilPosted("OPEN LOGIN DIALOG"));
    ASSERT_EQ(console.App().SendLogin("master", "pw-master"), CStewardApp::ELoginResult::Sent);
    EXPECT_TRUE(console.PumpUntilPosted("SS:*/Authorize success"));
}
} // namespace
