/*
 * Builds the form for adding or editing an operator account and turns its fields into one account
 * record. The constructor fills the fields from the caller's values. OK runs CheckAndAccept, which
 * either closes the dialog as accepted or shows the problem in a red label and leaves it open.
 * Record reads the widgets directly, so its result has passed those checks only once the dialog
 * was accepted.
 */
#include "Steward/App/AdminRegEditDlg.h"

#include "Steward/ViewLogic/AccountForms.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

CAdminRegEditDlg::CAdminRegEditDlg(Mode mode, const QString& id, const QString& name, std::uint32_t ipNetworkOrder,
                                   std::uint16_t level, QWidget* parent)
    : QDialog(parent), m_mode(mode)
{
    setObjectName(QStringLiteral("AdminRegEditDlg106"));
    setWindowTitle(mode == NewAccount ? QStringLiteral("Admin Registaration") : QStringLiteral("Admin Edit"));
    auto* form = new QFormLayout(this);
    m_title = new QLineEdit(mode == NewAccount ? QStringLiteral("New Admin Info") : QStringLiteral("Edit Admin Info"), this);
    m_title->setObjectName(QStringLiteral("Title1053"));
    m_title->setReadOnly(true);
    m_title->setFocusPolicy(Qt::NoFocus); // typing starts in the ID
    form->addRow(m_title);

    m_id = new QLineEdit(id, this);
    m_id->setObjectName(QStringLiteral("ID1060"));
    m_name = new QLineEdit(name, this);
    m_name->setObjectName(QStringLiteral("Name1027"));
    m_ip = new QLineEdit(QString::fromStdString(StewardView::DottedIP(ipNetworkOrder)), this);
    m_ip->setObjectName(QStringLiteral("IP1051"));
    // Each part must be 0 to 255: 192 matches 1?\d?\d, 249 matches 2[0-4]\d, and 256 matches none
    // of the three. The validator still lets half-typed text such as "10.0." stand in the field,
    // hence the second check on OK.
    static const QRegularExpression dotted(
        QStringLiteral("^((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)$"));
    m_ip->setValidator(new QRegularExpressionValidator(dotted, m_ip));
    m_level = new QComboBox(this);
    m_level->setObjectName(QStringLiteral("Level1052"));
    // The position in this list is the level's number: the index is set from level and cast back
    // in Record, so reordering the items would change the level that is saved.
    m_level->addItems({QStringLiteral("MASTER"), QStringLiteral("GENERAL"), QStringLiteral("MONITORING")});
    // A level outside the three is shown as none, so that OK cannot save a guess.
    m_level->setCurrentIndex(level <= ServerManage::MONITORING ? int(level) : -1);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("Password1029"));
    m_password->setEchoMode(QLineEdit::Password);

    form->addRow(QStringLiteral("ID:"), m_id);
    form->addRow(QStringLiteral("NAME:"), m_name);
    form->addRow(QStringLiteral("IP:"), m_ip);
    form->addRow(QStringLiteral("ADMIN LV:"), m_level);
    form->addRow(QStringLiteral("PASSWORD:"), m_password);
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("Problem"));
    m_problem->setStyleSheet(QStringLiteral("QLabel { color: rgb(200, 0, 0); }"));
    m_problem->hide();
    form->addRow(m_problem);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    // OK goes to CheckAndAccept and not straight to accept, so a refused form stays open with its
    // entries.
    connect(buttons, &QDialogButtonBox::accepted, this, &CAdminRegEditDlg::CheckAndAccept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CAdminRegEditDlg::CheckAndAccept()
{
    // An incomplete address would go out as 0.0.0.0, an account without an ID or password could
    // never log in: say so instead of sending it.
    if (!m_ip->hasAcceptableInput())
        return Refuse(m_ip, QStringLiteral("IP: give the dotted IPv4 address the operator logs in from, e.g. 10.0.0.5"));
    if (m_mode == NewAccount && m_id->text().trimmed().isEmpty())
        return Refuse(m_id, QStringLiteral("ID: give the new operator's ID"));
    // The field starts empty in both modes, so only a new account insists on a password; an edit
    // passes with it blank.
    if (m_mode == NewAccount && m_password->text().isEmpty())
        return Refuse(m_password, QStringLiteral("PASSWORD: a new account needs a password"));
    // The index is -1 when the given level was above MONITORING and none has been picked since.
    // Let through, Record would cast it to 65535.
    if (m_level->currentIndex() < 0)
    {
        m_problem->setText(QStringLiteral("ADMIN LV: choose MASTER, GENERAL or MONITORING"));
        m_problem->show();
        m_level->setFocus();
        return;
    }
    accept();
}

// Selects the field's text as well, so that the next typing replaces the refused entry.
void CAdminRegEditDlg::Refuse(QLineEdit* field, const QString& why)
{
    m_problem->setText(why);
    m_problem->show();
    field->setFocus();
    field->selectAll();
}

ServerManage::UserInfo CAdminRegEditDlg::Record() const
{
    std::uint32_t ip = 0;
    (void)StewardView::ParseDottedIP(m_ip->text().toStdString(), ip);
    return StewardView::AccountRecord(m_id->text().toStdString(), m_password->text().toStdString(),
                                      m_name->text().toStdString(), ip,
                                      static_cast<std::uint16_t>(m_level->currentIndex()));
}
