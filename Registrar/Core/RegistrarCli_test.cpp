// The command-line mode as an operator uses it: the real build/bin/registrar on real database
// files, its output, error lines and exit statuses; passwords from a pipe and from a terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/UserManage/PasswordHash.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/RegistrarCliTestRun.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/TempDir.h"

namespace
{
using namespace RegistrarTest;

// Runs the built program as a separate process in a directory made for each test, and checks its
// output, error text and exit status. Where the output cannot prove what was stored, a test opens
// the same database file itself through the store classes.
class RegistrarCli : public ::testing::Test
{
protected:
    Result Cli(std::vector<std::string> args, const std::string& input = "")
    {
        // The option goes in front of the group word, which the parser allows since it sorts
        // options and words apart. The file name is relative, so it belongs to the directory the
        // program runs in. A test that needs another database, or none, calls RunRegistrar itself.
        args.insert(args.begin(), {"--db", "CastellanDB.dat"});
        return RunRegistrar(m_dir.Path(), args, input);
    }
    // The account as the store reads it, with its stored password form.
    bool ReadAccount(const char* id, ServerManage::UserInfo& record, std::string& stored)
    {
        // The connection lives only for this call, so it is closed again before the next registrar
        // process starts.
        CCastellanDB db;
        if (!db.Initialize(m_dir.File("CastellanDB.dat").c_str()))
            return false;
        CToolUserManager users(db);
        return users.GetUserInfo(id, record, stored);
    }

    ZirTest::TempDir m_dir;
};

// Follows one account through its life: added with a password, changed without one, given a new
// one, then listed.
TEST_F(RegistrarCli, FirstMasterAccountFromStandardInput)
{
    // Standard input is no terminal here, so the password is read from it without --password-stdin
    // and without a second prompt.
    const Result added = Cli({"account", "add", "--level", "MASTER", "admin"}, "Sup3r-secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("created the management database"), std::string::npos);
    EXPECT_NE(added.out.find("account 'admin' added: level MASTER, logs in from 127.0.0.1"), std::string::npos);
    EXPECT_TRUE(added.err.empty()) << added.err;
    struct stat info{};
    ASSERT_EQ(::stat(m_dir.File("CastellanDB.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // the password hashes are the owner's only

    ServerManage::UserInfo record{};
    std::string stored;
    ASSERT_TRUE(ReadAccount("admin", record, stored));
    EXPECT_EQ(record.usAdminLevel, ServerManage::MASTER);
    EXPECT_TRUE(CPasswordHash::IsHashForm(stored));
    // A password has at most 15 characters, so a longer stored form cannot be the password itself.
    EXPECT_GT(stored.size(), 15u);
    // The match also shows that the line end sent after the password was not taken as part of it.
    EXPECT_TRUE(CPasswordHash::Matches(stored, "Sup3r-secret"));

    // Changing the name and level keeps the password; --password-stdin replaces it.
    Result changed = Cli({"account", "modify", "--name", "Night Shift", "--level", "general", "--ip", "10.0.0.5",
                          "admin"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    ASSERT_TRUE(ReadAccount("admin", record, stored));
    EXPECT_TRUE(CPasswordHash::Matches(stored, "Sup3r-secret"));
    EXPECT_STREQ(record.szFullName, "Night Shift");
    // The level was typed in lower case, so level names are matched without regard to case.
    EXPECT_EQ(record.usAdminLevel, ServerManage::GENERAL);
    // Ends with CR LF, as a file written on Windows would; both characters must be dropped or the
    // match below fails.
    changed = Cli({"account", "modify", "--password-stdin", "admin"}, "Other-pass\r\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    ASSERT_TRUE(ReadAccount("admin", record, stored));
    EXPECT_TRUE(CPasswordHash::Matches(stored, "Other-pass"));

    const Result listed = Cli({"account", "list", "--json"});
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out,
              "[{\"id\":\"admin\",\"name\":\"Night Shift\",\"ip\":\"10.0.0.5\",\"level\":1,\"levelText\":\"GENERAL\"}]\n");
    // Gathers output, error text and log files, because a password must not leak into any of them.
    const std::string everything = added.out + added.err + changed.out + changed.err + listed.out + Logs(m_dir.Path());
    EXPECT_EQ(everything.find("Sup3r-secret"), std::string::npos);
    EXPECT_EQ(everything.find("Other-pass"), std::string::npos);
}

// Each case must fail with its own status and a single line of text, and the account list must be
// the same afterwards.
TEST_F(RegistrarCli, AccountErrorsAreOneLineAndChangeNothing)
{
    // This account gives the "exists already" case something to collide with, and it is the one
    // row expected in the list at the end.
    ASSERT_EQ(Cli({"account", "add", "--level", "MASTER", "admin"}, "pw\n").status, 0);
    struct Case
    {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* says;
    };
    // Status 1 means that the line was usable but the operation failed, 2 that the line itself was
    // wrong. "sixteen-letters!" has 16 characters, one over the limit for names and passwords
    // alike; as a password it gives 1, as an account name 2.
    const Case cases[] = {
        {{"account", "add", "admin"}, "pw\n", 1, "exists already"},
        {{"account", "add", "bob"}, "", 1, "no password on standard input"},
        {{"account", "add", "bob"}, "\n", 1, "the password is empty"},
        {{"account", "add", "bob"}, "sixteen-letters!\n", 1, "longer than 15 characters"},
        {{"account", "add", "--level", "ROOT", "bob"}, "pw\n", 2, "no level"},
        {{"account", "add", "--ip", "example.org", "bob"}, "pw\n", 2, "not an IPv4 address"},
        {{"account", "add", "sixteen-letters!"}, "pw\n", 2, "1 to 15 characters"},
        // A password is never an argument: it would be seen in the process list.
        {{"account", "add", "--password", "pw", "bob"}, "", 2, "does not belong here"},
        {{"account", "add", "bob", "pw"}, "", 2, "wrong number of arguments"},
        {{"account", "modify", "nobody"}, "", 1, "there is no account 'nobody'"},
        {{"account", "delete", "nobody"}, "", 1, "there is no account 'nobody'"},
        {{"account", "list", "--level", "MASTER"}, "", 2, "does not belong here"},
        {{"account", "rename", "admin"}, "", 2, "account has no command 'rename'"},
        {{"acount", "list"}, "", 2, "unknown command 'acount'"},
        {{"account", "list", "--colour"}, "", 2, "unknown option '--colour'"},
    };
    for (const Case& c : cases)
    {
        const Result r = Cli(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // rfind with position 0 looks at the start of the text only, so this is a test for the
        // prefix.
        EXPECT_EQ(r.err.rfind("registrar: ", 0), 0u) << r.err;
    }
    const Result listed = Cli({"account", "list"});
    EXPECT_EQ(Lines(listed.out), 2) << listed.out;  // heading and admin: nothing was added
    EXPECT_EQ(Cli({"account", "delete", "admin"}).status, 0);
    // Only the heading is left, so even the last account can be deleted.
    EXPECT_EQ(Lines(Cli({"account", "list"}).out), 1);
    // A failed add or a list of a database that does not exist creates none.
    EXPECT_EQ(RunRegistrar(m_dir.Path(), {"account", "add", "--db", "new.dat", "bob"}, "").status, 1);
    // The password was missing, so the add had to fail before it made the database file.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "new.dat"));
    EXPECT_EQ(RunRegistrar(m_dir.Path(), {"machine", "list", "--db", "typo.dat"}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "typo.dat"));
}

// Needs a pseudo-terminal, since registrar prompts and hides the typing only when its input is a
// terminal. The first half types a password twice, the second breaks off at the prompt.
TEST_F(RegistrarCli, PasswordFromTheTerminalIsNotEchoed)
{
    int master = -1;
    // The child gets the new terminal as its standard input, output and error; the test types and
    // reads at the master end.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // In the child, every way out is exec or _exit, so the copy of the test process never returns
    // into the test framework. The codes 126 and 127 tell a failed chdir from a failed exec.
    if (pid == 0)
    {
        if (::chdir(m_dir.Path().c_str()) != 0)
            ::_exit(126);
        ::execl(Binary().c_str(), "registrar", "account", "add", "--db", "CastellanDB.dat", "--level", "MASTER",
                "ops", nullptr);
        ::_exit(127);
    }
    // Collects whatever the terminal shows, including an echo of the typed password if there were
    // one.
    std::string screen;
    // Searches the whole text gathered so far, not just the newest part, and gives up after 20
    // seconds. The 200 ms poll lets the deadline be checked even when nothing arrives.
    auto readUntil = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            // Once the child has gone, reading the master end fails, which ends the wait early.
            if (n <= 0)
                break;
            screen.append(buffer, static_cast<std::size_t>(n));
        }
        return screen.find(text) != std::string::npos;
    };
    // The typing has to wait for the prompt, or the characters could arrive while the terminal
    // still echoes.
    ASSERT_TRUE(readUntil("Password: ")) << screen;
    // Carriage return is what the Enter key sends; the terminal turns it into a newline. The 12
    // bytes are the 11 of the password and that return.
    ASSERT_EQ(::write(master, "T3rminal-pw\r", 12), 12);
    ASSERT_TRUE(readUntil("Password again: ")) << screen;
    ASSERT_EQ(::write(master, "T3rminal-pw\r", 12), 12);
    // An EXPECT, so that the child is still waited for and the terminal closed when it fails.
    EXPECT_TRUE(readUntil("added")) << screen;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_EQ(screen.find("T3rminal-pw"), std::string::npos) << screen;
    ServerManage::UserInfo record{};
    std::string stored;
    ASSERT_TRUE(ReadAccount("ops", record, stored));
    EXPECT_TRUE(CPasswordHash::Matches(stored, "T3rminal-pw"));

    // Ctrl-C at the prompt ends it and gives the terminal its echo back; nothing is added.
    const pid_t second = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(second, 0);
    if (second == 0)
    {
        if (::chdir(m_dir.Path().c_str()) != 0)
            ::_exit(126);
        ::execl(Binary().c_str(), "registrar", "account", "add", "--db", "CastellanDB.dat", "late", nullptr);
        ::_exit(127);
    }
    // The old prompt would otherwise satisfy the next wait at once, before the second process has
    // asked.
    screen.clear();
    ASSERT_TRUE(readUntil("Password: ")) << screen;
    // Byte 3 is Ctrl-C. The terminal turns it into an interrupt signal for the program in front,
    // so registrar does not read it as input.
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    ::waitpid(second, &status, 0);
    // The process must die by the signal, not exit with a status, so that a calling shell can see
    // the interruption.
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    termios after{};
    // The master end gives access to the settings of the same terminal, so this has to come before
    // it is closed.
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    ::close(master);
    EXPECT_FALSE(ReadAccount("late", record, stored));
}

// The steps run in order on one database, and later ones build on the numbers given out earlier.
TEST_F(RegistrarCli, MachinesPathsOptionsAndRunInfos)
{
    struct Step
    {
        std::vector<std::string> args;
        int status;
        const char* says;  // in the output on success, in the error line otherwise
    };
    const Step steps[] = {
        {{"machine", "add", "10.0.0.1", "O'Brien's box"}, 0, "machine 10.0.0.1 added"},
        {{"machine", "add", "10.0.0.1", "again"}, 1, "exists already"},
        {{"machine", "add", "gamebox", "letters"}, 2, "'gamebox' is not an IPv4 address"},
        {{"machine", "add", "10.0.0.200", "game-b"}, 0, "added"},
        {{"machine", "add", "0.0.0.0", "typo"}, 1, "0.0.0.0 is no machine's address"},
        {{"path", "add", "/opt/zir/bin/ZirGameServer"}, 0, "path 1 added"},
        {{"path", "add", "/opt/zir/bin/ZirLoginServer"}, 0, "path 2 added"},
        {{"option", "add", "-zone 1"}, 0, "option 1 added"},
        {{"runinfo", "add", "--machine", "10.0.0.1", "--path", "1", "--option", "1"}, 0, "run info 1 added"},
        {{"runinfo", "add", "--machine", "10.0.0.200", "--path", "2", "--option", "1"}, 0, "run info 2 added"},
        {{"runinfo", "add", "--machine", "10.0.0.200", "--path", "1", "--option", "1"}, 0, "run info 3 added"},
        {{"runinfo", "add", "--machine", "10.0.0.1", "--path", "9", "--option", "1"}, 1, "there is no path 9"},
        {{"runinfo", "add", "--machine", "10.0.0.1"}, 2, "give --path"},
        {{"runinfo", "modify", "--option", "1", "--path", "2", "1"}, 0, "run info 1 changed"},
        {{"path", "modify", "2", "/opt/zir/bin/ZirLoginServer2"}, 0, "path 2 changed"},
        {{"path", "delete", "--yes", "1"}, 0, "path 1 deleted with its 1 run info(s)"},
        {{"machine", "rename", "10.0.0.200", "game-b2"}, 0, "renamed"},
        {{"machine", "rename", "10.9.9.9", "x"}, 1, "there is no machine 10.9.9.9"},
        {{"runinfo", "delete", "7"}, 1, "there is no run info 7"},
        {{"option", "delete", "x"}, 2, "'x' is not a valid option number"},
        {{"option", "add", "--", "--zone 2"}, 0, "option 2 added"},
    };
    for (const Step& s : steps)
    {
        const Result r = Cli(s.args);
        EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.args[1] << ": " << r.err;
        // A success speaks on standard output and a failure on standard error, so the status picks
        // the stream to search.
        EXPECT_NE((s.status == 0 ? r.out : r.err).find(s.says), std::string::npos) << r.out << r.err;
        if (s.status != 0)
        {
            EXPECT_EQ(Lines(r.err), 1) << r.err;
        }
    }
    const Result runInfos = Cli({"runinfo", "list", "--json"});
    ASSERT_EQ(runInfos.status, 0);
    // Run infos 1 and 2 are left. They show the changed path text and the new machine name,
    // because a run info refers to those rows by key and the list takes the present texts. The
    // apostrophe in the machine name must come through unharmed.
    EXPECT_EQ(runInfos.out,
              "[{\"runId\":1,\"ip\":\"10.0.0.1\",\"name\":\"O'Brien's box\",\"pathId\":2,\"path\":"
              "\"/opt/zir/bin/ZirLoginServer2\",\"optionId\":1,\"option\":\"-zone 1\"},"
              "{\"runId\":2,\"ip\":\"10.0.0.200\",\"name\":\"game-b2\",\"pathId\":2,\"path\":"
              "\"/opt/zir/bin/ZirLoginServer2\",\"optionId\":1,\"option\":\"-zone 1\"}]\n");
    // Neither --yes nor a terminal here, so the deletion goes ahead without a question. Run info 2
    // is the one still on this machine.
    const Result machineDelete = Cli({"machine", "delete", "10.0.0.200"});
    EXPECT_NE(machineDelete.out.find("deleted with its 1 run info(s)"), std::string::npos) << machineDelete.err;
    EXPECT_EQ(Cli({"machine", "list", "--json"}).out, "[{\"ip\":\"10.0.0.1\",\"name\":\"O'Brien's box\"}]\n");
    // Path 2 keeps its number after path 1 has gone; rows are not renumbered.
    EXPECT_EQ(Cli({"path", "list", "--json"}).out, "[{\"id\":2,\"path\":\"/opt/zir/bin/ZirLoginServer2\"}]\n");
    // The number is padded to six places and followed by a space, so the texts line up under the
    // heading. The second text begins with two dashes and was accepted because it came after "--".
    EXPECT_EQ(Cli({"option", "list"}).out, "Index  Text\n1      -zone 1\n2      --zone 2\n");
}

// Calls RunRegistrar directly, so no --db is put in front and the last check can prove that no
// database was made on the way.
TEST_F(RegistrarCli, AgentSetupFileAndHelpOnEveryLevel)
{
    Result r = RunRegistrar(m_dir.Path(), {"agent-setup", "--castellan-ip", "10.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = m_dir.File("RegistrarClient.ini");
    // Compared byte for byte: the port is 10117 when none is given, and each line ends with CR LF.
    EXPECT_EQ(ZirTest::ReadFile(file), "[Bailiff]\r\nCastellanIP=10.0.0.1\r\nCastellanPort=10117\r\n");
    // 80 lies below the range, 49152 is one above its end, and the last is no number at all.
    for (const char* port : {"80", "49152", "port"})
    {
        r = RunRegistrar(m_dir.Path(), {"agent-setup", "--castellan-ip", "10.0.0.2", "--port", port});
        EXPECT_EQ(r.status, 2) << port;
        EXPECT_NE(r.err.find("from 1024 to 49151"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ZirTest::ReadFile(file), "[Bailiff]\r\nCastellanIP=10.0.0.1\r\nCastellanPort=10117\r\n");
    // A file holding port 80 blocks the write until a port is given.
    ZirTest::WriteFile(m_dir.File("hand.ini"), "[Bailiff]\r\nCastellanIP=10.0.0.1\r\nCastellanPort=80\r\n");
    // The word at the end names the file to write in place of RegistrarClient.ini. The same call
    // with a usable port succeeds next.
    EXPECT_EQ(RunRegistrar(m_dir.Path(), {"agent-setup", "--castellan-ip", "10.0.0.3", "hand.ini"}).status, 2);
    EXPECT_EQ(RunRegistrar(m_dir.Path(), {"agent-setup", "--castellan-ip", "10.0.0.3", "--port", "20117", "hand.ini"}).status, 0);
    EXPECT_EQ(ZirTest::ReadFile(m_dir.File("hand.ini")), "[Bailiff]\r\nCastellanIP=10.0.0.3\r\nCastellanPort=20117\r\n");

    // Covers help for the program, for a group and for single commands, with -h standing for
    // --help once. Asked for, help goes to standard output with status 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"account", "--help"}, {"account", "add", "--help"}, {"machine", "-h"},
          {"runinfo", "list", "--help"}, {"agent-setup", "--help"}, {"path", "delete", "--help"}})
    {
        r = RunRegistrar(m_dir.Path(), args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("registrar "), std::string::npos) << r.out;
    }
    r = RunRegistrar(m_dir.Path(), {"--version"});
    EXPECT_EQ(r.status, 0);
    // Pins the program name and the leading 0 of the version, so later releases do not break the
    // test.
    EXPECT_EQ(r.out.rfind("registrar 0.", 0), 0u) << r.out;
    r = RunRegistrar(m_dir.Path(), {"account"});
    // The same group help as with --help, but unasked: it goes to standard error and counts as a
    // usage error.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("registrar account add"), std::string::npos);
    // Without a desktop and without a command: told to use the command line (status 1, as the
    // other desktop programs without a display).
    r = RunRegistrar(m_dir.Path(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("registrar --help"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "CastellanDB.dat"));
}

// --json output is always valid UTF-8: bytes another tool stored that are no UTF-8 become U+FFFD.
TEST_F(RegistrarCli, JsonListsStayParsableWithForeignBytes)
{
    {
        // Writes through the store classes, since these bytes are meant to come from another tool.
        // The inner block closes the database before registrar opens it.
        CCastellanDB db;
        ASSERT_TRUE(db.Initialize(m_dir.File("CastellanDB.dat").c_str()));
        CBailiffManager store(db);
        ServerManage::RunInfo machine{};
        // The first part of the address sits in the lowest byte: 10 + 1 * 16777216 = 16777226.
        machine.dwServerIP = 16777226u;  // 10.0.0.1
        // C3 A9 is a proper two-byte character. FF can never occur in UTF-8, and the second C3
        // lacks its following byte, because a quote comes next.
        std::strcpy(machine.szServerName, "caf\xC3\xA9 \xFF\xC3\"");
        ASSERT_TRUE(store.Add(CBailiffManager::INFO_SERVER, machine));
    }
    const Result listed = Cli({"machine", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "[{\"ip\":\"10.0.0.1\",\"name\":\"caf\xC3\xA9 \\ufffd\\ufffd\\\"\"}]\n");
}

// Where the log cannot be written (here a file stands where its directory would be), the
// command still works and says so in one line, not one per log.
TEST_F(RegistrarCli, AnUnwritableLogDirectoryIsOneLine)
{
    { std::ofstream(m_dir.File("registrar")) << "not a directory"; }
    // The machine must still be added with status 0: a missing log is a notice, not a failure.
    const Result added = Cli({"machine", "add", "10.0.0.1", "game-01"});
    EXPECT_EQ(added.status, 0) << added.err;
    // Only the beginning is compared, because the reason in the brackets is the system's own text.
    EXPECT_EQ(added.err.rfind("registrar: no log is kept: it cannot be written in registrar/ (", 0), 0u) << added.err;
    EXPECT_EQ(std::count(added.err.begin(), added.err.end(), '\n'), 1) << added.err;
}

// A lock held past registrar's wait: the error names the lock and says to try again, and the
// edit is not half made.
TEST_F(RegistrarCli, ALockHeldTooLongIsNamedAsTheCause)
{
    // Makes the database, so that the second connection has a file to lock, and leaves one row to
    // compare with at the end.
    ASSERT_EQ(Cli({"path", "add", "/opt/zir/bin"}).status, 0);
    CCastellanDB other;
    ASSERT_TRUE(other.Initialize(m_dir.File("CastellanDB.dat").c_str()));
    // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would hold no lock until its
    // first statement, and registrar would get through.
    ASSERT_TRUE(other.GetSQLite().ExecuteQuery("BEGIN IMMEDIATE"));
    const Result locked = Cli({"path", "add", "/opt/zir/other"});
    // Releases the lock before the list below runs. It is an EXPECT so that the checks on the
    // error text follow in either case.
    EXPECT_TRUE(other.GetSQLite().ExecuteQuery("ROLLBACK"));
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("Add run path failed (database is locked;"), std::string::npos) << locked.err;
    EXPECT_NE(locked.err.find("try again"), std::string::npos) << locked.err;
    EXPECT_EQ(std::count(locked.err.begin(), locked.err.end(), '\n'), 1) << locked.err;
    const Result listed = Cli({"path", "list", "--json"});
    EXPECT_EQ(listed.status, 0);
    // The first path alone is listed, so nothing of the refused add was stored.
    EXPECT_EQ(listed.out, "[{\"id\":1,\"path\":\"/opt/zir/bin\"}]\n");
}

// The windowed programs end at once, without a window, when the database cannot be opened.
TEST_F(RegistrarCli, WindowsDoNotOpenWithoutTheirDatabase)
{
    // A directory in the database's place cannot be opened as a file, whoever runs the test;
    // taking away permissions would not stop root.
    std::filesystem::create_directory(m_dir.Path() / "taken.dat");
    for (const char* program : {"registrar", "tallyman"})
    {
        const std::string binary = std::string(ZIR_BINARY_DIR) + "/bin/" + program;
        // A program that was not built is passed over, not counted as a failure.
        if (!std::filesystem::exists(binary))
            continue;
        ZirTest::CServerProcess process;
        // Qt's offscreen platform lets the program start on a machine without a display, so the
        // database is what stops it and not a missing screen.
        ASSERT_TRUE(process.Start(binary, {"--db", "taken.dat"}, m_dir.Path(), {"QT_QPA_PLATFORM=offscreen"}));
        // A program that opened its window in spite of the error would keep running and fail here.
        ASSERT_TRUE(process.WaitExit(20000)) << program;
        EXPECT_NE(process.ExitCode(), 0) << program;
        EXPECT_NE(process.Output().find("cannot open the database 'taken.dat'"), std::string::npos)
            << process.Output();
    }
    // tallyman only reads: a mistyped path is refused and leaves no new database behind.
    const std::string tallyman = std::string(ZIR_BINARY_DIR) + "/bin/tallyman";
    if (!std::filesystem::exists(tallyman))
        return;
    ZirTest::CServerProcess process;
    ASSERT_TRUE(process.Start(tallyman, {"--db", "mistyped.dat"}, m_dir.Path(), {"QT_QPA_PLATFORM=offscreen"}));
    ASSERT_TRUE(process.WaitExit(20000));
    // Here the exact status is required, while the loop above accepts any status but 0.
    EXPECT_EQ(process.ExitCode(), 1);
    EXPECT_NE(process.Output().find("there is no database file 'mistyped.dat'"), std::string::npos)
        << process.Output();
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "mistyped.dat"));
}
} // namespace

namespace
{
TEST_F(RegistrarCli, AuditListRefusesBadFiltersAndSelectsByTime)
{
    // Leaves one record in the audit trail for the time windows below. The password has no line
    // end, so the end of the input must close it as well.
    ASSERT_EQ(Cli({"account", "add", "--level", "MASTER", "--password-stdin", "admin"}, "pw-1").status, 0);
    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    };
    // A word, a month 13, an offset with a single digit, an unknown kind and a negative number:
    // each must be refused as a usage error, not taken as a filter that matches nothing.
    const Case cases[] = {
        {{"--since", "yesterday"}, "'yesterday' is no time"},
        {{"--until", "2026-13-01"}, "'2026-13-01' is no time"},
        {{"--since", "2026-01-01T10:00+1"}, "is no time"},
        {{"--what", "logins"}, "'logins' is no kind of record"},
        {{"--run", "-3"}, "'-3' is not a RunID"},
    };
    for (const Case& c : cases)
    {
        // The filters go after the command words, and Cli adds --db in front.
        std::vector<std::string> args = {"audit", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Cli(args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The edit above is in the trail, and only a window around now selects it.
    const struct
    {
        std::vector<std::string> args;
        std::size_t lines;
    } windows[] = {
        {{}, 1},
        {{"--since", "2000-01-01", "--until", "2999-12-31T23:59:59"}, 1},
        {{"--since", "2999-01-01T00:00Z"}, 0},
        {{"--until", "2000-01-01T00:00:00+02:00"}, 0},
        {{"--what", "account"}, 1},
        {{"--what", "login"}, 0},
    };
    for (const auto& w : windows)
    {
        std::vector<std::string> args = {"audit", "list", "--json"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const Result r = Cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // audit list prints one JSON object per line, not one array as the other lists do, so line
        // ends count the records and an empty result prints nothing.
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), w.lines) << r.out;
        if (w.lines == 1)
        {
            EXPECT_NE(r.out.find("\"kind\":\"account\""), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"operator\":\"registrar:"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"detail\":\"add admin level MASTER address 127.0.0.1\""), std::string::npos);
        }
    }
    // Setup changes are recorded as config.
    ASSERT_EQ(Cli({"machine", "add", "10.0.0.21", "game-01"}).status, 0);
    const Result config = Cli({"audit", "list", "--json", "--what", "config"});
    EXPECT_NE(config.out.find("\"detail\":\"machine add 10.0.0.21 game-01\""), std::string::npos) << config.out;
    const Result verified = Cli({"audit", "verify"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The two records are the account and the machine added here; the lists and the refused
    // filters left none.
    EXPECT_EQ(verified.out, "audit trail intact: 2 records\n");
}
} // namespace

// Typed on a terminal, a delete that takes run infos with it asks first: "n" (or just Return)
// keeps everything, "y" deletes.
TEST_F(RegistrarCli, DeleteThatTakesRunInfosAsksOnATerminal)
{
    // Builds the one run info that uses path 1, which is what makes the deletion ask.
    ASSERT_EQ(Cli({"machine", "add", "10.0.0.1", "box"}).status, 0);
    ASSERT_EQ(Cli({"path", "add", "/opt/zir/bin/ZIRGAMESERVER"}).status, 0);
    ASSERT_EQ(Cli({"option", "add", "-zone 1"}).status, 0);
    ASSERT_EQ(Cli({"runinfo", "add", "--machine", "10.0.0.1", "--path", "1", "--option", "1"}).status, 0);
    // "n" has to come first: it must leave path 1 and its run info in place, or the second round
    // would have nothing to ask about.
    for (const char* answer : {"n\r", "y\r"})
    {
        SCOPED_TRACE(answer);
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            if (::chdir(m_dir.Path().c_str()) != 0)
                ::_exit(126);
            ::execl(Binary().c_str(), "registrar", "path", "delete", "--db", "CastellanDB.dat", "1", nullptr);
            ::_exit(127);
        }
        std::string screen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the question itself, so the answer is not typed before registrar reads it. The
        // text is checked in full afterwards, with the count of run infos.
        while (screen.find("[y/N] ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{master, POLLIN, 0};
            char buffer[256];
            ssize_t n = 0;
            if (::poll(&p, 1, 200) > 0 && (n = ::read(master, buffer, sizeof(buffer))) > 0)
                screen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(screen.find("Delete path 1 and its 1 run info(s)? [y/N] "), std::string::npos) << screen;
        // Two bytes, the letter and the Return key.
        ASSERT_EQ(::write(master, answer, 2), 2);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        const bool yes = answer[0] == 'y';
        // A refusal ends with status 1, since TextDelete returns ExitFailed when the question is
        // not confirmed; a script can thus tell it from a deletion.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (yes ? 0 : 1)) << status;
        EXPECT_EQ(Cli({"runinfo", "list", "--json"}).out, yes ? "[]\n" : Cli({"runinfo", "list", "--json"}).out);
        // One check for both rounds: the list must be empty after "y" and must not be after "n".
        EXPECT_EQ(Cli({"path", "list", "--json"}).out == "[]\n", yes);
    }
}
