/*
 * Builds the run-info editor, in which a run info joins one machine, one path and one option under
 * a RunID. The constructor lays out three combo boxes, four read-only boxes and a list, takes the
 * combo items from the main window once, then fills the list from the editor's run-info map.
 * Selecting a row copies it into the boxes and moves the combos to the matching items; a choice
 * made in a combo is then echoed in its box. The edits send the keys held by the combos, not the
 * box texts, and the list is filled again after an edit that succeeded.
 */
#include "Registrar/Dialogs/RunInfoEditDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/DialogSupport.h"
#include "Registrar/Dialogs/RegistrarDlg.h"

namespace
{
// The edit box belongs to its Qt parent, so nobody deletes it here. Read-only blocks typing;
// setText still works, which is how ShowSelected and Follow fill these boxes.
QLineEdit* ReadOnly(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setReadOnly(true);
    return edit;
}

// The combo box's item data as an unsigned key; -1 (all bits) without a selection.
std::uint32_t SelectedKey(const QComboBox* combo)
{
    // The cast-free route from item data to key matters because the visible text is never parsed.
    // Without a selection currentData would be an invalid variant and toUInt would give 0, which
    // could pass for a key; all bits set keeps the two cases apart.
    return combo->currentIndex() < 0 ? 0xFFFFFFFFu : combo->currentData().toUInt();
}

// Selects the first item that begins with the text (see Registrar::FindPrefix); none when no
// item does.
void SelectByPrefix(QComboBox* combo, const QString& text)
{
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    // An index of -1 leaves the combo without a selection. Setting the index from code does not
    // emit `activated`, so Follow does not run and the box texts just set by ShowSelected stay.
    combo->setCurrentIndex(Registrar::FindPrefix(items, text.toStdString()));
}
} // namespace

CRunInfoEditDlg::CRunInfoEditDlg(const CRegistrarDlg& main, CRegistrarEditor& editor, QWidget* parent)
    : QDialog(parent), m_editor(editor)
{
    setWindowTitle(QStringLiteral("RunInfo Edit"));
    setObjectName(QStringLiteral("CRunInfoEditDlg"));

    auto* binding = new QGroupBox(QString::fromUtf8("▶ RunInfo Binding Info"), this);
    auto* bindingLayout = new QGridLayout(binding);
    m_server = new QComboBox(binding);
    m_path = new QComboBox(binding);
    m_option = new QComboBox(binding);
    m_server->setObjectName(QStringLiteral("Server"));
    m_path->setObjectName(QStringLiteral("Path"));
    m_option->setObjectName(QStringLiteral("Option"));
    auto* bind = new QPushButton(QStringLiteral("Bind"), binding);
    bindingLayout->addWidget(new QLabel(QStringLiteral("Server"), binding), 0, 0);
    bindingLayout->addWidget(m_server, 0, 1);
    bindingLayout->addWidget(new QLabel(QStringLiteral("Path"), binding), 1, 0);
    bindingLayout->addWidget(m_path, 1, 1);
    bindingLayout->addWidget(new QLabel(QStringLiteral("Option"), binding), 2, 0);
    bindingLayout->addWidget(m_option, 2, 1);
    bindingLayout->addWidget(bind, 0, 2, 3, 1);
    bindingLayout->setColumnStretch(1, 1);

    auto* selected = new QGroupBox(QString::fromUtf8("▷ Selected RunInfo"), this);
    auto* selectedLayout = new QGridLayout(selected);
    m_index = ReadOnly(selected, "Index");
    m_index->setAlignment(Qt::AlignCenter);
    m_index->setMaximumWidth(80);
    m_machineText = ReadOnly(selected, "SelectedServer");
    m_pathText = ReadOnly(selected, "SelectedPath");
    m_optionText = ReadOnly(selected, "SelectedOption");
    auto* modify = new QPushButton(QStringLiteral("Modify RunInfo"), selected);
    selectedLayout->addWidget(new QLabel(QStringLiteral("Index:"), selected), 0, 0);
    selectedLayout->addWidget(m_index, 0, 1);
    selectedLayout->addWidget(m_machineText, 0, 2);
    selectedLayout->addWidget(m_pathText, 1, 1, 1, 2);
    selectedLayout->addWidget(m_optionText, 2, 1, 1, 2);
    selectedLayout->addWidget(modify, 0, 3, 3, 1);
    selectedLayout->setColumnStretch(2, 1);

    auto* listGroup = new QGroupBox(QString::fromUtf8("▶ RunInfo List"), this);
    auto* listLayout = new QVBoxLayout(listGroup);
    // The column order is relied on elsewhere: ShowSelected reads address, name, path and option
    // from columns 1 to 4, and FillList must add its cells in the same order.
    m_list = RegistrarUi::MakeReportList(listGroup, {{"RunID", 50}, {"IP", 105}, {"Name", 100}, {"Path", 400}, {"Option", 140}},
                                         Qt::white);
    m_list->setObjectName(QStringLiteral("RunInfoList"));
    auto* remove = new QPushButton(QStringLiteral("Delete"), listGroup);
    listLayout->addWidget(m_list);
    listLayout->addWidget(remove, 0, Qt::AlignRight);

    auto* top = new QVBoxLayout(this);
    top->addWidget(binding);
    top->addWidget(selected);
    top->addWidget(listGroup, 1);
    resize(860, 560);
    // Buttons in a QDialog are auto-default unless told otherwise, and a focused auto-default
    // button is clicked by Enter. Switching that off lets Enter reach keyPressEvent instead of
    // binding or deleting something.
    for (QPushButton* button : {bind, modify, remove})
        button->setAutoDefault(false);

    connect(bind, &QPushButton::clicked, this, &CRunInfoEditDlg::Bind);
    connect(modify, &QPushButton::clicked, this, &CRunInfoEditDlg::ModifyRunInfo);
    connect(remove, &QPushButton::clicked, this, &CRunInfoEditDlg::Delete);
    connect(m_list, &QTableWidget::itemSelectionChanged, this, &CRunInfoEditDlg::ShowSelected);
    // `activated` reports a choice by the user, while `currentIndexChanged` would also fire when
    // ShowSelected or the constructor moves the combo.
    connect(m_server, &QComboBox::activated, this, [this] { Follow(m_server, m_machineText); });
    connect(m_path, &QComboBox::activated, this, [this] { Follow(m_path, m_pathText); });
    connect(m_option, &QComboBox::activated, this, [this] { Follow(m_option, m_optionText); });

    // `main` is used during construction and not stored. The combos are therefore a copy of its
    // lists as they stand now; later changes there do not show in this window.
    main.FillServerCombo(m_server);
    main.FillPathCombo(m_path);
    main.FillOptionCombo(m_option);
    // The first item is preselected so that Bind can work at once; an empty list leaves -1, on
    // which Bind does nothing.
    for (QComboBox* combo : {m_server, m_path, m_option})
        combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
    FillList();
}

void CRunInfoEditDlg::FillList()
{
    // Removing all rows also drops the selection. After a bind or a change the operator has to
    // select a row again before the next change or delete, although the boxes keep their last
    // texts. The RunID goes along as item data, from which ModifyRunInfo and Delete read it back.
    m_list->setRowCount(0);
    for (const auto& [runID, info] : m_editor.RunInfos().GetRunInfoMap())
        RegistrarUi::AddRow(m_list,
                            {QString::number(runID), QString::fromStdString(Registrar::AddressText(info.dwServerIP)),
                             QString::fromUtf8(info.szServerName), QString::fromUtf8(info.szPath),
                             QString::fromUtf8(info.szOption)},
                            QVariant::fromValue(runID));
}

void CRunInfoEditDlg::ShowSelected()
{
    // A lost selection, as when FillList empties the list, leaves boxes and combos untouched.
    const int row = RegistrarUi::SelectedRow(m_list);
    if (row < 0)
        return;
    m_index->setText(RegistrarUi::CellText(m_list, row, 0));
    m_machineText->setText(RegistrarUi::CellText(m_list, row, 1));
    m_pathText->setText(RegistrarUi::CellText(m_list, row, 3));
    m_optionText->setText(RegistrarUi::CellText(m_list, row, 4));
    const QString name = RegistrarUi::CellText(m_list, row, 2);
    SelectByPrefix(m_server, m_machineText->text() + QStringLiteral(" : ") + name);
    SelectByPrefix(m_path, m_pathText->text());
    SelectByPrefix(m_option, m_optionText->text());
}

void CRunInfoEditDlg::Follow(QComboBox* combo, QLineEdit* box)
{
    // The index box doubles as the sign that a run info is on show. While it is empty the combos
    // serve a new binding, and the boxes stay blank.
    if (m_index->text().isEmpty())
        return;
    box->setText(combo->currentText());
}

void CRunInfoEditDlg::Bind()
{
    // All three parts must be chosen, so SelectedKey's no-selection value cannot reach AddRunInfo.
    if (m_server->currentIndex() < 0 || m_path->currentIndex() < 0 || m_option->currentIndex() < 0)
        return;
    const std::string failure = m_editor.AddRunInfo(SelectedKey(m_server), SelectedKey(m_path), SelectedKey(m_option));
    if (RegistrarUi::ReportEdit(this, m_editor, failure))
        FillList();
}

void CRunInfoEditDlg::ModifyRunInfo()
{
    const int row = RegistrarUi::SelectedRow(m_list);
    if (row < 0)
        return;
    // The RunID comes from the selected row and not from the index box, which may still show an
    // earlier run info when no row is selected. Unlike Bind, a combo without a selection is not
    // stopped here: its all-bits key goes to the editor.
    const std::uint32_t runID = m_list->item(row, 0)->data(Qt::UserRole).toUInt();
    const std::string failure =
        m_editor.ModifyRunInfo(runID, SelectedKey(m_server), SelectedKey(m_path), SelectedKey(m_option));
    if (RegistrarUi::ReportEdit(this, m_editor, failure))
        FillList();
}

void CRunInfoEditDlg::Delete()
{
    const int row = RegistrarUi::SelectedRow(m_list);
    if (row < 0)
        return;
    const std::uint32_t runID = m_list->item(row, 0)->data(Qt::UserRole).toUInt();
    const std::string failure = m_editor.RemoveRunInfo(runID);
    // On failure the row and the boxes stay as they were, so the operator still sees what was to
    // be deleted.
    if (!RegistrarUi::ReportEdit(this, m_editor, failure))
        return;
    // Clearing the index box also stops Follow from writing into the boxes until another row is
    // selected.
    for (QLineEdit* box : {m_index, m_machineText, m_pathText, m_optionText})
        box->clear();
    FillList();
}

void CRunInfoEditDlg::keyPressEvent(QKeyEvent* event)
{
    // QDialog would click a default button on Enter. Both the main key and the keypad key are
    // caught; other keys go to the base class, which closes the window on Escape.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        event->accept();  // Enter leaves the editor open
        return;
    }
    QDialog::keyPressEvent(event);
}
