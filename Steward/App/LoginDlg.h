#pragma once
// "Admin Login": the operator's ID and password; the caller sends them. Every opening puts the
// cursor in the ID with its text selected, so that "ID, Tab, password, Return" works as in any
// login form. After a refusal the dialog says why and puts the cursor in the field that is most
// likely wrong. While there is no connection the dialog says so, and OK asks for a new one
// (ReconnectRequested) instead of closing; the caller accepts the dialog once it is connected.
// UI thread only.

#include <QDialog>

class QLabel;
class QLineEdit;

class CLoginDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CLoginDlg(QWidget* parent = nullptr);

    // Fills the ID (the one of the last attempt) and selects it.
    void SetID(const QString& id);
    // The last attempt was refused: text says why and what to do. The cursor goes to the
    // password (passwordWrong) or back to the ID, selected; the ID stays as typed.
    void ShowRefusal(const QString& text, bool passwordWrong);
    // The connection is gone (text says so); OK now asks for a new one.
    void ShowConnectionLost(const QString& text);
    // A new connection is under way (text says where); OK waits for it.
    void ShowConnecting(const QString& text);
    enum class EState
    {
        Ready,       // OK closes the dialog
        Lost,        // no connection: OK asks for one
        Connecting,  // OK does nothing until the caller accepts
    };
    EState State() const { return m_state; }

    QString ID() const;
    QString Password() const;
    // The line above the fields ("" when there is nothing to say).
    QString Message() const;

signals:
    // OK while there is no connection: the caller connects, then accepts the dialog.
    void ReconnectRequested();

private:
    void CreateFields();
    void OnOk();
    void FocusID();

    QLabel* m_message = nullptr;
    QLineEdit* m_id = nullptr;
    QLineEdit* m_password = nullptr;
    EState m_state = EState::Ready;
};
