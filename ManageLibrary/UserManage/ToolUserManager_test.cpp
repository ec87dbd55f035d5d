/*
 * Drives CToolUserManager through a temporary account database and checks what it leaves in the
 * table, the log and the packets that consoles receive. The fixtures build on one another: the
 * first has a log capture, a database and the manager, the second adds a loopback server whose
 * disconnects are wired to Logout, and the third adds throttle settings and logins checked in the
 * background. Rows go in either through the manager or by raw SQL, so stored clear text and
 * malformed fields can be tested too. The network tests depend on the server being pumped while
 * they wait, and a console has to be connected before it can log in. A background login is started
 * with Begin and then polled with Finish until its answer is ready.
 */
#include "ManageLibrary/UserManage/ToolUserManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <sodium.h>
#include <string>
#include <utility>
#include <vector>

#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"
#include "ManageLibrary/UserManage/PasswordHash.h"
#include "TestSupport/FakeConsole.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempCastellanDB.h"
#include "TestSupport/TestConsoleServer.h"

namespace
{
using namespace ServerManage;

// The first octet sits in the lowest byte: 7F, 00, 00, 01 read from the low end gives 127.0.0.1.
// By the same rule 0x0200007F, used further down as a foreign peer, is 127.0.0.2.
constexpr std::uint32_t Loopback = 0x0100007Fu;  // 127.0.0.1 as a peer address

// Builds a request or account record with usable defaults, so a test spells out just the fields it
// cares about. An empty password matters to the callers: ModifyUser takes it as "keep the stored
// one".
UserInfo Record(const char* id, const char* password = "", const char* name = "", std::uint32_t ip = Loopback,
                std::uint16_t level = GENERAL)
{
    // Zeroing first is what terminates the strings below, since the copies stop one byte short of
    // the ID and name fields.
    UserInfo u{};
    std::strncpy(u.szID, id, sizeof(u.szID) - 1);
    // Unlike the ID and the name, the password may fill its whole field and then has no
    // terminator, so the length is bounded with strnlen instead of being read as a C string.
    std::memcpy(u.szPassword, password, ::strnlen(password, sizeof(u.szPassword)));
    std::strncpy(u.szFullName, name, sizeof(u.szFullName) - 1);
    u.dwIP = ip;
    u.usAdminLevel = level;
    return u;
}

// Looks at each byte rather than testing for an empty string, so remains of a password behind a
// leading zero byte are caught as well.
bool IsZero(const void* bytes, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

class ToolUserManagerDb : public ::testing::Test
{
protected:
    // A row as another program may have written it: password in clear text, any IP text.
    void InsertRow(const char* id, const char* pass, const char* name, const char* ip, const char* level)
    {
        // With no column list the values go in by table position (ID, password, name, address,
        // level). A column added to or moved within TblStewardUser breaks this helper.
        CSQLite::Dataset insert(m_db.SQLite(), "INSERT INTO TblStewardUser VALUES (?, ?, ?, ?, ?)");
        // A failed ASSERT here returns from this helper alone; the calling test carries on, though
        // it is already marked as failed.
        ASSERT_TRUE(insert.Compile());
        ASSERT_TRUE(insert.BindText(1, id) && insert.BindText(2, pass) && insert.BindText(3, name) &&
                    insert.BindText(4, ip) && insert.BindText(5, level));
        ASSERT_TRUE(insert.Execute());
    }
    // Reads the PASS column directly, bypassing the manager, to show what is really stored. A
    // missing row and a NULL value give different marker texts, so a failing comparison tells
    // which one happened. The text is copied into the returned string before the dataset that
    // holds it is destroyed.
    std::string StoredPassword(const char* id)
    {
        CSQLite::Dataset select(m_db.SQLite(), "SELECT PASS FROM TblStewardUser WHERE ID = ?");
        const char** values = nullptr;
        int columns = 0;
        if (!select.Compile() || !select.BindText(1, id) || !select.Execute(&columns, &values, nullptr) || !values)
            return "<no row>";
        return values[0] ? values[0] : "<null>";
    }
    // Gives -1 when the query fails, so an error cannot be mistaken for an empty table.
    int RowCount()
    {
        CSQLite::Dataset count(m_db.SQLite(), "SELECT COUNT(*) FROM TblStewardUser");
        return count.Compile() && count.Execute() ? count.GetInt(0) : -1;
    }

    // The order of these three members matters: the manager is built from the log and the
    // database, so it has to come last, and being destroyed in reverse order it goes while both
    // still exist.
    ZirTest::LogCapture m_log;
    ZirTest::TempCastellanDB m_db;
    CToolUserManager m_manager{m_db.DB(), m_log.LogPtr()};
};

TEST_F(ToolUserManagerDb, AddStoresHashAndReadGivesRecordWithoutPassword)
{
    // The address 0x281E140A is 0A, 14, 1E, 28 from the low byte up, which is 10, 20, 30, 40 in
    // decimal and gives the text expected in the IP column below.
    ASSERT_TRUE(m_manager.AddUser(Record("alice", "wonderland", "Alice Liddell", 0x281E140Au, MASTER)));
    const std::string stored = StoredPassword("alice");
    EXPECT_TRUE(CPasswordHash::IsHashForm(stored)) << stored;
    EXPECT_EQ(stored.find("wonderland"), std::string::npos);
    EXPECT_TRUE(CPasswordHash::Matches(stored, "wonderland"));

    // No WHERE clause is needed, as this test's table holds a single row.
    CSQLite::Dataset ip(m_db.SQLite(), "SELECT IP, LEVEL FROM TblStewardUser");
    ASSERT_TRUE(ip.Compile() && ip.Execute());
    EXPECT_STREQ(ip.GetText(0), "10.20.30.40");
    EXPECT_EQ(ip.GetInt(1), MASTER);

    UserInfo read{};
    std::string form;
    // The stored password form comes back through its own argument while the record's password
    // field stays zeroed, so the record can be passed on without carrying the password along.
    ASSERT_TRUE(m_manager.GetUserInfo("alice", read, form));
    EXPECT_STREQ(read.szID, "alice");
    EXPECT_STREQ(read.szFullName, "Alice Liddell");
    EXPECT_EQ(read.dwIP, 0x281E140Au);
    EXPECT_EQ(read.usAdminLevel, MASTER);
    EXPECT_TRUE(IsZero(read.szPassword, sizeof(read.szPassword)));
    EXPECT_EQ(form, stored);
}

TEST_F(ToolUserManagerDb, ReadOfOddRowsAndMissingRows)
{
    InsertRow("odd", "x", "Odd", "not an address", nullptr);
    UserInfo read{};
    std::string form;
    ASSERT_TRUE(m_manager.GetUserInfo("odd", read, form));
    EXPECT_EQ(read.dwIP, 0xFFFFFFFFu);          // never matches a peer
    EXPECT_EQ(read.usAdminLevel, MONITORING);   // no level, no rights
    EXPECT_EQ(form, "x");

    // Level texts another program may have left: only a whole number in the field's range counts;
    // anything else must not read as 0 (MASTER).
    const struct
    {
        // The refused texts are those a lenient conversion would get wrong: "65536" cut to 16 bits
        // is 0, and "0x", "master" and the empty text become 0 when parsing stops at the first bad
        // character. Each would turn into MASTER. The "7" row shows that a number in range is kept
        // as it is.
        const char* text;
        std::uint16_t level;
    } levels[] = {{"1", GENERAL}, {"7", 7}, {"", MONITORING}, {"master", MONITORING},
                  {"65536", MONITORING}, {"-1", MONITORING}, {"0x", MONITORING}};
    int n = 0;
    for (const auto& c : levels)
    {
        // Each case gets an ID of its own, level0 to level6, because the ID is unique in the
        // table.
        const std::string id = "level" + std::to_string(n++);
        InsertRow(id.c_str(), "x", "L", "127.0.0.1", c.text);
        ASSERT_TRUE(m_manager.GetUserInfo(id.c_str(), read, form)) << c.text;
        EXPECT_EQ(read.usAdminLevel, c.level) << "LEVEL '" << c.text << "'";
    }

    // A row that is not found makes the read return false and is logged as a query error. The
    // logged query shows the placeholder, not the ID that was asked for.
    EXPECT_FALSE(m_manager.GetUserInfo("ODD", read, form));  // IDs are case-sensitive
    EXPECT_NE(m_log.Text().find("Getuser failed - query error : (Query:SELECT ID, PASS, NAME, IP, LEVEL FROM "
                                "TblStewardUser WHERE ID = ?)][Rt-CToolUserManager::GetUserInfo]"),
              std::string::npos)
        << m_log.Text();
}

TEST_F(ToolUserManagerDb, OperatorTextTravelsAsBoundValues)
{
    // The quote in the ID and the SQL in the name would break or extend a statement put together
    // from text. Both have to come back exactly as they were given.
    const char* id = "o'neil";
    const char* name = "x');DROP TABLE TblStewardUser--";
    ASSERT_TRUE(m_manager.AddUser(Record(id, "pw", name)));
    ASSERT_TRUE(m_manager.AddUser(Record("plain", "pw")));
    UserInfo read{};
    std::string form;
    ASSERT_TRUE(m_manager.GetUserInfo(id, read, form));
    EXPECT_STREQ(read.szFullName, name);
    // As part of the SQL text this name would form a condition that is true for each row. The read
    // of "plain" that follows shows that the update stayed with one account.
    ASSERT_TRUE(m_manager.ModifyUser(Record(id, "", "' OR '1'='1")));
    ASSERT_TRUE(m_manager.GetUserInfo("plain", read, form));
    EXPECT_STREQ(read.szFullName, "");  // the other row is untouched
    // The call succeeds because deleting an ID that matches nothing is no error. Both rows must
    // still be there, whereas a spliced condition would have emptied the table.
    ASSERT_TRUE(m_manager.DelUser("' OR '1'='1"));
    EXPECT_EQ(RowCount(), 2);
    ASSERT_TRUE(m_manager.DelUser(id));
    EXPECT_EQ(RowCount(), 1);
}

TEST_F(ToolUserManagerDb, FailuresAreLoggedWithoutThePassword)
{
    ASSERT_TRUE(m_manager.AddUser(Record("bob", "first-secret")));
    // The duplicate ID is refused by the table's UNIQUE constraint, so the failure comes from
    // SQLite and its message ends up in the log.
    EXPECT_FALSE(m_manager.AddUser(Record("bob", "second-secret")));
    const std::string log = m_log.Text();
    EXPECT_NE(log.find("AddUser failed - query failed : UNIQUE constraint failed: TblStewardUser.ID(Query:INSERT INTO "
                       "TblStewardUser (ID, PASS, NAME, IP, LEVEL) VALUES (?, ?, ?, ?, ?))"),
              std::string::npos)
        << log;
    // Both passwords contain "secret", so one search covers the first and the refused second one.
    // The next line does the same for the hash, which was bound to the failing insert and must not
    // be logged either.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("$argon2id$"), std::string::npos);
}

TEST_F(ToolUserManagerDb, ModifyKeepsOrReplacesThePassword)
{
    // Inserted by raw SQL because AddUser would have hashed the password, and this test needs a
    // clear-text row to start from.
    InsertRow("carol", "clear-pw", "Carol", "127.0.0.1", "1");
    // Empty password: the stored one stays, but now in hash form.
    ASSERT_TRUE(m_manager.ModifyUser(Record("carol", "", "Carol C.", Loopback, MASTER)));
    std::string stored = StoredPassword("carol");
    ASSERT_TRUE(CPasswordHash::IsHashForm(stored)) << stored;
    EXPECT_TRUE(CPasswordHash::Matches(stored, "clear-pw"));
    // Empty again: the hash itself stays.
    ASSERT_TRUE(m_manager.ModifyUser(Record("carol", "", "Carol D.")));
    // Comparing the texts is stricter than Matches: hashing the same password again with another
    // salt would still match but would give a different string.
    EXPECT_EQ(StoredPassword("carol"), stored);
    // A new password replaces it.
    ASSERT_TRUE(m_manager.ModifyUser(Record("carol", "new-pw", "Carol E.")));
    stored = StoredPassword("carol");
    EXPECT_TRUE(CPasswordHash::Matches(stored, "new-pw"));
    // Checked besides the new password, since the old one has to stop working once it is replaced.
    EXPECT_FALSE(CPasswordHash::Matches(stored, "clear-pw"));

    UserInfo read{};
    std::string form;
    ASSERT_TRUE(m_manager.GetUserInfo("carol", read, form));
    EXPECT_STREQ(read.szFullName, "Carol E.");
    // The first modification set MASTER and the later ones used Record's default, GENERAL. Name
    // and level are overwritten on each modification; the rule that empty means unchanged belongs
    // to the password.
    EXPECT_EQ(read.usAdminLevel, GENERAL);

    // Modifying or deleting an account that does not exist succeeds without effect.
    EXPECT_TRUE(m_manager.ModifyUser(Record("nobody", "")));
    EXPECT_TRUE(m_manager.ModifyUser(Record("nobody", "pw")));
    EXPECT_TRUE(m_manager.DelUser("nobody"));
    // Still just carol, so modifying "nobody" did not create a row, with or without a password.
    EXPECT_EQ(RowCount(), 1);
}

// ---- Logged-in list, manager and sending, with real sessions on loopback ----------------------

class ToolUserManagerNet : public ToolUserManagerDb
{
protected:
    void SetUp() override
    {
        // The logged-in list holds dispatch pointers, so the manager has to hear of a disconnect
        // and drop its entry. The hook is set through a static accessor and captures this fixture,
        // so each test has to install its own.
        ZirTest::CTestConsoleDispatch::OnDisconnect() = [this](ZirTest::CTestConsoleDispatch* d) { m_manager.Logout(d); };
        // Handed to the consoles' waiting calls, so that the server goes on working while a test
        // waits for packets to arrive.
        m_pump = [this] { m_server.Pump(); };
    }

    // Connects one more console; its dispatch on the server side.
    ZirTest::CTestConsoleDispatch* Connect(ZirTest::FakeConsole& console)
    {
        // Counted before connecting, so the wait below is for one connection more than there was,
        // however many consoles are already open. A failed connect gives a null pointer, which
        // callers check before going on.
        const std::size_t before = ZirTest::CTestConsoleDispatch::Connections().size();
        if (!console.Connect(m_server.Port()))
            return nullptr;
        return m_server.WaitForConnections(before + 1);
    }
    // A login as the console dispatch would ask for it: ID and password typed, the peer address.
    std::uint16_t Login(ZirTest::CTestConsoleDispatch* dispatch, const char* id, const char* password,
                        UserInfo* account = nullptr)
    {
        // The level passed here is 0, the value of MASTER. If a login kept the level of the
        // request instead of the stored one, the tests that expect GENERAL afterwards would
        // notice.
        UserInfo record = Record(id, password, "", dispatch->GetSession().GetRemoteAddr(), 0);
        const std::uint16_t code = m_manager.Authorize(dispatch, record);
        // Authorize works on the record in place, so it is copied out after the call, whatever the
        // resulting code.
        if (account)
            *account = record;
        return code;
    }
    // Closes a console and pumps until its disconnect was handled.
    void Disconnect(ZirTest::FakeConsole& console)
    {
        // Taken before closing, so the wait ends once the server has dropped a connection. Without
        // that wait a test could look at the logged-in list too early.
        const std::size_t before = ZirTest::CTestConsoleDispatch::Connections().size();
        console.Close();
        ASSERT_TRUE(m_server.PumpUntil([&] { return ZirTest::CTestConsoleDispatch::Connections().size() < before; }));
    }

    // Members of this fixture are destroyed before those of its base, so the manager still exists
    // if taking down the server leads to further disconnects.
    ZirTest::CTestConsoleServer m_server;
    std::function<void()> m_pump;
};

TEST_F(ToolUserManagerNet, AuthorizeCodesInOrder)
{
    InsertRow("carol", "pw", "Carol", "127.0.0.1", "1");
    InsertRow("dave", "pw", "Dave", "127.0.0.1", "2");
    // This row has a matching password and address on purpose: refusing the empty ID below must
    // come from the ID being empty and not from a missing row.
    InsertRow("", "pw", "Nobody", "127.0.0.1", "0");
    ZirTest::FakeConsole a, b;
    auto* da = Connect(a);
    auto* db = Connect(b);
    ASSERT_TRUE(da && db);

    struct Case
    {
        const char* id;
        const char* password;
        std::uint32_t ip;
        std::uint16_t code;
    } failures[] = {
        {"nobody", "pw", Loopback, ERROR_WRONG_ADDRESS},     // unknown IDs look like foreign ones
        {"carol", "bad", Loopback, ERROR_WRONG_PASSWORD},
        {"carol", "bad", 0x0200007Fu, ERROR_WRONG_ADDRESS},  // address first: a foreign peer learns
        {"carol", "", 0x0200007Fu, ERROR_WRONG_ADDRESS},     // nothing about the password
        {"", "pw", Loopback, ERROR_WRONG_ADDRESS},           // an empty ID names nobody
        {"carol", "pw", 0x0200007Fu, ERROR_WRONG_ADDRESS},
        {"carol", "", Loopback, ERROR_WRONG_PASSWORD},
    };
    for (const Case& c : failures)
    {
        // Built afresh for each case because Authorize may write to it. All cases use the same
        // console, so a failure that wrongly listed it would turn the following answers into
        // ERROR_ALREADY_LOGGED_IN.
        UserInfo record = Record(c.id, c.password, "", c.ip, 0);
        EXPECT_EQ(m_manager.Authorize(da, record), c.code) << c.id << "/" << c.password;
    }
    EXPECT_TRUE(m_manager.GetLoggedInList().empty());

    UserInfo account{};
    ASSERT_EQ(Login(da, "carol", "pw", &account), ERROR_NONE);
    EXPECT_STREQ(account.szFullName, "Carol");  // the caller's record becomes the stored account
    EXPECT_EQ(account.usAdminLevel, GENERAL);
    EXPECT_TRUE(IsZero(account.szPassword, sizeof(account.szPassword)));
    EXPECT_TRUE(m_manager.IsLoggedIn("carol"));
    EXPECT_EQ(m_manager.FindDispatch("carol"), da);

    // That the ID is logged in is told only for the right password; a logged-in console cannot
    // log in again.
    EXPECT_EQ(Login(db, "carol", "bad"), ERROR_WRONG_PASSWORD);
    EXPECT_EQ(Login(db, "carol", "pw"), ERROR_ALREADY_LOGGED_IN);
    // A different account and the right password, so the refusal here is due to the console, which
    // already holds carol's login.
    EXPECT_EQ(Login(da, "dave", "pw"), ERROR_ALREADY_LOGGED_IN);
    ASSERT_EQ(m_manager.GetLoggedInList().size(), 1u);
    EXPECT_EQ(m_manager.GetLoggedInList().front().dispatch, da);
}

TEST_F(ToolUserManagerNet, ClearTextPasswordLogsInBeforeAndAfterModification)
{
    InsertRow("erin", "open sesame", "Erin", "127.0.0.1", "0");
    ZirTest::FakeConsole console;
    auto* dispatch = Connect(console);
    ASSERT_NE(dispatch, nullptr);
    ASSERT_EQ(Login(dispatch, "erin", "open sesame"), ERROR_NONE);
    // Logs out without closing the connection, so the same dispatch can be used for the logins
    // after the modification.
    m_manager.Logout(dispatch);
    EXPECT_FALSE(m_manager.IsLoggedIn("erin"));

    ASSERT_TRUE(m_manager.ModifyUser(Record("erin", "", "Erin Two", Loopback, MASTER)));
    ASSERT_TRUE(CPasswordHash::IsHashForm(StoredPassword("erin")));
    // Differs from the stored password in the case of the last letter alone.
    EXPECT_EQ(Login(dispatch, "erin", "open sesamE"), ERROR_WRONG_PASSWORD);
    UserInfo account{};
    ASSERT_EQ(Login(dispatch, "erin", "open sesame", &account), ERROR_NONE);
    // The new name shows that a login reads the account again and does not reuse what an earlier
    // login found.
    EXPECT_STREQ(account.szFullName, "Erin Two");
}

TEST_F(ToolUserManagerNet, FailedLoginThenDisconnectChangesNothing)
{
    InsertRow("frank", "pw", "Frank", "127.0.0.1", "1");
    ZirTest::FakeConsole watcher;
    auto* dw = Connect(watcher);
    ASSERT_NE(dw, nullptr);
    ASSERT_EQ(Login(dw, "frank", "pw"), ERROR_NONE);

    const struct
    {
        const char* what;
        const char* id;
        std::uint16_t code;
    } cases[] = {
        {"second login with the same ID", "frank", ERROR_ALREADY_LOGGED_IN},
        {"unknown ID", "frank2", ERROR_WRONG_ADDRESS},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ZirTest::FakeConsole failing;
        auto* df = Connect(failing);
        ASSERT_NE(df, nullptr);
        EXPECT_EQ(Login(df, c.id, "pw"), c.code);

        // In the first case the leaving console had asked for the watcher's own ID. Removing list
        // entries by ID instead of by dispatch would log the watcher out here.
        Disconnect(failing);
        // That no packet comes can be shown just by waiting, so a stray logout gets 150 ms to
        // arrive.
        watcher.Settle(150, m_pump);
        EXPECT_TRUE(watcher.Packets().empty()); // no logout for an operator who never logged in
        ASSERT_EQ(m_manager.GetLoggedInList().size(), 1u);
        EXPECT_EQ(m_manager.FindDispatch("frank"), dw);
    }
}

TEST_F(ToolUserManagerNet, ManagerLeavingBroadcastsLogoutThenEmptyManager)
{
    InsertRow("gina", "pw", "Gina", "127.0.0.1", "0");
    InsertRow("hank", "pw", "Hank", "127.0.0.1", "1");
    ZirTest::FakeConsole manager, other;
    auto* dm = Connect(manager);
    auto* dother = Connect(other);
    ASSERT_TRUE(dm && dother);
    // Filled in by the login with the stored account, which is then what SetManager receives.
    UserInfo gina{};
    ASSERT_EQ(Login(dm, "gina", "pw", &gina), ERROR_NONE);
    ASSERT_EQ(Login(dother, "hank", "pw"), ERROR_NONE);
    m_manager.SetManager(gina);
    EXPECT_TRUE(m_manager.IsManager(gina));

    Disconnect(manager);
    ASSERT_TRUE(other.WaitForPackets(2, 3000, m_pump));
    // The wait above ends at two packets; the extra time lets an unwanted third one arrive and
    // fail the count.
    other.Settle(100, m_pump);
    const auto packets = other.Take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].Command(), CMD_USER_LOGOUT);
    ASSERT_EQ(packets[0].Users().size(), 1u);
    EXPECT_STREQ(packets[0].Users()[0].szID, "gina");
    EXPECT_STREQ(packets[0].Users()[0].szFullName, "Gina");
    EXPECT_EQ(packets[1].Command(), CMD_MANAGER_INFO);
    ASSERT_EQ(packets[1].Users().size(), 1u);
    // "No manager" is sent as one record with all bytes zero, not as a packet without records.
    const UserInfo none = packets[1].Users()[0];
    EXPECT_TRUE(IsZero(&none, sizeof(none)));

    EXPECT_TRUE(IsZero(&m_manager.GetManager(), sizeof(UserInfo)));
    EXPECT_FALSE(m_manager.IsManager(gina));
    ASSERT_EQ(m_manager.GetLoggedInList().size(), 1u);
    EXPECT_STREQ(m_manager.GetLoggedInList().front().account.szID, "hank");

    // A plain operator leaving gives the logout alone.
    ZirTest::FakeConsole third;
    auto* dthird = Connect(third);
    ASSERT_NE(dthird, nullptr);
    // Logging in again works because the disconnect freed the ID. Nobody calls SetManager this
    // time, so there is no manager when hank leaves.
    ASSERT_EQ(Login(dthird, "gina", "pw"), ERROR_NONE);
    Disconnect(other);
    ASSERT_TRUE(third.WaitForPackets(1, 3000, m_pump));
    third.Settle(100, m_pump);
    ASSERT_EQ(third.Packets().size(), 1u);
    EXPECT_EQ(third.Packets()[0].Command(), CMD_USER_LOGOUT);
    EXPECT_STREQ(third.Packets()[0].Users()[0].szID, "hank");
}

TEST_F(ToolUserManagerNet, UserListInBatchesWithoutPasswords)
{
    // One transaction around the 500 inserts; otherwise SQLite would commit each of them
    // separately, which is slow.
    ASSERT_TRUE(m_db.SQLite().ExecuteQuery("BEGIN"));
    for (int i = 0; i < 500; ++i)
    {
        const std::string id = "op" + std::to_string(i);
        const std::string pass = "secret-" + std::to_string(i);
        InsertRow(id.c_str(), pass.c_str(), "Operator", "127.0.0.1", "2");
    }
    ASSERT_TRUE(m_db.SQLite().ExecuteQuery("COMMIT"));

    ZirTest::FakeConsole console;
    auto* dispatch = Connect(console);
    ASSERT_NE(dispatch, nullptr);
    ASSERT_TRUE(m_manager.SendAllUserInfo(dispatch->GetSession()));
    ASSERT_TRUE(console.WaitForPackets(3, 5000, m_pump));
    console.Settle(100, m_pump);

    const auto& packets = console.Packets();
    ASSERT_EQ(packets.size(), 3u);
    // A packet takes at most 227 records, so 500 accounts split into 227 + 227 + 46.
    const std::size_t expected[] = {227, 227, 46};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        EXPECT_EQ(packets[i].Command(), CMD_USER_LIST);
        EXPECT_EQ(packets[i].Error(), ERROR_NONE);
        EXPECT_TRUE(packets[i].IsCompressed());
        EXPECT_TRUE(CheckUserPacketLength(&packets[i].Header(), packets[i].User().cUserInfoNum));
        const auto users = packets[i].Users();
        ASSERT_EQ(users.size(), expected[i]);
        for (const UserInfo& u : users)
        {
            EXPECT_TRUE(IsZero(u.szPassword, sizeof(u.szPassword)));
            EXPECT_EQ(u.dwIP, Loopback);
            ids.insert(u.szID);
        }
    }
    // Together with the three counts this shows that no account was repeated or lost where one
    // batch ends and the next begins.
    EXPECT_EQ(ids.size(), 500u);
    EXPECT_EQ(console.AllBytes().find("secret-"), std::string::npos);
}

TEST_F(ToolUserManagerNet, BroadcastsReachEveryListedConsoleOnly)
{
    InsertRow("jane", "pw", "Jane", "127.0.0.1", "1");
    InsertRow("kurt", "pw", "Kurt", "127.0.0.1", "1");
    ZirTest::FakeConsole a, b, outsider;
    auto* da = Connect(a);
    auto* db = Connect(b);
    // The outsider is connected but does not log in, so it must receive none of the packets sent
    // below.
    ASSERT_TRUE(da && db && Connect(outsider));
    ASSERT_EQ(Login(da, "jane", "pw"), ERROR_NONE);
    ASSERT_EQ(Login(db, "kurt", "pw"), ERROR_NONE);

    // The logged-in list, in login order, to one console.
    ASSERT_TRUE(m_manager.SendLoginUserList(db->GetSession()));
    // A user packet with a password in it goes out with the password cleared.
    const UserInfo withPassword = Record("jane", "leaked?", "Jane");
    ASSERT_TRUE(m_manager.BroadcastUserPacket(&withPassword, 1, CMD_USER_LOGIN, ERROR_NONE));
    // Process status: 178 records give packets of 177 and 1.
    std::vector<ProcessStatus> status(178);
    for (std::size_t i = 0; i < status.size(); ++i)
    {
        std::memset(&status[i], 0, sizeof(ProcessStatus));
        // Run IDs go from 1000 to 1177, which makes the single record of the second status packet
        // recognisable by its 1177.
        status[i].dwRunID = static_cast<std::uint32_t>(1000 + i);
    }
    m_manager.SendProcessStatus(status.data(), status.size());
    // A relayed agent packet keeps its fields and the low byte of its error word.
    std::string relayed(sizeof(ManagePacket) + 3, '\0');
    auto* packet = reinterpret_cast<ManagePacket*>(relayed.data());
    packet->Cmd = CMD_PROCESS_INFO;
    // The length covers the header and the three data bytes. The relay compares it with usDataLen,
    // so the two have to agree for the packet to go out.
    packet->Len = static_cast<std::uint16_t>(relayed.size());
    packet->Error = 0x1234;
    packet->dwParam1 = 11;
    packet->dwParam2 = 22;
    packet->dwParam3 = 33;
    packet->dwRunID = 44;
    packet->usSubCommand = 5;
    packet->usDataLen = 3;
    std::memcpy(packet->Data(), "abc", 3);
    m_manager.RelayToAllTools(*packet);
    // Four data bytes are now claimed while the packet length still allows for three. Were it
    // relayed, each console would get one packet more than the counts below.
    packet->usDataLen = 4;  // inconsistent with its length: not relayed
    m_manager.RelayToAllTools(*packet);

    // Console a gets the login, two status packets and the relayed one, four in all; b also gets
    // the list sent to it alone, which makes five.
    ASSERT_TRUE(a.WaitForPackets(4, 3000, m_pump));
    ASSERT_TRUE(b.WaitForPackets(5, 3000, m_pump));
    a.Settle(100, m_pump);
    b.Settle(50, m_pump);
    outsider.Settle(50, m_pump);
    EXPECT_TRUE(outsider.Packets().empty());

    const auto pa = a.Take();
    const auto pb = b.Take();
    ASSERT_EQ(pa.size(), 4u);
    ASSERT_EQ(pb.size(), 5u);

    ASSERT_EQ(pb[0].Command(), CMD_USER_LOGIN);
    ASSERT_EQ(pb[0].Users().size(), 2u);
    EXPECT_STREQ(pb[0].Users()[0].szID, "jane");
    EXPECT_STREQ(pb[0].Users()[1].szID, "kurt");

    for (const auto* list : {&pa, &pb})
    {
        const auto& p = *list;
        // Skips the list packet at the front of b's packets, so the same checks fit both consoles.
        const std::size_t at = list == &pa ? 0 : 1;
        ASSERT_EQ(p[at].Command(), CMD_USER_LOGIN);
        EXPECT_STREQ(p[at].Users()[0].szID, "jane");
        EXPECT_TRUE(IsZero(p[at].Users()[0].szPassword, UserInfo::PasswordSize));

        ASSERT_EQ(p[at + 1].Command(), CMD_PROCESS_STATUS);
        ASSERT_EQ(p[at + 2].Command(), CMD_PROCESS_STATUS);
        EXPECT_EQ(p[at + 1].Manage().usDataLen, 177 * sizeof(ProcessStatus));
        EXPECT_EQ(p[at + 2].Manage().usDataLen, 1 * sizeof(ProcessStatus));
        ProcessStatus last;
        // Copied out instead of cast, because data inside a packet need not be aligned for the
        // structure.
        std::memcpy(&last, p[at + 2].Manage().Data(), sizeof(last));
        EXPECT_EQ(last.dwRunID, 1177u);

        const ManagePacket& r = p[at + 3].Manage();
        EXPECT_EQ(r.Cmd, CMD_PROCESS_INFO);
        // 0x1234 cut to its low byte is 0x34.
        EXPECT_EQ(r.Error, 0x34);
        EXPECT_EQ(r.dwParam1, 11u);
        EXPECT_EQ(r.dwParam2, 22u);
        EXPECT_EQ(r.dwParam3, 33u);
        EXPECT_EQ(r.dwRunID, 44u);
        EXPECT_EQ(r.usSubCommand, 5);
        EXPECT_EQ(p[at + 3].Data(), "abc");
    }
    EXPECT_EQ(a.AllBytes().find("leaked?"), std::string::npos);
}

TEST_F(ToolUserManagerNet, UserPacketLimitsAndRefusingTarget)
{
    ZirTest::FakeConsole console;
    auto* dispatch = Connect(console);
    ASSERT_NE(dispatch, nullptr);
    CSession& session = dispatch->GetSession();
    CBufferFactory& factory = session.GetPolicy().GetBufferFactory();
    // One record more than a user packet may hold, so the same array serves for the refused size
    // and, with 227, for the largest accepted one.
    std::vector<UserInfo> many(228);
    EXPECT_FALSE(SendUserPacket(factory, &session, many.data(), 228, CMD_USER_LIST, 0));
    ASSERT_TRUE(SendUserPacket(factory, &session, many.data(), 227, CMD_USER_LIST, 0));
    // A null array is allowed with a count of 0: the packet is then just its fixed part and
    // carries the error code.
    ASSERT_TRUE(SendUserPacket(factory, &session, nullptr, 0, CMD_USER_LIST, ERROR_USER_LIST_FAILED));
    ASSERT_TRUE(console.WaitForPackets(2, 3000, m_pump));
    // The first packet to arrive is the one with 227 records, so the refused call before it sent
    // nothing.
    EXPECT_EQ(console.Packets()[0].Users().size(), 227u);
    EXPECT_EQ(console.Packets()[1].Length(), sizeof(UserPacket));
    EXPECT_EQ(console.Packets()[1].Error(), ERROR_USER_LIST_FAILED);

    std::string big(MANAGE_DATA_MAX + 1, 'x');
    EXPECT_FALSE(SendManagePacket(session, CMD_SERVER_COMMAND, 0, 0, 0, 1,
                                  static_cast<std::uint16_t>(big.size()), 0, big.data(), 0));
    // The arguments of both sends below are within the limits, so their failure comes from the
    // closed session.
    session.CloseSession();
    EXPECT_FALSE(SendUserPacket(factory, &session, many.data(), 1, CMD_USER_LIST, 0));
    EXPECT_FALSE(SendManagePacket(session, CMD_RUN_PROCESS, 0, 0, 0, 1, 0, 0, nullptr, 0));
}
} // namespace

TEST_F(ToolUserManagerDb, ListsEveryAccountAndKeepsNoLevelAsMinusOne)
{
    InsertRow("plain", "secret", "Plain", "10.0.0.1", "7");
    // 0xFFFF stands for "no level" and has to reach the table as -1. Such a text reads back as
    // MONITORING, as the level cases in ReadOfOddRowsAndMissingRows show.
    ASSERT_TRUE(m_manager.AddUser(Record("none", "pw", "None", Loopback, 0xFFFF)));
    std::vector<UserInfo> all;
    ASSERT_TRUE(m_manager.GetAllUserInfo(all));
    ASSERT_EQ(all.size(), 2u);
    // A set, so the test does not depend on the order in which the rows are listed.
    std::set<std::string> ids;
    for (const UserInfo& u : all)
    {
        ids.insert(u.szID);
        EXPECT_TRUE(IsZero(u.szPassword, sizeof(u.szPassword)));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"plain", "none"}));

    CSQLite::Dataset level(m_db.SQLite(), "SELECT LEVEL FROM TblStewardUser WHERE ID = 'none'");
    ASSERT_TRUE(level.Compile() && level.Execute());
    EXPECT_EQ(level.GetInt(0), -1);
    // The same conversion on the update path, starting from a row whose level was 7.
    ASSERT_TRUE(m_manager.ModifyUser(Record("plain", "", "Plain", Loopback, 0xFFFF)));
    CSQLite::Dataset modified(m_db.SQLite(), "SELECT LEVEL FROM TblStewardUser WHERE ID = 'plain'");
    ASSERT_TRUE(modified.Compile() && modified.Execute());
    EXPECT_EQ(modified.GetInt(0), -1);
}

// ---- Logins checked away from the calling thread, throttled, answered in arrival order -------

namespace
{
// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
} // namespace

// Adds logins in two steps. BeginAuthorize either answers at once or returns LoginPending, and
// FinishAuthorize is then polled until it hands over the result.
class ToolUserManagerAsync : public ToolUserManagerNet
{
protected:
    // Two addresses keep the per-address failure counts apart, so a test can slow down one
    // operator without touching the other.
    static constexpr std::uint32_t Near = 0x0100007Fu;   // 127.0.0.1
    static constexpr std::uint32_t Other = 0x0500007Fu;  // 127.0.0.5

    void SetUp() override
    {
        ToolUserManagerNet::SetUp();
        CLoginThrottle::Settings settings;
        // One failure is free, later ones are delayed starting from 400 ms, and the third opens
        // the lock-out window. The delay is short enough for a test yet long enough to see another
        // login overtake it.
        settings.freeFailures = 1;
        settings.firstDelay = std::chrono::milliseconds(400);
        settings.lockoutFailures = 3;
        m_manager.GetThrottle().SetSettings(settings);
        InsertRow("carol", "", "Carol", "127.0.0.1", "1");
        InsertRow("dave", "", "Dave", "127.0.0.5", "1");
        ASSERT_TRUE(m_manager.ModifyUser(Record("carol", "pw", "Carol", Near, GENERAL)));  // hash form
        ASSERT_TRUE(m_manager.ModifyUser(Record("dave", "pw", "Dave", Other, GENERAL)));
    }
    // The address is passed in rather than taken from the session, so a loopback console can
    // appear to come from elsewhere. The record is gone when this returns, so a pending login
    // cannot refer back to it.
    std::uint16_t Begin(ZirTest::CTestConsoleDispatch* d, const char* id, const char* pw, std::uint32_t ip)
    {
        UserInfo record = Record(id, pw, "", ip, 0);
        return m_manager.BeginAuthorize(d, record);
    }
    // Polls until the login has its answer (or 5 s pass: then 0xEEEE).
    std::uint16_t Finish(ZirTest::CTestConsoleDispatch* d, UserInfo* record = nullptr)
    {
        UserInfo r{};
        std::uint16_t code = 0xEEEE;
        // Each poll also pumps the server, so other connections keep being served while the check
        // or its delay runs.
        m_server.PumpUntil([&] { return m_manager.FinishAuthorize(d, r, code); }, 5000);
        if (record)
            *record = r;
        return code;
    }
};

TEST_F(ToolUserManagerAsync, CheckRunsOffTheCallerAndAnswersInArrivalOrderPerID)
{
    ZirTest::FakeConsole a, b;
    auto* da = Connect(a);
    auto* db = Connect(b);
    ASSERT_TRUE(da && db);
    // Both ask for carol with the right password; the later one is polled first, yet the first
    // to arrive gets the account and the other is told it is in use.
    ASSERT_EQ(Begin(da, "carol", "pw", Near), CToolUserManager::LoginPending);
    ASSERT_EQ(Begin(db, "carol", "pw", Near), CToolUserManager::LoginPending);
    EXPECT_EQ(Begin(da, "carol", "pw", Near), ERROR_ALREADY_LOGGED_IN);  // one at a time per console
    std::vector<std::pair<ZirTest::CTestConsoleDispatch*, std::uint16_t>> answers;
    ASSERT_TRUE(m_server.PumpUntil([&] {
        // Asking for db first means that an order decided by polling would give db the account.
        // Ending at exactly two answers also requires that an answer is handed out once and not
        // again on the next poll.
        for (auto* d : {db, da})
        {
            UserInfo record{};
            std::uint16_t code = 0;
            if (m_manager.FinishAuthorize(d, record, code))
                answers.emplace_back(d, code);
        }
        return answers.size() == 2;
    }));
    EXPECT_EQ(answers[0], std::make_pair(da, ERROR_NONE));
    EXPECT_EQ(answers[1], std::make_pair(db, ERROR_ALREADY_LOGGED_IN));
    EXPECT_EQ(m_manager.FindDispatch("carol"), da);
    EXPECT_STREQ(m_manager.GetLoggedInList().front().account.szFullName, "Carol");
}

TEST_F(ToolUserManagerAsync, FailuresAreDelayedForTheOffenderOnlyAndASuccessResets)
{
    ZirTest::FakeConsole a, b;
    auto* da = Connect(a);
    auto* db = Connect(b);
    ASSERT_TRUE(da && db);
    // The first failure is free (answered at once after its check), the next ones wait longer.
    ASSERT_EQ(Begin(da, "carol", "bad", Near), CToolUserManager::LoginPending);
    EXPECT_EQ(Finish(da), ERROR_WRONG_PASSWORD);
    ASSERT_EQ(Begin(da, "carol", "bad", Near), CToolUserManager::LoginPending);
    EXPECT_EQ(Finish(da), ERROR_WRONG_PASSWORD);
    // Two wrong passwords so far, one more than the free one, so the next answer is subject to the
    // delay.
    EXPECT_EQ(m_manager.GetThrottle().FailuresOf("carol"), 2u);

    // Now carol's next answer is held back; dave, elsewhere, is answered meanwhile.
    ASSERT_EQ(Begin(da, "carol", "bad", Near), CToolUserManager::LoginPending);
    // Another ID from another address, so dave shares neither of the two failure counts with
    // carol.
    ASSERT_EQ(Begin(db, "dave", "pw", Other), CToolUserManager::LoginPending);
    UserInfo record{};
    std::uint16_t code = 0;
    ASSERT_TRUE(m_server.PumpUntil([&] { return m_manager.FinishAuthorize(db, record, code); }));
    EXPECT_EQ(code, ERROR_NONE);
    EXPECT_TRUE(m_manager.HasPendingLogin(da));  // still waiting out its delay
    EXPECT_EQ(Finish(da), ERROR_WRONG_PASSWORD);

    // The lock-out window is logged once, not per attempt; the right password still gets in
    // (after the delay) and clears the count.
    ASSERT_EQ(Begin(da, "carol", "bad", Near), CToolUserManager::LoginPending);
    EXPECT_EQ(Finish(da), ERROR_WRONG_PASSWORD);
    const std::string log = m_log.Text();
    // Four wrong passwords have been given by now. The third reached the limit and was logged; the
    // fourth must not add another line.
    EXPECT_EQ(Count(log, "ID:carol/IP:127.0.0.1/Login throttled"), 1u) << log;
    EXPECT_EQ(log.find("bad"), std::string::npos);
    ASSERT_EQ(Begin(da, "carol", "pw", Near), CToolUserManager::LoginPending);
    EXPECT_EQ(Finish(da), ERROR_NONE);
    // A success clears both counts, the one for the ID and the one for the address.
    EXPECT_EQ(m_manager.GetThrottle().FailuresOf("carol"), 0u);
    EXPECT_EQ(m_manager.GetThrottle().FailuresFrom(Near), 0u);
}

TEST_F(ToolUserManagerAsync, ForeignAddressIsRefusedWithoutACheckAndCannotSlowTheOwner)
{
    ZirTest::FakeConsole a, b;
    auto* da = Connect(a);
    auto* db = Connect(b);
    ASSERT_TRUE(da && db);
    // From elsewhere, right and wrong passwords get the same answer, at once.
    for (const char* pw : {"pw", "bad", "bad", "bad", "bad"})
    {
        const std::uint16_t first = Begin(da, "carol", pw, Other);
        // Takes the answer whether it came straight from Begin or through polling, so the loop
        // holds even if repeated failures from this address are delayed.
        EXPECT_EQ(first == CToolUserManager::LoginPending ? Finish(da) : first, ERROR_WRONG_ADDRESS) << pw;
    }
    // The failures are charged to the address they came from and not to carol, which is what keeps
    // a stranger from delaying her logins.
    EXPECT_EQ(m_manager.GetThrottle().FailuresOf("carol"), 0u);
    EXPECT_GE(m_manager.GetThrottle().FailuresFrom(Other), 5u);
    // The owner, at the account's address, logs in at once (after the check only).
    ASSERT_EQ(Begin(db, "carol", "pw", Near), CToolUserManager::LoginPending);
    // One fixed point in time is passed in and compared with the result: getting the same value
    // back means there is no waiting time at all.
    const auto now = CLoginThrottle::Clock::now();
    EXPECT_EQ(m_manager.GetThrottle().NotBefore("carol", Near, now), now);
    EXPECT_EQ(Finish(db), ERROR_NONE);
}

TEST_F(ToolUserManagerAsync, StoredHashCostlierThanOursIsRefused)
{
    char costly[crypto_pwhash_STRBYTES] = {};
    // The hash is made from the right password, so the refusal below cannot be a mismatch; what
    // sets it apart is an operations limit two above the program's own.
    ASSERT_EQ(crypto_pwhash_str(costly, "pw", 2, CPasswordHash::OpsLimit + 2, CPasswordHash::MemLimit), 0);
    // Written by SQL because ModifyUser would hash the password itself instead of storing this
    // text.
    CSQLite::Dataset update(m_db.SQLite(), "UPDATE TblStewardUser SET PASS = ? WHERE ID = 'carol'");
    ASSERT_TRUE(update.Compile() && update.BindText(1, costly) && update.Execute());
    ZirTest::FakeConsole a;
    auto* da = Connect(a);
    ASSERT_TRUE(da);
    EXPECT_EQ(Begin(da, "carol", "pw", Near), ERROR_WRONG_PASSWORD);  // no check was run
    // The console sees the same code as for a wrong password, so the log is where the real reason
    // can be found.
    EXPECT_NE(m_log.Text().find("ID:carol/IP:127.0.0.1/Stored password hash asks for more work"), std::string::npos);
}
