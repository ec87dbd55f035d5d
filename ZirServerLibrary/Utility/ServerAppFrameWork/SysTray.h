#pragma once
// The server's icon in the desktop's tray: the server's name as tooltip and, on a right click,
// the application's menu. At most one icon per server; adding again replaces it, and destroying
// the object removes it, so a server that shuts down in order leaves no icon behind.
// Owned by the framework; main thread only.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <cstddef>
#include <cstdint>

class CSysTray
{
public:
    static constexpr std::size_t MaxTipLength = 63;
    static constexpr const char* DefaultTip = "Temp Application";

    // frontEnd shows the icon and must outlive this object; menu (may be null) is the right-click
    // menu and must outlive the icon.
    CSysTray(IServerConsole& frontEnd, const CMenuItem* menu);
    // Removes the icon.
    ~CSysTray();
    CSysTray(const CSysTray&) = delete;
    CSysTray& operator=(const CSysTray&) = delete;

    // Shows the icon with tooltip (null: "Temp Application"; cut to 63 characters), replacing
    // the one shown. False when the desktop refuses it.
    [[nodiscard]] bool AddIcon(const char* tooltip, int iconId, int iconNumber);
    // Removes the icon. False (and nothing changes) when the desktop refuses; true when none shows.
    bool RemoveIcon();

    int GetIconCount() const { return m_count; }
    bool IsShown() const { return m_shown; }
    const CTrayIconRecord& GetRecord() const { return m_record; }

    // The registered message with which the tray reports mouse events on the icon.
    static std::uint32_t NotifyMessage();
    // The mouse event of a right-button release, as the notify message carries it.
    static constexpr std::intptr_t RightButtonUp = 517;

private:
    IServerConsole& m_frontEnd;
    const CMenuItem* m_menu;
    CTrayIconRecord m_record;   // valid while m_shown
    bool m_shown = false;
    int m_count = 0;            // icons added and not yet removed (0 or 1)
};
