/*
 * Shows the accounts in a list and edits one at a time through a second, modal form. The list
 * keeps no keys beside its cells: the ID text in column 0 identifies the account for editing and
 * deleting. The form turns its boxes into a fixed-size UserInfo record, passes it to the editor
 * and closes; the list then reads the accounts again whatever the outcome, so it shows what the
 * editor holds and not what was typed.
 */
#include "Registrar/Dialogs/UserManagementDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstring>

#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/DialogSupport.h"

using ServerManage::UserInfo;

namespace
{
// Reads at most size - 1 bytes, so a field without a terminating zero is not read past its end: in
// a field of 8 bytes, 7 are looked at. The size must be at least 1, since 0 - 1 would wrap to a
// huge length.
QString FieldText(const char* field, std::size_t size)
{
    return QString::fromUtf8(field, static_cast<int>(::strnlen(field, size - 1)));
}

// Copies the text's UTF-8 form, cut to size - 1 bytes between characters, into a zeroed field.
void CopyField(char* field, std::size_t size, const QString& text)
{
    // One byte stays free for the terminating zero. With a size of 4, "abé" takes 4 bytes in UTF-8
    // but 3 fit; as the last character needs two, "ab" is stored and two zeros follow. The size
    // must be at least 1.
    const std::string cut = Registrar::Cut(text.toStdString(), size - 1);
    std::memset(field, 0, size);
    std::memcpy(field, cut.data(), cut.size());
}
} // namespace

CUserManagementDlg::CUserManagementDlg(CRegistrarEditor& editor, QWidget* parent) : QDialog(parent), m_editor(editor)
{
    setWindowTitle(QStringLiteral("Admin Management"));
    setObjectName(QStringLiteral("CUserManagementDlg"));
    auto* group = new QGroupBox(QString::fromUtf8("▶ Admin Infomation"), this);
    auto* groupLayout = new QVBoxLayout(group);
    m_list = RegistrarUi::MakeReportList(group, {{"ID", 100}, {"NAME", 80}, {"IP", 110}, {"ADMIN LV", 100}}, Qt::white);
    m_list->setObjectName(QStringLiteral("AdminList"));
    groupLayout->addWidget(m_list);
    auto* registration = new QPushButton(QStringLiteral("Admin Registration"), this);
    auto* edit = new QPushButton(QStringLiteral("Edit Admin Info"), this);
    auto* remove = new QPushButton(QStringLiteral("Delete Admin"), this);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : {registration, edit, remove})
    {
        // Keeps a focused button from taking Enter as a click, so that the key reaches
        // keyPressEvent and closes the window.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    auto* top = new QVBoxLayout(this);
    top->addWidget(group, 1);
    top->addLayout(buttons);
    resize(440, 360);

    connect(registration, &QPushButton::clicked, this, &CUserManagementDlg::Register);
    connect(edit, &QPushButton::clicked, this, &CUserManagementDlg::Edit);
    connect(remove, &QPushButton::clicked, this, &CUserManagementDlg::Delete);
    FillList();
}

void CUserManagementDlg::FillList()
{
    // The rows are rebuilt from scratch, which drops the selection; the next edit or delete needs
    // a new one.
    m_list->setRowCount(0);
    for (const UserInfo& account : m_editor.Accounts())
        RegistrarUi::AddRow(m_list, {FieldText(account.szID, sizeof(account.szID)),
                                     FieldText(account.szFullName, sizeof(account.szFullName)),
                                     QString::fromStdString(Registrar::AddressText(account.dwIP)),
                                     QString::fromUtf8(Registrar::LevelText(account.usAdminLevel))});
}

void CUserManagementDlg::Register()
{
    // The null account puts the form in new mode. The result of exec is ignored, because the form
    // also accepts after a failed save; filling the list again after a cancel does no harm.
    CUserRegEditDlg form(m_editor, nullptr, this);
    form.exec();
    FillList();
}

void CUserManagementDlg::Edit()
{
    const int row = RegistrarUi::SelectedRow(m_list);
    if (row < 0)
        return;
    // The cell holds the ID as FieldText decoded it, and converting it back to UTF-8 gives the
    // bytes to compare with the stored field.
    const std::string id = RegistrarUi::CellText(m_list, row, 0).toStdString();
    for (const UserInfo& account : m_editor.Accounts())
    {
        // The comparison is bounded by the field size, so it ends there even if the field has no
        // terminating zero.
        if (std::strncmp(account.szID, id.c_str(), sizeof(account.szID)) != 0)
            continue;
        // The form copies what it needs from the account in its constructor and keeps no pointer
        // to it.
        CUserRegEditDlg form(m_editor, &account, this);
        form.exec();
        FillList();
        // Leaves the loop at once: the account has been handled, and the list of accounts may have
        // changed while the form was open. An ID no longer found falls out of the loop and opens
        // nothing.
        return;
    }
}

void CUserManagementDlg::Delete()
{
    const int row = RegistrarUi::SelectedRow(m_list);
    if (row < 0)
        return;
    // A failed delete is logged and shows as the row that stays; one made is said only when its
    // audit record could not be written.
    if (m_editor.DeleteAccount(RegistrarUi::CellText(m_list, row, 0).toUtf8().constData()).empty())
        (void)RegistrarUi::ReportEdit(this, m_editor, std::string());
    FillList();
}

void CUserManagementDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        accept();  // Enter closes the list like Escape
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

CUserRegEditDlg::CUserRegEditDlg(CRegistrarEditor& editor, const UserInfo* account, QWidget* parent)
    : QDialog(parent), m_editor(editor), m_editMode(account != nullptr)
{
    // `m_editMode` is already set from whether an account was given; it decides the titles, the
    // initial values and, in Save, whether the record is added or changed.
    setObjectName(QStringLiteral("CUserRegEditDlg"));
    setWindowTitle(m_editMode ? QStringLiteral("Admin Edit") : QStringLiteral("Admin Registaration"));
    auto* group = new QGroupBox(this);
    auto* form = new QGridLayout(group);
    m_frame = new QLineEdit(m_editMode ? QStringLiteral("Edit Admin Info") : QStringLiteral("New Admin Info"), group);
    m_frame->setReadOnly(true);
    m_frame->setFrame(false);
    m_id = new QLineEdit(group);
    m_name = new QLineEdit(group);
    m_ip = new QLineEdit(group);
    m_ip->setObjectName(QStringLiteral("IP"));
    m_ip->setInputMask(QString());
    // Checks the shape, not the value: one to three digits, then up to three groups of a dot and
    // at most three digits. An empty box, "10." and "300.1" all match, so ParseAddress in Save has
    // to deal with such texts.
    m_ip->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^(\\d{1,3}(\\.\\d{0,3}){0,3})?$")), m_ip));
    m_level = new QComboBox(group);
    // The item order is part of the data: an item's index is written as the admin level in Save
    // and a stored level is used as an index below. Reordering the items would change the rights
    // an account gets.
    m_level->addItems({QStringLiteral("MASTER"), QStringLiteral("GENERAL"), QStringLiteral("MONITORING")});
    m_password = new QLineEdit(group);
    m_password->setEchoMode(QLineEdit::Password);
    // This limit counts characters as Qt stores them; CopyField applies the limit in UTF-8 bytes,
    // which is reached sooner by text outside ASCII.
    m_password->setMaxLength(static_cast<int>(UserInfo::PasswordSize - 1));
    form->addWidget(m_frame, 0, 0, 1, 2);
    const char* labels[] = {"ID:", "NAME:", "IP:", "ADMIN LV:", "PASSWORD:"};
    QWidget* fields[] = {m_id, m_name, m_ip, m_level, m_password};
    // The count must match both arrays, which are paired by position. Grid row 0 holds the
    // caption, hence i + 1.
    for (int i = 0; i < 5; ++i)
    {
        form->addWidget(new QLabel(QString::fromUtf8(labels[i]), group), i + 1, 0);
        form->addWidget(fields[i], i + 1, 1);
    }
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* top = new QVBoxLayout(this);
    top->addWidget(group);
    top->addLayout(buttons);

    if (m_editMode)
    {
        m_id->setText(FieldText(account->szID, sizeof(account->szID)));
        // The ID tells ModifyAccount which account is meant, so it must stay as it was read.
        m_id->setReadOnly(true);
        m_name->setText(FieldText(account->szFullName, sizeof(account->szFullName)));
        m_ip->setText(QString::fromStdString(Registrar::AddressText(account->dwIP)));
        // A stored level beyond MONITORING has no item; the combo then shows no selection instead
        // of a wrong level.
        m_level->setCurrentIndex(account->usAdminLevel <= ServerManage::MONITORING ? account->usAdminLevel : -1);
    }
    else
        m_level->setCurrentIndex(ServerManage::MONITORING);

    connect(ok, &QPushButton::clicked, this, &CUserRegEditDlg::Save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CUserRegEditDlg::Save()
{
    // Starts all zero, so members not set below hold zero and not leftover stack contents.
    UserInfo record{};
    CopyField(record.szID, sizeof(record.szID), m_id->text());
    CopyField(record.szFullName, sizeof(record.szFullName), m_name->text());
    record.dwIP = Registrar::ParseAddress(m_ip->text().toStdString());
    record.usAdminLevel = static_cast<std::uint16_t>(m_level->currentIndex());  // none: -1, stored as -1
    CopyField(record.szPassword, sizeof(record.szPassword), m_password->text());
    const std::string failure = m_editMode ? m_editor.ModifyAccount(record) : m_editor.AddAccount(record);
    std::memset(record.szPassword, 0, sizeof(record.szPassword));
    // The box is emptied before ReportEdit, which may show a message and wait for the operator, so
    // the typed password does not stay in the form meanwhile.
    m_password->clear();
    (void)RegistrarUi::ReportEdit(this, m_editor, failure);
    accept();
}

void CUserRegEditDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        reject();  // Enter closes the form without saving
        return;
    }
    QDialog::keyPressEvent(event);
}
