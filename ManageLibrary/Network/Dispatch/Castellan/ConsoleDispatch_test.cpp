// The console dispatch fed in-process: a castellan context over a temporary database, consoles
// that are sessions without a socket, packets in, the packets castellan answers and the audit
// and log records out. The login sequence and its codes, levels and manager rights, the rights
// hand-over, the account operations, malformed requests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "TestSupport/CastellanDispatchTestSupport.h"
#include "TestSupport/LogText.h"

namespace
{
using namespace ServerManage;
using ZirTest::CInProcessPeer;
using ZirTest::WirePacket;

std::string IdOf(const UserInfo& u) { return std::string(u.szID, strnlen(u.szID, sizeof(u.szID))); }

bool PasswordIsZero(const UserInfo& u)
{
    for (char c : u.szPassword)
        if (c != 0)
            return false;
    return true;
}

class ConsoleDispatchTest : public ::testing::Test
{
protected:
    ConsoleDispatchTest()
    {
        EXPECT_TRUE(m_castellan.SQLite().ExecuteQuery("BEGIN"));  // one write for the whole set-up
        m_castellan.AddAccount("master", "m-pass", MASTER, "127.0.0.1", "Master Name");
        m_castellan.AddAccount("general", "g-pass", GENERAL);
        m_castellan.AddAccount("general2", "g2-pass", GENERAL);
        m_castellan.AddAccount("monitor", "w-pass", MONITORING);
        m_castellan.AddAccount("remote", "r-pass", GENERAL, "127.0.0.9");
        m_castellan.AddMachine("127.0.0.2", "Machine-A");
        for (int runId = 1; runId <= 30; ++runId)
            m_castellan.AddRunInfo(runId, "127.0.0.2");
        EXPECT_TRUE(m_castellan.SQLite().ExecuteQuery("COMMIT"));
    }

    std::unique_ptr<CInProcessPeer> Console() { return ZirTest::Console(m_castellan); }
    // A console logged in as `id`, with what its login brought taken.
    std::unique_ptr<CInProcessPeer> LoggedIn(const char* id, const char* password)
    {
        auto console = Console();
        EXPECT_EQ(console->Login(id, password), ERROR_NONE) << id;
        return console;
    }
    // The console's operator takes the manager rights (nobody holds them, or a MASTER asks).
    static void TakeRights(CInProcessPeer& console, const char* id)
    {
        ASSERT_TRUE(console.SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo(id)));
        EXPECT_EQ(console.TakeCommands(), std::vector<int>{CMD_MANAGER_INFO});
    }
    // The one packet of `cmd` among what the console was sent since the last look.
    static WirePacket Answer(CInProcessPeer& console, std::uint8_t cmd)
    {
        for (const WirePacket& p : console.Take())
            if (p.Cmd() == cmd)
                return p;
        ADD_FAILURE() << "no answer " << int(cmd);
        return WirePacket{std::string(sizeof(UserPacket), '\0')};
    }
    std::vector<std::string> AuditLines()
    {
        std::vector<std::string> lines;
        for (const AuditRecord& r : m_castellan.Audit())
            lines.push_back(r.operatorID + " " + r.kind + " " + r.detail + " " +
                            (r.answer ? std::to_string(*r.answer) : std::string("-")));
        return lines;
    }

    ZirTest::CTestCastellan m_castellan;
};

TEST_F(ConsoleDispatchTest, SuccessfulLoginReceivesAnnouncementsAnswerThenRunInfosInOrder)
{
    auto first = LoggedIn("general", "g-pass");
    first->Take();

    auto console = Console();
    ASSERT_TRUE(console->SendUser(CMD_AUTH_USER, ZirTest::MakeUserInfo("master", "m-pass")));
    const std::vector<WirePacket> got = console->Take();
    ASSERT_EQ(got.size(), 8u);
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
        if (packet.Cmd() >= CMD_AUTH_USER)
            for (const UserInfo& u : packet.Records())
                EXPECT_TRUE(PasswordIsZero(u));
    // Run infos: start, 27 records, 3 records, finish.
    EXPECT_EQ(got[4].Manage().usSubCommand, RUN_INFO_START);
    EXPECT_EQ(got[5].DataRecords<RunInfo>().size(), 27u);
    EXPECT_STREQ(got[5].DataRecords<RunInfo>()[0].szServerName, "Machine-A");
    EXPECT_EQ(got[6].DataRecords<RunInfo>().size(), 3u);
    EXPECT_EQ(got[6].DataRecords<RunInfo>().back().dwRunID, 30u);
    EXPECT_EQ(got[7].Manage().usSubCommand, RUN_INFO_FINISH);

    // The console logged in before hears of the new one: its login and the manager record.
    const std::vector<WirePacket> heard = first->Take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].Cmd(), CMD_USER_LOGIN);
    EXPECT_EQ(IdOf(heard[0].Records().at(0)), "master");
    EXPECT_EQ(heard[1].Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(m_castellan.Context().counters.logins.load(), 2u);
}

TEST_F(ConsoleDispatchTest, FailedLoginsAnswerTheirCodeAndLeaveTheConsoleUnauthorised)
{
    ZirTest::CLogMark mark(DefaultLog);
    auto logged = LoggedIn("general", "g-pass");
    struct Case
    {
        const char* id;
        const char* password;
        int code;
        const char* audit;
    };
    const Case cases[] = {
        {"nobody", "x", ERROR_WRONG_ADDRESS, "nobody login-failed not the account's address 5"},  // alike
        {"master", "wrong", ERROR_WRONG_PASSWORD, "master login-failed password does not match 4"},
        {"general", "wrong", ERROR_WRONG_PASSWORD, "general login-failed password does not match 4"},
        {"remote", "r-pass", ERROR_WRONG_ADDRESS, "remote login-failed not the account's address 5"},
        {"general", "g-pass", ERROR_ALREADY_LOGGED_IN, "general login-failed already logged in 6"},
    };
    for (const Case& c : cases)
    {
        auto console = Console();
        UserInfo answer{};
        EXPECT_EQ(console->Login(c.id, c.password, &answer), c.code) << c.id;
        EXPECT_EQ(IdOf(answer), c.id);
        EXPECT_TRUE(PasswordIsZero(answer));
        if (c.code == ERROR_WRONG_ADDRESS)
        {
            EXPECT_EQ(answer.dwIP, ZirTest::AddressValue("127.0.0.1")) << "the record carries the caller's address";
        }
        EXPECT_EQ(AuditLines().back(), c.audit);
        // Still unauthorised: a command gets no answer.
        ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));
        EXPECT_TRUE(console->Take().empty()) << c.id;
    }
    // A malformed login (two records) is answered with code 1 and one zero record.
    auto malformed = Console();
    const UserInfo two[] = {ZirTest::MakeUserInfo("master", "m-pass"), ZirTest::MakeUserInfo("x")};
    ASSERT_TRUE(malformed->SendUser(CMD_AUTH_USER, two, 2));
    const WirePacket answer = Answer(*malformed, CMD_AUTH_USER);
    EXPECT_EQ(answer.Error(), ERROR_MALFORMED);
    EXPECT_EQ(IdOf(answer.Records().at(0)), "");

    // None of the failures announced anything, and the first login still stands.
    for (const WirePacket& p : logged->Take())
        EXPECT_NE(p.Cmd(), CMD_USER_LOGOUT);
    EXPECT_EQ(m_castellan.Context().counters.failedLogins.load(), 5u);
    const std::string log = mark.Since();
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
    EXPECT_EQ(Console()->Login("master", "m-pass"), ERROR_NONE);
}

TEST_F(ConsoleDispatchTest, ControlCharactersOfAnIDCannotForgeALogLine)
{
    ZirTest::CLogMark mark(DefaultLog);
    auto console = Console();
    EXPECT_EQ(console->Login("x\r\n[Ty-SER]EV\x1b", "pw"), ERROR_WRONG_ADDRESS);
    ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));  // an unauthorised command, logged too
    const std::string log = mark.Since();
    EXPECT_NE(log.find("ID:x\\x0D\\n[Ty-SER]EV\\x1B/IP:127.0.0.1/Login refused: no such account"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ID:x\\x0D\\n[Ty-SER]EV\\x1B/IP:127.0.0.1/Authorize failed"), std::string::npos);
    EXPECT_EQ(log.find("\n[Ty-SER]EV"), std::string::npos) << "no line of the peer's making";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleDispatchTest, LevelsAndManagerRightsDecideWhatIsAllowed)
{
    auto monitor = LoggedIn("monitor", "w-pass");
    // MONITORING: relays refused with 4, account and rights commands with 14.
    EXPECT_EQ(monitor->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_EQ(monitor->Command(CMD_SERVER_COMMAND, 1, std::string("flush", 6)), ERROR_NO_RIGHTS);
    for (std::uint8_t cmd : {CMD_ADD_USER, CMD_REQUEST_PROMOTE, CMD_USER_LIST})
    {
        ASSERT_TRUE(monitor->SendUser(cmd, ZirTest::MakeUserInfo("monitor")));
        const std::vector<WirePacket> got = monitor->Take();
        ASSERT_EQ(got.size(), 1u) << int(cmd);
        EXPECT_EQ(got[0].Cmd(), cmd);
        EXPECT_EQ(got[0].Error(), ERROR_NOT_ALLOWED) << int(cmd);
        EXPECT_EQ(got[0].RecordCount(), 0u);
    }

    // A MASTER without manager rights is refused until it asks; then it gets them at once,
    // announced by CMD_MANAGER_INFO alone, to every console.
    auto master = LoggedIn("master", "m-pass");
    monitor->Take();
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    TakeRights(*master, "master");
    const WirePacket heard = Answer(*monitor, CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(heard.Records().at(0)), "master");
    // Now commands are relayed (no agent for the machine yet: 1).
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT);
    // A GENERAL without manager rights is refused.
    auto general = LoggedIn("general", "g-pass");
    EXPECT_EQ(general->Command(CMD_KILL_PROCESS, 1), ERROR_NO_RIGHTS);

    // Each relayed command is in the audit trail with its answer, the refusals too.
    std::vector<std::string> commands;
    for (const std::string& line : AuditLines())
        if (line.find(" command ") != std::string::npos || line.find(" rights ") != std::string::npos)
            commands.push_back(line);
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "monitor command start on Machine-A (ZIRGAMESERVER) 4",
                            "monitor command text 'flush' on Machine-A (ZIRGAMESERVER) 4",
                            "master command start on Machine-A (ZIRGAMESERVER) 4",
                            "master rights taken (nobody held them) 0",
                            "master command start on Machine-A (ZIRGAMESERVER) 1",
                            "general command terminate on Machine-A (ZIRGAMESERVER) 4",
                        }));
}

TEST_F(ConsoleDispatchTest, ManagerRightsAreAskedForGrantedAndRefused)
{
    // Nobody holds the rights: a GENERAL gets them at once.
    auto general = LoggedIn("general", "g-pass");
    auto general2 = LoggedIn("general2", "g2-pass");
    auto master = LoggedIn("master", "m-pass");
    general->Take();
    general2->Take();
    TakeRights(*general, "general");
    EXPECT_EQ(IdOf(Answer(*master, CMD_MANAGER_INFO).Records().at(0)), "general");
    general2->Take();

    // general2 asks while general holds them: general's console is asked.
    ASSERT_TRUE(general2->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general2")));
    const UserInfo asking = Answer(*general, CMD_USER_REACTION).Records().at(0);
    EXPECT_EQ(IdOf(asking), "general2");
    EXPECT_EQ(asking.usPromoteState, PROMOTE_REQUEST);
    EXPECT_TRUE(general2->Take().empty()) << "the asker waits for the manager's answer";

    // A console that is not the manager cannot answer for it.
    UserInfo forged = asking;
    forged.usPromoteState = PROMOTE_GRANT;
    ASSERT_TRUE(master->SendUser(CMD_USER_REACTION, forged));
    EXPECT_TRUE(general2->Take().empty());

    // The manager refuses: the asker gets error 12 with the manager's record.
    UserInfo refuse = asking;
    refuse.usPromoteState = PROMOTE_REFUSE;
    ASSERT_TRUE(general->SendUser(CMD_USER_REACTION, refuse));
    WirePacket p = Answer(*general2, CMD_REQUEST_PROMOTE);
    EXPECT_EQ(p.Error(), ERROR_MANAGER_REFUSED);
    EXPECT_EQ(IdOf(p.Records().at(0)), "general");

    // Asked again and granted: the rights move, everyone is told, the asker gets error 0.
    ASSERT_TRUE(general2->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general2")));
    UserInfo grant = Answer(*general, CMD_USER_REACTION).Records().at(0);
    grant.usPromoteState = PROMOTE_GRANT;
    ASSERT_TRUE(general->SendUser(CMD_USER_REACTION, grant));
    const std::vector<WirePacket> told = general2->Take();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(told[0].Records().at(0)), "general2");
    EXPECT_EQ(told[1].Cmd(), CMD_REQUEST_PROMOTE);
    EXPECT_EQ(told[1].Error(), 0);
    EXPECT_EQ(IdOf(told[1].Records().at(0)), "general2");
    EXPECT_EQ(IdOf(Answer(*master, CMD_MANAGER_INFO).Records().at(0)), "general2");
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_EQ(general2->Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT);

    // The manager's console leaves: logout, then a zero manager record, to everyone left.
    general2->Disconnect();
    const std::vector<WirePacket> left = master->Take();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Cmd(), CMD_USER_LOGOUT);
    EXPECT_EQ(IdOf(left[0].Records().at(0)), "general2");
    EXPECT_EQ(left[1].Cmd(), CMD_MANAGER_INFO);
    EXPECT_EQ(IdOf(left[1].Records().at(0)), "");
    EXPECT_EQ(Answer(*general, CMD_MANAGER_INFO).Records().at(0).szID[0], '\0');

    const std::vector<std::string> audit = AuditLines();
    const std::vector<std::string> rights = {
        "general rights taken (nobody held them) 0", "general2 rights asked of general 0",
        "general rights refused to general2 12",     "general2 rights asked of general 0",
        "general rights granted to general2 0",
    };
    std::vector<std::string> seen;
    for (const std::string& line : audit)
        if (line.find(" rights ") != std::string::npos)
            seen.push_back(line);
    EXPECT_EQ(seen, rights);
    EXPECT_EQ(audit.back(), "general2 logout console disconnected -");
}

TEST_F(ConsoleDispatchTest, AccountsAreAddedModifiedDeletedAndListedWithoutPasswords)
{
    ZirTest::CLogMark mark(DefaultLog);
    ASSERT_TRUE(m_castellan.SQLite().ExecuteQuery("BEGIN"));
    for (int i = 0; i < 227; ++i)
        m_castellan.AddAccount(("listed" + std::to_string(i)).c_str(), "plain", MONITORING, "127.0.0.1", "Listed");
    ASSERT_TRUE(m_castellan.SQLite().ExecuteQuery("COMMIT"));
    auto master = LoggedIn("master", "m-pass");
    auto general = LoggedIn("general", "g-pass");

    // Not the manager yet: refused.
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, ZirTest::MakeUserInfo("newbie", "n-pass")));
    EXPECT_EQ(Answer(*master, CMD_ADD_USER).Error(), ERROR_NOT_ALLOWED);
    TakeRights(*master, "master");
    // A GENERAL, even while the MASTER is manager, may not list accounts.
    ASSERT_TRUE(general->SendUser(CMD_USER_LIST, nullptr, 0));
    EXPECT_EQ(Answer(*general, CMD_USER_LIST).Error(), ERROR_NOT_ALLOWED);

    const UserInfo newbie =
        ZirTest::MakeUserInfo("newbie", "n-pass", "New Operator", ZirTest::AddressValue("127.0.0.1"), GENERAL);
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, newbie));
    WirePacket p = Answer(*master, CMD_ADD_USER);
    EXPECT_EQ(p.Error(), 0);
    EXPECT_EQ(IdOf(p.Records().at(0)), "newbie");
    EXPECT_TRUE(PasswordIsZero(p.Records().at(0)));
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, newbie));  // the ID exists: 7
    EXPECT_EQ(Answer(*master, CMD_ADD_USER).Error(), ERROR_ADD_FAILED);
    EXPECT_EQ(Console()->Login("newbie", "n-pass"), ERROR_NONE);

    // The list: 227 + 6 accounts -> 227 and 6 records, then the closing packet; no password.
    master->Take();  // newbie's login and logout
    ASSERT_TRUE(master->SendUser(CMD_USER_LIST, nullptr, 0));
    std::vector<std::size_t> batches;
    const std::vector<WirePacket> list = master->Take();
    ASSERT_FALSE(list.empty());
    for (const WirePacket& batch : list)
    {
        EXPECT_EQ(batch.Cmd(), CMD_USER_LIST);
        EXPECT_EQ(batch.Error(), 0);
        if (batch.RecordCount() > 0)
            batches.push_back(batch.RecordCount());
        for (const UserInfo& u : batch.Records())
            EXPECT_TRUE(PasswordIsZero(u)) << IdOf(u);
    }
    EXPECT_EQ(list.back().RecordCount(), 0u) << "the closing packet carries the result";
    EXPECT_EQ(batches, (std::vector<std::size_t>{227, 6}));

    // Modify (new password) and delete.
    UserInfo changed = newbie;
    std::memcpy(changed.szPassword, "n-new\0", 6);
    ASSERT_TRUE(master->SendUser(CMD_MOD_USER, changed));
    EXPECT_EQ(Answer(*master, CMD_MOD_USER).Error(), 0);
    EXPECT_EQ(Console()->Login("newbie", "n-pass"), ERROR_WRONG_PASSWORD);
    EXPECT_EQ(Console()->Login("newbie", "n-new"), ERROR_NONE);
    ASSERT_TRUE(master->SendUser(CMD_DEL_USER, ZirTest::MakeUserInfo("newbie")));
    EXPECT_EQ(Answer(*master, CMD_DEL_USER).Error(), 0);
    EXPECT_EQ(Console()->Login("newbie", "n-new"), ERROR_WRONG_ADDRESS);

    // Malformed requests (two records, or a body that is not whole records) get code 1.
    const UserInfo two[] = {newbie, newbie};
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, two, 2));
    EXPECT_EQ(Answer(*master, CMD_ADD_USER).Error(), ERROR_MALFORMED);
    std::string ragged(12 + 1 + 40, '\0');
    ragged[12] = 1;
    ASSERT_TRUE(master->SendUserBody(CMD_MOD_USER, ragged));
    EXPECT_EQ(Answer(*master, CMD_MOD_USER).Error(), ERROR_MALFORMED);
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_AGENT) << "the session serves on";

    // The trail names each change, never a password.
    std::vector<std::string> accounts;
    for (const std::string& line : AuditLines())
        if (line.find(" account ") != std::string::npos)
            accounts.push_back(line);
    EXPECT_EQ(accounts, (std::vector<std::string>{
                            "master account add newbie level GENERAL address 127.0.0.1 0",
                            "master account add newbie level GENERAL address 127.0.0.1 7",
                            "master account modify newbie level GENERAL address 127.0.0.1 0",
                            "master account delete newbie 0",
                        }));
    const std::string log = mark.Since();
    EXPECT_EQ(log.find("n-new"), std::string::npos);
    EXPECT_EQ(log.find("n-pass"), std::string::npos);
}

TEST_F(ConsoleDispatchTest, AConsoleThatDoesNotLogInInTimeIsClosedALoggedInOneStays)
{
    // The time-out is the context's own setting: nothing process-wide changes.
    CCastellanSettings settings;
    settings.loginTimeout = std::chrono::milliseconds(200);
    ZirTest::CTestCastellan castellan(settings);
    castellan.AddAccount("alice", "pw", GENERAL);
    auto logging = ZirTest::Console(castellan);
    EXPECT_EQ(logging->Login("alice", "pw"), ERROR_NONE);
    auto idle = ZirTest::Console(castellan);
    idle->Pass();
    EXPECT_FALSE(idle->IsClosed()) << "within its time";
    std::this_thread::sleep_for(settings.loginTimeout + std::chrono::milliseconds(20));
    idle->Pass();
    EXPECT_TRUE(idle->IsClosed());
    logging->Pass();
    EXPECT_FALSE(logging->IsClosed());
    logging->Take();
    ASSERT_TRUE(logging->SendUser(CMD_USER_LIST, nullptr, 0));
    EXPECT_EQ(Answer(*logging, CMD_USER_LIST).Error(), ERROR_NOT_ALLOWED) << "still served";
}
} // namespace
