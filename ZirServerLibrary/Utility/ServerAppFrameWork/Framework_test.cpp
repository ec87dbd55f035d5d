#include "ZirServerLibrary/Utility/ServerAppFrameWork/FakeFrontEnd_test.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessThread.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/SysTray.h"

#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "TestSupport/FakeAgent.h"
#include "TestSupport/LogText.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// Every test runs in a process of its own, and ctest may run them side by side: each process
// moves into a directory of its own before anything is logged, so the logs it reads (DefaultLog
// and SessionLog open their files relative to the working directory) are its own.
class CPrivateLogDirectory : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_dir = std::make_unique<ZirTest::TempDir>();
        m_cwd = std::make_unique<ZirTest::ScopedCwd>(m_dir->Path());
    }
    void TearDown() override
    {
        DefaultLog.Flush();
        SessionLog.Flush();
        m_cwd.reset();
        m_dir.reset();
    }

private:
    std::unique_ptr<ZirTest::TempDir> m_dir;
    std::unique_ptr<ZirTest::ScopedCwd> m_cwd;
};
const ::testing::Environment* const g_privateLogDirectory =
    ::testing::AddGlobalTestEnvironment(new CPrivateLogDirectory);

class CTestServer : public CServerWindowFramework
{
public:
    std::function<bool(CTestServer&)> init;

protected:
    bool ApplicationSpecificInit(const char*) override { return init ? init(*this) : true; }
};

class CTestProcessThread : public CProcessThread
{
public:
    CTestProcessThread(CServerWindowFramework& framework, std::int32_t ticksPerPulse,
                       std::function<void(CTestProcessThread&, CPulse&)> onRun = {})
        : CProcessThread(framework, ticksPerPulse), m_onRun(std::move(onRun)) {}

    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> ignoreStop{false};

    void Stop() override
    {
        if (!ignoreStop)
            CProcessThread::Stop();
    }

protected:
    void InternalRun(CPulse& pulse) override
    {
        ++rounds;
        if (m_onRun)
            m_onRun(*this, pulse);
    }
    void InternalEnd(CPulse&) override { ended = true; }

private:
    std::function<void(CTestProcessThread&, CPulse&)> m_onRun;
};

// Records the thread it ran on.
class CProbeCommand : public CCommand
{
public:
    bool DoProcess() override
    {
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
        return true;
    }
    bool Destroy() override
    {
        ++destroyed;
        return true;
    }
    CCommand* Clone(const char*, std::size_t) override { return this; }

    int Runs()
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(threads.size());
    }
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::atomic<int> destroyed{0};
};

// The framework's main thread: Initialize and then the message loop, on a thread of the test.
class CMainThread
{
public:
    ~CMainThread() { Join(); }

    bool Start(CServerWindowFramework& server, const char* name = "EchoTest", int menuId = 0)
    {
        std::promise<bool> started;
        auto result = started.get_future();
        m_thread = std::thread([this, &server, name, menuId, &started] {
            const bool ok = server.Initialize(nullptr, name, "", 107, menuId);
            started.set_value(ok);
            if (ok)
                server.ProcessMessage();
            m_done = true;
        });
        const bool ok = result.get();
        if (!ok)
            Join();
        return ok;
    }
    // Waits for the message loop and the shutdown to end; false on time-out.
    bool WaitEnd(std::chrono::milliseconds timeout = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return m_done;
    }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
        m_done = true;
    }
    std::thread::id Id() const { return m_thread.get_id(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

struct FrameworkFixture : ::testing::Test
{
    FrameworkFixture()
    {
        setenv("ZIR_RUNTIME_DIR", dir.Path().c_str(), 1);
    }
    ~FrameworkFixture() override { unsetenv("ZIR_RUNTIME_DIR"); }

    // The front end goes to the server; the test keeps a pointer to watch it.
    CFakeFrontEnd* UseFakeFrontEnd(CServerWindowFramework& server)
    {
        auto frontEnd = std::make_unique<CFakeFrontEnd>();
        CFakeFrontEnd* raw = frontEnd.get();
        server.SetConsoleFrontEnd(std::move(frontEnd));
        return raw;
    }
    std::string AgentPath() const { return dir.File("Bailiff.sock"); }

    // A management packet as the agent forwards an operator's command: command byte at 1, text at 32.
    static std::string CommandBlock(std::uint8_t commandByte, const std::string& text, bool terminate = true)
    {
        std::string block(32, '\0');
        block[0] = static_cast<char>(0xFF);
        block[1] = static_cast<char>(commandByte);
        block += text;
        if (terminate)
            block += '\0';
        return block;
    }

    ZirTest::TempDir dir;
};

// Log texts carry the address of the object they are about: with it, lines from test processes
// that run at the same time (they share the log directory) cannot be mistaken for ours.
std::string Format(const char* format, const void* pointer)
{
    char text[256];
    ZirLogFormat(text, sizeof(text), format, pointer);
    return text;
}

template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
} // namespace

TEST_F(FrameworkFixture, ProcessReportAtStartAndEveryFiveSecondsOfPulses)
{
    ZirTest::FakeAgent agent(AgentPath());
    ASSERT_TRUE(agent.IsListening());
    // The pulse sleeps on this clock, so 100 ticks of 200 ms pass at once.
    ZirTest::CTestClock clock(ZirTime::GetTickCount());
    ZirTest::ScopedClock useClock(clock);

    CTestServer server;
    UseFakeFrontEnd(server);
    CTestProcessThread* thread = nullptr;
    server.init = [&](CTestServer& s) {
        thread = new CTestProcessThread(s, 200, [](CTestProcessThread& self, CPulse&) {
            if (self.rounds == 100)
                self.Stop();
        });
        return s.AddProcessThread(std::unique_ptr<CThread>(thread));
    };
    CMainThread main;
    ASSERT_TRUE(main.Start(server));

    // One report from Initialize, then one per 25 pulses (5 per second at 200 ms): 4 in 100 pulses.
    ASSERT_TRUE(WaitUntil([&] { return thread->ended.load(); }));
    ASSERT_TRUE(agent.WaitForBlocks(5, 5s));
    std::this_thread::sleep_for(100ms);
    const std::vector<std::string> blocks = agent.Blocks();
    EXPECT_EQ(blocks.size(), 5u);

    const std::string& report = blocks.front();
    ASSERT_EQ(report.size(), 1064u);
    EXPECT_EQ(report.substr(0, 4), std::string("\xFF\x30\x28\x04", 4));
    std::uint32_t pid = 0;
    std::memcpy(&pid, report.data() + 12, 4);
    EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(report.substr(16, 8), std::string(8, '\0'));
    EXPECT_STREQ(report.data() + 24, ZirProcessReport::OwnProgramPath().c_str());
    EXPECT_STREQ(report.data() + 284, "EchoTest");
    EXPECT_STREQ(report.data() + 544, ZirProcessReport::OwnCommandLine().substr(0, 519).c_str());
    for (const std::string& later : blocks)
        EXPECT_EQ(later, report);

    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd());
}

TEST_F(FrameworkFixture, WithoutAnAgentReportsAreDroppedWithoutError)
{
    ZirTest::CTestClock clock(ZirTime::GetTickCount());
    ZirTest::ScopedClock useClock(clock);
    ZirTest::CLogMark mark(DefaultLog);

    CTestServer server;
    UseFakeFrontEnd(server);
    CTestProcessThread* thread = nullptr;
    server.init = [&](CTestServer& s) {
        thread = new CTestProcessThread(s, 200, [](CTestProcessThread& self, CPulse&) {
            if (self.rounds == 60)
                self.Stop();
        });
        return s.AddProcessThread(std::unique_ptr<CThread>(thread));
    };
    CMainThread main;
    ASSERT_TRUE(main.Start(server));
    ASSERT_TRUE(WaitUntil([&] { return thread->ended.load(); }));
    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd());
    // The channel's own error lines (no other test of this program produces them).
    EXPECT_EQ(mark.Since().find("][Ex-Agent "), std::string::npos) << mark.Since();
}

TEST_F(FrameworkFixture, AgentCommandsRunOnTheNextPulseAndAreEchoedVerbatim)
{
    ZirTest::FakeAgent agent(AgentPath());
    ZirTest::CLogMark mark(DefaultLog);
    CTestServer server;
    CFakeFrontEnd* frontEnd = UseFakeFrontEnd(server);
    auto* probe = new CProbeCommand;
    server.init = [&](CTestServer& s) {
        return s.GetCommandFactory()->AddCommand("flush", std::unique_ptr<CCommand>(probe)) &&
               s.AddProcessThread(std::make_unique<CTestProcessThread>(s, 10));
    };
    CMainThread main;
    ASSERT_TRUE(main.Start(server));
    ASSERT_TRUE(agent.WaitForConnection(5s));   // the first report connected the channel

    // Ignored silently: another command byte, a block too short for any text.
    ASSERT_EQ(agent.SendToAll(CommandBlock(8, "flush")), 1u);
    ASSERT_EQ(agent.SendToAll(std::string(32, '\x09')), 1u);
    // Made and echoed verbatim, percent signs included.
    ASSERT_EQ(agent.SendToAll(CommandBlock(9, "flush %s%n%x now")), 1u);
    ASSERT_TRUE(frontEnd->WaitForOutput("flush %s%n%x now"));
    ASSERT_TRUE(WaitUntil([&] { return probe->Runs() == 1; }));
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        EXPECT_NE(probe->threads[0], main.Id());   // ran on the process thread
    }
    // A text that runs to the end of the block, and one longer than 511 characters.
    ASSERT_EQ(agent.SendToAll(CommandBlock(9, "flush unterminated", false)), 1u);
    ASSERT_TRUE(frontEnd->WaitForOutput("flush unterminated"));
    const std::string longText = "flush " + std::string(600, 'L');
    ASSERT_EQ(agent.SendToAll(CommandBlock(9, longText)), 1u);
    ASSERT_TRUE(frontEnd->WaitForOutput(longText.substr(0, 511)));
    ASSERT_TRUE(WaitUntil([&] { return probe->Runs() == 3; }));

    // Unknown: logged with the text, nothing runs.
    ASSERT_EQ(agent.SendToAll(CommandBlock(9, "nosuch %s arg")), 1u);
    ASSERT_TRUE(WaitUntil([&] {
        return mark.Since().find("Command create failed from Steward. CMD:nosuch %s arg") != std::string::npos;
    }));
    const std::string logged = mark.Since();
    EXPECT_NE(logged.find("[Rt-CRecvCommandFromBailiff::operator`()']"), std::string::npos);
    EXPECT_EQ(ZirTest::CountOf(logged, "Command create failed"), 1);
    EXPECT_EQ(probe->Runs(), 3);
    EXPECT_EQ(frontEnd->Output().size(), 3u);

    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd());
}

TEST_F(FrameworkFixture, ShutdownStopsThreadsLogsInOrderAndDestroysWaitingCommands)
{
    ZirTest::CLogMark defaultMark(DefaultLog);
    ZirTest::CLogMark sessionMark(SessionLog);
    CTestServer server;
    CFakeFrontEnd* frontEnd = UseFakeFrontEnd(server);
    auto* probe = new CProbeCommand;
    CTestProcessThread* thread = nullptr;
    server.init = [&](CTestServer& s) {
        thread = new CTestProcessThread(s, 10);
        return s.GetCommandFactory()->AddCommand("flush", std::unique_ptr<CCommand>(probe)) && s.AddProcessThread(std::unique_ptr<CThread>(thread));
    };
    CMainThread main;
    ASSERT_TRUE(main.Start(server));
    EXPECT_EQ(frontEnd->Icons(), 1);
    ASSERT_TRUE(WaitUntil([&] { return thread->rounds > 2; }));

    // Typed into the console: runs on the next pulse.
    frontEnd->Host()->PostInputLine("flush");
    ASSERT_TRUE(WaitUntil([&] { return probe->Runs() == 1; }));
    EXPECT_EQ(frontEnd->Output(), (std::vector<std::string>{"flush"}));

    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd());
    const std::string text = defaultMark.Since();
    const std::size_t finishServer = text.find(Format("this:0x%p/finish server", &server));
    const std::size_t finishThreads = text.find(Format("this:0x%p/finish process threads", &server));
    ASSERT_NE(finishServer, std::string::npos);
    ASSERT_NE(finishThreads, std::string::npos);
    EXPECT_LT(finishServer, finishThreads);
    EXPECT_NE(sessionMark.Since().find(Format("this:0x%p/finish server", &server)), std::string::npos);
    EXPECT_EQ(server.GetIOCPNet(), nullptr);
    EXPECT_EQ(server.GetCommandProcess(), nullptr);
    EXPECT_EQ(server.GetProcessThreadCount(), 0u);
}

TEST_F(FrameworkFixture, CommandsStillWaitingAtShutdownAreDestroyedUnrun)
{
    CTestServer server;
    UseFakeFrontEnd(server);
    auto probe = std::make_unique<CProbeCommand>();   // not in the factory: the test owns it
    CMainThread main;
    ASSERT_TRUE(main.Start(server));   // no process thread: nothing runs the list
    server.GetCommandProcess()->Add(probe.get());
    server.GetCommandProcess()->Add(probe.get());
    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd());
    EXPECT_EQ(probe->Runs(), 0);
    EXPECT_EQ(probe->destroyed, 2);
}

TEST_F(FrameworkFixture, ThreadThatIgnoresStopDoesNotHoldUpTheShutdown)
{
    ZirTest::CLogMark mark(DefaultLog);
    CTestServer server;
    UseFakeFrontEnd(server);
    CTestProcessThread* thread = nullptr;
    server.init = [&](CTestServer& s) {
        thread = new CTestProcessThread(s, 10);
        thread->ignoreStop = true;
        return s.AddProcessThread(std::unique_ptr<CThread>(thread));
    };
    CMainThread main;
    ASSERT_TRUE(main.Start(server));
    ASSERT_TRUE(WaitUntil([&] { return thread->rounds > 2; }));

    const auto start = std::chrono::steady_clock::now();
    server.PostQuit();
    ASSERT_TRUE(main.WaitEnd(10s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    EXPECT_NE(mark.Since().find(Format("this:0x%p/Process thread did not end in 2000 ms; left running", thread)),
              std::string::npos);
    // The object was left alive, and the thread ends by itself once the framework is gone.
    ASSERT_TRUE(WaitUntil([&] { return thread->HasEnded(); }));
    EXPECT_TRUE(thread->ended);
    EXPECT_TRUE(thread->WaitFor(1000));   // joins the system thread of the kept object
}

TEST_F(FrameworkFixture, ThreadStuckInItsPulseLeavesThePartsAlive)
{
    ZirTest::CLogMark mark(DefaultLog);
    std::atomic<bool> release{false};
    std::atomic<bool> stuck{false};
    CTestProcessThread* thread = nullptr;
    {
        CTestServer server;
        CFakeFrontEnd* frontEnd = UseFakeFrontEnd(server);
        server.SetProcessThreadWaitMs(200);   // it cannot end before the test lets it go
        server.init = [&](CTestServer& s) {
            thread = new CTestProcessThread(s, 10, [&](CTestProcessThread& self, CPulse&) {
                if (self.rounds == 3)
                {
                    stuck = true;
                    WaitUntil([&] { return release.load(); }, 15s);
                }
            });
            return s.AddProcessThread(std::unique_ptr<CThread>(thread));
        };
        CMainThread main;
        ASSERT_TRUE(main.Start(server));
        ASSERT_TRUE(WaitUntil([&] { return stuck.load(); }));
        server.PostQuit();
        ASSERT_TRUE(main.WaitEnd(10s));
        EXPECT_NE(mark.Since().find(Format("this:0x%p/A process thread is still inside its pulse", &server)),
                  std::string::npos);
        // The front end outlives the framework object: it must no longer report to it.
        EXPECT_EQ(frontEnd->Host(), nullptr);
        release = true;
        // The stuck round still uses the engine and the command list after it returns.
        ASSERT_TRUE(WaitUntil([&] { return thread->HasEnded(); }));
        EXPECT_TRUE(thread->WaitFor(1000));
        main.Join();
    }
    EXPECT_EQ(thread->rounds, 3);
}

namespace
{
// The application's tray-menu handler, as a server installs it for WM_COMMAND.
class CMenuHandler : public CMsgProc
{
public:
    explicit CMenuHandler(CServerWindowFramework& server) : m_server(server) {}
    std::intptr_t operator()(CMessageQueue& window, std::uint32_t, std::uintptr_t wParam, std::intptr_t) override
    {
        commands.push_back(static_cast<std::uint32_t>(wParam));
        if (wParam == 32771)
            (void)m_server.GetConsoleWindow()->Open("Test");
        else if (wParam == 32772)
            m_server.GetConsoleWindow()->Close();
        else if (wParam == 105)
            window.PostQuit(0);
        return 0;
    }
    static inline std::vector<std::uint32_t> commands;

private:
    CServerWindowFramework& m_server;
};
} // namespace

TEST_F(FrameworkFixture, TrayClicksMenuCommandsAndTheConsoleCloseButton)
{
    ZirMenuResource::Register(9109, CMenuItem{"", 0, {CMenuItem{"Tray", 0, {
        CMenuItem{"Open Console(&O)", 32771, {}}, CMenuItem{"Close Console(&C)", 32772, {}},
        CMenuItem{"Exit(&E)", 105, {}}}}}});
    CMenuHandler::commands.clear();
    CTestServer server;
    CFakeFrontEnd* frontEnd = UseFakeFrontEnd(server);
    frontEnd->openAtStart = false;
    server.init = [](CTestServer& s) { return s.AddMsgProc(WM_COMMAND, std::make_unique<CMenuHandler>(s)); };
    CMainThread main;
    ASSERT_TRUE(main.Start(server, "EchoTest", 9109));
    EXPECT_EQ(frontEnd->TrayEvents(), (std::vector<std::string>{"add:EchoTest"}));
    EXPECT_TRUE(frontEnd->WindowEvents().empty());

    CMessageQueue* window = server.GetWindow();
    ASSERT_TRUE(window->Post(CSysTray::NotifyMessage(), 107, 514));   // left button: nothing
    ASSERT_TRUE(window->Post(CSysTray::NotifyMessage(), 107, CSysTray::RightButtonUp));
    ASSERT_TRUE(WaitUntil([&] { return frontEnd->popups == 1; }));

    // Opening and closing the console from the menu keeps the server running.
    frontEnd->Host()->PostMenuCommand(32771);
    frontEnd->Host()->PostMenuCommand(32772);
    ASSERT_TRUE(window->Post(CSysTray::NotifyMessage(), 107, CSysTray::RightButtonUp));
    ASSERT_TRUE(WaitUntil([&] { return frontEnd->popups == 2; }));
    EXPECT_EQ(frontEnd->WindowEvents(), (std::vector<std::string>{"open:Test", "close"}));
    EXPECT_EQ(CMenuHandler::commands, (std::vector<std::uint32_t>{32771, 32772}));

    // The console's own close button ends the server.
    frontEnd->Host()->PostWindowClosed();
    ASSERT_TRUE(main.WaitEnd());
}

TEST_F(FrameworkFixture, StartUpFailuresAreLoggedWithTheirStep)
{
    ZirTest::CLogMark mark(DefaultLog);
    CTestServer server;
    UseFakeFrontEnd(server);
    server.init = [](CTestServer& s) {
        EXPECT_FALSE(s.AddProcessThread(nullptr));
        // One that runs already cannot start again: the framework stops it and frees it.
        auto twice = std::make_unique<CTestProcessThread>(s, 10);
        EXPECT_TRUE(twice->Start());
        EXPECT_FALSE(s.AddProcessThread(std::move(twice)));
        return false;
    };
    CMainThread main;
    EXPECT_FALSE(main.Start(server));
    const std::string text = mark.Since();
    EXPECT_NE(text.find("/ServerWindowFramework initialize failed - ApplicationSpecificInit failed]"
                        "[Rt-CServerWindowFramework::Initialize]"),
              std::string::npos)
        << text;
    char expected[64];
    ZirLogFormat(expected, sizeof(expected), "this:0x%p/Process thread pointer is 0", static_cast<void*>(nullptr));
    EXPECT_NE(text.find(expected), std::string::npos);
    EXPECT_NE(text.find("/Process thread start failed]"), std::string::npos);
}
