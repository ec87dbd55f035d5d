// End-to-end: the stand-in console program against the real castellan. The console dispatch's
// own cases (login sequence and codes, rights, manager rights, account operations, malformed
// requests) are fed to it in-process (ConsoleDispatch_test).

#include "TestSupport/CastellanTestSupport.h"

namespace
{
using namespace CastellanTest;

// Gives each test its own installation with one account per right and a running castellan.
class ConsoleSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER, "127.0.0.1", "Master Name");
        m_inst.AddAccount("general", "g-pass", GENERAL);
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        m_inst.AddMachine("127.0.0.2", "Machine-A");
        for (int runId = 1; runId <= 30; ++runId)
            m_inst.AddRunInfo(runId, "127.0.0.2");
        // A fatal failure here keeps the test body from running, so no case is tried without a
        // server.
        ASSERT_TRUE(m_inst.StartServer());
    }

    CInstallation m_inst;
};

// The stand-in console as an operator runs it: the password on standard input.
struct ProbeRun
{
    int status;
    std::string output;
};

// Puts the "console" command and the port before the given options and passes the password through
// standard input only. The status is -1 when the program could not be started.
ProbeRun RunProbe(const CInstallation& inst, std::vector<std::string> args, const std::string& password)
{
    ZirTest::CServerProcess probe;
    args.insert(args.begin(), {"console", "--port", std::to_string(inst.ConsolePort())});
    if (!probe.Start(std::string(ZIR_BINARY_DIR) + "/bin/castellan_probe", args, inst.Dir()))
        return {-1, "not started"};
    // An empty password writes nothing at all, so the probe meets the end of its input at once;
    // the "no password on standard input" case depends on that.
    if (!password.empty())
        (void)probe.WriteLine(password);
    probe.CloseInput();
    // A probe still running after 20 seconds is stopped, so that a hang ends as a failed case with
    // its output shown.
    if (!probe.WaitExit(20000))
        probe.Stop();
    return {probe.ExitCode(), probe.Output()};
}
} // namespace

TEST_F(ConsoleSessionTest, ProbeTakesThePasswordFromStandardInputAndExitsOneWhenRefused)
{
    // The expected status tells who ended the run: 0 for a completed one, 1 when castellan refused
    // the login or a command, 2 when the probe gave up over its own input or options.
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
        // Every case starts with "--id", so args[1] is the account name.
        SCOPED_TRACE(c.args[1] + " " + c.password);
        const ProbeRun run = RunProbe(m_inst, c.args, c.password);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    // Started directly because RunProbe would add the command and port, and help has to work
    // without them.
    ZirTest::CServerProcess help;
    ASSERT_TRUE(help.Start(std::string(ZIR_BINARY_DIR) + "/bin/castellan_probe", {"--help"}, m_inst.Dir()));
    ASSERT_TRUE(help.WaitExit(5000));
    EXPECT_EQ(help.ExitCode(), 0);
    EXPECT_NE(help.Output().find("usage: castellan_probe console"), std::string::npos);
}
