/*
 * Keeps operator accounts in a database table and tracks which consoles are logged in to them.
 * Account methods bind record fields into fixed SQL, and rows come back through FillRecord, which
 * leaves the password out. A login runs Precheck, then a password check, then Conclude, which
 * alone adds to the logged-in list; Authorize does this in one call, while BeginAuthorize parks
 * the attempt in a pending list that FinishAuthorize must poll. The send methods walk the
 * logged-in list, so an entry has to be removed by Logout while its dispatch is still alive.
 */
#include "ManageLibrary/UserManage/ToolUserManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"
#include "ManageLibrary/UserManage/PasswordHash.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

using ServerManage::UserInfo;

namespace
{
// FillRecord and GetUserInfo pick columns by position, so the order ID, PASS, NAME, IP, LEVEL must
// stay the same here and in the query for all users.
constexpr const char* SelectUserQuery = "SELECT ID, PASS, NAME, IP, LEVEL FROM TblStewardUser WHERE ID = ?";
constexpr const char* SelectAllUsersQuery = "SELECT ID, PASS, NAME, IP, LEVEL FROM TblStewardUser";
constexpr const char* SelectPasswordQuery = "SELECT PASS FROM TblStewardUser WHERE ID = ?";
// Placeholders are numbered from 1 in column order: AddUser binds ID as 1 and LEVEL as 5.
constexpr const char* InsertUserQuery =
    "INSERT INTO TblStewardUser (ID, PASS, NAME, IP, LEVEL) VALUES (?, ?, ?, ?, ?)";
// The ID comes last here, so ModifyUser binds PASS as 1 and the ID as 5, unlike the insert.
constexpr const char* UpdateUserQuery =
    "UPDATE TblStewardUser SET PASS = ?, NAME = ?, IP = ?, LEVEL = ? WHERE ID = ?";
constexpr const char* DeleteUserQuery = "DELETE FROM TblStewardUser WHERE ID = ?";

// Checked before a row reaches FillRecord, which indexes up to values[4] without a check of its
// own.
constexpr int UserColumns = 5;

// A text field of a record: up to its first zero, at most width - 1 characters (the last byte
// of the field is the terminator).
std::string FieldText(const char* field, std::size_t width)
{
    // The bound keeps the read inside a field that has no zero byte: a 16-byte field filled to the
    // end yields its first 15 characters.
    return std::string(field, ::strnlen(field, width - 1));
}

std::string IDOf(const UserInfo& record) { return FieldText(record.szID, sizeof(record.szID)); }

void CopyField(char* out, std::size_t width, const char* text)
{
    // Zeroing first supplies the terminator, since strncpy adds none when the text fills width - 1
    // characters. It also makes a null text an empty field.
    std::memset(out, 0, width);
    if (text)
        std::strncpy(out, text, width - 1);
}

// The comparison stops at the first zero byte or after IDSize characters, and it is
// case-sensitive.
bool SameID(const char* a, const char* b) { return std::strncmp(a, b, UserInfo::IDSize) == 0; }

// A missing level, or one that is not a whole number of the level field's range, gives no
// rights rather than the highest: read loosely, an empty or non-numeric text would be 0 (MASTER)
// and 65536 would wrap to 0 as well.
std::uint16_t ReadLevel(const char* text)
{
    // An empty text has to be caught here: strtol would return 0 with end at the terminator, which
    // passes the tests below.
    if (!text || *text == '\0')
        return ServerManage::MONITORING;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The *end test rejects trailing text as well as text with no digits: "3" gives 3, "12x" stops
    // at the x, and "abc" leaves end on the a. "70000" parses but exceeds 0xFFFF. All three
    // rejected forms give MONITORING.
    if (errno != 0 || *end != '\0' || value < 0 || value > 0xFFFF)
        return ServerManage::MONITORING;
    return static_cast<std::uint16_t>(value);
}

// Fills a record from a row of (ID, PASS, NAME, IP, LEVEL); the password field stays zero.
void FillRecord(const char* const* values, UserInfo& record)
{
    // values must hold five columns; callers check the count first. The PASS column, values[1], is
    // skipped on purpose, because records filled here are sent to consoles.
    std::memset(&record, 0, sizeof(record));
    CopyField(record.szID, sizeof(record.szID), values[0]);
    CopyField(record.szFullName, sizeof(record.szFullName), values[2]);
    // A null or unreadable IP ends up with this value, and the assignment below discards whatever
    // a failed parse left in address. Precheck then finds no peer address equal to it and refuses
    // the login.
    std::uint32_t address = 0xFFFFFFFFu;  // never the address of a peer
    if (!values[3] || !CINETAddr::ParseDotted(values[3], address))
        address = 0xFFFFFFFFu;
    record.dwIP = address;
    record.usAdminLevel = ReadLevel(values[4]);
}

// Overwrites a password copy before its memory is given back.
void Wipe(std::string& text)
{
    // Writes through a volatile pointer may not be dropped as dead stores. The loop must come
    // before clear(), after which size() is 0 and nothing would be overwritten.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// The level column: the 16-bit level word read as signed, so that "no level" (0xFFFF) is -1.
int LevelColumn(std::uint16_t level)
{
    // Level 3 is stored as 3 and 0xFFFF as -1. On the way back ReadLevel rejects -1 as negative
    // and gives MONITORING.
    return static_cast<std::int16_t>(level);
}

CBufferFactory& FactoryOf(CZirServerDispatch& dispatch)
{
    // Goes through the dispatch's session, so the dispatch must still be alive.
    return dispatch.GetSession().GetPolicy().GetBufferFactory();
}
} // namespace

CToolUserManager& CToolUserManager::GetInstance()
{
    // Built on the first call. No log is passed, so its failures go to DefaultLog.
    static CToolUserManager instance(CCastellanDB::GetInstance());
    return instance;
}

CToolUserManager::CToolUserManager(CCastellanDB& db, CServerLog* log) : m_db(db), m_log(log)
{
    // A zero first byte in the ID is what IsManager reads as "nobody is manager", so the record
    // has to start zeroed.
    std::memset(&m_manager, 0, sizeof(m_manager));
}

CServerLog& CToolUserManager::Log() const { return m_log ? *m_log : DefaultLog; }

// Hashes the password before the statement is prepared, so a hashing failure leaves the table
// untouched.
bool CToolUserManager::AddUser(const UserInfo& record)
{
    const std::string id = IDOf(record);
    const std::string name = FieldText(record.szFullName, sizeof(record.szFullName));
    char ip[CINETAddr::TextSize] = {};
    CINETAddr::ToDotted(record.dwIP, ip);

    std::string hashed;
    if (!CPasswordHash::Hash(record.szPassword, hashed))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::AddUser", "AddUser failed - query failed : %s(Query:%s)",
                   "password hash failed", InsertUserQuery);
        return false;
    }
    // The bound strings are declared before the dataset and therefore outlive it; keep that order.
    CSQLite::Dataset dataset(m_db.GetSQLite(), InsertUserQuery);
    // The chain stops at the first step that fails, so GetError below describes that step.
    const bool ok = dataset.Compile() && dataset.BindText(1, id.c_str()) && dataset.BindText(2, hashed.c_str()) &&
                    dataset.BindText(3, name.c_str()) && dataset.BindText(4, ip) &&
                    dataset.BindInt(5, LevelColumn(record.usAdminLevel)) && dataset.Execute();
    if (!ok)
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::AddUser", "AddUser failed - query failed : %s(Query:%s)",
                   dataset.GetError(), InsertUserQuery);
    return ok;
}

bool CToolUserManager::GetUserInfo(const char* id, UserInfo& record, std::string& storedPassword)
{
    std::memset(&record, 0, sizeof(record));
    // A null ID becomes an empty key. A longer ID is cut to IDSize - 1 characters, the same limit
    // IDOf applies to the ID field of a record.
    const std::string key = FieldText(id ? id : "", UserInfo::IDSize);
    CSQLite::Dataset dataset(m_db.GetSQLite(), SelectUserQuery);
    int columns = 0;
    const char** values = nullptr;
    // A missing row also ends in the error log: Execute can succeed with values null, and the
    // condition is then false.
    if (dataset.Compile() && dataset.BindText(1, key.c_str()) && dataset.Execute(&columns, &values, nullptr) &&
        values && columns == UserColumns)
    {
        FillRecord(values, record);
        // The stored form travels separately from the record, so it can be checked and wiped
        // without ever being in something that is sent. A null column becomes an empty text.
        storedPassword.assign(values[1] ? values[1] : "");
        return true;
    }
    ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::GetUserInfo", "Getuser failed - query error : %s(Query:%s)",
               dataset.GetError(), SelectUserQuery);
    return false;
}

bool CToolUserManager::GetAllUserInfo(std::vector<UserInfo>& records)
{
    records.clear();
    CSQLite::Dataset dataset(m_db.GetSQLite(), SelectAllUsersQuery);
    bool ok = dataset.Compile();
    int columns = 0;
    const char** values = nullptr;
    // Three outcomes meet here: a failed Execute sets ok to false, a row gives non-null values,
    // and the end of the table gives ok true with values null. For three rows Execute runs four
    // times, and the last call ends the loop with ok still true.
    while (ok && (ok = dataset.Execute(&columns, &values, nullptr)) && values)
    {
        if (columns != UserColumns)
            continue;
        records.emplace_back();
        FillRecord(values, records.back());
    }
    if (!ok)
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::GetAllUserInfo", "Getuser failed - query error : %s(Query:%s)",
                   dataset.GetError(), SelectAllUsersQuery);
    return ok;
}

bool CToolUserManager::DelUser(const char* id)
{
    const std::string key = FieldText(id ? id : "", UserInfo::IDSize);
    CSQLite::Dataset dataset(m_db.GetSQLite(), DeleteUserQuery);
    // Success means the statement ran, not that a row was removed.
    const bool ok = dataset.Compile() && dataset.BindText(1, key.c_str()) && dataset.Execute();
    if (!ok)
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::DelUser", "Deluser failed - query error : %s(Query:%s)",
                   dataset.GetError(), DeleteUserQuery);
    return ok;
}

// A missing row is not a failure here: the result is true with exists false and stored untouched.
// ModifyUser needs the difference, since it treats a missing account as done but a failed read as
// an error.
bool CToolUserManager::ReadStoredPassword(const char* id, std::string& stored, bool& exists)
{
    exists = false;
    CSQLite::Dataset dataset(m_db.GetSQLite(), SelectPasswordQuery);
    int columns = 0;
    const char** values = nullptr;
    if (!dataset.Compile() || !dataset.BindText(1, id) || !dataset.Execute(&columns, &values, nullptr))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::ModifyUser", "Moduser failed - query error : %s(Query:%s)",
                   dataset.GetError(), SelectPasswordQuery);
        return false;
    }
    if (values && columns == 1)
    {
        exists = true;
        stored.assign(values[0] ? values[0] : "");
    }
    return true;
}

// From the hashing step on, stored holds the text to be written to PASS. It is either the existing
// hash, put back unchanged, or a new hash of given, which is the new password or the old
// clear-text value.
bool CToolUserManager::ModifyUser(const UserInfo& record)
{
    const std::string id = IDOf(record);
    const std::string name = FieldText(record.szFullName, sizeof(record.szFullName));
    char ip[CINETAddr::TextSize] = {};
    CINETAddr::ToDotted(record.dwIP, ip);

    std::string stored;
    std::string given = CPasswordHash::FromField(record.szPassword);
    // True once stored is in hash form and can be bound; the update is not reached while it is
    // false.
    bool hashed = false;
    if (given.empty())
    {
        bool exists = false;
        if (!ReadStoredPassword(id.c_str(), stored, exists))
            return false;
        if (!exists)
            return true;  // nothing to modify
        if (CPasswordHash::IsHashForm(stored))
            hashed = true;
        else
        {
            given.swap(stored);  // rewrite the clear-text value in hash form
            Wipe(stored);
        }
    }
    if (!hashed)
    {
        // Hash counts at most 16 bytes, as Matches does for clear text, so converting an old value
        // keeps the same logins working: a stored text of 20 characters accepts its first 16
        // before and after. An empty stored value becomes the hash of an empty text, which Matches
        // still refuses.
        hashed = CPasswordHash::Hash(given.c_str(), stored);
        // Wiped before the result is looked at, so the clear text is gone on the failure path too.
        Wipe(given);
        if (!hashed)
        {
            ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::ModifyUser",
                       "Moduser failed - query error : %s(Query:%s)", "password hash failed", UpdateUserQuery);
            return false;
        }
    }

    CSQLite::Dataset dataset(m_db.GetSQLite(), UpdateUserQuery);
    const bool ok = dataset.Compile() && dataset.BindText(1, stored.c_str()) && dataset.BindText(2, name.c_str()) &&
                    dataset.BindText(3, ip) && dataset.BindInt(4, LevelColumn(record.usAdminLevel)) &&
                    dataset.BindText(5, id.c_str()) && dataset.Execute();
    if (!ok)
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::ModifyUser", "Moduser failed - query error : %s(Query:%s)",
                   dataset.GetError(), UpdateUserQuery);
    return ok;
}

bool CToolUserManager::SendAllUserInfo(CSession& session)
{
    CSQLite::Dataset dataset(m_db.GetSQLite(), SelectAllUsersQuery);
    if (!dataset.Compile())
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::SendAllUserInfo",
                   "Getuser failed - compile query failed : %s(Query:%s)", dataset.GetError(), SelectAllUsersQuery);
        return false;
    }
    CBufferFactory& factory = session.GetPolicy().GetBufferFactory();
    UserInfo batch[ServerManage::USER_LIST_PER_PACKET];
    std::size_t collected = 0;
    int columns = 0;
    const char** values = nullptr;
    // Ends on the last row and on a failed read alike, so rows collected before a failure are
    // still sent below.
    while (dataset.Execute(&columns, &values, nullptr) && values)
    {
        if (columns != UserColumns)
            continue;
        FillRecord(values, batch[collected++]);
        // Flushing as soon as the batch is full keeps the index inside the array. With 227 records
        // per packet, 300 accounts go out as 227 and then 73.
        if (collected == ServerManage::USER_LIST_PER_PACKET)
        {
            (void)ServerManage::SendUserPacket(factory, &session, batch, collected, ServerManage::CMD_USER_LIST,
                                               ServerManage::ERROR_NONE);
            collected = 0;
        }
    }
    // Skipped when the last row completed a batch, or when the table is empty, so no packet
    // without records is sent.
    if (collected != 0)
        (void)ServerManage::SendUserPacket(factory, &session, batch, collected, ServerManage::CMD_USER_LIST,
                                           ServerManage::ERROR_NONE);
    return true;
}

bool CToolUserManager::IsLoggedIn(const char* id) const
{
    for (const LoggedInUser& entry : m_loggedIn)
        if (SameID(entry.account.szID, id))
            return true;
    return false;
}

// Compares the pointer without following it, and returns end() when the console is not logged in.
CToolUserManager::LoggedInList::iterator CToolUserManager::FindEntry(const CZirServerDispatch* dispatch)
{
    for (auto it = m_loggedIn.begin(); it != m_loggedIn.end(); ++it)
        if (it->dispatch == dispatch)
            return it;
    return m_loggedIn.end();
}

// Returns a final refusal or LoginPending. The address is tested before the stored hash, so a
// caller from another address gets the same code whatever the password column holds.
std::uint16_t CToolUserManager::Precheck(const std::string& id, std::uint32_t address, UserInfo& account,
                                        std::string& stored)
{
    char ip[CINETAddr::TextSize] = {};
    CINETAddr::ToDotted(address, ip);
    // An unknown ID is answered as an account of another address, and neither looks at the
    // password: from outside, which IDs exist cannot be told. The log keeps the real reason.
    // An empty ID names no operator, whatever a row with an empty ID may hold.
    const char* refusal = nullptr;
    // An empty ID skips the read and leaves account as the caller passed it. That is harmless to
    // the flow because Conclude reads account on success alone.
    if (id.empty() || !GetUserInfo(id.c_str(), account, stored))
        refusal = "no such account";
    else if (account.dwIP != address)
        refusal = "the account belongs to another address";
    if (refusal)
    {
        ZIR_LOG_PEER_AS(Log(), address, ip, LOG_ERR, "CToolUserManager::Authorize", "ID:%s/IP:%s/Login refused: %s",
                        CLogText(id).c_str(), ip, refusal);
        return ServerManage::ERROR_WRONG_ADDRESS;
    }
    // Decided before a job is created, so an expensive hash never occupies a login worker.
    // Clear-text values pass this test.
    if (!CPasswordHash::IsWithinCost(stored))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::Authorize",
                   "ID:%s/IP:%s/Stored password hash asks for more work than allowed; login refused",
                   CLogText(id).c_str(), ip);
        return ServerManage::ERROR_WRONG_PASSWORD;
    }
    return LoginPending;
}

// Both login paths end here. Being already logged in returns before any throttle call, so a right
// password for an ID in use counts neither as a success nor as a failure.
std::uint16_t CToolUserManager::Conclude(CZirServerDispatch* dispatch, const std::string& id, std::uint32_t address,
                                         const UserInfo& account, std::uint16_t code, UserInfo& record)
{
    // Another console may have logged in with this ID while the password was being checked.
    if (code == ServerManage::ERROR_NONE && (FindEntry(dispatch) != m_loggedIn.end() || IsLoggedIn(id.c_str())))
        return ServerManage::ERROR_ALREADY_LOGGED_IN;
    if (code == ServerManage::ERROR_NONE)
    {
        m_throttle.Succeeded(id, address);
        // The dispatch is borrowed: Logout has to take this entry out before the dispatch is
        // destroyed.
        m_loggedIn.push_back(LoggedInUser{dispatch, account});
        // Replaces what the console sent, so the typed password in record gives way to the zero
        // field of the stored account.
        record = account;
        return code;
    }
    // The third argument separates a wrong password from a wrong address or unknown account. The
    // log entry below is written when Failed returns true, not for every failure.
    if (m_throttle.Failed(id, address, code == ServerManage::ERROR_WRONG_PASSWORD, CLoginThrottle::Clock::now()))
    {
        char ip[CINETAddr::TextSize] = {};
        CINETAddr::ToDotted(address, ip);
        const auto& settings = m_throttle.GetSettings();
        ZIR_LOG_AS(Log(), LOG_ERR, "CToolUserManager::Authorize",
                   "ID:%s/IP:%s/Login throttled after %u failed attempts: answers wait up to %lld ms until a success",
                   CLogText(id).c_str(), ip, settings.lockoutFailures, static_cast<long long>(settings.maxDelay.count()));
    }
    return code;
}

// The throttle's delay is not consulted here, yet Conclude still records the outcome, so failures
// on this path count towards later delays given by BeginAuthorize.
std::uint16_t CToolUserManager::Authorize(CZirServerDispatch* dispatch, UserInfo& record)
{
    const std::string id = IDOf(record);
    // One entry per console; a logged-in ID is refused only once the password matched (Conclude),
    // so that nobody learns without it that an operator is logged in.
    if (FindEntry(dispatch) != m_loggedIn.end())
        return ServerManage::ERROR_ALREADY_LOGGED_IN;

    UserInfo account;
    std::string stored;
    std::uint16_t code = Precheck(id, record.dwIP, account, stored);
    if (code == LoginPending)
        code = CPasswordHash::Matches(stored, record.szPassword) ? ServerManage::ERROR_NONE
                                                                 : ServerManage::ERROR_WRONG_PASSWORD;
    Wipe(stored);
    return Conclude(dispatch, id, record.dwIP, account, code, record);
}

bool CToolUserManager::HasPendingLogin(const CZirServerDispatch* dispatch) const
{
    for (const PendingLogin& login : m_pendingLogins)
        if (login.dispatch == dispatch)
            return true;
    return false;
}

std::uint16_t CToolUserManager::BeginAuthorize(CZirServerDispatch* dispatch, UserInfo& record)
{
    const std::string id = IDOf(record);
    // Pending attempts are tested as well, because FinishAuthorize finds an attempt by its
    // dispatch and expects one per console.
    if (FindEntry(dispatch) != m_loggedIn.end() || HasPendingLogin(dispatch))
        return ServerManage::ERROR_ALREADY_LOGGED_IN;

    // One reading of the clock serves the throttle and both comparisons below, so they cannot
    // disagree about whether the attempt is due.
    const auto now = CLoginThrottle::Clock::now();
    PendingLogin login{dispatch, id, record.dwIP, UserInfo{}, nullptr, false, ServerManage::ERROR_NONE,
                       m_throttle.NotBefore(id, record.dwIP, now)};
    std::string stored;
    login.code = Precheck(id, record.dwIP, login.account, stored);
    if (login.code == LoginPending)
    {
        // A throttled attempt costs no work until its time comes.
        login.check = std::make_shared<CLoginVerifier::Job>(std::move(stored), record.szPassword);
        // When false, the job waits in the pending entry and FinishAuthorize submits it once
        // notBefore has passed.
        login.submitted = login.notBefore <= now;
        if (login.submitted)
            CLoginVerifier::GetInstance().Submit(login.check);
    }
    Wipe(stored);
    // A refusal that needs no check is answered now unless the throttle delays it. With a delay of
    // 2 seconds, a wrong address is queued without a check, and FinishAuthorize hands out its code
    // after those 2 seconds.
    if (!login.check && login.notBefore <= now)
        return Conclude(dispatch, id, record.dwIP, login.account, login.code, record);
    m_pendingLogins.push_back(std::move(login));
    return LoginPending;
}

// Never waits, so the caller repeats the call. False means either "not yet" or "no pending login";
// HasPendingLogin tells them apart.
bool CToolUserManager::FinishAuthorize(CZirServerDispatch* dispatch, UserInfo& record, std::uint16_t& code)
{
    const auto now = CLoginThrottle::Clock::now();
    for (auto it = m_pendingLogins.begin(); it != m_pendingLogins.end(); ++it)
    {
        if (it->dispatch != dispatch)
            continue;
        // Holds back refusals already known as well as checks not yet started.
        if (it->notBefore > now)
            return false;
        if (it->check && !it->submitted)
        {
            // Set so that later polls do not submit the same job again.
            it->submitted = true;
            CLoginVerifier::GetInstance().Submit(it->check);
        }
        if (it->check && !it->check->IsDone())
            return false;
        // Of two logins of one ID that may both succeed, the first to arrive is answered first
        // (a refusal known without a check decides nothing for the others).
        for (auto earlier = m_pendingLogins.begin(); earlier != it; ++earlier)
            if (earlier->check && earlier->id == it->id)
                return false;
        // Taken out of the list before Conclude runs, so the console no longer counts as pending
        // once it has its answer. The iterator is invalid after the erase, hence the local copy.
        const PendingLogin login = std::move(*it);
        m_pendingLogins.erase(it);
        std::uint16_t result = login.code;
        if (login.check)
            result = login.check->Matches() ? ServerManage::ERROR_NONE : ServerManage::ERROR_WRONG_PASSWORD;
        // Conclude looks at the logged-in list again. If two consoles both gave the right password
        // for one ID, the first gets ERROR_NONE and the second, answered later,
        // ERROR_ALREADY_LOGGED_IN, even if its check finished first.
        code = Conclude(dispatch, login.id, login.address, login.account, result, record);
        return true;
    }
    return false;
}

void CToolUserManager::CancelAuthorize(CZirServerDispatch* dispatch)
{
    // Entries are matched by pointer, so one left behind could be taken for a login of a later
    // dispatch at the same address. A console already logged in is handled by Logout instead.
    m_pendingLogins.remove_if([dispatch](const PendingLogin& login) { return login.dispatch == dispatch; });
}

// Calling it for a console that is not logged in does nothing.
void CToolUserManager::Logout(CZirServerDispatch* dispatch)
{
    auto entry = FindEntry(dispatch);
    if (entry == m_loggedIn.end())
        return;
    const UserInfo account = entry->account;
    CBufferFactory& factory = FactoryOf(*dispatch);
    (void)ServerManage::BroadcastUserPacket(*this, factory, &account, 1, ServerManage::CMD_USER_LOGOUT,
                                            ServerManage::ERROR_NONE);
    // Must be asked before the manager record is cleared, since it compares against that record.
    if (IsManager(account))
    {
        std::memset(&m_manager, 0, sizeof(m_manager));
        (void)ServerManage::BroadcastUserPacket(*this, factory, &m_manager, 1, ServerManage::CMD_MANAGER_INFO,
                                                ServerManage::ERROR_NONE);
    }
    // Removed last, so that the leaving console is still in the list during both broadcasts.
    m_loggedIn.erase(entry);
}

bool CToolUserManager::IsManager(const UserInfo& record) const
{
    // Without the first test, a cleared manager would equal any record with an empty ID.
    return m_manager.szID[0] != '\0' && SameID(m_manager.szID, record.szID);
}

CZirServerDispatch* CToolUserManager::FindDispatch(const char* id) const
{
    // The first match is enough, because Conclude refuses a second login with a listed ID.
    for (const LoggedInUser& entry : m_loggedIn)
        if (SameID(entry.account.szID, id))
            return entry.dispatch;
    return nullptr;
}

void CToolUserManager::SetManager(const UserInfo& record)
{
    // Copied first and cleared in the copy, so the caller's record keeps its password field.
    // Nothing here checks that the operator is logged in or tells the consoles; both are up to the
    // caller.
    m_manager = record;
    std::memset(m_manager.szPassword, 0, sizeof(m_manager.szPassword));
}

void CToolUserManager::SendToAllTools(const char* data, std::size_t length, std::uint8_t command)
{
    // The result is ignored per console, so one that refuses the data does not keep the rest from
    // getting it.
    for (LoggedInUser& entry : m_loggedIn)
        (void)entry.dispatch->GetSendStream().PutAndSend(data, length, command);
}

bool CToolUserManager::SendLoginUserList(CSession& session)
{
    CBufferFactory& factory = session.GetPolicy().GetBufferFactory();
    UserInfo batch[ServerManage::LOGIN_USER_PER_PACKET];
    std::size_t collected = 0;
    // Empties the batch even when the send fails; the caller then stops.
    auto sendBatch = [&]() {
        const bool sent = ServerManage::SendUserPacket(factory, &session, batch, collected,
                                                       ServerManage::CMD_USER_LOGIN, ServerManage::ERROR_NONE);
        collected = 0;
        return sent;
    };
    for (const LoggedInUser& entry : m_loggedIn)
    {
        batch[collected++] = entry.account;
        // With 100 records per packet, 250 operators give two sends in this loop and a last one of
        // 50 after it. Exactly 100 leave collected at 0, and the final return sends nothing more.
        if (collected == ServerManage::LOGIN_USER_PER_PACKET && !sendBatch())
            return false;
    }
    return collected == 0 || sendBatch();
}

void CToolUserManager::SendProcessStatus(const ServerManage::ProcessStatus* records, std::size_t count)
{
    if (!records || count == 0)
        return;
    for (LoggedInUser& entry : m_loggedIn)
    {
        CSession& session = entry.dispatch->GetSession();
        for (std::size_t done = 0; done < count; done += ServerManage::PROCESS_STATUS_PER_PACKET)
        {
            // The last packet carries the remainder: 400 records at 177 per packet go out as 177,
            // 177 and 46.
            const std::size_t n = std::min(count - done, ServerManage::PROCESS_STATUS_PER_PACKET);
            (void)ServerManage::SendManagePacket(session, ServerManage::CMD_PROCESS_STATUS, 0, 0, 0, 0,
                                                 static_cast<std::uint16_t>(n * sizeof(ServerManage::ProcessStatus)),
                                                 0, records + done, ServerManage::ERROR_NONE);
        }
    }
}

void CToolUserManager::RelayToAllTools(const ServerManage::ManagePacket& packet)
{
    // Len carries other bits besides the length, so it is masked before the comparison.
    const std::size_t size = packet.Len & PacketHeader::LengthMask;
    // The total must be the fixed part plus usDataLen exactly. If usDataLen claimed 12 bytes where
    // Len leaves room for 10, the send below would read past the packet's end, so such a packet is
    // dropped.
    if (size < sizeof(ServerManage::ManagePacket) || size != sizeof(ServerManage::ManagePacket) + packet.usDataLen)
        return;
    for (LoggedInUser& entry : m_loggedIn)
        (void)ServerManage::SendManagePacket(entry.dispatch->GetSession(), packet.Cmd, packet.dwParam1,
                                             packet.dwParam2, packet.dwParam3, packet.dwRunID, packet.usDataLen,
                                             packet.usSubCommand, packet.Data(),
                                             static_cast<std::uint16_t>(packet.Error & 0xFF));
}

bool CToolUserManager::BroadcastUserPacket(const UserInfo* records, std::size_t count, std::uint8_t command,
                                           std::uint16_t error)
{
    // An empty list has no session to take a buffer factory from, and front() on it would be
    // undefined. With nobody to send to, this counts as success.
    if (m_loggedIn.empty())
        return true;
    return ServerManage::BroadcastUserPacket(*this, FactoryOf(*m_loggedIn.front().dispatch), records, count, command,
                                             error);
}
