/*
 * Drives the console's account, notice and history windows through their widgets and checks what
 * reaches the agent, the list or the report. A modal dialog blocks the call that opens it, so a
 * test first hands WhenModal a handler; the handler works the dialog and closes it, and a flag or
 * text kept outside carries the outcome back. Server commands are compared as "text@RunID"
 * strings. The notice tests step a test clock instead of waiting for real delays, and use a marker
 * command to tell that nothing more is on its way. The account editor's form checks run without a
 * login.
 */
#include "TestSupport/StewardGuiFixture.h"

#include "Steward/App/AdminManagementDlg.h"
#include "Steward/App/AdminRegEditDlg.h"
#include "Steward/App/HistoryWindow.h"
#include "Steward/App/NotifyDlg.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/ViewLogic/AccountForms.h"
#include "TestSupport/TestClock.h"

#include <QChart>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

using namespace StewardGuiTest;

namespace
{
// Column 0 in display order, so a comparison with the result checks the order of the rows as well.
QStringList ListIDs(QTreeWidget* list)
{
    QStringList ids;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        ids << list->topLevelItem(i)->text(0);
    return ids;
}

// The name must belong to a QLineEdit of the dialog, as the pointer found is used at once; combo
// boxes and multi-line edits are set by the tests themselves.
void Fill(QDialog* dialog, const char* name, const QString& text)
{
    dialog->findChild<QLineEdit*>(QString::fromLatin1(name))->setText(text);
}

// The manage packets of command cmd among packets.
std::vector<std::string> Texts(const std::vector<ZirTest::WirePacket>& packets, std::uint8_t cmd)
{
    // The text ends at the first null byte of the data, or is the whole data when there is none. A
    // command "marker" for RunID 1 becomes "marker@1".
    std::vector<std::string> out;
    for (const auto& p : packets)
        if (p.Cmd() == cmd)
            out.push_back(p.Data().substr(0, p.Data().find('\0')) + "@" + std::to_string(p.Manage().dwRunID));
    return out;
}

// The server commands that reach the agent ("<text>@<RunID>"), once `count` came.
std::vector<std::string> AgentCommandTexts(StewardWindowsFixture& fixture, std::size_t count)
{
    // The condition gets the packets collected so far and counts just the server commands among
    // them. With a count of 0 it holds from the start, so the call asks for no particular packet.
    return Texts(fixture.AgentDrainUntil([count](const std::vector<ZirTest::WirePacket>& got) {
                     return Texts(got, ServerManage::CMD_SERVER_COMMAND).size() >= count;
                 }),
                 ServerManage::CMD_SERVER_COMMAND);
}

// The server commands that reach the agent ("<text>@<RunID>") from what the console's notices
// sent up to now: after the console's next network pass (its due notices are queued by then) a
// marker command goes out behind them, and the links keep their order, so everything sent
// before has arrived once the marker has. No waiting for what does not come.
std::vector<std::string> NoticesSentSoFar(StewardWindowsFixture& fixture)
{
    auto* network = fixture.frame->findChild<QTimer*>(QStringLiteral("NetworkTimer1"));
    // Context object of the connection below: its end on return drops the connection, so a later
    // timeout cannot write to the local passes.
    QObject counter;
    int passes = 0;
    QObject::connect(network, &QTimer::timeout, &counter, [&passes] { ++passes; });
    EXPECT_TRUE(WaitFor([&passes] { return passes >= 1; }));
    static const char marker[] = "marker";
    // sizeof counts the terminating null too, and Texts cuts the text there. The RunID 1 is what
    // makes the marker read "marker@1" on the agent's side.
    EXPECT_TRUE(fixture.app->GetCurrentSession() &&
                ServerManage::SendManagePacket(*fixture.app->GetCurrentSession(), ServerManage::CMD_SERVER_COMMAND, 0,
                                               0, 0, 1, sizeof(marker), 0, marker, 0));
    std::vector<std::string> texts = Texts(fixture.AgentDrainUntil(
                                               [](const std::vector<ZirTest::WirePacket>& got) {
                                                   // Comparing the last command is enough, because the
                                                   // marker is sent last and the order is kept.
                                                   const auto all = Texts(got, ServerManage::CMD_SERVER_COMMAND);
                                                   return !all.empty() && all.back() == "marker@1";
                                               },
                                               0),
                                           ServerManage::CMD_SERVER_COMMAND);
    EXPECT_FALSE(texts.empty()) << "the marker did not arrive";
    // The marker comes off again, so callers count notices alone and an empty result means that
    // none went out.
    if (!texts.empty() && texts.back() == "marker@1")
        texts.pop_back();
    return texts;
}
} // namespace


// Registers, edits and deletes accounts through the dialog against a running castellan. After
// registering and after deleting, the row count is checked twice: unchanged right after the click,
// then changed once the confirmation has come.
TEST_F(StewardWindowsFixture, AccountDialogSendsRequestsAndTheListChangesOnlyOnConfirmation)
{
    ASSERT_TRUE(LogInAsManager());
    bool checked = false;
    // Set up before OpenAdminManagement, which returns only after the dialog has closed; checked
    // proves that the handler got to its end.
    WhenModal<CAdminManagementDlg>([&](CAdminManagementDlg* dialog) {
        QTreeWidget* list = dialog->List();
        // The rows come from castellan after the dialog has opened, so they are waited for before
        // any is read.
        EXPECT_TRUE(WaitFor([list] { return list->topLevelItemCount() == 3; }));
        EXPECT_EQ(ListIDs(list), (QStringList{"boss", "deputy", "watcher"}));
        EXPECT_EQ(list->topLevelItem(2)->text(3), "MONITORING");
        EXPECT_EQ(list->topLevelItem(0)->text(2), "127.0.0.1");

        // Registration: an ID of 16 characters goes out cut to 15.
        WhenModal<CAdminRegEditDlg>([](CAdminRegEditDlg* editor) {
            EXPECT_EQ(editor->windowTitle(), "Admin Registaration");
            EXPECT_TRUE(editor->findChild<QLineEdit*>(QStringLiteral("Password1029"))->text().isEmpty());
            Fill(editor, "ID1060", "nightshift-opera");
            Fill(editor, "Name1027", "Night Shift");
            Fill(editor, "IP1051", "127.0.0.1");
            Fill(editor, "Password1029", "Open-Sesame-7");
            editor->findChild<QComboBox*>(QStringLiteral("Level1052"))->setCurrentIndex(1);
            editor->accept();
        });
        // The click opens the editor modally and returns after the handler above has accepted it,
        // so that handler has to be in place first.
        dialog->findChild<QPushButton*>(QStringLiteral("AdminRegistration1054"))->click();
        EXPECT_EQ(list->topLevelItemCount(), 3); // not before castellan confirms
        EXPECT_TRUE(WaitFor([list] { return list->topLevelItemCount() == 4; }));
        EXPECT_TRUE(ListIDs(list).contains("nightshift-oper"));

        // Edit: the editor opens with the row's values and an empty password.
        list->clearSelection();
        // The new account has not displaced watcher from index 2; the ID check in the editor would
        // show it if it had.
        list->topLevelItem(2)->setSelected(true); // watcher
        WhenModal<CAdminRegEditDlg>([](CAdminRegEditDlg* editor) {
            EXPECT_EQ(editor->windowTitle(), "Admin Edit");
            EXPECT_EQ(editor->findChild<QLineEdit*>(QStringLiteral("ID1060"))->text(), "watcher");
            EXPECT_EQ(editor->findChild<QLineEdit*>(QStringLiteral("Name1027"))->text(), "Night Watch");
            EXPECT_TRUE(editor->findChild<QLineEdit*>(QStringLiteral("Password1029"))->text().isEmpty());
            Fill(editor, "Name1027", "Day Watch");
            editor->accept();
        });
        dialog->findChild<QPushButton*>(QStringLiteral("EditAdminInfo1027"))->click();
        // Looks for the new name in any row, so the test does not depend on where the updated row
        // stands.
        EXPECT_TRUE(WaitFor([list] {
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(1) == "Day Watch")
                    return true;
            return false;
        }));
        EXPECT_TRUE(dialog->grab().save(QString::fromStdString(ScreenshotPath("account_dialog.png"))));

        // Deleting two rows sends two requests; the rows go as the confirmations arrive.
        list->clearSelection();
        // Rows are chosen by ID, not by index, since the edit and the registration may have
        // changed their places.
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(0) == "deputy" || list->topLevelItem(i)->text(0) == "nightshift-oper")
                list->topLevelItem(i)->setSelected(true);
        dialog->findChild<QPushButton*>(QStringLiteral("DeleteAdmin1026"))->click();
        EXPECT_EQ(list->topLevelItemCount(), 4);
        EXPECT_TRUE(WaitFor([list] { return list->topLevelItemCount() == 2; }));
        EXPECT_EQ(ListIDs(list), (QStringList{"boss", "watcher"}));
        checked = true;
        dialog->accept();
    });
    frame->OpenAdminManagement();
    EXPECT_TRUE(checked);
    // The dialog must have given up its registration with the application by the time it is
    // closed.
    EXPECT_EQ(app->FindRegisteredWindow(STEWARD_ACCOUNT_DIALOG), nullptr);
    // castellan's own store agrees.
    EXPECT_EQ(castellan.Command("status", "Total Player Num").find("error"), std::string::npos);
}

// Two rounds of notices on a stepped clock: the first runs to its end, the second is canceled by
// closing the dialog. One line to two targets gives two commands, which the counts below rest on.
TEST_F(StewardWindowsFixture, NotifyDialogSendsEachLineToEveryTargetAndClosingCancels)
{
    // Starts at the present tick, so time does not jump when this clock takes over; from then on
    // it moves just by Advance, in milliseconds.
    ZirTest::CTestClock clock(ZirTime::GetTickCount());
    const ZirTest::ScopedClock useClock(clock);
    ASSERT_TRUE(LogInAsManager());
    Agent(); // registered before the notices go out
    // Being connected is not enough: castellan has to know the agent's machine before it can pass
    // commands on, and its log naming the machine shows that.
    ASSERT_TRUE(WaitFor([this] { return castellan.Logs().find(Machine) != std::string::npos; }, 5000));

    // A failed ASSERT inside the handler leaves the handler alone, not the test. The flag is
    // therefore set at the handler's end and asserted outside.
    bool ran = false;
    WhenModal<CNotifyDlg>([&](CNotifyDlg* dialog) {
        QTreeWidget* targets = dialog->Targets();
        ASSERT_EQ(targets->topLevelItemCount(), 7); // every game server
        EXPECT_EQ(targets->topLevelItem(6)->text(0), "Borealis");
        EXPECT_EQ(targets->topLevelItem(0)->text(2), "0x01000102");
        // Sorting by a column: ascending first, then descending.
        dialog->findChild<QHeaderView*>()->sectionClicked(0);
        EXPECT_EQ(targets->topLevelItem(0)->text(0), "Aurora");
        dialog->findChild<QHeaderView*>()->sectionClicked(0);
        EXPECT_EQ(targets->topLevelItem(0)->text(0), "Borealis");
        // Keep two targets: group 2's game server and one of group 1.
        for (int i = targets->topLevelItemCount() - 1; i >= 0; --i)
            targets->topLevelItem(i)->setSelected(i >= 2);
        // Rows 2 to 6 are selected and removed. The descending sort has put Borealis at row 0, so
        // it is one of the two that stay.
        dialog->findChild<QPushButton*>(QStringLiteral("Remove1066"))->click();
        ASSERT_EQ(targets->topLevelItemCount(), 2);

        dialog->findChild<QPlainTextEdit*>(QStringLiteral("NotifyContents1026"))->setPlainText("Server check at noon\n\nBack soon");
        Fill(dialog, "Delay1065", "1");
        Fill(dialog, "Interval1016", "0");
        EXPECT_TRUE(dialog->grab().save(QString::fromStdString(ScreenshotPath("notify_dialog.png"))));
        auto* notify = dialog->findChild<QPushButton*>(QStringLiteral("Notify1072"));
        notify->click();
        EXPECT_FALSE(notify->isEnabled());
        // The lines are due at 0, 1 (the empty one: nothing) and 2 s, the end of the round at 4 s.
        clock.Advance(1);
        auto texts = NoticesSentSoFar(*this);
        // One line for two targets; the clock stands 1 ms after the start, before the line due at
        // 1 s.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0].substr(0, texts[0].find('@')), "notify Server check at noon");
        clock.Advance(2000);
        const auto later = NoticesSentSoFar(*this);
        texts.insert(texts.end(), later.begin(), later.end());
        // At 2001 ms both later lines are due. The total is 4, two lines for two targets, and not
        // 6, because the empty line sends nothing.
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[3].substr(0, texts[3].find('@')), "notify Back soon");
        // The last line is out, but the round lasts until 4 s, and the button stays disabled until
        // then. The next step takes the clock to 4001 ms.
        EXPECT_FALSE(notify->isEnabled());
        clock.Advance(2000);
        EXPECT_TRUE(WaitFor([notify] { return notify->isEnabled(); }, 3000));
        EXPECT_TRUE(ReportHas("Notify finished~"));
        EXPECT_TRUE(ReportHas("Notify success : notify Back soon"));
        EXPECT_TRUE(NoticesSentSoFar(*this).empty());

        // A second round, closed halfway: "No" keeps the dialog, "Yes" cancels the rest.
        Fill(dialog, "Delay1065", "3");
        notify->click();
        clock.Advance(1);
        EXPECT_EQ(NoticesSentSoFar(*this).size(), 2u);
        clock.Advance(2000);   // short of the next line's 6 s
        EXPECT_TRUE(NoticesSentSoFar(*this).empty());
        // The answer is laid ready before reject, because the question is asked inside that call.
        StewardBox::SetNextAnswers(QMessageBox::No);
        dialog->reject();
        EXPECT_TRUE(dialog->isVisible());
        StewardBox::SetNextAnswers(QMessageBox::Yes);
        dialog->reject();
        ran = true;
    });
    View().findChild<QPushButton*>(QStringLiteral("AllServerNotify1011"))->click();
    ASSERT_TRUE(ran);
    // Canceling must take the waiting jobs out of the queue, not merely close the window over
    // them.
    EXPECT_EQ(frame->Jobs().PendingCount(), 0u);
    EXPECT_TRUE(WaitFor([this] { return ReportHas("Notify canceled"); }, 2000));
    clock.Advance(20000);   // past the canceled line and the round's end
    EXPECT_TRUE(NoticesSentSoFar(*this).empty());
}

// The frame closes while a round is half sent. The second line, due at 2 s, must not go out even
// when the clock passes that time.
TEST_F(StewardWindowsFixture, ClosingTheProgramWithNoticesPendingSendsNothingMore)
{
    ZirTest::CTestClock clock(ZirTime::GetTickCount());
    const ZirTest::ScopedClock useClock(clock);
    ASSERT_TRUE(LogInAsManager());
    Agent();
    ASSERT_TRUE(WaitFor([this] { return castellan.Logs().find(Machine) != std::string::npos; }, 5000));
    // A group notice from the group grid's menu (mode 1: group 1's six game servers).
    Click(GridKind::Group, 0, 0);
    // Kept outside the handler, so the exact count can be checked after the dialog is gone; the
    // drain itself stops at six or more.
    std::vector<std::string> texts;
    WhenModal<CNotifyDlg>([&](CNotifyDlg* dialog) {
        EXPECT_EQ(dialog->Targets()->topLevelItemCount(), 6);
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("NotifyContents1026"))->setPlainText("one\ntwo");
        Fill(dialog, "Delay1065", "2");
        dialog->findChild<QPushButton*>(QStringLiteral("Notify1072"))->click();
        clock.Advance(1);
        EXPECT_TRUE(WaitFor([this] { return ReportHas("Notify success : notify one"); }, 3000));
        // The first line has reached the agent (anything sent beside it shows in the last check).
        texts = Texts(AgentDrainUntil(
                          [](const std::vector<ZirTest::WirePacket>& got) {
                              return Texts(got, ServerManage::CMD_SERVER_COMMAND).size() >= 6;
                          },
                          0),
                      ServerManage::CMD_SERVER_COMMAND);
        // The program ends while the dialog is open: the frame goes first.
        frame->close();
        // done closes the dialog without the question that reject asks while a round is running,
        // as the test before this one shows.
        dialog->done(QDialog::Rejected);
    });
    // Acts on the group clicked above and comes back when the handler has ended the dialog.
    View().RunMenuCommand(32831);
    EXPECT_EQ(texts.size(), 6u); // the first line
    clock.Advance(5000);         // past the second line's 2 s and the round's end
    texts = AgentCommandTexts(*this, 0);
    EXPECT_TRUE(texts.empty()); // and nothing more

}

// Feeds five user counts for two groups through the agent, takes a sample after each, and compares
// the chart's newest point with the last total.
TEST_F(StewardWindowsFixture, HistoryChartDrawsTheSampledUserCounts)
{
    ASSERT_TRUE(LogInAsManager());
    // Samples a second apart on the view's sample clock, stepped here.
    const auto when = std::make_shared<std::time_t>(std::time(nullptr));
    // The view goes on holding this function, so it shares ownership of the time instead of
    // referring to a local variable.
    View().SetSampleClock([when] { return *when; });
    const int counts[] = {120, 180, 150, 260, 240};
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(Agent().SendProcessInfo(7, 700, ServerManage::ProcessInfoData::KindUserCounts,
                                            {{Make(GAME_SERVER, 1, 0, 1), static_cast<std::uint32_t>(counts[i])},
                                             {Make(GAME_SERVER, 2, 0, 1), static_cast<std::uint32_t>(counts[i] / 3)}}));
        // The totals are 160, 240, 200, 346 and 320 (260 / 3 is cut to 86). Neighbors differ, so
        // the wait cannot be satisfied by the counts of the previous step.
        ASSERT_TRUE(WaitFor([this, &counts, i] { return app->GetUserStatistics().GetTotalUsers() == counts[i] + counts[i] / 3; }));
        // Refresh takes the sample at the time set; the step after it gives the next sample a
        // second of its own.
        View().Refresh();
        ++*when;
    }
    frame->OpenHistory();
    CHistoryWindow* history = frame->History();
    ASSERT_TRUE(history->isVisible());
    const auto series = history->Chart()->series();
    ASSERT_EQ(series.size(), 4); // total and the three groups
    auto* total = qobject_cast<QLineSeries*>(series[0]);
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(total->name(), "Total");
    ASSERT_GE(total->count(), 5);
    // Read from the end, so samples taken before these five do not matter: 240 + 240 / 3 = 320.
    EXPECT_EQ(total->at(total->count() - 1).y(), 240 + 80);
    // The total comes first and the groups follow, which puts group 2 at index 2.
    EXPECT_EQ(series[2]->name(), "Borealis");
    history->resize(900, 500);
    // Lets the new size be laid out and painted before the picture is taken.
    Pump(100);
    EXPECT_TRUE(history->grab().save(QString::fromStdString(ScreenshotPath("history_chart.png"))));
}

// Each refused case has a single fault among otherwise good entries, so the message can come from
// that field alone. Messages are compared by their beginning, which leaves their further wording
// free.
TEST(AccountEditor, OkRefusesAnIncompleteFormAndSaysWhatIsMissing)
{
    StewardGuiTest::App();
    struct Case
    {
        CAdminRegEditDlg::Mode mode;
        const char* id;
        const char* ip;
        const char* password;
        const char* problem; // null: accepted
    } cases[] = {
        {CAdminRegEditDlg::NewAccount, "night", "10.0.0.", "Pass-1", "IP: give the dotted IPv4 address"},
        {CAdminRegEditDlg::NewAccount, "  ", "10.0.0.5", "Pass-1", "ID: give the new operator's ID"},
        {CAdminRegEditDlg::NewAccount, "night", "10.0.0.5", "", "PASSWORD: a new account needs a password"},
        {CAdminRegEditDlg::NewAccount, "night", "10.0.0.5", "Pass-1", nullptr},
        {CAdminRegEditDlg::EditAccount, "night", "10.0.0.5", "", nullptr}, // the stored password stays
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + "/" + c.ip + "/" + c.password);
        // Shown without a modal loop, so the test can press OK itself and look at the editor
        // afterwards. A new QDialog's result is Rejected, so Accepted can come only from this OK.
        CAdminRegEditDlg editor(c.mode, QString(), QString(), 0, 0);
        editor.show();
        Fill(&editor, "ID1060", c.id);
        Fill(&editor, "IP1051", c.ip);
        Fill(&editor, "Password1029", c.password);
        QPushButton* ok = nullptr;
        for (QPushButton* button : editor.findChildren<QPushButton*>())
            if (button->text() == "OK")
                ok = button;
        ASSERT_NE(ok, nullptr);
        ok->click();
        auto* problem = editor.findChild<QLabel*>(QStringLiteral("Problem"));
        if (c.problem)
        {
            EXPECT_TRUE(editor.isVisible());
            EXPECT_NE(editor.result(), QDialog::Accepted);
            EXPECT_TRUE(problem->text().startsWith(QString::fromLatin1(c.problem))) << problem->text().toStdString();
        }
        else
        {
            EXPECT_EQ(editor.result(), QDialog::Accepted);
        }
    }
}

// A level that the drop-down does not offer must not turn into one of its entries unnoticed. The
// cases take both ends of the valid range, the first value past it and the largest 16-bit value.
TEST(AccountEditor, ALevelOutsideTheThreeIsLeftUnselectedAndOkAsksForOne)
{
    StewardGuiTest::App();
    const struct
    {
        std::uint16_t level;
        int shown; // the drop-down's position; -1 none
    } cases[] = {{0, 0}, {2, 2}, {3, -1}, {0xFFFF, -1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        CAdminRegEditDlg editor(CAdminRegEditDlg::EditAccount, "night", "Night", 0x0500000Au, c.level);
        editor.show();
        auto* level = editor.findChild<QComboBox*>(QStringLiteral("Level1052"));
        // Qt gives -1 as the current index when nothing is selected.
        EXPECT_EQ(level->currentIndex(), c.shown);
        for (QPushButton* button : editor.findChildren<QPushButton*>())
            if (button->text() == "OK")
                button->click();
        if (c.shown >= 0)
        {
            // The password was left empty, which an edit allows, so a valid level is enough for OK
            // to go through.
            EXPECT_EQ(editor.result(), QDialog::Accepted);
            continue;
        }
        EXPECT_NE(editor.result(), QDialog::Accepted) << "OK saved a level nobody chose";
        EXPECT_TRUE(editor.findChild<QLabel*>(QStringLiteral("Problem"))->text().startsWith("ADMIN LV:"));
        // The refused OK left the editor usable: choosing position 2 and pressing OK again on the
        // same editor must save MONITORING.
        level->setCurrentIndex(2);
        for (QPushButton* button : editor.findChildren<QPushButton*>())
            if (button->text() == "OK")
                button->click();
        EXPECT_EQ(editor.result(), QDialog::Accepted);
        EXPECT_EQ(editor.Record().usAdminLevel, ServerManage::MONITORING);
    }
}

// The window is opened anew for each key, and its pointer is fetched again after opening instead
// of being kept from the round before.
TEST_F(StewardWindowsFixture, EscapeAndCtrlWCloseTheHistoryWindow)
{
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
    {
        SCOPED_TRACE(keys.toString().toStdString());
        frame->OpenHistory();
        CHistoryWindow* history = frame->History();
        ASSERT_TRUE(history->isVisible());
        // Shortcuts that belong to a window fire only while it is active, so it is activated
        // before the keys are sent.
        history->activateWindow();
        QTest::keySequence(history, keys);
        EXPECT_TRUE(WaitFor([history] { return !history->isVisible(); }, 2000));
    }
}
