#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"

#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtConsoleWindow.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMetaObject>
#include <QStyle>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

CQtServerConsole::CQtServerConsole(std::unique_ptr<QApplication> application)
    : m_application(std::move(application)), m_takeScheduled(std::make_shared<std::atomic<bool>>(false))
{
    setObjectName("serverConsole");
    // The server ends through its menu or the console's close button, never because a window went.
    QApplication::setQuitOnLastWindowClosed(false);
}

CQtServerConsole::~CQtServerConsole()
{
    delete m_window.data();
    delete m_trayMenu;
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
    queue.SetWakeup([this, scheduled] {
        if (!scheduled->exchange(true))
            QMetaObject::invokeMethod(this, [this] { TakeMessages(); }, Qt::QueuedConnection);
    });
    scheduled->store(true);
    QMetaObject::invokeMethod(this, [this] { TakeMessages(); }, Qt::QueuedConnection);
    QApplication::exec();
    queue.SetWakeup({});
    m_queue = nullptr;
    m_handle = nullptr;
}

void CQtServerConsole::TakeMessages()
{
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
    m_trayMenu = new QMenu;
    m_trayMenu->setObjectName("trayMenu");
    if (icon.menu != nullptr)
        BuildMenu(*m_trayMenu, *icon.menu);
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setObjectName("trayIcon");
    m_trayIcon->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    m_trayIcon->setToolTip(QString::fromStdString(icon.tooltip));
    m_trayIcon->setContextMenu(m_trayMenu);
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
    delete m_trayMenu;
    m_trayMenu = nullptr;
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

void CQtServerConsole::CloseWindow()
{
    // Deleted, not closed: closing from the menu must not look like the close button.
    delete m_window.data();
}

void CQtServerConsole::ShowOutput(const std::string& line)
{
    const QString text = QString::fromStdString(line);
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
std::unique_ptr<IServerConsole> CreateFrontEnd(FrontEndChoice choice, int& argc, char** argv)
{
    if (choice == FrontEndChoice::Terminal)
        return std::make_unique<CTerminalConsole>();
    const auto has = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY") && !has("QT_QPA_PLATFORM"))
    {
        if (choice == FrontEndChoice::Tray)
            std::fprintf(stderr, "no display for the tray front end; using the terminal console\n");
        return std::make_unique<CTerminalConsole>();
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    if (choice == FrontEndChoice::Default && !QSystemTrayIcon::isSystemTrayAvailable())
        return std::make_unique<CTerminalConsole>();
    return std::make_unique<CQtServerConsole>(std::move(application));
}
} // namespace ZirConsoleQt
