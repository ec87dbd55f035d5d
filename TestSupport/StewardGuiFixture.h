#pragma once
// Test support for the console's windows: a real castellan with a seeded farm (accounts, one
// machine with fourteen run infos), the console's own files, a stand-in agent for the machine,
// the real main frame offscreen, and helpers to pump the event loop, answer modal dialogs and
// collect what reaches the agent. Header-only; GUI tests only. One test thread drives it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/App/LoginDlg.h"
#include "Steward/App/MainFrame.h"
#include "Steward/App/MessageBoxes.h"
#include "Steward/App/StewardEvents.h"
#include "Steward/App/StewardView.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/StatusRules.h"
#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/TestFarm.h"

namespace StewardGuiTest
{
using namespace StewardView;
using ServerID::Make;

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "Steward_App_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop for ms milliseconds.
inline void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the event loop until pred holds (true) or timeoutMs passed (false).
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        if (pred())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Calls body with the next modal dialog of type T once it is shown (body runs inside the
// dialog's own event loop and must close it). Polls for at most timeoutMs.
template <class T>
void WhenModal(std::function<void(T*)> body, int timeoutMs = 10000)
{
    auto* timer = new QTimer;
    auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, body, started, timeoutMs] {
        if (T* dialog = qobject_cast<T*>(QApplication::activeModalWidget()))
        {
            timer->stop();
            timer->deleteLater();
            body(dialog);
        }
        else if (std::chrono::steady_clock::now() - *started > std::chrono::milliseconds(timeoutMs))
        {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal dialog of the expected kind appeared";
        }
    });
    timer->start();
}

// Screenshots go to the build tree, where a person can look at them.
inline std::string ScreenshotPath(const char* name)
{
    const std::string dir = std::string(ZIR_BINARY_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    return dir + "/" + name;
}

using StewardTest::Farm;
using StewardTest::FarmServer;
using StewardTest::GuiFarmIni;

inline constexpr const char* Machine = "127.0.0.2";
inline constexpr const char* MasterID = "boss";
inline constexpr const char* GeneralID = "deputy";
inline constexpr const char* MonitorID = "watcher";
inline constexpr const char* Password = "Sesame-42";

// The console as an operator starts it: its three files in `dir` (the test farm's groups, the
// given bindings, castellan's console port) and the main window opened on them.
inline void OpenConsole(const ZirTest::TempDir& dir, unsigned short consolePort,
                        const std::vector<StewardTest::Binding>& bindings, CQtMessagePoster& poster,
                        std::unique_ptr<CStewardApp>& app, std::unique_ptr<CMainFrame>& frame)
{
    ZirTest::WriteFile(dir.File("ZirSetupServerGroup.ini"), StewardTest::GuiFarmIni());
    StewardTest::WriteBindFile(dir.File("ZirSetupBindServerID.ini"), bindings);
    ZirTest::WriteFile(dir.File("ZirSetupSteward.ini"),
                       "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" + std::to_string(consolePort) +
                           "\r\n");
    CStewardApp::CFiles files;
    files.m_connection = dir.File("ZirSetupSteward.ini");
    files.m_serverGroup = dir.File("ZirSetupServerGroup.ini");
    files.m_bind = dir.File("ZirSetupBindServerID.ini");
    app = std::make_unique<CStewardApp>(poster, files);
    frame = std::make_unique<CMainFrame>(*app);
    frame->resize(1280, 960);
    frame->show();
    Pump(50);
}

struct StewardWindowsFixture : ::testing::Test
{
    CastellanTest::CInstallation castellan;
    ZirTest::TempDir consoleDir;
    CQtMessagePoster poster;
    std::unique_ptr<CStewardApp> app;
    std::unique_ptr<CMainFrame> frame;
    std::unique_ptr<ZirTest::CFakeAgent> agent;

    void SetUp() override
    {
        App();
        StewardBox::TakeShownTexts();
        castellan.AddAccount(MasterID, Password, ServerManage::MASTER, "127.0.0.1", "Big Boss");
        castellan.AddAccount(GeneralID, Password, ServerManage::GENERAL, "127.0.0.1", "Second");
        castellan.AddAccount(MonitorID, Password, ServerManage::MONITORING, "127.0.0.1", "Night Watch");
        castellan.AddMachine(Machine, "farm-01");
        for (const FarmServer& s : Farm())
            castellan.AddRunInfo(static_cast<int>(s.runID), Machine, s.path, s.option);
        castellan.WriteIni(GuiFarmIni());
        ASSERT_TRUE(castellan.StartServer());

        std::vector<StewardTest::Binding> bindings;
        for (const FarmServer& s : Farm())
            bindings.push_back({s.runID, s.serverID});
        OpenConsole(consoleDir, castellan.ConsolePort(), bindings, poster, app, frame);
        // The console's network passes every 50 ms instead of 200: answers and relays reach the
        // windows sooner.
        frame->findChild<QTimer*>(QStringLiteral("NetworkTimer1"))->setInterval(50);
    }
    void TearDown() override
    {
        frame.reset();
        app.reset();
        QCoreApplication::processEvents();
        castellan.StopServer();
    }

    CStewardView& View() { return *frame->View(); }
    QTableWidget* Grid(GridKind grid) { return View().Grid(grid); }
    QColor CellColour(GridKind grid, int row, int column)
    {
        return Grid(grid)->item(row, column)->background().color();
    }
    static QColor Colour(StatusColour colour)
    {
        const Rgb rgb = ColourOf(colour);
        return QColor(rgb.r, rgb.g, rgb.b);
    }

    // Connects and logs in through the login dialog; true once castellan confirmed.
    bool LogIn(const char* id, const char* password = Password)
    {
        WhenModal<CLoginDlg>([id, password](CLoginDlg* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"))->setText(QString::fromLatin1(id));
            dialog->findChild<QLineEdit*>(QStringLiteral("LoginPassword1058"))->setText(QString::fromLatin1(password));
            dialog->accept();
        });
        frame->Connect();
        return WaitFor([this, id] { return std::string(app->GetMyID()) == id; });
    }
    // Logs in as the MASTER and takes the manager rights, then waits for the run infos.
    bool LogInAsManager()
    {
        if (!LogIn(MasterID))
            return false;
        StewardBox::SetNextAnswers(QMessageBox::Yes);
        View().findChild<QPushButton*>(QStringLiteral("PromoteMe1027"))->click();
        return WaitFor([this] { return app->IsManager() && app->GetConsoleStore().GetRunInfos().size() == Farm().size(); });
    }
    // The machine's agent, connected.
    ZirTest::CFakeAgent& Agent()
    {
        if (!agent)
            agent = castellan.ConnectedAgent(Machine);
        return *agent;
    }
    // Waits until the console holds count process states (the agent's relayed reports).
    bool WaitForStatuses(std::size_t count)
    {
        return WaitFor([this, count] { return app->GetConsoleStore().GetProcessStatuses().size() >= count; });
    }
    // The next packet of command cmd at the agent, while the console keeps running.
    bool AgentReceives(std::uint8_t cmd, ZirTest::WirePacket& packet, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            Pump(50);
            if (Agent().Receive(packet, 20) && packet.Cmd() == cmd)
                return true;
        }
        return false;
    }
    // Every packet reaching the agent within ms while the console runs.
    std::vector<ZirTest::WirePacket> AgentDrain(int ms)
    {
        std::vector<ZirTest::WirePacket> all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        ZirTest::WirePacket packet;
        while (std::chrono::steady_clock::now() < end)
        {
            Pump(30);
            while (Agent().Receive(packet, 10))
                all.push_back(packet);
        }
        return all;
    }
    // Every packet reaching the agent up to and including the first of command cmd; empty when
    // none came within timeoutMs. A marker: the links keep their order, so whatever the console
    // sent before the command has arrived by then (no waiting for what does not come).
    std::vector<ZirTest::WirePacket> AgentPacketsUntil(std::uint8_t cmd, int timeoutMs = 5000)
    {
        const auto isCmd = [cmd](const ZirTest::WirePacket& packet) { return packet.Cmd() == cmd; };
        std::vector<ZirTest::WirePacket> all = AgentDrainUntil(
            [&isCmd](const std::vector<ZirTest::WirePacket>& got) { return std::any_of(got.begin(), got.end(), isCmd); },
            0, timeoutMs);
        const auto first = std::find_if(all.begin(), all.end(), isCmd);
        if (first == all.end())
            return {};
        all.erase(first + 1, all.end());
        return all;
    }
    // Collects what reaches the agent until enough(collected) holds or timeoutMs passed, then
    // for settleMs more: the network passes in which anything sent beside it would arrive.
    std::vector<ZirTest::WirePacket> AgentDrainUntil(
        const std::function<bool(const std::vector<ZirTest::WirePacket>&)>& enough, int settleMs = 500,
        int timeoutMs = 5000)
    {
        std::vector<ZirTest::WirePacket> all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        ZirTest::WirePacket packet;
        while (!enough(all) && std::chrono::steady_clock::now() < end)
        {
            Pump(30);
            while (Agent().Receive(packet, 10))
                all.push_back(packet);
        }
        const std::vector<ZirTest::WirePacket> rest = AgentDrain(settleMs);
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // Selects a grid cell the way a click does.
    void Click(GridKind grid, int row, int column) { Grid(grid)->setCurrentCell(row, column); }
    // Right-clicks a grid cell; the context menu (when it opens) is closed again at once.
    void RightClick(GridKind grid, int row, int column)
    {
        QTableWidget* table = Grid(grid);
        emit table->customContextMenuRequested(table->visualItemRect(table->item(row, column)).center());
        Pump(20);
        View().ContextMenu(grid)->close();
    }
    // The operation report's lines (text, kind), oldest first.
    std::vector<std::pair<std::string, int>> ReportLines()
    {
        std::vector<std::pair<std::string, int>> lines;
        auto* list = View().findChild<QListWidget*>(QStringLiteral("OperationReport1055"));
        for (int i = 0; i < list->count(); ++i)
            lines.emplace_back(list->item(i)->text().toStdString(), list->item(i)->data(Qt::UserRole).toInt());
        return lines;
    }
    bool ReportHas(const std::string& text)
    {
        for (const auto& [line, kind] : ReportLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};
} // namespace StewardGuiTest
