// End-to-end: what operators do against the real castellan lands in the audit trail, in order,
// with its operator, address, RunID and answer; registrar lists and verifies it; a castellan
// killed in the middle of a storm of commands keeps every command it answered.

#include "TestSupport/CastellanTestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <regex>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/SQLite.h"
#include "ManageLibrary/Network/Dispatch/AuditWire.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditQuery.h"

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
    // What follows is the stop: the console still connected and the agent let go, then
    // castellan itself, last.
    const std::vector<std::string> atStop(keys.begin() + expected.size(), keys.end());
    EXPECT_NE(std::find(atStop.begin(), atStop.end(), "logout master 127.0.0.1 null null"), atStop.end());
    EXPECT_NE(std::find(atStop.begin(), atStop.end(), "agent castellan 127.0.0.2 null null"), atStop.end());
    EXPECT_EQ(keys.back(), "stop castellan  null null");

    const std::vector<Entry> notices = List({"--what", "notice"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].detail, "text 'Maintenance at 4' to every server");
    const std::vector<Entry> runOne = List({"--run", "1", "--who", "general"});
    ASSERT_EQ(runOne.size(), 1u);
    EXPECT_EQ(runOne[0].detail, "start on Machine-A (ZIRGAMESERVER)");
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
// castellan's answer to one audit query: its code, the records (oldest first), how many record
// packets carried them and the closing packet.
struct QueryAnswer
{
    int code = -1;
    std::vector<AuditRecord> records;
    int packets = 0;
    AuditQueryEnd end{};
};

QueryAnswer Query(CFakeConsole& console, const AuditFilter& filter)
{
    QueryAnswer answer;
    AuditQueryRequest request;
    if (!AuditWire::MakeRequest(filter, request) || !console.SendManage(CMD_AUDIT_QUERY, 0, &request, sizeof(request)))
        return answer;
    WirePacket p;
    while (console.ReceiveCmd(CMD_AUDIT_QUERY, p, 5000))
    {
        if (p.Error() != ERROR_NONE)
        {
            answer.code = p.Error();
            EXPECT_TRUE(p.Data().empty());
            return answer;
        }
        const std::string data = p.Data();
        if (p.Manage().usSubCommand == AUDIT_RECORDS)
        {
            ++answer.packets;
            EXPECT_TRUE(AuditWire::ReadRecords(data.data(), data.size(), answer.records));
            continue;
        }
        EXPECT_EQ(p.Manage().usSubCommand, AUDIT_FINISH);
        EXPECT_EQ(data.size(), sizeof(AuditQueryEnd));
        std::memcpy(&answer.end, data.data(), std::min(data.size(), sizeof(AuditQueryEnd)));
        answer.code = ERROR_NONE;
        return answer;
    }
    return answer;
}

// Queries, waiting out the console's minimum interval first.
QueryAnswer QueryLater(CFakeConsole& console, const AuditFilter& filter)
{
    std::this_thread::sleep_for(AuditQuery::MinInterval + std::chrono::milliseconds(50));
    return Query(console, filter);
}

TEST_F(AuditTest, AMasterConsoleReadsTheTrailPageByPageAndEveryoneElseIsRefused)
{
    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    ASSERT_TRUE(m_inst.WaitForLog("CCastellanDispatch Connected"));
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    auto master = m_inst.LoggedInConsole("master", "m-pass");
    ASSERT_TRUE(general->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general")));
    general->Drain(300);
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NONE);
    EXPECT_EQ(general->Command(CMD_KILL_PROCESS, 2), ERROR_NONE);
    EXPECT_EQ(general->Command(CMD_QUIT_PROCESS, 99), ERROR_UNKNOWN_RUN_ID);
    master->Drain(200);

    // The latest commands, oldest first, with what castellan answered and the server's name.
    AuditFilter commands;
    commands.kind = AuditKinds::Command;
    QueryAnswer answer = Query(*master, commands);
    ASSERT_EQ(answer.code, ERROR_NONE);
    ASSERT_EQ(answer.records.size(), 3u);
    EXPECT_EQ(answer.records[0].detail, "start on Machine-A (ZIRGAMESERVER)");
    EXPECT_EQ(answer.records[0].operatorID, "general");
    EXPECT_EQ(answer.records[0].address, "127.0.0.1");
    EXPECT_EQ(answer.records[0].runID, 1);
    EXPECT_EQ(answer.records[0].answer, 0);
    EXPECT_EQ(answer.records[1].detail, "terminate on Machine-A (ZIRGAMESERVER)");
    EXPECT_EQ(answer.records[2].detail, "shutdown (no such RunID)");
    EXPECT_EQ(answer.records[2].answer, ERROR_UNKNOWN_RUN_ID);
    EXPECT_EQ(answer.end.records, 3u);
    EXPECT_EQ(answer.end.more, 0);

    // A query right after the last one waits its turn.
    EXPECT_EQ(Query(*master, commands).code, ERROR_AUDIT_LATER);

    // Two at a time: the latest two say there is more, the next page holds the first.
    commands.limit = 2;
    answer = QueryLater(*master, commands);
    ASSERT_EQ(answer.records.size(), 2u);
    EXPECT_EQ(answer.end.more, 1);
    EXPECT_EQ(answer.records[0].runID, 2);
    commands.beforeSeq = answer.end.oldestSeq;
    answer = QueryLater(*master, commands);
    ASSERT_EQ(answer.records.size(), 1u);
    EXPECT_EQ(answer.records[0].runID, 1);
    EXPECT_EQ(answer.end.more, 0);

    // An operator filter, and the console's own login among the latest of everything.
    AuditFilter mine;
    mine.operatorID = "master";
    answer = QueryLater(*master, mine);
    ASSERT_FALSE(answer.records.empty());
    EXPECT_EQ(answer.records[0].kind, AuditKinds::Login);

    // Long texts: an answer over several packets, each text cut to what a packet allows.
    const std::string longText = std::string(1500, 'x') + '\0';
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(general->Command(CMD_SERVER_COMMAND, 1, longText), ERROR_NONE);
    AuditFilter texts;
    texts.runID = 1;
    texts.kind = AuditKinds::Command;
    answer = QueryLater(*master, texts);
    ASSERT_EQ(answer.records.size(), 31u);
    EXPECT_GE(answer.packets, 2);
    EXPECT_EQ(answer.records.back().detail.size(), AuditWire::MaxDetail);

    // Anyone but a MASTER gets the refusal with no record; so does a malformed query.
    EXPECT_EQ(QueryLater(*general, commands).code, ERROR_NOT_ALLOWED);
    ASSERT_TRUE(master->SendManage(CMD_AUDIT_QUERY, 0, "short", 5));
    WirePacket p;
    ASSERT_TRUE(master->ReceiveCmd(CMD_AUDIT_QUERY, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_MALFORMED);
    AuditQueryRequest unterminated;
    ASSERT_TRUE(AuditWire::MakeRequest(AuditFilter{}, unterminated));
    std::memset(unterminated.operatorID, 'a', sizeof(unterminated.operatorID));
    std::this_thread::sleep_for(AuditQuery::MinInterval);
    ASSERT_TRUE(master->SendManage(CMD_AUDIT_QUERY, 0, &unterminated, sizeof(unterminated)));
    ASSERT_TRUE(master->ReceiveCmd(CMD_AUDIT_QUERY, p, 3000));
    EXPECT_EQ(p.Error(), ERROR_MALFORMED);
    // A console that has not logged in is not answered at all.
    CFakeConsole stranger;
    ASSERT_TRUE(stranger.Connect(m_inst.ConsolePort()));
    AuditQueryRequest any;
    ASSERT_TRUE(AuditWire::MakeRequest(AuditFilter{}, any));
    ASSERT_TRUE(stranger.SendManage(CMD_AUDIT_QUERY, 0, &any, sizeof(any)));
    EXPECT_FALSE(stranger.ReceiveCmd(CMD_AUDIT_QUERY, p, 500));
    // castellan served everyone throughout.
    EXPECT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NONE);
}

TEST_F(AuditTest, AnswersWaitBrieflyForABusyFileThenGoOutAndTheirRecordFollows)
{
    auto agent = m_inst.ConnectedAgent("127.0.0.2");
    ASSERT_TRUE(m_inst.WaitForLog("CCastellanDispatch Connected"));
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    ASSERT_TRUE(general->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("general")));
    general->Drain(300);

    // Another program holds the file's write lock: the command is relayed, and its answer waits
    // for the record only briefly, so the console is still served within half a second or so.
    CSQLite other;
    ASSERT_TRUE(other.Open(m_inst.DbPath().c_str()));
    ASSERT_TRUE(other.ExecuteQuery("BEGIN IMMEDIATE"));
    ASSERT_TRUE(general->SendManage(CMD_RUN_PROCESS, 1));
    WirePacket p;
    ASSERT_TRUE(general->ReceiveCmd(CMD_RUN_PROCESS, p, 2500));
    EXPECT_EQ(p.Error(), ERROR_NONE);
    EXPECT_TRUE(m_inst.WaitForLog("answers go out before 1 records are written"));
    // The record waited in memory and is written once the file is free.
    ASSERT_TRUE(other.ExecuteQuery("COMMIT"));
    std::vector<Entry> commands;
    for (int i = 0; i < 50 && commands.empty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        commands = List({"--what", "command"});
    }
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].answer, "0");
}

// A flood of one refusal is one record and a count.
TEST_F(AuditTest, AFloodOfOneRefusalIsFoldedAndCounted)
{
    auto general = m_inst.LoggedInConsole("general", "g-pass");
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(general->Command(CMD_RUN_PROCESS, 1), ERROR_NO_RIGHTS);
    EXPECT_TRUE(m_inst.StopServer());
    const std::vector<Entry> refused = List({"--what", "command"});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].detail, "start on Machine-A (ZIRGAMESERVER)");
    EXPECT_EQ(refused[0].answer, "4");
    EXPECT_EQ(refused[1].detail.rfind("start on Machine-A (ZIRGAMESERVER) (repeated 19 more times within ", 0), 0u)
        << refused[1].detail;
}
} // namespace
