/*
 * Builds the chart from scratch on each redraw instead of appending to it. One pass over the
 * samples fills a line for the total and one for each group and finds the highest total; the axes
 * are then sized from those results, and the lines are added and attached last. The window holds
 * references to the history and the group table and keeps no data of its own, so a redraw shows
 * whatever the two contain at that moment.
 */
#include "Steward/App/HistoryWindow.h"

#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "Steward/ViewLogic/UserCounts.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QValueAxis>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <algorithm>

CHistoryWindow::CHistoryWindow(const StewardView::CUserCountHistory& history, const CServerGroupTable& table,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), m_history(history), m_table(table)
{
    setObjectName(QStringLiteral("UserCountHistory"));
    setWindowTitle(QStringLiteral("User Count History"));
    m_chart = new QChart;
    m_chart->setTitle(QStringLiteral("Users seen by this console"));
    m_view = new QChartView(m_chart, this);
    m_view->setRenderHint(QPainter::Antialiasing);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    resize(800, 480);
    Redraw();
}

void CHistoryWindow::Redraw()
{
    m_chart->removeAllSeries();
    // removeAllSeries deletes the series, but removeAxis hands the axis back to the caller, so it
    // has to be deleted here or each redraw would leave two behind.
    for (QAbstractAxis* axis : m_chart->axes())
    {
        m_chart->removeAxis(axis);
        delete axis;
    }
    const auto& samples = m_history.Samples();
    auto* total = new QLineSeries;
    total->setName(QStringLiteral("Total"));
    QPen bold = total->pen();
    bold.setWidth(3);
    total->setPen(bold);
    // Slot 0 is the total, so the line of groups[i] is series[i + 1]; the sample loop relies on
    // this order.
    std::vector<QLineSeries*> series{total};
    const std::vector<std::uint8_t> groups = m_history.Groups();
    for (std::uint8_t group : groups)
    {
        auto* line = new QLineSeries;
        const char* name = m_table.GetName(CServerGroupTable::SERVER_GROUP_TABLE, group);
        line->setName(name ? QString::fromUtf8(name) : QStringLiteral("Group %1").arg(group));
        series.push_back(line);
    }
    // The floor of 10 keeps the count axis readable with few or no users: its range is then 0 to
    // 11.
    long long top = 10;
    for (const auto& sample : samples)
    {
        const qreal x = static_cast<qreal>(QDateTime::fromSecsSinceEpoch(sample.when).toMSecsSinceEpoch());
        total->append(x, static_cast<qreal>(sample.total));
        top = std::max(top, sample.total);
        for (std::size_t i = 0; i < groups.size(); ++i)
        {
            const auto found = sample.groups.find(groups[i]);
            // A group missing from a sample counts as zero users, so its line still gets a point
            // at that time and drops instead of bridging the gap.
            series[i + 1]->append(x, found == sample.groups.end() ? 0.0 : static_cast<qreal>(found->second));
        }
    }
    auto* timeAxis = new QDateTimeAxis;
    timeAxis->setFormat(QStringLiteral("HH:mm:ss"));
    timeAxis->setTitleText(QStringLiteral("Time"));
    auto* countAxis = new QValueAxis;
    countAxis->setLabelFormat(QStringLiteral("%d"));
    countAxis->setTitleText(QStringLiteral("Users"));
    countAxis->setRange(0, static_cast<qreal>(top) * 1.1);
    m_chart->addAxis(timeAxis, Qt::AlignBottom);
    m_chart->addAxis(countAxis, Qt::AlignLeft);
    if (!samples.empty())
    {
        const qint64 first = QDateTime::fromSecsSinceEpoch(samples.front().when).toMSecsSinceEpoch();
        const qint64 last = QDateTime::fromSecsSinceEpoch(samples.back().when).toMSecsSinceEpoch();
        // The time axis spans at least 10 seconds. With a single sample, first equals last and the
        // range would otherwise have no width.
        timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(first),
                           QDateTime::fromMSecsSinceEpoch(std::max(last, first + 10000)));
    }
    for (QLineSeries* line : series)
    {
        // A series can be attached only to an axis of the same chart, so both must have been added
        // before attachAxis.
        m_chart->addSeries(line);
        line->attachAxis(timeAxis);
        line->attachAxis(countAxis);
    }
}

void CHistoryWindow::keyPressEvent(QKeyEvent* event)
{
    // A window of its own closes as dialogs do.
    if (event->key() == Qt::Key_Escape || event->matches(QKeySequence::Close) ||
        (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier))
    {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
