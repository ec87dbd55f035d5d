/*
 * Builds the notice form, fills its target list from the console's run infos and turns the form
 * into timed jobs. The constructor picks the targets, the user may sort or remove rows, and
 * OnNotify reads what is left into a NotifyForm and hands it to ScheduleNotify together with the
 * job list and the sender. The jobs reach the servers through the INotifySender interface, over
 * whatever session is current when they run. Pending jobs must not outlive the dialog, since they
 * use its sender and its button.
 */
#include "Steward/App/NotifyDlg.h"

#include "Steward/App/MessageBoxes.h"

#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/NotifySchedule.h"
#include "Steward/ViewLogic/TimedJobList.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTreeWidget>

using namespace StewardView;

namespace
{
// Sends each notice to the targets over the current session and reports it.
class CSessionNotifySender : public INotifySender
{
public:
    explicit CSessionNotifySender(CStewardApp& app) : m_app(app) {}

    void SendNotify(const std::vector<std::uint32_t>& runIDs, const std::string& text) override
    {
        // The session is looked up on each call, because a job can run long after the form was
        // filled in. If the connection is gone by then, the notice is dropped and no success line
        // is written.
        if (!m_app.GetCurrentSession())
            return;
        // Sent unwatched: a notice changes no state; only a refusal is reported.
        for (std::uint32_t runID : runIDs)
            (void)m_app.SendServerCommand(ServerManage::CMD_SERVER_COMMAND, runID, "RunID " + std::to_string(runID),
                                          text.c_str(), false);
        m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_WARNING, "Notify success : %s", text.c_str());
    }
    void Report(const std::string& text, int kind) override
    {
        // The text is an argument to "%s" and not the format itself, so a percent sign in it is
        // printed as it stands.
        m_app.ReportMessage(CStewardApp::ReportBufferSize, kind, "%s", text.c_str());
    }

private:
    CStewardApp& m_app;
};
} // namespace

CNotifyDlg::CNotifyDlg(CStewardApp& app, CTimedJobList& jobs, int mode, std::uint32_t serverID, QWidget* parent)
    : QDialog(parent), m_app(app), m_jobs(jobs), m_sender(std::make_unique<CSessionNotifySender>(app))
{
    setObjectName(QStringLiteral("NotifyDlg104"));
    setWindowTitle(QStringLiteral("Notify Dialog"));
    auto* layout = new QGridLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("▶ Notify Target List"), this), 0, 0, 1, 3);
    m_targets = new QTreeWidget(this);
    m_targets->setObjectName(QStringLiteral("NotifyTargets1064"));
    m_targets->setRootIsDecorated(false);
    m_targets->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_targets->setHeaderLabels({"Group", "Zone", "ID"});
    m_targets->setColumnWidth(0, 90);
    m_targets->setColumnWidth(1, 100);
    m_targets->setColumnWidth(2, 85);
    m_targets->header()->setSectionsClickable(true);
    layout->addWidget(m_targets, 1, 0, 1, 3);
    auto* remove = new QPushButton(QStringLiteral("Remove"), this);
    remove->setObjectName(QStringLiteral("Remove1066"));
    remove->setAutoDefault(false);
    layout->addWidget(remove, 2, 2);

    layout->addWidget(new QLabel(QStringLiteral("▷ Notify Contents"), this), 3, 0, 1, 3);
    m_contents = new QPlainTextEdit(this);
    m_contents->setObjectName(QStringLiteral("NotifyContents1026"));
    m_contents->setTabChangesFocus(true);
    layout->addWidget(m_contents, 4, 0, 1, 3);

    // One validator serves both fields: whole numbers from 0 to 99999. A field can still be left
    // empty, and toLongLong in OnNotify then yields 0.
    auto* numbers = new QIntValidator(0, 99999, this);
    m_delay = new QLineEdit(QStringLiteral("6"), this);
    m_delay->setObjectName(QStringLiteral("Delay1065"));
    m_delay->setValidator(numbers);
    m_interval = new QLineEdit(QStringLiteral("2"), this);
    m_interval->setObjectName(QStringLiteral("Interval1016"));
    m_interval->setValidator(numbers);
    m_frequency = new QComboBox(this);
    m_frequency->setObjectName(QStringLiteral("Frequency1052"));
    // The entries run from 1 to 10 in order, so OnNotify derives the count from the index: index 0
    // means once, index 9 means 10 times.
    for (int i = 1; i <= 10; ++i)
        m_frequency->addItem(QString::number(i));
    layout->addWidget(new QLabel(QStringLiteral("Messaging delay (time per a line):"), this), 5, 0);
    layout->addWidget(m_delay, 5, 1);
    layout->addWidget(new QLabel(QStringLiteral("sec"), this), 5, 2);
    layout->addWidget(new QLabel(QStringLiteral("Time Interval:"), this), 6, 0);
    layout->addWidget(m_interval, 6, 1);
    layout->addWidget(new QLabel(QStringLiteral("min"), this), 6, 2);
    layout->addWidget(new QLabel(QStringLiteral("Frequency:"), this), 7, 0);
    layout->addWidget(m_frequency, 7, 1);
    layout->addWidget(new QLabel(QStringLiteral("times"), this), 7, 2);
    m_notify = new QPushButton(QStringLiteral("Notify"), this);
    m_notify->setObjectName(QStringLiteral("Notify1072"));
    m_notify->setDefault(true);
    layout->addWidget(m_notify, 8, 2);
    resize(420, 520);

    std::vector<std::uint32_t> runIDs;
    for (const auto& [runID, info] : m_app.GetConsoleStore().GetRunInfos())
        runIDs.push_back(runID);
    for (const NotifyTarget& target :
         BuildNotifyTargets(mode, serverID, runIDs, m_app.GetBindTable(), m_app.GetServerGroupTable()))
    {
        auto* row = new QTreeWidgetItem({QString::fromStdString(target.group), QString::fromStdString(target.zone),
                                         QString::fromStdString(target.id)});
        // The run ID travels with the row in column 0's user role, so OnNotify finds it wherever
        // sorting has moved the row.
        row->setData(0, Qt::UserRole, target.runID);
        m_targets->addTopLevelItem(row);
    }

    // Deleting a tree item also takes it out of its tree, so a removed server is no longer a
    // target of the next OnNotify.
    connect(remove, &QPushButton::clicked, this, [this] { qDeleteAll(m_targets->selectedItems()); });
    connect(m_notify, &QPushButton::clicked, this, &CNotifyDlg::OnNotify);
    connect(m_targets->header(), &QHeaderView::sectionClicked, this, &CNotifyDlg::OnHeaderClicked);
}

CNotifyDlg::~CNotifyDlg()
{
    // A dialog that never scheduled anything leaves the job list alone. The cancel has to happen
    // here, while m_sender and m_notify still exist.
    if (m_scheduled && m_jobs.PendingCount() > 0)
    {
        m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_WARNING, "Notify canceled");
        m_jobs.CancelJobs();
    }
}

void CNotifyDlg::reject()
{
    // Answering no keeps the dialog open and its jobs running. Answering yes only closes it; the
    // jobs are canceled by the destructor.
    if (StewardBox::Ask(this, QString::fromLatin1(StewardBox::CloseNotifyQuestion), true))
        QDialog::reject();
}

void CNotifyDlg::OnHeaderClicked(int column)
{
    // This must be worked out before m_sortColumn is overwritten. With the start value -1, a first
    // click on column 0 sorts ascending, a second one descending, and a click on column 1 starts
    // ascending again.
    m_descending = column == m_sortColumn ? !m_descending : false;
    m_sortColumn = column;
    m_targets->sortItems(column, m_descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void CNotifyDlg::OnNotify()
{
    // The button stays off until the callback given to ScheduleNotify runs, so a second click
    // cannot start another run on top of this one.
    m_notify->setEnabled(false);
    m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_WARNING, "Notify start!");
    NotifyForm form;
    // A block is a line ended by Enter; a line that merely wraps on screen stays one block. An
    // empty document still has one block, so lines gets one empty entry.
    for (QTextBlock block = m_contents->document()->begin(); block.isValid(); block = block.next())
        form.lines.push_back(block.text().toStdString());
    form.delay = m_delay->text().toLongLong();
    form.interval = m_interval->text().toLongLong();
    form.times = m_frequency->currentIndex() + 1;
    std::vector<std::uint32_t> targets;
    // Every row still in the list is a target, selected or not; the selection matters only to
    // Remove.
    for (int i = 0; i < m_targets->topLevelItemCount(); ++i)
        targets.push_back(m_targets->topLevelItem(i)->data(0, Qt::UserRole).toUInt());
    m_scheduled = true;
    ScheduleNotify(form, targets, m_jobs, *m_sender, [this] { m_notify->setEnabled(true); });
}
