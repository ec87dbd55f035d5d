/*
 * Turns one OK button into three behaviours through m_state, which OnOk reads. ShowConnectionLost
 * and ShowConnecting change the state together with the message; ShowRefusal changes the message
 * and the cursor but not the state. No method here goes back to Ready, so once a connection was
 * lost the dialog ends by the caller's accept or by a cancel, not by OK itself.
 */
#include "Steward/App/LoginDlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("LoginDlg107"));
    setWindowTitle(QStringLiteral("Admin Login"));
    CreateFields();
    FocusID();
}

void CLoginDlg::CreateFields()
{
    auto* form = new QFormLayout(this);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("LoginMessage"));
    m_message->setWordWrap(true);
    m_message->setMinimumWidth(320);
    m_message->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_message->hide();
    form->addRow(m_message);
    m_id = new QLineEdit(this);
    m_id->setObjectName(QStringLiteral("LoginID1057"));
    m_id->setMaxLength(16);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("LoginPassword1058"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMaxLength(16);
    form->addRow(QStringLiteral("ID:"), m_id);
    form->addRow(QStringLiteral("PASSWORD:"), m_password);
    auto* buttons = new QDialogButtonBox(this);
    // The default button is what Return in either field presses.
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("CANCEL"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &CLoginDlg::OnOk);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CLoginDlg::SetID(const QString& id)
{
    m_id->setText(id);
    FocusID();
}

void CLoginDlg::ShowRefusal(const QString& text, bool passwordWrong)
{
    m_message->setText(text);
    m_message->show();
    if (passwordWrong)
        m_password->setFocus();
    else
        FocusID();
}

void CLoginDlg::ShowConnectionLost(const QString& text)
{
    m_state = EState::Lost;
    m_message->setText(text);
    m_message->show();
}

void CLoginDlg::ShowConnecting(const QString& text)
{
    m_state = EState::Connecting;
    m_message->setText(text);
    m_message->show();
}

QString CLoginDlg::ID() const
{
    return m_id->text();
}

QString CLoginDlg::Password() const
{
    return m_password->text();
}

QString CLoginDlg::Message() const
{
    // isHidden tells whether the label itself was hidden. isVisible would also be false while the
    // dialog is not on screen, and a message set before exec would then read as empty.
    return m_message->isHidden() ? QString() : m_message->text();
}

void CLoginDlg::OnOk()
{
    switch (m_state)
    {
    case EState::Ready: accept(); break;
    case EState::Lost: emit ReconnectRequested(); break;
    // A second OK during a connect is dropped, so it cannot start another one.
    case EState::Connecting: break;
    }
}

void CLoginDlg::FocusID()
{
    // With the old ID selected, the first key typed replaces it.
    m_id->selectAll();
    m_id->setFocus();
}
