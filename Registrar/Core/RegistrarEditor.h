#pragma once
// What the setup editor does to the management database, below its windows: add, change and
// delete machines, paths, options and run infos (through the run-info store's editing
// operations) and operator accounts (through the account store). The dialogs and the
// command-line mode both call these; neither holds SQL of its own. Every operation returns the
// operator's message on failure ("" on success); the database's own error is in the log.
// User-interface thread only (or the command-line mode's one thread).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ManageLibrary/ServerManage/BailiffManager.h"

class CToolUserManager;

namespace RegistrarText
{
inline constexpr const char* EmptyValue = "Empty value";
inline constexpr const char* AddServerFailed = "Add server failed";
inline constexpr const char* ModifyServerFailed = "Modify server failed";
inline constexpr const char* RemoveMachineFailed = "Remove machine failed";
inline constexpr const char* AddPathFailed = "Add run path failed";
inline constexpr const char* ModifyPathFailed = "Modify run path failed";
inline constexpr const char* RemovePathFailed = "Remove run path failed";
inline constexpr const char* AddOptionFailed = "Add option failed";
inline constexpr const char* ModifyOptionFailed = "Modify option failed";
inline constexpr const char* RemoveOptionFailed = "Remove option failed";
inline constexpr const char* AddRunInfoFailed = "Add run info failed";
inline constexpr const char* ModifyRunInfoFailed = "Modify run info failed";
inline constexpr const char* RemoveRunInfoFailed = "Remove run info failed";
inline constexpr const char* AddUserFailed = "Add user error!";
inline constexpr const char* ModifyUserFailed = "Modify user error!";
inline constexpr const char* DeleteUserFailed = "Delete user error!";
inline constexpr const char* NotAudited =
    "The change was made, but it could not be recorded in the audit trail (the database stayed busy); "
    "it is tried again with the next change.";
} // namespace RegistrarText

namespace Registrar
{
// A dotted address the way the platform's classic parser reads it: a text that is no address
// gives 255.255.255.255 (also the value of "255.255.255.255" itself). Lowest-order byte first.
std::uint32_t ParseAddress(const std::string& text);
// Strict check for the command line: true only for a dotted IPv4 address.
bool ParseAddressStrict(const std::string& text, std::uint32_t& address);
std::string AddressText(std::uint32_t address);

// The text cut to at most `maximum` bytes (the database's field sizes), never inside a UTF-8
// character.
std::string Cut(const std::string& text, std::size_t maximum);

// "MASTER", "GENERAL", "MONITORING" for levels 0 to 2, "UNKNOWN" for any other value.
const char* LevelText(std::uint16_t level);
// Accounts ordered by ID, comparing bytes as signed 8-bit values (bytes 0x80-0xFF before the
// ASCII characters, upper case before lower case), a prefix before the longer ID; equal IDs
// keep their order.
void SortAccounts(std::vector<ServerManage::UserInfo>& accounts);

// Combo-box search of the run-info editor: the first item whose text begins with `text`
// (ASCII case ignored), looking from the second item to the end and then at the first; -1 when
// none matches.
int FindPrefix(const std::vector<std::string>& items, const std::string& text);
} // namespace Registrar

class CAuditTrail;

class CRegistrarEditor
{
public:
    static constexpr std::size_t ServerNameLength = ServerManage::RunInfo::ServerNameSize - 1;  // 63
    static constexpr std::size_t PathLength = ServerManage::RunInfo::PathSize - 1;              // 259

    // Both stores must outlive the editor.
    CRegistrarEditor(CBailiffManager& runInfos, CToolUserManager& users) : m_runInfos(runInfos), m_users(users) {}

    // Rows of one kind (CBailiffManager::InfoType) in key order; empty when they cannot be read.
    CBailiffManager::InfoMap Rows(int infoType);

    std::string AddServer(const std::string& ipText, const std::string& name);
    // The machine is named by its dotted address; address 0 is never changed or deleted.
    std::string ModifyServer(const std::string& ipText, const std::string& name);
    std::string RemoveServer(const std::string& ipText);

    std::string AddPath(const std::string& path);
    std::string ModifyPath(std::uint32_t pathID, const std::string& path);
    std::string RemovePath(std::uint32_t pathID);
    std::string AddOption(const std::string& option);
    std::string ModifyOption(std::uint32_t optionID, const std::string& option);
    std::string RemoveOption(std::uint32_t optionID);

    std::string AddRunInfo(std::uint32_t serverIP, std::uint32_t pathID, std::uint32_t optionID);
    std::string ModifyRunInfo(std::uint32_t runID, std::uint32_t serverIP, std::uint32_t pathID,
                              std::uint32_t optionID);
    std::string RemoveRunInfo(std::uint32_t runID);

    // The key the database gave the latest added path, option or run info.
    std::uint32_t LastAddedKey() const { return m_lastAddedKey; }

    // Every account, sorted for the list (see Registrar::SortAccounts).
    std::vector<ServerManage::UserInfo> Accounts();
    // New account (password hashed by the store) or changed account (empty password: the stored
    // one stays).
    std::string AddAccount(const ServerManage::UserInfo& record);
    std::string ModifyAccount(const ServerManage::UserInfo& record);
    std::string DeleteAccount(const std::string& id);

    // Account changes (and machine, path, option and run-info changes, as kind config) are
    // recorded in `trail` (borrowed; null: not recorded) as made by
    // `operatorID` ("registrar:<user>"), each written at once. AuditFailed says whether the
    // latest change could not be recorded (the change itself stands).
    void AuditAs(CAuditTrail* trail, std::string operatorID);
    bool AuditFailed() const { return m_auditFailed; }
    // "registrar:" and the name of the user running the program.
    static std::string AuditOperator();

    CBailiffManager& RunInfos() { return m_runInfos; }
    CToolUserManager& Users() { return m_users; }

private:
    std::string Apply(bool ok, const char* failure) const { return ok ? std::string() : failure; }

    std::string Audited(const std::string& failure, const char* verb, const ServerManage::UserInfo& record);
    // A machine, path, option or run-info change, recorded as kind config.
    std::string Configured(const std::string& failure, const std::string& detail, std::optional<std::uint32_t> runID);
    // Records one edit (answer 0 done, 1 failed) and writes it at once; returns failure.
    std::string RecordEdit(const char* kind, const std::string& failure, const std::string& detail,
                           std::optional<std::uint32_t> runID);

    CBailiffManager& m_runInfos;
    CToolUserManager& m_users;
    CAuditTrail* m_trail = nullptr;
    std::string m_auditOperator;
    bool m_auditFailed = false;
    // Taken before the audit record is written, whose own insert would otherwise be the latest.
    std::uint32_t m_lastAddedKey = 0;
};
