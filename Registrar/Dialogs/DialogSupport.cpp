/*
 * Builds the read-only lists of the setup editor's windows, fills and reads them, and shows
 * messages. The lists are plain table widgets: a row is appended as texts, its key travels in the
 * first cell, and the selection is asked for by row. Messages pass through one function, which
 * hands them to a test's sink when one is set and otherwise opens a modal box; ReportEdit builds
 * on it to turn the result of an edit into a message and a yes or no.
 */
#include "Registrar/Dialogs/DialogSupport.h"

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include "Registrar/Core/RegistrarEditor.h"

namespace
{
// One sink for the whole program, created at first use. An empty function means that boxes are
// shown.
std::function<void(const QString&)>& Sink()
{
    static std::function<void(const QString&)> sink;
    return sink;
}
} // namespace

namespace RegistrarUi
{
QTableWidget* MakeReportList(QWidget* parent, const std::vector<Column>& columns, const QColor& background)
{
    auto* list = new QTableWidget(parent);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList headings;
    for (const Column& column : columns)
        headings << QString::fromUtf8(column.first);
    list->setHorizontalHeaderLabels(headings);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
        list->setColumnWidth(i, columns[static_cast<std::size_t>(i)].second);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 6);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(true);
    list->setWordWrap(false);
    // Text is set to black together with the light background, so a dark desktop theme cannot make
    // it unreadable.
    QPalette palette = list->palette();
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Text, Qt::black);
    list->setPalette(palette);
    return list;
}

void AddRow(QTableWidget* list, const QStringList& cells, const QVariant& data)
{
    const int row = list->rowCount();
    list->insertRow(row);
    // Cells beyond the last column are dropped. Missing cells get no item, and CellText reads them
    // as empty text.
    for (int column = 0; column < cells.size() && column < list->columnCount(); ++column)
    {
        auto* item = new QTableWidgetItem(cells[column]);
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        if (column == 0)
            item->setData(Qt::UserRole, data);
        list->setItem(row, column, item);
    }
}

int SelectedRow(const QTableWidget* list)
{
    // Whole rows are selected one at a time, so the first selected item is enough to know the row.
    const QList<QTableWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? -1 : selected.first()->row();
}

QString CellText(const QTableWidget* list, int row, int column)
{
    // item() gives null for a cell without an item and for a row or column outside the table.
    const QTableWidgetItem* item = list->item(row, column);
    return item ? item->text() : QString();
}

void ShowMessage(QWidget* parent, const QString& text, bool warning)
{
    // A modal box would block a test, so the sink comes first. It receives the text but not
    // whether it is a warning.
    if (Sink())
    {
        Sink()(text);
        return;
    }
    const QString caption = QApplication::applicationDisplayName();
    if (warning)
        QMessageBox::warning(parent, caption, text, QMessageBox::Ok);
    else
        QMessageBox::information(parent, caption, text, QMessageBox::Ok);
}

void SetMessageSinkForTest(std::function<void(const QString&)> sink)
{
    Sink() = std::move(sink);
}

bool ReportEdit(QWidget* parent, const CRegistrarEditor& editor, const std::string& failure)
{
    if (!failure.empty())
    {
        ShowMessage(parent, QString::fromStdString(failure));
        return false;
    }
    // The edit itself is already stored, so a waiting audit record brings a warning but still
    // returns true.
    if (editor.AuditFailed())
        ShowMessage(parent, QString::fromUtf8(RegistrarText::NotAudited), true);
    return true;
}

void ShowAbout(QWidget* parent, const QString& caption, const QString& text)
{
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setIconPixmap(QApplication::windowIcon().pixmap(32, 32));
    box.setText(text);
    box.addButton(QString::fromUtf8("확인"), QMessageBox::AcceptRole);
    box.exec();
}
} // namespace RegistrarUi
