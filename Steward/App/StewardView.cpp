/*
 * Shows the state of the server farm and sends the operator's commands to it. The constructor
 * builds all the widgets; the first show runs Startup, which registers the window and starts the
 * refresh timer. After that, state comes in by two ways: the timer calls Refresh, which repaints
 * from the console store, and posted steward messages arrive in event(). Both a click and a
 * right-click go through SelectCell, which sets m_selected, the server that the info box, the user
 * counts and the menu commands work on.
 */
#include "Steward/App/StewardView.h"

#include "Steward/App/CautionSound.h"
#include "Steward/App/GridDelegate.h"
#include "Steward/App/MessageBoxes.h"
#include "Steward/App/StewardEvents.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "ClientNet/Session.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "ManageLibrary/Setup/StewardConnection.h"
#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/AccountForms.h"
#include "Steward/ViewLogic/ConnectionTexts.h"
#include "Steward/ViewLogic/ReportFormat.h"
#include "Steward/ViewLogic/ServerCommands.h"
#include "Steward/ViewLogic/StatusRefresh.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "Steward/ViewLogic/TimedJobList.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>

using namespace StewardView;

namespace
{
QColor ToQColor(Rgb rgb)
{
    return QColor(rgb.r, rgb.g, rgb.b);
}

// Gives a grid's slot in m_grids and m_menus, which is its position in AllGrids. A kind that is
// not in AllGrids gets slot 0, so a new kind has to be added there or it would share the first
// grid's slot.
int GridIndex(GridKind grid)
{
    for (int i = 0; i < 7; ++i)
        if (AllGrids[i] == grid)
            return i;
    return 0;
}

QLineEdit* ReadOnlyEdit(const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    return edit;
}

QGroupBox* Box(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    return box;
}

// Sub-menus of the grids' context menu: title, then (command, text) items; 0 is a separator,
// -1 opens the "Functions(&F)" sub-menu for the items after it.
struct MenuItem
{
    int command;
    const char* text;
};
struct ContextMenuLayout
{
    GridKind grid;
    const char* title;
    std::vector<MenuItem> items;
};

const std::vector<ContextMenuLayout>& ContextMenus()
{
    // The numbers are the keys that FindServerCommand looks up. CreateMenus reads the titles as
    // UTF-8 but the item texts as Latin-1, so Korean text works in a title and would come out
    // garbled in an item.
    static const std::vector<ContextMenuLayout> menus = {
        {GridKind::Group, "서버군 메뉴(&A)",
         {{32828, "[X] ServerGroup Start(&S)"}, {32829, "[X] ServerGroup Shutdown(&E)"}, {0, nullptr},
          {-1, "Functions(&F)"}, {32831, "Notify to ServerGroup(&N)"}}},
        {GridKind::Login, "로그인 서버 메뉴(&B)",
         {{32815, "Server Start(&S)"}, {32832, "User Connect Permission(&O)"}, {32823, "Server Shutdown(&E)"},
          {0, nullptr}, {-1, "Functions(&F)"}, {32851, "Process Terminate(&K)"}}},
        {GridKind::UID, "UID 서버 메뉴(&C)",
         {{32816, "Server Start(&S)"}, {32824, "Server Shutdown(&E)"}, {0, nullptr}, {-1, "Functions(&F)"},
          {32851, "Process Terminate(&K)"}}},
        {GridKind::DBAgent, "중계 서버 메뉴(&F)",
         {{32820, "Server Start(&S)"}, {32835, "Connect to All Server(&A)"}, {32827, "Server Shutdown(&E)"},
          {0, nullptr}, {-1, "Functions(&F)"}, {32851, "Process Terminate(&K)"}}},
        {GridKind::Auth, "인증 서버 메뉴(&E)",
         {{32819, "Server Start(&S)"}, {32838, "Listen(&L)"}, {32825, "Server Shutdown(&E)"}, {0, nullptr},
          {-1, "Functions(&F)"}, {32851, "Process Terminate(&K)"}}},
        {GridKind::Chat, "채팅 서버 메뉴(&G)",
         {{32821, "Server Start(&S)"}, {32836, "Connect to DBAgent Server(&C)"}, {32826, "Server Shutdown(&E)"},
          {0, nullptr}, {-1, "Functions(&F)"}, {32851, "Process Terminate(&K)"}}},
        {GridKind::Game, "게임 서버 메뉴(&D)",
         {{32814, "Server Start(&S)"}, {32839, "Connect to All Server(&C)"}, {32822, "Server Shutdown(&E)"},
          {0, nullptr}, {-1, "Functions(&F)"}, {32830, "Notify to GameServer(&N)"}, {0, nullptr},
          {32851, "Process Terminate(&K)"}}},
    };
    return menus;
}
} // namespace

CStewardView::CStewardView(CStewardApp& app, CTimedJobList& jobs, CCautionSound& sound, QWidget* parent)
    : QWidget(parent), m_app(app), m_jobs(jobs), m_sound(sound)
{
    setObjectName(QStringLiteral("StewardView"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(61, 61, 61));
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);

    // The order matters: the layout gives the grids their size and cell contents, so it must exist
    // before CreateGrids, and the grids must exist before the boxes below take them in.
    m_layout = std::make_unique<CGridLayout>(m_app.GetServerGroupTable());
    CreateGrids();
    CreateMenus();

    auto* top = new QGridLayout(this);
    auto* left = new QVBoxLayout;
    auto* groupBox = Box(QStringLiteral("ServerGroup List"), this);
    (new QVBoxLayout(groupBox))->addWidget(Grid(GridKind::Group));
    left->addWidget(groupBox, 1);
    auto* loginBox = Box(QStringLiteral("LoginServer, UIDServer"), this);
    auto* loginLayout = new QHBoxLayout(loginBox);
    loginLayout->addWidget(Grid(GridKind::Login));
    loginLayout->addWidget(Grid(GridKind::UID));
    loginLayout->addStretch(1);
    left->addWidget(loginBox);
    auto* functionBox = Box(QStringLiteral("Function Server"), this);
    auto* functionLayout = new QHBoxLayout(functionBox);
    functionLayout->addWidget(Grid(GridKind::DBAgent));
    functionLayout->addWidget(Grid(GridKind::Auth));
    functionLayout->addWidget(Grid(GridKind::Chat));
    functionLayout->addStretch(1);
    left->addWidget(functionBox);
    left->addWidget(CreateInfoBox());

    auto* middle = new QVBoxLayout;
    auto* gameBox = Box(QStringLiteral("GameZone Server"), this);
    (new QVBoxLayout(gameBox))->addWidget(Grid(GridKind::Game));
    middle->addWidget(gameBox, 1);
    middle->addWidget(CreateLegend());
    middle->addWidget(CreateUserCounts());

    top->addLayout(left, 0, 0);
    top->addLayout(middle, 0, 1);
    top->addWidget(CreateOperators(), 0, 2);
    auto* reports = new QHBoxLayout;
    reports->addWidget(CreateStatusReport(), 1);
    reports->addWidget(CreateOperationReport(), 1);
    top->addLayout(reports, 1, 0, 1, 3);
    top->setColumnStretch(1, 3);
    top->setColumnStretch(2, 1);
    top->setRowStretch(0, 3);
    top->setRowStretch(1, 2);

    // The timer is only prepared here. Startup starts it, so a view that was never shown does not
    // refresh.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setObjectName(QStringLiteral("RefreshTimer1024"));
    m_refreshTimer->setInterval(RefreshPeriodMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &CStewardView::Refresh);

    // The view starts out disabled and takes no mouse or key input until it is enabled from
    // outside this class. The refresh timer does not depend on this.
    setEnabled(false);
}

CStewardView::~CStewardView()
{
    // Only Startup registers the window, so a view that was never shown has nothing to undo.
    // Without this call the app would go on naming a destroyed window as the target of its
    // messages.
    if (m_started)
        m_app.UnregisterWindow(STEWARD_MAIN_VIEW);
}

void CStewardView::CreateGrids()
{
    // One delegate serves all the grids. A view does not take ownership of its delegate, so this
    // widget is made its parent.
    auto* delegate = new CGridDelegate(this);
    for (GridKind kind : AllGrids)
    {
        const GridModel& model = m_layout->Grid(kind);
        auto* grid = new QTableWidget(model.rows, model.columns, this);
        grid->setObjectName(QStringLiteral("Grid%1").arg(static_cast<int>(kind)));
        grid->horizontalHeader()->hide();
        grid->verticalHeader()->hide();
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid->setSelectionMode(QAbstractItemView::SingleSelection);
        grid->setItemDelegate(delegate);
        grid->setContextMenuPolicy(Qt::CustomContextMenu);
        QPalette palette = grid->palette();
        palette.setColor(QPalette::Base, ToQColor(ColourOf(StatusColour::GridBackground)));
        grid->setPalette(palette);
        const bool game = kind == GridKind::Game;
        grid->verticalHeader()->setDefaultSectionSize(game ? 22 : 23);
        grid->horizontalHeader()->setDefaultSectionSize(game ? 104 : 110);
        // Each cell gets an item, even one that stands for no server, because RefreshStatus uses
        // item(r, c) on the whole grid without testing for null.
        for (int r = 0; r < model.rows; ++r)
            for (int c = 0; c < model.columns; ++c)
            {
                const GridCell& cell = model.At(r, c);
                auto* item = new QTableWidgetItem(QString::fromStdString(cell.text));
                // The layout's number for the cell is kept in the user role; FocusedGroup reads it
                // back from the group grid as the group number.
                item->setData(Qt::UserRole, cell.data);
                item->setBackground(ToQColor(ColourOf(StatusColour::NoStatus)));
                grid->setItem(r, c, item);
            }
        // The sizes follow from the section sizes set above. A small grid with 2 columns and a
        // frame 1 pixel wide gets 110 * 2 + 2 = 222 by 23 + 2 = 25 pixels, room for just one row,
        // which is why its scroll bars are off. The game grid counts at least one column, so a
        // table without columns still keeps a visible area.
        const int frame = 2 * grid->frameWidth();
        if (kind == GridKind::Group)
            grid->setFixedWidth(110 + frame + grid->verticalScrollBar()->sizeHint().width());
        else if (kind == GridKind::Game)
            grid->setMinimumWidth(104 * std::max(model.columns, 1) + frame + grid->verticalScrollBar()->sizeHint().width());
        else
        {
            grid->setFixedSize(110 * model.columns + frame, 23 + frame);
            grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        // The filter goes on the viewport and not on the grid, because eventFilter compares the
        // watched object with the viewports.
        grid->viewport()->installEventFilter(this);
        connect(grid, &QTableWidget::itemSelectionChanged, this, [this, kind] { OnSelectionChanged(kind); });
        connect(grid, &QTableWidget::customContextMenuRequested, this,
                [this, kind](const QPoint& position) { OnContextMenu(kind, position); });
        m_grids[GridIndex(kind)] = grid;
    }
}

QWidget* CStewardView::CreateInfoBox()
{
    auto* box = Box(QStringLiteral("Selected Server Info"), this);
    auto* layout = new QGridLayout(box);
    m_serverIDEdit = ReadOnlyEdit("SelectedServerID1062", box);
    m_groupEdit = ReadOnlyEdit("SelectedGroup1066", box);
    m_hostEdit = ReadOnlyEdit("SelectedHostname1075", box);
    m_ipEdit = ReadOnlyEdit("SelectedIP1077", box);
    // What the server's agent last sampled: CPU share, resident memory, processes.
    m_usageEdit = ReadOnlyEdit("SelectedUsage", box);
    // The two arrays run in parallel: row i pairs label i with edit i. A new field needs an entry
    // in both and a higher loop bound.
    const char* labels[] = {" ServerID: ", " Group: ", " Hostname: ", " IP: ", " Usage: "};
    QLineEdit* edits[] = {m_serverIDEdit, m_groupEdit, m_hostEdit, m_ipEdit, m_usageEdit};
    for (int i = 0; i < 5; ++i)
    {
        layout->addWidget(new QLabel(QString::fromLatin1(labels[i]), box), i, 0);
        layout->addWidget(edits[i], i, 1);
    }
    return box;
}

QWidget* CStewardView::CreateLegend()
{
    auto* box = Box(QStringLiteral("Server Status Color"), this);
    auto* layout = new QGridLayout(box);
    // The legend takes the colours numbered from 0 up to LegendColourCount - 1, four to a row.
    // Colour 5 lands in row 5 / 4 = 1 and column 5 % 4 = 1.
    for (int i = 0; i < LegendColourCount; ++i)
    {
        const auto colour = static_cast<StatusColour>(i);
        auto* sample = new QLineEdit(QString::fromLatin1(LegendText(colour)), box);
        sample->setObjectName(QStringLiteral("Legend%1").arg(i));
        sample->setEnabled(false);
        sample->setAlignment(Qt::AlignCenter);
        const Rgb rgb = ColourOf(colour);
        // The text is white on a sample whose channels add up to less than 300 and black
        // otherwise: 61, 61, 61 gives 183 and white, 255, 255, 240 gives 750 and black.
        const bool dark = rgb.r + rgb.g + rgb.b < 300;
        sample->setStyleSheet(QStringLiteral("QLineEdit { background: rgb(%1,%2,%3); color: %4; }")
                                  .arg(rgb.r)
                                  .arg(rgb.g)
                                  .arg(rgb.b)
                                  .arg(dark ? "white" : "black"));
        sample->setMinimumWidth(sample->fontMetrics().horizontalAdvance(sample->text()) + 24);
        layout->addWidget(sample, i / 4, i % 4);
    }
    return box;
}

QWidget* CStewardView::CreateUserCounts()
{
    auto* box = new QWidget(this);
    auto* layout = new QGridLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    m_showUsersButton = new QPushButton(QStringLiteral("Show User Num"), box);
    m_showUsersButton->setObjectName(QStringLiteral("ShowUserNum1073"));
    m_hideUsersButton = new QPushButton(QStringLiteral("Hide User Num"), box);
    m_hideUsersButton->setObjectName(QStringLiteral("HideUserNum1074"));
    m_hideUsersButton->setEnabled(false);
    auto* notifyButton = new QPushButton(QStringLiteral("All Server Notify"), box);
    notifyButton->setObjectName(QStringLiteral("AllServerNotify1011"));
    layout->addWidget(m_showUsersButton, 0, 0);
    layout->addWidget(m_hideUsersButton, 0, 1);
    layout->addWidget(notifyButton, 0, 3);

    m_userCountBox = new QWidget(box);
    auto* counts = new QGridLayout(m_userCountBox);
    counts->setContentsMargins(0, 0, 0, 0);
    m_totalUsersEdit = ReadOnlyEdit("TotalUserCount1026", m_userCountBox);
    m_groupUsersEdit = ReadOnlyEdit("GroupUserCount1034", m_userCountBox);
    counts->addWidget(new QLabel(QStringLiteral("Total User Count:"), m_userCountBox), 0, 0);
    counts->addWidget(m_totalUsersEdit, 0, 1);
    counts->addWidget(new QLabel(QStringLiteral("Group User Count: "), m_userCountBox), 0, 2);
    counts->addWidget(m_groupUsersEdit, 0, 3);
    m_userCountList = new QTreeWidget(m_userCountBox);
    m_userCountList->setObjectName(QStringLiteral("UserCountList1067"));
    m_userCountList->setRootIsDecorated(false);
    // Zone number and name take the first two columns, so channel index c belongs in column c + 2;
    // RefreshUserCounts relies on this order.
    m_userCountList->setHeaderLabels({"n", "Zone name", "CH1", "CH2", "CH3", "CH4", "CH5"});
    const int widths[] = {20, 110, 70, 70, 70, 70, 70};
    for (int i = 0; i < 7; ++i)
        m_userCountList->setColumnWidth(i, widths[i]);
    m_userCountList->setMinimumHeight(90);
    counts->addWidget(m_userCountList, 1, 0, 1, 4);
    layout->addWidget(m_userCountBox, 1, 0, 1, 4);
    // Hiding the box does not stop the counting: RefreshUserCounts fills it on each tick, so the
    // figures are up to date when it is shown.
    m_userCountBox->hide();

    connect(m_showUsersButton, &QPushButton::clicked, this, [this] { ShowUserCounts(true); });
    connect(m_hideUsersButton, &QPushButton::clicked, this, [this] { ShowUserCounts(false); });
    connect(notifyButton, &QPushButton::clicked, this, &CStewardView::OnAllServerNotify);
    return box;
}

QWidget* CStewardView::CreateOperators()
{
    auto* column = new QWidget(this);
    auto* layout = new QGridLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    m_myIDEdit = ReadOnlyEdit("WhoAmI1069", column);
    m_managerEdit = ReadOnlyEdit("CurrentManager1016", column);
    layout->addWidget(new QLabel(QStringLiteral("Who am I? : "), column), 0, 0);
    layout->addWidget(m_myIDEdit, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Current Manager:"), column), 1, 0);
    layout->addWidget(m_managerEdit, 1, 1);
    auto* promote = new QPushButton(QStringLiteral("Promote me!"), column);
    promote->setObjectName(QStringLiteral("PromoteMe1027"));
    layout->addWidget(promote, 2, 1);
    connect(promote, &QPushButton::clicked, this, &CStewardView::OnPromoteMe);

    layout->addWidget(new QLabel(QStringLiteral("▶ Connecting User List"), column), 3, 0, 1, 2);
    m_connectingUsers = new QTreeWidget(column);
    m_connectingUsers->setObjectName(QStringLiteral("ConnectingUsers1049"));
    m_connectingUsers->setHeaderHidden(true);
    m_connectingUsers->setRootIsDecorated(false);
    QPalette palette = m_connectingUsers->palette();
    palette.setColor(QPalette::Base, QColor(255, 255, 240));
    m_connectingUsers->setPalette(palette);
    layout->addWidget(m_connectingUsers, 4, 0, 1, 2);
    layout->setRowStretch(4, 1);

    auto* options = Box(QStringLiteral("◆ Option"), column);
    auto* optionLayout = new QVBoxLayout(options);
    // Both boxes are read at the moment they matter, in RefreshStatus and AddStatusLine, so a tick
    // takes effect with the next refresh. They silence the sound and the new report lines; the
    // cells are still painted.
    m_noCautionCheck = new QCheckBox(QStringLiteral("Disable Caution Sound"), options);
    m_noCautionCheck->setObjectName(QStringLiteral("DisableCautionSound1037"));
    m_noStatusReportCheck = new QCheckBox(QStringLiteral("Disable Server Status Report"), options);
    m_noStatusReportCheck->setObjectName(QStringLiteral("DisableStatusReport1070"));
    optionLayout->addWidget(m_noCautionCheck);
    optionLayout->addWidget(m_noStatusReportCheck);
    layout->addWidget(options, 5, 0, 1, 2);
    return column;
}

QWidget* CStewardView::CreateStatusReport()
{
    auto* box = new QWidget(this);
    auto* layout = new QGridLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("▶ Server Status"), box), 0, 0);
    auto* remove = new QPushButton(QStringLiteral("Delete"), box);
    remove->setObjectName(QStringLiteral("DeleteStatus1025"));
    auto* removeAll = new QPushButton(QStringLiteral("Delete All Report"), box);
    removeAll->setObjectName(QStringLiteral("DeleteAllStatus1028"));
    layout->addWidget(remove, 0, 2);
    layout->addWidget(removeAll, 0, 3);
    layout->setColumnStretch(1, 1);
    m_statusReport = new QTreeWidget(box);
    m_statusReport->setObjectName(QStringLiteral("StatusReport1036"));
    m_statusReport->setRootIsDecorated(false);
    m_statusReport->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_statusReport->setHeaderLabels({"Datetime", "Server", "Contents"});
    // At least the width the form gives it, and never so narrow that the seconds are cut off.
    m_statusReport->setColumnWidth(
        0, std::max(130, m_statusReport->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16));
    m_statusReport->setColumnWidth(1, 185);
    m_statusReport->setColumnWidth(2, 190);
    layout->addWidget(m_statusReport, 1, 0, 1, 4);
    connect(remove, &QPushButton::clicked, this, [this] { qDeleteAll(m_statusReport->selectedItems()); });
    connect(removeAll, &QPushButton::clicked, m_statusReport, &QTreeWidget::clear);
    return box;
}

QWidget* CStewardView::CreateOperationReport()
{
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("▶▶ Operation Report"), box));
    m_operationReport = new QListWidget(box);
    m_operationReport->setObjectName(QStringLiteral("OperationReport1055"));
    m_operationReport->setSelectionMode(QAbstractItemView::NoSelection);
    // Long lines (command failures, connection hints) wrap instead of hiding their end.
    m_operationReport->setWordWrap(true);
    m_operationReport->setResizeMode(QListView::Adjust);
    m_operationReport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = m_operationReport->palette();
    palette.setColor(QPalette::Base, ToQColor(ReportBackground));
    m_operationReport->setPalette(palette);
    layout->addWidget(m_operationReport);
    return box;
}

void CStewardView::CreateMenus()
{
    for (const ContextMenuLayout& layout : ContextMenus())
    {
        auto* menu = new QMenu(QString::fromUtf8(layout.title), this);
        menu->setObjectName(QStringLiteral("ContextMenu%1").arg(static_cast<int>(layout.grid)));
        // Items go to target, which moves to the sub-menu at a -1 entry and does not move back. In
        // the game menu, the notify item, the second separator and Process Terminate therefore all
        // end up under Functions.
        QMenu* target = menu;
        for (const MenuItem& item : layout.items)
        {
            if (item.command == 0)
                target->addSeparator();
            else if (item.command < 0)
                target = menu->addMenu(QString::fromLatin1(item.text));
            else
            {
                QAction* action = target->addAction(QString::fromLatin1(item.text));
                action->setData(item.command);
                const auto command = FindServerCommand(item.command);
                // An action stays grey when its number is unknown or its command is marked
                // Disabled. This is settled once, while the menus are built; manager rights are
                // looked at later, when a menu is about to open.
                action->setEnabled(command && command->action != CommandAction::Disabled);
                const int number = item.command;
                connect(action, &QAction::triggered, this, [this, number] { RunMenuCommand(number); });
            }
        }
        m_menus[GridIndex(layout.grid)] = menu;
    }
}

bool CStewardView::eventFilter(QObject* watched, QEvent* event)
{
    // The menu key opens the context menu of the focused cell, not of the cell under the mouse.
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard)
        for (GridKind kind : AllGrids)
            if (Grid(kind)->viewport() == watched)
            {
                QTableWidget* grid = Grid(kind);
                // The rectangle is in viewport coordinates, which OnContextMenu needs for both
                // itemAt and mapToGlobal.
                if (QTableWidgetItem* item = grid->currentItem())
                    OnContextMenu(kind, grid->visualItemRect(item).center());
                // The event ends here, so the grid does not answer the same key with a menu
                // request of its own. Without a current cell the key does nothing.
                return true;
            }
    return QWidget::eventFilter(watched, event);
}

QTableWidget* CStewardView::Grid(GridKind grid) const
{
    return m_grids[GridIndex(grid)];
}

QMenu* CStewardView::ContextMenu(GridKind grid) const
{
    return m_menus[GridIndex(grid)];
}

void CStewardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt sends a show event each time the view reappears, for example after being hidden;
    // m_started limits Startup to the first one.
    if (!m_started)
        Startup();
}

void CStewardView::Startup()
{
    m_started = true;
    // AsStewardWindow turns this into a QObject pointer before it becomes a void pointer.
    // CQtMessagePoster casts it back to QObject, so both ends must use that same type for the
    // address to be right.
    m_app.RegisterWindow(STEWARD_MAIN_VIEW, AsStewardWindow(this));
    m_refreshTimer->start();
    // The first group starts out chosen, as if clicked: otherwise its game and function servers
    // would stay grey after the login while its row and the status report already say what is
    // wrong.
    if (Grid(GridKind::Group)->rowCount() > 0)
        Grid(GridKind::Group)->setCurrentCell(0, 0);
    AddReportLine(QStringLiteral("Notify : ZIR Server Mannagement Tool Initialized..."), REPORT_INFO);
    const CStewardApp::CFiles& files = m_app.GetFiles();
    // Each missing file gives one warning line. The check runs only here, so a file that
    // disappears later is not reported by it.
    for (const std::string& text :
         MissingFileTexts(QFileInfo::exists(QString::fromStdString(files.m_serverGroup)), files.m_serverGroup,
                          QFileInfo::exists(QString::fromStdString(files.m_bind)), files.m_bind))
        AddReportLine(QString::fromStdString(text), REPORT_WARNING);
}

bool CStewardView::event(QEvent* event)
{
    // Ordinary events such as painting and mouse input go on to QWidget. A steward message counts
    // as handled even if the switch has no case for it.
    CStewardMessage* message = AsStewardMessage(event);
    if (!message)
        return QWidget::event(event);
    switch (message->m_id)
    {
    case EStewardMessage::ReportMessage:
    {
        AddReportLine(QString::fromUtf8(message->m_text.c_str()), message->m_kind);
        // The connection file is read again for each report, so a hint names the target as it is
        // configured now. ConnectFailureHint decides from the report's text whether there is a
        // hint at all, and the hint goes in as a second line right below.
        const CStewardConnection target = ReadStewardConnection(m_app.GetFiles().m_connection.c_str());
        if (const auto hint = ConnectFailureHint(message->m_text.c_str(), target.m_castellanIP, target.m_castellanPort,
                                                 m_app.GetFiles().m_connection))
            AddReportLine(QString::fromStdString(*hint), REPORT_WARNING);
        break;
    }
    case EStewardMessage::RefreshConnectingUserList: ScheduleConnectingUsersRefresh(); break;
    case EStewardMessage::RefreshManagerName:
        m_managerEdit->setText(QString::fromStdString(FieldText(m_app.GetConsoleStore().GetManager().szID)));
        break;
    case EStewardMessage::ManagerRightsTransfer:
        if (message->m_record)
            OnManagerRightsRequest(*message->m_record);
        break;
    // Until this message has arrived, SelectCell leaves the host and IP fields alone.
    case EStewardMessage::EnableServerInfo: m_serverInfo = true; break;
    default: break;
    }
    return true;
}

void CStewardView::AddReportLine(const QString& text, int kind)
{
    // Trims from the top, where the oldest lines are, and asks again after each round until the
    // answer is 0. takeItem hands the item over to the caller, so it has to be deleted here.
    while (std::size_t trim = ReportLinesToTrim(static_cast<std::size_t>(m_operationReport->count())))
        for (std::size_t i = 0; i < trim; ++i)
            delete m_operationReport->takeItem(0);
    const std::string line = FormatReportLine(text.toStdString(), std::time(nullptr));
    auto* item = new QListWidgetItem(QString::fromStdString(line));
    item->setForeground(ToQColor(ReportTextColour(kind)));
    item->setBackground(ToQColor(ReportBackground));
    item->setData(Qt::UserRole, kind);
    m_operationReport->addItem(item);
    m_operationReport->scrollToItem(item);
    m_operationReport->clearSelection();
}

void CStewardView::AddStatusLine(std::uint32_t serverID, const QString& text, bool show)
{
    if (m_noStatusReportCheck->isChecked())
        return;
    // Room is made before the new row is added, so the list does not grow beyond
    // StatusReportCapacity. The oldest row is at index 0, and a taken item belongs to the caller.
    while (static_cast<std::size_t>(m_statusReport->topLevelItemCount()) >= StatusReportCapacity)
        delete m_statusReport->takeTopLevelItem(0);
    const std::time_t now = std::time(nullptr);
    auto* item = new QTreeWidgetItem(
        {QString::fromStdString(FormatStatusTime(now)),
         QString::fromStdString(StatusServerText(serverID, m_app.GetServerGroupTable())), text});
    // A long server name widens its column rather than losing the zone at its end.
    const int serverWidth = m_statusReport->fontMetrics().horizontalAdvance(item->text(1)) + 16;
    if (serverWidth > m_statusReport->columnWidth(1))
        m_statusReport->setColumnWidth(1, serverWidth);
    m_statusReport->addTopLevelItem(item);
    // RefreshStatus passes true only for the last line of a batch, so the list scrolls once and
    // not once per line.
    if (!show)
        return;
    // NoUpdate makes the row current without touching the selection, so rows the user has marked
    // for Delete stay marked.
    m_statusReport->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    m_statusReport->scrollToItem(item);
}

std::uint32_t CStewardView::FocusedGroup() const
{
    const QTableWidgetItem* item = Grid(GridKind::Group)->currentItem();
    // Without a current cell the answer is 0, and the callers hand that on to the layout and the
    // refresh plan as the group.
    return item ? item->data(Qt::UserRole).toUInt() : 0;
}

void CStewardView::OnSelectionChanged(GridKind grid)
{
    QTableWidget* table = Grid(grid);
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    // A selection that was merely cleared changes nothing: m_selected and the info box keep the
    // last server. Otherwise the list holds one item, since the grids allow a single selection.
    if (selected.isEmpty())
        return;
    SelectCell(grid, selected.front()->row(), selected.front()->column(), true);
}

void CStewardView::SelectCell(GridKind grid, int row, int column, bool selectionChange)
{
    if (row < 0 || column < 0)
        return;
    // A cell alone does not name a server: the game grid, for one, shows the servers of the
    // focused group, so the same cell means another server when another group has the focus. That
    // is why the group goes in along with row and column.
    m_selected = m_layout->SelectServer(grid, row, column, FocusedGroup(), m_selected);
    m_serverIDEdit->setText(QString::fromLatin1(ServerID::ToText(m_selected).c_str()));
    // The group's name is taken from the first row that the layout gives for it; a group without a
    // row leaves the field empty.
    const std::vector<int> rows = m_layout->GroupRows(ServerID::GetGroup(m_selected));
    m_groupEdit->setText(rows.empty() ? QString()
                                      : Grid(GridKind::Group)->item(rows.front(), 0)->text());
    // Repaints at once, as the grids may now stand for another group's servers. Otherwise their
    // old colours would stay until the next timer tick. It also brings the usage field in line
    // with the new m_selected.
    RefreshStatus();
    std::uint32_t runID = 0;
    // Host and IP are filled in only for a real selection change, and only if the server has a run
    // ID and the store knows its run info. A right-click passes false and leaves both fields as
    // they are.
    if (selectionChange && m_serverInfo && m_app.GetBindTable().GetRunID(m_selected, runID))
    {
        if (const ServerManage::RunInfo* info = m_app.GetConsoleStore().FindRunInfo(runID))
        {
            m_hostEdit->setText(QString::fromStdString(FieldText(info->szServerName)));
            m_ipEdit->setText(QString::fromStdString(DottedIP(info->dwServerIP)));
        }
    }
}

void CStewardView::OnContextMenu(GridKind grid, const QPoint& position)
{
    if (!m_app.IsManager())
    {
        AddReportLine(QStringLiteral("Notify : Context menu disabled because you don't have manager rights."),
                      REPORT_WARNING);
        return;
    }
    QTableWidget* table = Grid(grid);
    if (QTableWidgetItem* item = table->itemAt(position))
    {
        // Making the cell current would emit itemSelectionChanged and run SelectCell through
        // OnSelectionChanged, and then the call below would run it again. The blocker lasts to the
        // end of this block only.
        QSignalBlocker quiet(table);
        table->setCurrentItem(item);
    }
    // A right-click beside the cells falls back to the cell that was current already; if there is
    // none, no menu opens.
    const QTableWidgetItem* focused = table->currentItem();
    if (!focused)
        return;
    SelectCell(grid, focused->row(), focused->column(), false);
    // popup returns at once. The chosen action fires later, and RunMenuCommand then works on the
    // m_selected that was set just above.
    ContextMenu(grid)->popup(table->viewport()->mapToGlobal(position));
}

void CStewardView::RunMenuCommand(int menuCommand)
{
    const auto command = FindServerCommand(menuCommand);
    if (!command)
        return;
    switch (command->action)
    {
    case CommandAction::Start:
    case CommandAction::Shutdown:
    // The three process actions share one method, which looks the number up again to choose the
    // question and the packet.
    case CommandAction::Terminate: SendProcessCommand(menuCommand); break;
    case CommandAction::Text: SendTextCommand(command->text); break;
    // The view opens no dialog itself: it passes the mode and the server on by signal and leaves
    // the rest to the receiver.
    case CommandAction::Notify: emit NotifyRequested(command->notifyMode, m_selected); break;
    case CommandAction::Disabled: break;
    }
}

void CStewardView::SendProcessCommand(int menuCommand)
{
    // Needs a number that FindServerCommand knows, because the result is used directly;
    // RunMenuCommand has already established that.
    const CommandAction action = FindServerCommand(menuCommand)->action;
    std::uint32_t runID = 0;
    bool bound = m_app.GetBindTable().GetRunID(m_selected, runID);
    if (action == CommandAction::Terminate)
    {
        // The question names the server, so that a slip of the mouse is caught before the kill.
        const QString target =
            QString::fromStdString(ServerIdentityText(m_selected, bound ? &runID : nullptr, m_app.GetServerGroupTable()));
        if (!StewardBox::AskDestructive(this, QString::fromLatin1(StewardBox::TerminateQuestion), target))
        {
            AddReportLine(QStringLiteral("Notify : Process terminating canceled."), REPORT_WARNING);
            return;
        }
        // Events go on being handled while the question is open, so the bind table may have
        // changed by the time it is answered. The run ID is looked up again, and the session is
        // fetched only after this point.
        bound = m_app.GetBindTable().GetRunID(m_selected, runID);
    }
    ClientNet::CSession* session = m_app.GetCurrentSession();
    // A server needs both a run ID and a session to get a command. CommandFailureText is given
    // bound, so the line can tell a missing run ID from a missing session.
    if (!bound || !session)
    {
        AddReportLine(QString::fromStdString(
                          CommandFailureText(action, bound, m_selected, m_app.GetServerGroupTable())),
                      REPORT_COMMAND_ERROR);
        return;
    }
    // Only Start, Shutdown and Terminate lead to this method, so whatever is neither of the first
    // two is Terminate.
    const std::uint8_t packet = action == CommandAction::Start      ? ServerManage::CMD_RUN_PROCESS
                                : action == CommandAction::Shutdown ? ServerManage::CMD_QUIT_PROCESS
                                                                    : ServerManage::CMD_KILL_PROCESS;
    // If the command was not sent, the method ends here, so the log entry below stands only for a
    // terminate that went out.
    if (!m_app.SendServerCommand(packet, runID, ServerIdentityText(m_selected, &runID, m_app.GetServerGroupTable())))
        return;
    if (action == CommandAction::Terminate)
        ZIR_LOG_AS(DefaultLog, LOG_SER, "CStewardView::OnProcessEnd", "Send process terminate - SID: %u", m_selected);
}

void CStewardView::SendTextCommand(const char* text)
{
    const std::size_t length = std::strlen(text);
    // Texts of 1 to 258 bytes are sent, not counting the terminator. An empty text or one of 259
    // bytes is dropped without a report line.
    if (length < 1 || length > 258)
        return;
    std::uint32_t runID = 0;
    if (!m_app.GetBindTable().GetRunID(m_selected, runID))
    {
        AddReportLine(QStringLiteral("Err : Invalid servertype or RunID getting failed"), REPORT_COMMAND_ERROR);
        return;
    }
    // The session is only tested here, so that its absence gets an error line of its own; the
    // command itself goes out through the app.
    ClientNet::CSession* session = m_app.GetCurrentSession();
    if (!session)
    {
        AddReportLine(QStringLiteral("Err : Server command failed - NULL Session"), REPORT_COMMAND_ERROR);
        return;
    }
    (void)m_app.SendServerCommand(ServerManage::CMD_SERVER_COMMAND, runID,
                                  ServerIdentityText(m_selected, &runID, m_app.GetServerGroupTable()), text);
}

void CStewardView::RefreshStatus()
{
    const QColor none = ToQColor(ColourOf(StatusColour::NoStatus));
    // Every cell is first set back to "no status" and loses its tooltip. The plan paints only the
    // cells it names, so a server that has dropped out of it would otherwise keep its old colour.
    for (QTableWidget* grid : m_grids)
        for (int r = 0; r < grid->rowCount(); ++r)
            for (int c = 0; c < grid->columnCount(); ++c)
            {
                grid->item(r, c)->setBackground(none);
                grid->item(r, c)->setToolTip(QString());
            }
    RefreshSelectedUsage();
    // Without a connection, or before its login succeeded, there is no farm state to show: every
    // cell says "no status known", and nothing alerts.
    if (!m_app.IsLoggedIn())
    {
        // What was remembered under the old login must not filter the lines that come after the
        // next one.
        m_lineMemory.Clear();
        return;
    }

    std::vector<ServerManage::ProcessStatus> statuses;
    for (const auto& [serverID, status] : m_app.GetConsoleStore().GetProcessStatuses())
        statuses.push_back(status);
    // The plan is worked out from the collected statuses without touching a widget; it holds the
    // cells to paint, the report lines and the groups to sound the caution for. The rest of this
    // method only carries it out.
    const RefreshPlan plan = PlanStatusRefresh(statuses, m_app.GetBindTable(), *m_layout, FocusedGroup());
    for (const CellPaint& paint : plan.paints)
        if (QTableWidgetItem* item = Grid(paint.cell.grid)->item(paint.cell.row, paint.cell.column))
        {
            item->setBackground(ToQColor(ColourOf(paint.colour)));
            if (!paint.tooltip.empty())
                item->setToolTip(QString::fromStdString(paint.tooltip));
        }
    // Filter works in place and the plan is const, so it gets a copy. It has to run before the
    // limit below is worked out, or lines it drops would count against the capacity.
    std::vector<StatusReportLine> lines = plan.lines;
    m_lineMemory.Filter(lines);
    // Only the last StatusReportCapacity lines of a refresh can stay in the list: the earlier ones
    // would be added and dropped again before anything is drawn (on a large farm that goes down
    // that is thousands of lines every refresh, which held the window for seconds).
    const std::size_t first = lines.size() > StatusReportCapacity ? lines.size() - StatusReportCapacity : 0;
    for (std::size_t i = first; i < lines.size(); ++i)
        AddStatusLine(lines[i].serverID, QString::fromStdString(lines[i].text), i + 1 == lines.size());
    // Play is called once per alerted group, so three alerted groups mean three calls. SelectCell
    // refreshes too, so choosing a cell while a group is alerted also sounds the caution.
    if (!m_noCautionCheck->isChecked())
        for (std::size_t i = 0; i < plan.alertedGroups.size(); ++i)
            m_sound.Play();
}

// Shows the agent's figures for m_selected. The field is emptied when nobody is logged in, when
// the server has no status, or when its running flag is off, so that figures of a process that has
// ended do not pass for current ones.
void CStewardView::RefreshSelectedUsage()
{
    const ServerManage::ProcessStatus* status =
        m_app.IsLoggedIn() ? m_app.GetConsoleStore().FindProcessStatus(m_selected) : nullptr;
    std::string text;
    if (status != nullptr && (status->dwProcessFlags & ServerManage::ProcessStatus::RunningFlag))
        text = ServerManage::AgentFiguresText(ServerManage::DecodeAgentStatusRest(*status));
    m_usageEdit->setText(QString::fromStdString(text));
    m_usageEdit->setCursorPosition(0);   // the start of the text when it is wider than the field
}

// The work of one timer tick. SelectCell calls RefreshStatus alone, so clicking through the grids
// adds no samples to the history.
void CStewardView::Refresh()
{
    RefreshStatus();
    RefreshUserCounts();
    AddHistorySample();
}

void CStewardView::RefreshUserCounts()
{
    CUserStatistics& statistics = m_app.GetUserStatistics();
    if (!m_app.IsLoggedIn())
    {
        // Counts of a connection that is gone (or not logged in yet) would read as current.
        m_userCountList->clear();
        m_groupUsersEdit->clear();
        m_totalUsersEdit->clear();
        return;
    }
    std::vector<std::uint32_t> runIDs;
    for (const auto& [runID, info] : m_app.GetConsoleStore().GetRunInfos())
        runIDs.push_back(runID);
    // The group is that of the selected server. SelectCell does not call this method, so after a
    // change of group the counts follow with the next tick.
    const std::uint8_t group = ServerID::GetGroup(m_selected);
    const auto rows = BuildUserCountRows(
        runIDs, m_app.GetBindTable(), [&statistics](std::uint32_t id) { return statistics.GetUserCount(id); }, group,
        m_app.GetServerGroupTable());
    m_userCountList->clear();
    for (const UserCountRow& row : rows)
    {
        auto* item = new QTreeWidgetItem({QString::number(row.zone), QString::fromStdString(row.zoneName)});
        // An empty channel entry leaves its cell blank, whereas a count of 0 is written as 0.
        for (int c = 0; c < UserCountChannels; ++c)
            if (row.channels[static_cast<std::size_t>(c)])
                item->setText(c + 2, QString::number(*row.channels[static_cast<std::size_t>(c)]));
        m_userCountList->addTopLevelItem(item);
    }
    m_groupUsersEdit->setText(QString::number(statistics.GetGroupUsers(group)));
    m_totalUsersEdit->setText(QString::number(statistics.GetTotalUsers()));
}

void CStewardView::AddHistorySample()
{
    if (!m_app.IsLoggedIn())
        return; // a gap in the chart, not the last counts repeated
    CUserStatistics& statistics = m_app.GetUserStatistics();
    UserCountSample sample;
    sample.when = m_sampleClock();
    sample.total = statistics.GetTotalUsers();
    // Groups are keyed by one byte in the sample. A table key of 256 would turn into 0 when cast
    // and be stored under group 0, so keys above 0xFF are left out.
    for (const auto& [key, name] : m_app.GetServerGroupTable().GetTable(CServerGroupTable::SERVER_GROUP_TABLE))
        if (key <= 0xFF)
            sample.groups[static_cast<std::uint8_t>(key)] = statistics.GetGroupUsers(static_cast<std::uint8_t>(key));
    m_history.Add(std::move(sample));
    // Emitted after the sample has been added, so a receiver that reads the history at once finds
    // it there.
    emit HistoryChanged();
}

void CStewardView::ShowUserCounts(bool show)
{
    // One of the two buttons is enabled at a time, the one that leads to the other state.
    m_userCountBox->setVisible(show);
    m_showUsersButton->setEnabled(!show);
    m_hideUsersButton->setEnabled(show);
}

void CStewardView::ScheduleConnectingUsersRefresh()
{
    // Gathers a burst of messages into one rebuild: the first sets the flag and starts a zero
    // timer, and the others return here until it fires. Ten messages handled in a row cost one
    // rebuild of the list.
    if (m_connectingUsersDue)
        return;
    m_connectingUsersDue = true;
    // The flag is cleared before the rebuild, so a message that comes in afterwards schedules a
    // new one. Because this is the context object, Qt drops the call if the view is destroyed
    // first.
    QTimer::singleShot(0, this, [this] {
        m_connectingUsersDue = false;
        RefreshConnectingUsers();
    });
}

void CStewardView::RefreshConnectingUsers()
{
    m_myIDEdit->setText(QString::fromLatin1(m_app.GetMyID()));
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(m_app.GetLoginList().size()));
    for (const ServerManage::UserInfo& user : m_app.GetLoginList())
    {
        const std::string line = DottedIP(user.dwIP) + " : " + FieldText(user.szID) + " (" + FieldText(user.szFullName) + ")";
        items.append(new QTreeWidgetItem({QString::fromStdString(line)}));
    }
    // The items were all built beforehand and go in with a single call while updates are off, so
    // the list is redrawn once. clear deletes the old items, and the tree takes ownership of the
    // new ones.
    m_connectingUsers->setUpdatesEnabled(false);
    m_connectingUsers->clear();
    m_connectingUsers->addTopLevelItems(items);
    m_connectingUsers->setUpdatesEnabled(true);
}

void CStewardView::OnManagerRightsRequest(const ServerManage::UserInfo& asker)
{
    char text[256];
    // snprintf cuts a question that is too long to 255 bytes plus the terminator. The strings
    // behind the c_str pointers are temporaries that live until the end of this statement, so they
    // last for the call.
    std::snprintf(text, sizeof(text), CStewardApp::GiveRightsQuestionFormat, FieldText(asker.szID).c_str(),
                  FieldText(asker.szFullName).c_str(), DottedIP(asker.dwIP).c_str());
    // The answer is sent for a no as well as for a yes.
    const bool grant = StewardBox::Ask(this, QString::fromUtf8(text));
    (void)m_app.AnswerManagerRightsRequest(asker, grant);
}

void CStewardView::OnAllServerNotify()
{
    // This button does not pass through OnContextMenu, so it needs its own test for manager
    // rights.
    if (!m_app.IsManager())
    {
        AddReportLine(QStringLiteral("Notify : You don't have manager rights"), REPORT_WARNING);
        return;
    }
    // Mode 0 means every game server, so the selected server passed along does not narrow the
    // targets.
    emit NotifyRequested(0, m_selected);
}

void CStewardView::OnPromoteMe()
{
    // Someone who is already manager has nothing to request. Otherwise only the request goes out
    // here; the manager field changes later, when a RefreshManagerName message arrives.
    if (m_app.IsManager())
        return;
    if (StewardBox::Ask(this, QString::fromLatin1(CStewardApp::RequestRightsQuestion)))
        (void)m_app.RequestManagerRights();
}
