#include "Steward/App/LoginDlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("LoginDlg107"));
    setWindowTitle(QStringLiteral("Admin Login"));
    auto* form = new QFormLayout(this);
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
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("CANCEL"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CLoginDlg::SetID(const QString& id)
{
    m_id->setText(id);
    if (!id.isEmpty())
        m_password->setFocus();
}

QString CLoginDlg::ID() const
{
    return m_id->text();
}

QString CLoginDlg::Password() const
{
    return m_password->text();
}
