/*
 * Ties the core to the windows. A timer tick lets the core handle the network, runs the due notice
 * jobs and then brings the status panes and an open login dialog up to date with the result. In
 * the other direction the core posts messages to the frame, and event turns them into the login
 * dialog or the certificate question. Modal dialogs run their own event loop inside these calls,
 * so ticks go on underneath them; m_login is how a tick finds the open login dialog. Shutdown ends
 * it all in a fixed order, from closeEvent or the destructor, whichever comes first.
 */
#include "Steward/App/MainFrame.h"

#include "Steward/App/AdminManagementDlg.h"
#include "Steward/App/AuditWindow.h"
#include "Steward/App/CautionSound.h"
#include "Steward/App/HistoryWindow.h"
#include "Steward/App/LoginDlg.h"
#include "Steward/App/MessageBoxes.h"
#include "Steward/App/NotifyDlg.h"
#include "Steward/App/StewardEvents.h"
#include "Steward/App/StewardView.h"

#include "ManageLibrary/Setup/StewardConnection.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/AccountForms.h"
#include "Steward/ViewLogic/ConnectionTexts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>

#include <cstring>

namespace
{
// The two connection icons: a red disc while disconnected (140), a green one while connected (141).
QPixmap ConnectionIcon(bool connected)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(40, 40, 40));
    painter.setBrush(connected ? QColor(40, 190, 60) : QColor(210, 50, 40));
    painter.drawEllipse(2, 2, 12, 12);
    return pixmap;
}

// The command number goes into the object name as well as the data, so command 110 can be found as
// "Command110". Without keys the action gets no shortcut.
QAction* AddCommand(QMenu* menu, const QString& text, int command, const QString& prompt,
                    const QKeySequence& keys = QKeySequence())
{
    QAction* action = menu->addAction(text);
    action->setObjectName(QStringLiteral("Command%1").arg(command));
    action->setData(command);
    action->setStatusTip(prompt);
    if (!keys.isEmpty())
        action->setShortcut(keys);
    return action;
}
} // namespace

CMainFrame::CMainFrame(CStewardApp& app, QWidget* parent)
    : QMainWindow(parent), m_app(app), m_sound(std::make_unique<CCautionSound>())
{
    setObjectName(QStringLiteral("MainFrame"));
    setWindowTitle(QStringLiteral("ZIR Server Management Tool"));
    resize(1280, 960);

    m_view = new CStewardView(m_app, m_jobs, *m_sound, this);
    setCentralWidget(m_view);
    connect(m_view, &CStewardView::NotifyRequested, this, &CMainFrame::OpenNotify);
    CreateMenus();
    CreateStatusBar();

    // From here on the core can post messages to this window, so the view, menus and status panes
    // are made before it; Shutdown takes the window away again.
    m_app.SetMainFrame(AsStewardWindow(this));
    m_networkTimer = new QTimer(this);
    m_networkTimer->setObjectName(QStringLiteral("NetworkTimer1"));
    m_networkTimer->setInterval(NetworkPeriodMs);
    connect(m_networkTimer, &QTimer::timeout, this, &CMainFrame::NetworkTick);
    m_networkTimer->start();
}

// For a frame destroyed without having been closed. After a close event this call returns at once.
CMainFrame::~CMainFrame()
{
    Shutdown();
}

void CMainFrame::CreateMenus()
{
    QMenu* connection = menuBar()->addMenu(QStringLiteral("Connetion(&C)"));
    connect(AddCommand(connection, QStringLiteral("Connect to Castellan(&C)"), 110, QStringLiteral("Connect to castellan"),
                       QKeySequence(Qt::CTRL | Qt::Key_K)),
            &QAction::triggered, this, &CMainFrame::Connect);
    connection->addSeparator();
    connect(AddCommand(connection, QStringLiteral("Quit(&X)"), 57665, QStringLiteral("Program Exit"), QKeySequence::Quit),
            &QAction::triggered, this, &QWidget::close);

    QMenu* functions = menuBar()->addMenu(QStringLiteral("Functions(&F)"));
    connect(AddCommand(functions, QStringLiteral("Admin Management(&M)"), 32857,
                       QStringLiteral("Open admin management dialog"), QKeySequence(Qt::CTRL | Qt::Key_M)),
            &QAction::triggered, this, &CMainFrame::OpenAdminManagement);
    QAction* history = functions->addAction(QStringLiteral("User Count History(&U)"));
    history->setObjectName(QStringLiteral("CommandHistory"));
    history->setStatusTip(QStringLiteral("Show the user counts seen since start as a chart"));
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    connect(history, &QAction::triggered, this, &CMainFrame::OpenHistory);
    QAction* audit = functions->addAction(QStringLiteral("Audit Trail(&A)"));
    audit->setObjectName(QStringLiteral("CommandAudit"));
    audit->setStatusTip(QStringLiteral("Show who did what: castellan's audit trail (MASTER operators)"));
    connect(audit, &QAction::triggered, this, &CMainFrame::OpenAudit);

    QMenu* view = menuBar()->addMenu(QStringLiteral("View(&V)"));
    QAction* statusBarAction = AddCommand(view, QStringLiteral("Status Bar(&S)"), 59393, QStringLiteral("Show or hide the status bar"));
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    // Connected after setChecked(true), so the initial check mark does not call it.
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help(&H)"));
    connect(AddCommand(help, QStringLiteral("Steward Info(&I)"), 57664, QStringLiteral("Program Information"),
                       QKeySequence::HelpContents),
            &QAction::triggered, this, [this] {
                QMessageBox about(QMessageBox::NoIcon, QStringLiteral("Tool Infomation"),
                                  QStringLiteral("ZIR Server Management Tool Version 1.0"), QMessageBox::Ok, this);
                about.setIconPixmap(QApplication::windowIcon().pixmap(48, 48));
                about.setObjectName(QStringLiteral("AboutBox100"));
                about.exec();
            });
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->showMessage(QStringLiteral("Ready"));
    // The bar reports an empty text when a status tip or a timed message ends, and "Ready" is put
    // back. That showMessage signals again, but with a text that is not empty, so it does not
    // loop.
    connect(bar, &QStatusBar::messageChanged, this, [bar](const QString& text) {
        if (text.isEmpty())
            bar->showMessage(QStringLiteral("Ready"));
    });
    auto* pane = new QWidget(bar);
    pane->setObjectName(QStringLiteral("ConnectionPane109"));
    auto* layout = new QHBoxLayout(pane);
    layout->setContentsMargins(2, 0, 2, 0);
    m_paneIcon = new QLabel(pane);
    m_paneText = new QLabel(QStringLiteral("Disconnected"), pane);
    m_paneText->setObjectName(QStringLiteral("ConnectionText109"));
    layout->addWidget(m_paneIcon);
    layout->addWidget(m_paneText);
    pane->setFixedWidth(110);
    m_detailPane = new QLabel(bar);
    m_detailPane->setObjectName(QStringLiteral("ConnectionDetail"));
    m_behindPane = new QLabel(bar);
    m_behindPane->setObjectName(QStringLiteral("BehindPane"));
    m_behindPane->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    m_behindPane->setVisible(false);
    // Permanent widgets stay visible while temporary messages and status tips are shown, which
    // would cover ordinary ones.
    bar->addPermanentWidget(m_behindPane);
    bar->addPermanentWidget(m_detailPane);
    bar->addPermanentWidget(pane);
    // m_shownIcon is still -1, so this first call draws an icon without reporting a lost
    // connection.
    UpdateConnectionPanes();
}

// Compares the core's state with the icon last shown, so the work tied to a change (the report
// line, the icon, the start time) happens once per change although this runs on each tick. The
// texts are rebuilt every time, because the login and its level can arrive later than the
// connection.
void CMainFrame::UpdateConnectionPanes()
{
    const bool connected = m_app.IsConnected();
    const int icon = connected ? 141 : 140;
    // The lost line needs 141 as the previous icon: going from 141 to 140 reports it, while the
    // step from -1 to 140 at the start does not.
    if (icon != m_shownIcon)
    {
        // Posted like the core's own lines, so it follows the session's "Disconnect Session".
        if (m_shownIcon == 141)
            m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_WARNING, "%s",
                                StewardView::ConnectionLostText(m_target.toStdString()).c_str());
        m_paneIcon->setPixmap(ConnectionIcon(connected));
        m_shownIcon = icon;
        // Disconnecting stores an invalid time, so the next connection starts its own.
        m_connectedSince = connected ? QDateTime::currentDateTime() : QDateTime();
    }
    m_paneText->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
    QString detail;
    if (connected)
    {
        detail = QStringLiteral("castellan %1").arg(m_target);
        const QString me = QString::fromLatin1(m_app.GetMyID());
        if (!me.isEmpty())
        {
            // The level comes from the login list, so it reads NONE while the operator's own entry
            // is not in it. A MASTER named boss ends up as " | boss (MASTER)".
            QString level = QStringLiteral("NONE");
            for (const ServerManage::UserInfo& user : m_app.GetLoginList())
                if (StewardView::FieldText(user.szID) == m_app.GetMyID())
                    level = QString::fromLatin1(StewardView::LevelText(user.usAdminLevel));
            detail += QStringLiteral(" | %1 (%2)").arg(me, level);
        }
        detail += QStringLiteral(" | since %1").arg(m_connectedSince.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
    else if (m_connectStarted.isValid() && m_app.GetSessionMgr().GetSessionCount() > 0)
        detail = QStringLiteral("connecting to castellan %1 since %2")
                     .arg(m_target, m_connectStarted.toString(QStringLiteral("HH:mm:ss")));
    // The detail is empty when there is neither a connection nor a session still trying, which
    // also clears the tooltip.
    m_detailPane->setText(detail);
    m_paneText->parentWidget()->setToolTip(detail);
}

// The network pass comes first, so that the panes and the login dialog are checked against the
// state it leaves rather than the one of the previous tick. This also runs while a modal dialog is
// open, because the dialog's event loop delivers the timer.
void CMainFrame::NetworkTick()
{
    m_app.HandleNetwork();
    m_jobs.RunDueJobs();
    UpdateConnectionPanes();
    WatchLoginConnection();
    UpdateBehindPane();
}

QString CMainFrame::BehindPaneText() const
{
    return m_behindShown ? m_behindPane->text() : QString();
}

// BehindText is also told whether the pane is showing now, so m_behindShown must keep the previous
// answer until the call is made. An empty result hides the pane.
void CMainFrame::UpdateBehindPane()
{
    const CStewardApp::CBacklog backlog = m_app.GetBacklog();
    const std::string text = StewardView::BehindText(backlog.m_oldestAge, backlog.m_packets, m_behindShown);
    m_behindShown = !text.empty();
    m_behindPane->setText(QString::fromStdString(text));
    m_behindPane->setVisible(m_behindShown);
}

void CMainFrame::Connect()
{
    if (m_app.IsConnected())
        return; // the core does nothing either
    // Read for display: the core's Connect takes no address. m_target then serves the panes, the
    // certificate question and the login dialog until the next connect.
    const CStewardConnection target = ReadStewardConnection(m_app.GetFiles().m_connection.c_str());
    m_target = QStringLiteral("%1:%2").arg(QString::fromStdString(target.m_castellanIP)).arg(target.m_castellanPort);
    // A connect that the network leaves unanswered can take minutes to fail: say at once that
    // one is under way, and where to.
    if (m_app.Connect())
    {
        // Set only when the core did start a connect, so a failed start leaves the time of the
        // earlier one.
        m_connectStarted = QDateTime::currentDateTime();
        m_view->AddReportLine(QStringLiteral("Notify : Connecting to castellan %1 ...").arg(m_target), REPORT_INFO);
    }
    UpdateConnectionPanes();
}

// Messages from the core end here, including any with another id, and are not passed on to
// QMainWindow. Showing a dialog blocks this call until the dialog closes, while other events are
// handled in the dialog's own loop.
bool CMainFrame::event(QEvent* event)
{
    CStewardMessage* message = AsStewardMessage(event);
    if (!message)
        return QMainWindow::event(event);
    if (message->m_id == EStewardMessage::OpenLoginDialog)
        ShowLogin();
    else if (message->m_id == EStewardMessage::TrustCertificate)
        AskTrust();
    return true;
}

void CMainFrame::AskTrust()
{
    // As ssh does at a first contact: the operator compares the fingerprint with the one
    // castellan's operator gives (registrar prints it, journal and castellan's log name it) before
    // anything is sent; Enter answers No.
    const std::string fingerprint = m_app.GetUntrustedFingerprint();
    // Without a fingerprint there is nothing to ask. The local copy is both what the question
    // shows and what Yes hands to TrustCertificate, so the two cannot differ even if the core's
    // value changes while the box is open.
    if (fingerprint.empty())
        return;
    const QString text = QStringLiteral(" Castellan %1 presents a certificate this console has not seen before.\n\n"
                                        " Fingerprint: %2\n\n Trust it and connect?")
                             .arg(m_target, QString::fromStdString(fingerprint));
    if (StewardBox::AskDestructive(this, text,
                                   QStringLiteral("Only say Yes when the fingerprint is the one of your castellan. "
                                                  "It is saved as CastellanFingerprint in ZirSetupSteward.ini; a "
                                                  "different certificate is refused from then on.")))
        (void)m_app.TrustCertificate(fingerprint);
}

// Runs the dialog and sends what was typed. It can be entered again while exec is running, because
// the core's next message arrives through the dialog's event loop; m_login tells that inner call
// from the first one.
void CMainFrame::ShowLogin()
{
    // A refusal that arrives while the dialog is still open needs no second one; a connection
    // the dialog waited for sends what the operator typed.
    if (m_login)
    {
        // Accepting here ends the exec of the outer call, which then reads the fields and sends
        // the login. In any other state the message is dropped.
        if (m_login->State() == CLoginDlg::EState::Connecting && m_app.IsConnected())
            m_login->accept();
        return;
    }
    CLoginDlg login(this);
    // Points to a local object, so it is valid only during exec and is cleared right after it,
    // before anything else can run a tick.
    m_login = &login;
    // SetID moves the cursor to the ID, so it has to come before ShowRefusal, which may move it on
    // to the password.
    login.SetID(m_lastLoginID);
    const CStewardApp::CLoginRefusal& refusal = m_app.GetLoginRefusal();
    // Code 0 means there is no refusal to explain, and the dialog opens without a message.
    if (refusal.m_code != 0)
        login.ShowRefusal(QString::fromStdString(StewardView::LoginRefusalText(refusal.m_code, refusal.m_text)),
                          StewardView::RefusalBlamesPassword(refusal.m_code));
    connect(&login, &CLoginDlg::ReconnectRequested, this, &CMainFrame::ReconnectFromLogin);
    const bool ok = login.exec() == QDialog::Accepted;
    m_login = nullptr;
    if (!ok)
        return;
    // Remembered before the answer is known, so a refused login offers the same ID again. A
    // cancelled dialog leaves the earlier ID in place.
    m_lastLoginID = login.ID();
    const QByteArray id = login.ID().toUtf8();
    QByteArray password = login.Password().toUtf8();
    const CStewardApp::ELoginResult result = m_app.SendLogin(id.constData(), password.constData());
    password.fill('\0');
    switch (result)
    {
    // The view becomes usable once the login has been sent, without waiting for castellan's
    // answer.
    case CStewardApp::ELoginResult::Sent: m_view->setEnabled(true); break;
    case CStewardApp::ELoginResult::NotConnected:
        StewardBox::Tell(this, QString::fromLatin1(CStewardApp::NotConnectedText));
        break;
    case CStewardApp::ELoginResult::SendFailed: break;
    }
}

// The state has to be Connecting before WatchLoginConnection runs. If the connect fails at once
// there is no session, and the watch then turns the dialog back to Lost with the reason, so that
// OK works again. With the state still at Lost it would do nothing.
void CMainFrame::ReconnectFromLogin()
{
    if (!m_login)
        return;
    m_login->ShowConnecting(QStringLiteral("Connecting to castellan %1 ...").arg(m_target));
    Connect();
    WatchLoginConnection();
}

// Moves the dialog from Ready or Connecting to Lost when there is no connection. The opposite way
// is not handled here: a connection that succeeds leads to the core's login message, and ShowLogin
// accepts the dialog.
void CMainFrame::WatchLoginConnection()
{
    if (!m_login || m_app.IsConnected())
        return;
    const std::string target = m_target.toStdString();
    switch (m_login->State())
    {
    case CLoginDlg::EState::Ready:
        m_login->ShowConnectionLost(QString::fromStdString(StewardView::LoginConnectionClosedText(target)));
        break;
    case CLoginDlg::EState::Connecting:
        // A session that still exists means the attempt is under way. Not connected and no session
        // left means it has failed.
        if (m_app.GetSessionMgr().GetSessionCount() == 0)
            m_login->ShowConnectionLost(QString::fromStdString(StewardView::LoginConnectFailedText(target)));
        break;
    case CLoginDlg::EState::Lost: break;
    }
}

// Judged by the current login list each time, so a change of the operator's level there counts at
// once.
bool CMainFrame::IsMaster() const
{
    for (const ServerManage::UserInfo& user : m_app.GetLoginList())
        if (StewardView::FieldText(user.szID) == m_app.GetMyID() && user.usAdminLevel == ServerManage::MASTER)
            return true;
    return false;
}

void CMainFrame::OpenAudit()
{
    if (!IsMaster())
    {
        m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_WARNING,
                            "The audit trail is shown to MASTER operators only: log in with a MASTER account");
        return;
    }
    // Made once and kept as a child of the frame. Later calls show the same window and ask for the
    // records again.
    if (!m_audit)
        m_audit = new CAuditWindow(m_app, this);
    m_audit->show();
    m_audit->raise();
    m_audit->Refresh();
}

void CMainFrame::OpenAdminManagement()
{
    if (!IsMaster())
        return;
    CAdminManagementDlg dialog(m_app, this);
    dialog.exec();
}

// The signal is connected once, together with the window, so repeated calls do not add redraws. A
// hidden window skips its redraws, which is why OpenHistory redraws before showing it.
CHistoryWindow* CMainFrame::History()
{
    if (!m_history)
    {
        m_history = new CHistoryWindow(m_view->History(), m_app.GetServerGroupTable(), this);
        connect(m_view, &CStewardView::HistoryChanged, m_history, [this] {
            if (m_history->isVisible())
                m_history->Redraw();
        });
    }
    return m_history;
}

void CMainFrame::OpenHistory()
{
    CHistoryWindow* window = History();
    window->Redraw();
    window->show();
    window->raise();
}

void CMainFrame::OpenNotify(int mode, std::uint32_t serverID)
{
    CNotifyDlg dialog(m_app, m_jobs, mode, serverID, this);
    dialog.exec();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    Shutdown();
    QMainWindow::closeEvent(event);
}

// Runs once, however many of closeEvent and the destructor call it. The order matters: the timer
// stops first so that no further tick starts, the jobs are cancelled before the connection goes,
// and the core keeps its window until the last network pass is over.
void CMainFrame::Shutdown()
{
    if (m_shutDown)
        return;
    // Set before the work, so a call that comes back here during the last network pass returns at
    // once.
    m_shutDown = true;
    m_networkTimer->stop();
    m_jobs.CancelJobs();
    m_app.Disconnect();
    // The last pass tears the marked session down while the app still exists.
    m_app.HandleNetwork();
    m_app.SetMainFrame(nullptr);
}
