/*
 * Builds the main registrar window on Qt and turns its buttons and Enter presses into edits made
 * through a shared CRegistrarEditor. An edit handler reads the line edits or the selected row,
 * calls the editor, and passes the returned failure text to Report; only when that returns true
 * does it refill the affected list from the editor's rows. The tables are therefore a view rebuilt
 * from the editor, but their first column also serves as the key for modify and delete. Other
 * dialogs open modally from the menu, and the combo fillers copy the current table rows, with
 * their keys, into combo boxes handed in by a caller.
 */
#include "Registrar/Dialogs/RegistrarDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Registrar/Core/BailiffSetupFile.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/AuditDlg.h"
#include "Registrar/Dialogs/DialogSupport.h"
#include "Registrar/Dialogs/RegistrarClient.h"
#include "Registrar/Dialogs/RunInfoEditDlg.h"
#include "Registrar/Dialogs/UserManagementDlg.h"

namespace
{
QPushButton* Button(const char* text, QWidget* parent, const char* name)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QString::fromUtf8(name));
    // QDialog makes push buttons auto-default, so without this Enter could press one instead of
    // reaching the handling in keyPressEvent.
    button->setAutoDefault(false);  // Enter never presses a button of this window
    return button;
}

QLineEdit* Edit(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    return edit;
}

// Yields UTF-8, which matches the QString::fromUtf8 used when the editor's rows are shown again.
std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// Reads the key back from the text that FillTextList wrote in column 0, so a cell showing "7"
// gives 7. It suits only the path and option lists: column 0 of the machine list holds an address,
// and toUInt returns 0 for text that is not a plain number.
std::uint32_t RowKey(const QTableWidget* list, int row)
{
    return RegistrarUi::CellText(list, row, 0).toUInt();
}

// The names and colours of one of the two text lists (paths, options), which have the same shape.
struct TextGroupLabels
{
    // BuildTextColumn fills these fields by position in a braced list, so reordering them here
    // without reordering both lists there would swap captions without a compile error.
    const char* title;
    const char* newLabel;
    const char* addText;
    const char* column;
    QColor colour;
    const char* selectedLabel;
    const char* modifyText;
    const char* deleteText;
};

// A box for a new text with its add button, the list, and the selected text with its modify and
// delete buttons.
struct TextGroup
{
    // Plain pointers without ownership: the widgets belong to their Qt parents, so copying or
    // dropping this struct deletes nothing.
    QGroupBox* box;
    QLineEdit* newEdit;
    QTableWidget* list;
    QLineEdit* selectedEdit;
    QPushButton* add;
    QPushButton* modify;
    QPushButton* remove;
};

// Lays out three grid rows: new text with its add button, the list across the full width, then the
// selected text with its two buttons. Captions double as object names, so changing a caption also
// changes the name by which the widget can be looked up. No signals are connected here;
// BuildTextColumn does that.
TextGroup MakeTextGroup(QWidget* parent, const TextGroupLabels& labels)
{
    TextGroup g{};
    g.box = new QGroupBox(QString::fromUtf8(labels.title), parent);
    auto* layout = new QGridLayout(g.box);
    layout->addWidget(new QLabel(QString::fromUtf8(labels.newLabel), g.box), 0, 0);
    g.newEdit = Edit(g.box, labels.newLabel);
    layout->addWidget(g.newEdit, 0, 1);
    g.add = Button(labels.addText, g.box, labels.addText);
    layout->addWidget(g.add, 0, 2);
    g.list = RegistrarUi::MakeReportList(g.box, {{"Index", 55}, {labels.column, 510}}, labels.colour);
    g.list->setObjectName(QString::fromUtf8(labels.title));
    layout->addWidget(g.list, 1, 0, 1, 3);
    layout->addWidget(new QLabel(QString::fromUtf8(labels.selectedLabel), g.box), 2, 0);
    g.selectedEdit = Edit(g.box, labels.selectedLabel);
    layout->addWidget(g.selectedEdit, 2, 1);
    auto* buttons = new QHBoxLayout;
    g.modify = Button(labels.modifyText, g.box, labels.modifyText);
    g.remove = Button(labels.deleteText, g.box, labels.deleteText);
    buttons->addWidget(g.modify);
    buttons->addWidget(g.remove);
    layout->addLayout(buttons, 2, 2);
    return g;
}
} // namespace

// The order matters. BuildMenu must create m_menuBar before the layout takes it, and the column
// builders must create the tables and edits before ShowSelectionInEdit and the Fill methods use
// them. The editor is held by reference and the audit trail by pointer, so both must outlive the
// window; the audit trail may be null.
CRegistrarDlg::CRegistrarDlg(CRegistrarEditor& editor, CSQLite* auditTrail, QWidget* parent)
    : QDialog(parent), m_editor(editor), m_auditTrail(auditTrail)
{
    setWindowTitle(QStringLiteral("Registrar"));
    setObjectName(QStringLiteral("CRegistrarDlg"));
    BuildMenu();
    auto* columns = new QHBoxLayout;
    // Stretch 0 against 1 gives extra window width to the path and option lists, while the machine
    // column keeps its preferred width.
    columns->addLayout(BuildMachineColumn(), 0);
    columns->addLayout(BuildTextColumn(), 1);
    auto* top = new QVBoxLayout(this);
    top->setMenuBar(m_menuBar);
    top->addLayout(columns);
    resize(980, 640);
    ShowSelectionInEdit(m_machines, m_selectedName);
    ShowSelectionInEdit(m_paths, m_selectedPath);
    ShowSelectionInEdit(m_options, m_selectedOption);
    FillMachines();
    FillPaths();
    FillOptions();
}

void CRegistrarDlg::BuildMenu()
{
    m_menuBar = new QMenuBar(this);
    QMenu* functions = m_menuBar->addMenu(QStringLiteral("Functions(&F)"));
    connect(functions->addAction(QStringLiteral("RegistrarClient(&C)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenRegistrarClient);
    functions->addSeparator();
    connect(functions->addAction(QStringLiteral("RunInfo Edit(&R)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenRunInfoEdit);
    connect(functions->addAction(QStringLiteral("User Management(&U)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenUserManagement);
    QAction* audit = functions->addAction(QStringLiteral("Audit(&A)..."));
    // Without an audit trail the entry stays visible but greyed out. The member is already set
    // here because the constructor's initializer list runs before BuildMenu.
    audit->setEnabled(m_auditTrail != nullptr);
    connect(audit, &QAction::triggered, this, &CRegistrarDlg::OpenAudit);
    functions->addSeparator();
    connect(functions->addAction(QStringLiteral("Exit(&X)")), &QAction::triggered, this, &QDialog::reject);
    // The desktop has no system menu of a dialog: the about entry has a menu of its own.
    QMenu* help = m_menuBar->addMenu(QStringLiteral("Help(&H)"));
    connect(help->addAction(QStringLiteral("Registrar Info(&A)...")), &QAction::triggered, this, [this] {
        RegistrarUi::ShowAbout(this, QStringLiteral("Registrar Info"), QStringLiteral("Registrar Version 1.0"));
    });
}

QLayout* CRegistrarDlg::BuildMachineColumn()
{
    auto* newServer = new QGroupBox(QStringLiteral("New Server Info"), this);
    auto* newServerLayout = new QGridLayout(newServer);
    m_ip = Edit(newServer, "IP");
    m_name = Edit(newServer, "NAME");
    newServerLayout->addWidget(new QLabel(QStringLiteral("IP:"), newServer), 0, 0);
    newServerLayout->addWidget(m_ip, 0, 1);
    newServerLayout->addWidget(new QLabel(QStringLiteral("NAME:"), newServer), 1, 0);
    newServerLayout->addWidget(m_name, 1, 1);
    QPushButton* addServer = Button("Add Server", newServer, "AddServer");
    newServerLayout->addWidget(addServer, 0, 2, 2, 1);

    auto* machineGroup = new QGroupBox(QString::fromUtf8("▷ Server Machine List"), this);
    auto* machineLayout = new QVBoxLayout(machineGroup);
    m_machines = RegistrarUi::MakeReportList(machineGroup, {{"IP", 105}, {"Name", 80}}, QColor(255, 170, 170));
    m_machines->setObjectName(QStringLiteral("MachineList"));
    machineLayout->addWidget(m_machines);
    machineLayout->addWidget(new QLabel(QStringLiteral("Selected Server Name"), machineGroup));
    auto* selectedRow = new QHBoxLayout;
    m_selectedName = Edit(machineGroup, "SelectedServerName");
    QPushButton* modifyServer = Button("Modify", machineGroup, "Modify");
    selectedRow->addWidget(m_selectedName);
    selectedRow->addWidget(modifyServer);
    machineLayout->addLayout(selectedRow);
    QPushButton* deleteServer = Button("Delete Server", machineGroup, "DeleteServer");
    machineLayout->addWidget(deleteServer);

    connect(addServer, &QPushButton::clicked, this, &CRegistrarDlg::AddServer);
    connect(modifyServer, &QPushButton::clicked, this, &CRegistrarDlg::ModifyServer);
    connect(deleteServer, &QPushButton::clicked, this, &CRegistrarDlg::DeleteServer);

    auto* left = new QVBoxLayout;
    left->addWidget(newServer);
    // The stretch of 1 lets the machine list, not the entry box above it, take up extra height.
    left->addWidget(machineGroup, 1);
    return left;
}

QLayout* CRegistrarDlg::BuildTextColumn()
{
    using Handler = void (CRegistrarDlg::*)();
    // The widget parameters are references to pointers, so each call stores the new widgets
    // directly in the members passed to it. The three buttons are not kept: once connected to
    // their handlers, nothing else here needs them.
    auto build = [this](const TextGroupLabels& labels, QLineEdit*& newEdit, QTableWidget*& list, QLineEdit*& selected,
                        Handler add, Handler modify, Handler remove) {
        const TextGroup group = MakeTextGroup(this, labels);
        newEdit = group.newEdit;
        list = group.list;
        selected = group.selectedEdit;
        connect(group.add, &QPushButton::clicked, this, add);
        connect(group.modify, &QPushButton::clicked, this, modify);
        connect(group.remove, &QPushButton::clicked, this, remove);
        return group.box;
    };
    auto* right = new QVBoxLayout;
    right->addWidget(build({"▶ Execute Path List", "New Execute Path", "Add Path", "Full Path", QColor(230, 243, 254),
                            "Selected Path", "Modify Path", "Delete Path"},
                           m_newPath, m_paths, m_selectedPath, &CRegistrarDlg::AddPath, &CRegistrarDlg::ModifyPath,
                           &CRegistrarDlg::DeletePath));
    right->addWidget(build({"▶ Execute Option List", "New Option", "Add Option", "Run Option", QColor(255, 255, 193),
                            "Selected Option", "Modify Option", "Delete Option"},
                           m_newOption, m_options, m_selectedOption, &CRegistrarDlg::AddOption,
                           &CRegistrarDlg::ModifyOption, &CRegistrarDlg::DeleteOption));
    return right;
}

// Copies column 1 of the selected row into the edit below the list, ready to be modified. When
// nothing is selected, as after a refill has removed the rows, the edit keeps its last text. The
// lambda captures both pointers by value, so it stays valid after this method returns.
void CRegistrarDlg::ShowSelectionInEdit(QTableWidget* list, QLineEdit* edit)
{
    connect(list, &QTableWidget::itemSelectionChanged, this, [list, edit] {
        const int row = RegistrarUi::SelectedRow(list);
        if (row >= 0)
            edit->setText(RegistrarUi::CellText(list, row, 1));
    });
}

// Common gate for the edit handlers: true means the edit may be followed by clearing inputs and
// refilling, false means they stop and leave the typed text in place for correction.
bool CRegistrarDlg::Report(const std::string& failure)
{
    return RegistrarUi::ReportEdit(this, m_editor, failure);
}

void CRegistrarDlg::FillMachines()
{
    // Emptying the table first keeps a refill from appending the same machines again below the old
    // rows.
    m_machines->setRowCount(0);
    for (const auto& [address, row] : m_editor.Rows(CBailiffManager::INFO_SERVER))
        RegistrarUi::AddRow(m_machines,
                            {QString::fromStdString(Registrar::AddressText(address)),
                             QString::fromUtf8(row.szServerName)},
                            QVariant::fromValue(address));
}

// Serves both text lists, since their rows differ only in the field shown. Any type other than
// INFO_PATH shows szOption, so a further type would need its own case here.
void CRegistrarDlg::FillTextList(QTableWidget* list, int infoType)
{
    list->setRowCount(0);
    for (const auto& [key, row] : m_editor.Rows(infoType))
        RegistrarUi::AddRow(list,
                            {QString::number(key),
                             QString::fromUtf8(infoType == CBailiffManager::INFO_PATH ? row.szPath : row.szOption)},
                            QVariant::fromValue(key));
}

void CRegistrarDlg::FillPaths() { FillTextList(m_paths, CBailiffManager::INFO_PATH); }
void CRegistrarDlg::FillOptions() { FillTextList(m_options, CBailiffManager::INFO_OPTION); }

void CRegistrarDlg::AddServer()
{
    // A refused edit returns before the clears, so the user does not have to type the address and
    // name again.
    if (!Report(m_editor.AddServer(Text(m_ip), Text(m_name))))
        return;
    m_ip->clear();
    m_name->clear();
    FillMachines();
    // Focus goes back to the address so that several servers can be entered in a row from the
    // keyboard.
    m_ip->setFocus();
}

// The address in the selected row identifies the machine and only the name is changed. With no row
// selected, nothing happens, even if the name edit still holds text.
void CRegistrarDlg::ModifyServer()
{
    const int row = RegistrarUi::SelectedRow(m_machines);
    if (row < 0)
        return;
    if (Report(m_editor.ModifyServer(RegistrarUi::CellText(m_machines, row, 0).toStdString(), Text(m_selectedName))))
        FillMachines();
}

void CRegistrarDlg::DeleteServer()
{
    const int row = RegistrarUi::SelectedRow(m_machines);
    if (row < 0)
        return;
    if (Report(m_editor.RemoveServer(RegistrarUi::CellText(m_machines, row, 0).toStdString())))
        FillMachines();
}

void CRegistrarDlg::AddPath()
{
    if (!Report(m_editor.AddPath(Text(m_newPath))))
        return;
    m_newPath->clear();
    FillPaths();
    m_newPath->setFocus();
}

void CRegistrarDlg::ModifyPath()
{
    const int row = RegistrarUi::SelectedRow(m_paths);
    // The row test comes first, and short-circuiting keeps RowKey and the editor from being called
    // with a row of -1.
    if (row >= 0 && Report(m_editor.ModifyPath(RowKey(m_paths, row), Text(m_selectedPath))))
        FillPaths();
}

void CRegistrarDlg::DeletePath()
{
    const int row = RegistrarUi::SelectedRow(m_paths);
    if (row >= 0 && Report(m_editor.RemovePath(RowKey(m_paths, row))))
        FillPaths();
}

void CRegistrarDlg::AddOption()
{
    if (!Report(m_editor.AddOption(Text(m_newOption))))
        return;
    m_newOption->clear();
    FillOptions();
    m_newOption->setFocus();
}

void CRegistrarDlg::ModifyOption()
{
    const int row = RegistrarUi::SelectedRow(m_options);
    if (row >= 0 && Report(m_editor.ModifyOption(RowKey(m_options, row), Text(m_selectedOption))))
        FillOptions();
}

void CRegistrarDlg::DeleteOption()
{
    const int row = RegistrarUi::SelectedRow(m_options);
    if (row >= 0 && Report(m_editor.RemoveOption(RowKey(m_options, row))))
        FillOptions();
}

// Receives the Enter presses that a line edit does not consume and passes on to its parent, then
// picks the action from the focused edit. The new-entry edits act only when filled in: Enter in
// the name edit needs both address and name. The modify branches have no such check and pass even
// empty text to the editor. Other keys go to QDialog, which keeps Escape closing the window.
void CRegistrarDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
    {
        QDialog::keyPressEvent(event);
        return;
    }
    QWidget* focus = focusWidget();
    if (focus == m_name && !m_ip->text().isEmpty() && !m_name->text().isEmpty())
        AddServer();
    else if (focus == m_newPath && !m_newPath->text().isEmpty())
        AddPath();
    else if (focus == m_newOption && !m_newOption->text().isEmpty())
        AddOption();
    else if (focus == m_selectedName)
        ModifyServer();
    else if (focus == m_selectedPath)
        ModifyPath();
    else if (focus == m_selectedOption)
        ModifyOption();
    event->accept();  // Enter never closes this window
}

// Machine items read as address, " : ", name; path and option items show only column 1. The key
// travels as item data, so a reader of the combo need not parse the text.
void CRegistrarDlg::FillCombo(QComboBox* combo, const QTableWidget* list, bool machines) const
{
    for (int row = 0; row < list->rowCount(); ++row)
    {
        const QString text = machines ? RegistrarUi::CellText(list, row, 0) + QStringLiteral(" : ") +
                                            RegistrarUi::CellText(list, row, 1)
                                      : RegistrarUi::CellText(list, row, 1);
        // Inserting at the row number makes combo index and list row agree, row 2 becoming index
        // 2, provided the combo starts empty; existing items would be pushed behind the new ones.
        combo->insertItem(row, text, list->item(row, 0)->data(Qt::UserRole));
    }
}

void CRegistrarDlg::FillServerCombo(QComboBox* combo) const { FillCombo(combo, m_machines, true); }
void CRegistrarDlg::FillPathCombo(QComboBox* combo) const { FillCombo(combo, m_paths, false); }
void CRegistrarDlg::FillOptionCombo(QComboBox* combo) const { FillCombo(combo, m_options, false); }

void CRegistrarDlg::OpenRunInfoEdit()
{
    // The dialog lives on the stack and exec blocks until it closes, so the references to this
    // window and the editor stay valid throughout.
    CRunInfoEditDlg dialog(*this, m_editor, this);
    dialog.exec();
}

void CRegistrarDlg::OpenUserManagement()
{
    CUserManagementDlg dialog(m_editor, this);
    dialog.exec();
}

void CRegistrarDlg::OpenAudit()
{
    // Guards the dereference below for callers other than the menu entry, which is already
    // disabled when there is no audit trail.
    if (!m_auditTrail)
        return;
    CAuditDlg dialog(*m_auditTrail, this);
    dialog.exec();
}

void CRegistrarDlg::OpenRegistrarClient()
{
    // This dialog is given the CBailiffSetupFile instance rather than the editor that the lists of
    // this window are filled from.
    CRegistrarClient dialog(CBailiffSetupFile::GetInstance(), this);
    dialog.exec();
}
