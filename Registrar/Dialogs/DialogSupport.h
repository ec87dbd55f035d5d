#pragma once
// Pieces every window of the setup editor uses: the report-view lists (full-row single
// selection, grid lines, a background colour, fixed column widths), and the message boxes,
// which a test can catch instead of showing.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CRegistrarEditor;
class QTableWidget;
class QWidget;

namespace RegistrarUi
{
using Column = std::pair<const char*, int>;  // heading, width in pixels

QTableWidget* MakeReportList(QWidget* parent, const std::vector<Column>& columns, const QColor& background);
// Appends a row; `data` goes to the first cell's Qt::UserRole.
void AddRow(QTableWidget* list, const QStringList& cells, const QVariant& data = QVariant());
// The selected row, or -1.
int SelectedRow(const QTableWidget* list);
QString CellText(const QTableWidget* list, int row, int column);

// An information box with an OK button (a warning box when `warning`).
void ShowMessage(QWidget* parent, const QString& text, bool warning = false);
// Tests: every message goes to `sink` instead of a box; an empty function restores the boxes.
void SetMessageSinkForTest(std::function<void(const QString&)> sink);

// After an edit: the message of its failure, or, when the edit was made but its audit record
// could not be written (the database stayed busy; the record waits for the next edit), a
// warning saying so. True when the edit was made.
bool ReportEdit(QWidget* parent, const CRegistrarEditor& editor, const std::string& failure);

// The about box: the program's icon, "<program> Version 1.0" and a button "확인".
void ShowAbout(QWidget* parent, const QString& caption, const QString& text);
} // namespace RegistrarUi
