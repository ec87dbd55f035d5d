/*
 * Shows the records of the audit trail in a list under a row of filter boxes. Each refresh takes
 * the same path: the typed texts are collected unparsed, CAuditView checks them and reads the
 * records, and then either the list is filled anew or the problem is written to the status line.
 * The button, a choice in the kind box and Enter all lead to that one refresh. The boxes, the list
 * and the status line must exist before the first refresh, which the constructor runs as its last
 * step.
 */
#include "Registrar/Dialogs/AuditDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Registrar/Dialogs/DialogSupport.h"

namespace
{
// The object name lets the box be found by name; the placeholder shows the expected form while the
// box is empty.
QLineEdit* FilterEdit(QWidget* parent, const char* name, const char* placeholder)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setPlaceholderText(QString::fromUtf8(placeholder));
    return edit;
}

// The trimmed text of a box; nothing when it is empty (no filter).
std::optional<std::string> Typed(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed.toStdString();
}
} // namespace

CAuditDlg::CAuditDlg(CSQLite& sqlite, QWidget* parent) : QDialog(parent), m_view(sqlite)
{
    setWindowTitle(QStringLiteral("Audit"));
    setObjectName(QStringLiteral("CAuditDlg"));
    auto* top = new QVBoxLayout(this);
    top->addLayout(BuildFilters());
    // The order of these columns is the order in which FillList passes its cells.
    m_list = RegistrarUi::MakeReportList(this,
                                         {{"Time", 215},
                                          {"Operator", 130},
                                          {"Address", 105},
                                          {"Kind", 90},
                                          {"RunID", 60},
                                          {"Answer", 55},
                                          {"Detail", 360}},
                                         QColor(245, 245, 245));
    m_list->setObjectName(QStringLiteral("AuditList"));
    m_list->horizontalHeader()->setStretchLastSection(true);  // the detail takes the width left
    top->addWidget(m_list, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("AuditStatus"));
    top->addWidget(m_status);
    resize(1080, 560);
    // The boxes are still empty here, so the window opens with the unfiltered records.
    Refresh();
}

QLayout* CAuditDlg::BuildFilters()
{
    auto* filters = new QGridLayout;
    m_since = FilterEdit(this, "Since", "YYYY-MM-DD[THH:MM[:SS]]");
    m_until = FilterEdit(this, "Until", "YYYY-MM-DD[THH:MM[:SS]]");
    m_operator = FilterEdit(this, "Operator", "ID or registrar:<user>");
    m_runID = FilterEdit(this, "RunID", "RunID");
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("Kind"));
    // The first entry carries no data. TypedFilter knows it by its index 0 and sets no kind.
    m_kind->addItem(QStringLiteral("(every kind)"));
    for (const char* kind : AuditKinds::All)
        m_kind->addItem(QString::fromUtf8(kind), QString::fromUtf8(kind));
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("Refresh"));
    refresh->setAutoDefault(false);  // Enter is handled by the window (it refreshes)
    connect(refresh, &QPushButton::clicked, this, &CAuditDlg::Refresh);
    // activated is sent for a choice by the user, not for setCurrentIndex, so code that sets the
    // box must refresh by itself.
    connect(m_kind, &QComboBox::activated, this, &CAuditDlg::Refresh);

    const std::pair<const char*, QWidget*> boxes[] = {{"Since", m_since},       {"Until", m_until},
                                                      {"Operator", m_operator}, {"RunID", m_runID},
                                                      {"Kind", m_kind}};
    int column = 0;
    for (const auto& [label, box] : boxes)
    {
        // Row 0 holds the label and row 1 the box under it; the column moves on only after both
        // are placed, which leaves the next free one for the button.
        filters->addWidget(new QLabel(QString::fromUtf8(label), this), 0, column);
        filters->addWidget(box, 1, column++);
    }
    filters->addWidget(refresh, 1, column);
    return filters;
}

// Leaves an unset value for an empty box, which means no filter. Nothing is checked here: a RunID
// of "seven" goes through as typed and is refused by the view.
RegistrarAudit::FilterText CAuditDlg::TypedFilter() const
{
    RegistrarAudit::FilterText text;
    text.since = Typed(m_since->text());
    text.until = Typed(m_until->text());
    text.operatorID = Typed(m_operator->text());
    text.runID = Typed(m_runID->text());
    // Index 0 is the entry for every kind and -1 is no selection; both leave the kind unset.
    if (m_kind->currentIndex() > 0)
        text.kind = m_kind->currentData().toString().toStdString();
    return text;
}

void CAuditDlg::Refresh()
{
    // An empty string means success. Otherwise it is the sentence for the status line, and
    // returning before FillList is what keeps the old rows.
    const std::string problem = m_view.Refresh(TypedFilter());
    if (!problem.empty())
    {
        m_status->setText(QString::fromStdString(problem));  // the list keeps what it showed
        return;
    }
    FillList();
    m_status->setText(QString::fromStdString(m_view.Summary()));
}

void CAuditDlg::FillList()
{
    // AddRow appends, so the old rows have to go first or each refresh would add to them.
    m_list->setRowCount(0);
    for (const CAuditView::Row& row : m_view.Rows())
        RegistrarUi::AddRow(m_list,
                            {QString::fromStdString(row.time), QString::fromStdString(row.operatorID),
                             QString::fromStdString(row.address), QString::fromStdString(row.kind),
                             QString::fromStdString(row.runID), QString::fromStdString(row.answer),
                             QString::fromStdString(row.detail)},
                            QVariant::fromValue(static_cast<qlonglong>(row.seq)));
}

// A line edit passes Enter on to its window, so the key arrives here from the filter boxes too.
// Other keys keep QDialog's meaning, such as Escape closing the window.
void CAuditDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        Refresh();
        event->accept();  // Enter never closes this window
        return;
    }
    QDialog::keyPressEvent(event);
}
