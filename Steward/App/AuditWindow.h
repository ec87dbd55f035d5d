#pragma once
// "Audit Trail": the latest records of castellan's audit trail for a MASTER operator, in a table
// (time in local time, operator, address, kind, RunID, answer, detail), with filters, Refresh and
// Older (the next page). castellan answers the query; the window redraws when the core posts
// "REFRESH AUDIT LIST". Registered as STEWARD_AUDIT_WINDOW while it exists. Escape and Ctrl+W
// close it. UI thread only.

#include <QWidget>

class CStewardApp;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

class CAuditWindow : public QWidget
{
    Q_OBJECT

public:
    // app must outlive the window.
    explicit CAuditWindow(CStewardApp& app, QWidget* parent = nullptr);
    ~CAuditWindow() override;

    // Asks castellan for the latest records the filters select (a filter typed wrong is said in
    // the status line and nothing is sent).
    void Refresh();
    // Asks for the page older than what is shown.
    void ShowOlder();
    // Redraws the table and the status line from the core's records.
    void Redraw();

    QTableWidget* Table() const { return m_table; }
    QString StatusText() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CStewardApp& m_app;
    QLineEdit* m_since = nullptr;
    QLineEdit* m_until = nullptr;
    QLineEdit* m_operator = nullptr;
    QLineEdit* m_runID = nullptr;
    QComboBox* m_kind = nullptr;
    QSpinBox* m_limit = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_older = nullptr;
    QLabel* m_status = nullptr;
    QTableWidget* m_table = nullptr;
};
