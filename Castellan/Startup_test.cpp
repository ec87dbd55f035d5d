// End-to-end: castellan as an operator meets it at start: the exit status and the one line on
// standard error for each kind of failed start and usage error, --help and --version, --bind,
// the database created at start (announced, private) and the log files present from the start.

#include "TestSupport/CastellanTestSupport.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "ZirVersion.h"

namespace
{
using namespace CastellanTest;

// Asks from outside by opening a connection, so it tests what the server really accepts and not
// what it claims in its output. The probe is a local object and lasts no longer than the call.
bool ListeningOn(const char* address, unsigned short port)
{
    ZirTest::CLoopbackSocket probe;
    return probe.Connect(address, port, nullptr, 500);
}

// castellan run to its end in dir; the output holds standard output and standard error.
struct RunResult
{
    // Stays -1 when the program could not be started or had to be killed, a value that matches
    // none of the exit statuses (0, 1, 2) the tests expect.
    int exitCode = -1;
    std::string output;
};
// Runs the program without any input and waits for its end. A run that goes wrong is not reported
// here: the caller sees it as exit code -1, with an empty output or "(did not end)".
RunResult RunToEnd(const std::filesystem::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {})
{
    // The single-instance lock goes into ZIR_RUNTIME_DIR, so a directory below dir keeps this run
    // apart from any other castellan on the machine.
    std::filesystem::create_directories(dir / "rt");
    std::vector<std::string> environment = env;
    // rfind with position 0 matches at the start of the entry alone, so this asks whether the
    // caller has set the variable. If so, its value stands: the case with /proc/self/no/such/dir
    // depends on not being overridden.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("ZIR_RUNTIME_DIR=", 0) == 0; }))
        environment.push_back("ZIR_RUNTIME_DIR=" + (dir / "rt").string());
    ZirTest::CServerProcess process;
    RunResult run;
    if (!process.Start(CastellanBinary(), args, dir, environment))
        return run;
    process.CloseInput();
    // A start that should have failed but succeeded may keep running. The limit turns that into a
    // failed expectation instead of a test that hangs.
    if (!process.WaitExit(15000))
    {
        process.Stop(SIGKILL, 5000);
        run.output = "(did not end)";
        return run;
    }
    run.exitCode = process.ExitCode();
    run.output = process.Output();
    return run;
}

TEST(StartupTest, UsageErrorsExitWith2AndNameTheOption)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is searched for as a part of the output, so it may stop early, as "(0-65535"
    // does. The cases use both spellings, "--option value" and "--option=value". Port 0 is refused
    // for --stat-port, whose range starts at 1, while the range of --console-port includes 0.
    const Case cases[] = {
        {{"--console-port", "abc"}, "castellan: --console-port 'abc' is not a port number (0-65535"},
        {{"--agent-port=70000"}, "castellan: --agent-port '70000' is not a port number"},
        {{"--stat-port", "0"}, "castellan: --stat-port '0' is not a port number (1-65535)"},
        {{"--agent-port"}, "castellan: --agent-port needs a value"},
        {{"--bind", "localhost"}, "castellan: --bind 'localhost' is not an IPv4 address"},
        {{"--frobnicate"}, "castellan: unknown option '--frobnicate'; see castellan --help"},
        {{"--headless=yes"}, "castellan: --headless takes no value"},
    };
    // One directory serves the whole loop, so the two checks after it cover what any of the runs
    // might have left behind.
    ZirTest::TempDir dir;
    for (const Case& c : cases)
    {
        const RunResult run = RunToEnd(dir.Path(), c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[0];
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // The output holds both streams, so a single newline also proves that nothing else was
        // printed, such as the full help text.
        EXPECT_EQ(ZirTest::CountOccurrences(run.output, "\n"), 1u) << "one line: " << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "CastellanDB.dat")) << "nothing is touched";
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "castellan")) << "no log directory";
}

TEST(StartupTest, HelpAndVersion)
{
    ZirTest::TempDir dir;
    const RunResult help = RunToEnd(dir.Path(), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* part : {"--console-port", "--agent-port", "--bind", "--port-file", "--headless", "--tray",
                             "./CastellanDB.dat", "./ZirSetupServerGroup.ini", "ZIR_RUNTIME_DIR", "DISPLAY",
                             "castellan ports: console=<N> agent=<N>", "Exit status"})
        EXPECT_NE(help.output.find(part), std::string::npos) << part;
    const RunResult version = RunToEnd(dir.Path(), {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Compared as a whole, unlike the help text: an extra line on either stream would fail here.
    EXPECT_EQ(version.output, std::string("castellan ") + ZIR_VERSION_STRING + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "castellan")) << "no log directory for --help";
}

TEST(StartupTest, FailedStartsExitWith1AndSayWhatFailedAndWhatToDo)
{
    // Has to live until the end of the loop, because two cases need its port to be taken while
    // castellan tries to open it.
    ZirTest::CTcpReceiver squatter;   // another program holds a port
    ASSERT_TRUE(squatter.IsListening());
    const std::string taken = std::to_string(squatter.Port());
    struct Case
    {
        const char* what;
        // Left empty by the cases that need no preparation. The loop tests it before the call,
        // since calling an empty std::function throws.
        std::function<void(CInstallation&)> prepare;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // A std::string and not a literal, because two of the messages contain the port number,
        // known only at run time.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"console port taken", {}, {"--console-port", taken},
         {}, "castellan: console port " + taken + " is in use (--console-port); stop the program that holds it"},
        {"agent port taken", {}, {"--agent-port", taken},
         {}, "castellan: agent port " + taken + " is in use (--agent-port)"},
        {"not a local address", {}, {"--bind", "192.0.2.1"},
         {}, "castellan: address 192.0.2.1 is not an address of this machine (--bind)"},
        {"not a database",
         [](CInstallation& inst) { ZirTest::WriteFile(inst.DbPath(), "operator list, do not delete\n"); }, {}, {},
         "castellan: database ./CastellanDB.dat is not a database; restore it from a backup, or move it away"},
        {"log directory is a file",
         [](CInstallation& inst) { ZirTest::WriteFile(inst.Dir() / "castellan", "x"); }, {}, {},
         "castellan: log directory ./castellan is not a directory"},
        {"lock directory not creatable", {}, {}, {"ZIR_RUNTIME_DIR=/proc/self/no/such/dir"},
         "castellan: the single-instance lock cannot be made in /proc/self/no/such/dir; make that directory writable"},
    };
    for (const Case& c : cases)
    {
        // A new installation for each case, so that a spoiled database or a file in place of the
        // log directory does not reach the next one.
        CInstallation inst;
        if (c.prepare)
            c.prepare(inst);
        // The case's own arguments come after these defaults and must win over them:
        // "--console-port 0 --agent-port 0 --console-port <taken>" has to try the taken port. Port
        // 0 lets the system choose a free one, so the listener that is not under test does not
        // cause the failure.
        std::vector<std::string> args = {"--headless", "--console-port", "0", "--agent-port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunToEnd(inst.Dir(), args, c.env);
        EXPECT_EQ(run.exitCode, 1) << c.what;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << ":\n" << run.output;
        // The ports line tells whoever waits for it that the server is ready, so a failed start
        // must not print it.
        EXPECT_EQ(run.output.find("castellan ports:"), std::string::npos) << c.what;
    }
}

// A working directory castellan may not write to (as an operator meets it: started as a user
// without rights there) fails the start instead of running without logs. Root may write anywhere,
// so as root the program runs as the unprivileged user "nobody".
TEST(StartupTest, ADirectoryWithoutWriteAccessFailsTheStart)
{
    // Mode bits do not hold root back, so as root the test needs another user to see a refusal at
    // all.
    const bool asRoot = geteuid() == 0;
    if (asRoot && !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "root, and no setpriv to run as another user";
    struct Case
    {
        bool logDirectoryExists;
        const char* message;
    };
    // The same missing right shows up at two different steps: creating the log directory in a
    // closed parent, or writing to one that is already there. The advice differs accordingly.
    const Case cases[] = {
        {false, "castellan: log directory ./castellan cannot be created (Permission denied); run castellan in a "
                "directory it may write to"},
        {true, "castellan: log directory ./castellan is not writable (Permission denied); give castellan's user "
               "write access to it"},
    };
    for (const Case& c : cases)
    {
        ZirTest::TempDir dir;
        const std::filesystem::path logs = dir.Path() / "castellan";
        if (c.logDirectoryExists)
            std::filesystem::create_directory(logs);
        // Readable and searchable by everyone, writable by nobody but root.
        ::chmod(dir.Path().c_str(), asRoot ? 0755 : 0555);
        // As root, the directories belong to root and castellan runs as user 65534, so 0755 leaves
        // it read and search rights. Otherwise castellan runs as the owner itself, and the owner's
        // write bit has to go too, hence 0555.
        if (c.logDirectoryExists)
            ::chmod(logs.c_str(), asRoot ? 0755 : 0555);
        std::vector<std::string> args = {"--headless", "--console-port", "0", "--agent-port", "0"};
        std::string binary = CastellanBinary();
        if (asRoot)
        {
            // The castellan path must go into the arguments before binary is overwritten below.
            // The command becomes "setpriv --reuid=65534 --regid=65534 --clear-groups <castellan>
            // --headless ...". Clearing the groups keeps root's supplementary groups from granting
            // access after all.
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", binary});
            binary = "/usr/bin/setpriv";
        }
        ZirTest::CServerProcess process;
        // The lock directory does not exist either, yet the message expected below is the one
        // about the log directory.
        ASSERT_TRUE(process.Start(binary, args, dir.Path(), {"ZIR_RUNTIME_DIR=/nonexistent"}));
        process.CloseInput();
        ASSERT_TRUE(process.WaitExit(15000));
        ::chmod(dir.Path().c_str(), 0700);
        // Write access comes back once the program has ended, because an ordinary user cannot
        // remove entries from a directory without it.
        if (c.logDirectoryExists)
            ::chmod(logs.c_str(), 0700);
        EXPECT_EQ(process.ExitCode(), 1);
        EXPECT_NE(process.Output().find(c.message), std::string::npos) << process.Output();
        // The log directory is checked before the database is made, so a start that fails there
        // leaves no database behind.
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "CastellanDB.dat"));
    }
}

TEST(StartupTest, BindAddressLimitsBothListenersAndTheStartLineSaysWhere)
{
    CInstallation inst;
    ASSERT_TRUE(inst.StartServer({"--bind", "127.0.0.1"}));
    EXPECT_NE(inst.Process().Output().find("Listening on 127.0.0.1: consoles on port " +
                                           std::to_string(inst.ConsolePort())),
              std::string::npos)
        << inst.Process().Output();
    for (unsigned short port : {inst.ConsolePort(), inst.AgentPort()})
    {
        EXPECT_TRUE(ListeningOn("127.0.0.1", port));
        EXPECT_FALSE(ListeningOn("127.0.0.3", port)) << "another local address";
    }
    ASSERT_TRUE(inst.StopServer());

    CInstallation everywhere;
    ASSERT_TRUE(everywhere.StartServer());
    EXPECT_NE(everywhere.Process().Output().find("Listening on all addresses"), std::string::npos);
    EXPECT_TRUE(ListeningOn("127.0.0.3", everywhere.ConsolePort()));
    ASSERT_TRUE(everywhere.StopServer());
    EXPECT_EQ(everywhere.Process().ExitCode(), 0);
}

// A first start in an empty directory under a permissive umask.
TEST(StartupTest, ANewDatabaseIsAnnouncedAndPrivateAndTheLogsExistFromTheStart)
{
    ZirTest::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "rt");
    ZirTest::CServerProcess process;
    // A child inherits the umask, and with 0 it removes no permission bits, so the modes checked
    // below must come from castellan itself. The umask belongs to the whole test process and is
    // therefore put back right after the start, before any assertion can leave the test.
    const mode_t previous = ::umask(0);
    const bool started = process.Start(CastellanBinary(), {"--headless", "--console-port", "0", "--agent-port", "0"},
                                       dir.Path(), {"ZIR_RUNTIME_DIR=" + (dir.Path() / "rt").string()});
    ::umask(previous);
    ASSERT_TRUE(started);
    ASSERT_TRUE(process.WaitForOutput("Add the first MASTER account with:", 15000)) << process.Output();
    const std::string db = (dir.Path() / "CastellanDB.dat").string();
    // The database is named twice: as castellan opens it, relative to its working directory, and
    // then by its path below dir in the command the operator is to copy.
    EXPECT_NE(process.Output().find("Created an empty management database ./CastellanDB.dat: nobody can log in yet. "
                                    "Add the first MASTER account with: registrar account add --db " +
                                    db + " --level MASTER <ID>"),
              std::string::npos)
        << process.Output();

    struct stat info = {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky: a regular file with st_mode 0100600 gives 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.Path() / "castellan").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // While it runs, without a "flush": both logs hold their start entry.
    std::size_t withStartEntry = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "castellan"))
    {
        const std::string name = entry.path().filename().string();
        // The names are matched by their beginning, so what follows it does not matter. A file
        // counts once, and only if it already holds the start entry; the expected 2 is one for
        // each kind of log.
        if ((name.rfind("castellan", 0) == 0 || name.rfind("SessionLog", 0) == 0) &&
            ZirTest::ReadFile(entry.path()).find("castellan " ZIR_VERSION_STRING " starting") != std::string::npos)
            ++withStartEntry;
    }
    EXPECT_EQ(withStartEntry, 2u);
    ASSERT_TRUE(process.WriteLine("exit"));
    ASSERT_TRUE(process.WaitExit(15000));
    EXPECT_EQ(process.ExitCode(), 0);

    // The second start finds the database: no announcement.
    ZirTest::CServerProcess again;
    // Uses the same runtime directory, and so the same lock, as the first start. That is why the
    // first process must have ended before this one begins.
    ASSERT_TRUE(again.Start(CastellanBinary(), {"--headless", "--console-port", "0", "--agent-port", "0"}, dir.Path(),
                            {"ZIR_RUNTIME_DIR=" + (dir.Path() / "rt").string()}));
    ASSERT_TRUE(again.WaitForOutput("castellan ports:", 15000));
    ASSERT_TRUE(again.WriteLine("exit"));
    ASSERT_TRUE(again.WaitExit(15000));
    // Checked after the exit, when no further output can follow; while the server runs, a missing
    // line might merely be late.
    EXPECT_EQ(again.Output().find("Created an empty management database"), std::string::npos);
}

// A display named but with nothing behind it, or a desktop platform that fails, must not end the
// server: it runs with the terminal console and says why.
TEST(StartupTest, ADesktopThatCannotBeOpenedGivesTheTerminalConsole)
{
    // This is the socket an X server for display :99 would listen on. With one present the desktop
    // might open, and the cases below would not fail as they should.
    if (std::filesystem::exists("/tmp/.X11-unix/X99"))
        GTEST_SKIP() << "display :99 exists on this machine";
    struct Case
    {
        std::vector<std::string> args;
        // An entry without "=" names a variable that must not be set: the last case lists DISPLAY
        // that way and expects the message that it is not set. This keeps the tester's own desktop
        // session out of the result.
        std::vector<std::string> env;
        const char* message;
    };
    // The first case has no --tray: a DISPLAY that is set is enough to make castellan try the
    // desktop. The last one has neither display nor platform, so its message gives a different
    // reason.
    const Case cases[] = {
        {{}, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY=:99"},
         "the desktop cannot be opened (DISPLAY=:99); using the terminal console"},
        {{"--tray"}, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY=:99"},
         "the desktop cannot be opened (DISPLAY=:99); using the terminal console"},
        {{"--tray"}, {"QT_QPA_PLATFORM=nonesuch"},
         "the desktop cannot be opened (QT_QPA_PLATFORM=nonesuch); using the terminal console"},
        {{"--tray"}, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"},
         "no display (DISPLAY and WAYLAND_DISPLAY are not set); using the terminal console"},
    };
    for (const Case& c : cases)
    {
        CInstallation inst;
        inst.SetFrontEndChoice(false, c.env);
        ASSERT_TRUE(inst.StartServer(c.args)) << c.message;
        const std::string output = inst.Process().Output();
        // Exactly once: the reason must be given, but not repeated.
        EXPECT_EQ(ZirTest::CountOccurrences(output, c.message), 1u) << output;
        EXPECT_EQ(output.find("qt.qpa"), std::string::npos) << "Qt's own complaints stay out: " << output;
        ASSERT_TRUE(inst.StopServer());
        EXPECT_EQ(inst.Process().ExitCode(), 0) << c.message;
    }
}

// The desktop libraries are a module of their own: mapped when a desktop front end runs, never by
// a headless castellan.
TEST(StartupTest, OnlyADesktopFrontEndLoadsTheDesktopLibraries)
{
    // /proc/<pid>/maps lists the files mapped into the process, so a library loaded later at run
    // time shows up as well. The process must still be running: if the file cannot be read, the
    // text is empty and the answer is false.
    auto mapsQtWidgets = [](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find("libQt6Widgets") != std::string::npos;
    };
    {
        CInstallation inst;
        ASSERT_TRUE(inst.StartServer({"--headless"}));
        EXPECT_FALSE(mapsQtWidgets(inst.Process().Pid()));
        ASSERT_TRUE(inst.StopServer());
    }
    {
        CInstallation inst;
        // Qt's offscreen platform needs no display, so the desktop front end can run on a machine
        // without one.
        inst.SetFrontEndChoice(false, {"QT_QPA_PLATFORM=offscreen"});
        // The desktop front end takes no commands from standard input: ready is the ports line.
        ASSERT_TRUE(inst.StartServer({"--tray"}, false));
        ASSERT_TRUE(inst.ReadPorts()) << inst.Process().Output();
        const std::string output = inst.Process().Output();
        // Rules out the fallback first, so that a missing library below is not simply the result
        // of the terminal console having taken over.
        EXPECT_EQ(output.find("using the terminal console"), std::string::npos) << output;
        EXPECT_TRUE(mapsQtWidgets(inst.Process().Pid())) << output;
        // No "exit" can be typed to this front end, so a signal ends it. SIGTERM must still lead
        // to an orderly end with status 0.
        EXPECT_TRUE(inst.Process().Stop(SIGTERM, 15000));
        EXPECT_EQ(inst.Process().ExitCode(), 0);
    }
}

// "Close Console" closes a console window; on a terminal it would only silence the server.
TEST(StartupTest, TheTerminalConsoleCannotBeMuted)
{
    CInstallation inst;
    ASSERT_TRUE(inst.StartServer());
    EXPECT_NE(inst.Command("menu 32772", "stays open").find("The terminal console stays open"), std::string::npos);
    // These commands come after the menu entry on purpose: their replies show that the console
    // still prints.
    EXPECT_NE(inst.Command("status", "Total Player Num").find("Total Player Num : 0"), std::string::npos);
    EXPECT_NE(inst.Command("help", "exit").find("status"), std::string::npos);
    EXPECT_NE(inst.Command("no-such-command", "Please reinput").find("Can't recognize command. Please reinput."),
              std::string::npos);
}

TEST(StartupTest, ADatabaseOthersMayReadIsPointedOut)
{
    CInstallation inst;
    ::chmod(inst.DbPath().c_str(), 0644);
    // The start must succeed all the same: 0644 lets group and others read the file, which earns a
    // warning and not a refusal.
    ASSERT_TRUE(inst.StartServer());
    EXPECT_NE(inst.Process().Output().find("Warning: database ./CastellanDB.dat may be read by other users (mode "
                                           "0644), and it holds the password hashes; make it private with: "
                                           "chmod 600 ./CastellanDB.dat"),
              std::string::npos)
        << inst.Process().Output();
}

TEST(StartupTest, AStatServerAddressThatIsNoAddressIsPointedOut)
{
    CInstallation inst;
    // 999 is above 255, the largest value one part of an IPv4 address can have, although the text
    // has the right shape of four numbers.
    inst.WriteIni("[STATSERVER_SEND_USER_INFO]\nSEND_STAT_SERVER=1\nSTAT_SERVER_IP=999.1.1.1\n");
    // Here too the server must start; the bad address costs the operator a warning, not the
    // service.
    ASSERT_TRUE(inst.StartServer());
    EXPECT_NE(inst.Process().Output().find("Warning: STAT_SERVER_IP '999.1.1.1' in ./ZirSetupServerGroup.ini is no "
                                           "dotted IPv4 address"),
              std::string::npos)
        << inst.Process().Output();
}
} // namespace
