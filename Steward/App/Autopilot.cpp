/*
 * Plays a command file against the running console. Load checks the whole file and keeps its
 * commands; Start then sets a 100 ms timer going, and each tick calls Step, which passes the
 * current line to Run. Run answers true when the command is over and false to be called again, so
 * the wait commands are polls and never block the event loop. Fail records the failure, stops the
 * timer and closes the main window.
 */
#include "Steward/App/Autopilot.h"

#include "Steward/App/LoginDlg.h"
#include "Steward/App/MainFrame.h"
#include "Steward/App/MessageBoxes.h"
#include "Steward/App/StewardView.h"

#include "Steward/Core/StewardApp.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <map>

namespace
{
// Searches submenus depth first and returns the first action whose data holds the command number.
// An entry that opens a submenu is searched but never matched itself.
QAction* FindCommand(QMenu* menu, int command)
{
    for (QAction* action : menu->actions())
    {
        if (action->menu())
        {
            if (QAction* found = FindCommand(action->menu(), command))
                return found;
        }
        else if (action->data().toInt() == command)
            return action;
    }
    return nullptr;
}

// An unreadable file and a blank first line both give an empty string, which LogIn reports as no
// password. Trimming drops the line end.
QString ReadFirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}
} // namespace

CAutopilot::CAutopilot(CMainFrame& frame, CStewardApp& app) : QObject(&frame), m_frame(frame), m_app(app)
{
    // The timer only runs from Start on, so Load can fail before anything has happened.
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, &CAutopilot::Step);
}

bool CAutopilot::Load(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        std::fprintf(stderr, "steward: cannot read the autopilot file %s; give a readable file\n", path.c_str());
        return false;
    }
    // Every command is checked before the first one runs, so that a typo does not surface only
    // after the console has connected and logged in.
    static const std::map<QString, int> arguments = {
        {"connect", 0}, {"login", 2},  {"promote", 0}, {"wait-manager", 0}, {"wait-status", 1}, {"select", 3},
        {"context", 4}, {"resize", 2}, {"grab", 1},    {"sleep", 1},        {"quit", 0},
    };
    int number = 0;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
    {
        // Blank and comment lines count too, so the number in an error message is the line's
        // number in the file.
        ++number;
        // Everything from the first '#' is cut, even inside an argument, so a file name with '#'
        // cannot be given.
        const QString command = line.section(QLatin1Char('#'), 0, 0).trimmed();
        if (command.isEmpty())
            continue;
        const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const auto known = arguments.find(words.front());
        // The table counts the words after the command: "resize 800 600" has three words and needs
        // two. Only the number of words is checked here, not their values.
        if (known == arguments.end() || known->second != words.size() - 1)
        {
            std::fprintf(stderr, "steward: %s line %d: %s '%s'; see steward --help\n",
                         path.c_str(), number, known == arguments.end() ? "unknown command" : "wrong number of words in",
                         qPrintable(command));
            return false;
        }
        m_lines << command;
    }
    return true;
}

void CAutopilot::Start()
{
    m_stepStarted = QDateTime::currentMSecsSinceEpoch();
    m_timer->start();
}

void CAutopilot::Fail(const QString& why)
{
    // The command's name is printed from m_next, which Step advances only after success, so it is
    // still the failing one.
    std::printf("autopilot: %s failed: %s\n", qPrintable(m_lines.value(m_next)), qPrintable(why));
    std::fflush(stdout);
    m_failed = true;
    m_timer->stop();
    m_frame.close();
}

void CAutopilot::Step()
{
    // One command at a time; a modal dialog runs its own loop, and the step timer still fires.
    static bool busy = false;
    // Once the last command is done the ticks do nothing; the console stays open unless the file
    // ended it with quit.
    if (busy || m_failed || m_next >= m_lines.size())
        return;
    busy = true;
    const QString line = m_lines[m_next];
    if (Run(line.split(QLatin1Char(' '), Qt::SkipEmptyParts)))
    {
        // Run also returns true after a Fail, meaning the command is over. Without this check a
        // failed step would be printed as ok too.
        if (!m_failed)
        {
            std::printf("autopilot: %s ok\n", qPrintable(line));
            std::fflush(stdout);
            ++m_next;
            // Each command gets its own time limit, counted from the end of the one before.
            m_stepStarted = QDateTime::currentMSecsSinceEpoch();
        }
    }
    else if (QDateTime::currentMSecsSinceEpoch() - m_stepStarted > StepTimeoutMs)
        Fail(QStringLiteral("no result within %1 ms").arg(StepTimeoutMs));
    busy = false;
}

bool CAutopilot::LogIn(const QString& id, const QString& passwordFile)
{
    auto* dialog = qobject_cast<CLoginDlg*>(QApplication::activeModalWidget());
    // The dialog may not be up yet, so this is no failure: the step is tried again until the time
    // limit.
    if (!dialog)
        return false;
    const QString password = ReadFirstLine(passwordFile);
    if (password.isEmpty())
    {
        Fail(QStringLiteral("no password in %1").arg(passwordFile));
        return true;
    }
    dialog->findChild<QLineEdit*>(QStringLiteral("LoginID1057"))->setText(id);
    dialog->findChild<QLineEdit*>(QStringLiteral("LoginPassword1058"))->setText(password);
    dialog->accept();
    return true;
}

// select GRID ROW COLUMN
bool CAutopilot::SelectCell(const QStringList& words)
{
    QTableWidget* table = m_frame.View()->Grid(static_cast<StewardView::GridKind>(words[1].toInt()));
    // A cell counts only if it holds an item, so a row or column outside the grid fails here as
    // well.
    if (!table || !table->item(words[2].toInt(), words[3].toInt()))
    {
        Fail(QStringLiteral("no such grid cell"));
        return true;
    }
    table->setCurrentCell(words[2].toInt(), words[3].toInt());
    return true;
}

// context GRID ROW COLUMN COMMAND: opens the grid's context menu on the cell and triggers the command.
bool CAutopilot::ChooseFromContextMenu(const QStringList& words)
{
    const auto grid = static_cast<StewardView::GridKind>(words[1].toInt());
    QTableWidget* table = m_frame.View()->Grid(grid);
    QMenu* menu = m_frame.View()->ContextMenu(grid);
    QTableWidgetItem* cell = table ? table->item(words[2].toInt(), words[3].toInt()) : nullptr;
    if (!cell || !menu)
    {
        Fail(QStringLiteral("no such grid cell"));
        return true;
    }
    // Raises the same signal as a right click; both the signal and visualItemRect use viewport
    // coordinates. The lines below rely on the handler returning with the menu still open.
    emit table->customContextMenuRequested(table->visualItemRect(cell).center());
    QAction* action = FindCommand(menu, words[4].toInt());
    // Read before the menu is closed, since closing hides it. The menu is closed before the action
    // runs, so a dialog the action opens does not appear under an open menu.
    const bool shown = menu->isVisible();
    menu->close();
    if (!shown || !action || !action->isEnabled())
    {
        Fail(shown ? QStringLiteral("no enabled menu command %1").arg(words[4])
                   : QStringLiteral("the context menu did not open"));
        return true;
    }
    action->trigger();
    return true;
}

bool CAutopilot::Run(const QStringList& words)
{
    const QString command = words.value(0);
    if (command == QLatin1String("connect"))
    {
        m_frame.Connect();
        return true;
    }
    if (command == QLatin1String("login") && words.size() == 3)
        return LogIn(words[1], words[2]);
    if (command == QLatin1String("promote"))
    {
        if (m_app.IsManager())
            return true;
        // The answer has to be in place before the click, because the question comes up during it.
        // The step ends without waiting for the rights; wait-manager does that.
        StewardBox::SetNextAnswers(QMessageBox::Yes);
        m_frame.View()->findChild<QPushButton*>(QStringLiteral("PromoteMe1027"))->click();
        return true;
    }
    if (command == QLatin1String("wait-manager"))
        return m_app.IsManager();
    // "wait-status 2" is done as soon as the store holds two or more process states.
    if (command == QLatin1String("wait-status") && words.size() == 2)
        return m_app.GetConsoleStore().GetProcessStatuses().size() >= words[1].toULongLong();
    if (command == QLatin1String("select") && words.size() == 4)
        return SelectCell(words);
    if (command == QLatin1String("context") && words.size() == 5)
        return ChooseFromContextMenu(words);
    if (command == QLatin1String("grab") && words.size() == 2)
    {
        if (!m_frame.grab().save(words[1]))
            Fail(QStringLiteral("cannot write %1").arg(words[1]));
        return true;
    }
    if (command == QLatin1String("resize") && words.size() == 3)
    {
        // A maximized window is brought back to normal first, so that the given size takes effect.
        m_frame.showNormal();
        m_frame.resize(words[1].toInt(), words[2].toInt());
        return true;
    }
    // Polled once per tick: "sleep 250" ends at the first tick at or after 250 ms, about 300. The
    // step time limit covers this wait too, so a longer pause takes several sleep lines.
    if (command == QLatin1String("sleep") && words.size() == 2)
        return QDateTime::currentMSecsSinceEpoch() - m_stepStarted >= words[1].toLongLong();
    if (command == QLatin1String("quit"))
    {
        m_timer->stop();
        m_frame.close();
        return true;
    }
    // Load has already checked name and word count, so this is reached only if a command stands in
    // its table without a branch here. A new command needs both.
    Fail(QStringLiteral("unknown command"));
    return true;
}
