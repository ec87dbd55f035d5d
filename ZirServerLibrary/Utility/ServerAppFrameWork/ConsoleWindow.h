#pragma once
// The operator console of a server: an information box (a block of status text), an output list
// and an input line, shown by the front end (a terminal or a desktop window). A line typed into
// the input line becomes a command from the command factory, which is echoed and waits in the
// framework's command list for the next pulse; an unknown one is answered with
// "Can't recognize command. Please reinput.". The console also knows a few commands of its own
// that stand for the tray menu's items ("help", "status", "exit", "menu <number>" and what the
// application adds), so a server without a desktop can be driven the same way.
// Owned by the framework. Open, Close, HandleInputLine and AddConsoleCommand: main thread;
// PrintOutput, PrintInfo and the observers: any thread.

#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Platform/MessageQueue/MessageQueue.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CConsoleWindow
{
public:
    static constexpr std::size_t MaxTextLength = 8191;   // one output line or information text
    static constexpr std::size_t MaxTitleLength = 127;
    static constexpr std::size_t MaxInputLength = 511;
    static constexpr std::size_t MaxOutputLines = 101;   // the output list keeps at most this many
    static constexpr const char* InitialInfoText = "information ====================================";
    static constexpr const char* UnknownCommandText = "Can't recognize command. Please reinput.";

    // What a console command does with the text after its name.
    using ConsoleAction = std::function<void(const std::string& arguments)>;

    // Every reference must outlive the console. owner is the framework's window (the queue to
    // which console commands post); menu (may be null) is the tray menu whose items "menu <n>"
    // may choose.
    CConsoleWindow(IServerConsole& frontEnd, CCommandProcess& commands, const CCommandFactory& factory,
                   CMessageQueue& owner, const CMenuItem* menu);
    virtual ~CConsoleWindow();
    CConsoleWindow(const CConsoleWindow&) = delete;
    CConsoleWindow& operator=(const CConsoleWindow&) = delete;

    // Shows the console with title (cut to 127 characters); true when it shows already. Main thread.
    [[nodiscard]] bool Open(const char* title);
    // Hides the console; output printed while it is closed is dropped. A console that may not be
    // closed (a terminal) stays open: false then. Main thread.
    bool Close();
    bool IsOpen() const;

    // Format (printf) into one text of at most 8191 characters; a non-empty one goes to the
    // output list (PrintOutput) or replaces the information text (PrintInfo), if the console is
    // open. Any thread.
    void PrintOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VPrintOutput(const char* format, va_list args);
    void VPrintInfo(const char* format, va_list args);

    // The input line's Enter: runs line (cut to 511 characters) as a console command or hands it to
    // the command factory. Main thread.
    void HandleInputLine(const std::string& line);

    // Adds a console command (replacing one of the same name, the built-in ones included). The
    // menuCommand form posts that tray-menu command to the framework's window. Main thread.
    [[nodiscard]] bool AddConsoleCommand(const char* name, const char* help, ConsoleAction action);
    [[nodiscard]] bool AddConsoleCommand(const char* name, const char* help, std::uint32_t menuCommand);

    // The information text last printed. Any thread.
    std::string GetInfoText() const;
    const std::string& GetTitle() const { return m_title; }   // main thread

private:
    struct ConsoleCommand
    {
        std::string name;
        std::string help;
        ConsoleAction action;
    };

    void AddBuiltInCommands();
    bool RunConsoleCommand(const std::string& line);
    void PrintHelp();
    void PrintStatus();
    void ChooseMenuItem(const std::string& arguments);

    IServerConsole& m_frontEnd;
    CCommandProcess& m_commands;
    const CCommandFactory& m_factory;
    CMessageQueue& m_owner;
    const CMenuItem* m_menu;

    std::vector<ConsoleCommand> m_consoleCommands;   // main thread
    std::string m_title;                             // main thread

    mutable std::mutex m_lock;
    bool m_open = false;                             // guarded by m_lock
    std::string m_infoText;                          // guarded by m_lock
};
