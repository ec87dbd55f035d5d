/*
 * Shows the audit records held by the core's CAuditFeed and sends the queries that fill it.
 * Refresh turns the filter widgets into an AuditFilter and hands it to the feed; ShowOlder asks
 * the feed for the next page. Answers do not come back to these calls: a RefreshAuditList message
 * reaches event, which redraws from the feed. The window keeps no records of its own, so Redraw
 * can run at any time and shows whatever the feed holds.
 */
#include "Steward/App/AuditWindow.h"

#include "Steward/App/StewardEvents.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/ViewLogic/AuditView.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace
{
// The name becomes the object name, by which tests find the field. The parent owns the returned
// widget.
QLineEdit* Field(QWidget* parent, const char* name, const char* hint)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(QString::fromLatin1(hint));
    return edit;
}
} // namespace

// Qt::Window makes this a top-level window even when it has a parent. Opening it sends no query;
// the closing Redraw shows what the feed already holds.
CAuditWindow::CAuditWindow(CStewardApp& app, QWidget* parent) : QWidget(parent, Qt::Window), m_app(app)
{
    setObjectName(QStringLiteral("AuditTrail"));
    setWindowTitle(QStringLiteral("Audit Trail"));

    m_since = Field(this, "AuditSince", "YYYY-MM-DD [HH:MM[:SS]]");
    m_until = Field(this, "AuditUntil", "YYYY-MM-DD [HH:MM[:SS]]");
    m_operator = Field(this, "AuditOperator", "any operator");
    m_runID = Field(this, "AuditRunID", "any RunID");
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("AuditKind"));
    m_kind->addItem(QStringLiteral("any"));
    for (const char* kind : AuditKinds::All)
        m_kind->addItem(QString::fromLatin1(kind));
    m_limit = new QSpinBox(this);
    m_limit->setObjectName(QStringLiteral("AuditLimit"));
    m_limit->setRange(1, 1000);
    m_limit->setValue(200);
    m_refresh = new QPushButton(QStringLiteral("Refresh"), this);
    m_refresh->setObjectName(QStringLiteral("AuditRefresh"));
    m_older = new QPushButton(QStringLiteral("Older"), this);
    m_older->setObjectName(QStringLiteral("AuditOlder"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("AuditStatus"));

    auto* filters = new QHBoxLayout;
    const std::pair<const char*, QWidget*> fields[] = {{"Since", m_since},       {"Until", m_until},
                                                       {"Operator", m_operator}, {"RunID", m_runID},
                                                       {"Kind", m_kind},         {"Records", m_limit}};
    for (const auto& [label, widget] : fields)
    {
        filters->addWidget(new QLabel(QString::fromLatin1(label), this));
        filters->addWidget(widget);
    }
    filters->addWidget(m_refresh);
    filters->addWidget(m_older);

    const auto& titles = StewardView::AuditColumnTitles();
    m_table = new QTableWidget(0, static_cast<int>(titles.size()), this);
    m_table->setObjectName(QStringLiteral("AuditTable"));
    QStringList header;
    for (const char* title : titles)
        header << QString::fromLatin1(title);
    m_table->setHorizontalHeaderLabels(header);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setStretchLastSection(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(m_table);
    layout->addWidget(m_status);
    resize(1100, 520);

    connect(m_refresh, &QPushButton::clicked, this, &CAuditWindow::Refresh);
    connect(m_older, &QPushButton::clicked, this, &CAuditWindow::ShowOlder);
    // Enter in a text filter works like the Refresh button. A change of kind or record count waits
    // for the next Refresh.
    for (QLineEdit* edit : {m_since, m_until, m_operator, m_runID})
        connect(edit, &QLineEdit::returnPressed, this, &CAuditWindow::Refresh);
    // Registered only after the widgets exist, since a refresh message leads to Redraw, which uses
    // the table, the Older button and the status label.
    m_app.RegisterWindow(STEWARD_AUDIT_WINDOW, AsStewardWindow(this));
    Redraw();
}

// Takes the window out of the core's register, so that no message is addressed to it once it is
// gone.
CAuditWindow::~CAuditWindow()
{
    m_app.UnregisterWindow(STEWARD_AUDIT_WINDOW);
}

void CAuditWindow::Refresh()
{
    StewardView::CAuditFilterForm form;
    form.since = m_since->text().toStdString();
    form.until = m_until->text().toStdString();
    form.operatorID = m_operator->text().toStdString();
    form.runID = m_runID->text().toStdString();
    form.kind = m_kind->currentText().toStdString();
    form.limit = m_limit->value();
    AuditFilter filter;
    std::string error;
    // The filters are read before the session is looked at, so a typing error is reported even
    // when not logged in. The table keeps its rows.
    if (!StewardView::ReadAuditFilter(form, filter, error))
    {
        m_status->setText(QString::fromStdString(error));
        return;
    }
    ClientNet::CSession* session = m_app.IsLoggedIn() ? m_app.GetCurrentSession() : nullptr;
    if (!session || !m_app.GetAuditFeed().Request(*session, filter))
    {
        m_status->setText(QStringLiteral("Not logged in to castellan: connect and log in first"));
        return;
    }
    // Shows the feed's state right after the request; the records themselves follow with the
    // message.
    Redraw();
}

// Does nothing without a logged-in session or when the feed declines. The filter widgets are not
// read here, so edits made since the last Refresh do not affect the older page.
void CAuditWindow::ShowOlder()
{
    ClientNet::CSession* session = m_app.IsLoggedIn() ? m_app.GetCurrentSession() : nullptr;
    if (session && m_app.GetAuditFeed().RequestOlder(*session))
        Redraw();
}

void CAuditWindow::Redraw()
{
    const CAuditFeed& feed = m_app.GetAuditFeed();
    const auto& records = feed.GetRecords();
    m_table->setUpdatesEnabled(false);
    // Shrinking the row count deletes the surplus items, so a shorter result leaves no old rows
    // behind.
    m_table->setRowCount(static_cast<int>(records.size()));
    for (int row = 0; row < static_cast<int>(records.size()); ++row)
    {
        const auto cells = StewardView::AuditRowTexts(records[static_cast<std::size_t>(row)]);
        for (int column = 0; column < static_cast<int>(cells.size()); ++column)
        {
            QTableWidgetItem* item = m_table->item(row, column);
            // Items from the last redraw are reused; only rows that are new have none yet.
            if (!item)
            {
                item = new QTableWidgetItem;
                m_table->setItem(row, column, item);
            }
            item->setText(QString::fromStdString(cells[static_cast<std::size_t>(column)]));
        }
    }
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setUpdatesEnabled(true);
    // Older needs a finished query as well as more records, so it stays disabled while an answer
    // is still due.
    m_older->setEnabled(feed.HasMore() && feed.GetState() == CAuditFeed::EState::Done);
    m_status->setText(QString::fromStdString(feed.StatusText()));
}

QString CAuditWindow::StatusText() const
{
    return m_status->text();
}

// Ordinary Qt events go to QWidget. Every core message counts as handled, though only
// RefreshAuditList has an effect.
bool CAuditWindow::event(QEvent* event)
{
    CStewardMessage* message = AsStewardMessage(event);
    if (!message)
        return QWidget::event(event);
    if (message->m_id == EStewardMessage::RefreshAuditList)
        Redraw();
    return true;
}

void CAuditWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape || event->matches(QKeySequence::Close))
    {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
