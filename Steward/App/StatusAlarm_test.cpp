// The alarm rule on a real farm: castellan, the real agent with three demo game servers, and the
// console's windows. A server an operator shut down, and one nobody started, are "Stopped" with
// one quiet line each; a server that crashed alarms (its group red, the caution sound, a line on
// every refresh).

#include "TestSupport/StewardGuiFixture.h"

#include "Steward/App/CautionSound.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/ViewLogic/ReportFormat.h"

#include <QTreeWidget>

using namespace StewardGuiTest;

namespace
{
constexpr std::uint32_t ShutDownRun = 7, CrashedRun = 8, NeverStartedRun = 9;

struct StatusAlarmFixture : ::testing::Test
{
    CastellanTest::CInstallation castellan;
    ZirTest::TempDir consoleDir;
    ZirTest::TempDir machineDir;
    ZirTest::CServerProcess agent;
    CQtMessagePoster poster;
    std::unique_ptr<CStewardApp> app;
    std::unique_ptr<CMainFrame> frame;

    void SetUp() override
    {
        App();
        castellan.AddAccount(MasterID, Password, ServerManage::MASTER, "127.0.0.1", "Big Boss");
        castellan.AddMachine(Machine, "farm-01");
        std::vector<StewardTest::Binding> bindings;
        const struct
        {
            std::uint32_t runID;
            std::uint8_t channel, zone;
        } runs[] = {{ShutDownRun, 0, 1}, {CrashedRun, 1, 1}, {NeverStartedRun, 0, 2}};
        for (const auto& r : runs)
        {
            // Each server in a directory of its own, under the executable name of its type.
            const std::filesystem::path dir = machineDir.Path() / ("run" + std::to_string(r.runID));
            std::filesystem::create_directories(dir);
            std::filesystem::create_symlink(ZIR_BINARY_DIR "/bin/ZIRGAMESERVER", dir / "ZIRGAMESERVER.bin");
            // Reporting five times a second: the farm's changes show within a fraction of a second.
            const std::string option =
                "-G 1 -C " + std::to_string(r.channel) + " -Z " + std::to_string(r.zone) + " -tick 200";
            castellan.AddRunInfo(static_cast<int>(r.runID), Machine, (dir / "ZIRGAMESERVER.bin").c_str(),
                                 option.c_str());
            bindings.push_back({r.runID, Make(GAME_SERVER, 1, r.channel, r.zone)});
        }
        castellan.WriteIni(GuiFarmIni());
        ASSERT_TRUE(castellan.StartServer());
        // The real agent of the machine; a server that ends is not started again.
        ASSERT_TRUE(agent.Start(ZIR_BINARY_DIR "/bin/bailiff",
                                {"--castellan", "127.0.0.1:" + std::to_string(castellan.AgentPort()), "--bind",
                                 Machine, "--set", "Restart=none", "--set", "StatusIntervalMs=200", "--set",
                                 "QuitGraceMs=3000"},
                                machineDir.Path(), {"ZIR_RUNTIME_DIR=" + (machineDir.Path() / "rt").string()}));

        OpenConsole(consoleDir, castellan.ConsolePort(), bindings, poster, app, frame);
        // The console's network passes every 50 ms instead of 200: the farm's changes reach the
        // grids sooner; nothing here counts passes.
        frame->findChild<QTimer*>(QStringLiteral("NetworkTimer1"))->setInterval(50);
    }
    void TearDown() override
    {
        frame.reset();
        app.reset();
        QCoreApplication::processEvents();
        agent.Stop(SIGTERM, 10000);
        castellan.StopServer();
    }

    bool LogIn()
    {
        WhenModal<CLoginDlg>([](CLoginDlg* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"))->setText(MasterID);
            dialog->findChild<QLineEdit*>(QStringLiteral("LoginPassword1058"))->setText(Password);
            dialog->accept();
        });
        frame->Connect();
        // Server commands need the manager rights, which a MASTER takes without asking.
        return WaitFor([this] { return std::string(app->GetMyID()) == MasterID; }) && app->RequestManagerRights() &&
               WaitFor([this] { return app->IsManager(); });
    }
    bool Send(std::uint8_t command, std::uint32_t runID, const std::string& text = std::string())
    {
        const std::string data = text.empty() ? text : text + '\0';
        return app->GetCurrentSession() &&
               ServerManage::SendManagePacket(*app->GetCurrentSession(), command, 0, 0, 0, runID,
                                              static_cast<std::uint16_t>(data.size()), 0,
                                              data.empty() ? nullptr : data.data(), 0);
    }
    QColor Cell(int row, int column) { return View().Grid(GridKind::Game)->item(row, column)->background().color(); }
    static QColor Colour(StatusColour colour)
    {
        const Rgb rgb = ColourOf(colour);
        return QColor(rgb.r, rgb.g, rgb.b);
    }
    CStewardView& View() { return *frame->View(); }
    // The status report's rows as "server: contents".
    QStringList StatusRows()
    {
        QStringList rows;
        auto* report = View().findChild<QTreeWidget*>(QStringLiteral("StatusReport1036"));
        for (int i = 0; i < report->topLevelItemCount(); ++i)
            rows << report->topLevelItem(i)->text(1) + ": " + report->topLevelItem(i)->text(2);
        return rows;
    }
    // Refreshes the way the view's timer does, n times.
    void Refreshes(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            View().Refresh();
            Pump(30);
        }
    }
};
} // namespace

TEST_F(StatusAlarmFixture, AShutDownServerIsStoppedAndQuietACrashedOneAlarms)
{
    ASSERT_TRUE(LogIn());
    View().Grid(GridKind::Group)->setCurrentCell(0, 0); // group 1, whose game servers the grid shows
    ASSERT_TRUE(WaitFor([this] { return app->GetConsoleStore().GetProcessStatuses().size() == 3; }, 10000));
    ASSERT_TRUE(Send(ServerManage::CMD_RUN_PROCESS, ShutDownRun));
    ASSERT_TRUE(Send(ServerManage::CMD_RUN_PROCESS, CrashedRun));
    // Both run and have made their connections (zone 1 is the first row, the channel the column).
    ASSERT_TRUE(WaitFor([this] {
        for (std::uint8_t channel : {0, 1})
        {
            const ServerManage::ProcessStatus* s = app->GetConsoleStore().FindProcessStatus(Make(GAME_SERVER, 1, channel, 1));
            if (!s || s->dwConnectionFlags != 0x88) // the demo server's own report: both its links made
                return false;
        }
        return true;
    }, 15000));
    ASSERT_TRUE(WaitFor([this] {
        View().Refresh();
        return Cell(0, 0) == Colour(StatusColour::Normal) && Cell(0, 1) == Colour(StatusColour::Normal);
    }, 15000));

    // Nobody started the third: stopped, said once, no sound.
    const int sounds = frame->Sound().PlayCount();
    Refreshes(3);
    EXPECT_EQ(Cell(1, 0), Colour(StatusColour::Stopped));
    EXPECT_EQ(StatusRows().count("Aurora-GameServer-Stonehold-CH1: Server not started"), 1) << StatusRows().join('\n').toStdString();
    EXPECT_EQ(frame->Sound().PlayCount(), sounds);

    // The operator's shutdown: stopped, one line, still no sound.
    ASSERT_TRUE(Send(ServerManage::CMD_QUIT_PROCESS, ShutDownRun));
    ASSERT_TRUE(WaitFor([this] {
        View().Refresh();
        return Cell(0, 0) == Colour(StatusColour::Stopped);
    }, 10000));
    Refreshes(3);
    EXPECT_EQ(StatusRows().count("Aurora-GameServer-Elvenwood-CH1: Server stopped"), 1) << StatusRows().join('\n').toStdString();
    EXPECT_EQ(frame->Sound().PlayCount(), sounds) << StatusRows().join('\n').toStdString();
    EXPECT_EQ(View().Grid(GridKind::Group)->item(0, 0)->background().color(), Colour(StatusColour::Normal));

    // A crash nobody asked for: "Server downed", the group red, the caution on every refresh.
    ASSERT_TRUE(Send(ServerManage::CMD_SERVER_COMMAND, CrashedRun, "crash"));
    ASSERT_TRUE(WaitFor([this] {
        View().Refresh();
        return Cell(0, 1) == Colour(StatusColour::ServerDowned);
    }, 10000));
    const int afterCrash = frame->Sound().PlayCount();
    Refreshes(3);
    EXPECT_GE(frame->Sound().PlayCount(), afterCrash + 3);
    EXPECT_GE(StatusRows().count("Aurora-GameServer-Elvenwood-CH2: Server downed"), 4) << StatusRows().join('\n').toStdString();
    EXPECT_EQ(View().Grid(GridKind::Group)->item(0, 0)->background().color(), Colour(StatusColour::ServerDowned));
    EXPECT_EQ(StatusRows().count("Aurora-GameServer-Elvenwood-CH1: Server stopped"), 1);

    // The picture for people: the main view with one stopped and one crashed server.
    auto* report = View().findChild<QTreeWidget*>(QStringLiteral("StatusReport1036"));
    report->scrollToBottom();
    Pump(100);
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ScreenshotPath("status_stopped_and_crashed.png"))));
}
