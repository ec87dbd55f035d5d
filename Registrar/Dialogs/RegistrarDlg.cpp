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
    button->setAutoDefault(false);  // Enter never presses a button of this window
    return button;
}

QLineEdit* Edit(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    return edit;
}

std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

std::uint32_t RowKey(const QTableWidget* list, int row)
{
    return RegistrarUi::CellText(list, row, 0).toUInt();
}
} // namespace

CRegistrarDlg::CRegistrarDlg(CRegistrarEditor& editor, QWidget* parent) : QDialog(parent), m_editor(editor)
{
    setWindowTitle(QStringLiteral("Registrar"));
    setObjectName(QStringLiteral("CRegistrarDlg"));

    m_menuBar = new QMenuBar(this);
    QMenu* functions = m_menuBar->addMenu(QStringLiteral("Functions(&F)"));
    connect(functions->addAction(QStringLiteral("RegistrarClient(&C)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenRegistrarClient);
    functions->addSeparator();
    connect(functions->addAction(QStringLiteral("RunInfo Edit(&R)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenRunInfoEdit);
    connect(functions->addAction(QStringLiteral("User Management(&U)")), &QAction::triggered, this,
            &CRegistrarDlg::OpenUserManagement);
    functions->addSeparator();
    connect(functions->addAction(QStringLiteral("Exit(&X)")), &QAction::triggered, this, &QDialog::reject);
    // The desktop has no system menu of a dialog: the about entry has a menu of its own.
    QMenu* help = m_menuBar->addMenu(QStringLiteral("Help(&H)"));
    connect(help->addAction(QStringLiteral("Registrar Info(&A)...")), &QAction::triggered, this, [this] {
        RegistrarUi::ShowAbout(this, QStringLiteral("Registrar Info"), QStringLiteral("Registrar Version 1.0"));
    });

    // Left: the machines.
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

    auto* left = new QVBoxLayout;
    left->addWidget(newServer);
    left->addWidget(machineGroup, 1);

    // Right: paths on top, options below; both have the same shape.
    auto textGroup = [this](const char* title, const char* newLabel, const char* addText, const char* column,
                            const QColor& colour, const char* selectedLabel, const char* modifyText,
                            const char* deleteText, QLineEdit*& newEdit, QTableWidget*& list,
                            QLineEdit*& selectedEdit, QPushButton*& add, QPushButton*& modify,
                            QPushButton*& remove) {
        auto* group = new QGroupBox(QString::fromUtf8(title), this);
        auto* layout = new QGridLayout(group);
        layout->addWidget(new QLabel(QString::fromUtf8(newLabel), group), 0, 0);
        newEdit = Edit(group, newLabel);
        layout->addWidget(newEdit, 0, 1);
        add = Button(addText, group, addText);
        layout->addWidget(add, 0, 2);
        list = RegistrarUi::MakeReportList(group, {{"Index", 55}, {column, 510}}, colour);
        list->setObjectName(QString::fromUtf8(title));
        layout->addWidget(list, 1, 0, 1, 3);
        layout->addWidget(new QLabel(QString::fromUtf8(selectedLabel), group), 2, 0);
        selectedEdit = Edit(group, selectedLabel);
        layout->addWidget(selectedEdit, 2, 1);
        auto* buttons = new QHBoxLayout;
        modify = Button(modifyText, group, modifyText);
        remove = Button(deleteText, group, deleteText);
        buttons->addWidget(modify);
        buttons->addWidget(remove);
        layout->addLayout(buttons, 2, 2);
        return group;
    };
    QPushButton *addPath, *modifyPath, *deletePath, *addOption, *modifyOption, *deleteOption;
    QGroupBox* pathGroup = textGroup("▶ Execute Path List", "New Execute Path", "Add Path", "Full Path",
                                     QColor(230, 243, 254), "Selected Path", "Modify Path", "Delete Path", m_newPath,
                                     m_paths, m_selectedPath, addPath, modifyPath, deletePath);
    QGroupBox* optionGroup = textGroup("▶ Execute Option List", "New Option", "Add Option", "Run Option",
                                       QColor(255, 255, 193), "Selected Option", "Modify Option", "Delete Option",
                                       m_newOption, m_options, m_selectedOption, addOption, modifyOption,
                                       deleteOption);
    auto* right = new QVBoxLayout;
    right->addWidget(pathGroup);
    right->addWidget(optionGroup);

    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 0);
    columns->addLayout(right, 1);
    auto* top = new QVBoxLayout(this);
    top->setMenuBar(m_menuBar);
    top->addLayout(columns);
    resize(980, 640);

    connect(addServer, &QPushButton::clicked, this, &CRegistrarDlg::AddServer);
    connect(modifyServer, &QPushButton::clicked, this, &CRegistrarDlg::ModifyServer);
    connect(deleteServer, &QPushButton::clicked, this, &CRegistrarDlg::DeleteServer);
    connect(addPath, &QPushButton::clicked, this, &CRegistrarDlg::AddPath);
    connect(modifyPath, &QPushButton::clicked, this, &CRegistrarDlg::ModifyPath);
    connect(deletePath, &QPushButton::clicked, this, &CRegistrarDlg::DeletePath);
    connect(addOption, &QPushButton::clicked, this, &CRegistrarDlg::AddOption);
    connect(modifyOption, &QPushButton::clicked, this, &CRegistrarDlg::ModifyOption);
    connect(deleteOption, &QPushButton::clicked, this, &CRegistrarDlg::DeleteOption);
    connect(m_machines, &QTableWidget::itemSelectionChanged, this, [this] {
        const int row = RegistrarUi::SelectedRow(m_machines);
        if (row >= 0)
            m_selectedName->setText(RegistrarUi::CellText(m_machines, row, 1));
    });
    connect(m_paths, &QTableWidget::itemSelectionChanged, this, [this] {
        const int row = RegistrarUi::SelectedRow(m_paths);
        if (row >= 0)
            m_selectedPath->setText(RegistrarUi::CellText(m_paths, row, 1));
    });
    connect(m_options, &QTableWidget::itemSelectionChanged, this, [this] {
        const int row = RegistrarUi::SelectedRow(m_options);
        if (row >= 0)
            m_selectedOption->setText(RegistrarUi::CellText(m_options, row, 1));
    });

    FillMachines();
    FillPaths();
    FillOptions();
}

bool CRegistrarDlg::Report(const std::string& failure)
{
    if (failure.empty())
        return true;
    RegistrarUi::ShowMessage(this, QString::fromStdString(failure));
    return false;
}

void CRegistrarDlg::FillMachines()
{
    m_machines->setRowCount(0);
    for (const auto& [address, row] : m_editor.Rows(CBailiffManager::INFO_SERVER))
        RegistrarUi::AddRow(m_machines,
                            {QString::fromStdString(Registrar::AddressText(address)),
                             QString::fromUtf8(row.szServerName)},
                            QVariant::fromValue(address));
}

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
    if (!Report(m_editor.AddServer(Text(m_ip), Text(m_name))))
        return;
    m_ip->clear();
    m_name->clear();
    FillMachines();
    m_ip->setFocus();
}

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

void CRegistrarDlg::FillCombo(QComboBox* combo, const QTableWidget* list, bool machines) const
{
    for (int row = 0; row < list->rowCount(); ++row)
    {
        const QString text = machines ? RegistrarUi::CellText(list, row, 0) + QStringLiteral(" : ") +
                                            RegistrarUi::CellText(list, row, 1)
                                      : RegistrarUi::CellText(list, row, 1);
        combo->insertItem(row, text, list->item(row, 0)->data(Qt::UserRole));
    }
}

void CRegistrarDlg::FillServerCombo(QComboBox* combo) const { FillCombo(combo, m_machines, true); }
void CRegistrarDlg::FillPathCombo(QComboBox* combo) const { FillCombo(combo, m_paths, false); }
void CRegistrarDlg::FillOptionCombo(QComboBox* combo) const { FillCombo(combo, m_options, false); }

void CRegistrarDlg::OpenRunInfoEdit()
{
    CRunInfoEditDlg dialog(*this, m_editor, this);
    dialog.exec();
}

void CRegistrarDlg::OpenUserManagement()
{
    CUserManagementDlg dialog(m_editor, this);
    dialog.exec();
}

void CRegistrarDlg::OpenRegistrarClient()
{
    CRegistrarClient dialog(CBailiffSetupFile::GetInstance(), this);
    dialog.exec();
}
