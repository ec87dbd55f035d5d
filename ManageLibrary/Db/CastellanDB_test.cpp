/*
 * Checks what Initialize does to a database file: it creates the tables, adds the ones lacking,
 * keeps rows already there, and fails on a path or a name it cannot use. Each file lives in a
 * temporary directory, and some tests first prepare it through a plain CSQLite. Tables and Count
 * then read the result back through the database's own connection, while a LogCapture passed to
 * the constructor collects the messages. The last test sets two open databases against each other
 * over the write lock.
 */
#include "ManageLibrary/Db/CastellanDB.h"

#include "TestSupport/LogCapture.h"
#include "TestSupport/LogText.h"
#include "TestSupport/TempCastellanDB.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using ZirTest::LogCapture;
using ZirTest::TempDir;

// The five tables and the audit trail's two beside them.
const std::vector<std::string> AllTables = {"TblAudit",      "TblAuditAnchor", "TblRunInfo",     "TblRunOptions",
                                            "TblRunPath",    "TblServerInfo",  "TblStewardUser"};

// Views and indexes are filtered out by type. Sorting by name lets the result be compared directly
// with AllTables, which is in the same order.
std::vector<std::string> Tables(CSQLite& db)
{
    std::vector<std::string> names;
    CSQLite::Dataset dataset(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    EXPECT_TRUE(dataset.Compile());
    // Execute is also true once the statement is done, so the ROW test is what ends the loop.
    while (dataset.Execute() && dataset.GetLastResult() == CSQLite::ROW)
        names.emplace_back(dataset.GetText(0));
    return names;
}

int Count(CSQLite& db, const std::string& table)
{
    // A table name cannot be a bound parameter, so it is joined into the text. The string needs a
    // name of its own because the dataset keeps only a pointer to it.
    const std::string query = "SELECT count(*) FROM " + table;
    CSQLite::Dataset dataset(db, query.c_str());
    EXPECT_TRUE(dataset.Compile());
    EXPECT_TRUE(dataset.Execute());
    return dataset.GetInt(0);
}

TEST(CastellanDB, NewFileGetsFiveEmptyTablesAndReopeningKeepsDataSilently)
{
    TempDir dir;
    const std::string path = dir.File("CastellanDB.dat");
    LogCapture capture;
    {
        CCastellanDB db(capture.LogPtr());
        ASSERT_TRUE(db.Initialize(path.c_str()));
        EXPECT_EQ(Tables(db.GetSQLite()), AllTables);
        for (const std::string& table : AllTables)
            EXPECT_EQ(Count(db.GetSQLite(), table), 0) << table;
        ASSERT_TRUE(db.GetSQLite().ExecuteQuery(
            "INSERT INTO TblRunInfo VALUES (7, 1, 2, 16777343); INSERT INTO TblRunPath VALUES (1, 'C:/game.exe')"));
    }
    {
        CCastellanDB db(capture.LogPtr());
        ASSERT_TRUE(db.Initialize(path.c_str()));
        EXPECT_TRUE(db.GetSQLite().GetLogErrors()); // switched back on
        EXPECT_EQ(Tables(db.GetSQLite()), AllTables);
        EXPECT_EQ(Count(db.GetSQLite(), "TblRunInfo"), 1);
        EXPECT_EQ(Count(db.GetSQLite(), "TblRunPath"), 1);
    }
    // One capture served both openings, so these checks cover the first creation as well as the
    // reopening.
    const std::string log = capture.Text();
    EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Ty-ERR]"), std::string::npos) << log;
}

TEST(CastellanDB, FileWithSomeTablesGetsTheMissingOnes)
{
    TempDir dir;
    const std::string path = dir.File("CastellanDB.dat");
    {
        CSQLite setup;
        ASSERT_TRUE(setup.Open(path.c_str()));
        // The file is new, so the INSERT below works only if one of these two statements creates
        // TblServerInfo. That row must survive Initialize.
        ASSERT_TRUE(setup.ExecuteQuery(CCastellanDB::CreateStatements[1]));
        ASSERT_TRUE(setup.ExecuteQuery(CCastellanDB::CreateStatements[4]));
        ASSERT_TRUE(setup.ExecuteQuery("INSERT INTO TblServerInfo VALUES (16777343, 'local')"));
    }
    CCastellanDB db;
    ASSERT_TRUE(db.Initialize(path.c_str()));
    EXPECT_EQ(Tables(db.GetSQLite()), AllTables);
    EXPECT_EQ(Count(db.GetSQLite(), "TblServerInfo"), 1);
}

TEST(CastellanDB, UnopenableFileFailsWithCannotOpen)
{
    TempDir dir;
    // A directory under the file's name makes the path exist and yet be impossible to open as a
    // database.
    std::filesystem::create_directory(dir.Path() / "CastellanDB.dat");
    const std::string path = dir.File("CastellanDB.dat");
    LogCapture capture;
    CCastellanDB db(capture.LogPtr());
    EXPECT_FALSE(db.Initialize(path.c_str()));
    const std::string log = capture.Text();
    EXPECT_NE(log.find("Cannot open database : " + path + "][Rt-CCastellanDB::Initialize]"), std::string::npos) << log;
}

// A name taken by something other than a table is a real error: the table modules could not
// work with it. Tables created before the failing one stay.
TEST(CastellanDB, NameTakenByViewOrIndexFails)
{
    // SQLite keeps tables, views and indexes in one namespace, so either blocker stops CREATE
    // TABLE TblRunPath although neither is a table of that name.
    const char* const blockers[] = {"CREATE VIEW TblRunPath AS SELECT 1",
                                    "CREATE TABLE Other (x); CREATE INDEX TblRunPath ON Other (x)"};
    for (const char* blocker : blockers)
    {
        TempDir dir;
        const std::string path = dir.File("CastellanDB.dat");
        {
            CSQLite setup;
            ASSERT_TRUE(setup.Open(path.c_str()));
            ASSERT_TRUE(setup.ExecuteQuery(blocker));
        }
        LogCapture capture;
        CCastellanDB db(capture.LogPtr());
        EXPECT_FALSE(db.Initialize(path.c_str())) << blocker;
        EXPECT_TRUE(db.GetSQLite().GetLogErrors());
        // The connection must still be usable after the failed Initialize. TblServerInfo is
        // expected and TblRunInfo is not, which pins both the creation order and the stop at the
        // first failure.
        const std::vector<std::string> tables = Tables(db.GetSQLite());
        EXPECT_NE(std::find(tables.begin(), tables.end(), "TblServerInfo"), tables.end());
        EXPECT_EQ(std::find(tables.begin(), tables.end(), "TblRunInfo"), tables.end());
        EXPECT_NE(capture.Text().find("Create table failed : "), std::string::npos);
    }
}

TEST(CastellanDB, TempDatabaseHelperAndSharedInstance)
{
    ZirTest::TempCastellanDB temp;
    EXPECT_EQ(Tables(temp.SQLite()), AllTables);
    EXPECT_EQ(&CCastellanDB::GetInstance(), &CCastellanDB::GetInstance());
    // The helper's database is still open here, so this also shows that it does not go through the
    // shared instance.
    EXPECT_FALSE(CCastellanDB::GetInstance().GetSQLite().IsOpen());
}
} // namespace

namespace
{
TEST(CastellanDBLocking, ReadsGoOnBesideAWriterAndWritesGiveUpAfterTheShortBound)
{
    TempDir dir;
    const std::string path = dir.File("CastellanDB.dat");
    LogCapture log;
    CCastellanDB server(log.LogPtr());
    ASSERT_TRUE(server.Initialize(path.c_str()));
    EXPECT_TRUE(server.IsWriteAheadLog());
    EXPECT_EQ(server.GetBusyTimeout(), CCastellanDB::ToolBusyTimeoutMs);
    // Replaces the tools' timeout checked just above, so the wait measured below is the server's.
    server.SetBusyTimeout(CCastellanDB::ServerBusyTimeoutMs);
    ASSERT_TRUE(server.GetSQLite().ExecuteQuery("INSERT INTO TblServerInfo VALUES (1, 'A')"));

    // Another program (a tool, or the sqlite3 shell) holds the write lock, with a change of its own.
    CCastellanDB tool;
    // Initialize has to come before BEGIN EXCLUSIVE, and the transaction then stays open until the
    // COMMIT further down.
    ASSERT_TRUE(tool.Initialize(path.c_str()));
    ASSERT_TRUE(tool.GetSQLite().ExecuteQuery("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(tool.GetSQLite().ExecuteQuery("INSERT INTO TblServerInfo VALUES (2, 'B')"));

    // With a write-ahead log a reader sees the last committed state without waiting: row 1 counts,
    // the tool's uncommitted row 2 does not.
    EXPECT_EQ(Count(server.GetSQLite(), "TblServerInfo"), 1);  // reads what was committed
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.GetSQLite().ExecuteQuery("INSERT INTO TblServerInfo VALUES (3, 'C')"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(CCastellanDB::ToolBusyTimeoutMs));  // not the tools' bound
    EXPECT_EQ(ZirTest::CountOf(log.Text(), "Execute Query failed"), 1);             // logged once

    ASSERT_TRUE(tool.GetSQLite().ExecuteQuery("COMMIT"));
    EXPECT_TRUE(server.GetSQLite().ExecuteQuery("INSERT INTO TblServerInfo VALUES (3, 'C')"));
    // Row 1 from the start, row 2 from the tool's commit and row 3 from the repeated insert; the
    // refused attempt left nothing behind.
    EXPECT_EQ(Count(server.GetSQLite(), "TblServerInfo"), 3);
}
} // namespace
