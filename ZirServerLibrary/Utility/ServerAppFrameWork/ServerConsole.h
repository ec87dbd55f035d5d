#pragma once
// The front end of a server process: what shows the tray icon with the application's menu and
// the operator console (information box, output list, input line), and what runs the main
// thread's message loop. Two implementations exist: the terminal console (standard input and
// output, in this library) and the desktop one (tray icon and console window, in the Qt-only
// library beside this one). The framework owns its front end and talks to it only through this
// interface; the front end reports the operator's actions through IServerConsoleHost.

#include "BaseLibrary/Platform/MessageQueue/MessageQueue.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One item of a tray menu: a command item (text and command number), a submenu (text and items)
// or a separator (no text, no items). Texts mark the mnemonic letter with '&'.
struct CMenuItem
{
    std::string text;
    std::uint32_t command = 0;
    std::vector<CMenuItem> items;

    bool IsSeparator() const { return text.empty() && items.empty(); }
    bool IsSubmenu() const { return !items.empty(); }
};

// The menus a program shows, by resource number (a program registers them before it initializes
// its framework). Any thread.
namespace ZirMenuResource
{
void Register(int menuId, CMenuItem menu);
// The registered menu, or null. The object stays valid until the same number is registered again.
const CMenuItem* Find(int menuId);
// True when command is the command of an item somewhere in menu.
bool HasCommand(const CMenuItem& menu, std::uint32_t command);
} // namespace ZirMenuResource

// The operator's actions as the front end reports them. Implemented by the framework; any thread.
class IServerConsoleHost
{
public:
    virtual ~IServerConsoleHost() = default;
    // A line typed into the console's input line and confirmed (without its line end).
    virtual void PostInputLine(const std::string& line) = 0;
    // A tray-menu item was chosen.
    virtual void PostMenuCommand(std::uint32_t command) = 0;
    // The operator closed the console window itself (which ends the server).
    virtual void PostWindowClosed() = 0;
};

// The tray icon as the framework asks the front end to show it.
struct CTrayIconRecord
{
    std::string tooltip;             // at most 63 characters
    int iconId = 0;                  // the program's icon resource
    int iconNumber = 0;              // the icon's number within the program
    const CMenuItem* menu = nullptr; // the menu of a right click; may be null; outlives the icon
};

class IServerConsole
{
public:
    using MessageHandler = std::function<void(ZirMessage& message)>;

    virtual ~IServerConsole() = default;

    // Connects the front end to its host, which must stay alive until Detach. Main thread, first.
    virtual void Attach(IServerConsoleHost* host) = 0;
    // Stops every report to the host; on return no call to it is in progress. Main thread.
    virtual void Detach() = 0;

    // Runs the main thread's loop until the quit message: takes every message of queue in order,
    // hands it to handle and finishes it (CMessageQueue::Done). The default loop does only that;
    // a desktop front end runs its own event loop and takes the messages from it. Main thread.
    virtual void RunMessageLoop(CMessageQueue& queue, const MessageHandler& handle);

    // Tray icon. Main thread. Adding shows the icon (a front end without a tray may accept and
    // show nothing); false when the desktop refuses.
    [[nodiscard]] virtual bool AddTrayIcon(const CTrayIconRecord& icon) = 0;
    [[nodiscard]] virtual bool RemoveTrayIcon(int iconNumber) = 0;
    // Shows the icon's menu at the pointer (a right click on the icon). Main thread.
    virtual void PopupTrayMenu() = 0;

    // Console window. Main thread. Whether the console shows from the start (a terminal is there
    // anyway) or only on the operator's demand (a window).
    virtual bool IsOpenAtStart() const = 0;
    [[nodiscard]] virtual bool OpenWindow(const std::string& title) = 0;
    virtual void CloseWindow() = 0;
    // Whether the console may be closed: a window may (the tray opens it again), a terminal may
    // not (closing it would only mute it). Main thread.
    virtual bool CanClose() const { return true; }
    // One line for the output list; the information box's whole text. Any thread.
    virtual void ShowOutput(const std::string& line) = 0;
    virtual void ShowInfo(const std::string& text) = 0;
};
