// The console's packet handlers, report lines and window registry, fed with packets as the
// network delivers them (no socket: the handlers never touch one).

#include "Steward/Core/StewardApp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "ClientNet/TCPSession.h"
#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/Core/ConsoleEventHandler.h"
#include "TestSupport/StewardTestSupport.h"
#include "TestSupport/TempDir.h"

using namespace ServerManage;
using namespace StewardTest;

namespace
{
// The paths are only put together here and no file is created. Keeping all three inside the test's
// own directory keeps the console off its defaults, which lie in the current directory.
CStewardFiles FilesIn(const ZirTest::TempDir& dir)
{
    CStewardFiles files;
    files.m_connection = dir.File("ZirSetupSteward.ini");
    files.m_serverGroup = dir.File("ZirSetupServerGroup.ini");
    files.m_bind = dir.File("ZirSetupBindServerID.ini");
    return files;
}

// Game server of zone 2, channel 1, group 3; login server of group 3.
constexpr std::uint32_t GameServer = ServerID::Make(2, 3, 1, 2);
// The second argument of Make is the group. Both servers are in group 3, but only the game server
// is given user counts in these tests.
constexpr std::uint32_t LoginServer = ServerID::Make(0, 3, 0, 0);

// Gives each test a console with two bound RunIDs (10 is the game server, 11 the login server) and
// three registered window identities. Packets go straight into ProcessPacket and every posted
// message lands in the recording poster, so a test feeds bytes and then reads the messages and the
// console's state.
class StewardAppTest : public testing::Test
{
protected:
    StewardAppTest()
    {
        // m_app already exists when this body runs, but it loads the bind table at its first use,
        // so a file written here is still in time. Using the table earlier, for instance from a
        // member initializer, would load it before these bindings are saved.
        CBindServerID binds(m_dir.File("ZirSetupBindServerID.ini").c_str());
        EXPECT_TRUE(binds.Bind(10, GameServer));
        EXPECT_TRUE(binds.Bind(11, LoginServer));
        EXPECT_TRUE(binds.Save());
        m_app.RegisterWindow(STEWARD_MAIN_VIEW, &m_view);
        m_app.RegisterWindow(STEWARD_ACCOUNT_DIALOG, &m_dialog);
        m_app.SetMainFrame(&m_frame);
    }

    // Every packet fed this way must also return 0, the bad ones included, because a non-zero
    // result would break the rule that a packet never closes the session.
    void Feed(const std::string& packet) { EXPECT_EQ(m_app.ProcessPacket(m_session, packet.data()), 0); }
    // Confirms a login with an error-free CMD_AUTH_USER answer. It leaves the "Authorize success"
    // line in the poster, so a test that compares the full message list clears the poster
    // afterwards. A failed ASSERT here leaves only this helper, and the calling test goes on.
    void LogInAs(const char* id)
    {
        Feed(UserBytes(CMD_AUTH_USER, {User(id, MASTER)}));
        ASSERT_STREQ(m_app.GetMyID(), id);
    }
    // Plays a complete run-info transfer: the start packet empties the map, the records packet
    // fills it, and the finish packet triggers the check of the whole list. Records fed without
    // the finish packet are stored but not checked.
    void SendRunInfos(const std::vector<RunInfo>& infos)
    {
        Feed(ManageBytes(CMD_RUN_INFO, 0, "", RUN_INFO_START));
        Feed(ManageBytes(CMD_RUN_INFO, 0, DataOf(infos), RUN_INFO_RECORDS));
        Feed(ManageBytes(CMD_RUN_INFO, 0, "", RUN_INFO_FINISH));
    }

    // The order of these members matters. m_app takes its paths from m_dir and keeps a reference
    // to m_poster, and m_session is built on m_app's session manager. Destruction runs in reverse,
    // so the poster outlives the console as CStewardApp requires.
    ZirTest::TempDir m_dir;
    CRecordingPoster m_poster;
    CStewardApp m_app{m_poster, FilesIn(m_dir)};
    ClientNet::CTCPSession m_session{m_app.GetSessionMgr(), new CConsoleEventHandler(m_app)};
    // Only the addresses are used. Three separate variables give three different windows, so a
    // test can tell which one a message was posted to.
    int m_view = 0, m_dialog = 0, m_frame = 0; // stand-ins for the windows' identities
};

// Runs each malformed or error-carrying packet through the console and expects exactly one warning
// to the main view, then checks that the lists, the manager and the run-info flag are as they were
// at the start.
TEST_F(StewardAppTest, PacketsFailingTheirChecksAreReportedAndChangeNothing)
{
    // An empty user packet is 13 bytes and each record adds 72, so these two records make 13 + 2 *
    // 72 = 157. Cut to 85 bytes, the packet has room for one record while its count byte still
    // says two.
    const std::vector<UserInfo> two = {User("a"), User("b")};
    // The report is the full expected text, with "SS:*" where the console prints the session's
    // address, which differs from run to run.
    struct Case
    {
        const char* name;
        std::string packet;
        std::string report;
    } cases[] = {
        {"manage packet below 32", WithLength(ManageBytes(CMD_PROCESS_STATUS, 0, ""), 31),
         "SS:*/Cmd:0x4/Invalid packet size : 31"},
        {"run info below 32", WithLength(ManageBytes(CMD_RUN_INFO, 0, ""), 20), "SS:*/Cmd:0x0/Invalid packet size : 20"},
        {"user packet of 12", WithLength(UserBytes(CMD_USER_LOGIN, {}), 12), "SS:*/Cmd:0x21/Invalid packet size : 12"},
        {"data length beyond the packet", WithLength(ManageBytes(CMD_PROCESS_INFO, 0, std::string(40, '\0')), 60),
         "SS:*/Cmd:0x5/Invalid packet size : 60"},
        {"two records where one is expected", UserBytes(CMD_ADD_USER, two), "SS:*/Cmd:0x11/Invalid packet size : 157"},
        {"count byte beyond the records", WithLength(UserBytes(CMD_USER_LIST, two), 85),
         "SS:*/Cmd:0x20/Invalid packet size : 85"},
        {"empty manager info", UserBytes(CMD_MANAGER_INFO, {}), "SS:*/Cmd:0x16/Invalid packet size : 13"},
        {"run info error", ManageBytes(CMD_RUN_INFO, 0, "", RUN_INFO_START, 1), "SS:*/Cmd:0x0/Err:1/Get RunID info failed"},
        {"process status error", ManageBytes(CMD_PROCESS_STATUS, 0, "", 0, 2),
         "SS:*/Cmd:0x4/Err:2/Get ProcessStatus packet failed"},
        {"process info error", ManageBytes(CMD_PROCESS_INFO, 0, "", 0, 2),
         "SS:*/Cmd:0x5/Err:2/Get ProcessStatus packet failed"},
        {"add error", UserBytes(CMD_ADD_USER, {User("a")}, 7), "SS:*/Cmd:0x11/Err:7/Adduser failed (the account could not be added; the ID may exist already; "
         "castellan's log says why)"},
        {"delete error", UserBytes(CMD_DEL_USER, {User("a")}, 8), "SS:*/Cmd:0x12/Err:8/Delete user failed (the account could not be deleted; it may be gone already; "
         "castellan's log says why)"},
        {"modify error", UserBytes(CMD_MOD_USER, {User("a")}, 9), "SS:*/Cmd:0x13/Err:9/Modify user error (the account could not be changed; it may be gone; castellan's "
         "log says why)"},
        {"reaction error", UserBytes(CMD_USER_REACTION, {User("a", 1, 1)}, 1),
         "SS:*/Cmd:0x14/Err:1/Request UserReaction failed (castellan could not read the request; use a console of "
         "the same build as castellan)"},
        {"promote error without a record", UserBytes(CMD_REQUEST_PROMOTE, {}, 11),
         "SS:*/Cmd:0x15/Err:11/Request Promote failed (the current manager's console could not be asked; try "
         "again in a moment)"},
        {"manager info error", UserBytes(CMD_MANAGER_INFO, {User("a")}, 1), "SS:*/Cmd:0x16/Err:1/Get ManagerInfo failed"},
        {"user list error", UserBytes(CMD_USER_LIST, {}, 13), "SS:*/Cmd:0x20/Err:13/Get Userlist failed (castellan could not send the account list; try again; "
         "castellan's log says why)"},
        {"login error", UserBytes(CMD_USER_LOGIN, {User("a")}, 1), "SS:*/Cmd:0x21/Err:1/Get userlogin packet failed"},
        {"logout error", UserBytes(CMD_USER_LOGOUT, {User("a")}, 1), "SS:*/Cmd:0x22/Err:1/Get userlogout packet failed"},
    };
    for (const Case& c : cases)
    {
        // Clearing before each case makes the one-element comparison below prove that this packet
        // alone caused one message and no refresh beside it.
        m_poster.Clear();
        Feed(c.packet);
        EXPECT_EQ(m_poster.Names(), std::vector<std::string>{"REPORT_MESSAGE:" + c.report}) << c.name;
        EXPECT_EQ(m_poster.Posted()[0].kind, REPORT_WARNING) << c.name;
        EXPECT_EQ(m_poster.Posted()[0].window, &m_view) << c.name;
    }
    // Several of the error packets above carry a record for "a". The empty lists show that a
    // record in a refused answer is not taken over.
    EXPECT_TRUE(m_app.GetAccountList().empty());
    EXPECT_TRUE(m_app.GetLoginList().empty());
    EXPECT_EQ(m_app.GetConsoleStore().GetManager().szID[0], '\0');
    // An error in a run-info packet is only reported. The flag falls when the check of a received
    // list fails, which is a different case.
    EXPECT_TRUE(m_app.GetRunInfoFlag());

    m_poster.Clear();
    Feed(UserBytes(99, {User("a")}));
    Feed(ManageBytes(CMD_RUN_PROCESS, 1, "")); // an answer 0 to a relayed command: nothing to say
    EXPECT_TRUE(m_poster.Names().empty()) << "commands without a handler are ignored";
    // A refused relayed command, even one this console does not know it sent, says what the code
    // means.
    Feed(ManageBytes(CMD_RUN_PROCESS, 1, "", 0, ERROR_NO_AGENT));
    ASSERT_EQ(m_poster.Reports().size(), 1u);
    EXPECT_EQ(m_poster.Reports()[0], "Err : Server start not carried out - " +
                                         DescribeAnswer(CMD_RUN_PROCESS, ERROR_NO_AGENT));
}

// Covers both outcomes of a login answer and where each goes: the report line to the main view,
// the request to open the login dialog to the main frame.
TEST_F(StewardAppTest, RefusedLoginReopensTheLoginDialogAndASuccessfulOneSetsMyID)
{
    Feed(UserBytes(CMD_AUTH_USER, {User("alice")}, ERROR_WRONG_PASSWORD));
    EXPECT_EQ(m_poster.Names(),
              (std::vector<std::string>{"REPORT_MESSAGE:SS:*/Authorize failed : ErrorCode : 4 (wrong password; type the password again)", "OPEN LOGIN DIALOG"}));
    EXPECT_EQ(m_poster.Posted()[1].window, &m_frame);
    // The refused answer carried alice's record too, yet my ID stays empty, so IsLoggedIn cannot
    // become true through a refusal.
    EXPECT_STREQ(m_app.GetMyID(), "");

    m_poster.Clear();
    Feed(UserBytes(CMD_AUTH_USER, {User("alice", MASTER)}));
    EXPECT_EQ(m_poster.Names(), std::vector<std::string>{"REPORT_MESSAGE:SS:*/Authorize success"});
    EXPECT_EQ(m_poster.Posted()[0].kind, REPORT_INFO);
    EXPECT_STREQ(m_app.GetMyID(), "alice");
    EXPECT_FALSE(m_app.IsManager()) << "the manager is still unknown";

    // Without a main frame the login dialog is not asked for.
    m_app.SetMainFrame(nullptr);
    m_poster.Clear();
    Feed(UserBytes(CMD_AUTH_USER, {User("bob")}, ERROR_NO_ACCOUNT));
    EXPECT_EQ(m_poster.Names(), std::vector<std::string>{"REPORT_MESSAGE:SS:*/Authorize failed : ErrorCode : 3 (unknown ID; check the ID (registrar account list "
                                                 "shows the accounts))"});
}

// Follows the two operator lists, which keep different rules: account batches are appended
// unchecked, while logged-in operators are kept unique by ID.
TEST_F(StewardAppTest, AccountAndLoggedInLists)
{
    // The account list comes in batches, appended as they are (no duplicate test); only the
    // closing empty packet refreshes the account dialog.
    Feed(UserBytes(CMD_USER_LIST, {User("a"), User("b"), User("c")}));
    Feed(UserBytes(CMD_USER_LIST, {User("c"), User("d")}));
    EXPECT_TRUE(m_poster.Names().empty());
    Feed(UserBytes(CMD_USER_LIST, {}));
    EXPECT_EQ(m_poster.Names(), std::vector<std::string>{"REFRESH ADMIN LIST"});
    EXPECT_EQ(m_poster.Posted()[0].window, &m_dialog);
    // "c" arrived at the end of one batch and at the start of the next, and both copies stay. That
    // is why the account dialog has to empty the list before it asks for it again.
    EXPECT_EQ(IDs(m_app.GetAccountList()), (std::vector<std::string>{"a", "b", "c", "c", "d"}));

    // Confirmed changes: add only an ID not there yet, delete and modify by ID.
    m_app.ClearAccountList();
    Feed(UserBytes(CMD_USER_LIST, {User("a"), User("b")}));
    m_poster.Clear();
    Feed(UserBytes(CMD_ADD_USER, {User("b")}));
    EXPECT_TRUE(m_poster.Names().empty()) << "an ID already listed is not added again";
    Feed(UserBytes(CMD_ADD_USER, {User("e")}));
    Feed(UserBytes(CMD_DEL_USER, {User("zz")}));
    Feed(UserBytes(CMD_DEL_USER, {User("a")}));
    Feed(UserBytes(CMD_MOD_USER, {User("b", GENERAL, 0, "New Name")}));
    EXPECT_EQ(m_poster.Names().size(), 3u) << "add, delete and modify refresh; deleting an unknown ID does not";
    // Starting from a, b, the new account e goes in ahead of b, and deleting a leaves e, b. The
    // modified b keeps its place at the end, where the next check looks for its new name.
    EXPECT_EQ(IDs(m_app.GetAccountList()), (std::vector<std::string>{"e", "b"}));
    EXPECT_STREQ(m_app.GetAccountList().back().szFullName, "New Name");

    // Logged-in operators: a record already listed stays once; an unknown logout still refreshes.
    m_poster.Clear();
    Feed(UserBytes(CMD_USER_LOGIN, {User("a")}));
    Feed(UserBytes(CMD_USER_LOGIN, {User("a"), User("b"), User("c")}));
    EXPECT_EQ(IDs(m_app.GetLoginList()), (std::vector<std::string>{"a", "b", "c"}));
    Feed(UserBytes(CMD_USER_LOGOUT, {User("nobody")}));
    EXPECT_EQ(IDs(m_app.GetLoginList()), (std::vector<std::string>{"a", "b", "c"}));
    Feed(UserBytes(CMD_USER_LOGOUT, {User("b")}));
    EXPECT_EQ(IDs(m_app.GetLoginList()), (std::vector<std::string>{"a", "c"}));
    // Four packets give four refreshes: the login of a, the batch of three, the logout of the
    // unknown ID and the logout of b. A batch causes one refresh, not one for each record.
    EXPECT_EQ(m_poster.Names(), std::vector<std::string>(4, "REFRESH_CONNECTING_USER_LIST"));

    // With the dialog closed the list still follows the confirmations, silently.
    m_app.UnregisterWindow(STEWARD_ACCOUNT_DIALOG);
    m_poster.Clear();
    Feed(UserBytes(CMD_ADD_USER, {User("f")}));
    EXPECT_TRUE(m_poster.Names().empty());
    // The list held e and b, so f makes three. A confirmation changes the list whether or not a
    // window is there to show it.
    EXPECT_EQ(m_app.GetAccountList().size(), 3u);
}

// Walks the rights from alice to bob and back. Being the manager depends on comparing the manager
// record's ID with my ID, so each CMD_MANAGER_INFO can change the answer without a new login.
TEST_F(StewardAppTest, ManagerRightsExchange)
{
    // Both IDs are empty at this point. A plain comparison of the two would call them equal, so
    // IsManager must rule out the empty ID.
    EXPECT_FALSE(m_app.IsManager()) << "no login and no manager is not being the manager";
    LogInAs("alice");

    Feed(UserBytes(CMD_MANAGER_INFO, {User("alice", MASTER)}));
    EXPECT_TRUE(m_app.IsManager());
    EXPECT_TRUE(m_poster.Has("REFRESH_MANAGER_NAME"));

    // Another operator asks: only the manager's console is asked to answer.
    m_poster.Clear();
    UserInfo asker = User("bob", GENERAL, PROMOTE_REQUEST, "Bob");
    asker.dwIP = 0x0100007F;
    Feed(UserBytes(CMD_USER_REACTION, {asker}));
    ASSERT_EQ(m_poster.Names(), std::vector<std::string>{"MANAGER_RIGHTS_TRANSPER"});
    EXPECT_EQ(m_poster.Posted()[0].window, &m_view);
    // The asker's record travels with the message, because the window needs the ID, name and IP
    // for its question and later hands the same record to AnswerManagerRightsRequest.
    ASSERT_TRUE(m_poster.Posted()[0].hasRecord);
    EXPECT_STREQ(m_poster.Posted()[0].record.szFullName, "Bob");
    EXPECT_EQ(std::uint32_t{m_poster.Posted()[0].record.dwIP}, 0x0100007Fu);

    m_poster.Clear();
    Feed(UserBytes(CMD_USER_REACTION, {User("bob", GENERAL, PROMOTE_GRANT)}));
    EXPECT_TRUE(m_poster.Names().empty()) << "only requests are shown";

    // The rights move to bob; a request reaching alice now is not hers to answer.
    Feed(UserBytes(CMD_MANAGER_INFO, {User("bob", GENERAL)}));
    EXPECT_FALSE(m_app.IsManager());
    m_poster.Clear();
    Feed(UserBytes(CMD_USER_REACTION, {asker}));
    EXPECT_TRUE(m_poster.Names().empty());

    // A granted request of mine makes me the manager.
    Feed(UserBytes(CMD_REQUEST_PROMOTE, {User("alice", MASTER)}));
    EXPECT_EQ(m_poster.Names(), std::vector<std::string>{"REPORT_MESSAGE:Success to get manager rights!"});
    EXPECT_EQ(m_poster.Posted()[0].kind, REPORT_WARNING);
    EXPECT_TRUE(m_app.IsManager());
    EXPECT_FALSE(m_app.RequestManagerRights()) << "the manager does not ask";
}

// Checks the run-info list against the bind table. A good list enables the server commands, and a
// bad one clears a flag that nothing later in the run sets again.
TEST_F(StewardAppTest, RunInfoCheckEnablesServerCommandsOrTurnsManagerRightsOffForGood)
{
    LogInAs("alice");
    Feed(UserBytes(CMD_MANAGER_INFO, {User("alice", MASTER)}));
    m_poster.Clear();

    // The option is compared in upper case: "-c 1 -z 2" names channel 1 and zone 2.
    SendRunInfos({MakeRunInfo(10, "D:\\Zir\\Bin\\ZirGameServer.exe", "-c 1\t-z 2"),
                  MakeRunInfo(11, "/opt/zir/ZIRLOGINSERVER")});
    // The login and manager messages were cleared above, so these two come from the finish packet
    // alone. The list passes although one name has a Windows path and ".exe" and the other a slash
    // path in upper case without an extension.
    EXPECT_EQ(m_poster.Names(),
              (std::vector<std::string>{"REPORT_MESSAGE:Get RunID info success. you can start or close server.",
                                        "WM_ENABLE_SERVERINFO"}));
    EXPECT_EQ(m_app.GetConsoleStore().GetRunInfos().size(), 2u);

    // A RunID already present keeps its first record; the start packet empties the map.
    Feed(ManageBytes(CMD_RUN_INFO, 0, DataOf(std::vector<RunInfo>{MakeRunInfo(10, "other")}), RUN_INFO_RECORDS));
    EXPECT_STREQ(m_app.GetConsoleStore().FindRunInfo(10)->szPath, "D:\\Zir\\Bin\\ZirGameServer.exe");

    // An unbound RunID fails the check and ends manager rights for the rest of the run.
    m_poster.Clear();
    // RunID 12 is not in the bind file, so the whole list fails although the record for 10 is
    // good. WM_ENABLE_SERVERINFO is not posted this time.
    SendRunInfos({MakeRunInfo(10, "ZIRGAMESERVER", "-c 1 -z 2"), MakeRunInfo(12, "ZIRLOGINSERVER")});
    EXPECT_EQ(m_poster.Names(),
              std::vector<std::string>{"REPORT_MESSAGE:Invalid RunID info!! do not start or close server!!!"});
    EXPECT_EQ(m_poster.Posted()[0].kind, REPORT_WARNING);
    EXPECT_FALSE(m_app.GetRunInfoFlag());
    // The manager record still names alice and so does my ID. IsManager is false only because it
    // also needs the run-info flag.
    EXPECT_FALSE(m_app.IsManager());
    // Both records are kept after the failed check. Failing takes away the right to act on the
    // list, not the list itself.
    EXPECT_EQ(m_app.GetConsoleStore().GetRunInfos().size(), 2u);

    // RunID 11 is bound to the login server, so this list is correct by itself and the manager is
    // confirmed again. Neither brings the flag back.
    SendRunInfos({MakeRunInfo(11, "ZIRLOGINSERVER")});
    Feed(UserBytes(CMD_MANAGER_INFO, {User("alice", MASTER)}));
    EXPECT_FALSE(m_app.IsManager()) << "a later good list does not give the rights back";
}

// Process states and user counts share one link, the RunID: it leads through the bind table to a
// server, and it marks whose counts are dropped when a process stops.
TEST_F(StewardAppTest, ProcessStatusAndUserCounts)
{
    CUserStatistics& counts = m_app.GetUserStatistics();
    ProcessStatus running{};
    running.dwRunID = 10;
    running.dwProcessFlags = ProcessStatus::RunningFlag;
    running.dwConnectionFlags = 0x19;
    ProcessStatus unbound = running;
    unbound.dwRunID = 77;
    Feed(ManageBytes(CMD_PROCESS_STATUS, 0, DataOf(std::vector<ProcessStatus>{running, unbound})));
    // The store is searched by server ID, not by RunID. The status for RunID 10 is found under
    // GameServer because the bind table translates it on arrival.
    ASSERT_NE(m_app.GetConsoleStore().FindProcessStatus(GameServer), nullptr);
    EXPECT_EQ(m_app.GetConsoleStore().FindProcessStatus(GameServer)->dwConnectionFlags, 0x19u);
    EXPECT_EQ(m_app.GetConsoleStore().GetProcessStatuses().size(), 1u) << "unbound RunIDs are skipped";

    // User counts of kind 1; the entry count is believed only as far as the data reaches.
    auto processInfo = [](std::uint32_t kind, std::uint32_t claimed,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        ProcessInfoData info{};
        info.dwKind = kind;
        info.dwEntryCount = claimed;
        std::string data(reinterpret_cast<const char*>(&info), sizeof(info));
        for (auto [serverID, users] : entries)
        {
            data.append(reinterpret_cast<const char*>(&serverID), 4);
            data.append(reinterpret_cast<const char*>(&users), 4);
        }
        return ManageBytes(CMD_PROCESS_INFO, 10, data);
    };
    const std::uint32_t other = ServerID::Make(2, 3, 2, 2);
    // The packet claims 50 entries but holds three. The first two add up to 120 + 30 = 150. If the
    // top bit of 0x83 were merely masked off, the third would count for group 3 as well and give
    // 159.
    Feed(processInfo(1, 50, {{GameServer, 120}, {other, 30}, {ServerID::Make(2, 0x83, 1, 2), 9}}));
    EXPECT_EQ(counts.GetUserCount(GameServer), 120);
    EXPECT_EQ(counts.GetUserCount(other), 30);
    EXPECT_EQ(counts.GetGroupUsers(3), 150);
    EXPECT_EQ(counts.GetTotalUsers(), 150) << "a group byte with its top bit set is ignored";
    Feed(processInfo(2, 1, {{GameServer, 5}}));
    Feed(ManageBytes(CMD_PROCESS_INFO, 10, std::string(23, '\0')));
    EXPECT_EQ(counts.GetUserCount(GameServer), 120) << "other kinds and short data are ignored";

    // A stopped process zeroes the counts its RunID reported.
    ProcessStatus stopped = running;
    stopped.dwProcessFlags = 0;
    Feed(ManageBytes(CMD_PROCESS_STATUS, 0, DataOf(std::vector<ProcessStatus>{stopped})));
    // Both counts fall to zero, including the 30 users of the other server, which never had a
    // status of its own. What counts is that RunID 10 reported them.
    EXPECT_EQ(counts.GetTotalUsers(), 0);
    EXPECT_EQ(m_app.GetConsoleStore().FindProcessStatus(GameServer)->dwProcessFlags, 0u);

    // Data that is no whole number of records stores the whole ones and leaves the counts alone.
    Feed(processInfo(1, 1, {{GameServer, 40}}));
    // The extra byte makes the data one record and a bit. The record says stopped, yet the 40
    // users remain: the zeroing is skipped for the whole packet when its data does not divide
    // evenly.
    Feed(ManageBytes(CMD_PROCESS_STATUS, 0, DataOf(std::vector<ProcessStatus>{stopped}) + "x"));
    EXPECT_EQ(counts.GetUserCount(GameServer), 40);
    // Nothing was posted during the whole test, so status and count packets change only the stored
    // state. A window has to read that state for itself.
    EXPECT_TRUE(m_poster.Names().empty());
}

// Sets the limit of a report line and shows that the registry decides whether anything is posted
// at all.
TEST_F(StewardAppTest, ReportLinesAndTheirLimits)
{
    // 511 characters and the terminating zero fill the 512-byte buffer exactly. With one more
    // character the line is dropped as a whole, not cut short.
    const std::string fits(511, 'r');
    m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_COMMAND_ERROR, "%s", fits.c_str());
    m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_INFO, "%s", (fits + "!").c_str());
    ASSERT_EQ(m_poster.Posted().size(), 1u) << "a text of 512 characters is not shown";
    EXPECT_EQ(m_poster.Posted()[0].text, fits);
    EXPECT_EQ(m_poster.Posted()[0].kind, REPORT_COMMAND_ERROR);
    EXPECT_EQ(m_app.GetBufferFactory().InUse(CBufferFactory::ClassOf(512)), 0u)
        << "buffers go back to the pool with their messages, and so does the one not shown";

    m_app.UnregisterWindow(STEWARD_MAIN_VIEW);
    m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_INFO, "nobody sees this");
    Feed(UserBytes(CMD_USER_LOGIN, {User("a")}));
    // The account dialog is still registered here, yet the login causes no message, so the refresh
    // of the logged-in list belongs to the main view. The record is stored all the same.
    EXPECT_EQ(m_poster.Posted().size(), 1u) << "nothing is posted to a window that is not registered";
    EXPECT_EQ(m_app.GetLoginList().size(), 1u);
    EXPECT_EQ(m_app.FindRegisteredWindow(STEWARD_MAIN_VIEW), nullptr);
    EXPECT_EQ(m_app.FindRegisteredWindow(STEWARD_ACCOUNT_DIALOG), &m_dialog);

    EStewardMessage id;
    // The lookup takes the name exactly as registered, including its odd spelling. Correcting it
    // on one side only would make the message unknown, as the last check shows.
    ASSERT_TRUE(FindStewardMessage("MANAGER_RIGHTS_TRANSPER", id));
    EXPECT_EQ(id, EStewardMessage::ManagerRightsTransfer);
    EXPECT_FALSE(FindStewardMessage("MANAGER_RIGHTS_TRANSFER", id));
}

// Without a session each operator action must come back with its failure result and must not wait
// or touch a null session.
TEST_F(StewardAppTest, OperatorActionsWithoutASession)
{
    EXPECT_EQ(m_app.SendLogin("alice", "secret"), CStewardApp::ELoginResult::NotConnected);
    EXPECT_FALSE(m_app.RequestManagerRights());
    EXPECT_FALSE(m_app.AnswerManagerRightsRequest(User("bob"), true));
    EXPECT_FALSE(m_app.IsConnected());

    // No connection file: the address cannot be reached, and the failure is reported.
    if (m_app.Connect())
    {
        // A pending connect gets its result only through further passes. The limit of 50 keeps the
        // test from hanging if the tear-down is never reported.
        for (int i = 0; i < 50 && !m_poster.Has("SS:*/Disconnect Session"); ++i)
            m_app.HandleNetwork();
        EXPECT_TRUE(m_poster.Reports().at(0).rfind("SS:*/Connect failed : Error - ", 0) == 0) << m_poster.Reports()[0];
    }
    else
    {
        EXPECT_EQ(m_poster.Reports().at(0).rfind("Err : Connection error - ", 0), 0u) << m_poster.Reports()[0];
    }
    // A failed connect must leave no session behind in the manager, whichever way it failed. The
    // fixture's own m_session is not counted, although it was built on the same manager.
    EXPECT_EQ(m_app.GetSessionMgr().GetSessionCount(), 0u);
}
} // namespace
