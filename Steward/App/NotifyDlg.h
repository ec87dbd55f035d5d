#pragma once
// "Notify Dialog": a notice text for game servers, sent line by line with a delay per line and
// repeated at an interval, as timed jobs of the console's job list that keep running while the
// dialog is open. Closing the dialog (after a warning) cancels whatever is still pending.
// UI thread only.

#include <QDialog>

#include <cstdint>
#include <memory>

class CStewardApp;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace StewardView
{
class CTimedJobList;
class INotifySender;
}

class CNotifyDlg : public QDialog
{
    Q_OBJECT

public:
    // mode 0: every game server; 1: those of serverID's group; 2: that server. app and jobs must
    // outlive the dialog.
    CNotifyDlg(CStewardApp& app, StewardView::CTimedJobList& jobs, int mode, std::uint32_t serverID,
               QWidget* parent = nullptr);
    ~CNotifyDlg() override;

    QTreeWidget* Targets() const { return m_targets; }

public slots:
    void reject() override;

private:
    void OnNotify();
    void OnHeaderClicked(int column);

    CStewardApp& m_app;
    StewardView::CTimedJobList& m_jobs;
    std::unique_ptr<StewardView::INotifySender> m_sender;
    QTreeWidget* m_targets = nullptr;
    QPlainTextEdit* m_contents = nullptr;
    QLineEdit* m_delay = nullptr;
    QLineEdit* m_interval = nullptr;
    QComboBox* m_frequency = nullptr;
    QPushButton* m_notify = nullptr;
    int m_sortColumn = -1;
    bool m_descending = false;
    bool m_scheduled = false;
};
