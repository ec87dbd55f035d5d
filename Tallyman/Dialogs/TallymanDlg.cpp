/*
 * Lists the run infos and lets the operator compose a ServerID from four name boxes and bind it to
 * the selected row. The constructor builds the widgets, connects them, has the model load the bind
 * file and then fills the list. A pick in a box composes the new ServerID into m_newServerID, and
 * a pick of the type also decides which other boxes are open. Match reads the RunID and the bound
 * state back from the selected row's cells and hands them to the model with that value, so the
 * table is input as well as display. Messages go through one process-wide sink that tests can
 * replace.
 */
#include "Tallyman/Dialogs/TallymanDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>

#include "ManageLibrary/Setup/ServerGroupTable.h"

namespace
{
// One function object for the whole process, shared by all dialogs and created at first use. It is
// returned by reference so that the setter can replace it; while it is empty, messages appear in a
// box.
std::function<void(const QString&)>& Sink()
{
    static std::function<void(const QString&)> sink;
    return sink;
}

// Gives the key NameBox stored with the entry, or -1 when nothing is selected, as in an empty box.
// Tallyman::Compose turns -1 into the byte 0xFF.
int SelectedKey(const QComboBox* combo)
{
    return combo->currentIndex() < 0 ? -1 : static_cast<int>(combo->currentData().toUInt());
}

// Each entry shows the name and carries its key as item data, which SelectedKey reads, so a key
// need not equal its position in the box.
QComboBox* NameBox(QWidget* parent, const char* name, const CServerGroupTable& names, int table)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::fromUtf8(name));
    for (const auto& [key, text] : names.GetTable(table))
        combo->addItem(QString::fromStdString(text), QVariant::fromValue(key));
    // The first entry is preselected, and its key takes part in Compose even if the operator never
    // touches the box. An empty table leaves the index at -1.
    combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
    return combo;
}

QLineEdit* ReadOnlyCentred(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setReadOnly(true);
    edit->setAlignment(Qt::AlignCenter);
    // Wide enough for the ten characters of a full ServerID, with one more digit and 16 pixels to
    // spare.
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0xFFFFFFFF0")) + 16);
    return edit;
}
} // namespace

// The widget pointers have no value until the Build steps set them, so those steps come before the
// connections, and the list is filled last.
CTallymanDlg::CTallymanDlg(CBailiffManager& runInfos, CBindServerID& binds, const CServerGroupTable& names,
                           QWidget* parent)
    : QDialog(parent), m_model(runInfos, binds)
{
    setWindowTitle(QStringLiteral("Tallyman ( ID Matching )"));
    setObjectName(QStringLiteral("CTallymanDlg"));
    QMenuBar* menuBar = BuildMenu();
    // BuildIDBox hands the button back through this pointer; it is needed only for the connection
    // below, so it is not a member.
    QPushButton* match = nullptr;
    QGroupBox* idBox = BuildIDBox(match);
    QGroupBox* namesBox = BuildNameBoxes(names);
    QGroupBox* listBox = BuildList();

    auto* top = new QVBoxLayout(this);
    top->setMenuBar(menuBar);
    auto* upper = new QHBoxLayout;
    upper->addWidget(idBox, 0);
    upper->addWidget(namesBox, 1);
    top->addLayout(upper);
    top->addWidget(listBox, 1);
    resize(960, 560);

    connect(match, &QPushButton::clicked, this, &CTallymanDlg::Match);
    // activated comes from a pick by the user, not from setCurrentIndex. Until the first pick the
    // new ServerID therefore stays 0 and its field empty, although the boxes already show entries.
    connect(m_type, &QComboBox::activated, this, &CTallymanDlg::TypeChanged);
    for (QComboBox* combo : {m_group, m_zone, m_channel})
        connect(combo, &QComboBox::activated, this, &CTallymanDlg::Compose);
    // A selected row puts its ServerID cell into the upper field; when the selection is emptied
    // the field keeps its last text.
    connect(m_list, &QTableWidget::itemSelectionChanged, this, [this] {
        const QList<QTableWidgetItem*> selected = m_list->selectedItems();
        if (selected.isEmpty())
            return;
        const QTableWidgetItem* item = m_list->item(selected.first()->row(), 1);
        m_selected->setText(item ? item->text().left(259) : QString());
    });

    (void)m_model.LoadAndPrune();
    // Follows the load, so that the rows show the bindings as they stand after the prune.
    FillList();
}

QMenuBar* CTallymanDlg::BuildMenu()
{
    // The desktop has no system menu of a dialog: the about entry has a menu of its own.
    auto* menuBar = new QMenuBar(this);
    QMenu* help = menuBar->addMenu(QStringLiteral("Help(&H)"));
    connect(help->addAction(QString::fromUtf8("Tallyman 정보(&A)...")), &QAction::triggered, this, [this] {
        // The box lives on the stack: exec returns only once it is closed.
        QMessageBox box(this);
        box.setWindowTitle(QString::fromUtf8("Tallyman 정보"));
        box.setIconPixmap(QApplication::windowIcon().pixmap(32, 32));
        box.setText(QStringLiteral("Tallyman Version 1.0"));
        box.addButton(QString::fromUtf8("확인"), QMessageBox::AcceptRole);
        box.exec();
    });
    return menuBar;
}

QGroupBox* CTallymanDlg::BuildIDBox(QPushButton*& match)
{
    auto* idBox = new QGroupBox(this);
    auto* idLayout = new QGridLayout(idBox);
    m_selected = ReadOnlyCentred(idBox, "SelectedServerID");
    m_new = ReadOnlyCentred(idBox, "NewServerID");
    match = new QPushButton(QStringLiteral("Match"), idBox);
    match->setObjectName(QStringLiteral("Match"));
    // Buttons in a dialog take Enter by default. With this off, Enter on the focused button passes
    // on to keyPressEvent, which closes the dialog instead of matching.
    match->setAutoDefault(false);
    idLayout->addWidget(new QLabel(QString::fromUtf8("▷ Selected Server ID"), idBox), 0, 0);
    idLayout->addWidget(m_selected, 0, 1);
    // Spans both rows, beside the selected and the new ServerID.
    idLayout->addWidget(match, 0, 2, 2, 1);
    idLayout->addWidget(new QLabel(QString::fromUtf8("▷▷ New Server ID"), idBox), 1, 0);
    idLayout->addWidget(m_new, 1, 1);
    return idBox;
}

QGroupBox* CTallymanDlg::BuildNameBoxes(const CServerGroupTable& names)
{
    auto* namesBox = new QGroupBox(this);
    auto* namesLayout = new QGridLayout(namesBox);
    m_type = NameBox(namesBox, "ServerType", names, CServerGroupTable::SERVER_TYPE_TABLE);
    m_group = NameBox(namesBox, "ServerGroup", names, CServerGroupTable::SERVER_GROUP_TABLE);
    m_zone = NameBox(namesBox, "Zone", names, CServerGroupTable::ZONE_TABLE);
    m_channel = NameBox(namesBox, "Channel", names, CServerGroupTable::CHANNEL_TABLE);
    // Labels and boxes are paired by index, which is also the grid column, so both arrays have to
    // keep the same order.
    const char* labels[] = {"ServerType", "ServerGroup", "Zone", "Channel"};
    QComboBox* boxes[] = {m_type, m_group, m_zone, m_channel};
    for (int i = 0; i < 4; ++i)
    {
        namesLayout->addWidget(new QLabel(QString::fromUtf8(labels[i]), namesBox), 0, i);
        namesLayout->addWidget(boxes[i], 1, i);
    }
    // These three stay closed until a type is picked, even though the type box already shows its
    // first entry. A closed box still gives its key to Compose.
    m_group->setEnabled(false);
    m_zone->setEnabled(false);
    m_channel->setEnabled(false);
    return namesBox;
}

QGroupBox* CTallymanDlg::BuildList()
{
    auto* listBox = new QGroupBox(QString::fromUtf8("▶ RunInfo List"), this);
    auto* listLayout = new QVBoxLayout(listBox);
    m_list = new QTableWidget(listBox);
    m_list->setObjectName(QStringLiteral("RunInfoList"));
    // The order is shared with the cells in FillList. Match relies on column 0 being the RunID and
    // column 1 the ServerID, and the selection handler on column 1 as well.
    const std::pair<const char*, int> columns[] = {{"RunID", 45}, {"ServerID", 100}, {"IP", 105},
                                                   {"Name", 100}, {"Path", 390},     {"Option", 140}};
    m_list->setColumnCount(6);
    for (int i = 0; i < 6; ++i)
    {
        m_list->setHorizontalHeaderItem(i, new QTableWidgetItem(QString::fromUtf8(columns[i].first)));
        m_list->setColumnWidth(i, columns[i].second);
    }
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    // Whole rows, one at a time: the first selected item is then enough to find the row.
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Match reads the RunID and the bound state from the cell texts, so an edited cell would
    // change what gets bound.
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->setWordWrap(false);
    QPalette palette = m_list->palette();
    // Background and text colour are set together, so that a desktop theme with light text does
    // not make the pale list unreadable.
    palette.setColor(QPalette::Base, QColor(255, 255, 215));
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    m_list->setPalette(palette);  // the selection stays visible without the focus
    listLayout->addWidget(m_list);
    return listBox;
}

// Rebuilds all rows from the model. The selection goes with the old rows, so the operator selects
// again before another match.
void CTallymanDlg::FillList()
{
    m_list->setRowCount(0);
    for (const CTallymanModel::Row& row : m_model.Rows())
    {
        const int index = m_list->rowCount();
        m_list->insertRow(index);
        // Six texts in the order of the column headings.
        const QString cells[] = {QString::number(row.runID), QString::fromStdString(row.serverID),
                                 QString::fromStdString(row.ip),    QString::fromStdString(row.name),
                                 QString::fromStdString(row.path), QString::fromStdString(row.option)};
        for (int column = 0; column < 6; ++column)
        {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            // The table takes ownership of the item, and deletes it when the rows are cleared.
            m_list->setItem(index, column, item);
        }
    }
}

void CTallymanDlg::Compose()
{
    // Keys of closed boxes are passed too; Tallyman::Compose decides which of them the type keeps.
    // With type 1, group 3, zone 1 and channel 5 the result is 0x00050301, the zone being dropped.
    m_newServerID = Tallyman::Compose(SelectedKey(m_type), SelectedKey(m_group), SelectedKey(m_zone),
                                      SelectedKey(m_channel));
    m_new->setText(QString::fromStdString(Tallyman::ServerIDText(m_newServerID)));
}

void CTallymanDlg::TypeChanged()
{
    // Comes first because EnabledFor takes the type from the ServerID just composed.
    Compose();
    const Tallyman::Enabled enabled = Tallyman::EnabledFor(m_newServerID);
    m_group->setEnabled(enabled.group);
    m_zone->setEnabled(enabled.zone);
    m_channel->setEnabled(enabled.channel);
}

// Binds the composed ServerID to the selected run info. The model unbinds, binds and saves; this
// method supplies the row's state and turns the result into messages.
void CTallymanDlg::Match()
{
    const QList<QTableWidgetItem*> selected = m_list->selectedItems();
    // Also guards the first() below, which needs a non-empty list.
    if (selected.isEmpty())
    {
        ShowMessage(QString::fromUtf8(Tallyman::SelectFirst));
        return;
    }
    const int row = selected.first()->row();
    const std::uint32_t runID = m_list->item(row, 0)->text().toUInt();
    // Bound means any text other than the "not matched" one. A binding to ServerID 0 shows as
    // 0x00000000 and so counts as bound.
    const bool wasBound = m_list->item(row, 1)->text() != QString::fromUtf8(Tallyman::NotMatched);
    switch (m_model.Match(runID, wasBound, m_newServerID))
    {
    // Returns without refilling, so the list and its selection stay as they were before the
    // attempt.
    case CTallymanModel::MatchResult::BindingError:
        ShowMessage(QString::fromUtf8(Tallyman::BindingError));
        if (m_model.AuditFailed())
            ShowMessage(QString::fromUtf8(Tallyman::NotAudited));
        return;
    // The binding holds in memory although the file was not written, so the list is still refilled
    // to show it.
    case CTallymanModel::MatchResult::SaveFailed:
        ShowMessage(QString::fromUtf8(Tallyman::SaveFailed));
        break;
    case CTallymanModel::MatchResult::Bound:
        break;
    }
    // A separate message, since a record can fail to be written even when the match itself went
    // well.
    if (m_model.AuditFailed())
        ShowMessage(QString::fromUtf8(Tallyman::NotAudited));
    FillList();
}

void CTallymanDlg::ShowMessage(const QString& text)
{
    // With a sink set no modal box opens, so a test is not held up waiting for a click.
    if (Sink())
        Sink()(text);
    else
        QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
}

void CTallymanDlg::SetMessageSinkForTest(std::function<void(const QString&)> sink)
{
    Sink() = std::move(sink);
}

void CTallymanDlg::keyPressEvent(QKeyEvent* event)
{
    // Return is the key of the main block, Enter that of the keypad. Other keys go on to QDialog,
    // where Escape closes the dialog too.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        accept();  // Enter is OK, which ends the program like the close box
        return;
    }
    QDialog::keyPressEvent(event);
}
