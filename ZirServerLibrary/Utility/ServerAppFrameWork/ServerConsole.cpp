/*
 * Holds the process-wide menu table and the default message loop. Register and Find share one
 * mutex, but Find's result is used after the lock is released, so menus must outlive their
 * replacement.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <map>
#include <memory>
#include <mutex>

namespace
{
struct MenuTable
{
    std::mutex lock;
    std::map<int, std::shared_ptr<CMenuItem>> menus;
    // Replaced menus stay alive: a front end may still show one.
    std::vector<std::shared_ptr<CMenuItem>> retired;
};

MenuTable& Menus()
{
    static MenuTable* table = new MenuTable;   // never freed: front ends read it up to exit
    return *table;
}
} // namespace

namespace ZirMenuResource
{
void Register(int menuId, CMenuItem menu)
{
    MenuTable& table = Menus();
    std::lock_guard<std::mutex> guard(table.lock);
    auto& slot = table.menus[menuId];
    // Keeps a second owner before the slot is overwritten; otherwise pointers handed out by Find
    // would dangle.
    if (slot)
        table.retired.push_back(slot);
    slot = std::make_shared<CMenuItem>(std::move(menu));
}

const CMenuItem* Find(int menuId)
{
    MenuTable& table = Menus();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.menus.find(menuId);
    return it == table.menus.end() ? nullptr : it->second.get();
}

bool HasCommand(const CMenuItem& menu, std::uint32_t command)
{
    for (const CMenuItem& item : menu.items)
    {
        // A submenu is searched through its items and its own command is ignored. Separators are
        // excluded because their default command 0 would match a search for 0.
        if (item.IsSubmenu() ? HasCommand(item, command) : (!item.IsSeparator() && item.command == command))
            return true;
    }
    return false;
}
} // namespace ZirMenuResource

void IServerConsole::RunMessageLoop(CMessageQueue& queue, const MessageHandler& handle)
{
    ZirMessage message;
    while (queue.Get(message))
    {
        handle(message);
        // Finishes the message only after handle has returned, as the handler still uses it.
        CMessageQueue::Done(message);
    }
}
