/*
 * Runs a server's operator console on top of a replaceable front end. A typed line is tried
 * against the console's own command table first, then against the command factory, whose result is
 * echoed and queued, not run here. Replies leave through VPrintOutput, which drops text while the
 * console is closed, whereas information text is kept and shown at the next Open. m_lock guards
 * only the open flag and that text and is released before each front-end call; the command table
 * has no lock and stays with one thread.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ConsoleWindow.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{
std::string FormatText(const char* format, va_list args)
{
    char text[CConsoleWindow::MaxTextLength + 1];
    // vsnprintf returns the length the whole text would have had: for 9000 characters n is 9000
    // while the buffer holds 8191, hence the clamp below. An error and an empty result both give
    // an empty string.
    int n = std::vsnprintf(text, sizeof(text), format, args);
    if (n <= 0)
        return std::string();
    return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), CConsoleWindow::MaxTextLength));
}

// "Open Console(&O)" -> "Open Console(O)": the mnemonic mark is no use on a terminal.
std::string PlainMenuText(const std::string& text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // "Save && Exit" becomes "Save & Exit": the first mark stays because another follows it,
        // the second is dropped.
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&')
            continue;
        plain += text[i];
    }
    return plain;
}

void CollectMenuItems(const CMenuItem& menu, const std::string& prefix,
                      std::vector<std::pair<std::uint32_t, std::string>>& out)
{
    // Submenus are walked in place, so entries keep the menu's order and carry their path, as in
    // "Tray / Exit(E)". The root's own text is left out.
    for (const CMenuItem& item : menu.items)
    {
        if (item.IsSubmenu())
            CollectMenuItems(item, prefix + PlainMenuText(item.text) + " / ", out);
        else if (!item.IsSeparator())
            out.emplace_back(item.command, prefix + PlainMenuText(item.text));
    }
}
} // namespace

CConsoleWindow::CConsoleWindow(IServerConsole& frontEnd, CCommandProcess& commands, const CCommandFactory& factory,
                               CMessageQueue& owner, const CMenuItem* menu)
    : m_frontEnd(frontEnd), m_commands(commands), m_factory(factory), m_owner(owner), m_menu(menu),
      m_infoText(InitialInfoText)
{
    AddBuiltInCommands();
}

CConsoleWindow::~CConsoleWindow()
{
    (void)Close();
}

bool CConsoleWindow::Open(const char* title)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_open)
            return true;
    }
    const char* text = title != nullptr ? title : "";
    m_title.assign(text, strnlen(text, MaxTitleLength));
    if (!m_frontEnd.OpenWindow(m_title))
        return false;
    std::string info;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set only once the window exists. Copying the text under the same lock means a concurrent
        // PrintInfo either lands in this copy or finds the console open and shows its text itself.
        m_open = true;
        info = m_infoText;
    }
    m_frontEnd.ShowInfo(info);
    return true;
}

bool CConsoleWindow::Close()
{
    if (!m_frontEnd.CanClose())
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_open)
            return true;
        m_open = false;
    }
    m_frontEnd.CloseWindow();
    return true;
}

bool CConsoleWindow::IsOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
}

void CConsoleWindow::PrintOutput(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintOutput(format, args);
    va_end(args);
}

void CConsoleWindow::PrintInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintInfo(format, args);
    va_end(args);
}

void CConsoleWindow::VPrintOutput(const char* format, va_list args)
{
    if (!IsOpen())
        return;
    std::string text = FormatText(format, args);
    if (!text.empty())
        m_frontEnd.ShowOutput(text);
}

void CConsoleWindow::VPrintInfo(const char* format, va_list args)
{
    std::string text = FormatText(format, args);
    if (text.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_infoText = text;
        if (!m_open)
            return;
    }
    m_frontEnd.ShowInfo(text);
}

std::string CConsoleWindow::GetInfoText() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_infoText;
}

void CConsoleWindow::HandleInputLine(const std::string& input)
{
    std::string line = input.substr(0, std::min(input.size(), MaxInputLength));
    if (line.empty())
        return;
    // Console commands win over factory commands of the same name and are not echoed.
    if (RunConsoleCommand(line))
        return;
    CCommand* command = m_factory.Create(line.data(), line.size());
    if (command != nullptr)
    {
        // Echoed before Add, because a queued command may run on another thread and could print
        // ahead of its own echo. The "%s" keeps percent signs in the line from being read as
        // format directives.
        PrintOutput("%s", line.c_str());
        m_commands.Add(command);
    }
    else
        PrintOutput("%s", UnknownCommandText);
}

bool CConsoleWindow::RunConsoleCommand(const std::string& line)
{
    // "menu  105" gives the name "menu" and the arguments "105". A line starting with a blank has
    // an empty name, which AddConsoleCommand refuses to register, so it goes on to the factory.
    const std::size_t end = line.find_first_of(" \t");
    const std::string name = line.substr(0, end);
    for (const ConsoleCommand& command : m_consoleCommands)
    {
        if (command.name != name)
            continue;
        std::string arguments;
        if (end != std::string::npos)
        {
            const std::size_t start = line.find_first_not_of(" \t", end);
            if (start != std::string::npos)
                arguments = line.substr(start);
        }
        // Copy: the action may add console commands.
        ConsoleAction action = command.action;
        action(arguments);
        return true;
    }
    return false;
}

bool CConsoleWindow::AddConsoleCommand(const char* name, const char* help, ConsoleAction action)
{
    // A name containing a blank could never match, since RunConsoleCommand cuts the typed name at
    // the first one.
    if (name == nullptr || name[0] == '\0' || std::strpbrk(name, " \t") != nullptr || !action)
        return false;
    for (ConsoleCommand& command : m_consoleCommands)
    {
        if (command.name == name)
        {
            command.help = help != nullptr ? help : "";
            command.action = std::move(action);
            return true;
        }
    }
    m_consoleCommands.push_back(ConsoleCommand{name, help != nullptr ? help : "", std::move(action)});
    return true;
}

bool CConsoleWindow::AddConsoleCommand(const char* name, const char* help, std::uint32_t menuCommand)
{
    CMessageQueue* owner = &m_owner;
    return AddConsoleCommand(name, help, [owner, menuCommand](const std::string&) {
        (void)owner->Post(WM_COMMAND, menuCommand, 0);
    });
}

void CConsoleWindow::AddBuiltInCommands()
{
    (void)AddConsoleCommand("help", "list the commands", [this](const std::string&) { PrintHelp(); });
    (void)AddConsoleCommand("status", "show the information text", [this](const std::string&) { PrintStatus(); });
    CMessageQueue* owner = &m_owner;
    (void)AddConsoleCommand("exit", "shut the server down", [owner](const std::string&) { owner->PostQuit(0); });
    // ChooseMenuItem dereferences m_menu without a test, so "menu" must not be registered when
    // there is no menu.
    if (m_menu != nullptr)
        (void)AddConsoleCommand("menu", "choose a tray-menu item by number",
                                [this](const std::string& arguments) { ChooseMenuItem(arguments); });
}

void CConsoleWindow::PrintHelp()
{
    PrintOutput("Console commands:");
    for (const ConsoleCommand& command : m_consoleCommands)
        PrintOutput("  %-12s %s", command.name.c_str(), command.help.c_str());
    if (m_menu != nullptr)
    {
        std::vector<std::pair<std::uint32_t, std::string>> items;
        CollectMenuItems(*m_menu, "", items);
        for (const auto& [number, text] : items)
            PrintOutput("  menu %-7u %s", number, text.c_str());
    }
    if (m_factory.GetCount() != 0)
    {
        PrintOutput("Server commands:");
        for (std::size_t i = 0; i < m_factory.GetCount(); ++i)
            PrintOutput("  %s", m_factory.GetName(i));
    }
}

void CConsoleWindow::PrintStatus()
{
    const std::string info = GetInfoText();
    // The view points into info, which therefore has to live through the loop. "a\r\n\r\nb" prints
    // "a" and "b": the blank line formats to nothing and VPrintOutput drops it.
    std::string_view rest(info);
    while (!rest.empty())
    {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        PrintOutput("%.*s", static_cast<int>(line.size()), line.data());
        // Has to come before the step below: npos + 1 wraps to 0, so nothing would be removed and
        // the last line would repeat forever.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

void CConsoleWindow::ChooseMenuItem(const std::string& arguments)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(arguments.c_str(), &end, 10);
    // The whole argument must be a number: "105x" stops at the x. The range is tested before the
    // cast, because with a 64-bit unsigned long 4294967401 would shrink to 105.
    if (arguments.empty() || end == arguments.c_str() || *end != '\0' || number > 0xFFFFFFFFul ||
        !ZirMenuResource::HasCommand(*m_menu, static_cast<std::uint32_t>(number)))
    {
        PrintOutput("%s", UnknownCommandText);
        return;
    }
    (void)m_owner.Post(WM_COMMAND, static_cast<std::uintptr_t>(number), 0);
}
