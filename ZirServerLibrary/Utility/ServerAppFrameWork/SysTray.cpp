/*
 * Keeps one tray icon for a server on top of the front end's add and remove calls. AddIcon takes
 * down a shown icon first and records the new one only after the front end has accepted it, so the
 * record, the shown flag and the count change together.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/SysTray.h"

#include <cstring>

CSysTray::CSysTray(IServerConsole& frontEnd, const CMenuItem* menu)
    : m_frontEnd(frontEnd), m_menu(menu)
{
}

CSysTray::~CSysTray()
{
    RemoveIcon();
}

std::uint32_t CSysTray::NotifyMessage()
{
    static const std::uint32_t message = CMessageQueue::RegisterMessage("CSysTrayNotifyMessage");
    return message;
}

bool CSysTray::AddIcon(const char* tooltip, int iconId, int iconNumber)
{
    if (m_shown && !RemoveIcon())
        return false;
    CTrayIconRecord record;
    const char* tip = tooltip != nullptr ? tooltip : DefaultTip;
    // For 80 bytes strnlen gives 63; if byte 63 continues a character that began at byte 61, the
    // loop steps back to length 61.
    std::size_t length = strnlen(tip, MaxTipLength);
    // Never cut a multibyte character in two.
    if (tip[length] != '\0')
        while (length > 0 && (static_cast<unsigned char>(tip[length]) & 0xC0) == 0x80)
            --length;
    record.tooltip.assign(tip, length);
    record.iconId = iconId;
    record.iconNumber = iconNumber;
    record.menu = m_menu;
    if (!m_frontEnd.AddTrayIcon(record))
        return false;
    m_record = std::move(record);
    m_shown = true;
    ++m_count;
    return true;
}

bool CSysTray::RemoveIcon()
{
    if (!m_shown)
        return true;
    if (!m_frontEnd.RemoveTrayIcon(m_record.iconNumber))
        return false;
    m_record = CTrayIconRecord{};
    m_shown = false;
    --m_count;
    return true;
}
