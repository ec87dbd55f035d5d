#pragma once
// The console's main view: the seven grids of the farm with their status colours, the selected
// server, user counts, the operators logged in, the manager, the status report and the
// operation report. Manager-only context menus on the grids send the server commands. Created
// disabled; the frame enables it once the login is sent. Registered with the core as the main
// view while it is shown. UI thread only.

#include <QWidget>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "Steward/ViewLogic/GridLayout.h"
#include "Steward/ViewLogic/StatusLineMemory.h"
#include "Steward/ViewLogic/UserCounts.h"

class CCautionSound;
class CStewardApp;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QTableWidget;
class QTimer;
class QTreeWidget;

namespace StewardView
{
class CTimedJobList;
}

class CStewardView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshPeriodMs = 2000;

    // app, jobs and sound must outlive the view.
    CStewardView(CStewardApp& app, StewardView::CTimedJobList& jobs, CCautionSound& sound, QWidget* parent = nullptr);
    ~CStewardView() override;

    // Adds a line to the operation report (kind: 0 information, 1 warning, 2 command error).
    void AddReportLine(const QString& text, int kind);
    // Adds a row to the status report, unless status reports are turned off.
    // show: make it the current line and scroll to it (the last line of a refresh does).
    void AddStatusLine(std::uint32_t serverID, const QString& text, bool show = true);
    // The server the last click selected (0 at start).
    std::uint32_t SelectedServerID() const { return m_selected; }

    // The periodic work of the refresh timer, callable at once (tests): colours, user counts and
    // one sample of the user-count history.
    void Refresh();
    void RefreshStatus();
    // The selected server's CPU, memory and processes as its agent last sampled them.
    void RefreshSelectedUsage();

    const StewardView::CUserCountHistory& History() const { return m_history; }
    // Where the history's samples take their time (the calendar clock; a test steps its own).
    void SetSampleClock(std::function<std::time_t()> clock) { m_sampleClock = std::move(clock); }
    QTableWidget* Grid(StewardView::GridKind grid) const;
    // Runs a context-menu command as if chosen from the menu (numbers of the server menus).
    void RunMenuCommand(int command);
    // The context menu of a grid (built once); its actions carry their command numbers as data.
    QMenu* ContextMenu(StewardView::GridKind grid) const;

signals:
    // A sample was added to the user-count history.
    void HistoryChanged();
    // The view asks the frame to open the notify dialog (mode 0 all, 1 group, 2 one server).
    void NotifyRequested(int mode, std::uint32_t serverID);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateGrids();
    QWidget* CreateInfoBox();
    QWidget* CreateLegend();
    QWidget* CreateUserCounts();
    QWidget* CreateOperators();
    QWidget* CreateStatusReport();
    QWidget* CreateOperationReport();
    void CreateMenus();
    void Startup();

    void OnSelectionChanged(StewardView::GridKind grid);
    void OnContextMenu(StewardView::GridKind grid, const QPoint& position);
    void SelectCell(StewardView::GridKind grid, int row, int column, bool selectionChange);
    std::uint32_t FocusedGroup() const;
    void RefreshUserCounts();
    void AddHistorySample();
    void ShowUserCounts(bool show);
    // Many refreshes asked for in one go (a long list arrives in hundreds of packets) rebuild the
    // list once, after the events waiting now.
    void ScheduleConnectingUsersRefresh();
    void RefreshConnectingUsers();
    void OnManagerRightsRequest(const ServerManage::UserInfo& asker);
    void OnAllServerNotify();
    void OnPromoteMe();

    void SendProcessCommand(int command);
    void SendTextCommand(const char* text);

    CStewardApp& m_app;
    StewardView::CTimedJobList& m_jobs;
    CCautionSound& m_sound;
    std::unique_ptr<StewardView::CGridLayout> m_layout;
    StewardView::CStatusLineMemory m_lineMemory; // the quiet lines said already
    StewardView::CUserCountHistory m_history;
    std::function<std::time_t()> m_sampleClock = [] { return std::time(nullptr); };

    QTableWidget* m_grids[7] = {};
    QMenu* m_menus[7] = {};
    QLineEdit* m_serverIDEdit = nullptr;
    QLineEdit* m_groupEdit = nullptr;
    QLineEdit* m_hostEdit = nullptr;
    QLineEdit* m_ipEdit = nullptr;
    QLineEdit* m_usageEdit = nullptr;
    QLineEdit* m_totalUsersEdit = nullptr;
    QLineEdit* m_groupUsersEdit = nullptr;
    QWidget* m_userCountBox = nullptr;
    QTreeWidget* m_userCountList = nullptr;
    QPushButton* m_showUsersButton = nullptr;
    QPushButton* m_hideUsersButton = nullptr;
    QLineEdit* m_myIDEdit = nullptr;
    QLineEdit* m_managerEdit = nullptr;
    QTreeWidget* m_connectingUsers = nullptr;
    QCheckBox* m_noCautionCheck = nullptr;
    QCheckBox* m_noStatusReportCheck = nullptr;
    QTreeWidget* m_statusReport = nullptr;
    QListWidget* m_operationReport = nullptr;
    QTimer* m_refreshTimer = nullptr;

    std::uint32_t m_selected = 0;
    bool m_serverInfo = false;
    bool m_started = false;
    bool m_connectingUsersDue = false;
};
