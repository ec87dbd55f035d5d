/*
 * Runs the sink against a local socket pair that plays the journal: the sink writes to m_pair[1]
 * and the test reads m_pair[0]. Real CServerLog objects in a temporary directory produce the
 * entries, so the path from Log through Append to the finished line is covered. The sink and its
 * drop counter belong to the process, not to a test, so the fixture removes the sink after each of
 * its tests.
 */
#include "BaseLibrary/Log/JournalSink.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <regex>
#include <vector>
#include <sys/stat.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The journal's end of the stream: reads what arrived so far.
std::string ReadAvailable(int fd)
{
    // The writing end is still open when this is called, so a blocking recv would hang once the
    // data is drained; MSG_DONTWAIT makes it fail instead, which ends the loop.
    std::string text;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

class JournalSinkTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair), 0); }
    void TearDown() override
    {
        // Has to come before the closes, or a later entry could go to a closed or reused
        // descriptor. Repeating an Uninstall the test already made changes nothing.
        CJournalSink::Uninstall();
        ::close(m_pair[0]);
        ::close(m_pair[1]);
    }

    ZirTest::TempDir m_dir;
    int m_pair[2] = {-1, -1};
};
} // namespace

TEST_F(JournalSinkTest, EveryEntryIsOneLineWithItsPriority)
{
    ASSERT_TRUE(CJournalSink::Install(m_pair[1]));
    {
        const std::string dir = m_dir.File("logs");
        // This prefix equals ProgramBaseName(), so WriteEntry leaves the source out; the other
        // log's line starts with "SessionLog: ".
        CServerLog general(ProgramBaseName(), dir.c_str());
        CServerLog sessions("SessionLog", dir.c_str());
        general.Log(LOG_ERR, "console port 10118 is in use");
        general.DetailLog(LOG_WRN, "CStartup::Check", "s.cpp", 7, "mode %04o", 0644);
        general.Log(LOG_DET, "two\r\nlines and a \x1b[31m colour");
        sessions.DetailLog(LOG_SER, "main", "m.cpp", 1, "finish server");
        CJournalSink::Uninstall();
    }
    const std::string journal = ReadAvailable(m_pair[0]);
    std::vector<std::string> lines;
    // Only text ended by a line feed counts as a line. If the CR LF inside the third entry got
    // through unescaped, there would be five lines instead of four.
    for (std::size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(journal.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << journal;
    // Log puts a head only before RUL, INF and NOR entries, so an ERR entry is the bare message
    // plus the "]" that Append closes it with.
    EXPECT_EQ(lines[0], "<3>console port 10118 is in use]");
    // The time is matched loosely because it is taken from the clock when the entry is formatted.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(<4>\[Ty-WRN\]\[Tm-[^\]]+\]\[Ex-mode 0644\]\[Rt-CStartup::Check\]\[FN-s\.cpp\]\[LN-7\])")))
        << lines[1];
    EXPECT_EQ(lines[2], "<6>two\\x0D\\nlines and a \\x1B[31m colour]");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(<6>SessionLog: \[Ty-SER\]\[Tm-[^\]]+\]\[Ex-finish server\]\[Rt-main\]\[FN-m\.cpp\]\[LN-1\])")))
        << lines[3];
    // The closing entries came after the sink was removed: the journal has none.
    EXPECT_EQ(journal.find("NOR"), std::string::npos);
}

TEST_F(JournalSinkTest, AJournalThatTakesNothingHoldsUpNoLogger)
{
    // Nobody reads the other end in this test, so 2000 entries of more than 200 bytes, over
    // 400,000 bytes in all, soon fill the small send buffer.
    int small = 4096;
    ASSERT_EQ(::setsockopt(m_pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(CJournalSink::Install(m_pair[1]));
    // Other tests in the process may already have added to the counter, so only its growth is
    // checked.
    const std::uint64_t droppedBefore = CJournalSink::DroppedLines();
    const auto start = std::chrono::steady_clock::now();
    {
        // The destructor at the end of this scope writes out what is still buffered, so the files
        // are complete when they are read below.
        CServerLog log("Flood", m_dir.File("logs").c_str());
        for (int i = 0; i < 2000; ++i)
            log.Log(LOG_ERR, "entry %d %s", i, std::string(200, 'x').c_str());
        CJournalSink::Uninstall();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GT(CJournalSink::DroppedLines(), droppedBefore);
    // The file has every entry even so.
    std::string all;
    // A log can go on in a further file once one grows too large, so all of them are joined.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("logs")))
        all += ZirTest::ReadFile(entry.path());
    EXPECT_NE(all.find("entry 1999 "), std::string::npos);
}

TEST(JournalSink, WantedWhenStandardErrorIsTheNamedStreamOrTheSettingSaysSo)
{
    struct stat st{};
    ASSERT_EQ(::fstat(2, &st), 0);
    // Has the same decimal device:inode form that IsWanted parses from JOURNAL_STREAM.
    const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case
    {
        const char* setting;   // ZIR_JOURNAL, null: unset
        std::string stream;    // JOURNAL_STREAM, empty: unset
        bool wanted;
    } cases[] = {
        {nullptr, "", false},
        {nullptr, self, true},
        {nullptr, "1:2", false},   // inherited from a parent whose standard error it was
        {"1", "", true},
        {"0", self, false},
    };
    // Each round sets or clears both variables, so no case depends on the one before it.
    for (const Case& c : cases)
    {
        if (c.setting)
            setenv("ZIR_JOURNAL", c.setting, 1);
        else
            unsetenv("ZIR_JOURNAL");
        if (c.stream.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
        EXPECT_EQ(CJournalSink::IsWanted(), c.wanted) << (c.setting ? c.setting : "-") << " " << c.stream;
    }
    unsetenv("ZIR_JOURNAL");
    unsetenv("JOURNAL_STREAM");
}
