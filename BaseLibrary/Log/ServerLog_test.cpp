/*
 * Checks the server log through what it leaves on disk and through its observers, and the per-peer
 * line folding through the times handed to it. The fixture gives a test a temporary directory; a
 * test logs into it, forces a write-out with Flush, Reopen or the destructor, then reads the files
 * back and compares names, sizes and text. Byte counts are compared exactly, so a change to an
 * entry's form, its tail or a limit moves the numbers here too. The failure reporter is shared by
 * the whole process, so the test that replaces it also has to clear it.
 */
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Log/LogFold.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using ZirTest::ReadFile;
using ZirTest::TempDir;

// The NOR form carries no time field, so the closing entry can be compared as an exact string.
const std::string Closing = "[Ty-NOR][로그를 끝냅니다.]\r\n";
// Entries write the time with colons, while file names use commas in the same place.
const char* const TimeField = R"(\[Tm-\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";

// The inherited constructors keep the null defaults; the second using makes the protected size
// preset callable from a test.
class CTestLog : public CServerLog
{
public:
    using CServerLog::CServerLog;
    using CServerLog::PresetFileBytesForTest;
};

// File names in a directory, sorted (names sort by their time stamp and index).
std::vector<std::string> Files(const fs::path& dir)
{
    std::vector<std::string> names;
    // With an error code a missing directory gives an empty list instead of an exception, which
    // lets tests assert that no file has been made yet.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Stem(const std::string& name)
{
    // Cuts the last 8 characters, the index and extension, so two names with equal stems were
    // opened in the same second. The name must be at least that long.
    return name.substr(0, name.size() - std::string("0000.log").size());
}

// Short entries of kind DET (message + "]\r\n") totalling exactly `bytes`.
void FillShort(CServerLog& log, std::size_t bytes)
{
    while (bytes > 0)
    {
        // 16000 stays under the 16384-byte formatting area, so an entry made here is not cut and
        // its size is exact.
        std::size_t entry = std::min<std::size_t>(bytes, 16000);
        ASSERT_GE(entry, 3u) << "cannot make an entry this small";
        // A remainder of 1 or 2 bytes could not hold the 3-byte tail, so this entry gives up 3
        // bytes to the next. For 16001 bytes the first entry shrinks to 15997 and the second takes
        // the remaining 4.
        if (bytes - entry > 0 && bytes - entry < 3)
            entry -= 3;
        // The tail "]\r\n" supplies the other 3 bytes of the entry.
        log.Log(LOG_DET, "%s", std::string(entry - 3, 'x').c_str());
        bytes -= entry;
    }
}

class ServerLogTest : public ::testing::Test
{
protected:
    std::unique_ptr<CTestLog> MakeLog(const char* prefix = "Test")
    {
        return std::make_unique<CTestLog>(prefix, m_logDir.c_str());
    }
    std::vector<std::string> LogFiles() const { return Files(m_logDir); }
    std::string Content(const std::string& name) const { return ReadFile(fs::path(m_logDir) / name); }

    TempDir m_dir;
    // Initialized from m_dir, so it must stay declared after it. Tests rely on this directory not
    // existing until a log creates it, and one puts a plain file in its place.
    std::string m_logDir = m_dir.File("logs");
};

TEST(RoutineName, QualifiedNameOfCaller)
{
    // The cases cover what surrounds a name: return types that contain spaces, '*' or '&', leading
    // keywords, parameter lists, the "[with T = int]" suffix, and operator(), whose own
    // parentheses must not be taken for the parameter list.
    struct Case
    {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"bool CSession::Process()", "CSession::Process"},
        {"virtual bool CListener::Initialize(const sockaddr_in&, unsigned int)", "CListener::Initialize"},
        {"static CPulse& CPulse::GetInstance()", "CPulse::GetInstance"},
        {"int main(int, char**)", "main"},
        {"LRESULT CRecvCommandFromBailiff::operator()(HWND, UINT)", "CRecvCommandFromBailiff::operator()"},
        {"void CPool<T>::Grow() [with T = int]", "CPool<T>::Grow"},
        {"const char* Name()", "Name"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ZirRoutineName(c.pretty), c.expected) << c.pretty;
}

// A thread_local made before the thread's first detailed entry is destroyed after the routine
// name's own storage; its destructor may still log (so may atexit handlers after main's
// thread_locals are gone).
TEST(RoutineName, UsableFromThreadLocalDestructors)
{
    struct CLateLogger
    {
        std::string* seen = nullptr;
        ~CLateLogger()
        {
            // Runs while the thread is ending. The name must still be readable after the next
            // line's allocation, which would overwrite a freed block that got reused.
            const char* name = ZirRoutineName("void CLateLoggerOfTheThread::WritesTheLastEntry(int, char)");
            std::string other(40, 'z'); // takes freed storage of the same size, if any
            *seen = name;
        }
    };
    std::string seen;
    std::thread([&seen] {
        // Must be constructed before the first ZirRoutineName call of this thread: thread_local
        // objects are destroyed in reverse order of construction, so this one then outlives
        // whatever that call sets up.
        thread_local CLateLogger late;
        late.seen = &seen;
        EXPECT_STREQ(ZirRoutineName("bool CFirstEntryOfTheThread::MakesTheName(void*)"),
                     "CFirstEntryOfTheThread::MakesTheName");
    }).join();
    // Read only after join, when the thread's destructors have run and written it.
    EXPECT_EQ(seen, "CLateLoggerOfTheThread::WritesTheLastEntry");
}

TEST(ProgramName, BaseNameOfExecutableIsTheDefault)
{
    // The expected text is the file name of the test executable, so renaming that target means
    // changing this test.
    EXPECT_STREQ(ProgramBaseName(), "BaseLibrary_Log_test");
    TempDir dir;
    // The default directory is relative, so the working directory is moved into the temporary one
    // before the log can open a file. The logs are declared later and therefore write their
    // closing entries before the old directory comes back.
    ZirTest::ScopedCwd cwd(dir.Path());
    CServerLog log;
    EXPECT_STREQ(log.Prefix(), "BaseLibrary_Log_test");
    EXPECT_STREQ(log.Directory(), "BaseLibrary_Log_test");
    CServerLog cut(std::string(300, 'p').c_str(), "dir");
    EXPECT_EQ(std::string(cut.Prefix()), std::string(CServerLog::MaxNameLength, 'p'));
}

TEST_F(ServerLogTest, EntryForms)
{
    auto log = MakeLog();
    log->Log(LOG_NOR, "normal %d", 1);
    log->Log(LOG_RUL, "rule");
    log->Log(LOG_INF, "info %s", "text");
    log->Log(LOG_ERR, "bare error");
    log->DetailLog(LOG_ERR, "CListener::Initialize", "Listener.cpp", 76, "failed : %s", "Invalid SessionPolicy");
    log->DetailLog(LOG_WRN, "Fn", "a/b.cpp", 1, "w");
    log->Flush();

    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Test\d{4}-\d\d-\d\d \d\d,\d\d,\d\d-0000\.log)"))) << files[0];

    // A short ERR entry has neither kind nor time, just the message and the closing bracket; short
    // RUL and INF entries carry both, and detailed ones add routine, file and line. The source
    // file is stored as passed, directory included.
    const std::string expected[] = {
        R"(\[Ty-NOR\]\[normal 1\])",
        std::string(R"(\[Ty-RUL\])") + TimeField + R"(\[Ex-rule\])",
        std::string(R"(\[Ty-INF\])") + TimeField + R"(\[Ex-info text\])",
        R"(bare error\])",
        std::string(R"(\[Ty-ERR\])") + TimeField +
            R"(\[Ex-failed : Invalid SessionPolicy\]\[Rt-CListener::Initialize\]\[FN-Listener\.cpp\]\[LN-76\])",
        std::string(R"(\[Ty-WRN\])") + TimeField + R"(\[Ex-w\]\[Rt-Fn\]\[FN-a/b\.cpp\]\[LN-1\])",
    };
    std::string content = Content(files[0]);
    std::size_t pos = 0;
    for (const std::string& pattern : expected)
    {
        std::size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "missing line for " << pattern;
        std::string line = content.substr(pos, end - pos);
        EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
        // Steps over the CR LF, so the next search starts at the following entry.
        pos = end + 2;
    }
    // Nothing may follow the last expected entry; the log is still alive, so its closing entry is
    // not in the file yet.
    EXPECT_EQ(pos, content.size());
}

TEST_F(ServerLogTest, LogWithoutEntriesLeavesOnlyTheClosingEntry)
{
    // Destroys the log at once. Even with nothing logged the destructor opens a file for its
    // closing entry.
    MakeLog().reset();
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Content(files[0]), Closing);
}

TEST_F(ServerLogTest, OnlyDetailedSerEntriesAreWrittenAtOnce)
{
    struct Case
    {
        LogKind kind;
        bool detailed;
        bool writtenAtOnce;
    } cases[] = {
        {LOG_SER, true, true}, {LOG_SER, false, false}, {LOG_ERR, true, false}, {LOG_DET, true, false},
    };
    for (const Case& c : cases)
    {
        // A directory per case keeps one case's files out of the next count. It is declared before
        // the log, so it still exists when the log's destructor writes.
        TempDir dir;
        CTestLog log("Test", dir.File("logs").c_str());
        if (c.detailed)
            log.DetailLog(c.kind, "Routine", "file.cpp", 9, "entry");
        else
            log.Log(c.kind, "entry");
        // Checked while the log lives, because its destructor would write the buffer out for every
        // kind.
        EXPECT_EQ(log.BufferedBytes() == 0, c.writtenAtOnce) << c.kind << " detailed " << c.detailed;
        EXPECT_EQ(Files(dir.File("logs")).size(), c.writtenAtOnce ? 1u : 0u) << c.kind << " detailed " << c.detailed;
    }
}

TEST_F(ServerLogTest, BufferIsWrittenOutWhenItReachesTheThreshold)
{
    auto log = MakeLog();
    // 253951 bytes, one short of the threshold, must stay in memory without even a file being
    // opened.
    FillShort(*log, CServerLog::WriteOutThreshold - 1);
    EXPECT_EQ(log->BufferedBytes(), CServerLog::WriteOutThreshold - 1);
    EXPECT_TRUE(LogFiles().empty());

    // This entry takes 4 bytes with its tail: 253951 + 4 = 253955, which is the threshold plus 3,
    // and the whole buffer goes out including the entry that crossed the line.
    log->Log(LOG_DET, "x");
    EXPECT_EQ(log->BufferedBytes(), 0u);
    ASSERT_EQ(LogFiles().size(), 1u);
    EXPECT_EQ(log->FileBytes(), CServerLog::WriteOutThreshold + 3);
    EXPECT_EQ(fs::file_size(fs::path(m_logDir) / LogFiles()[0]), CServerLog::WriteOutThreshold + 3);
}

TEST_F(ServerLogTest, EntriesAreCutAtTheLocalAreaAndAtTheFreeSpace)
{
    auto log = MakeLog();
    log->Log(LOG_DET, "%s", std::string(20000, 'm').c_str());
    // The formatting area holds 16383 characters and a terminator. The 3-byte tail is added after
    // the cut, so even a cut entry ends properly, at 16386 bytes.
    EXPECT_EQ(log->BufferedBytes(), CServerLog::LocalAreaSize - 1 + 3);
    log->Flush();
    EXPECT_EQ(Content(LogFiles()[0]), std::string(CServerLog::LocalAreaSize - 1, 'm') + "]\r\n");

    // A buffer just below the threshold takes an entry longer than its free space: the entry is
    // cut, the buffer is exactly full and goes out whole.
    auto full = MakeLog("Full");
    // Leaves 262144 - 253951 = 8193 bytes free, far less than the entry below needs.
    FillShort(*full, CServerLog::WriteOutThreshold - 1);
    std::string routine(12000, 'r');
    full->DetailLog(LOG_ERR, routine.c_str(), "f.cpp", 1, "%s", std::string(16000, 'e').c_str());
    EXPECT_EQ(full->BufferedBytes(), 0u);
    EXPECT_EQ(full->FileBytes(), CServerLog::BufferSize);
    full->Log(LOG_DET, "next");
    full->Flush();
    // "next" and its tail make 7 bytes, so the full buffer was emptied properly and the same file
    // goes on.
    EXPECT_EQ(full->FileBytes(), CServerLog::BufferSize + 7);
}

TEST_F(ServerLogTest, FileRotatesOnlyOnceItExceeds100MiB)
{
    auto log = MakeLog();
    log->Log(LOG_DET, "first");
    log->Flush();
    // Changes only the count, not the file, so the contents compared below stay short. The flush
    // before it makes sure there is a current file to count for.
    log->PresetFileBytesForTest(CServerLog::MaxFileBytes - 9);
    log->Log(LOG_DET, "second"); // 9 bytes: the file now holds exactly 100 MiB
    log->Flush();
    EXPECT_EQ(log->FileBytes(), CServerLog::MaxFileBytes);
    EXPECT_EQ(LogFiles().size(), 1u);

    // The limit is tested after writing: these 8 bytes still go to the old file, which is then
    // closed, and the count returns to 0.
    log->Log(LOG_DET, "third");
    log->Flush();
    EXPECT_EQ(log->FileBytes(), 0u);
    log->Log(LOG_DET, "fourth");
    log.reset();

    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Content(files[0]), "first]\r\nsecond]\r\nthird]\r\n");
    EXPECT_EQ(Content(files[1]), "fourth]\r\n" + Closing);
    // The new file is named with the time of the switch: the same second gives the next index.
    if (Stem(files[0]) == Stem(files[1]))
        EXPECT_EQ(files[1].substr(files[1].size() - 8), "0001.log");
    else
        EXPECT_EQ(files[1].substr(files[1].size() - 8), "0000.log");
}

TEST_F(ServerLogTest, LogsOpenedInTheSameSecondGetTheNextIndex)
{
    // Retry in the rare case the two opens straddle a second.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        TempDir dir;
        std::string logDir = dir.File("logs");
        CServerLog first("Same", logDir.c_str());
        CServerLog second("Same", logDir.c_str());
        // Flush opens a file even when nothing is buffered, which is all this test needs.
        first.Flush();
        second.Flush();
        std::vector<std::string> files = Files(logDir);
        ASSERT_EQ(files.size(), 2u);
        if (Stem(files[0]) != Stem(files[1]))
            continue;
        EXPECT_EQ(files[0].substr(files[0].size() - 8), "0000.log");
        EXPECT_EQ(files[1].substr(files[1].size() - 8), "0001.log");
        // Reached once both files share a second; the failure below is left for five straddled
        // attempts.
        return;
    }
    FAIL() << "the two logs never opened within one second";
}

std::vector<std::string>& ReportedLines()
{
    // The reporter is a plain function pointer, so its lambda cannot capture; the lines have to
    // live in static storage.
    static std::vector<std::string> lines;
    return lines;
}

TEST_F(ServerLogTest, UnusableDirectoryIsReportedOnceAndTheEntriesAreWrittenWhenItWorksAgain)
{
    ReportedLines().clear();
    CServerLog::SetFailureReporter([](const char* line) { ReportedLines().push_back(line); });
    // A plain file where the directory should be makes opening fail with ENOTDIR.
    ZirTest::WriteFile(m_logDir, "a plain file");
    auto log = MakeLog();
    errno = ENOENT;  // whatever an earlier call left: the line gives the reason of its own
    // A detailed SER entry writes at once, so this is the first failed attempt and the two flushes
    // below are further ones; together they may report one line.
    log->DetailLog(LOG_SER, "Routine", "f.cpp", 1, "kept at first");
    log->Log(LOG_DET, "kept too");
    log->Flush();
    log->Flush();
    EXPECT_TRUE(log->IsFailing());
    EXPECT_EQ(ReadFile(m_logDir), "a plain file");
    ASSERT_EQ(ReportedLines().size(), 1u);  // once, not per write-out
    EXPECT_NE(ReportedLines()[0].find("cannot be written"), std::string::npos) << ReportedLines()[0];
    EXPECT_NE(ReportedLines()[0].find("(" + std::string(std::strerror(ENOTDIR)) + ")"), std::string::npos)
        << ReportedLines()[0];

    // Once the name is free again the next write-out opens a file holding everything kept.
    fs::remove(m_logDir);
    log->Log(LOG_DET, "new");
    log->Flush();
    EXPECT_FALSE(log->IsFailing());
    ASSERT_EQ(ReportedLines().size(), 2u);
    EXPECT_NE(ReportedLines()[1].find("written again"), std::string::npos);
    log.reset();
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string content = Content(files[0]);
    EXPECT_NE(content.find("kept at first"), std::string::npos);
    // What was kept comes out in the order it was logged, ahead of the newer entry.
    EXPECT_NE(content.find("kept too]\r\nnew]\r\n"), std::string::npos);

    // A name that cannot be formed within 259 characters gives no file either.
    CServerLog tooLong(std::string(250, 'p').c_str(), m_logDir.c_str());
    // The prefix takes 250 characters and the time, index and extension 28 more, so the name
    // passes 259 before the directory is even added.
    tooLong.Log(LOG_DET, "too long");
    tooLong.Flush();
    EXPECT_EQ(LogFiles().size(), 1u);
    // The failing state belongs to the log object, so this second log reports its own failure
    // although the first has recovered.
    ASSERT_EQ(ReportedLines().size(), 3u);
    EXPECT_NE(ReportedLines()[2].find(std::strerror(ENAMETOOLONG)), std::string::npos) << ReportedLines()[2];
    // The reporter serves every log of the process, so the one of this test must not stay in place
    // for later tests.
    CServerLog::SetFailureReporter(nullptr);
}

// Sets a file's last write to `hours` hours ago.
void Age(const std::string& path, int hours)
{
    // File times have a clock of their own, so the current time is taken from that clock and not
    // from the system clock.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

TEST_F(ServerLogTest, RetentionRemovesTheOldestFilesOfItsPrefixOnly)
{
    fs::create_directories(m_logDir);
    // Older files of this log (names sort by their time), one of another prefix, one not a log;
    // all last written two days ago.
    for (int i = 0; i < 5; ++i)
    {
        // The single digit at the end of the day is what the check below picks out to tell the old
        // files apart.
        const std::string path = m_logDir + "/Test2001-01-0" + std::to_string(i + 1) + " 00,00,00-0000.log";
        ZirTest::WriteFile(path, std::string(1000, 'x'));
        Age(path, 48);
    }
    ZirTest::WriteFile(m_logDir + "/Other2000-01-01 00,00,00-0000.log", "other");
    ZirTest::WriteFile(m_logDir + "/Test-notes.txt", "notes");
    Age(m_logDir + "/Other2000-01-01 00,00,00-0000.log", 24 * 365);
    // The cases build on each other in one directory. The second finds five old files, one from
    // the first case and its own new one, 7 in all, so days 1 and 2 go. The third finds 3000 old
    // bytes plus two small logs; dropping day 3 brings that under 2500. The fourth removes the
    // rest by age.
    struct Case
    {
        CServerLog::Retention retention;
        std::vector<std::string> left;  // days of the old files kept
    } cases[] = {
        {{.maxFiles = 0, .maxBytes = 0, .maxAgeDays = 0}, {"1", "2", "3", "4", "5"}},
        {{.maxFiles = 5, .maxBytes = 0, .maxAgeDays = 0}, {"3", "4", "5"}},        // with the new ones: 5 files
        {{.maxFiles = 0, .maxBytes = 2500, .maxAgeDays = 0}, {"4", "5"}},          // the old ones hold at most 2500 bytes
        {{.maxFiles = 0, .maxBytes = 0, .maxAgeDays = 1}, {}},                     // all older than a day
    };
    for (const Case& c : cases)
    {
        {
            auto log = MakeLog();
            // Retention is applied when a file is opened, so it must be set before the first
            // write-out.
            log->SetRetention(c.retention);
            log->Log(LOG_DET, "entry");
            log->Flush();
        }
        std::vector<std::string> days;
        // The text searched for is 13 characters long, so the character after it is the day's
        // digit.
        for (const std::string& f : LogFiles())
            if (f.find("Test2001-01-0") != std::string::npos)
                days.push_back(f.substr(f.find("Test2001-01-0") + 13, 1));
        std::sort(days.begin(), days.end());
        EXPECT_EQ(days, c.left);
    }
    EXPECT_TRUE(fs::exists(m_logDir + "/Other2000-01-01 00,00,00-0000.log"));
    EXPECT_TRUE(fs::exists(m_logDir + "/Test-notes.txt"));
}

// A service that fails at every start makes a new file per start: the file count must not push
// out the log of the first failure, which is what the operator needs.
TEST_F(ServerLogTest, RestartLoopKeepsTheFirstFailuresLog)
{
    fs::create_directories(m_logDir);
    const std::string first = m_logDir + "/Test2001-01-01 00,00,00-0000.log";
    ZirTest::WriteFile(first, "[Ty-ERR][Ex-the first failure]\r\n");
    // Age goes by the last write, not by the date in the name: at two hours this file is inside
    // the 24-hour window that the file count may not touch.
    Age(first, 2);
    const std::string ancient = m_logDir + "/Test2000-01-01 00,00,00-0000.log";
    ZirTest::WriteFile(ancient, "old");
    // 40 days is past the default limit of 30, so this file goes although the other one stays.
    Age(ancient, 24 * 40);
    CServerLog::Retention retention;   // the defaults
    retention.maxFiles = 8;
    // 30 starts are well above the limit of 8 files, so without the recent window the first log
    // would be pushed out.
    for (int start = 0; start < 30; ++start)
    {
        auto log = MakeLog();
        log->SetRetention(retention);
        log->Reopen();   // one more file per start, as a restart makes
        log->Log(LOG_ERR, "failure %d", start);
        log->Flush();
    }
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(ancient)) << "older than 30 days";
    // Once past the recent window, the file count applies again.
    for (const std::string& f : LogFiles())
        Age(m_logDir + "/" + f, 25);
    {
        auto log = MakeLog();
        log->SetRetention(retention);
        log->Log(LOG_DET, "after a day");
    }
    // The new file counts as one of the 8, so seven older ones remain. The names were aged in
    // sorted order, which made the 2001 file the oldest and so among those removed.
    EXPECT_EQ(LogFiles().size(), 8u);
    EXPECT_FALSE(fs::exists(first));
}

TEST_F(ServerLogTest, ReopenStartsANewFileAndLosesNoEntry)
{
    auto log = MakeLog();
    log->Log(LOG_DET, "before");
    log->Flush();
    // Still in memory when Reopen is called, so it has to reach the old file before that one is
    // closed.
    log->Log(LOG_DET, "buffered");
    log->Reopen();
    log->Log(LOG_DET, "after");
    log.reset();
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Content(files[0]), "before]\r\nbuffered]\r\n");
    EXPECT_EQ(Content(files[1]), "after]\r\n" + Closing);
}

TEST_F(ServerLogTest, ConcurrentEntriesAreAllKeptInOrderPerThread)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 4000;
    auto log = MakeLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < PerThread; ++i)
            {
                // Alternates short and detailed entries, so both paths into the buffer compete.
                // The 16000 detailed ones take at least 70 bytes each, over 1.1 million together,
                // so the threshold is passed several times while threads are logging.
                if (i % 2)
                    log->Log(LOG_DET, "T%d-%d", t, i);
                else
                    log->DetailLog(LOG_ERR, "Worker", "w.cpp", t, "T%d-%d", t, i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Only after the joins: no thread may still be logging when the log is destroyed.
    log.reset();

    std::string all;
    for (const std::string& name : LogFiles())
        all += Content(name);
    std::istringstream lines(all);
    std::string line;
    std::vector<int> next(Threads, 0);
    // The optional group skips the head of a detailed entry. getline splits at LF and leaves the
    // CR, which must be matched by name because '.' does not match it.
    std::regex entry(R"((?:\[Ty-ERR\].*\[Ex-)?T(\d+)-(\d+)\].*\r)");
    int count = 0;
    while (std::getline(lines, line))
    {
        std::smatch m;
        if (!std::regex_match(line, m, entry))
            continue;
        int t = std::stoi(m[1]);
        int i = std::stoi(m[2]);
        // A thread's entries must appear as 0, 1, 2 and so on; a lost, repeated or swapped one
        // breaks the run here. Order between threads is left open.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        ++count;
    }
    // Catches entries missing at the end of a thread's run, which the order check alone cannot
    // notice.
    EXPECT_EQ(count, Threads * PerThread);
    EXPECT_EQ(all.substr(all.size() - Closing.size()), Closing);
}
} // namespace

TEST(LogFold, RepeatedLinesOfOnePeerAreFoldedPerPeriod)
{
    CLogFold::Settings settings;
    settings.linesPerPeriod = 3;
    settings.period = std::chrono::seconds(10);
    settings.maxPeers = 2;
    CLogFold fold(settings);
    // Times are computed from this one reading and passed in, so periods go by without any
    // sleeping.
    const auto t0 = CLogFold::Clock::now();
    unsigned leftOut = 0;
    int written = 0;
    // The 100 calls span 99 ms, well inside the 10-second period, so three are allowed and 97 are
    // left out.
    for (int i = 0; i < 100; ++i)
        written += fold.Allow(1, leftOut, t0 + std::chrono::milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(written, 3);
    // Another peer has its own allowance.
    EXPECT_TRUE(fold.Allow(2, leftOut, t0));
    // The next period's first line comes with the count of the lines left out.
    EXPECT_TRUE(fold.Allow(1, leftOut, t0 + std::chrono::seconds(11)));
    EXPECT_EQ(leftOut, 97u);
    // The count was handed over with the previous line, so the second line of the same period
    // reports 0.
    EXPECT_TRUE(fold.Allow(1, leftOut, t0 + std::chrono::seconds(11)));
    EXPECT_EQ(leftOut, 0u);
    // The table stays bounded: a third peer pushes out the quietest.
    EXPECT_TRUE(fold.Allow(3, leftOut, t0 + std::chrono::seconds(12)));
    EXPECT_TRUE(fold.Allow(2, leftOut, t0 + std::chrono::seconds(12)));
}
