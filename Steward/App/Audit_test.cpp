/*
 * Runs the audit window against a castellan with a logged-in console and an agent, as the fixture
 * provides them. The first test makes a MASTER start one server and terminate another, then checks
 * the rows, the paging and a mistyped filter. The second logs in as a monitoring operator and
 * checks both the console's own refusal and the one castellan sends.
 */
#include "TestSupport/StewardGuiFixture.h"

#include "Steward/App/AuditWindow.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditQuery.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QRegularExpression>

#include <thread>

using namespace StewardGuiTest;

namespace
{
// The table's rows as "operator|kind|runid|answer|detail", newest first.
QStringList Rows(QTableWidget* table)
{
    // Time (column 0) and address (column 2) are left out here and checked on their own in the
    // test, the time by its pattern since its value changes with each run.
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << QStringList{table->item(row, 1)->text(), table->item(row, 3)->text(), table->item(row, 4)->text(),
                            table->item(row, 5)->text(), table->item(row, 6)->text()}
                    .join('|');
    return rows;
}

// Lets the minimum interval between audit queries pass, with 50 ms to spare, before the next one
// is sent.
void WaitOutQueryInterval()
{
    Pump(static_cast<int>(AuditQuery::MinInterval.count()) + 50);
}
} // namespace

TEST_F(StewardWindowsFixture, AuditWindowShowsAMastersLatestActionsAndFilters)
{
    ASSERT_TRUE(LogInAsManager());
    // The agent is registered once castellan has sent it its run infos.
    ZirTest::WirePacket packet;
    ASSERT_TRUE(AgentReceives(ServerManage::CMD_RUN_INFO, packet));
    const std::uint32_t first = Farm()[0].runID;
    const std::uint32_t second = Farm()[1].runID;
    // Each command is seen at the agent before the test goes on, so the start is recorded ahead of
    // the terminate and the order of the rows is fixed.
    ASSERT_TRUE(app->SendServerCommand(ServerManage::CMD_RUN_PROCESS, first, "first"));
    ASSERT_TRUE(AgentReceives(ServerManage::CMD_RUN_PROCESS, packet));
    ASSERT_TRUE(app->SendServerCommand(ServerManage::CMD_KILL_PROCESS, second, "second"));
    ASSERT_TRUE(AgentReceives(ServerManage::CMD_KILL_PROCESS, packet));
    Pump(300);

    frame->OpenAudit();
    CAuditWindow* window = frame->Audit();
    ASSERT_NE(window, nullptr);
    QTableWidget* table = window->Table();
    // The answer arrives through the event loop, and a status ending in "records" marks a finished
    // page.
    ASSERT_TRUE(WaitFor([window] { return window->StatusText().endsWith(QStringLiteral("records")); }))
        << window->StatusText().toStdString();
    const QStringList rows = Rows(table);
    // Newest first: the terminate, the start, the rights, the login.
    ASSERT_GE(rows.size(), 4);
    // The comparison stops at the opening bracket, so the text inside the brackets is left open.
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("boss|command|%1|0|terminate on farm-01 (").arg(second)))
        << rows.join('\n').toStdString();
    EXPECT_TRUE(rows[1].startsWith(QStringLiteral("boss|command|%1|0|start on farm-01 (").arg(first)))
        << rows.join('\n').toStdString();
    // The answer cell of a login may be empty or 0; both forms pass.
    EXPECT_TRUE(rows.contains(QStringLiteral("boss|login|||level MASTER")) ||
                rows.contains(QStringLiteral("boss|login||0|level MASTER")))
        << rows.join('\n').toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                    .match(table->item(0, 0)->text())
                    .hasMatch())
        << table->item(0, 0)->text().toStdString();
    EXPECT_EQ(table->item(0, 2)->text(), "127.0.0.1");
    window->resize(1200, 480);
    Pump(50);
    EXPECT_TRUE(window->grab().save(QString::fromStdString(ScreenshotPath("audit_window.png"))));

    // Only the commands, two a page: the latest two, then Older for the rest.
    window->findChild<QComboBox*>(QStringLiteral("AuditKind"))->setCurrentText(QStringLiteral("command"));
    // With a limit of 1 the first page holds the terminate alone and the status points to Older.
    // The click then adds the start below it, which makes two rows.
    window->findChild<QSpinBox*>(QStringLiteral("AuditLimit"))->setValue(1);
    WaitOutQueryInterval();
    window->Refresh();
    ASSERT_TRUE(WaitFor([table] { return table->rowCount() == 1; }));
    EXPECT_TRUE(window->StatusText().contains(QStringLiteral("Older shows them")));
    WaitOutQueryInterval();
    window->findChild<QPushButton*>(QStringLiteral("AuditOlder"))->click();
    ASSERT_TRUE(WaitFor([table] { return table->rowCount() == 2; }));
    EXPECT_TRUE(Rows(table)[1].contains(QStringLiteral("start on farm-01")));

    // A filter typed wrong is said and nothing is asked.
    window->findChild<QLineEdit*>(QStringLiteral("AuditRunID"))->setText(QStringLiteral("many"));
    // No interval needs to pass first: the filter is rejected before a request is made, so the
    // status is set when Refresh returns and the two rows stay.
    window->Refresh();
    EXPECT_TRUE(window->StatusText().startsWith(QStringLiteral("RunID: 'many' is not a RunID")));
    EXPECT_EQ(table->rowCount(), 2);
}

TEST_F(StewardWindowsFixture, AuditTrailIsRefusedToAnOperatorWhoIsNoMaster)
{
    ASSERT_TRUE(LogIn(MonitorID));
    // The menu keeps the window closed and says why.
    frame->OpenAudit();
    EXPECT_EQ(frame->Audit(), nullptr);
    EXPECT_TRUE(WaitFor([this] { return ReportHas("shown to MASTER operators only"); }));
    // A console that asks anyway gets castellan's refusal, and no record.
    CAuditWindow window(*app);
    // Built directly and not through the menu, which is how the query gets past the console's own
    // check and reaches castellan.
    window.show();
    window.Refresh();
    ASSERT_TRUE(WaitFor([&window] { return window.StatusText().startsWith(QStringLiteral("error 14")); }))
        << window.StatusText().toStdString();
    EXPECT_EQ(window.StatusText(), "error 14: only a MASTER reads the audit trail; log in with a MASTER account");
    EXPECT_EQ(window.Table()->rowCount(), 0);
}
