#pragma once
// The console's main window: menu, status bar with the connection panes (and, while the grids lag
// behind what castellan sent, by how much), the main view as its only content, and the 200 ms network timer that drives the core and the timed notice jobs.
// Opens the login dialog when the core asks, the account dialog for a MASTER, the notify dialog
// for the view and the user-count history. UI thread only.

#include <QDateTime>
#include <QMainWindow>

#include <memory>

#include "Steward/ViewLogic/TimedJobList.h"

class CAuditWindow;
class CCautionSound;
class CHistoryWindow;
class CLoginDlg;
class CStewardApp;
class CStewardView;
class QLabel;
class QTimer;

class CMainFrame : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int NetworkPeriodMs = 200;

    // app must outlive the frame.
    explicit CMainFrame(CStewardApp& app, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CStewardView* View() const { return m_view; }
    StewardView::CTimedJobList& Jobs() { return m_jobs; }
    CCautionSound& Sound() { return *m_sound; }
    // The history window (made on first use).
    CHistoryWindow* History();
    // The audit window (made on first use); null until a MASTER opened it.
    CAuditWindow* Audit() const { return m_audit; }

    // Menu commands, callable directly (tests, keyboard paths).
    void Connect();
    void OpenAdminManagement();
    void OpenHistory();
    // For a MASTER: shows the audit window and asks castellan for the latest records. Anyone
    // else is told in the report that the trail is for MASTER operators.
    void OpenAudit();
    void OpenNotify(int mode, std::uint32_t serverID);
    // One pass of the network timer.
    void NetworkTick();
    // Updates the connection panes now (the status bar also does it on every tick).
    void UpdateConnectionPanes();
    // Shows in the status bar, while the grids lag behind what castellan sent, by how much
    // (done on every tick).
    void UpdateBehindPane();
    // The text of that pane; empty while the grids keep up.
    QString BehindPaneText() const;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenus();
    void CreateStatusBar();
    // A first contact with castellan over TLS: shows its fingerprint and pins it on Yes.
    void AskTrust();
    void ShowLogin();
    // The login dialog's OK without a connection: connect, and send the login once connected.
    void ReconnectFromLogin();
    // Tells the open login dialog that its connection is gone, or that a new one failed.
    void WatchLoginConnection();
    void Shutdown();
    // The operator logged in with a MASTER account.
    bool IsMaster() const;

    CStewardApp& m_app;
    StewardView::CTimedJobList m_jobs;
    std::unique_ptr<CCautionSound> m_sound;
    CStewardView* m_view = nullptr;
    CHistoryWindow* m_history = nullptr;
    CAuditWindow* m_audit = nullptr;
    QTimer* m_networkTimer = nullptr;
    QLabel* m_paneIcon = nullptr;
    QLabel* m_paneText = nullptr;
    QLabel* m_detailPane = nullptr;
    QLabel* m_behindPane = nullptr;
    bool m_behindShown = false;
    int m_shownIcon = -1; // 140 disconnected, 141 connected
    QString m_target;     // address:port of the last connect
    QString m_lastLoginID; // offered again when the login dialog comes back
    QDateTime m_connectedSince;
    QDateTime m_connectStarted; // of the last connect asked for
    CLoginDlg* m_login = nullptr; // the login dialog while it is open
    bool m_shutDown = false;
};
