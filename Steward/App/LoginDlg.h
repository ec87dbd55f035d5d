#pragma once
// "Admin Login": the operator's ID and password. The caller sends them. UI thread only.

#include <QDialog>

class QLineEdit;

class CLoginDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CLoginDlg(QWidget* parent = nullptr);

    // Fills the ID (the one of the last attempt, after a refusal) and puts the cursor on the
    // password.
    void SetID(const QString& id);
    QString ID() const;
    QString Password() const;

private:
    QLineEdit* m_id = nullptr;
    QLineEdit* m_password = nullptr;
};
