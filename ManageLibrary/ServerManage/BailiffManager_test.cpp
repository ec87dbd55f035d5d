/*
 * Checks the run-info table against a real SQLite file, a real console session and captured log
 * text. The reload tests write rows with raw SQL and then build a manager, which loads in its
 * constructor, so rows must be in place before it is created. The send tests filter that table by
 * machine and compare the packets a fake console receives. The edit tests go through Get, Add,
 * Modify and Remove and then look at the in-memory join, which shows whether the reload after an
 * edit took place. Several expected values are keys the database hands out in insertion order, so
 * reordering inserts breaks later checks.
 */
#include "ManageLibrary/ServerManage/BailiffManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "TestSupport/FakeConsole.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LogText.h"
#include "TestSupport/TempCastellanDB.h"
#include "TestSupport/TestConsoleServer.h"

namespace
{
using namespace ServerManage;

// 192.168.0.10 as the server keeps it (first component in the lowest byte): 0x0A00A8C0, which
// is stored as a positive number; 10.0.0.200 is 0xC800000A, stored negative.
constexpr std::uint32_t MachineA = 0x0A00A8C0u;
constexpr std::uint32_t MachineB = 0xC800000Au;
// The signed reading of the same 32 bits: 0xC800000A is 3355443210, and 3355443210 - 4294967296 =
// -939524086.
const char* const MachineBText = "-939524086";

// ASSERT_TRUE needs a function returning void, and on failure it leaves only Exec: the failure is
// recorded, but the calling test goes on with its next line.
void Exec(CSQLite& sqlite, const std::string& sql) { ASSERT_TRUE(sqlite.ExecuteQuery(sql.c_str())) << sql; }

// Pins the statement text character by character, including the runs of spaces before ON and the
// trailing space. The literal is split at other places than in the header, which makes no
// difference once the compiler has joined the pieces. A deliberate change to the query has to be
// made in both places.
TEST(BailiffManagerReload, JoinStatementIsTheOneTheToolsShare)
{
    EXPECT_STREQ(CBailiffManager::RunInfoQuery,
                 "SELECT TblRunInfo.RunID, TblRunInfo.ServerIP, TblRunInfo.PathID, TblRunInfo.OptionID, "
                 "TblServerInfo.ServerName, TblRunPath.RunPath, TblRunOptions.RunOption FROM TblRunInfo LEFT "
                 "OUTER JOIN TblRunPath    ON TblRunInfo.PathID   = TblRunPath.PathID LEFT OUTER JOIN "
                 "TblRunOptions ON TblRunInfo.OptionID = TblRunOptions.OptionID LEFT OUTER JOIN TblServerInfo "
                 "ON TblRunInfo.ServerIP = TblServerInfo.IP ");
}

TEST(BailiffManagerReload, LoadsJoinWithMissingRowsAsNullText)
{
    ZirTest::TempCastellanDB db;
    CSQLite& sql = db.SQLite();
    // std::to_string on the unsigned constant gives 167815360, which also fits a signed 32-bit
    // value, so MachineA needs no separate text form as MachineB does.
    Exec(sql, "INSERT INTO TblServerInfo VALUES (" + std::to_string(MachineA) + ", 'game-a')");
    Exec(sql, std::string("INSERT INTO TblServerInfo VALUES (") + MachineBText + ", 'game-b')");
    Exec(sql, "INSERT INTO TblRunPath VALUES (1, 'C:\\Zir\\GameServer.exe')");
    Exec(sql, "INSERT INTO TblRunOptions VALUES (5, '-zone 3')");
    // The table's column order is RunID, PathID, OptionID, ServerIP, which differs from the order
    // in which the join selects them. RunID 7 goes in before 3 so that the ascending order checked
    // below cannot come from insertion order.
    Exec(sql, "INSERT INTO TblRunInfo VALUES (7, 1, 5, " + std::to_string(MachineA) + ")");
    Exec(sql, std::string("INSERT INTO TblRunInfo VALUES (3, 1, 5, ") + MachineBText + ")");
    Exec(sql, "INSERT INTO TblRunInfo VALUES (9, 2, 6, 12345)");  // no path, option or machine row

    CBailiffManager manager(db.DB());
    ASSERT_EQ(manager.GetRunInfoMap().size(), 3u);
    EXPECT_EQ(manager.GetRunInfoMap().begin()->first, 3u);  // ascending by RunID

    RunInfo info{};
    ASSERT_TRUE(manager.GetRunInfo(7, info));
    EXPECT_EQ(info.dwServerIP, MachineA);
    EXPECT_EQ(info.dwPathID, 1u);
    EXPECT_EQ(info.dwOptionID, 5u);
    EXPECT_STREQ(info.szServerName, "game-a");
    EXPECT_STREQ(info.szPath, "C:\\Zir\\GameServer.exe");
    EXPECT_STREQ(info.szOption, "-zone 3");

    // The join matches the machine on the stored negative number, and the address must still come
    // back as the unsigned constant, because GetRunInfoByIP compares it with what a session
    // reports.
    ASSERT_TRUE(manager.GetRunInfo(3, info));
    EXPECT_EQ(info.dwServerIP, MachineB);  // negative text, same 32-bit pattern
    EXPECT_STREQ(info.szServerName, "game-b");

    ASSERT_TRUE(manager.GetRunInfo(9, info));
    EXPECT_STREQ(info.szServerName, "(null)");
    EXPECT_STREQ(info.szPath, "(null)");
    EXPECT_STREQ(info.szOption, "(null)");
    EXPECT_FALSE(manager.GetRunInfo(8, info));

    // GetRunInfoByIP adds to its map without clearing it, so the exact size check needs a map that
    // starts empty.
    CBailiffManager::RunInfoMap byIP;
    manager.GetRunInfoByIP(MachineB, byIP);
    ASSERT_EQ(byIP.size(), 1u);
    EXPECT_EQ(byIP.begin()->first, 3u);

    // The table changes only by a reload.
    Exec(sql, "DELETE FROM TblRunPath WHERE PathID = 1");
    // The path row is gone from the database, yet the lookup still gives the old text, since
    // GetRunInfo reads the copy in memory. After the reload the outer join finds no path row and
    // the missing-row text takes its place.
    ASSERT_TRUE(manager.GetRunInfo(7, info));
    EXPECT_STREQ(info.szPath, "C:\\Zir\\GameServer.exe");
    ASSERT_TRUE(manager.ReloadRunInfo());
    ASSERT_TRUE(manager.GetRunInfo(7, info));
    EXPECT_STREQ(info.szPath, "(null)");
}

// SQLite does not enforce declared text lengths, so a stored text can be longer than its record
// field. Of 100 'n' 63 survive and of 400 'p' 259 survive, which leaves room for the terminating
// zero in each field.
TEST(BailiffManagerReload, LongTextsAreCutToTheirFields)
{
    ZirTest::TempCastellanDB db;
    Exec(db.SQLite(), "INSERT INTO TblServerInfo VALUES (1, '" + std::string(100, 'n') + "')");
    Exec(db.SQLite(), "INSERT INTO TblRunPath VALUES (1, '" + std::string(400, 'p') + "')");
    Exec(db.SQLite(), "INSERT INTO TblRunInfo VALUES (1, 1, 1, 1)");
    CBailiffManager manager(db.DB());
    RunInfo info{};
    ASSERT_TRUE(manager.GetRunInfo(1, info));
    EXPECT_EQ(std::string(info.szServerName), std::string(63, 'n'));
    EXPECT_EQ(std::string(info.szPath), std::string(259, 'p'));
}

// Two path rows with PathID 1 make the join deliver RunID 4 twice. One row must stay, the other
// must be logged, and the load must still count as successful.
TEST(BailiffManagerReload, DuplicateRunIDKeepsFirstRowAndIsLogged)
{
    // A file made by other means, whose path table lacks its key, joins one run info twice.
    ZirTest::TempDir dir;
    {
        // The inner block ends the life of this connection before CCastellanDB opens the same
        // file.
        CSQLite raw;
        ASSERT_TRUE(raw.Open(dir.File("CastellanDB.dat").c_str()));
        Exec(raw, "CREATE TABLE TblRunPath (PathID INTEGER, RunPath char(260))");
        Exec(raw, "INSERT INTO TblRunPath VALUES (1, 'first')");
        Exec(raw, "INSERT INTO TblRunPath VALUES (1, 'second')");
    }
    CCastellanDB db;
    // Initialize has to accept the existing file, keep its keyless path table and provide the
    // other tables: the insert into TblRunInfo below relies on that.
    ASSERT_TRUE(db.Initialize(dir.File("CastellanDB.dat").c_str()));
    Exec(db.GetSQLite(), "INSERT INTO TblRunInfo VALUES (4, 1, 0, 0)");

    ZirTest::LogCapture capture;
    CBailiffManager manager(db, capture.LogPtr());
    // Read before any explicit reload, so the entry found here comes from the load in the
    // constructor.
    const std::string log = capture.Text();
    EXPECT_NE(log.find("Reload failed][Rt-ReloadRunInfoCallback]"), std::string::npos) << log;
    RunInfo info{};
    ASSERT_TRUE(manager.GetRunInfo(4, info));
    EXPECT_EQ(manager.GetRunInfoMap().size(), 1u);
    EXPECT_TRUE(std::strcmp(info.szPath, "first") == 0 || std::strcmp(info.szPath, "second") == 0);
    // Whatever order SQLite yields, the row kept is the first one delivered: reloading the same
    // data gives the same choice.
    const std::string kept = info.szPath;
    // True although the duplicate turns up again: a dropped row is logged but does not make the
    // reload fail.
    ASSERT_TRUE(manager.ReloadRunInfo());
    ASSERT_TRUE(manager.GetRunInfo(4, info));
    EXPECT_EQ(kept, info.szPath);
}

// Dropping a joined table makes the statement fail before it yields a row. The table goes from one
// entry to none, so a reload discards the old rows first and a failed one does not bring them
// back.
TEST(BailiffManagerReload, FailedStatementIsLoggedAndReported)
{
    ZirTest::TempCastellanDB db;
    Exec(db.SQLite(), "INSERT INTO TblRunInfo VALUES (1, 1, 1, 1)");
    ZirTest::LogCapture capture;
    CBailiffManager manager(db.DB(), capture.LogPtr());
    ASSERT_EQ(manager.GetRunInfoMap().size(), 1u);
    Exec(db.SQLite(), "DROP TABLE TblRunOptions");

    EXPECT_FALSE(manager.ReloadRunInfo());
    EXPECT_TRUE(manager.GetRunInfoMap().empty());
    const std::string log = capture.Text();
    // The expected text stops in the middle of the SQL, so it checks that the log carries the
    // SQLite message and the query without repeating the whole statement.
    EXPECT_NE(log.find("Query failed : refresh runinfo failed : no such table: TblRunOptions(Query:SELECT TblRunInfo.RunID"),
              std::string::npos)
        << log;
}

// ---- Run-info transfer over a real session -----------------------------------------------------

class BailiffManagerSend : public ::testing::Test
{
protected:
    // Runs before each send test. The console must connect first, because the wait needs a
    // connection to report. A fatal failure here makes GoogleTest skip the test body, so the
    // bodies can use m_session without a null check.
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Connect(m_server.Port()));
        ZirTest::CTestConsoleDispatch* dispatch = m_server.WaitForConnections(1);
        ASSERT_NE(dispatch, nullptr);
        m_session = &dispatch->GetSession();
    }

    // Inserts run infos with the IDs first to first + count - 1, each with path 1 and option 1.
    // The cast to a signed value writes addresses in the form the database keeps, so MachineB goes
    // in as -939524086. Call it before building the manager, or the rows are missing from its
    // table.
    void AddRunInfos(std::uint32_t first, std::uint32_t count, std::uint32_t machine)
    {
        for (std::uint32_t id = first; id < first + count; ++id)
            Exec(m_db.SQLite(), "INSERT INTO TblRunInfo VALUES (" + std::to_string(id) + ", 1, 1, " +
                                    std::to_string(static_cast<std::int32_t>(machine)) + ")");
    }

    ZirTest::TempCastellanDB m_db;
    ZirTest::CTestConsoleServer m_server;
    ZirTest::FakeConsole m_console;
    // Points at the session obtained from the server's dispatch object; the fixture does not
    // delete it.
    CSession* m_session = nullptr;
};

// Uses 28 records, one more than fits in a packet, so the split shows: start, 27 records, 1
// record, finish. The two MachineB rows are there to prove that the filter keeps them out.
TEST_F(BailiffManagerSend, BatchesOfTwentySevenBetweenStartAndFinish)
{
    Exec(m_db.SQLite(), "INSERT INTO TblRunPath VALUES (1, 'D:\\Zir\\Login.exe')");
    AddRunInfos(100, 28, MachineA);
    AddRunInfos(500, 2, MachineB);
    CBailiffManager manager(m_db.DB());
    CBailiffManager::RunInfoMap mine;
    manager.GetRunInfoByIP(MachineA, mine);
    ASSERT_EQ(mine.size(), 28u);

    ASSERT_TRUE(manager.SendRunInfo(*m_session, mine));
    // Passed to the console's waiting calls so that the server side can be pumped while the test
    // waits for packets.
    auto pump = [&] { m_server.Pump(); };
    ASSERT_TRUE(m_console.WaitForPackets(4, 3000, pump));
    // Waiting for four packets alone would not reveal a fifth, so the console is given some more
    // time before the count is checked.
    m_console.Settle(100, pump);
    const auto packets = m_console.Take();
    ASSERT_EQ(packets.size(), 4u);

    const std::uint16_t expectedSub[] = {RUN_INFO_START, RUN_INFO_RECORDS, RUN_INFO_RECORDS, RUN_INFO_FINISH};
    const std::size_t expectedRecords[] = {0, 27, 1, 0};
    // Runs on across packet borders: the first record packet covers 100 to 126, the second holds
    // 127, and the counter ends at 128. A lost, repeated or reordered record breaks the sequence.
    std::uint32_t nextRunID = 100;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        const ManagePacket& p = packets[i].Manage();
        EXPECT_EQ(p.Cmd, CMD_RUN_INFO);
        EXPECT_EQ(p.Error, ERROR_NONE);
        EXPECT_EQ(p.usSubCommand, expectedSub[i]);
        EXPECT_EQ(p.dwRunID, 0u);
        // The OR of the three parameters is zero only when each of them is zero.
        EXPECT_EQ(p.dwParam1 | p.dwParam2 | p.dwParam3, 0u);
        // A fatal check, because the loop below copies expectedRecords[i] records out of the
        // packet data and must not read past its end.
        ASSERT_EQ(p.usDataLen, expectedRecords[i] * sizeof(RunInfo));
        EXPECT_TRUE(CheckManagePacketLength(&p));
        for (std::size_t r = 0; r < expectedRecords[i]; ++r)
        {
            RunInfo info;
            // Copied into a local record instead of read through a cast pointer, so the packet
            // data need not be aligned for RunInfo.
            std::memcpy(&info, p.Data() + r * sizeof(RunInfo), sizeof(info));
            EXPECT_EQ(info.dwRunID, nextRunID++);
            EXPECT_EQ(info.dwServerIP, MachineA);
            EXPECT_STREQ(info.szPath, "D:\\Zir\\Login.exe");
            EXPECT_STREQ(info.szOption, "(null)");  // option row missing: still sent
        }
    }
    EXPECT_EQ(nextRunID, 128u);
}

// The database holds rows, but none for MachineA, so the filtered map is empty. Not even a start
// and finish pair may go out, and settling first gives a stray packet time to arrive.
TEST_F(BailiffManagerSend, EmptySetSendsNothingAtAll)
{
    AddRunInfos(1, 3, MachineB);
    CBailiffManager manager(m_db.DB());
    CBailiffManager::RunInfoMap none;
    manager.GetRunInfoByIP(MachineA, none);
    ASSERT_TRUE(none.empty());
    EXPECT_TRUE(manager.SendRunInfo(*m_session, none));
    m_console.Settle(200, [&] { m_server.Pump(); });
    EXPECT_TRUE(m_console.Packets().empty());
}

// The map must hold a row here: an empty one succeeds without sending and would hide the closed
// session. The log text shows that the transfer stops at the start packet.
TEST_F(BailiffManagerSend, ClosedSessionFailsAtStart)
{
    AddRunInfos(1, 1, MachineA);
    ZirTest::LogCapture capture;
    CBailiffManager manager(m_db.DB(), capture.LogPtr());
    m_session->CloseSession();
    EXPECT_FALSE(manager.SendRunInfo(*m_session, manager.GetRunInfoMap()));
    EXPECT_NE(capture.Text().find("/UpdateRunList : SendRunInfoStart packet failed][Rt-CBailiffManager::SendRunInfo]"),
              std::string::npos)
        << capture.Text();
}
} // namespace

// ---- Editing operations of the setup editor ----------------------------------------------------

namespace
{
// Zeroing the record and copying at most size - 1 characters keeps the last byte zero, so the name
// is terminated even when strncpy cuts it. PathRecord and OptionRecord rely on the same thing.
RunInfo Machine(std::uint32_t address, const char* name)
{
    RunInfo r{};
    r.dwServerIP = address;
    std::strncpy(r.szServerName, name, sizeof(r.szServerName) - 1);
    return r;
}
// The id counts for Modify, which finds its row by it. Tests that add a path pass 0, and the
// database assigns the key.
RunInfo PathRecord(std::uint32_t id, const char* path)
{
    RunInfo r{};
    r.dwPathID = id;
    std::strncpy(r.szPath, path, sizeof(r.szPath) - 1);
    return r;
}
RunInfo OptionRecord(std::uint32_t id, const char* option)
{
    RunInfo r{};
    r.dwOptionID = id;
    std::strncpy(r.szOption, option, sizeof(r.szOption) - 1);
    return r;
}
// Mind the argument order: path, option and address follow the RunID, as in the table's columns.
// Text fields stay empty, since a run info row refers to its texts by key.
RunInfo RunRecord(std::uint32_t runID, std::uint32_t path, std::uint32_t option, std::uint32_t address)
{
    RunInfo r{};
    r.dwRunID = runID;
    r.dwPathID = path;
    r.dwOptionID = option;
    r.dwServerIP = address;
    return r;
}

class BailiffManagerEdit : public ::testing::Test
{
protected:
    // A machine, two paths, two options and three run infos: 1 and 2 on MachineB with path 1,
    // 3 on MachineA with path 2 and option 2.
    void Seed()
    {
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_SERVER, Machine(MachineA, "game-a")));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_SERVER, Machine(MachineB, "game-b")));
        // Keys come from insertion order in a fresh database: Game becomes path 1 and Login path
        // 2, and the options likewise get 1 and 2. The run infos below use these numbers directly,
        // so the order of these calls matters.
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_PATH, PathRecord(0, "/opt/zir/Game")));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_PATH, PathRecord(0, "/opt/zir/Login")));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_OPTION, OptionRecord(0, "-zone 1")));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_OPTION, OptionRecord(0, "-zone 2")));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_RUNINFO, RunRecord(0, 1, 1, MachineB)));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_RUNINFO, RunRecord(0, 1, 2, MachineB)));
        ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_RUNINFO, RunRecord(0, 2, 2, MachineA)));
    }
    // Takes the IDs from the in-memory table, not from a fresh query, so a comparison also fails
    // when an edit did not reload.
    std::set<std::uint32_t> RunIDs() const
    {
        std::set<std::uint32_t> ids;
        for (const auto& entry : m_manager.GetRunInfoMap())
            ids.insert(entry.first);
        return ids;
    }

    ZirTest::LogCapture m_log;
    ZirTest::TempCastellanDB m_db;
    // Declared last because its initializer uses m_db and m_log. Members are destroyed in reverse
    // order, so the manager also goes before the database and log it refers to.
    CBailiffManager m_manager{m_db.DB(), m_log.LogPtr()};
};
} // namespace

TEST_F(BailiffManagerEdit, AddsAndReadsEveryKindAndReloadsTheJoin)
{
    Seed();
    CBailiffManager::InfoMap rows;
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_SERVER, rows));
    ASSERT_EQ(rows.size(), 2u);
    // Under a signed order MachineB, stored as a negative number, would come first.
    EXPECT_EQ(rows.begin()->first, MachineA);  // unsigned key order: 0x0A.. before 0xC8..
    EXPECT_STREQ(rows[MachineB].szServerName, "game-b");
    EXPECT_EQ(rows[MachineB].dwPathID, 0u);

    // The same map is used again without clearing it: Get empties it, so the machine rows cannot
    // add to the count.
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_RUNINFO, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[3].dwServerIP, MachineA);
    EXPECT_EQ(rows[3].dwPathID, 2u);
    EXPECT_EQ(rows[3].szPath[0], '\0');  // only the kind's own columns

    // Every change is in the in-memory join at once.
    RunInfo joined{};
    ASSERT_TRUE(m_manager.GetRunInfo(2, joined));
    EXPECT_STREQ(joined.szServerName, "game-b");
    EXPECT_STREQ(joined.szPath, "/opt/zir/Game");
    EXPECT_STREQ(joined.szOption, "-zone 2");
    // The last insert of Seed was the third run info, so its key is still reported after the
    // reload and the reads in between.
    EXPECT_EQ(m_manager.GetLastInsertKey(), 3u);

    // The same path text twice makes two rows.
    ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_PATH, PathRecord(0, "/opt/zir/Game")));
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_PATH, rows));
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_STREQ(rows[3].szPath, "/opt/zir/Game");
}

// Uses text that would end a quoted SQL literal early and start a new statement if it were pasted
// into the query. It must come back unchanged.
TEST_F(BailiffManagerEdit, OperatorTextIsStoredAsTyped)
{
    const char* const name = "O'Brien's box; DROP TABLE TblRunInfo --";
    ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_SERVER, Machine(MachineA, name)));
    ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_PATH, PathRecord(0, "C:\\it's\\here")));
    ASSERT_TRUE(m_manager.Modify(CBailiffManager::INFO_OPTION, OptionRecord(1, "x")));  // no row: no effect
    CBailiffManager::InfoMap rows;
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_SERVER, rows));
    EXPECT_STREQ(rows[MachineA].szServerName, name);
    // The doubled quote must stay doubled: with bound values nothing is escaped on the way in or
    // unescaped on the way out.
    ASSERT_TRUE(m_manager.Modify(CBailiffManager::INFO_SERVER, Machine(MachineA, "it''s")));
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_SERVER, rows));
    EXPECT_STREQ(rows[MachineA].szServerName, "it''s");
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_PATH, rows));
    EXPECT_STREQ(rows[1].szPath, "C:\\it's\\here");
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_OPTION, rows));
    // Modify of option 1, which did not exist, returned true but must not have inserted a row.
    EXPECT_TRUE(rows.empty());
}

TEST_F(BailiffManagerEdit, ModifyChangesValuesOfTheKeyedRowOnly)
{
    Seed();
    ASSERT_TRUE(m_manager.Modify(CBailiffManager::INFO_PATH, PathRecord(2, "")));  // empty text accepted
    // Moves run info 1 from MachineB, path 1, option 1 to MachineA, path 2, option 2. Path 2 was
    // emptied just before, so the lookup below shows both edits together.
    ASSERT_TRUE(m_manager.Modify(CBailiffManager::INFO_RUNINFO, RunRecord(1, 2, 2, MachineA)));
    ASSERT_TRUE(m_manager.Modify(CBailiffManager::INFO_RUNINFO, RunRecord(0, 1, 1, MachineA)));  // no RunID 0
    RunInfo info{};
    ASSERT_TRUE(m_manager.GetRunInfo(1, info));
    EXPECT_EQ(info.dwServerIP, MachineA);
    // An empty stored path stays empty and is kept apart from the "(null)" text of a missing row.
    EXPECT_STREQ(info.szPath, "");
    EXPECT_STREQ(info.szOption, "-zone 2");
    ASSERT_TRUE(m_manager.GetRunInfo(2, info));
    EXPECT_EQ(info.dwServerIP, MachineB);
    // Still three entries, so modifying the absent RunID 0 added nothing.
    EXPECT_EQ(m_manager.GetRunInfoMap().size(), 3u);
}

TEST_F(BailiffManagerEdit, RemoveTakesTheRunInfosThatReferToTheRow)
{
    Seed();
    // Run infos 1 and 2 are on MachineB and go with it; 3 is on MachineA and stays.
    ASSERT_TRUE(m_manager.Remove(CBailiffManager::INFO_SERVER, MachineB));
    EXPECT_EQ(RunIDs(), (std::set<std::uint32_t>{3}));
    ASSERT_TRUE(m_manager.Add(CBailiffManager::INFO_RUNINFO, RunRecord(0, 1, 1, MachineA)));  // RunID 4
    // Run info 3 uses path 2 and goes; the new 4 uses path 1 and stays.
    ASSERT_TRUE(m_manager.Remove(CBailiffManager::INFO_PATH, 2));
    EXPECT_EQ(RunIDs(), (std::set<std::uint32_t>{4}));
    ASSERT_TRUE(m_manager.Remove(CBailiffManager::INFO_OPTION, 2));  // used by none any more
    ASSERT_TRUE(m_manager.Remove(CBailiffManager::INFO_OPTION, 99)); // no such row
    EXPECT_EQ(RunIDs(), (std::set<std::uint32_t>{4}));
    ASSERT_TRUE(m_manager.Remove(CBailiffManager::INFO_RUNINFO, 4));
    EXPECT_TRUE(RunIDs().empty());

    CBailiffManager::InfoMap rows;
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_SERVER, rows));
    // The related deletion reaches run infos only: MachineA and path 1 remain although no run info
    // refers to them now.
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_PATH, rows));
    EXPECT_EQ(rows.size(), 1u);
    // Removing option 99 matched no row, and that must not be logged as an error either.
    EXPECT_TRUE(m_log.Text().find("[Ty-ERR]") == std::string::npos) << m_log.Text();
}

TEST_F(BailiffManagerEdit, FailuresAreLoggedAndLeaveTheTableAsItWas)
{
    Seed();
    // Seed already stored this address, so the insert breaks the uniqueness of the key. The
    // question marks in the expected log text show that the logged statement holds placeholders,
    // not the operator's values.
    EXPECT_FALSE(m_manager.Add(CBailiffManager::INFO_SERVER, Machine(MachineA, "again")));
    std::string log = m_log.Text();
    EXPECT_NE(log.find("Add failed : error : UNIQUE constraint failed: TblServerInfo.IP(Query:INSERT INTO "
                       "TblServerInfo (IP, ServerName) VALUES (?, ?))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ManageLibrary/ServerManage/BailiffManager"), std::string::npos);

    CBailiffManager::InfoMap rows;
    // Put in so that the first pass proves that Get empties the map even when it refuses the kind.
    rows[1] = RunInfo{};
    // The valid kinds are 0 to 3, so -1 and 4 lie just outside either end.
    for (int kind : {-1, 4, 5})
    {
        EXPECT_FALSE(m_manager.Get(kind, rows));
        EXPECT_TRUE(rows.empty());
        EXPECT_FALSE(m_manager.Add(kind, RunInfo{}));
        EXPECT_FALSE(m_manager.Modify(kind, RunInfo{}));
        EXPECT_FALSE(m_manager.Remove(kind, 1));
    }
    log = m_log.Text();
    EXPECT_NE(log.find("CBailiffManager::Get"), std::string::npos);
    EXPECT_NE(log.find("Unknown InfoType : 5"), std::string::npos);
    // One entry from each of the four operations in the pass for kind 5.
    EXPECT_EQ(ZirTest::CountOf(log, "Unknown InfoType : 5"), 4);

    // The related deletion fails: the machine row stays deleted, the table is not reloaded.
    Exec(m_db.SQLite(), "ALTER TABLE TblRunInfo RENAME TO TblRunInfoGone");
    // The first statement deletes the machine; the second fails because the run info table now has
    // another name.
    EXPECT_FALSE(m_manager.Remove(CBailiffManager::INFO_SERVER, MachineA));
    // Three entries show that no reload was tried: it would have failed on the missing table and
    // left the map empty.
    EXPECT_EQ(RunIDs().size(), 3u);
    // The key is logged in decimal: 167815360 is 0x0A00A8C0, MachineA.
    EXPECT_NE(m_log.Text().find("Delete related failed : error : no such table: TblRunInfo(Query:DELETE FROM "
                                "TblRunInfo WHERE ServerIP = 167815360;)"),
              std::string::npos)
        << m_log.Text();
    // Reads the machine table alone, so it works while the run info table is missing.
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_SERVER, rows));
    EXPECT_EQ(rows.count(MachineA), 0u);
}

// Get reads the path table itself, so its duplicate handling is separate from that of the join. It
// still returns true, keeps one row for key 7 and logs the dropped one. Unlike the reload test,
// which accepts either text, this one requires the row inserted first.
TEST_F(BailiffManagerEdit, DuplicateKeysInAHandMadeTableKeepTheFirstRow)
{
    Exec(m_db.SQLite(), "DROP TABLE TblRunPath");
    Exec(m_db.SQLite(), "CREATE TABLE TblRunPath (PathID INTEGER, RunPath char(260))");
    Exec(m_db.SQLite(), "INSERT INTO TblRunPath VALUES (7, 'first')");
    Exec(m_db.SQLite(), "INSERT INTO TblRunPath VALUES (7, 'second')");
    CBailiffManager::InfoMap rows;
    ASSERT_TRUE(m_manager.Get(CBailiffManager::INFO_PATH, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[7].szPath, "first");
    EXPECT_NE(m_log.Text().find("GetPathInfoCallback"), std::string::npos);
    EXPECT_NE(m_log.Text().find("Insert failed. Key : 7"), std::string::npos);
}
