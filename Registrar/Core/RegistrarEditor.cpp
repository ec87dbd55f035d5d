/*
 * Carries out edits to machines, paths, options, run infos and operator accounts, and notes each
 * attempted edit in the audit trail. Free functions parse, cut, sort and search text, and small
 * builders turn keys and text into zero-filled records for the stores. An edit calls its store
 * first; Apply turns the outcome into an empty string or a failure message, and Configured or
 * Audited passes that with a description to RecordEdit. Edits are recorded only after AuditAs has
 * supplied a trail. The failure message comes back unchanged through the whole chain, so callers
 * test for an empty string.
 */
#include "Registrar/Core/RegistrarEditor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string_view>

#include "BaseLibrary/Network/Session/INETAddr.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"

using ServerManage::RunInfo;

namespace Registrar
{
std::uint32_t ParseAddress(const std::string& text)
{
    return ::inet_addr(text.c_str());
}

bool ParseAddressStrict(const std::string& text, std::uint32_t& address)
{
    return CINETAddr::ParseDotted(text.c_str(), address);
}

std::string AddressText(std::uint32_t address)
{
    // The array is local, so the text is returned as a std::string copy; callers may keep the
    // result.
    char text[CINETAddr::TextSize] = {};
    CINETAddr::ToDotted(address, text);
    return text;
}

std::string Cut(const std::string& text, std::size_t maximum)
{
    if (text.size() <= maximum)
        return text;
    // Never through the middle of a UTF-8 character: the stored name must stay readable text.
    std::size_t size = maximum;
    // text[size] is the first byte that would be dropped. While it is a continuation byte, its
    // character began earlier, so the cut moves back. With maximum 3, "ab" followed by the
    // two-byte character C3 A9 stops first at A9, then at C3, and yields "ab". The index is valid
    // because the text is longer than maximum here.
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return text.substr(0, size);
}

// The returned strings are literals, so callers neither free them nor worry about their lifetime.
const char* LevelText(std::uint16_t level)
{
    switch (level)
    {
    case ServerManage::MASTER:
        return "MASTER";
    case ServerManage::GENERAL:
        return "GENERAL";
    case ServerManage::MONITORING:
        return "MONITORING";
    default:
        return "UNKNOWN";
    }
}

void SortAccounts(std::vector<ServerManage::UserInfo>& accounts)
{
    // strnlen bounds the read to the field, so an ID that fills szID without a terminator is still
    // read correctly. The view points into the record and lives only for one comparison.
    auto id = [](const ServerManage::UserInfo& u) { return std::string_view(u.szID, ::strnlen(u.szID, sizeof(u.szID))); };
    std::stable_sort(accounts.begin(), accounts.end(), [&](const auto& a, const auto& b) {
        const std::string_view x = id(a), y = id(b);
        // A plain string_view comparison would order bytes as unsigned. Here 0xE9 counts as -23
        // and so sorts before 'A' (65), whatever the platform's own char sign is.
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
            return static_cast<signed char>(p) < static_cast<signed char>(q);
        });
    });
}

int FindPrefix(const std::vector<std::string>& items, const std::string& text)
{
    // The length test comes first because the loop indexes item by positions in text. The casts to
    // unsigned char are required: tolower is undefined for negative values other than EOF.
    auto begins = [&](const std::string& item) {
        if (item.size() < text.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(item[i])) != std::tolower(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    };
    const std::size_t count = items.size();
    // With three items the order visited is 1, 2, 0. An empty list never enters the loop, so the
    // modulo cannot divide by zero. An empty text matches at once: index 1 when there are two or
    // more items, 0 when there is one.
    for (std::size_t step = 1; step <= count; ++step)
    {
        const std::size_t index = step % count;
        if (begins(items[index]))
            return static_cast<int>(index);
    }
    return -1;
}
} // namespace Registrar

namespace
{
RunInfo ServerRecord(std::uint32_t address, const std::string& name)
{
    // The zero fill supplies the terminator: memcpy copies none, and the cut to ServerNameLength
    // leaves at least the last byte of the field untouched.
    RunInfo record{};
    record.dwServerIP = address;
    const std::string cut = Registrar::Cut(name, CRegistrarEditor::ServerNameLength);
    std::memcpy(record.szServerName, cut.data(), cut.size());
    return record;
}

// A path or option record: the key and the text, cut to the field.
RunInfo TextRecord(std::uint32_t RunInfo::*key, std::uint32_t value, char (RunInfo::*field)[RunInfo::PathSize],
                   const std::string& text)
{
    RunInfo record{};
    record.*key = value;
    const std::string cut = Registrar::Cut(text, CRegistrarEditor::PathLength);
    std::memcpy(record.*field, cut.data(), cut.size());
    return record;
}

RunInfo PathRecord(std::uint32_t pathID, const std::string& path)
{
    return TextRecord(&RunInfo::dwPathID, pathID, &RunInfo::szPath, path);
}

RunInfo OptionRecord(std::uint32_t optionID, const std::string& option)
{
    return TextRecord(&RunInfo::dwOptionID, optionID, &RunInfo::szOption, option);
}

// All four parameters have the same type, so the compiler won't notice swapped arguments. New run
// infos pass 0 as runID.
RunInfo RunRecord(std::uint32_t runID, std::uint32_t serverIP, std::uint32_t pathID, std::uint32_t optionID)
{
    RunInfo record{};
    record.dwRunID = runID;
    record.dwServerIP = serverIP;
    record.dwPathID = pathID;
    record.dwOptionID = optionID;
    return record;
}
} // namespace

CBailiffManager::InfoMap CRegistrarEditor::Rows(int infoType)
{
    CBailiffManager::InfoMap rows;
    // Rows read before a failure are dropped, so the caller gets a complete set or none. An empty
    // result therefore doesn't tell a failed read from an empty table.
    if (!m_runInfos.Get(infoType, rows))
        rows.clear();
    return rows;
}

std::string CRegistrarEditor::AddServer(const std::string& ipText, const std::string& name)
{
    // Refused before the store is called, so nothing is recorded, and LastAddedKey and AuditFailed
    // keep their earlier values.
    if (ipText.empty() || name.empty())
        return RegistrarText::EmptyValue;
    return Configured(Apply(m_runInfos.Add(CBailiffManager::INFO_SERVER, ServerRecord(Registrar::ParseAddress(ipText), name)),
                 RegistrarText::AddServerFailed), "machine add " + ipText + " " + name, std::nullopt);
}

std::string CRegistrarEditor::ModifyServer(const std::string& ipText, const std::string& name)
{
    const std::uint32_t address = Registrar::ParseAddress(ipText);
    return Configured(Apply(address != 0 && m_runInfos.Modify(CBailiffManager::INFO_SERVER, ServerRecord(address, name)),
                 RegistrarText::ModifyServerFailed), "machine rename " + ipText + " " + name, std::nullopt);
}

std::string CRegistrarEditor::RemoveServer(const std::string& ipText)
{
    const std::uint32_t address = Registrar::ParseAddress(ipText);
    return Configured(Apply(address != 0 && m_runInfos.Remove(CBailiffManager::INFO_SERVER, address),
                 RegistrarText::RemoveMachineFailed), "machine delete " + ipText, std::nullopt);
}

std::string CRegistrarEditor::AddPath(const std::string& path)
{
    if (path.empty())
        return RegistrarText::EmptyValue;
    // Key 0 is a placeholder for a new row; Configured fetches the database's key afterwards.
    return Configured(Apply(m_runInfos.Add(CBailiffManager::INFO_PATH, PathRecord(0, path)), RegistrarText::AddPathFailed), "path add " + path, std::nullopt);
}

std::string CRegistrarEditor::ModifyPath(std::uint32_t pathID, const std::string& path)
{
    return Configured(Apply(m_runInfos.Modify(CBailiffManager::INFO_PATH, PathRecord(pathID, path)),
                 RegistrarText::ModifyPathFailed), "path modify " + std::to_string(pathID) + " " + path, std::nullopt);
}

std::string CRegistrarEditor::RemovePath(std::uint32_t pathID)
{
    return Configured(Apply(m_runInfos.Remove(CBailiffManager::INFO_PATH, pathID), RegistrarText::RemovePathFailed), "path delete " + std::to_string(pathID), std::nullopt);
}

std::string CRegistrarEditor::AddOption(const std::string& option)
{
    if (option.empty())
        return RegistrarText::EmptyValue;
    return Configured(Apply(m_runInfos.Add(CBailiffManager::INFO_OPTION, OptionRecord(0, option)),
                 RegistrarText::AddOptionFailed), "option add " + option, std::nullopt);
}

std::string CRegistrarEditor::ModifyOption(std::uint32_t optionID, const std::string& option)
{
    return Configured(Apply(m_runInfos.Modify(CBailiffManager::INFO_OPTION, OptionRecord(optionID, option)),
                 RegistrarText::ModifyOptionFailed), "option modify " + std::to_string(optionID) + " " + option, std::nullopt);
}

std::string CRegistrarEditor::RemoveOption(std::uint32_t optionID)
{
    return Configured(Apply(m_runInfos.Remove(CBailiffManager::INFO_OPTION, optionID), RegistrarText::RemoveOptionFailed), "option delete " + std::to_string(optionID), std::nullopt);
}

std::string CRegistrarEditor::AddRunInfo(std::uint32_t serverIP, std::uint32_t pathID, std::uint32_t optionID)
{
    return Configured(Apply(m_runInfos.Add(CBailiffManager::INFO_RUNINFO, RunRecord(0, serverIP, pathID, optionID)),
                 RegistrarText::AddRunInfoFailed), "runinfo add machine " + Registrar::AddressText(serverIP) + " path " + std::to_string(pathID) + " option " + std::to_string(optionID), std::nullopt);
}

std::string CRegistrarEditor::ModifyRunInfo(std::uint32_t runID, std::uint32_t serverIP, std::uint32_t pathID,
                                            std::uint32_t optionID)
{
    // The run ID goes to the audit entry's own field instead of the detail text, as it does in
    // RemoveRunInfo. AddRunInfo passes none.
    return Configured(Apply(m_runInfos.Modify(CBailiffManager::INFO_RUNINFO, RunRecord(runID, serverIP, pathID, optionID)),
                 RegistrarText::ModifyRunInfoFailed), "runinfo modify machine " + Registrar::AddressText(serverIP) + " path " + std::to_string(pathID) + " option " + std::to_string(optionID), runID);
}

std::string CRegistrarEditor::RemoveRunInfo(std::uint32_t runID)
{
    return Configured(Apply(m_runInfos.Remove(CBailiffManager::INFO_RUNINFO, runID), RegistrarText::RemoveRunInfoFailed), "runinfo delete", runID);
}

std::vector<ServerManage::UserInfo> CRegistrarEditor::Accounts()
{
    std::vector<ServerManage::UserInfo> accounts;
    (void)m_users.GetAllUserInfo(accounts);  // a failed read lists what was read (logged)
    // Sorting happens even after a failed read, so a partial list is still in display order,
    // unlike Rows, which drops partial results.
    Registrar::SortAccounts(accounts);
    return accounts;
}

std::string CRegistrarEditor::AddAccount(const ServerManage::UserInfo& record)
{
    return Audited(Apply(m_users.AddUser(record), RegistrarText::AddUserFailed), "add", record);
}

std::string CRegistrarEditor::ModifyAccount(const ServerManage::UserInfo& record)
{
    return Audited(Apply(m_users.ModifyUser(record), RegistrarText::ModifyUserFailed), "modify", record);
}

std::string CRegistrarEditor::DeleteAccount(const std::string& id)
{
    // Audited needs a record, so one is built with just the ID. The zero fill and the size - 1
    // limit keep szID terminated.
    ServerManage::UserInfo record{};
    std::strncpy(record.szID, id.c_str(), sizeof(record.szID) - 1);
    return Audited(Apply(m_users.DelUser(record.szID), RegistrarText::DeleteUserFailed), "delete", record);
}

// Applies to later edits only. The trail must stay alive until it is replaced here or the editor
// makes no more edits.
void CRegistrarEditor::AuditAs(CAuditTrail* trail, std::string operatorID)
{
    m_trail = trail;
    m_auditOperator = std::move(operatorID);
}

std::string CRegistrarEditor::AuditOperator()
{
    // Only builds the name; it takes effect once passed to AuditAs.
    return CAuditTrail::ToolOperator("registrar");
}

std::string CRegistrarEditor::Configured(const std::string& failure, const std::string& detail,
                                        std::optional<std::uint32_t> runID)
{
    // Refreshed after every configuration edit, including changes, deletions and failures, so read
    // LastAddedKey right after a successful add and before the next edit.
    m_lastAddedKey = m_runInfos.GetLastInsertKey();
    return RecordEdit(AuditKinds::Config, failure, detail, runID);
}

std::string CRegistrarEditor::Audited(const std::string& failure, const char* verb,
                                      const ServerManage::UserInfo& record)
{
    std::string detail = std::string(verb) + " " + std::string(record.szID, strnlen(record.szID, sizeof(record.szID)));
    if (std::strcmp(verb, "delete") != 0)
        detail += std::string(" level ") + Registrar::LevelText(record.usAdminLevel) + " address " +
                  Registrar::AddressText(record.dwIP);
    return RecordEdit(AuditKinds::Account, failure, detail, std::nullopt);
}

std::string CRegistrarEditor::RecordEdit(const char* kind, const std::string& failure, const std::string& detail,
                                         std::optional<std::uint32_t> runID)
{
    // Reset before the trail check, so an earlier edit's failure never shows up as this one's.
    m_auditFailed = false;
    if (!m_trail)
        return failure;
    AuditRecord entry;
    entry.operatorID = m_auditOperator;
    entry.kind = kind;
    // A failed "path delete 7" is stored with answer 1 and detail "path delete 7 (failed)".
    entry.answer = failure.empty() ? 0 : 1;
    entry.runID = runID;
    entry.detail = failure.empty() ? detail : detail + " (failed)";
    m_trail->Record(std::move(entry));
    // A failed flush only sets the flag. The returned text still describes the edit alone, so
    // callers check AuditFailed separately.
    m_auditFailed = !m_trail->Flush();
    return failure;
}
