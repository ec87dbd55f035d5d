#pragma once
// The desktop front end of a server: a tray icon whose right-click menu is the application's
// tray menu, and the console window on the operator's demand. The main thread runs Qt's event
// loop, which also takes the framework's window messages. A QApplication must exist on the main
// thread while the object lives (CreateFrontEnd makes one and hands it over).
// Main (GUI) thread only, except ShowOutput and ShowInfo (any thread).

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtConsoleWindow.h"

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class QMenu;
class QSystemTrayIcon;

class CQtServerConsole : public QObject, public IServerConsole
{
    Q_OBJECT

public:
    // application: the QApplication this front end created and now owns (null when the caller
    // keeps its own).
    explicit CQtServerConsole(std::unique_ptr<QApplication> application = {});
    ~CQtServerConsole() override;

    void Attach(IServerConsoleHost* host) override;
    void Detach() override;
    // Runs Qt's event loop until the quit message; the messages are taken from it in order.
    void RunMessageLoop(CMessageQueue& queue, const MessageHandler& handle) override;

    bool AddTrayIcon(const CTrayIconRecord& icon) override;
    bool RemoveTrayIcon(int iconNumber) override;
    void PopupTrayMenu() override;

    // Without a tray to open it from, the console shows from the start.
    bool IsOpenAtStart() const override;
    bool OpenWindow(const std::string& title) override;
    void CloseWindow() override;
    void ShowOutput(const std::string& line) override;
    void ShowInfo(const std::string& text) override;

    // For tests and the application: the shown parts (null when not shown).
    QSystemTrayIcon* GetTrayIcon() const { return m_trayIcon; }
    QMenu* GetTrayMenu() const { return m_trayMenu.get(); }
    CQtConsoleWindow* GetWindow() const { return m_window; }

private:
    void BuildMenu(QMenu& into, const CMenuItem& menu);
    void TakeMessages();

    std::unique_ptr<QApplication> m_application;   // destroyed last
    IServerConsoleHost* m_host = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;          // child of this
    std::unique_ptr<QMenu> m_trayMenu;              // menus take no QObject parent here
    QPointer<CQtConsoleWindow> m_window;            // top-level; deleted by CloseWindow

    // The message loop in progress.
    CMessageQueue* m_queue = nullptr;
    const MessageHandler* m_handle = nullptr;
    std::shared_ptr<std::atomic<bool>> m_takeScheduled;
};

namespace ZirConsoleQt
{
enum class FrontEndChoice
{
    Default,    // the desktop one when a display and a tray are there, else the terminal
    Terminal,   // --headless
    Tray,       // --tray: the desktop one whenever a display is there
};

// The front end a server program asked for (see FrontEndChoice); makes the QApplication for a
// desktop front end from argc/argv, which must outlive it. Main thread, once.
std::unique_ptr<IServerConsole> CreateFrontEnd(FrontEndChoice choice, int& argc, char** argv);
} // namespace ZirConsoleQt
