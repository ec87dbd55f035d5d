#include "Steward/App/AdminRegEditDlg.h"

#include "Steward/ViewLogic/AccountForms.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

CAdminRegEditDlg::CAdminRegEditDlg(Mode mode, const QString& id, const QString& name, std::uint32_t ipNetworkOrder,
                                   std::uint16_t level, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AdminRegEditDlg106"));
    setWindowTitle(mode == NewAccount ? QStringLiteral("Admin Registaration") : QStringLiteral("Admin Edit"));
    auto* form = new QFormLayout(this);
    m_title = new QLineEdit(mode == NewAccount ? QStringLiteral("New Admin Info") : QStringLiteral("Edit Admin Info"), this);
    m_title->setObjectName(QStringLiteral("Title1053"));
    m_title->setReadOnly(true);
    form->addRow(m_title);

    m_id = new QLineEdit(id, this);
    m_id->setObjectName(QStringLiteral("ID1060"));
    m_name = new QLineEdit(name, this);
    m_name->setObjectName(QStringLiteral("Name1027"));
    m_ip = new QLineEdit(QString::fromStdString(StewardView::DottedIP(ipNetworkOrder)), this);
    m_ip->setObjectName(QStringLiteral("IP1051"));
    static const QRegularExpression dotted(
        QStringLiteral("^((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)$"));
    m_ip->setValidator(new QRegularExpressionValidator(dotted, m_ip));
    m_level = new QComboBox(this);
    m_level->setObjectName(QStringLiteral("Level1052"));
    m_level->addItems({QStringLiteral("MASTER"), QStringLiteral("GENERAL"), QStringLiteral("MONITORING")});
    m_level->setCurrentIndex(level <= ServerManage::MONITORING ? int(level) : int(ServerManage::MONITORING));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("Password1029"));
    m_password->setEchoMode(QLineEdit::Password);

    form->addRow(QStringLiteral("ID:"), m_id);
    form->addRow(QStringLiteral("NAME:"), m_name);
    form->addRow(QStringLiteral("IP:"), m_ip);
    form->addRow(QStringLiteral("ADMIN LV:"), m_level);
    form->addRow(QStringLiteral("PASSWORD:"), m_password);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &CAdminRegEditDlg::CheckAndAccept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CAdminRegEditDlg::CheckAndAccept()
{
    // An incomplete address keeps the dialog open rather than sending 0.0.0.0 by surprise.
    if (!m_ip->hasAcceptableInput())
    {
        m_ip->setFocus();
        m_ip->selectAll();
        return;
    }
    accept();
}

ServerManage::UserInfo CAdminRegEditDlg::Record() const
{
    std::uint32_t ip = 0;
    (void)StewardView::ParseDottedIP(m_ip->text().toStdString(), ip);
    return StewardView::AccountRecord(m_id->text().toStdString(), m_password->text().toStdString(),
                                      m_name->text().toStdString(), ip,
                                      static_cast<std::uint16_t>(m_level->currentIndex()));
}
