/*
 * Translates between message values and their fixed names in both directions through one table,
 * and gives a report's text as a C string.
 */
#include "Steward/Core/StewardMessage.h"

#include <cstring>

#include "BaseLibrary/Network/Buffer/Buffer.h"

namespace
{
constexpr const char* MessageNames[] = {
    "REPORT_MESSAGE",
    "OPEN LOGIN DIALOG",
    "REFRESH ADMIN LIST",
    "REFRESH_CONNECTING_USER_LIST",
    "REFRESH_MANAGER_NAME",
    "MANAGER_RIGHTS_TRANSPER",
    "WM_ENABLE_SERVERINFO",
    "TRUST CERTIFICATE",
    "REFRESH AUDIT LIST",
};
// The position in the table is the enum value, so both must grow together and keep the same order;
// only the count is checked here.
static_assert(std::size(MessageNames) == static_cast<std::size_t>(EStewardMessage::Count));
} // namespace

const char* GetStewardMessageName(EStewardMessage message)
{
    const auto index = static_cast<std::size_t>(message);
    return index < std::size(MessageNames) ? MessageNames[index] : nullptr;
}

bool FindStewardMessage(const char* name, EStewardMessage& message)
{
    for (std::size_t i = 0; name != nullptr && i < std::size(MessageNames); ++i)
    {
        if (std::strcmp(name, MessageNames[i]) == 0)
        {
            message = static_cast<EStewardMessage>(i);
            return true;
        }
    }
    return false;
}

const char* CReportText::c_str() const
{
    // A report without a buffer reads as empty text, not null.
    return m_buffer != nullptr ? m_buffer->begin() : "";
}
