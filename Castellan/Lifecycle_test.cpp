// End-to-end: castellan's start, refusal of a second instance, start-up failure, "reload" of edits
// another program made to the database, and the shutdown with its closing log entries.

#include "TestSupport/CastellanTestSupport.h"

#include <csignal>

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeAgent;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

// Makes a real connection attempt to the loopback address, so it is true only when something
// accepts on the port; a port that is merely bound counts as not listening.
bool Listening(unsigned short port)
{
    ZirTest::CLoopbackSocket probe;
    return probe.Connect("127.0.0.1", port, nullptr, 500);
}

TEST(LifecycleTest, ASecondInstanceIsRefusedWithoutOpeningAPort)
{
    CInstallation first;
    ASSERT_TRUE(first.StartServer());

    CInstallation second;
    // Each installation has a directory of its own; the shared runtime directory is what lets the
    // second castellan find the first one running.
    second.SetRuntimeDir(first.RuntimeDir());
    // With false as the last argument the call succeeds even for a program that is about to end,
    // so the exit is awaited separately.
    ASSERT_TRUE(second.StartServer({}, false));
    ASSERT_TRUE(second.Process().WaitExit(10000));
    EXPECT_EQ(second.Process().ExitCode(), 1);
    EXPECT_NE(second.Logs().find("Castellan already server operating now. please shutdown and restart"),
              std::string::npos);
    EXPECT_EQ(second.Process().Output().find("castellan ports:"), std::string::npos) << "no listener opened";
    // The refused start must leave the running instance untouched: still alive and still accepting
    // consoles.
    EXPECT_TRUE(first.Process().IsRunning());
    EXPECT_TRUE(Listening(first.ConsolePort()));
}

TEST(LifecycleTest, ATakenConsolePortFailsTheStartBeforeTheAgentListenerOpens)
{
    ZirTest::CTcpReceiver squatter; // another program holds the console port
    ASSERT_TRUE(squatter.IsListening());
    // Held without a listener: castellan could bind it, and nobody else can.
    ZirTest::CReservedPort agentPort;
    CInstallation inst;
    ASSERT_TRUE(inst.StartServerOnPorts(squatter.Port(), agentPort.Port(), {}, false));
    ASSERT_TRUE(inst.Process().WaitExit(15000)) << "a failed start ends the program";
    EXPECT_EQ(inst.Process().ExitCode(), 1);
    const std::string log = inst.Logs();
    EXPECT_NE(log.find("/ToolSessionListener add failed][Rt-CCastellan::ApplicationSpecificInit]"), std::string::npos)
        << log;
    // An agent listener that was tried and failed would leave this entry. Its absence, together
    // with the closed port below, shows that the start ended before that listener's turn.
    EXPECT_EQ(log.find("CastellanListener add failed"), std::string::npos);
    EXPECT_FALSE(Listening(agentPort.Port()));
}

TEST(LifecycleTest, PortsTheSystemChoseArePrintedOnceAndWrittenToThePortFile)
{
    CInstallation inst;
    // The relative name ends up in the installation's directory, where the file is read back
    // below.
    ASSERT_TRUE(inst.StartServer({"--port-file", "ports.txt"}));
    ASSERT_NE(inst.ConsolePort(), 0);
    ASSERT_NE(inst.AgentPort(), 0);
    // For ports 40001 and 40002 this is "castellan ports: console=40001 agent=40002" and a
    // newline. The file must equal it exactly, while the program's output may hold other lines
    // around it.
    const std::string line = "castellan ports: console=" + std::to_string(inst.ConsolePort()) +
                             " agent=" + std::to_string(inst.AgentPort()) + "\n";
    EXPECT_EQ(ZirTest::ReadFile(inst.Dir() / "ports.txt"), line);
    // Counts the prefix rather than the whole line, so a second announcement with different ports
    // would fail too.
    EXPECT_EQ(ZirTest::CountOccurrences(inst.Process().Output(), "castellan ports:"), 1u);
    EXPECT_NE(inst.Process().Output().find(line), std::string::npos) << "a line of its own";
    EXPECT_TRUE(Listening(inst.ConsolePort()));
    EXPECT_TRUE(Listening(inst.AgentPort()));
}

TEST(LifecycleTest, ExitAndCtrlCShutDownInOrderWithTheClosingEntries)
{
    for (bool bySignal : {false, true})
    {
        // A fresh installation for each way of stopping keeps the log of the first pass out of the
        // count of closing entries in the second.
        CInstallation inst;
        // A StatServer that refuses: its failed connect does not stop the start-up.
        inst.WriteIni("[STATSERVER_SEND_USER_INFO]\r\nSTAT_SERVER_IP=127.0.0.1\r\n");
        ASSERT_TRUE(inst.StartServer());
        if (bySignal)
            inst.Process().Stop(SIGINT, 15000);
        else
            ASSERT_TRUE(inst.StopServer());
        EXPECT_EQ(inst.Process().ExitCode(), 0) << bySignal;
        const std::string log = inst.Logs();
        EXPECT_NE(log.find("StatServer connection failed"), std::string::npos);
        const std::size_t tray = log.find("Terminate Castellan System Tray.");
        const std::size_t server = log.find("/finish server");
        const std::size_t threads = log.find("/finish process threads");
        ASSERT_NE(tray, std::string::npos) << bySignal;
        ASSERT_NE(server, std::string::npos);
        // A missing entry gives npos, the largest value, which would satisfy both comparisons
        // below; hence the check first. The tray and server entries may come in either order, but
        // both must precede this one.
        ASSERT_NE(threads, std::string::npos);
        EXPECT_LT(tray, threads);
        EXPECT_LT(server, threads);
        // The default, session and siege logs each end with their closing entry.
        EXPECT_EQ(ZirTest::CountOccurrences(log, "[Ty-NOR][로그를 끝냅니다.]"), 3u)
            << log;
    }
}

TEST(LifecycleTest, ReloadPicksUpWhatTheSetupEditorWrote)
{
    CInstallation inst;
    inst.AddAccount("master", "m-pass", MASTER);
    inst.AddMachine("127.0.0.2");
    inst.AddRunInfo(1, "127.0.0.2");
    ASSERT_TRUE(inst.StartServer());
    auto master = inst.LoggedInConsole("master", "m-pass");
    ASSERT_TRUE(master->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    WirePacket p;
    // Waits for the answer to the promotion, so that the run commands below come from a console
    // that is already the manager.
    ASSERT_TRUE(master->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));

    // The setup editor adds a machine with a run info while castellan runs.
    const int newMachine = AddressColumn("127.0.0.5");
    // Option 77 has no row in the options table, on purpose: the run info must still load, and its
    // option text is checked further down.
    ASSERT_TRUE(ExternalSql(inst.DbPath(), "INSERT INTO TblServerInfo VALUES (" + std::to_string(newMachine) +
                                               ", 'Machine-E'); INSERT INTO TblRunPath VALUES (500, '/opt/new');"
                                               " INSERT INTO TblRunInfo VALUES (500, 500, 77, " +
                                               std::to_string(newMachine) + ");"));
    // Not seen before the reload.
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 500), ERROR_UNKNOWN_RUN_ID);
    CFakeAgent early;
    ASSERT_TRUE(early.Connect(inst.AgentPort(), "127.0.0.5"));
    EXPECT_TRUE(early.WaitClosed(3000));

    EXPECT_NE(inst.Command("reload", "Reloaded").find("Reloaded: 2 run infos, 2 known agent addresses"),
              std::string::npos);
    auto agent = inst.ConnectedAgent("127.0.0.5");
    std::vector<RunInfo> infos;
    ASSERT_TRUE(agent->ReceiveRunInfos(infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].dwRunID, 500u);
    EXPECT_STREQ(infos[0].szPath, "/opt/new");
    EXPECT_STREQ(infos[0].szOption, "(null)") << "the option row is missing";
    EXPECT_STREQ(infos[0].szServerName, "Machine-E");
    // The same console session serves before and after both reloads, which shows that a reload
    // does not drop a logged-in manager.
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 500), 0);
    ASSERT_TRUE(agent->ReceiveCmd(CMD_RUN_PROCESS, p, 3000));

    // The tray's "Reload Setup(&R)" does the same: a removed run info is gone afterwards.
    ASSERT_TRUE(ExternalSql(inst.DbPath(), "DELETE FROM TblRunInfo WHERE RunID = 1;"));
    EXPECT_NE(inst.Command("menu 32773", "Reloaded").find("Reloaded: 1 run infos"), std::string::npos);
    EXPECT_EQ(master->Command(CMD_RUN_PROCESS, 1), ERROR_UNKNOWN_RUN_ID);
}
} // namespace
