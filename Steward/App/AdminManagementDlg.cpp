/*
 * Manages operator accounts over the network: each edit is a request to the server, and nothing is
 * changed locally when it is sent. The window asks for the account list when it opens, and draws
 * the application's copy of it when a RefreshAdminList message arrives. Registering and editing
 * collect a record in a modal editor; deleting builds one from the row's ID. All three go through
 * SendRequest, which reports a missing connection or a failed send.
 */
#include "Steward/App/AdminManagementDlg.h"

#include "Steward/App/AdminRegEditDlg.h"
#include "Steward/App/StewardEvents.h"

#include "Steward/Core/ConsolePacketSend.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/AccountForms.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace StewardView;

CAdminManagementDlg::CAdminManagementDlg(CStewardApp& app, QWidget* parent) : QDialog(parent), m_app(app)
{
    setObjectName(QStringLiteral("AdminManagementDlg105"));
    setWindowTitle(QStringLiteral("Admin Management"));
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox(QStringLiteral("Admin Infomation"), this);
    auto* boxLayout = new QVBoxLayout(box);
    m_list = new QTreeWidget(box);
    m_list->setObjectName(QStringLiteral("AdminList1050"));
    m_list->setRootIsDecorated(false);
    // Several rows may be selected; OnEdit then opens one editor after another and OnDelete sends
    // one request per row.
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setHeaderLabels({"ID", "Name", "IP", "Admin LV"});
    const int widths[] = {100, 80, 110, 100};
    for (int i = 0; i < 4; ++i)
        m_list->setColumnWidth(i, widths[i]);
    m_list->setStyleSheet(QStringLiteral("QTreeWidget { background: rgb(255,255,210); }"
                                         "QTreeWidget::item { border-bottom: 1px solid rgb(200,200,170);"
                                         " border-right: 1px solid rgb(200,200,170); }"));
    boxLayout->addWidget(m_list);
    layout->addWidget(box);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Admin Registration"), this);
    add->setObjectName(QStringLiteral("AdminRegistration1054"));
    auto* edit = new QPushButton(QStringLiteral("Edit Admin Info"), this);
    edit->setObjectName(QStringLiteral("EditAdminInfo1027"));
    auto* remove = new QPushButton(QStringLiteral("Delete Admin"), this);
    remove->setObjectName(QStringLiteral("DeleteAdmin1026"));
    for (QPushButton* b : {add, edit, remove})
    {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    resize(460, 360);

    connect(add, &QPushButton::clicked, this, &CAdminManagementDlg::OnRegister);
    connect(edit, &QPushButton::clicked, this, &CAdminManagementDlg::OnEdit);
    // A double click runs the same handler as the button, which works from the selection and not
    // from the clicked item.
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, &CAdminManagementDlg::OnEdit);
    connect(remove, &QPushButton::clicked, this, &CAdminManagementDlg::OnDelete);

    // The window is registered before the list is requested, so it is already known when the
    // answer comes in.
    m_app.RegisterWindow(STEWARD_ACCOUNT_DIALOG, AsStewardWindow(this));
    if (ClientNet::CSession* session = m_app.GetCurrentSession())
    {
        // Accounts from an earlier fetch are dropped before new ones are asked for. Without a
        // session nothing is cleared or sent, and the tree stays empty until a refresh message
        // arrives.
        m_app.ClearAccountList();
        (void)ServerManage::SendUserPacket(*session, nullptr, 0, ServerManage::CMD_USER_LIST, 0);
    }
}

CAdminManagementDlg::~CAdminManagementDlg()
{
    // The application must not keep a window that is being destroyed as a target for messages.
    m_app.UnregisterWindow(STEWARD_ACCOUNT_DIALOG);
}

bool CAdminManagementDlg::event(QEvent* event)
{
    CStewardMessage* message = AsStewardMessage(event);
    // A null result means an ordinary Qt event, which the dialog has to handle itself, or
    // painting, keys and closing would stop working.
    if (!message)
        return QDialog::event(event);
    if (message->m_id == EStewardMessage::RefreshAdminList)
        RefreshList();
    // Application messages end here, including those with another id that this window does nothing
    // with.
    return true;
}

void CAdminManagementDlg::RefreshList()
{
    // Clearing deletes the row items, so no QTreeWidgetItem pointer may be kept across a point
    // where events are processed. The selection goes with them.
    m_list->clear();
    for (const ServerManage::UserInfo& account : m_app.GetAccountList())
        m_list->addTopLevelItem(new QTreeWidgetItem(
            {QString::fromStdString(FieldText(account.szID)), QString::fromStdString(FieldText(account.szFullName)),
             QString::fromStdString(DottedIP(account.dwIP)), QString::fromLatin1(LevelText(account.usAdminLevel))}));
}

void CAdminManagementDlg::OnRegister()
{
    // A new account starts with blank ID and name, address 0 and level MASTER. Cancelling sends
    // nothing.
    CAdminRegEditDlg editor(CAdminRegEditDlg::NewAccount, QString(), QString(), 0, ServerManage::MASTER, this);
    if (editor.exec() != QDialog::Accepted)
        return;
    SendRequest(ServerManage::CMD_ADD_USER, editor.Record(), "Not connected. Cannot register user",
                "Send register user failed. Cannot register user");
}

void CAdminManagementDlg::SendRequest(std::uint8_t command, const ServerManage::UserInfo& record,
                                      const char* notConnected, const char* sendFailed)
{
    // The session is fetched for each request and not kept, because it may have ended while a
    // modal editor was open. The texts are passed as arguments to "%s", so a percent sign in them
    // would not be read as a format.
    ClientNet::CSession* session = m_app.GetCurrentSession();
    if (!session)
        m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_INFO, "%s", notConnected);
    else if (!ServerManage::SendUserPacket(*session, &record, 1, command, 0))
        m_app.ReportMessage(CStewardApp::ReportBufferSize, REPORT_INFO, "%s", sendFailed);
}

namespace
{
// The selected rows, top to bottom.
QList<QTreeWidgetItem*> SelectedRows(QTreeWidget* list)
{
    // Walking the list gives the order seen on screen, which Qt does not promise for
    // `selectedItems()`. Top-level items are enough, as RefreshList adds no children.
    QList<QTreeWidgetItem*> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->isSelected())
            rows << list->topLevelItem(i);
    return rows;
}

std::string RowID(const QTreeWidgetItem* row)
{
    // Cuts the ID to what fits a record's ID field with its terminating zero, counted in UTF-8
    // bytes.
    return row->text(0).toStdString().substr(0, ServerManage::UserInfo::IDSize - 1);
}
} // namespace

void CAdminManagementDlg::OnEdit()
{
    // The rows are read first: a confirmation arriving while an editor is open redraws the list.
    struct Pending
    {
        std::string id;
        QString name;
    };
    std::vector<Pending> pending;
    for (QTreeWidgetItem* row : SelectedRows(m_list))
        pending.push_back({RowID(row), row->text(1)});
    // Cancelling one editor skips that account and goes on with the next; it does not end the
    // series.
    for (const Pending& row : pending)
    {
        // The account is looked up anew for each turn, since the list may have been replaced while
        // the previous editor was open. With A, B and C selected, if B vanishes while A is being
        // edited, B is skipped and C still opens.
        const ServerManage::UserInfo* account = nullptr;
        for (const ServerManage::UserInfo& a : m_app.GetAccountList())
            if (FieldText(a.szID) == row.id)
            {
                account = &a;
                break;
            }
        if (!account)
            continue;
        // Address and level come from the current account, the name from the row as it was read.
        // After exec the `account` pointer is not used again, because the list it points into may
        // have changed by then.
        CAdminRegEditDlg editor(CAdminRegEditDlg::EditAccount, QString::fromStdString(row.id), row.name, account->dwIP,
                                account->usAdminLevel, this);
        if (editor.exec() == QDialog::Accepted)
            SendRequest(ServerManage::CMD_MOD_USER, editor.Record(), "Not connected. Cannot modify user",
                        "Send modify user failed. Cannot modify user");
    }
}

void CAdminManagementDlg::OnDelete()
{
    // The requests go out without a confirmation prompt. The rows stay in place until a refresh
    // message redraws the list, and a failed send is reported for its own row while the others are
    // still tried.
    for (QTreeWidgetItem* row : SelectedRows(m_list))
        SendRequest(ServerManage::CMD_DEL_USER, DeleteRecord(RowID(row)), "Not connected. Cannot delete user",
                    "Send user delete failed. Cannot delete user");
}
