#pragma once
// Drives the running console from a file of commands, for scripted end-to-end runs: the same
// menus, dialogs and context menus an operator uses, one step at a time from the event loop.
// Every step is printed to standard output; a step that fails (or times out) ends the program
// with status 1. UI thread only.
//
// Commands, one per line ('#' starts a comment):
//   connect                          Connetion > Connect to Castellan
//   login ID PASSWORD_FILE           answers the login dialog (password read from the file)
//   promote                          "Promote me!", answering its question with Yes
//   wait-manager                     until this console holds manager rights
//   wait-status N                    until process states of N servers are known
//   select GRID ROW COLUMN           clicks a grid cell (GRID: the grid's number, e.g. 1017, 1003)
//   context GRID ROW COLUMN COMMAND  right click on a grid cell and choose the menu command
//   resize WIDTH HEIGHT              gives the main window that size
//   grab FILE                        saves a picture of the main window (PNG)
//   sleep MS                         lets the console run for MS milliseconds
//   quit                             closes the console

#include <QObject>
#include <QStringList>

#include <string>

class CMainFrame;
class CStewardApp;
class QTimer;

class CAutopilot : public QObject
{
    Q_OBJECT

public:
    static constexpr int StepTimeoutMs = 15000;

    // frame and app must outlive the autopilot.
    CAutopilot(CMainFrame& frame, CStewardApp& app);

    // Reads the command file; false (with a line on standard error) when it cannot be read.
    [[nodiscard]] bool Load(const std::string& path);
    void Start();
    bool Failed() const { return m_failed; }

private:
    void Step();
    // True when the current command is done, false to try again at the next step.
    bool Run(const QStringList& words);
    // The commands with more than a line to them; each true when done, as Run.
    bool LogIn(const QString& id, const QString& passwordFile);
    bool SelectCell(const QStringList& words);
    bool ChooseFromContextMenu(const QStringList& words);
    void Fail(const QString& why);

    CMainFrame& m_frame;
    CStewardApp& m_app;
    QTimer* m_timer = nullptr;
    QStringList m_lines;
    int m_next = 0;
    qint64 m_stepStarted = 0;
    bool m_failed = false;
};
