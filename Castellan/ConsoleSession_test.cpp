// End-to-end: operator consoles against the real castellan — login sequence and codes, rights,
// manager rights, account operations, malformed requests.

#include "TestSupport/CastellanTestSupport.h"

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

class ConsoleSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER, "127.0.0.1", "Master Name");
        m_inst.AddAccount("general", "g-pass", GENERAL);
        m_inst.AddAccount("general2", "g2-pass", GENERAL);
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        m_inst.AddAccount("remote", "r-pass", GENERAL, "127.0.0.9");
        m_inst.AddMachine("127.0.0.2", "Machine-A");
        for (int runId = 1; runId <= 30; ++runId)
            m_inst.AddRunInfo(runId, "127.0.0.2");
        ASSERT_TRUE(m_inst.StartServer());
    }

    CInstallation m_inst;
};

TEST_F(ConsoleSessionTest, ControlCharactersOfAnIDCannotForgeALogLine)
{
    CFakeConsole console;
    ASSERT_TRUE(console.Connect(m_inst.ConsolePort()));
    EXPECT_EQ(console.Login("x\r\n[Ty-SER]EV\x1b", "pw"), ERROR_WRONG_ADDRESS);
    ASSERT_TRUE(console.SendManage(CMD_RUN_PROCESS, 1));  // an unauthorised command, logged too
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = m_inst.Logs();
    EXPECT_NE(log.find("ID:x\\x0D\\n[Ty-SER]EV\\x1B/IP:127.0.0.1/Login refused: no such account"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ID:x\\x0D\\n[Ty-SER]EV\\x1B/IP:127.0.0.1/Authorize failed"), std::string::npos);
    EXPECT_EQ(log.find("\n[Ty-SER]EV"), std::string::npos) << "no line of the peer's making";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleSessionTest, SuccessfulLoginReceivesAnnouncementsAnswerThenRunInfosInOrder)
{
    auto first = m_inst.LoggedInConsole("general", "g-pass");

    CFakeConsole console;
    ASSERT_TRUE(console.Connect(m_inst.ConsolePort()));
    ASSERT_TRUE(console.SendUser(CMD_AUTH_USER, ZirTest::MakeUserInfo("master", "m-pass")));
    std::vector<WirePacket> got;
    WirePacket p;
    while (console.Receive(p, 3000))
    {
        got.push_back(p);
        if (p.Cmd() == CMD_RUN_INFO && p.Manage().usSubCommand == RUN_INFO_FINISH)
            break;
    }
    ASSERT_GE(got.size(), 7u);
    // CMD_USER_LOGIN (itself), CMD_MANAGER_INFO (nobody: zero), the logged-in list, the answer.
    EXPECT_EQ(got[0].Cmd(), CMD_USER_LOGIN);
    EXPECT_EQ(IdOf(got[0].Records().at(0)), "master");
    EXPECT_EQ(got[1].Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(got[1].Records().at(0)), "");
    EXPECT_EQ(got[2].Cmd(), CMD_USER_LOGIN);
    ASSERT_EQ(got[2].RecordCount(), 2u);
    EXPECT_EQ(IdOf(got[2].Records()[0]), "general");
    EXPECT_EQ(IdOf(got[2].Records()[1]), "master");
    ASSERT_EQ(got[3].Cmd(), CMD_AUTH_USER);
    EXPECT_EQ(got[3].Error(), 0);
    const UserInfo account = got[3].Records().at(0);
    EXPECT_EQ(IdOf(account), "master");
    EXPECT_STREQ(account.szFullName, "Master Name");
    EXPECT_EQ(account.usAdminLevel, MASTER);
    EXPECT_EQ(account.dwIP, ZirTest::AddressValue("127.0.0.1"));
    for (const WirePacket& packet : got)
    {
        if (packet.Cmd() < CMD_AUTH_USER)
            continue;
        for (const UserInfo& u : packet.Records())
            EXPECT_TRUE(PasswordIsZero(u));
    }
    // Run infos: start, 27 records, 3 records, finish.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[4].Manage().usSubCommand, RUN_INFO_START);
    EXPECT_EQ(got[5].DataRecords<RunInfo>().size(), 27u);
    EXPECT_EQ(got[6].DataRecords<RunInfo>().size(), 3u);
    EXPECT_EQ(got[6].DataRecords<RunInfo>().back().dwRunID, 30u);
    EXPECT_STREQ(got[5].DataRecords<RunInfo>()[0].szServerName, "Machine-A");
    EXPECT_EQ(got[7].Manage().usSubCommand, RUN_INFO_FINISH);

    // The console logged in before hears of the new one.
    WirePacket heard;
    ASSERT_TRUE(first->ReceiveCmd(CMD_USER_LOGIN, heard, 3000));
    EXPECT_EQ(IdOf(heard.Records().at(0)), "master");
    ASSERT_TRUE(first->ReceiveCmd(CMD_MANAGER_INFO, heard, 3000));
}

TEST_F(ConsoleSessionTest, FailedLoginsAnswerTheirCodeAndLeaveTheConsoleUnauthorised)
{
    auto logged = m_inst.LoggedInConsole("general", "g-pass");
    struct Case
    {
        const char* id;
        const char* password;
        int code;
    };
    const Case cases[] = {
        {"nobody", "x", ERROR_WRONG_ADDRESS},  // as an account of another address
        {"master", "wrong", ERROR_WRONG_PASSWORD},
        {"general", "wrong", ERROR_WRONG_PASSWORD},  // logged in, but that needs the password
        {"remote", "r-pass", ERROR_WRONG_ADDRESS},
        {"general", "g-pass", ERROR_ALREADY_LOGGED_IN},
    };
    for (const Case& c : cases)
    {
        CFakeConsole console;
        ASSERT_TRUE(console.Connect(m_inst.ConsolePort()));
        UserInfo answer{};
        EXPECT_EQ(console.Login(c.id, c.password, &answer), c.code) << c.id;
        EXPECT_EQ(IdOf(answer), c.id);
        EXPECT_TRUE(PasswordIsZero(answer));
        if (c.code == ERROR_WRONG_ADDRESS)
        {
            EXPECT_EQ(answer.dwIP, ZirTest::AddressValue("127.0.0.1")) << "the record carries the caller's address";
        }
        // Still unauthorised: a command gets no answer.
        ASSERT_TRUE(console.SendManage(CMD_RUN_PROCESS, 1));
        WirePacket p;
        EXPECT_FALSE(console.ReceiveCmd(CMD_RUN_PROCESS, p, 600)) << c.id;
    }
    // A malformed login (two records) is answered with code 1 and one zero record.
    CFakeConsole malformed;
    ASSERT_TRUE(malformed.Connect(m_inst.ConsolePort()));
    const UserInfo two[] = {ZirTest::MakeUserInfo("master", "m-pass"), ZirTest::MakeUserInfo("x")};
    ASSERT_TRUE(malformed.SendUser(CMD_AUTH_USER, two, 2));
    WirePacket answer;
    ASSERT_TRUE(malformed.ReceiveCmd(CMD_AUTH_USER, answer, 3000));
    EXPECT_EQ(answer.Error(), ERROR_MALFORMED);
    EXPECT_EQ(IdOf(answer.Records().at(0)), "");

    // None of the failures announced anything, and the first login still stands.
    std::vector<WirePacket> heard = logged->Drain(300);
    for (const WirePacket& p : heard)
        EXPECT_NE(p.Cmd(), CMD_USER_LOGOUT);
    const std::string log = m_inst.Logs();
    EXPECT_NE(log.find("ID:nobody/IP:127.0.0.1/Authorize failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ID:nobody/IP:127.0.0.1/Login refused: no such account"), std::string::npos) << log;
    EXPECT_NE(log.find("ID:remote/IP:127.0.0.1/Login refused: the account belongs to another address"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Unauthorized user send command. Cannot process."), std::string::npos);
    EXPECT_EQ(log.find("m-pass"), std::string::npos) << "no password in the log";
    EXPECT_EQ(log.find("wrong"), std::string::npos);

    // A second login on a console that is logged in already is refused, whatever the ID: one
    // console is one operator. The other account stays free to log in elsewhere.
    EXPECT_EQ(logged->Login("master", "m-pass"), ERROR_ALREADY_LOGGED_IN);
    {
        CFakeConsole other;
        ASSERT_TRUE(other.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(other.Login("master", "m-pass"), 0);
    }
}

TEST_F(ConsoleSessionTest, LevelsAndManagerRightsDecideWhatIsAllowed)
{
    auto monitor = m_inst.LoggedInConsole("monitor", "w-pass");
    // MONITORING: relays refused with 4, account and rights commands with 14.
    EXPECT_EQ(monitor->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_EQ(monitor->Command(CMD_SERVER_COMMAND, 1, std::string("flush", 6)), ERROR_NO_RIGHTS);
    for (std::uint8_t cmd : {CMD_ADD_USER, CMD_REQUEST_PROMOTE, CMD_USER_LIST})
    {
        ASSERT_TRUE(monitor->SendUser(cmd, ZirTest::MakeUserInfo("monitor")));
        WirePacket p;
        ASSERT_TRUE(monitor->ReceiveCmd(cmd, p, 3000)) << int(cmd);
        EXPECT_EQ(p.Error(), ERROR_NOT_ALLOWED) << int(cmd);
        EXPECT_EQ(p.RecordCount(), 0u);
    }

    // A MASTER without manager rights is refused until it asks; then it gets them at once,
    // announced by CMD_MANAGER_INFO alone.
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    monitor->Drain(200);
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    ASSERT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    std::vector<WirePacket> got = master->Drain(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(got[0].Records().at(0)), "master");
    WirePacket p;
    ASSERT_TRUE(monitor->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(IdOf(p.Records().at(0)), "master");
    // Now commands are relayed (no agent for the machine yet: 1).
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT);
    // A GENERAL without manager rights is refused.
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    EXPECT_EQ(general->Command(CMD_KILL_PROCESS, 1), ERROR_NO_RIGHTS);
}

TEST_F(ConsoleSessionTest, ManagerRightsAreAskedForGrantedAndRefused)
{
    // Nobody holds the rights: a GENERAL gets them at once.
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    auto general2 = m_inst.LoggedInConsole("general2", "g2-pass");
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    general->Drain(200);
    general2->Drain(200);
    ASSERT_TRUE(general->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general")));
    WirePacket p;
    ASSERT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(IdOf(p.Records().at(0)), "general");
    general->Drain(300);
    general2->Drain(300);

    // general2 asks while general holds them: general's console is asked.
    ASSERT_TRUE(general2->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general2")));
    ASSERT_TRUE(general->ReceiveCmd(CMD_USER_REACTION, p, 3000));
    UserInfo asking = p.Records().at(0);
    EXPECT_EQ(IdOf(asking), "general2");
    EXPECT_EQ(asking.usPromoteState, PROMOTE_REQUEST);

    // A console that is not the manager cannot answer for it.
    UserInfo forged = asking;
    forged.usPromoteState = PROMOTE_GRANT;
    ASSERT_TRUE(master->SendUser(CMD_USER_REACTION, forged));
    EXPECT_FALSE(general2->ReceiveCmd(CMD_REQUEST_PROMOTE, p, 700));

    // The manager refuses: the asker gets error 12 with the manager's record.
    UserInfo refuse = asking;
    refuse.usPromoteState = PROMOTE_REFUSE;
    ASSERT_TRUE(general->SendUser(CMD_USER_REACTION, refuse));
    ASSERT_TRUE(general2->ReceiveCmd(CMD_REQUEST_PROMOTE, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_MANAGER_REFUSED);
    EXPECT_EQ(IdOf(p.Records().at(0)), "general");

    // Asked again and granted: the rights move, everyone is told, the asker gets error 0.
    ASSERT_TRUE(general2->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general2")));
    ASSERT_TRUE(general->ReceiveCmd(CMD_USER_REACTION, p, 3000));
    UserInfo grant = p.Records().at(0);
    grant.usPromoteState = PROMOTE_GRANT;
    ASSERT_TRUE(general->SendUser(CMD_USER_REACTION, grant));
    ASSERT_TRUE(general2->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(IdOf(p.Records().at(0)), "general2");
    ASSERT_TRUE(general2->ReceiveCmd(CMD_REQUEST_PROMOTE, p, 3000));
    EXPECT_EQ(p.Error(), 0);
    EXPECT_EQ(IdOf(p.Records().at(0)), "general2");
    ASSERT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(IdOf(p.Records().at(0)), "general2");
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_EQ(general2->Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT);

    // The manager's console leaves: logout, then a zero manager record, to everyone left.
    general2->Close();
    ASSERT_TRUE(master->ReceiveCmd(CMD_USER_LOGOUT, p, 3000));
    EXPECT_EQ(IdOf(p.Records().at(0)), "general2");
    WirePacket next;
    ASSERT_TRUE(master->Receive(next, 3000));
    EXPECT_EQ(next.Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(next.Records().at(0)), "");
    ASSERT_TRUE(general->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
}

TEST_F(ConsoleSessionTest, AccountsAreAddedModifiedDeletedAndListedWithoutPasswords)
{
    m_inst.AddPlainAccounts("listed", 227, MONITORING);
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    master->Drain(200);

    // Not the manager yet: refused.
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, ZirTest::MakeUserInfo("newbie", "n-pass")));
    WirePacket p;
    ASSERT_TRUE(master->ReceiveCmd(CMD_ADD_USER, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_NOT_ALLOWED);
    ASSERT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    ASSERT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    // A GENERAL, even while the MASTER is manager, may not list accounts.
    ASSERT_TRUE(general->SendUser(CMD_USER_LIST, nullptr, 0));
    ASSERT_TRUE(general->ReceiveCmd(CMD_USER_LIST, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_NOT_ALLOWED);

    const UserInfo newbie =
        ZirTest::MakeUserInfo("newbie", "n-pass", "New Operator", ZirTest::AddressValue("127.0.0.1"), GENERAL);
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, newbie));
    ASSERT_TRUE(master->ReceiveCmd(CMD_ADD_USER, p, 3000));
    EXPECT_EQ(p.Error(), 0);
    EXPECT_EQ(IdOf(p.Records().at(0)), "newbie");
    EXPECT_TRUE(PasswordIsZero(p.Records().at(0)));
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, newbie)); // the ID exists: 7
    ASSERT_TRUE(master->ReceiveCmd(CMD_ADD_USER, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_ADD_FAILED);
    {
        CFakeConsole c;
        ASSERT_TRUE(c.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(c.Login("newbie", "n-pass"), 0);
    }

    // The list: 227 + 6 accounts -> 227 and 6 records, then the closing packet; no password.
    ASSERT_TRUE(master->SendUser(CMD_USER_LIST, nullptr, 0));
    std::vector<std::size_t> batches;
    for (;;)
    {
        ASSERT_TRUE(master->ReceiveCmd(CMD_USER_LIST, p, 3000));
        if (p.RecordCount() == 0)
            break;
        EXPECT_EQ(p.Error(), 0);
        batches.push_back(p.RecordCount());
        for (const UserInfo& u : p.Records())
            EXPECT_TRUE(PasswordIsZero(u)) << IdOf(u);
    }
    EXPECT_EQ(p.Error(), 0) << "the closing packet carries the result";
    EXPECT_EQ(batches, (std::vector<std::size_t>{227, 6}));

    // Modify (new password) and delete.
    UserInfo changed = newbie;
    std::memcpy(changed.szPassword, "n-new\0", 6);
    ASSERT_TRUE(master->SendUser(CMD_MOD_USER, changed));
    ASSERT_TRUE(master->ReceiveCmd(CMD_MOD_USER, p, 3000));
    EXPECT_EQ(p.Error(), 0);
    {
        CFakeConsole c;
        ASSERT_TRUE(c.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(c.Login("newbie", "n-pass"), ERROR_WRONG_PASSWORD);
    }
    {
        CFakeConsole c;
        ASSERT_TRUE(c.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(c.Login("newbie", "n-new"), 0);
    }
    ASSERT_TRUE(master->SendUser(CMD_DEL_USER, ZirTest::MakeUserInfo("newbie")));
    ASSERT_TRUE(master->ReceiveCmd(CMD_DEL_USER, p, 3000));
    EXPECT_EQ(p.Error(), 0);
    {
        CFakeConsole c;
        ASSERT_TRUE(c.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(c.Login("newbie", "n-new"), ERROR_WRONG_ADDRESS);
    }

    // Malformed requests (two records, or a body that is not whole records) get code 1.
    const UserInfo two[] = {newbie, newbie};
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, two, 2));
    ASSERT_TRUE(master->ReceiveCmd(CMD_ADD_USER, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_MALFORMED);
    std::string ragged(12 + 1 + 40, '\0');
    ragged[12] = 1;
    ASSERT_TRUE(master->SendUserBody(CMD_MOD_USER, ragged));
    ASSERT_TRUE(master->ReceiveCmd(CMD_MOD_USER, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_MALFORMED);
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1, std::string()) , ERROR_NO_AGENT) << "the session serves on";
    const std::string log = m_inst.Logs();
    EXPECT_EQ(log.find("n-new"), std::string::npos);
    EXPECT_EQ(log.find("n-pass"), std::string::npos);
}
} // namespace

namespace
{
// The stand-in console as an operator runs it: the password on standard input.
struct ProbeRun
{
    int status;
    std::string output;
};

ProbeRun RunProbe(const CInstallation& inst, std::vector<std::string> args, const std::string& password)
{
    ZirTest::CServerProcess probe;
    args.insert(args.begin(), {"console", "--port", std::to_string(inst.ConsolePort())});
    if (!probe.Start(std::string(ZIR_BINARY_DIR) + "/bin/castellan_probe", args, inst.Dir()))
        return {-1, "not started"};
    if (!password.empty())
        (void)probe.WriteLine(password);
    probe.CloseInput();
    if (!probe.WaitExit(20000))
        probe.Stop();
    return {probe.ExitCode(), probe.Output()};
}
} // namespace

TEST_F(ConsoleSessionTest, ProbeTakesThePasswordFromStandardInputAndExitsOneWhenRefused)
{
    const struct
    {
        std::vector<std::string> args;
        std::string password;
        int status;
        const char* says;
    } cases[] = {
        {{"--id", "master", "--watch", "0"}, "m-pass", 0, "login answer: 0"},
        {{"--id", "master", "--watch", "0"}, "wrong", 1,
         "castellan_probe: castellan refused the login as 'master': error 4: wrong password; type the password again"},
        // Logged in, but a GENERAL without the manager rights may not start servers.
        {{"--id", "general", "--run", "1", "--watch", "1"}, "g-pass", 1,
         "castellan_probe: castellan refused CMD_RUN_PROCESS: error 4: server commands need manager rights"},
        {{"--id", "monitor", "--list", "--watch", "0"}, "w-pass", 1,
         "castellan_probe: castellan refused CMD_USER_LIST: error 14: only a MASTER sees the account list"},
        {{"--id", "master"}, "", 2, "castellan_probe: no password on standard input"},
        {{"--id", "master", "--password", "m-pass"}, "m-pass", 2, "unknown option '--password'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[1] + " " + c.password);
        const ProbeRun run = RunProbe(m_inst, c.args, c.password);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    ZirTest::CServerProcess help;
    ASSERT_TRUE(help.Start(std::string(ZIR_BINARY_DIR) + "/bin/castellan_probe", {"--help"}, m_inst.Dir()));
    ASSERT_TRUE(help.WaitExit(5000));
    EXPECT_EQ(help.ExitCode(), 0);
    EXPECT_NE(help.Output().find("usage: castellan_probe console"), std::string::npos);
}
