#pragma once
// "User Count History": a line chart of the total and per-group user counts the main view has
// sampled at each status refresh (the last 24 hours at most). Redrawn whenever a sample is
// added; Escape and Ctrl+W close it. UI thread only.

#include <QWidget>

class CServerGroupTable;
class QChart;
class QChartView;

namespace StewardView
{
class CUserCountHistory;
}

class CHistoryWindow : public QWidget
{
    Q_OBJECT

public:
    // history and table must outlive the window.
    CHistoryWindow(const StewardView::CUserCountHistory& history, const CServerGroupTable& table,
                   QWidget* parent = nullptr);

    // Rebuilds the series from the history.
    void Redraw();
    QChart* Chart() const { return m_chart; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    const StewardView::CUserCountHistory& m_history;
    const CServerGroupTable& m_table;
    QChart* m_chart = nullptr;
    QChartView* m_view = nullptr;
};
