/*
 * Runs the real main window against a castellan and an agent that the tests control, and reads the
 * result from the widgets as an operator would see them. Status records go from the agent through
 * castellan to the console, and commands go from the menus back to the agent, where the packets
 * are checked. Since everything arrives by events, a test waits for a condition before it looks,
 * and prepares its answer to a modal dialog before the step that opens it. Widgets are found by
 * object name, so those names are part of what is tested. The last tests start the built programs
 * as separate processes.
 */
#include "TestSupport/StewardGuiFixture.h"

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "Steward/App/CautionSound.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QTreeWidget>

using namespace StewardGuiTest;

// The system's font configuration library keeps caches it never frees; the leak checker of
// sanitizer builds reads this list (other builds never call it).
extern "C" const char* __lsan_default_suppressions()
{
    // Each line has the form leak:pattern and hides the leaks whose call stack matches the
    // pattern, here the library's name.
    return "leak:libfontconfig\n";
}

namespace
{
// The two times are 1000 and 1000 + lag, so lag is exactly their difference: 30001 gives 1000 and
// 31001.
ServerManage::ProcessStatus Running(std::uint32_t runID, std::uint32_t links = StewardTest::AllLinks,
                                    std::uint32_t lag = 0)
{
    return StewardTest::Status(runID, true, links, 1000, 1000 + lag);
}
ServerManage::ProcessStatus Downed(std::uint32_t runID)
{
    // All links are set, so that being down is the one thing wrong with this record.
    return StewardTest::Status(runID, false, StewardTest::AllLinks);
}

// A running server's record with the figures its agent sampled.
ServerManage::ProcessStatus Sampled(ServerManage::ProcessStatus status)
{
    // These figures come back as text in the farm test: 375 permille reads "CPU 37.5 %", 512 *
    // 1024 KiB reads "512.0 MiB", and 2 reads "2 processes".
    ServerManage::AgentStatusRest rest{};
    rest.processID = 4242;
    rest.processes = 2;
    rest.cpuPermille = 375;
    rest.residentKiB = 512 * 1024;
    ServerManage::EncodeAgentStatusRest(rest, status);
    return status;
}

// The farm in several states: see each line.
std::vector<ServerManage::ProcessStatus> FarmStates()
{
    using StewardTest::AllLinks;
    // The first number is the RunID, which the tests use to tell the servers apart. A cleared link
    // bit makes a problem of its own: bit 0 is the permission, bit 3 the agentserver and bit 7 the
    // chatserver. RunIDs 8 and 9 sit on both sides of the blocking limit, since a lag of 30000 is
    // still normal and 30001 is not.
    return {
        Running(1),                         // login ch0: normal
        Running(2, AllLinks & ~1u),         // login ch1: no permission
        Running(3),                         // UID: normal
        Running(4),                         // group 1 DBAgent: normal
        Running(5, AllLinks & ~(1u << 3)),  // auth: disconnected with agentserver
        Running(6),                         // chat: normal
        Running(7),                         // zone 1 ch0: normal
        Running(8, AllLinks, 30001),        // zone 1 ch1: blocked
        Running(9, AllLinks, 30000),        // zone 2 ch0: normal at exactly 30000
        Downed(10),                         // zone 2 ch1: downed
        StewardTest::Status(11, false, 0, 0, 0), // zone 3 ch0: manage client downed
        Running(12, AllLinks & ~(1u << 7)), // zone 3 ch2: disconnected with chatserver
        Downed(13),                         // group 2 DBAgent: downed
        Sampled(Running(14)),               // group 2 game: normal, with CPU and memory
    };
}

// Compares column 2 exactly; each match adds one, as true converts to 1.
int CountStatusRows(QTreeWidget* report, const QString& contents)
{
    int n = 0;
    for (int i = 0; i < report->topLevelItemCount(); ++i)
        n += report->topLevelItem(i)->text(2) == contents;
    return n;
}
} // namespace

// The grids get their layout from the files before there is any connection. Names are there at
// once, but the first cell of each grid has the colour for no status, and the view is disabled
// until a login is sent.
TEST_F(StewardWindowsFixture, BeforeConnectingTheGridsShowTheFarmFileAndTheViewIsDisabled)
{
    EXPECT_FALSE(View().isEnabled());
    EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("ConnectionText109"))->text(), "Disconnected");
    EXPECT_EQ(frame->windowTitle(), "ZIR Server Management Tool");

    QTableWidget* groups = Grid(GridKind::Group);
    ASSERT_EQ(groups->rowCount(), 3);
    EXPECT_EQ(groups->item(2, 0)->text(), "Cygnus");
    QTableWidget* game = Grid(GridKind::Game);
    ASSERT_EQ(game->rowCount(), 3);
    ASSERT_EQ(game->columnCount(), 3);
    // A zone's cell in column 2 carries a number and a name, and row 1 of that column has no
    // server behind it in the farm; later tests use this cell as the one without a binding.
    EXPECT_EQ(game->item(1, 2)->text(), "3)Stonehold");
    EXPECT_EQ(Grid(GridKind::Login)->columnCount(), 2);
    EXPECT_EQ(Grid(GridKind::Login)->item(0, 1)->text(), "LoginServer");
    EXPECT_EQ(Grid(GridKind::UID)->item(0, 0)->text(), "Unknown Server");
    for (GridKind kind : AllGrids)
        EXPECT_EQ(CellColour(kind, 0, 0), Colour(StatusColour::NoStatus));
    EXPECT_TRUE(ReportHas("Notify : ZIR Server Mannagement Tool Initialized..."));
    // The report is checked for a missing line too: a file that could not be found would have been
    // named there.
    EXPECT_FALSE(ReportHas(" not found: ")); // the files are there
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ScreenshotPath("main_empty.png"))));
}

// Sends one farm that contains each kind of problem and follows it through everything that shows
// it: cell colours, the group rows, the status report, the sound, the user counts and the details
// of the selected server. The steps build on each other, because the selected group decides which
// cells are filled.
TEST_F(StewardWindowsFixture, FarmStatesColourTheCellsAddStatusLinesAndSoundPerAlertedGroup)
{
    ASSERT_TRUE(LogInAsManager());
    EXPECT_TRUE(View().isEnabled());
    auto* pane = frame->findChild<QLabel*>(QStringLiteral("ConnectionText109"));
    EXPECT_EQ(pane->text(), "Connected");
    const QString detail = frame->findChild<QLabel*>(QStringLiteral("ConnectionDetail"))->text();
    EXPECT_TRUE(detail.contains(QStringLiteral("127.0.0.1:%1").arg(castellan.ConsolePort()))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("boss (MASTER)"))) << detail.toStdString();

    ASSERT_TRUE(Agent().SendProcessStatus(FarmStates()));
    // 120 users in group 1 and 45 in group 2. The total of 165 is what the wait below looks for,
    // and it shows that both entries arrived.
    ASSERT_TRUE(Agent().SendProcessInfo(7, 700, ServerManage::ProcessInfoData::KindUserCounts,
                                        {{Make(GAME_SERVER, 1, 0, 1), 120}, {Make(GAME_SERVER, 2, 0, 1), 45}}));
    ASSERT_TRUE(WaitForStatuses(FarmStates().size()));
    ASSERT_TRUE(WaitFor([this] { return app->GetUserStatistics().GetTotalUsers() == 165; }));

    // Group 1 selected: its servers show; group 2's downed DBAgent still turns group 2's row red.
    Click(GridKind::Group, 0, 0);
    // Taken right before the refresh and compared as a difference, since earlier refreshes may
    // already have played the sound.
    const int playsBefore = frame->Sound().PlayCount();
    View().Refresh();
    EXPECT_EQ(frame->Sound().PlayCount() - playsBefore, 2); // groups 1 and 2, once each

    // Each problem from FarmStates has its cell here. RunID 8 at column 1 of the first game row is
    // blocked while RunID 9 below it is normal, which pins the limit. The game cell at 1,2 has no
    // server and stays without a status. In the group grid the first row is red through RunID 10
    // and the second through RunID 13, although group 2 is not selected; the third has no servers
    // to report.
    struct Expect
    {
        GridKind grid;
        int row, column;
        StatusColour colour;
    } cells[] = {
        {GridKind::Login, 0, 0, StatusColour::Normal},        {GridKind::Login, 0, 1, StatusColour::NoPermission},
        {GridKind::UID, 0, 0, StatusColour::Normal},          {GridKind::DBAgent, 0, 0, StatusColour::Normal},
        {GridKind::Auth, 0, 0, StatusColour::Disconnected},   {GridKind::Chat, 0, 0, StatusColour::Normal},
        {GridKind::Game, 0, 0, StatusColour::Normal},         {GridKind::Game, 0, 1, StatusColour::Blocked},
        {GridKind::Game, 1, 0, StatusColour::Normal},         {GridKind::Game, 1, 1, StatusColour::ServerDowned},
        {GridKind::Game, 1, 2, StatusColour::NoStatus},       {GridKind::Game, 2, 0, StatusColour::ManageClientDowned},
        {GridKind::Game, 2, 2, StatusColour::Disconnected},   {GridKind::Group, 0, 0, StatusColour::ServerDowned},
        {GridKind::Group, 1, 0, StatusColour::ServerDowned},  {GridKind::Group, 2, 0, StatusColour::NoStatus},
    };
    for (const Expect& e : cells)
    {
        // Names the grid and cell in a failure message, as the checks of all rows share one line.
        SCOPED_TRACE(testing::Message() << static_cast<int>(e.grid) << " " << e.row << "," << e.column);
        EXPECT_EQ(CellColour(e.grid, e.row, e.column), Colour(e.colour));
    }

    // The widths are compared with the text measured in the report's own font, so the check holds
    // whatever font the machine has.
    auto* report = View().findChild<QTreeWidget*>(QStringLiteral("StatusReport1036"));
    ASSERT_GT(report->topLevelItemCount(), 0);
    EXPECT_GE(report->columnWidth(0), 130);
    EXPECT_GT(report->columnWidth(0), report->fontMetrics().horizontalAdvance(report->topLevelItem(0)->text(0)))
        << "the time stamp is cut off";
    for (int i = 0; i < report->topLevelItemCount(); ++i)
        EXPECT_GT(report->columnWidth(1), report->fontMetrics().horizontalAdvance(report->topLevelItem(i)->text(1)))
            << report->topLevelItem(i)->text(1).toStdString() << " is cut off";
    EXPECT_GE(CountStatusRows(report, "Manage clinet downed"), 1);
    EXPECT_GE(CountStatusRows(report, "Server blocked"), 1);
    EXPECT_GE(CountStatusRows(report, "Disconnected with chatserver"), 1);
    EXPECT_GE(CountStatusRows(report, "Disconnected with agentserver"), 1);
    // Looks for name and state in the same row. Group 2 is not selected at this point, so the row
    // shows that the report covers the servers of other groups as well.
    bool group2Downed = false;
    for (int i = 0; i < report->topLevelItemCount(); ++i)
        group2Downed |= report->topLevelItem(i)->text(1) == "Borealis-DBAgentServer" &&
                        report->topLevelItem(i)->text(2) == "Server downed";
    EXPECT_TRUE(group2Downed);
    // A missing permission colours the cell but is not reported as a problem.
    EXPECT_EQ(CountStatusRows(report, "No permission"), 0);

    // Group 2 selected: its own cells now, and group 1's problems keep its row red.
    Click(GridKind::Group, 1, 0);
    // The same cells now show group 2: its DBAgent is RunID 13, which is down, and its game server
    // is RunID 14, which is normal. Column 1 has no server in this group and must not keep the
    // blocked colour of group 1.
    EXPECT_EQ(CellColour(GridKind::DBAgent, 0, 0), Colour(StatusColour::ServerDowned));
    EXPECT_EQ(CellColour(GridKind::Game, 0, 0), Colour(StatusColour::Normal));
    EXPECT_EQ(CellColour(GridKind::Game, 0, 1), Colour(StatusColour::NoStatus));
    EXPECT_EQ(CellColour(GridKind::Group, 0, 0), Colour(StatusColour::ServerDowned));

    // Persisting problems add lines every refresh; the report never holds more than 200.
    for (int i = 0; i < 40; ++i)
        View().Refresh();
    // The farm has six reported problems, so at a line for each, 40 refreshes come to 240, beyond
    // the limit. The exact count shows that the report is trimmed to 200 and not emptied.
    EXPECT_EQ(report->topLevelItemCount(), 200);

    // The options silence the sound and the report.
    View().findChild<QCheckBox*>(QStringLiteral("DisableCautionSound1037"))->setChecked(true);
    View().findChild<QCheckBox*>(QStringLiteral("DisableStatusReport1070"))->setChecked(true);
    // Emptied after the options are set, so any line found after the refresh must have been added
    // in spite of them.
    report->clear();
    const int playsSilenced = frame->Sound().PlayCount();
    View().Refresh();
    EXPECT_EQ(frame->Sound().PlayCount(), playsSilenced);
    EXPECT_EQ(report->topLevelItemCount(), 0);

    // User counts of the selected group (group 2's zone 1, channel 0) and the total.
    Click(GridKind::Game, 0, 0);
    // The counts of the selected group appear after this button and a refresh. The total covers
    // all groups, 120 + 45, while the group's own field and its single row show 45.
    View().findChild<QPushButton*>(QStringLiteral("ShowUserNum1073"))->click();
    View().Refresh();
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("TotalUserCount1026"))->text(), "165");
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("GroupUserCount1034"))->text(), "45");
    auto* counts = View().findChild<QTreeWidget*>(QStringLiteral("UserCountList1067"));
    ASSERT_EQ(counts->topLevelItemCount(), 1);
    EXPECT_EQ(counts->topLevelItem(0)->text(1), "Elvenwood");
    EXPECT_EQ(counts->topLevelItem(0)->text(2), "45");
    // The selected cell is RunID 14, the one record that went through Sampled, so the usage text
    // below can be compared with the figures set there.
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("SelectedHostname1075"))->text(), "farm-01");
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("SelectedIP1077"))->text(), Machine);
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("SelectedServerID1062"))->text(), "0x01000202");
    // What its agent sampled, in the information and in the cell's tooltip.
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("SelectedUsage"))->text(),
              "CPU 37.5 %, 512.0 MiB, 2 processes");
    EXPECT_EQ(Grid(GridKind::Game)->item(0, 0)->toolTip(), "Normal\nCPU 37.5 %, 512.0 MiB, 2 processes");
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ScreenshotPath("main_usage.png"))));

    // The operator list and manager.
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("WhoAmI1069"))->text(), MasterID);
    EXPECT_EQ(View().findChild<QLineEdit*>(QStringLiteral("CurrentManager1016"))->text(), MasterID);
    auto* users = View().findChild<QTreeWidget*>(QStringLiteral("ConnectingUsers1049"));
    ASSERT_GE(users->topLevelItemCount(), 1);
    EXPECT_EQ(users->topLevelItem(0)->text(0), "127.0.0.1 : boss (Big Boss)");

    // Operation report lines by kind, with their colours: a command failure (kind 2) too.
    Click(GridKind::Group, 0, 0);
    // The next commands produce one line of each kind. Starting a server in a cell without a
    // binding fails (kind 2), and a terminate answered No gives a warning (kind 1).
    Click(GridKind::Game, 1, 2); // no binding
    View().RunMenuCommand(32814);
    Click(GridKind::Game, 0, 0);
    // The answer is queued before the command, because the question would otherwise wait for
    // someone to click.
    StewardBox::SetNextAnswers(QMessageBox::No);
    View().RunMenuCommand(32851); // terminate, answered "No": a warning line
    // Switched back on so that the picture saved below shows the report in use.
    View().findChild<QCheckBox*>(QStringLiteral("DisableCautionSound1037"))->setChecked(false);
    View().findChild<QCheckBox*>(QStringLiteral("DisableStatusReport1070"))->setChecked(false);
    Click(GridKind::Group, 0, 0);
    View().Refresh();
    // Maps the kind stored with a line to its text colour. A kind that has no line reads as an
    // invalid colour and fails the comparison, so the map also checks that each kind occurred.
    std::map<int, QColor> colours;
    auto* list = View().findChild<QListWidget*>(QStringLiteral("OperationReport1055"));
    for (int i = 0; i < list->count(); ++i)
        colours[list->item(i)->data(Qt::UserRole).toInt()] = list->item(i)->foreground().color();
    EXPECT_EQ(colours[0], QColor(255, 255, 255));
    EXPECT_EQ(colours[1], QColor(255, 255, 128));
    EXPECT_EQ(colours[2], QColor(255, 70, 70));
    EXPECT_TRUE(ReportHas("Err : GameServer starting failed - Invalid servertype or RunID getting failed (Type-2)"));
    EXPECT_TRUE(ReportHas("Get RunID info success. you can start or close server."));
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ScreenshotPath("main_farm.png"))));

    // The peer goes away: the pane says so within a status-bar refresh.
    castellan.StopServer();
    EXPECT_TRUE(WaitFor([pane] { return pane->text() == "Disconnected"; }));
}

// Follows a session through its loss, a failed attempt to reconnect and a refused login. At each
// stage the grids must be without colours, the sound must stay silent, and neither the counts nor
// the names of the earlier session may be shown.
TEST_F(StewardWindowsFixture, ALostConnectionGreysTheGridsAndSaysHowToConnectAgain)
{
    ASSERT_TRUE(LogInAsManager());
    ASSERT_TRUE(Agent().SendProcessStatus(FarmStates()));
    ASSERT_TRUE(Agent().SendProcessInfo(7, 700, ServerManage::ProcessInfoData::KindUserCounts,
                                        {{Make(GAME_SERVER, 1, 0, 1), 120}}));
    ASSERT_TRUE(WaitForStatuses(FarmStates().size()));
    ASSERT_TRUE(WaitFor([this] { return app->GetUserStatistics().GetTotalUsers() == 120; }));
    // No click needed: the first group is chosen from the start, so its servers show at once.
    View().Refresh();
    // Checked first, so that the grey cells further down are a change and not the state from the
    // start.
    ASSERT_EQ(CellColour(GridKind::Game, 0, 0), Colour(StatusColour::Normal));
    ASSERT_EQ(CellColour(GridKind::DBAgent, 0, 0), Colour(StatusColour::Normal));
    auto* total = View().findChild<QLineEdit*>(QStringLiteral("TotalUserCount1026"));
    ASSERT_EQ(total->text(), "120");

    // castellan goes away: what the grids showed is not the farm's state any more.
    const unsigned short port = castellan.ConsolePort();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    castellan.StopServer();
    // Held while castellan is down, so that no other test's socket takes it meanwhile.
    ZirTest::CReservedPort heldPort(port);
    auto* pane = frame->findChild<QLabel*>(QStringLiteral("ConnectionText109"));
    ASSERT_TRUE(WaitFor([pane] { return pane->text() == "Disconnected"; }));
    // Counted once the loss is known: until then the 2 s refresh rightly goes on sampling.
    const std::size_t samples = View().History().Samples().size();
    ASSERT_TRUE(WaitFor([this, &target] { return ReportHas("Err : Connection to castellan " + target + " lost."); }));
    // This count is compared again at the very end, so no alarm may sound during the rest of the
    // test, not even when castellan is back.
    const int plays = frame->Sound().PlayCount();
    View().Refresh();
    // Visits the cells of all grids, not just those that had a status before.
    for (GridKind kind : AllGrids)
        for (int r = 0; r < Grid(kind)->rowCount(); ++r)
            for (int c = 0; c < Grid(kind)->columnCount(); ++c)
                EXPECT_EQ(CellColour(kind, r, c), Colour(StatusColour::NoStatus));
    EXPECT_EQ(frame->Sound().PlayCount(), plays);
    EXPECT_TRUE(total->text().isEmpty());
    // A refresh without a connection adds no sample, so the chart does not show the loss as a drop
    // to zero users.
    EXPECT_EQ(View().History().Samples().size(), samples);
    // The line comes once, after the session's own.
    int lost = 0, disconnectAt = -1, lostAt = -1;
    // Looks through one copy of the report for both lines, so their positions can be compared.
    // Counting the loss shows that the ticks after it did not repeat the line.
    const auto lines = ReportLines();
    for (int i = 0; i < static_cast<int>(lines.size()); ++i)
    {
        if (lines[i].first.find("/Disconnect Session") != std::string::npos)
            disconnectAt = i;
        if (lines[i].first.find(" lost.") != std::string::npos)
            lost += 1, lostAt = i;
    }
    EXPECT_EQ(lost, 1);
    EXPECT_LT(disconnectAt, lostAt);

    // Connecting to a castellan that is not there says at once that it tries, then where it
    // tried and what to check.
    frame->Connect();
    EXPECT_TRUE(ReportHas("Notify : Connecting to castellan " + target + " ..."));
    EXPECT_TRUE(WaitFor([this, &target] {
        return ReportHas("Err : Cannot connect to castellan at " + target + " (Connection refused). Check that castellan "
                         "runs there and that CastellanIP and CastellanPort of [CONNECTION] in " +
                         app->GetFiles().m_connection + " name it");
    }));

    // castellan is back, and refuses the next login: nothing of the earlier session comes back,
    // neither the colours and their lines nor who I am or who holds the rights.
    ASSERT_TRUE(castellan.StartServerOnPorts(port, 0));
    // Both handlers have to be in place before their dialogs open, as the dialog's exec blocks the
    // code that opened it. The inner one is therefore set before accept sends the wrong password,
    // whose refusal opens the second dialog; that one is cancelled.
    WhenModal<CLoginDlg>([](CLoginDlg* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"))->setText(MasterID);
        dialog->findChild<QLineEdit*>(QStringLiteral("LoginPassword1058"))->setText("wrong");
        WhenModal<CLoginDlg>([](CLoginDlg* again) { again->reject(); });
        dialog->accept();
    });
    frame->Connect();
    ASSERT_TRUE(WaitFor([this] { return ReportHas("Authorize failed : ErrorCode : 4"); }));
    // Marks where the refused session begins. Lines before it may rightly speak of downed servers,
    // so the search below starts here.
    const std::size_t linesBefore = ReportLines().size();
    {
        // The periodic refresh runs a few times (its timer made short, not waited for).
        auto* refresh = View().findChild<QTimer*>(QStringLiteral("RefreshTimer1024"));
        ASSERT_NE(refresh, nullptr);
        // Receiver of the connection: when it goes out of scope the connection ends with it, so
        // the lambda cannot touch refreshes after that. It is declared before refreshes but both
        // live until the end of this block, where no event is handled any more.
        QObject counter;
        int refreshes = 0;
        QObject::connect(refresh, &QTimer::timeout, &counter, [&refreshes] { ++refreshes; });
        refresh->start(20);
        // Three refreshes, because a state that comes back might take more than one to show.
        ASSERT_TRUE(WaitFor([&refreshes] { return refreshes >= 3; }));
    }
    View().Refresh();
    for (GridKind kind : AllGrids)
        for (int r = 0; r < Grid(kind)->rowCount(); ++r)
            for (int c = 0; c < Grid(kind)->columnCount(); ++c)
                EXPECT_EQ(CellColour(kind, r, c), Colour(StatusColour::NoStatus));
    // The ID must be empty after the refusal, although the same ID was accepted in the earlier
    // session.
    EXPECT_TRUE(View().findChild<QLineEdit*>(QStringLiteral("WhoAmI1069"))->text().isEmpty());
    EXPECT_TRUE(View().findChild<QLineEdit*>(QStringLiteral("CurrentManager1016"))->text().isEmpty());
    EXPECT_TRUE(total->text().isEmpty());
    const auto later = ReportLines();
    for (std::size_t i = linesBefore; i < later.size(); ++i)
        EXPECT_EQ(later[i].first.find("Server downed"), std::string::npos) << later[i].first;
    EXPECT_EQ(frame->Sound().PlayCount(), plays);
}

// Checks both directions of a menu command: that the right packet reaches the agent for the chosen
// cell, and that a refused or cancelled command sends nothing.
TEST_F(StewardWindowsFixture, ContextMenuCommandsReachTheAgent)
{
    ASSERT_TRUE(LogInAsManager());
    ASSERT_TRUE(Agent().SendProcessStatus(FarmStates()));
    ASSERT_TRUE(WaitForStatuses(FarmStates().size()));
    Click(GridKind::Group, 0, 0);

    // Each case names a cell, the menu command and what the agent must receive. The RunIDs are
    // those of FarmStates, so the cell at 1,1 of the game grid has to give 10. A text of nullptr
    // means the packet's data is not checked.
    struct Case
    {
        const char* name;
        GridKind grid;
        int row, column;
        int command;
        std::uint8_t packet;
        std::uint32_t runID;
        const char* text;
    } cases[] = {
        {"game start", GridKind::Game, 1, 1, 32814, ServerManage::CMD_RUN_PROCESS, 10, nullptr},
        {"game shutdown", GridKind::Game, 0, 0, 32822, ServerManage::CMD_QUIT_PROCESS, 7, nullptr},
        {"login permission", GridKind::Login, 0, 1, 32832, ServerManage::CMD_SERVER_COMMAND, 2, "listen"},
        {"auth listen", GridKind::Auth, 0, 0, 32838, ServerManage::CMD_SERVER_COMMAND, 5, "start"},
        {"dbagent connect", GridKind::DBAgent, 0, 0, 32835, ServerManage::CMD_SERVER_COMMAND, 4, "connect"},
        {"uid start", GridKind::UID, 0, 0, 32816, ServerManage::CMD_RUN_PROCESS, 3, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The right click chooses the server; the command itself carries just its number.
        RightClick(c.grid, c.row, c.column);
        View().RunMenuCommand(c.command);
        ZirTest::WirePacket packet;
        ASSERT_TRUE(AgentReceives(c.packet, packet));
        EXPECT_EQ(packet.Manage().dwRunID, c.runID);
        if (c.text)
        {
            // The terminating zero travels with the text, so "listen" must arrive as 7 bytes.
            EXPECT_EQ(packet.Data(), std::string(c.text) + '\0');
        }
    }

    // Terminate asks first: "No" sends nothing, "Yes" sends the kill.
    RightClick(GridKind::Game, 2, 2);
    // Clears the texts of earlier boxes, so that asked holds just the question and its detail.
    StewardBox::TakeShownTexts();
    StewardBox::SetNextAnswers(QMessageBox::No);
    View().RunMenuCommand(32851);
    const QStringList asked = StewardBox::TakeShownTexts();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0], StewardBox::TerminateQuestion);
    // The name counts channels from one while the grid counts from zero, so column 2 appears as
    // CH3. The RunID ties the text to the server that was clicked.
    EXPECT_EQ(asked[1], "Aurora-GameServer-Duskmire-CH3 (ServerID 0x03020102, RunID 12)") << asked[1].toStdString();
    EXPECT_TRUE(ReportHas("Notify : Process terminating canceled."));
    // Enter on the real box answers No; the box names the server.
    bool looked = false;
    // No answer is queued this time, so the real box opens and the handler can look at its default
    // button before it presses Yes.
    WhenModal<QMessageBox>([&looked](QMessageBox* box) {
        looked = true;
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        EXPECT_TRUE(box->informativeText().contains("RunID 12"));
        box->button(QMessageBox::Yes)->click();
    });
    View().RunMenuCommand(32851);
    // The checks above sit in the handler; without this flag the test would pass even if no box
    // had appeared.
    EXPECT_TRUE(looked);
    // The kill is the first thing the agent gets: the "No" sent nothing.
    const auto untilKill = AgentPacketsUntil(ServerManage::CMD_KILL_PROCESS);
    // Packets are collected up to the kill, so a size of 1 means nothing came before it. This
    // replaces waiting for a packet that should not come, which would prove little and take time.
    ASSERT_EQ(untilKill.size(), 1u);
    EXPECT_EQ(untilKill[0].Manage().dwRunID, 12u);

    // A server without a binding sends nothing and says why; the group entries cannot be chosen.
    RightClick(GridKind::Game, 1, 2);
    // The game cell at 1,2 has no server, so there is no RunID to send the shutdown to.
    View().RunMenuCommand(32822);
    EXPECT_TRUE(ReportHas("Err : GameServer shutdown failed - Invalid servertype or RunID getting failed (Type-2)"));
    View().RunMenuCommand(32839);
    EXPECT_TRUE(ReportHas("Err : Invalid servertype or RunID getting failed"));
    // A command that goes arrives first: the two above sent nothing.
    RightClick(GridKind::Game, 1, 1);
    View().RunMenuCommand(32814);
    // Works like the kill above: if either failed command had sent a packet, it would arrive
    // before this start and make the list longer.
    const auto untilStart = AgentPacketsUntil(ServerManage::CMD_RUN_PROCESS);
    ASSERT_EQ(untilStart.size(), 1u);
    EXPECT_EQ(untilStart[0].Manage().dwRunID, 10u);
    for (QAction* action : View().ContextMenu(GridKind::Group)->actions())
        if (action->data().toInt() == 32828 || action->data().toInt() == 32829)
            EXPECT_FALSE(action->isEnabled());
}

// A GENERAL operator is logged in and sees the farm, but may not act on it. The menu is tried by
// mouse and by keyboard, since a check on one path alone would leave the other open.
TEST_F(StewardWindowsFixture, WithoutManagerRightsNoContextMenuAndNoAccountDialog)
{
    ASSERT_TRUE(LogIn(GeneralID));
    // Waits for the whole farm, so that the menu stays away for lack of rights and not because the
    // servers are still unknown.
    ASSERT_TRUE(WaitFor([this] { return app->GetConsoleStore().GetRunInfos().size() == Farm().size(); }));
    ASSERT_FALSE(app->IsManager());
    QTableWidget* game = Grid(GridKind::Game);
    // The signal is raised directly at the centre of a cell, with the position a right click would
    // give.
    emit game->customContextMenuRequested(game->visualItemRect(game->item(0, 0)).center());
    Pump(20);
    EXPECT_FALSE(View().ContextMenu(GridKind::Game)->isVisible());
    EXPECT_TRUE(ReportHas("Notify : Context menu disabled because you don't have manager rights."));
    // The menu key takes the same path for the focused cell.
    const auto before = ReportLines().size();
    game->setCurrentCell(1, 1);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0));
    QApplication::sendEvent(game->viewport(), &key);
    // sendEvent returns after the event was handled, so the line must be there already. Exactly
    // one more means the key is not handled twice.
    ASSERT_EQ(ReportLines().size(), before + 1);
    EXPECT_NE(ReportLines().back().first.find("Context menu disabled"), std::string::npos);
    View().findChild<QPushButton*>(QStringLiteral("AllServerNotify1011"))->click();
    EXPECT_TRUE(ReportHas("Notify : You don't have manager rights"));

    // A GENERAL operator's "Admin Management" opens nothing (a dialog would block here).
    frame->OpenAdminManagement();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The window under test is the manager, and a second console asks it for the rights. A refusal
// must reach the other console and change nothing; a consent must move the rights and show the new
// manager in the view.
TEST_F(StewardWindowsFixture, TheManagerIsAskedWhenAnotherOperatorRequestsTheRights)
{
    ASSERT_TRUE(LogInAsManager());
    auto other = castellan.LoggedInConsole(GeneralID, Password);
    const ServerManage::UserInfo request = ZirTest::MakeUserInfo(GeneralID);

    // Refused first, then granted.
    StewardBox::TakeShownTexts();
    // Queued before the request is sent, as the question opens while the test is waiting for it.
    StewardBox::SetNextAnswers(QMessageBox::No);
    ASSERT_TRUE(other->SendUser(ServerManage::CMD_REQUEST_PROMOTE, request));
    ASSERT_TRUE(WaitFor([] { return !StewardBox::TakeShownTexts().isEmpty(); }));
    ZirTest::WirePacket answer;
    // A refusal is an answer with an error other than zero; the console that asked has to be told
    // and not left waiting.
    ASSERT_TRUE(WaitFor([&] { return other->ReceiveCmd(ServerManage::CMD_REQUEST_PROMOTE, answer, 10); }, 3000));
    EXPECT_NE(answer.Error(), 0);
    EXPECT_TRUE(app->IsManager());

    StewardBox::SetNextAnswers(QMessageBox::Yes);
    ASSERT_TRUE(other->SendUser(ServerManage::CMD_REQUEST_PROMOTE, request));
    QStringList asked;
    // Taking the texts also empties the list, so the one call that finds something must keep it in
    // asked for the check below.
    ASSERT_TRUE(WaitFor([&asked] { return !(asked = StewardBox::TakeShownTexts()).isEmpty(); }));
    EXPECT_EQ(asked.front(), "(ID: deputy/ Name: Second/ IP: 127.0.0.1) Requested manager rights. Will you give it?");
    auto* manager = View().findChild<QLineEdit*>(QStringLiteral("CurrentManager1016"));
    // The name comes by way of castellan, so it is waited for; once it is shown, the rights of
    // this console must be gone.
    EXPECT_TRUE(WaitFor([manager] { return manager->text() == "deputy"; }));
    EXPECT_FALSE(app->IsManager());
}

// Each opening of the login dialog, as the operator meets it: where the cursor is, what is
// selected, what the dialog says.
struct LoginView
{
    QString id, selected, focus, message;
};

LoginView Look(CLoginDlg* dialog)
{
    auto* id = dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"));
    // focusWidget gives the child that last took the focus in the dialog, even when its window is
    // not the active one, as on a test machine without a desktop.
    QWidget* focus = dialog->focusWidget();
    return {id->text(), id->selectedText(), focus ? focus->objectName() : QString(), dialog->Message()};
}

void Type(CLoginDlg* dialog, const char* id, const char* password)
{
    // Setting the text removes the selection and what was there, so a test has to call Look before
    // Type.
    dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"))->setText(QString::fromLatin1(id));
    dialog->findChild<QLineEdit*>(QStringLiteral("LoginPassword1058"))->setText(QString::fromLatin1(password));
}

// Goes through two different refusals in one chain of dialogs. Error 4 blames the password and
// error 6 the ID, and the cursor has to follow the reason each time.
TEST_F(StewardWindowsFixture, ARefusedLoginKeepsTheIDAndPutsTheCursorWhereTheMistakeIs)
{
    // Another console holds the GENERAL account, so that logging in with it is refused with 6.
    ZirTest::CFakeConsole other;
    ASSERT_TRUE(other.Connect(castellan.ConsolePort(), "127.0.0.1"));
    ASSERT_EQ(other.Login(GeneralID, Password), 0);

    // Filled by the handlers and checked after the login is through. Each handler arms the next
    // one before it accepts, because the following dialog opens on the answer to what this one
    // sends.
    std::vector<LoginView> seen;
    // Opening 1: empty form. Opening 2, after a wrong password: the password field. Opening 3,
    // after "logged in elsewhere": the ID again, selected. Opening 4 logs in.
    WhenModal<CLoginDlg>([&](CLoginDlg* first) {
        // Looked at before anything is typed, so it records what the operator finds on opening.
        seen.push_back(Look(first));
        WhenModal<CLoginDlg>([&](CLoginDlg* second) {
            seen.push_back(Look(second));
            EXPECT_TRUE(second->grab().save(QString::fromStdString(ScreenshotPath("login_refused.png"))));
            WhenModal<CLoginDlg>([&](CLoginDlg* third) {
                seen.push_back(Look(third));
                Type(third, MasterID, Password);
                third->accept();
            });
            Type(second, GeneralID, Password);
            second->accept();
        });
        Type(first, MasterID, "wrong");
        first->accept();
    });
    frame->Connect();
    ASSERT_TRUE(WaitFor([this] { return std::string(app->GetMyID()) == MasterID; }));
    // One view for each of three openings. A missing or extra dialog changes the count, and the
    // assertion stops the test before the entries are read.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].focus, "LoginID1057");
    EXPECT_EQ(seen[0].message, "");
    // The refused ID is offered again as typed, with the cursor in the password.
    EXPECT_EQ(seen[1].id, MasterID);
    EXPECT_EQ(seen[1].focus, "LoginPassword1058");
    EXPECT_EQ(seen[1].message, "Refused (error 4): wrong password; type the password again.");
    EXPECT_EQ(seen[2].id, GeneralID);
    // The whole ID is selected, so typing replaces it.
    EXPECT_EQ(seen[2].selected, GeneralID);
    EXPECT_EQ(seen[2].focus, "LoginID1057");
    EXPECT_TRUE(seen[2].message.startsWith("Refused (error 6): this ID is logged in elsewhere")) << seen[2].message.toStdString();
    EXPECT_TRUE(ReportHas("Authorize failed : ErrorCode : 4 (wrong password; type the password again)"));
    EXPECT_TRUE(View().isEnabled());
}

// Loses castellan while the login dialog is open and never closes the dialog by hand. It has to go
// from Ready to Lost, through a failed attempt back to Lost, and then through a second attempt to
// the login, with the typed ID and password kept throughout.
TEST_F(StewardWindowsFixture, AConnectionClosedUnderTheLoginDialogIsSaidThereAndOkConnectsAgain)
{
    bool reconnected = false;
    QString lost;
    WhenModal<CLoginDlg>([&](CLoginDlg* dialog) {
        EXPECT_EQ(Look(dialog).focus, "LoginID1057");
        // Both ports are noted before the stop, since castellan must come back where the console
        // and the agent expect it.
        const unsigned short consolePort = castellan.ConsolePort();
        const unsigned short agentPort = castellan.AgentPort();
        ASSERT_TRUE(castellan.StopServer());
        // Held while castellan is down, so that no other test's socket takes them meanwhile.
        ZirTest::CReservedPort heldConsole(consolePort), heldAgent(agentPort);
        // The wait runs inside the dialog's handler and lets the network timer fire, which is what
        // brings the loss into the dialog.
        EXPECT_TRUE(WaitFor([dialog] { return dialog->State() == CLoginDlg::EState::Lost; }));
        lost = dialog->Message();
        // OK while castellan is still down: the connect fails, and the dialog says so.
        Type(dialog, MasterID, Password);
        // Presses the real button, because accept would close the dialog and skip the handling of
        // the lost connection.
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "OK")
                button->click();
        // The message first says that it is connecting, so the wait is for the text of the
        // failure. By then the state is Lost again and the next OK counts.
        EXPECT_TRUE(WaitFor([dialog] { return dialog->Message().startsWith("Cannot connect to castellan"); }))
            << dialog->Message().toStdString();
        EXPECT_TRUE(dialog->isVisible());
        if (!castellan.StartServerOnPorts(consolePort, agentPort))
        {
            ADD_FAILURE() << "castellan did not start again on its ports";
            dialog->reject();   // the test ends instead of waiting under an open dialog
            return;
        }
        // This press starts the new connection and does not close the dialog. The dialog is
        // accepted later, when the core asks for the login, and the fields filled in above are
        // sent.
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "OK")
                button->click();
        // Shows that the handler got to its end and did not leave early through a failed
        // assertion.
        reconnected = true;
    });
    frame->Connect();
    ASSERT_TRUE(WaitFor([this] { return std::string(app->GetMyID()) == MasterID; }, 15000));
    EXPECT_TRUE(reconnected);
    EXPECT_TRUE(lost.contains("closed the connection")) << lost.toStdString();
    EXPECT_TRUE(lost.contains("Press OK to connect again")) << lost.toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog closed once the login was sent";
}

// PlayCount counts the calls and not the sounds heard, so two calls give 2 on a machine without a
// sound device. The other tests depend on this when they compare counts.
TEST(CautionSound, NoSoundDeviceIsNotAnError)
{
    App();
    CCautionSound sound;
    sound.Play();
    sound.Play();
    EXPECT_EQ(sound.PlayCount(), 2);
}

// The three desktop programs end alike without a display: one line, status 1 (2 is kept for a
// wrong command line).
TEST(DesktopPrograms, NoDisplayIsOneLineAndStatus1)
{
    App();
    ZirTest::TempDir dir;
    for (const char* name : {"steward", "registrar", "tallyman"})
    {
        SCOPED_TRACE(name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The test's own environment may name a display or a Qt platform. All three variables have
        // to go, or the program would find something to show its window on.
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(variable));
        QProcess process;
        process.setProcessEnvironment(environment);
        // An empty directory, so no file in the place where the tests are run can affect the
        // program.
        process.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
        process.start(QStringLiteral(ZIR_BINARY_DIR "/bin/") + QString::fromLatin1(name), QStringList{});
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), 1);
        const QStringList lines = QString::fromLocal8Bit(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        // Empty parts are skipped when splitting, so the final newline does not count as a second
        // line.
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        // Checks just the beginning that the programs share, as the rest of the line may differ
        // between them.
        EXPECT_TRUE(lines[0].startsWith(QString::fromLatin1(name) + ": no d")) << lines[0].toStdString();
    }
}

// Starts the program with one set of arguments at a time and checks the status and the text.
// Version and a missing display are tried without a display, the wrong arguments with one, so that
// the status 2 cannot be confused with the 1 of a missing display.
TEST(StewardProgram, ArgumentsAndAMissingDisplayEndWithALineAndAStatus)
{
    App();
    const QString program = QStringLiteral(ZIR_BINARY_DIR "/bin/steward");
    // The display column chooses between no platform and Qt's offscreen one. A wrong argument has
    // to end the program even though it could have opened its window.
    struct Case
    {
        QStringList arguments;
        bool display;
        int status;
        const char* says;
    } cases[] = {
        {{"--version"}, false, 0, "steward "},
        {{"--bogus"}, true, 2, "steward: unknown option '--bogus'; see steward --help"},
        {{"--autopilot"}, true, 2, "steward: --autopilot needs a value; see steward --help"},
        {{}, false, 1, "steward: no display to show the console on"},
        {{"--autopilot", "typo.pilot"}, true, 2, "typo.pilot line 2: unknown command 'conect'; see steward --help"},
        {{"--autopilot", "missing.pilot"}, true, 2, "steward: cannot read the autopilot file missing.pilot"},
    };
    ZirTest::TempDir dir;
    ZirTest::WriteFile(dir.File("typo.pilot"), "# a comment\nconect\nquit\n");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (c.display)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
        process.start(program, c.arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        // After a crash the exit code means nothing, so a normal end is checked first.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.status);
        // Both streams are joined, so a case need not say which of the two carries its text.
        const QString output = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        EXPECT_TRUE(output.contains(QString::fromLatin1(c.says))) << output.toStdString();
    }
}
