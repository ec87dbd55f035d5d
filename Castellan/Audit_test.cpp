// End-to-end: what operators do against the real castellan lands in the audit trail, in order,
// with its operator, address, RunID and answer; registrar lists and verifies it; a castellan
// killed in the middle of a storm of commands keeps every command it answered.

#include "TestSupport/CastellanTestSupport.h"

#include <csignal>
#include <pwd.h>
#include <unistd.h>
#include <regex>

#include "ManageLibrary/Db/AuditTrail.h"

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

// The operator registrar records its own edits as.
std::string RegistrarOperator()
{
    const passwd* user = ::getpwuid(::geteuid());
    return std::string("registrar:") + (user ? user->pw_name : std::to_string(::geteuid()));
}

std::string RegistrarBinary() { return std::string(ZIR_BINARY_DIR) + "/bin/registrar"; }

struct RunResult
{
    int code = -1;
    std::string output;
};

// Runs registrar to its end (bounded) and returns its exit code and output.
RunResult Registrar(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::string& input = std::string())
{
    ZirTest::CServerProcess process;
    RunResult result;
    if (!process.Start(RegistrarBinary(), args, dir))
        return result;
    if (!input.empty())
        process.WriteLine(input);
    process.CloseInput();
    if (process.WaitExit(30000))
        result.code = process.ExitCode();
    else
        process.Stop(SIGKILL, 5000);
    result.output = process.Output();
    return result;
}

// One line of `audit list --json` as "kind operator address runid answer | detail".
struct Entry
{
    std::string kind, who, address, runid, answer, detail;
    std::string Key() const { return kind + " " + who + " " + address + " " + runid + " " + answer; }
};

std::vector<Entry> ParseJsonLines(const std::string& text)
{
    static const std::regex line(
        R"re(\{"seq":\d+,"time":"[^"]+","operator":"([^"]*)","address":"([^"]*)","kind":"([^"]*)","runid":(\d+|null),"answer":(\d+|null),"detail":"((?:[^"\\]|\\.)*)"\})re");
    std::vector<Entry> entries;
    std::size_t start = 0;
    while (start < text.size())
    {
        const std::size_t end = text.find('\n', start);
        const std::string one = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (one.empty())
            continue;
        std::smatch m;
        if (!std::regex_match(one, m, line))
        {
            ADD_FAILURE() << "not a record line: " << one;
            continue;
        }
        entries.push_back({m[3], m[1], m[2], m[4], m[5], m[6]});
    }
    return entries;
}

class AuditTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        m_inst.AddAccount("general", "g-pass", GENERAL);
        m_inst.AddMachine("127.0.0.2", "Machine-A");
        m_inst.AddRunInfo(1, "127.0.0.2");
        m_inst.AddRunInfo(2, "127.0.0.2");
        ASSERT_TRUE(m_inst.StartServer());
    }

    std::vector<Entry> List(const std::vector<std::string>& filters = {})
    {
        std::vector<std::string> args = {"audit", "list", "--db", m_inst.DbPath(), "--json"};
        args.insert(args.end(), filters.begin(), filters.end());
        const RunResult listed = Registrar(m_inst.Dir(), args);
        EXPECT_EQ(listed.code, 0) << listed.output;
        return ParseJsonLines(listed.output);
    }

    CInstallation m_inst;
};

TEST_F(AuditTest, ASessionOfOperatorActionsIsListedInOrderAndVerifies)
{
    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    ASSERT_TRUE(m_inst.WaitForLog("CCastellanDispatch Connected"));
    {
        CFakeConsole refused;
        ASSERT_TRUE(refused.Connect(m_inst.ConsolePort()));
        EXPECT_EQ(refused.Login("general", "wrong"), ERROR_WRONG_PASSWORD);
    }
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    general->Drain(200);

    // Nobody holds the rights: general takes them; master takes them over later.
    ASSERT_TRUE(general->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general")));
    WirePacket p;
    ASSERT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NONE);
    EXPECT_EQ(general->Command(CMD_KILL_PROCESS, 2), ERROR_NONE);
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 99), ERROR_UNKNOWN_RUN_ID);
    EXPECT_EQ(general->Command(CMD_SERVER_COMMAND, ALL_RUN_ID, std::string("Maintenance at 4\0", 17)), ERROR_NONE);
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    ASSERT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    ASSERT_TRUE(general->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    ASSERT_TRUE(master->SendUser(CMD_ADD_USER, ZirTest::MakeUserInfo("newop", "n-pass", "New",
                                                                     ZirTest::AddressValue("127.0.0.1"), GENERAL)));
    ASSERT_TRUE(master->ReceiveCmd(CMD_ADD_USER, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_NONE);

    // registrar's own edits, made while castellan runs.
    const RunResult added = Registrar(m_inst.Dir(), {"account", "add", "--db", m_inst.DbPath(), "--level", "MONITORING",
                                                     "--password-stdin", "watcher"},
                                      "w-pass");
    ASSERT_EQ(added.code, 0) << added.output;
    const RunResult deleted = Registrar(m_inst.Dir(), {"account", "delete", "--db", m_inst.DbPath(), "watcher"});
    ASSERT_EQ(deleted.code, 0) << deleted.output;

    // Each record is copied into the log (and so into the journal under systemd), escaped.
    EXPECT_TRUE(m_inst.WaitForLog("Audit: notice/ID:general/IP:127.0.0.1/RunID:-/Answer:0/text 'Maintenance at 4' to every server"));
    general->Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (List({"--what", "logout"}).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_inst.StopServer());

    const std::string me = RegistrarOperator();
    std::vector<std::string> keys;
    for (const Entry& e : List())
        keys.push_back(e.Key());
    const std::vector<std::string> expected = {
        "start castellan  null null",
        "agent castellan 127.0.0.2 null null",
        "login-failed general 127.0.0.1 null 4",
        "login general 127.0.0.1 null 0",
        "login master 127.0.0.1 null 0",
        "rights general 127.0.0.1 null 0",
        "command general 127.0.0.1 1 0",
        "command general 127.0.0.1 2 0",
        "command general 127.0.0.1 99 3",
        "notice general 127.0.0.1 null 0",
        "command master 127.0.0.1 1 4",
        "rights master 127.0.0.1 null 0",
        "account master 127.0.0.1 null 0",
        "account " + me + "  null 0",
        "account " + me + "  null 0",
        "logout general 127.0.0.1 null null",
    };
    ASSERT_GE(keys.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()), expected);
    // What follows is the stop: the other console and the agent let go, then castellan itself.
    EXPECT_EQ(keys.back(), "stop castellan  null null");

    const std::vector<Entry> notices = List({"--what", "notice"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].detail, "text 'Maintenance at 4' to every server");
    const std::vector<Entry> runOne = List({"--run", "1", "--who", "general"});
    ASSERT_EQ(runOne.size(), 1u);
    EXPECT_EQ(runOne[0].detail, "start");
    const std::vector<Entry> edits = List({"--who", me});
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].detail, "add watcher level MONITORING address 127.0.0.1");
    EXPECT_EQ(edits[1].detail, "delete watcher");

    const RunResult verified = Registrar(m_inst.Dir(), {"audit", "verify", "--db", m_inst.DbPath()});
    EXPECT_EQ(verified.code, 0) << verified.output;
    EXPECT_NE(verified.output.find("audit trail intact"), std::string::npos) << verified.output;
    // No password or hash is in any record.
    const RunResult all = Registrar(m_inst.Dir(), {"audit", "list", "--db", m_inst.DbPath()});
    for (const char* secret : {"m-pass", "g-pass", "n-pass", "w-pass", "wrong\"", "argon2"})
        EXPECT_EQ(all.output.find(secret), std::string::npos) << secret << "\n" << all.output;
}

TEST_F(AuditTest, CommandsAnsweredBeforeAKillSurviveItAndAnEditedRecordIsNamed)
{
    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    ASSERT_TRUE(m_inst.WaitForLog("CCastellanDispatch Connected"));
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    ASSERT_TRUE(general->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general")));
    general->Drain(300);

    constexpr int Storm = 400;
    for (int i = 0; i < Storm; ++i)
        ASSERT_TRUE(general->SendManage(i % 2 ? CMD_RUN_PROCESS : CMD_QUIT_PROCESS, 1 + i % 2));
    int answered = 0;
    WirePacket p;
    while (answered < Storm / 2 && general->Receive(p, 3000))
        if ((p.Cmd() == CMD_RUN_PROCESS || p.Cmd() == CMD_QUIT_PROCESS) && p.Error() == ERROR_NONE)
            ++answered;
    ASSERT_GT(answered, 0);
    m_inst.Process().Stop(SIGKILL, 5000);
    // Whatever else arrived before the kill counts too.
    while (general->Receive(p, 200))
        if ((p.Cmd() == CMD_RUN_PROCESS || p.Cmd() == CMD_QUIT_PROCESS) && p.Error() == ERROR_NONE)
            ++answered;

    ASSERT_TRUE(m_inst.StartServer());
    EXPECT_TRUE(m_inst.StopServer());
    const std::vector<Entry> commands = List({"--what", "command", "--who", "general"});
    int recorded = 0;
    for (const Entry& e : commands)
        recorded += e.answer == "0";
    EXPECT_GE(recorded, answered);
    const std::vector<Entry> starts = List({"--what", "start"});
    EXPECT_EQ(starts.size(), 2u);

    RunResult verified = Registrar(m_inst.Dir(), {"audit", "verify", "--db", m_inst.DbPath()});
    EXPECT_EQ(verified.code, 0) << verified.output;

    // Someone with write access to the file turns a refused command into an accepted one.
    {
        CSQLite db;
        ASSERT_TRUE(db.Open(m_inst.DbPath().c_str()));
        ASSERT_TRUE(db.ExecuteQuery("UPDATE TblAudit SET Detail = 'terminate' WHERE Seq = 5"));
    }
    verified = Registrar(m_inst.Dir(), {"audit", "verify", "--db", m_inst.DbPath()});
    EXPECT_EQ(verified.code, 1) << verified.output;
    EXPECT_NE(verified.output.find("record 5 does not match its hash"), std::string::npos) << verified.output;
}
} // namespace
