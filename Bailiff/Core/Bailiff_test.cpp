// The agent against the real castellan and the real demo game server: what an operator's
// console sees of the commands it sends, the crashing server's restarts, options that look like
// shell text, and castellan going away under a running agent. The timed rules (blocked, grace
// time, back-off, castellan's absence) are tested on the agent's settable clock in
// Supervision_test.cpp.

#include "Bailiff/Core/Bailiff.h"
#include "BaseLibrary/Log/LogFold.h"
#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/NotifySocket.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeConsole;
using ZirTest::WirePacket;

constexpr const char* Machine = "127.0.0.5";
constexpr std::uint32_t GameServerID = 0x01010102;   // type 2, group 1, channel 1, zone 1
using Rest = CBailiff::StatusRest;

Rest RestOf(const ProcessStatus& s)
{
    Rest rest{};
    std::memcpy(&rest, s.rest, sizeof(rest));
    return rest;
}
bool Running(const ProcessStatus& s) { return (s.dwProcessFlags & ProcessStatus::RunningFlag) != 0; }
// "Server downed" rather than "Manage client downed": not running, yet not all zero.
bool Downed(const ProcessStatus& s)
{
    return !Running(s) && (s.dwConnectionFlags != 0 || s.dwFirstTime != 0 || s.dwSecondTime != 0);
}
// Running, and not a zombie that nobody has reaped yet (a server whose agent has gone belongs to
// init, which may reap it late).
bool ProcessAlive(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    const std::string stat = ZirTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

class BailiffTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        m_inst.AddMachine(Machine, "Machine-E");
    }
    void TearDown() override
    {
        if (m_agent.IsRunning())
            m_agent.Stop(SIGTERM, 5000);
        // Whatever a test left running under the agent.
        for (pid_t pid : m_children)
            if (ProcessAlive(pid))
                kill(pid, SIGKILL);
    }

    // A program of the machine in a directory of its own (the agent runs it there): a link to
    // target under name.
    std::string Program(const std::string& directory, const std::string& name, const std::string& target)
    {
        const std::filesystem::path dir = m_agentDir.Path() / "servers" / directory;
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(target, dir / name);
        return (dir / name).string();
    }
    std::string DemoGameServer(const std::string& directory = "game")
    {
        // The extension keeps the program's name free for the log directory it makes.
        return Program(directory, "ZIRGAMESERVER.bin", std::string(ZIR_BINARY_DIR) + "/bin/ZIRGAMESERVER");
    }

    bool StartAgent(const std::vector<std::string>& settings = {})
    {
        std::vector<std::string> args = {"--castellan", "127.0.0.1:" + std::to_string(m_inst.AgentPort()), "--bind", Machine,
                                         "--set", "StatusIntervalMs=300", "--set", "QuitGraceMs=1500",
                                         "--set", "ReconnectMinMs=50", "--set", "ReconnectMaxMs=300",
                                         "--set", "BlockedAfterMs=3000", "--set", "CgroupRoot=off"};
        for (const std::string& s : settings)
        {
            args.push_back("--set");
            args.push_back(s);
        }
        return m_agent.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff", args, m_agentDir.Path(),
                             {"ZIR_RUNTIME_DIR=" + RuntimeDir()});
    }
    // Starts the agent and waits until the console sees its first report of runID (connected,
    // run infos received), so that commands find it.
    bool StartAgentFor(CFakeConsole& console, std::uint32_t runID, const std::vector<std::string>& settings = {})
    {
        return StartAgent(settings) && WaitStatus(console, runID, [](const ProcessStatus&) { return true; });
    }
    std::string RuntimeDir() const { return (m_agentDir.Path() / "rt").string(); }
    std::string AgentLogs() const { return ZirTest::ReadLogs(m_agentDir.Path() / "bailiff"); }
    std::string Output(std::uint32_t runID) const
    {
        return ZirTest::ReadFile(m_agentDir.Path() / "bailiff" / ("RunID-" + std::to_string(runID) + ".log"));
    }
    bool WaitForOutput(std::uint32_t runID, const std::string& text, int timeoutMs = 6000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Output(runID).find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::unique_ptr<CFakeConsole> Manager(unsigned short consolePort = 0)
    {
        auto console = std::make_unique<CFakeConsole>();
        EXPECT_TRUE(console->Connect(consolePort != 0 ? consolePort : m_inst.ConsolePort()));
        EXPECT_EQ(console->Login("master", "m-pass"), 0);
        EXPECT_TRUE(console->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
        WirePacket p;
        EXPECT_TRUE(console->ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
        return console;
    }

    // The next status record of runID that satisfies pred, as the console receives it.
    bool WaitStatus(CFakeConsole& console, std::uint32_t runID, const std::function<bool(const ProcessStatus&)>& pred,
                    ProcessStatus* out = nullptr, int timeoutMs = 8000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        WirePacket p;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !console.Receive(p, static_cast<int>(left.count())))
                return false;
            if (p.Cmd() == CMD_PROCESS_INFO)
                m_countsPassedOver.push_back(p);
            if (p.Cmd() != CMD_PROCESS_STATUS)
                continue;
            for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
                if (s.dwRunID == runID && pred(s))
                {
                    if (out != nullptr)
                        *out = s;
                    return true;
                }
        }
    }
    // The next user-count packet: first those a status wait passed over (the agent sends counts
    // only when they change, so the one a test waits for may have come before the status).
    bool ReceiveCounts(CFakeConsole& console, WirePacket& out, int timeoutMs)
    {
        if (m_countsPassedOver.empty())
            return console.ReceiveCmd(CMD_PROCESS_INFO, out, timeoutMs);
        out = std::move(m_countsPassedOver.front());
        m_countsPassedOver.erase(m_countsPassedOver.begin());
        return true;
    }
    std::vector<WirePacket> m_countsPassedOver;
    // Starts runID and waits until the console sees it running; its process ID (0 on failure).
    pid_t StartAndWait(CFakeConsole& console, std::uint32_t runID)
    {
        EXPECT_TRUE(console.SendManage(CMD_RUN_PROCESS, runID));
        ProcessStatus s{};
        if (!WaitStatus(console, runID, Running, &s))
            return 0;
        const pid_t pid = static_cast<pid_t>(RestOf(s).processID);
        m_children.push_back(pid);
        return pid;
    }

    // castellan, the agent and a manager's console, with RunID 1 a running demo game server.
    std::unique_ptr<CFakeConsole> OneRunningGameServer(pid_t& pid, const std::vector<std::string>& settings = {})
    {
        pid = 0;
        m_inst.AddRunInfo(1, Machine, DemoGameServer().c_str(), "-G 1 -C 1 -Z 1");
        if (!m_inst.StartServer())
            return nullptr;
        auto console = Manager();
        if (!StartAgentFor(*console, 1, settings))
            return nullptr;
        pid = StartAndWait(*console, 1);
        return pid != 0 ? std::move(console) : nullptr;
    }

    // castellan, a manager's console and the agent, with RunID 1 the shell running script, which
    // has run to its end with status 0 when this returns true.
    bool ShellRunToTheEnd(const std::string& script)
    {
        m_inst.AddRunInfo(1, Machine, Program("tools", "sh", "/bin/sh").c_str(), ("-c '" + script + "'").c_str());
        if (!m_inst.StartServer())
            return false;
        auto console = Manager();
        return StartAgentFor(*console, 1) && console->SendManage(CMD_RUN_PROCESS, 1) &&
               WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r) && RestOf(r).lastExit == 0; });
    }

    CInstallation m_inst;
    ZirTest::TempDir m_agentDir;
    ZirTest::CServerProcess m_agent;
    std::vector<pid_t> m_children;
};
} // namespace

TEST_F(BailiffTest, CommandsReachTheServerAndTheConsoleSeesRunningShutDownAndKilled)
{
    m_inst.AddRunInfo(1, Machine, DemoGameServer().c_str(), "-G 1 -C 1 -Z 1");
    ASSERT_TRUE(m_inst.StartServer());
    auto console = Manager();
    ASSERT_TRUE(StartAgentFor(*console, 1));

    const pid_t first = StartAndWait(*console, 1);
    ASSERT_NE(first, 0);
    // The demo server reports its status block; the console sees its own connection flags (no
    // longer the ones of a server that sends none) and no block.
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) {
        return Running(r) && r.dwConnectionFlags != CBailiffSettings::AllConnectionFlags;
    }, &s));
    EXPECT_LE(s.dwSecondTime - s.dwFirstTime, 30000u);
    // Its players, counted under its ServerID.
    WirePacket info;
    ASSERT_TRUE(ReceiveCounts(*console, info, 5000));
    EXPECT_EQ(info.Manage().dwRunID, 1u);
    ProcessInfoData data{};
    ASSERT_GE(info.Data().size(), sizeof(data) + sizeof(UserCountEntry));
    std::memcpy(&data, info.Data().data(), sizeof(data));
    UserCountEntry entry{};
    std::memcpy(&entry, info.Data().data() + sizeof(data), sizeof(entry));
    EXPECT_EQ(data.dwKind, ProcessInfoData::KindUserCounts);
    EXPECT_EQ(data.dwProcessID, static_cast<std::uint32_t>(first));
    EXPECT_EQ(entry.dwServerID, GameServerID);

    // A second start of a running server is refused; the text command reaches the server.
    ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));
    const std::string notice = "notify Maintenance at 14:00 %s %n";
    ASSERT_TRUE(console->SendManage(CMD_SERVER_COMMAND, 1, notice.c_str(), notice.size() + 1));
    EXPECT_TRUE(WaitForOutput(1, "players: Maintenance at 14:00 %s %n"));
    EXPECT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "second start refused", 3000));
    ASSERT_TRUE(WaitStatus(*console, 1, Running, &s));
    EXPECT_EQ(static_cast<pid_t>(RestOf(s).processID), first);

    // Shut down: SIGTERM, and the framework's orderly end.
    ASSERT_TRUE(console->SendManage(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r); }, &s));
    EXPECT_TRUE(Downed(s));
    EXPECT_EQ(RestOf(s).state, static_cast<std::uint32_t>(CBailiff::RunState::Stopped));
    EXPECT_TRUE(WIFEXITED(RestOf(s).lastExit) && WEXITSTATUS(RestOf(s).lastExit) == 0) << RestOf(s).lastExit;
    EXPECT_FALSE(ProcessAlive(first));

    // Killed: shown as a downed server.
    const pid_t second = StartAndWait(*console, 1);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(console->SendManage(CMD_KILL_PROCESS, 1));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r); }, &s));
    EXPECT_TRUE(Downed(s));
    EXPECT_TRUE(WIFSIGNALED(RestOf(s).lastExit) && WTERMSIG(RestOf(s).lastExit) == SIGKILL) << RestOf(s).lastExit;
}

TEST_F(BailiffTest, StartsThatCannotRunAndStrangersReportsAreRefusedAndTheAgentStopsCleanly)
{
    m_inst.AddRunInfo(2, Machine, "/nonexistent/ZIRGAMESERVER", "");
    const std::string plainFile = (m_agentDir.Path() / "ZIRCHATSERVER").string();
    ZirTest::WriteFile(plainFile, "not a program");
    m_inst.AddRunInfo(3, Machine, plainFile.c_str(), "");
    // Executable, but no program the system can run.
    const std::string garbage = (m_agentDir.Path() / "ZIRAUTHSERVER").string();
    ZirTest::WriteFile(garbage, std::string("\x01\x02garbage", 9));
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    m_inst.AddRunInfo(4, Machine, garbage.c_str(), "");
    ASSERT_TRUE(m_inst.StartServer());
    auto console = Manager();
    ASSERT_TRUE(StartAgent());

    // Not started yet: the machine's agent is there, the server is down.
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*console, 2, Downed));

    // Paths that are missing or no program: nothing starts, the status says why.
    const struct
    {
        std::uint32_t runID;
        const char* reason;
        int error;   // 0: not checked
    } cases[] = {{2, "not found", 0}, {3, "not an executable", 0}, {4, "exec failed", ENOEXEC}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, c.runID));
        ASSERT_TRUE(WaitStatus(*console, c.runID, [](const ProcessStatus& r) {
            return RestOf(r).state == static_cast<std::uint32_t>(CBailiff::RunState::StartFailed);
        }, &s));
        EXPECT_FALSE(Running(s));
        EXPECT_NE(std::string(RestOf(s).reason).find(c.reason), std::string::npos) << RestOf(s).reason;
        if (c.error != 0)
        {
            EXPECT_EQ(RestOf(s).lastError, static_cast<std::uint32_t>(c.error));
        }
    }
    // A process the agent did not start may connect, but its reports are ignored.
    const int stranger = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = RuntimeDir() + "/Bailiff.sock";
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(stranger, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    std::string report(1064, '\0');
    report[0] = static_cast<char>(0xFF);
    report[1] = 0x30;
    const std::uint32_t ownPid = static_cast<std::uint32_t>(getpid());
    std::memcpy(report.data() + 12, &ownPid, sizeof(ownPid));
    ASSERT_EQ(send(stranger, report.data(), report.size(), 0), static_cast<ssize_t>(report.size()));
    EXPECT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "report from a process this agent did not start", 3000));
    close(stranger);

    // The agent's own stop: status 0, and in the agent's log.
    EXPECT_TRUE(m_agent.Stop(SIGTERM, 5000));
    EXPECT_EQ(m_agent.ExitCode(), 0);
    EXPECT_NE(AgentLogs().find("Bailiff stopped"), std::string::npos);
}

TEST_F(BailiffTest, TheConsoleReceivesTheCpuAndMemoryTheAgentSampledOfARunningServer)
{
    pid_t pid = 0;
    auto console = OneRunningGameServer(pid, {"SampleIntervalMs=300"});
    ASSERT_TRUE(console);
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return Running(r) && RestOf(r).HasCpu(); }, &s));
    const ServerManage::AgentStatusRest rest = RestOf(s);
    EXPECT_GE(rest.processes, 1u);
    EXPECT_GT(rest.residentKiB, 1024u) << "a demo game server holds more than a MiB";
    EXPECT_LE(rest.cpuPermille, 8000u);
}

TEST_F(BailiffTest, ACrashingServerIsRestartedWithBackOffUntilTheLimit)
{
    m_inst.AddRunInfo(1, Machine, Program("crasher", "crasher", "/bin/false").c_str(), "");
    ASSERT_TRUE(m_inst.StartServer());
    auto console = Manager();
    ASSERT_TRUE(StartAgentFor(*console, 1, {"Restart=1", "RestartLimit=2", "RestartBackoffMs=200"}));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) {
        return RestOf(r).state == static_cast<std::uint32_t>(CBailiff::RunState::GaveUp);
    }, &s));
    // Two restarts, 200 ms and then 400 ms after the ends, then no more (the rule itself, and the
    // switch per RunID, are tested on the agent's settable clock in Supervision_test).
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    EXPECT_EQ(RestOf(s).restarts, 2u);
    EXPECT_TRUE(Downed(s));
    EXPECT_EQ(ZirTest::CountOccurrences(Output(1), "bailiff: starting"), 3u);
}

TEST_F(BailiffTest, AnOptionThatLooksLikeShellTextReachesTheChildAsLiteralArguments)
{
    const std::string printf = Program("tools", "printf", "/usr/bin/printf");
    const std::filesystem::path tools = std::filesystem::path(printf).parent_path();
    std::filesystem::create_directories(tools / "x");
    m_inst.AddRunInfo(1, Machine, printf.c_str(), R"opt('[%s]\n' ; rm -rf x "$(touch pwned)" `touch pwned2` "two words")opt");
    ASSERT_TRUE(m_inst.StartServer());
    auto console = Manager();
    ASSERT_TRUE(StartAgentFor(*console, 1));
    ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r) && RestOf(r).lastExit == 0; }));
    const std::string output = Output(1);
    EXPECT_NE(output.find("[;]\n[rm]\n[-rf]\n[x]\n[$(touch pwned)]\n[`touch]\n[pwned2`]\n[two words]\n"), std::string::npos)
        << output;
    EXPECT_TRUE(std::filesystem::is_directory(tools / "x"));
    EXPECT_FALSE(std::filesystem::exists(tools / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(tools / "pwned2"));
}

TEST_F(BailiffTest, CastellanRestartedUnderARunningAgentGetsItsProcessesBackUntouched)
{
    pid_t pid = 0;
    auto console = OneRunningGameServer(pid);
    ASSERT_TRUE(console);

    console.reset();
    ASSERT_TRUE(m_inst.StopServer());
    ASSERT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "keep running", 5000));
    EXPECT_TRUE(ProcessAlive(pid));

    // A new castellan on the same ports (the agent keeps trying meanwhile).
    ZirTest::CServerProcess again;
    ASSERT_TRUE(again.Start(CastellanBinary(),
                            {"--headless", "--console-port", std::to_string(m_inst.ConsolePort()), "--agent-port",
                             std::to_string(m_inst.AgentPort()), "--stat-port", std::to_string(m_inst.StatPort())},
                            m_inst.Dir(), {"ZIR_RUNTIME_DIR=" + m_inst.RuntimeDir().string()}));
    std::unique_ptr<CFakeConsole> later;
    for (int attempt = 0; attempt < 50 && !later; ++attempt)
    {
        auto c = std::make_unique<CFakeConsole>();
        if (c->Connect(m_inst.ConsolePort()) && c->Login("master", "m-pass") == 0)
            later = std::move(c);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(later) << again.Output();
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*later, 1, Running, &s));
    EXPECT_EQ(static_cast<pid_t>(RestOf(s).processID), pid);
    // Its run infos came again (the first report after the reconnect may come before them).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ZirTest::CountOccurrences(AgentLogs(), "Run infos received") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ZirTest::CountOccurrences(AgentLogs(), "Run infos received"), 2u);

    // The agent's stop leaves its servers running by default.
    EXPECT_TRUE(m_agent.Stop(SIGTERM, 5000));
    EXPECT_EQ(m_agent.ExitCode(), 0);
    EXPECT_TRUE(ProcessAlive(pid));
    (void)again.WriteLine("exit");
    EXPECT_TRUE(again.WaitExit(10000));
}

TEST_F(BailiffTest, AServerStartedByAWrapperScriptIsMatchedThroughItsSession)
{
    const std::filesystem::path dir = m_agentDir.Path() / "servers" / "wrapped";
    std::filesystem::create_directories(dir);
    const std::filesystem::path script = dir / "ZIRGAMESERVER.sh";
    // Not exec: the server runs as the script's child, with a process ID of its own.
    ZirTest::WriteFile(script, "#!/bin/sh\n\"" + std::string(ZIR_BINARY_DIR) + "/bin/ZIRGAMESERVER\" \"$@\"\nexit $?\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    m_inst.AddRunInfo(1, Machine, script.c_str(), "-G 1 -C 1 -Z 1");
    ASSERT_TRUE(m_inst.StartServer());
    auto console = Manager();
    ASSERT_TRUE(StartAgentFor(*console, 1));
    const pid_t pid = StartAndWait(*console, 1);
    ASSERT_NE(pid, 0);
    // The flags come from the server's status block, sent by the script's child.
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) {
        return Running(r) && r.dwConnectionFlags != CBailiffSettings::AllConnectionFlags;
    }));
    const std::string notice = "notify through the wrapper";
    ASSERT_TRUE(console->SendManage(CMD_SERVER_COMMAND, 1, notice.c_str(), notice.size() + 1));
    EXPECT_TRUE(WaitForOutput(1, "players: through the wrapper"));
    // A shut-down reaches the whole process group.
    ASSERT_TRUE(console->SendManage(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r); }));
}

TEST_F(BailiffTest, AServerLeftRunningByAnEarlierAgentIsTakenOverByTheNextOne)
{
    pid_t pid = 0;
    auto console = OneRunningGameServer(pid);
    ASSERT_TRUE(console);
    // The agent stops and leaves its server running (the default).
    ASSERT_TRUE(m_agent.Stop(SIGTERM, 5000));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return r.dwProcessFlags == 0 && r.dwFirstTime == 0; }));
    EXPECT_TRUE(ProcessAlive(pid));

    // The next agent of the machine finds it by its reports: running, with its process ID.
    ZirTest::CServerProcess next;
    ASSERT_TRUE(next.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff",
                           {"--castellan", "127.0.0.1:" + std::to_string(m_inst.AgentPort()), "--bind", Machine, "--set",
                            "StatusIntervalMs=300", "--set", "QuitGraceMs=1500", "--set", "CgroupRoot=off"},
                           m_agentDir.Path(), {"ZIR_RUNTIME_DIR=" + RuntimeDir()}));
    ProcessStatus s{};
    ASSERT_TRUE(WaitStatus(*console, 1, [pid](const ProcessStatus& r) {
        return Running(r) && static_cast<pid_t>(RestOf(r).processID) == pid;
    }, &s, 10000));
    EXPECT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "taken over", 3000));
    // A second start is refused; a shut-down reaches it, and its end is seen.
    ASSERT_TRUE(console->SendManage(CMD_RUN_PROCESS, 1));
    ASSERT_TRUE(console->SendManage(CMD_QUIT_PROCESS, 1));
    ASSERT_TRUE(WaitStatus(*console, 1, [](const ProcessStatus& r) { return !Running(r); }, &s));
    EXPECT_TRUE(Downed(s));
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(ZirTest::CountOccurrences(Output(1), "bailiff: starting"), 1u);
    EXPECT_TRUE(next.Stop(SIGTERM, 5000));
}

namespace
{
// A castellan that is not one: listens on loopback, takes the agent's connections and sends
// whatever a test gives it.
class CFakeCastellan
{
public:
    CFakeCastellan() { m_listen = ZirTest::ListenOnLoopback(m_port); }
    ~CFakeCastellan()
    {
        if (m_peer >= 0)
            close(m_peer);
        if (m_listen >= 0)
            close(m_listen);
    }
    unsigned short Port() const { return m_port; }
    // The agent's next connection (the previous one closed).
    bool Accept(int timeoutMs)
    {
        if (m_peer >= 0)
            close(m_peer);
        m_peer = -1;
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        m_peer = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer >= 0;
    }
    bool SendRaw(const std::string& bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();)
        {
            Drain();
            pollfd p{m_peer, POLLOUT, 0};
            if (poll(&p, 1, 3000) != 1)
                return false;
            const ssize_t n = send(m_peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return false;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return true;
    }
    bool SendManage(std::uint8_t cmd, std::uint32_t runID, std::uint16_t subCommand = 0, const std::string& data = {})
    {
        std::string packet(sizeof(ManagePacket) + data.size(), '\0');
        auto* m = reinterpret_cast<ManagePacket*>(packet.data());
        m->dwRunID = runID;
        m->usSubCommand = subCommand;
        m->usDataLen = static_cast<std::uint16_t>(data.size());
        std::memcpy(packet.data() + sizeof(ManagePacket), data.data(), data.size());
        return PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, 0) && SendRaw(packet);
    }
    // One run info whose program does not exist, and a start of it: the agent logs at once that
    // the start failed.
    bool SendMissingProgramAndStartIt(std::uint32_t runID)
    {
        RunInfo info{};
        info.dwRunID = runID;
        std::strcpy(info.szPath, "/nonexistent/ZIRGAMESERVER");
        return SendManage(CMD_RUN_INFO, 0, RUN_INFO_START) &&
               SendManage(CMD_RUN_INFO, 0, RUN_INFO_RECORDS, std::string(reinterpret_cast<const char*>(&info), sizeof(info))) &&
               SendManage(CMD_RUN_INFO, 0, RUN_INFO_FINISH) && SendManage(CMD_RUN_PROCESS, runID);
    }
    // True when the agent has closed the connection within timeoutMs (what it sent is read away).
    bool WaitClosed(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[4096];
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{m_peer, POLLIN, 0};
            if (poll(&p, 1, 100) == 1 && recv(m_peer, chunk, sizeof(chunk), MSG_DONTWAIT) == 0)
                return true;
        }
        return false;
    }

private:
    // The agent's reports are read away, so that it is never held up by a full connection.
    void Drain()
    {
        char chunk[65536];
        while (recv(m_peer, chunk, sizeof(chunk), MSG_DONTWAIT) > 0)
        {
        }
    }
    int m_listen = -1;
    int m_peer = -1;
    unsigned short m_port = 0;
};
} // namespace

TEST_F(BailiffTest, AFakeCastellanSendingGarbageOrEndlessRunInfosNeitherStopsNorFloodsTheAgent)
{
    CFakeCastellan fake;
    ASSERT_NE(fake.Port(), 0);
    ASSERT_TRUE(m_agent.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff",
                              {"--castellan", "127.0.0.1:" + std::to_string(fake.Port()), "--set", "StatusIntervalMs=300",
                               "--set", "ReconnectMinMs=50", "--set", "ReconnectMaxMs=300"},
                              m_agentDir.Path(), {"ZIR_RUNTIME_DIR=" + RuntimeDir()}));
    const std::filesystem::path logs = m_agentDir.Path() / "bailiff";

    // Bytes that are no packet: the agent drops the connection and comes back.
    ASSERT_TRUE(fake.Accept(5000));
    ASSERT_TRUE(fake.SendRaw(std::string(4096, '\xAB')));
    EXPECT_TRUE(fake.WaitClosed(5000));
    EXPECT_TRUE(ZirTest::WaitForLog(logs, "cannot be read", 3000));

    // A run-info transfer that never ends within any machine's size: refused, memory bounded;
    // the next proper transfer is taken and its commands are carried out.
    ASSERT_TRUE(fake.Accept(5000));
    ASSERT_TRUE(fake.SendManage(CMD_RUN_INFO, 0, RUN_INFO_START));
    const std::string records(RUN_INFO_PER_PACKET * sizeof(RunInfo), '\0');
    for (std::size_t sent = 0; sent <= CBailiff::MaxRunInfos; sent += RUN_INFO_PER_PACKET)
        ASSERT_TRUE(fake.SendManage(CMD_RUN_INFO, 0, RUN_INFO_RECORDS, records));
    ASSERT_TRUE(fake.SendManage(CMD_RUN_INFO, 0, RUN_INFO_FINISH));
    EXPECT_TRUE(ZirTest::WaitForLog(logs, "refused, the run infos received before it are kept", 5000));

    ASSERT_TRUE(fake.SendMissingProgramAndStartIt(77));
    EXPECT_TRUE(ZirTest::WaitForLog(logs, "Run infos received: 1 (1 new, 0 gone)", 5000));
    EXPECT_TRUE(ZirTest::WaitForLog(logs, "RunID:77/start failed: run path not found", 5000));
    EXPECT_TRUE(m_agent.IsRunning());
    EXPECT_TRUE(m_agent.Stop(SIGTERM, 5000));
    EXPECT_EQ(m_agent.ExitCode(), 0);
}

TEST_F(BailiffTest, AServerInheritsOnlyItsStandardDescriptorsFromTheAgent)
{
    // The shell lists its own open descriptors (";true": it forks ls instead of becoming it): the
    // agent's sockets, pipes and files, and what the agent inherited itself, stay behind.
    ASSERT_TRUE(ShellRunToTheEnd("ls /proc/$$/fd; true"));
    const std::string output = Output(1);
    EXPECT_TRUE(output.ends_with("; true'\n0\n1\n2\n")) << output;
}

TEST_F(BailiffTest, WhatAServerLeavesInItsProcessGroupWhenItEndsIsEndedAndReaped)
{
    // The shell starts a helper and ends at once, as a server that forks and exits would.
    ASSERT_TRUE(ShellRunToTheEnd("sleep 60 & echo helper: $!"));
    ASSERT_TRUE(WaitForOutput(1, "\nhelper: "));
    const std::string output = Output(1);
    const pid_t helper = static_cast<pid_t>(std::stol(output.substr(output.rfind("helper: ") + 8)));
    m_children.push_back(helper);
    // Gone altogether: ended, and reaped by the agent (no zombie left).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists("/proc/" + std::to_string(helper)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(helper)));
    EXPECT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "processes left in its process group", 3000));
}

TEST_F(BailiffTest, CommandsFromCastellanReachTheLogEscapedAndFoldedHoweverManyCome)
{
    CFakeCastellan fake;
    ASSERT_NE(fake.Port(), 0);
    ASSERT_TRUE(m_agent.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff",
                              {"--castellan", "127.0.0.1:" + std::to_string(fake.Port()), "--set", "StatusIntervalMs=300"},
                              m_agentDir.Path(), {"ZIR_RUNTIME_DIR=" + RuntimeDir()}));
    ASSERT_TRUE(fake.Accept(5000));
    // 2,000 commands of 1,000 bytes for RunIDs the machine does not have, each trying to start a
    // line of its own; quits and kills for them as well.
    const std::string text = "say\r\n[Ty-SER][forged\x1b[2J" + std::string(1000, 'x');
    for (std::uint32_t runID = 1000; runID < 3000; ++runID)
        ASSERT_TRUE(fake.SendManage(CMD_SERVER_COMMAND, runID, 0, text + '\0'));
    for (std::uint32_t runID = 1000; runID < 1100; ++runID)
        ASSERT_TRUE(fake.SendManage(runID % 2 ? CMD_QUIT_PROCESS : CMD_KILL_PROCESS, runID));
    // A last start whose failure is logged at once: the commands before it have been handled.
    ASSERT_TRUE(fake.SendMissingProgramAndStartIt(77));
    ASSERT_TRUE(ZirTest::WaitForLog(m_agentDir.Path() / "bailiff", "RunID:77/start failed", 10000));
    // The fold writes a few lines a minute; what is left out is counted, not lost from sight.
    EXPECT_TRUE(m_agent.Stop(SIGTERM, 5000));
    const std::string log = AgentLogs();
    const std::size_t written = ZirTest::CountOccurrences(log, "not among this machine's run infos");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, CLogFold::Settings{}.linesPerPeriod);
    EXPECT_NE(log.find("server command \"say\\x0D\\n[Ty-SER][forged\\x1B[2Jxxx"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("\n[Ty-SER][forged"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find(std::string(300, 'x')), std::string::npos) << "command texts are cut";
    EXPECT_LT(log.size(), 100u * 1024);
}

// Under a service manager (a test socket as NOTIFY_SOCKET): ready once it serves, its status
// line, its watchdog fed while it idles, and SIGHUP reading the setup file again: a new castellan address is connected to at once,
// a setup file that cannot be used keeps the earlier settings, and the agent never stops for it.
TEST_F(BailiffTest, ReadyStatusAndAHangUpReadTheSetupFileAgain)
{
    ZirTest::CNotifySocket manager(m_agentDir.Path() / "notify");
    ASSERT_TRUE(manager.IsOpen());
    ASSERT_TRUE(m_inst.StartServer());
    ZirTest::CTcpReceiver elsewhere;   // where the first setup file points: not castellan
    const std::string setup = (m_agentDir.Path() / "RegistrarClient.ini").string();
    const auto writeSetup = [&setup](const std::string& ip, unsigned short port) {
        ZirTest::WriteFile(setup, "[Bailiff]\r\nCastellanIP=" + ip + "\r\nCastellanPort=" + std::to_string(port) + "\r\n");
    };
    writeSetup("127.0.0.1", elsewhere.Port());
    ASSERT_TRUE(m_agent.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff",
                              {"--bind", Machine, "--set", "ReconnectMinMs=50", "--set", "ReconnectMaxMs=300"},
                              m_agentDir.Path(), {"ZIR_RUNTIME_DIR=" + RuntimeDir(), manager.Environment(),
                                                  "WATCHDOG_USEC=2000000"}));
    EXPECT_EQ(manager.Receive(10000).rfind("READY=1\nSTATUS=Serving", 0), 0u);
    // A watchdog of 2 s: fed within half of it, again and again, though nothing else is due.
    for (int ping = 0; ping < 2; ++ping)
        EXPECT_FALSE(manager.ReceiveUntil("WATCHDOG=1", 1000).empty()) << ping;

    const std::string castellan = "127.0.0.1:" + std::to_string(m_inst.AgentPort());
    writeSetup("127.0.0.1", m_inst.AgentPort());
    ASSERT_EQ(::kill(m_agent.Pid(), SIGHUP), 0);
    EXPECT_TRUE(m_agent.WaitForOutput("bailiff: settings reloaded; castellan " + castellan, 5000)) << m_agent.Output();
    EXPECT_FALSE(manager.ReceiveUntil("STATUS=0 servers running; castellan " + castellan + " connected", 10000).empty());

    writeSetup("not-an-address", 1);
    const std::size_t from = m_agent.Output().size();
    ASSERT_EQ(::kill(m_agent.Pid(), SIGHUP), 0);
    EXPECT_TRUE(m_agent.WaitForOutput("bailiff: settings not reloaded, the earlier ones stay:", 5000, from))
        << m_agent.Output();
    EXPECT_TRUE(m_agent.IsRunning());
    EXPECT_EQ(ZirTest::CountOccurrences(AgentLogs(), "SIGHUP: log reopened"), 2u);

    ASSERT_TRUE(m_agent.Stop(SIGTERM, 5000));
    EXPECT_EQ(m_agent.ExitCode(), 0);
    EXPECT_FALSE(manager.ReceiveUntil("STOPPING=1", 2000).empty());
}
