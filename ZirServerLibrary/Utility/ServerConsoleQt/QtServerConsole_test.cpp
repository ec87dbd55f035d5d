#include "ZirServerLibrary/Utility/ServerConsoleQt/QtConsoleWindow.h"
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"

#include "BaseLibrary/Pattern/CommandFactory.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/SysTray.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QFontMetrics>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <mutex>
#include <thread>

// The system's font configuration library keeps caches it never frees; the leak checker of
// sanitizer builds reads this list (other builds never call it).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

namespace
{
// One QApplication for the whole test program, on its main thread.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "ServerConsoleQt_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct RecordingHost : IServerConsoleHost
{
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> commands;
    int closed = 0;
    void PostInputLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    }
    void PostMenuCommand(std::uint32_t command) override
    {
        std::lock_guard<std::mutex> guard(lock);
        commands.push_back(command);
    }
    void PostWindowClosed() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++closed;
    }
};

struct QtConsoleFixture : ::testing::Test
{
    QtConsoleFixture() { App(); }
    void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }
};
} // namespace

TEST_F(QtConsoleFixture, ConsoleWindowLayoutAndTheOutputListKeepsAtMost101Lines)
{
    RecordingHost host;
    CQtServerConsole console;
    console.Attach(&host);
    ASSERT_TRUE(console.OpenWindow("Castellan"));
    CQtConsoleWindow* window = console.GetWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Castellan");
    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    EXPECT_EQ(window->geometry(), QRect(screenWidth - 500, 20, 480, 640));

    auto* info = window->findChild<QPlainTextEdit*>("informationBox");
    auto* output = window->findChild<QListWidget*>("outputList");
    auto* input = window->findChild<QLineEdit*>("inputLine");
    ASSERT_TRUE(info && output && input);
    EXPECT_EQ(info->geometry(), QRect(0, 0, 470, 180));
    EXPECT_EQ(output->geometry(), QRect(0, 180, 470, 416));
    EXPECT_EQ(input->geometry(), QRect(0, 580, 466, 30));
    EXPECT_TRUE(info->isReadOnly());
    EXPECT_EQ(info->toPlainText(), "information ====================================");
    EXPECT_EQ(output->selectionMode(), QAbstractItemView::NoSelection);
    // Fixed pitch as the operator sees it: every character equally wide (some monospaced faces
    // leave their fixed-pitch flag unset, so the flag is not asked).
    const QFontMetrics metrics(output->font());
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));

    // Output arrives from any thread and shows on the main thread.
    std::thread printer([&] {
        for (int i = 1; i <= 100; ++i)
            console.ShowOutput("line " + std::to_string(i));
    });
    printer.join();
    Pump();
    ASSERT_EQ(output->count(), 100);
    console.ShowOutput("line 101");
    Pump();
    EXPECT_EQ(output->count(), 101);
    EXPECT_EQ(output->item(0)->text(), "line 1");
    console.ShowOutput("line 102");
    console.ShowOutput("line 103");
    Pump();
    EXPECT_EQ(output->count(), 101);
    EXPECT_EQ(output->item(0)->text(), "line 3");
    EXPECT_EQ(output->item(100)->text(), "line 103");

    console.ShowInfo("[ZIR Castellan]\r\n\r\nTotal Player Num : 7");
    Pump();
    EXPECT_EQ(info->toPlainText(), "[ZIR Castellan]\n\nTotal Player Num : 7");
    // For a person to look at; nothing compares it.
    EXPECT_TRUE(window->grab().save("console_window.png"));
}

TEST_F(QtConsoleFixture, InputLineAndTheTwoWaysOfClosing)
{
    RecordingHost host;
    CQtServerConsole console;
    console.Attach(&host);
    ASSERT_TRUE(console.OpenWindow("Castellan"));
    auto* input = console.GetWindow()->findChild<QLineEdit*>("inputLine");
    QTest::keyClicks(input, "flush now %s");
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClick(input, Qt::Key_Return);   // an empty line is not a command
    EXPECT_EQ(host.lines, (std::vector<std::string>{"flush now %s"}));
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_EQ(input->maxLength(), 511);

    // Closing from the menu does not end the server; the close button does.
    console.CloseWindow();
    Pump();
    EXPECT_EQ(console.GetWindow(), nullptr);
    EXPECT_EQ(host.closed, 0);
    ASSERT_TRUE(console.OpenWindow("Castellan"));
    console.GetWindow()->close();
    EXPECT_EQ(host.closed, 1);
}

TEST_F(QtConsoleFixture, TrayIconCarriesTheMenuAndIsReplacedByASecondAdd)
{
    RecordingHost host;
    CQtServerConsole console;
    console.Attach(&host);
    CMenuItem menu{"Castellan", 0, {CMenuItem{"Console(&C)", 0, {CMenuItem{"Open Console(&O)", 32771, {}}}},
                                    CMenuItem{}, CMenuItem{"Exit(&E)", 105, {}}}};
    {
        CSysTray tray(console, &menu);
        ASSERT_TRUE(tray.AddIcon(std::string(80, 'C').c_str(), 107, 107));
        ASSERT_TRUE(tray.AddIcon(nullptr, 107, 107));
        EXPECT_EQ(console.findChildren<QSystemTrayIcon*>().size(), 1);
        ASSERT_NE(console.GetTrayIcon(), nullptr);
        EXPECT_EQ(console.GetTrayIcon()->toolTip(), "Temp Application");
        ASSERT_TRUE(tray.AddIcon(std::string(80, 'C').c_str(), 107, 107));
        EXPECT_EQ(console.GetTrayIcon()->toolTip(), QString(63, 'C'));

        QMenu* trayMenu = console.GetTrayMenu();
        ASSERT_NE(trayMenu, nullptr);
        EXPECT_EQ(console.GetTrayIcon()->contextMenu(), trayMenu);
        const QList<QAction*> top = trayMenu->actions();
        ASSERT_EQ(top.size(), 3);
        EXPECT_EQ(top[0]->text(), "Console(&C)");
        ASSERT_NE(top[0]->menu(), nullptr);
        EXPECT_TRUE(top[1]->isSeparator());
        top[0]->menu()->actions()[0]->trigger();
        top[2]->trigger();
        EXPECT_EQ(host.commands, (std::vector<std::uint32_t>{32771, 105}));
    }
    // The tray object removes its icon when it goes.
    EXPECT_EQ(console.GetTrayIcon(), nullptr);
}

namespace
{
class CQtTestServer : public CServerWindowFramework
{
protected:
    bool ApplicationSpecificInit(const char*) override
    {
        return AddMsgProc(WM_COMMAND, std::make_unique<CMenu>(*this));
    }

private:
    // Opens and closes the console like a tray menu would.
    class CMenu : public CMsgProc
    {
    public:
        explicit CMenu(CServerWindowFramework& server) : m_server(server) {}
        std::intptr_t operator()(CMessageQueue&, std::uint32_t, std::uintptr_t wParam, std::intptr_t) override
        {
            if (wParam == 32771)
                (void)m_server.GetConsoleWindow()->Open("Qt test");
            else if (wParam == 32772)
                m_server.GetConsoleWindow()->Close();
            return 0;
        }

    private:
        CServerWindowFramework& m_server;
    };
};
} // namespace

// The whole framework on the desktop front end: Qt's loop takes the window messages, the console
// opens and closes from the menu, and its close button ends the server.
TEST_F(QtConsoleFixture, FrameworkRunsOnQtsLoopAndTheCloseButtonEndsIt)
{
    ZirTest::TempDir runtime;
    setenv("ZIR_RUNTIME_DIR", runtime.Path().c_str(), 1);
    CQtTestServer server;
    auto frontEnd = std::make_unique<CQtServerConsole>();
    CQtServerConsole* qt = frontEnd.get();
    server.SetConsoleFrontEnd(std::move(frontEnd));
    ASSERT_TRUE(server.Initialize(nullptr, "QtTest", "", 107, 0));
    ASSERT_TRUE(server.GetCommandFactory() != nullptr);

    std::vector<std::string> seen;
    bool closedWindowSeen = false;
    // Driven from a timer on the loop: menu commands posted from another thread, then the close button.
    QTimer::singleShot(0, [&] {
        std::thread([&] { (void)server.GetWindow()->Post(WM_COMMAND, 32771, 0); }).join();
    });
    QTimer::singleShot(100, [&] {
        if (qt->GetWindow() != nullptr)
            seen.push_back("open:" + qt->GetWindow()->windowTitle().toStdString());
        (void)server.GetWindow()->Post(WM_COMMAND, 32772, 0);
    });
    QTimer::singleShot(200, [&] {
        seen.push_back(qt->GetWindow() == nullptr ? "closed" : "still open");
        (void)server.GetWindow()->Post(WM_COMMAND, 32771, 0);
    });
    QTimer::singleShot(300, [&] {
        if (qt->GetWindow() != nullptr)
        {
            closedWindowSeen = true;
            qt->GetWindow()->close();
        }
    });
    // A bound in case the server never ends.
    QTimer::singleShot(10000, [&] { server.PostQuit(1); });
    server.ProcessMessage();

    // Without a tray (offscreen) the console opened at start under the server's name.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(seen, (std::vector<std::string>{"open:QtTest", "closed"}));
    EXPECT_TRUE(closedWindowSeen);
    EXPECT_EQ(server.GetWindow(), nullptr);   // shut down in order
    unsetenv("ZIR_RUNTIME_DIR");
}
