#pragma once
// "Audit": the audit trail of the management database, read only. Filters (since, until,
// operator, RunID, kind) above a list of the latest records they select, newest first, and a
// refresh that reads the file again (castellan keeps writing while the window is open). A value
// that cannot be used is said below the list, which keeps what it showed. Enter refreshes and
// never closes the window. User-interface thread only.

#include <QDialog>

#include "Registrar/Core/AuditView.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;

class CAuditDlg : public QDialog
{
    Q_OBJECT
public:
    // Shows what the empty filters select. `sqlite` (the management database's connection) must
    // outlive the window.
    explicit CAuditDlg(CSQLite& sqlite, QWidget* parent = nullptr);

    // Reads the records again with the filters as typed.
    void Refresh();

    QLineEdit* SinceEdit() const { return m_since; }
    QLineEdit* UntilEdit() const { return m_until; }
    QLineEdit* OperatorEdit() const { return m_operator; }
    QLineEdit* RunIDEdit() const { return m_runID; }
    QComboBox* KindCombo() const { return m_kind; }
    QTableWidget* List() const { return m_list; }
    QLabel* Status() const { return m_status; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLayout* BuildFilters();
    RegistrarAudit::FilterText TypedFilter() const;
    void FillList();

    CAuditView m_view;
    QLineEdit* m_since;
    QLineEdit* m_until;
    QLineEdit* m_operator;
    QLineEdit* m_runID;
    QComboBox* m_kind;
    QTableWidget* m_list;
    QLabel* m_status;
};
