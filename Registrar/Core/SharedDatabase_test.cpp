// registrar (and tallyman) on the database file of a running castellan: an account made on the
// command line logs in, edits made meanwhile are picked up by castellan's "reload", and the
// programs wait for each other's locks instead of failing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/RegistrarCliTestRun.h"

namespace
{
using namespace CastellanTest;
using RegistrarTest::RunRegistrar;

TEST(RegistrarWithCastellan, AccountMadeOnTheCommandLineLogsIn)
{
    CInstallation inst;
    ASSERT_TRUE(inst.StartServer());
    // The password is passed as separate input ending in a newline, not among the arguments. The
    // server is already running, so the account reaches a database that castellan has open.
    const RegistrarTest::Result added =
        RunRegistrar(inst.Dir(), {"account", "add", "--db", inst.DbPath(), "--level", "MASTER", "night-ops"},
                     "F1rst-Master\n");
    ASSERT_EQ(added.status, 0) << added.err;

    // The wrong password differs in its last letter only, and it does not contain the text
    // searched for at the end.
    ZirTest::CFakeConsole wrong;
    ASSERT_TRUE(wrong.Connect(inst.ConsolePort()));
    EXPECT_EQ(wrong.Login("night-ops", "F1rst-Mastex"), ERROR_WRONG_PASSWORD);
    auto console = inst.LoggedInConsole("night-ops", "F1rst-Master");

    // Gathers what both programs printed and logged: the password must not appear in clear in any
    // of it.
    const std::string seen = added.out + added.err + RegistrarTest::Logs(inst.Dir()) + inst.Logs() +
                             inst.Process().Output();
    EXPECT_EQ(seen.find("F1rst-Master"), std::string::npos);
}

TEST(RegistrarWithCastellan, EditsMeanwhileArePickedUpByReloadAndLocksAreWaitedFor)
{
    CInstallation inst;
    inst.AddAccount("op", "op-pass", MASTER);
    ASSERT_TRUE(inst.StartServer());

    // Another program holds the write lock for a while: registrar waits for it and succeeds.
    std::atomic<bool> locked{false};
    // The holder uses its own connection. BEGIN IMMEDIATE takes SQLite's write lock at once
    // instead of at the first write, so the lock is held although nothing is changed.
    std::thread holder([&] {
        CCastellanDB other;
        ASSERT_TRUE(other.Initialize(inst.DbPath().c_str()));
        ASSERT_TRUE(other.GetSQLite().ExecuteQuery("BEGIN IMMEDIATE"));
        // Set only after the lock is taken, so registrar cannot start before there is something to
        // wait for.
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_TRUE(other.GetSQLite().ExecuteQuery("COMMIT"));
    });
    while (!locked)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const RegistrarTest::Result machine =
        RunRegistrar(inst.Dir(), {"machine", "add", "--db", inst.DbPath(), "127.0.0.1", "local"});
    // Joined before the ASSERT below: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the process.
    holder.join();
    ASSERT_EQ(machine.status, 0) << machine.err;

    // The order matters: the run info names path 1 and option 1, the first IDs of a new database,
    // and the machine added above.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"path", "add", "/opt/zir/bin/ZirGameServer"},
          {"option", "add", "-zone 1"},
          {"runinfo", "add", "--machine", "127.0.0.1", "--path", "1", "--option", "1"}})
    {
        std::vector<std::string> withDb = args;
        withDb.insert(withDb.end(), {"--db", inst.DbPath()});
        const RegistrarTest::Result r = RunRegistrar(inst.Dir(), withDb);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The windowed editor and the binding tool open the same file beside castellan (in builds
    // that have the desktop programs).
    const std::string tallymanBinary = std::string(ZIR_BINARY_DIR) + "/bin/tallyman";
    const bool desktop = std::filesystem::exists(tallymanBinary);
    ZirTest::WriteFile(inst.Dir() / "ZirSetupServerGroup.ini", "[SERVER_TYPE]\r\nSERVER_TYPE_NUM=0\r\n");
    ZirTest::CServerProcess registrarWindows, tallyman;
    if (desktop)
    {
        // The offscreen platform lets the windows start without a display, and a set
        // QT_QPA_PLATFORM passes registrar's own check for a desktop.
        ASSERT_TRUE(registrarWindows.Start(RegistrarTest::Binary(), {"--db", inst.DbPath()}, inst.Dir(),
                                           {"QT_QPA_PLATFORM=offscreen"}));
        ASSERT_TRUE(tallyman.Start(tallymanBinary, {"--db", inst.DbPath()}, inst.Dir(), {"QT_QPA_PLATFORM=offscreen"}));
        // False means the program is still running after the wait. tallyman needs only 100 ms more
        // because it has been running during the first 1500.
        EXPECT_FALSE(registrarWindows.WaitExit(1500)) << registrarWindows.Output();
        EXPECT_FALSE(tallyman.WaitExit(100)) << tallyman.Output();
    }

    // castellan started before the run info existed, so the count of 1 can only come from reading
    // the database again.
    const std::string reloaded = inst.Command("reload", "Reloaded");
    EXPECT_NE(reloaded.find("Reloaded: 1 run infos"), std::string::npos) << reloaded;
    ZirTest::CFakeConsole console;
    ASSERT_TRUE(console.Connect(inst.ConsolePort()));
    ASSERT_EQ(console.Login("op", "op-pass"), 0);
    std::vector<RunInfo> runInfos;
    ASSERT_TRUE(ZirTest::CFakeAgent::ReceiveRunInfoTransfer(console, runInfos, nullptr, 5000));
    ASSERT_EQ(runInfos.size(), 1u);
    EXPECT_EQ(runInfos[0].dwRunID, 1u);
    EXPECT_STREQ(runInfos[0].szPath, "/opt/zir/bin/ZirGameServer");
    // The server name sent to the console is the name of the machine, given to "machine add"
    // above.
    EXPECT_STREQ(runInfos[0].szServerName, "local");

    // Both programs are stopped before their logs are searched for error lines.
    if (desktop)
    {
        registrarWindows.Stop();
        tallyman.Stop();
    }
    EXPECT_EQ(RegistrarTest::Logs(inst.Dir() / "registrar").find("[Ty-ERR]"), std::string::npos);
    EXPECT_EQ(RegistrarTest::Logs(inst.Dir() / "tallyman").find("[Ty-ERR]"), std::string::npos);
}
} // namespace
