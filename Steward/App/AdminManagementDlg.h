#pragma once
// "Admin Management": the operator accounts castellan holds, fetched afresh on opening, with
// registration, editing and deletion. Requests go to castellan; the list changes only when
// castellan confirms (REFRESH ADMIN LIST). Registered with the core as the account dialog while
// it exists. UI thread only.

#include <QDialog>

#include <cstdint>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CStewardApp;
class QTreeWidget;

class CAdminManagementDlg : public QDialog
{
    Q_OBJECT

public:
    // app must outlive the dialog.
    explicit CAdminManagementDlg(CStewardApp& app, QWidget* parent = nullptr);
    ~CAdminManagementDlg() override;

    QTreeWidget* List() const { return m_list; }

protected:
    bool event(QEvent* event) override;

private:
    void RefreshList();
    void OnRegister();
    void OnEdit();
    void OnDelete();
    // Sends one account request, or reports why it could not go.
    void SendRequest(std::uint8_t command, const ServerManage::UserInfo& record, const char* notConnected,
                     const char* sendFailed);

    CStewardApp& m_app;
    QTreeWidget* m_list = nullptr;
};
