/*
 * Runs a server's front end on Qt: the tray menu, the console window and the framework's message
 * queue share the main thread's event loop. Operator actions travel from Qt signals to the
 * attached host, and messages queued for the server come back through TakeMessages to the handler
 * given to RunMessageLoop. Output from other threads reaches the window as queued calls.
 * CreateFrontEnd chooses between this console and the terminal one, trying the desktop in a child
 * process before it makes the real QApplication.
 */
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"

#include "ZirServerLibrary/Utility/ServerAppFrameWork/DesktopFrontEnd.h"

#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtConsoleWindow.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMetaObject>
#include <QStyle>
#include <QSystemTrayIcon>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BaseLibrary/Log/ServerLog.h"

CQtServerConsole::CQtServerConsole(std::unique_ptr<QApplication> application)
    : m_application(std::move(application)), m_takeScheduled(std::make_shared<std::atomic<bool>>(false))
{
    setObjectName("serverConsole");
    // The server ends through its menu or the console's close button, never because a window went.
    QApplication::setQuitOnLastWindowClosed(false);
}

CQtServerConsole::~CQtServerConsole()
{
    // The window has no parent, so nothing else would free it. Widgets must go while the
    // QApplication still lives, and m_application is destroyed only after this body.
    delete m_window.data();
    m_trayMenu.reset();
    delete m_trayIcon;
    m_trayIcon = nullptr;
}

void CQtServerConsole::Attach(IServerConsoleHost* host)
{
    m_host = host;
}

void CQtServerConsole::Detach()
{
    m_host = nullptr;
}

void CQtServerConsole::RunMessageLoop(CMessageQueue& queue, const MessageHandler& handle)
{
    m_queue = &queue;
    m_handle = &handle;
    // Posts from any thread schedule one pass over the queue on the main thread.
    std::shared_ptr<std::atomic<bool>> scheduled = m_takeScheduled;
    // exchange returns the old value, so only the first post since the last pass queues a call:
    // ten quick posts cost one pass. The callback holds its own share of the flag.
    queue.SetWakeup([this, scheduled] {
        if (!scheduled->exchange(true))
            QMetaObject::invokeMethod(this, [this] { TakeMessages(); }, Qt::QueuedConnection);
    });
    // Messages posted before the wakeup was set have scheduled nothing, so the first pass is
    // queued by hand; the flag is raised first to keep new posts from adding a second.
    scheduled->store(true);
    QMetaObject::invokeMethod(this, [this] { TakeMessages(); }, Qt::QueuedConnection);
    QApplication::exec();
    queue.SetWakeup({});
    m_queue = nullptr;
    m_handle = nullptr;
}

void CQtServerConsole::TakeMessages()
{
    // Lowered before the queue is read: a message that arrives during the loop is either taken by
    // it or schedules another pass. Lowered afterwards, a late message could lie there unnoticed.
    m_takeScheduled->store(false);
    if (m_queue == nullptr)
        return;
    ZirMessage message;
    while (m_queue->Peek(message))
    {
        if (message.message == WM_QUIT)
        {
            m_queue = nullptr;   // the messages behind the quit message stay for the shutdown
            QApplication::exit(static_cast<int>(message.wParam));
            return;
        }
        (*m_handle)(message);
        CMessageQueue::Done(message);
    }
}

// Walks the item tree recursively, one QMenu per submenu. An entry with command 105 captures that
// number by value and posts it when triggered; the host is looked up at that moment, so a menu
// still there after Detach posts nothing.
void CQtServerConsole::BuildMenu(QMenu& into, const CMenuItem& menu)
{
    for (const CMenuItem& item : menu.items)
    {
        if (item.IsSeparator())
            into.addSeparator();
        else if (item.IsSubmenu())
            BuildMenu(*into.addMenu(QString::fromStdString(item.text)), item);
        else
        {
            const std::uint32_t command = item.command;
            QAction* action = into.addAction(QString::fromStdString(item.text));
            action->setData(command);
            connect(action, &QAction::triggered, this, [this, command] {
                if (m_host != nullptr)
                    m_host->PostMenuCommand(command);
            });
        }
    }
}

bool CQtServerConsole::AddTrayIcon(const CTrayIconRecord& icon)
{
    (void)RemoveTrayIcon(icon.iconNumber);
    m_trayMenu = std::make_unique<QMenu>();
    m_trayMenu->setObjectName("trayMenu");
    if (icon.menu != nullptr)
        BuildMenu(*m_trayMenu, *icon.menu);
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setObjectName("trayIcon");
    m_trayIcon->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    m_trayIcon->setToolTip(QString::fromStdString(icon.tooltip));
    // setContextMenu does not take ownership, so m_trayMenu keeps the menu alive and
    // RemoveTrayIcon frees it after the icon.
    m_trayIcon->setContextMenu(m_trayMenu.get());
    // Without a tray the icon simply does not show; the server still runs.
    m_trayIcon->show();
    return true;
}

bool CQtServerConsole::RemoveTrayIcon(int)
{
    if (m_trayIcon == nullptr)
        return true;
    m_trayIcon->hide();
    delete m_trayIcon;
    m_trayIcon = nullptr;
    m_trayMenu.reset();
    return true;
}

void CQtServerConsole::PopupTrayMenu()
{
    if (m_trayMenu != nullptr)
        m_trayMenu->popup(QCursor::pos());
}

bool CQtServerConsole::IsOpenAtStart() const
{
    return !QSystemTrayIcon::isSystemTrayAvailable();
}

bool CQtServerConsole::OpenWindow(const std::string& title)
{
    if (m_window)
        return true;
    m_window = new CQtConsoleWindow(QString::fromStdString(title));
    connect(m_window, &CQtConsoleWindow::inputLineEntered, this, [this](const QString& line) {
        if (m_host != nullptr)
            m_host->PostInputLine(line.toStdString());
    });
    connect(m_window, &CQtConsoleWindow::closedByOperator, this, [this] {
        if (m_host != nullptr)
            m_host->PostWindowClosed();
    });
    m_window->show();
    return true;
}

// m_window is a QPointer and turns null on deletion, so a second call deletes nothing and
// OpenWindow can make a new window.
void CQtServerConsole::CloseWindow()
{
    // Deleted, not closed: closing from the menu must not look like the close button.
    delete m_window.data();
}

void CQtServerConsole::ShowOutput(const std::string& line)
{
    const QString text = QString::fromStdString(line);
    // m_window is tested on the main thread when the call runs, not here; a line that arrives
    // while no window exists is dropped.
    QMetaObject::invokeMethod(this, [this, text] {
        if (m_window)
            m_window->AppendOutput(text);
    }, Qt::QueuedConnection);
}

void CQtServerConsole::ShowInfo(const std::string& text)
{
    const QString info = QString::fromStdString(text);
    QMetaObject::invokeMethod(this, [this, info] {
        if (m_window)
            m_window->SetInfo(info);
    }, Qt::QueuedConnection);
}

namespace ZirConsoleQt
{
namespace
{
constexpr int DesktopProbeTimeoutMs = 5000;

// Whether Qt can open the desktop: a display that is named but has nothing behind it, or a
// platform plugin that fails, ends a Qt program on the spot. The trial runs in a child process
// (nothing else runs yet), so a failure costs the child, not the server. False with the reason.
bool DesktopOpens(int argc, char** argv, std::string& reason)
{
    const pid_t child = ::fork();
    if (child < 0)
    {
        reason = std::string("the desktop cannot be tried (") + std::strerror(errno) + ")";
        return false;
    }
    if (child == 0)
    {
        // No core file, no messages: the parent tells the operator in one line.
        const rlimit noCore = {0, 0};
        (void)::setrlimit(RLIMIT_CORE, &noCore);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull >= 0)
        {
            (void)::dup2(devNull, 1);
            (void)::dup2(devNull, 2);
        }
        // QApplication removes the options it knows from argc and argv. Here it changes the
        // child's copies, so the parent's arguments stay whole for the real one.
        int childArgc = argc;
        // If this constructor returns, the desktop has opened; _exit then ends the child without
        // running destructors or exit handlers.
        QApplication trial(childArgc, argv);
        ::_exit(0);
    }

    int status = 0;
    // Asks every 20 ms without blocking; waited adds up the sleeps, so the limit of 5000 is
    // reached after 250 of them.
    for (int waited = 0;; waited += 20)
    {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
        {
            reason = "the desktop trial was lost";
            return false;
        }
        if (waited >= DesktopProbeTimeoutMs)
        {
            // Still ours (not collected): ending it cannot hit another process.
            (void)::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            reason = "the display does not answer";
            return false;
        }
        ::usleep(20000);
    }
    // An abort inside Qt ends the child by a signal, and WIFEXITED is then false.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    reason = "the desktop cannot be opened";
    return false;
}

} // namespace

std::unique_ptr<IServerConsole> CreateFrontEnd(FrontEndChoice choice, int& argc, char** argv)
{
    if (choice == FrontEndChoice::Terminal)
        return std::make_unique<CTerminalConsole>();
    const std::string display = DesktopDisplayName();
    if (display.empty())
        return TerminalConsoleBecause("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
    std::string reason;
    if (!DesktopOpens(argc, argv, reason))
        return TerminalConsoleBecause(reason + " (" + display + ")");
    auto application = std::make_unique<QApplication>(argc, argv);
    // The tray can be asked for only once a QApplication exists. On this fallback the unique_ptr
    // destroys it again, so the terminal front end runs without one.
    if (choice == FrontEndChoice::Default && !QSystemTrayIcon::isSystemTrayAvailable())
        return TerminalConsoleBecause("the desktop has no tray (" + display + "); --tray shows the console window instead");
    return std::make_unique<CQtServerConsole>(std::move(application));
}
} // namespace ZirConsoleQt
