#pragma once
// "Admin Management": every operator account of the database, sorted by ID, with buttons to
// register a new account, edit the selected one and delete it; and CUserRegEditDlg, the form
// of one account (new or edit mode). Passwords are typed in a password box, stored hashed by
// the account store, and never shown. User-interface thread only.

#include <QDialog>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CRegistrarEditor;
class QComboBox;
class QLineEdit;
class QTableWidget;

class CUserManagementDlg : public QDialog
{
    Q_OBJECT
public:
    explicit CUserManagementDlg(CRegistrarEditor& editor, QWidget* parent = nullptr);

    void Register();  // opens the form in new mode, modal
    void Edit();      // opens the form for the selected account, modal
    void Delete();    // deletes the selected account at once

    QTableWidget* List() const { return m_list; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FillList();

    CRegistrarEditor& m_editor;
    QTableWidget* m_list;
};

class CUserRegEditDlg : public QDialog
{
    Q_OBJECT
public:
    // New mode (no account) or edit mode (the account as read, password field empty).
    CUserRegEditDlg(CRegistrarEditor& editor, const ServerManage::UserInfo* account, QWidget* parent = nullptr);

    // "OK": adds or changes the account (a message on failure), then closes in every case.
    void Save();

    bool IsEditMode() const { return m_editMode; }
    QLineEdit* FrameText() const { return m_frame; }
    QLineEdit* IDEdit() const { return m_id; }
    QLineEdit* NameEdit() const { return m_name; }
    QLineEdit* IPEdit() const { return m_ip; }
    QComboBox* LevelCombo() const { return m_level; }
    QLineEdit* PasswordEdit() const { return m_password; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CRegistrarEditor& m_editor;
    bool m_editMode;
    QLineEdit* m_frame;
    QLineEdit* m_id;
    QLineEdit* m_name;
    QLineEdit* m_ip;
    QComboBox* m_level;
    QLineEdit* m_password;
};
