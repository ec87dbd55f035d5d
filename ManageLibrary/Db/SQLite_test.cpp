/*
 * Exercises the SQLite wrapper against real files in temporary directories. The fixture gives each
 * of its tests a fresh database with one table and a captured log; the tests drive a Dataset or
 * ExecuteQuery and then check the returned values, the kept error text and the number of log
 * lines. Two tests outside the fixture open their own connections, one for paths that cannot be
 * opened and one for two threads writing the same file.
 */
#include "ManageLibrary/Db/SQLite.h"

#include "TestSupport/LogCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ZirTest::LogCapture;
using ZirTest::TempDir;

// Counts occurrences, not lines. The search resumes one character after each hit, so overlapping
// matches count too: "aa" is found twice in "aaa".
int CountLines(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class SQLiteTest : public ::testing::Test
{
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests can rely on an open
    // database with its table.
    void SetUp() override
    {
        ASSERT_TRUE(m_db.Open(m_dir.File("test.db").c_str()));
        // An INTEGER PRIMARY KEY column is SQLite's row ID itself: it must be unique, and
        // inserting NULL makes SQLite choose the number. Later tests use both properties.
        ASSERT_TRUE(m_db.ExecuteQuery("CREATE TABLE TblServerInfo (IP INTEGER PRIMARY KEY, ServerName char(64))"));
    }

    // Number of rows of a fixed counting query.
    int Count(const char* query)
    {
        CSQLite::Dataset dataset(m_db, query);
        EXPECT_TRUE(dataset.Compile());
        EXPECT_TRUE(dataset.Execute());
        return dataset.GetInt(0);
    }

    // Members are destroyed in reverse order: the connection closes first, while the log it writes
    // to and the directory holding its file still exist.
    TempDir m_dir;
    LogCapture m_capture;
    CSQLite m_db{m_capture.LogPtr()};
};

// Blanks and comments prepare without an error but yield no statement, so Compile has to refuse
// them without leaving an error text.
TEST_F(SQLiteTest, EmptyOrBlankStatementCompilesFalseWithoutLogLine)
{
    for (const char* text : {"", "   \n", "-- only a comment"})
    {
        CSQLite::Dataset dataset(m_db, text);
        EXPECT_FALSE(dataset.Compile()) << '"' << text << '"';
        EXPECT_FALSE(dataset.HasError());
        EXPECT_FALSE(dataset.Execute()); // nothing compiled: a refusal, not a crash
    }
    // The constructor turns a null pointer into an empty text, so Compile never reads through it.
    CSQLite::Dataset nullText(m_db, nullptr);
    EXPECT_FALSE(nullText.Compile());
    // Looks for the compile message only, because the Execute calls above do log their refusal.
    EXPECT_EQ(CountLines(m_capture.Text(), "compile query error"), 0);
}

TEST_F(SQLiteTest, TwoStatementsCompileOneAtATimeWithTailAtTheSecond)
{
    const char* text = "CREATE TABLE A (x INTEGER); CREATE TABLE B (y INTEGER)";
    CSQLite::Dataset dataset(m_db, text);
    ASSERT_TRUE(dataset.Compile());
    // The tail begins right behind the semicolon, so the blank before the second CREATE is still
    // there.
    EXPECT_STREQ(dataset.GetStatementText(), " CREATE TABLE B (y INTEGER)");
    ASSERT_TRUE(dataset.Execute());
    EXPECT_EQ(dataset.GetLastResult(), CSQLite::DONE);

    // Compiling again on the same dataset frees the finished first statement and takes up the
    // second.
    ASSERT_TRUE(dataset.Compile());
    EXPECT_STREQ(dataset.GetStatementText(), "");
    ASSERT_TRUE(dataset.Execute());
    EXPECT_FALSE(dataset.Compile()); // text used up
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name IN ('A', 'B')"), 2);
}

// SQLite notices the existing table while preparing, so Compile already fails and no step is
// needed. The same statement goes through Dataset and ExecuteQuery, first with logging off and
// then with it on.
TEST_F(SQLiteTest, FailingCreateKeepsErrorTextAndLogsOnlyWhenLogging)
{
    const char* create = "CREATE TABLE TblServerInfo (IP INTEGER)";
    m_db.SetLogErrors(false);
    {
        CSQLite::Dataset dataset(m_db, create);
        EXPECT_FALSE(dataset.Compile());
        EXPECT_STREQ(dataset.GetError(), "table TblServerInfo already exists");
    }
    EXPECT_FALSE(m_db.ExecuteQuery(create));
    EXPECT_STREQ(m_db.GetLastError(), "table TblServerInfo already exists");
    EXPECT_EQ(m_capture.Text().find("[Ty-ERR]"), std::string::npos);

    m_db.SetLogErrors(true);
    {
        CSQLite::Dataset dataset(m_db, create);
        EXPECT_FALSE(dataset.Compile());
    }
    EXPECT_FALSE(m_db.ExecuteQuery(create));
    const std::string log = m_capture.Text();
    // The 1 in brackets is SQLite's general error code. ExecuteQuery's line, checked next, carries
    // the query text in place of a code.
    EXPECT_NE(log.find("SQLite error : compile query error - table TblServerInfo already exists(1)]"
                       "[Rt-CSQLite::Dataset::Compile]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Execute Query failed : table TblServerInfo already exists(Query:CREATE TABLE TblServerInfo "
                       "(IP INTEGER))][Rt-CSQLite::ExecuteQuery]"),
              std::string::npos)
        << log;
}

TEST_F(SQLiteTest, BoundTextRoundTripsQuotesAndNeverRunsAsSql)
{
    // The first name holds a quote, the second would end the INSERT and drop the table if it were
    // pasted into the SQL, and the last is not ASCII.
    const std::vector<std::string> names = {"O'Brien's box", "x'); DROP TABLE TblServerInfo; --", "", "한글 서버"};
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        CSQLite::Dataset insert(m_db, "INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)");
        ASSERT_TRUE(insert.Compile());
        // Each name gets its own key, counting up from a negative start: the second row has
        // -1062731774. The select below must return that number both as text and as an int.
        ASSERT_TRUE(insert.BindInt(1, -1062731775 + static_cast<int>(i)));
        ASSERT_TRUE(insert.BindText(2, names[i].c_str()));
        ASSERT_TRUE(insert.Execute());
    }
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        CSQLite::Dataset select(m_db, "SELECT IP, ServerName FROM TblServerInfo WHERE ServerName = ?");
        ASSERT_TRUE(select.Compile());
        // The lookup binds the same text again, so a row is found only if it was stored unchanged.
        ASSERT_TRUE(select.BindText(1, names[i].c_str()));
        int columns = 0;
        const char** values = nullptr;
        const char** columnNames = nullptr;
        ASSERT_TRUE(select.Execute(&columns, &values, &columnNames));
        ASSERT_EQ(select.GetLastResult(), CSQLite::ROW);
        ASSERT_EQ(columns, 2);
        EXPECT_EQ(std::to_string(-1062731775 + static_cast<int>(i)), values[0]); // numbers as text
        EXPECT_EQ(names[i], values[1]);
        EXPECT_STREQ(columnNames[0], "IP");
        EXPECT_STREQ(columnNames[1], "ServerName");
        EXPECT_EQ(select.GetInt(0), -1062731775 + static_cast<int>(i));
        // The second step finds no further row: it still succeeds, but reports DONE and hands out
        // no values.
        ASSERT_TRUE(select.Execute(&columns, &values, &columnNames));
        EXPECT_EQ(select.GetLastResult(), CSQLite::DONE);
        EXPECT_EQ(values, nullptr);
    }
    // All four rows are present, so the table was neither dropped nor changed by a name.
    EXPECT_EQ(Count("SELECT count(*) FROM TblServerInfo"), 4);
}

TEST_F(SQLiteTest, NullColumnsAreNullPointersAndRowIdIsReported)
{
    CSQLite::Dataset insert(m_db, "INSERT INTO TblServerInfo (IP, ServerName) VALUES (NULL, ?)");
    ASSERT_TRUE(insert.Compile());
    ASSERT_TRUE(insert.BindText(1, nullptr));
    ASSERT_TRUE(insert.Execute());
    const std::int64_t id = m_db.GetLastInsertRowID();
    // The table is empty, so the row ID SQLite picks for the NULL key is 1.
    EXPECT_EQ(id, 1);
    EXPECT_EQ(m_db.GetChanges(), 1);

    CSQLite::Dataset select(m_db, "SELECT IP, ServerName FROM TblServerInfo");
    ASSERT_TRUE(select.Compile());
    const char** values = nullptr;
    // Out-arguments that are not needed may be null, here the column count and the names.
    ASSERT_TRUE(select.Execute(nullptr, &values, nullptr));
    EXPECT_STREQ(values[0], "1");
    EXPECT_EQ(values[1], nullptr);
    EXPECT_TRUE(select.IsNull(1));
    EXPECT_EQ(select.GetText(1), nullptr);
}

TEST_F(SQLiteTest, FinishedStatementIsNotRunAgainUntilReset)
{
    CSQLite::Dataset insert(m_db, "INSERT INTO TblServerInfo (ServerName) VALUES (?)");
    ASSERT_TRUE(insert.Compile());
    ASSERT_TRUE(insert.BindText(1, "first"));
    ASSERT_TRUE(insert.Execute());
    // Answered from the remembered DONE. A bare sqlite3_step would start the statement over and
    // insert a second row.
    ASSERT_TRUE(insert.Execute()); // stays done
    EXPECT_EQ(Count("SELECT count(*) FROM TblServerInfo"), 1);

    // SQLite refuses to bind to a statement that has been stepped and not reset, so Reset must
    // come before the new value.
    ASSERT_TRUE(insert.Reset());
    ASSERT_TRUE(insert.BindText(1, "second"));
    ASSERT_TRUE(insert.Execute());
    EXPECT_EQ(Count("SELECT count(*) FROM TblServerInfo"), 2);
}

TEST_F(SQLiteTest, FailedStepKeepsErrorAndIsLoggedOnce)
{
    // Takes key 5, so the next insert compiles normally and fails only when stepped.
    ASSERT_TRUE(m_db.ExecuteQuery("INSERT INTO TblServerInfo VALUES (5, 'a')"));
    {
        CSQLite::Dataset insert(m_db, "INSERT INTO TblServerInfo VALUES (5, 'b')");
        ASSERT_TRUE(insert.Compile());
        EXPECT_FALSE(insert.Execute());
        EXPECT_NE(insert.GetLastResult(), CSQLite::DONE);
        EXPECT_NE(std::string(insert.GetError()).find("UNIQUE constraint failed"), std::string::npos)
            << insert.GetError();
    } // finalize repeats the step's error: it must not be logged a second time
    const std::string log = m_capture.Text();
    EXPECT_EQ(CountLines(log, "[Ty-ERR]"), 1) << log;
    // The closing bracket straight after "constraint failed" shows that the log holds the general
    // text for the code, while GetError has the detailed one.
    EXPECT_EQ(CountLines(log, "SQLite error : Dataset - execute error :constraint failed]"), 1) << log;
}

TEST_F(SQLiteTest, BindOutOfRangeFailsAndIsLogged)
{
    CSQLite::Dataset insert(m_db, "INSERT INTO TblServerInfo (ServerName) VALUES (?)");
    ASSERT_TRUE(insert.Compile());
    // There is one parameter and counting starts at 1, so both 2 and 0 are out of range.
    EXPECT_FALSE(insert.BindText(2, "x"));
    EXPECT_FALSE(insert.BindInt64(0, 1));
    CSQLite::Dataset uncompiled(m_db, "SELECT ?");
    EXPECT_FALSE(uncompiled.BindInt(1, 1));
    // Two indexes out of range and one bind without a compiled statement make three lines.
    EXPECT_EQ(CountLines(m_capture.Text(), "SQLite error : bind error - "), 3);
}

TEST_F(SQLiteTest, ExecuteQueryDeliversRowsAndStopsWhenCallbackAsks)
{
    ASSERT_TRUE(m_db.ExecuteQuery("INSERT INTO TblServerInfo VALUES (1, 'a'); INSERT INTO TblServerInfo VALUES (2, 'b')"));
    struct Rows
    {
        std::vector<std::string> names;
        bool stopAfterFirst = false;
    } rows;
    // A lambda without captures converts to the plain function pointer ExecuteQuery takes, so its
    // state has to travel through `context`.
    auto collect = [](void* context, int columns, char** values, char** names) -> int {
        auto* out = static_cast<Rows*>(context);
        EXPECT_EQ(columns, 1);
        EXPECT_STREQ(names[0], "ServerName");
        // Copied into a string because SQLite's row text is not kept after the callback returns.
        out->names.push_back(values[0]);
        return out->stopAfterFirst ? 1 : 0;
    };
    ASSERT_TRUE(m_db.ExecuteQuery("SELECT ServerName FROM TblServerInfo ORDER BY IP", collect, &rows));
    EXPECT_EQ(rows.names, (std::vector<std::string>{"a", "b"}));

    // Empties the list and asks for a stop: the callback returns 1 on the first row, so "b" is
    // never delivered and the query counts as failed.
    rows = Rows{{}, true};
    EXPECT_FALSE(m_db.ExecuteQuery("SELECT ServerName FROM TblServerInfo ORDER BY IP", collect, &rows));
    EXPECT_EQ(rows.names.size(), 1u);
    EXPECT_STREQ(m_db.GetLastError(), "query aborted");
}

TEST(SQLiteOpen, UnopenablePathsFailWithLoggedReason)
{
    TempDir dir;
    // Plain filler without SQLite's file header: the file opens, and only the schema read in Open
    // finds that it is no database.
    ZirTest::WriteFile(dir.Path() / "not-a-db", std::string(4096, 'x'));
    std::filesystem::create_directory(dir.Path() / "a-directory");
    // For the third path SQLite would create the file but not the directories above it.
    const std::string cases[] = {dir.File("a-directory"), dir.File("not-a-db"), dir.File("missing/sub/file.db"), ""};
    for (const std::string& path : cases)
    {
        // A new capture for each path, so an earlier case's message cannot satisfy the check.
        LogCapture capture;
        CSQLite db(capture.LogPtr());
        EXPECT_FALSE(db.Open(path.c_str())) << path;
        EXPECT_FALSE(db.IsOpen());
        EXPECT_STRNE(db.GetLastError(), "");
        const std::string log = capture.Text();
        EXPECT_NE(log.find("Can't open database : " + path + "("), std::string::npos) << log;
        EXPECT_FALSE(db.ExecuteQuery("SELECT 1")); // refused, not a crash
    }
}

// castellan, registrar and tallyman write one file at once; the busy timeout makes each wait
// for the other's lock instead of failing. The waiter polls for the lock, so a writer committing
// back to back can keep it from the other for the whole of its run: on a loaded disk 150 synced
// commits outlast the default timeout and the first statement of the other writer (its Open)
// gives up. The test is about locks, not durability: commits skip the sync, and each writer
// waits long enough to outlast the other's whole run.
TEST(SQLiteConcurrency, TwoConnectionsWritingOneFileBothSucceed)
{
    // Twelve times the wrapper's default of 5000 ms.
    constexpr int OutlastTheOtherWriterMs = 60'000;
    TempDir dir;
    const std::string path = dir.File("shared.db");
    {
        // Closed before the threads start, so only the two writers compete for the file.
        CSQLite setup;
        ASSERT_TRUE(setup.Open(path.c_str()));
        ASSERT_TRUE(setup.ExecuteQuery("CREATE TABLE T (id INTEGER PRIMARY KEY, writer INTEGER, text char(32))"));
    }
    constexpr int RowsPerWriter = 150;
    // Both threads add to it, hence atomic; the test reads it after they have joined.
    std::atomic<int> failures{0};
    auto writer = [&](int id) {
        CSQLite db;
        // Set before Open, whose schema read may already have to wait for the other writer.
        db.SetBusyTimeout(OutlastTheOtherWriterMs);
        if (!db.Open(path.c_str()) || !db.ExecuteQuery("PRAGMA synchronous = OFF"))
        {
            ++failures;
            return;
        }
        for (int i = 0; i < RowsPerWriter; ++i)
        {
            // Without an explicit transaction each insert commits by itself, so every writer takes
            // and releases the lock 150 times.
            CSQLite::Dataset insert(db, "INSERT INTO T (writer, text) VALUES (?, ?)");
            if (!insert.Compile() || !insert.BindInt(1, id) || !insert.BindText(2, "row") || !insert.Execute())
                ++failures;
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    // The lambda uses `path` and `failures` by reference, so both threads must end before those go
    // away and before the rows are counted.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);

    CSQLite check;
    ASSERT_TRUE(check.Open(path.c_str()));
    // `writer = 1` is 1 or 0 for each row, so the sum counts the first writer's rows: 150 of the
    // 300 expected, which leaves 150 for the second.
    CSQLite::Dataset count(check, "SELECT count(*), sum(writer = 1) FROM T");
    ASSERT_TRUE(count.Compile());
    ASSERT_TRUE(count.Execute());
    EXPECT_EQ(count.GetInt(0), 2 * RowsPerWriter);
    EXPECT_EQ(count.GetInt(1), RowsPerWriter);
}
} // namespace
