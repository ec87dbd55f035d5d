#pragma once
// The account editor: a new account (mode 0, "Admin Registaration") or an existing one (mode 1,
// "Admin Edit"). The password field always starts empty. OK hands back the record built from the
// fields; the caller sends it. UI thread only.

#include <QDialog>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class QComboBox;
class QLabel;
class QLineEdit;

class CAdminRegEditDlg : public QDialog
{
    Q_OBJECT

public:
    enum Mode
    {
        NewAccount = 0,
        EditAccount = 1,
    };

    CAdminRegEditDlg(Mode mode, const QString& id, const QString& name, std::uint32_t ipNetworkOrder,
                     std::uint16_t level, QWidget* parent = nullptr);

    // The record of the fields (ID and password at most 15 characters, name 31).
    ServerManage::UserInfo Record() const;

private:
    // OK: accepts only a complete form; otherwise says what is missing and keeps the dialog.
    void CheckAndAccept();
    void Refuse(QLineEdit* field, const QString& why);

    Mode m_mode;
    QLabel* m_problem = nullptr;
    QLineEdit* m_title = nullptr;
    QLineEdit* m_id = nullptr;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_ip = nullptr;
    QComboBox* m_level = nullptr;
    QLineEdit* m_password = nullptr;
};
