/*
 * Packs what the account dialogs hold into fixed-size UserInfo records, and turns levels and
 * addresses into text. Both record builders start from a zeroed record and fill its text fields
 * through CopyField, which writes no terminator itself. Addresses stay in network byte order
 * throughout, so no bytes are swapped here.
 */
#include "Steward/ViewLogic/AccountForms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace StewardView
{
namespace
{
// At most max bytes of text, cut before a UTF-8 character that would not fit whole (a cut
// inside one would store a byte sequence that is no text).
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text, std::size_t max)
{
    // Callers pass the field size less one, so the zeroed record keeps a final NUL. With max 15,
    // fourteen letters and a two-byte character make 16 bytes: length starts at 15, text[15] is a
    // continuation byte, so it drops to 14 and the character is left out whole.
    std::size_t length = std::min({text.size(), max, N});
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    std::memcpy(field, text.data(), length);
}
} // namespace

const char* LevelText(std::uint16_t level)
{
    switch (level)
    {
    case ServerManage::MASTER: return "MASTER";
    case ServerManage::GENERAL: return "GENERAL";
    case ServerManage::MONITORING: return "MONITORING";
    default: return "NONE";
    }
}

std::string DottedIP(std::uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

bool ParseDottedIP(const std::string& text, std::uint32_t& networkOrder)
{
    in_addr address{};
    // inet_pton gives 0 for text that is no address; networkOrder is then left as it was.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    networkOrder = address.s_addr;
    return true;
}

ServerManage::UserInfo AccountRecord(const std::string& id, const std::string& password, const std::string& name,
                                     std::uint32_t ipNetworkOrder, std::uint16_t level)
{
    ServerManage::UserInfo record{};
    CopyField(record.szID, id, ServerManage::UserInfo::IDSize - 1);
    CopyField(record.szPassword, password, ServerManage::UserInfo::PasswordSize - 1);
    CopyField(record.szFullName, name, ServerManage::UserInfo::NameSize - 1);
    record.dwIP = ipNetworkOrder;
    record.usAdminLevel = level;
    record.usPromoteState = ServerManage::PROMOTE_NONE;
    return record;
}

ServerManage::UserInfo DeleteRecord(const std::string& id)
{
    ServerManage::UserInfo record{};
    CopyField(record.szID, id, ServerManage::UserInfo::IDSize - 1);
    return record;
}
} // namespace StewardView
