/*
 * Checks the statistics through their public calls: exact report text, choice of file number, a
 * blocked directory, parallel counting and the report at process exit. The helpers rebuild the
 * expected text from plain numbers with their own format strings, so a change to the report layout
 * must be made here as well. Tests pass fixed times to FormatReport and ReportTo, which keeps
 * durations and rates repeatable. Only the last test touches the shared object, and does so in a
 * forked child.
 */
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using ZirTest::ReadFile;
using ZirTest::TempDir;

const std::time_t Start = 1086062709; // a fixed calendar time; its local rendering is computed below

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // Longer results are cut off at 1023 characters, so the expected report is built from short
    // pieces that are joined afterwards.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Converts both times with localtime_r, as the report does, so the expected text holds in whatever
// time zone the test runs. The duration is not clamped here: now must not lie before start.
std::string Header(std::time_t start, std::time_t now)
{
    std::tm s{};
    std::tm c{};
    localtime_r(&start, &s);
    localtime_r(&now, &c);
    long d = static_cast<long>(now - start);
    return Format("\t-- Server Packet Statistics -- \n\tLog Start Time    : %04dyear %02dmon %02dday %02dhour %02dmin "
                  "%02dsec\n\tCurrent Log Time  : %04dyear %02dmon %02dday %02dhour %02dmin %02dsec\n\tLog Duration   "
                  "   : %02dhour %02dmin %02dsec\n\n",
                  s.tm_year + 1900, s.tm_mon + 1, s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec, c.tm_year + 1900,
                  c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec, static_cast<int>(d / 3600),
                  static_cast<int>(d / 60 % 60), static_cast<int>(d % 60));
}

// The caller passes the divisor itself, 1 for a run of zero seconds. The format already ends in
// one newline; end adds the rest, one more after Recv and two more after Send.
std::string Totals(const char* direction, double bytes, double count, double seconds, const char* end)
{
    return Format("\n Total Data %s : %16.4fMb / %16.4fKb / %16.4fBytes / %16.4fBytes/Sec\n Total Count     : %16.4f   / "
                  "%16.4f(Count/Sec)\n%s",
                  direction, bytes / 1048576, bytes / 1024, bytes, bytes / seconds, count, count / seconds, end);
}

std::string RecvLine(int command, double count, double bytes, double seconds)
{
    return Format("\t %3d(0x%02X) : %16.4f : (%16.4fMb / %16.4fKb / %16.4fBytes) : %16.4fBytes/Sec\n", command,
                  command, count, bytes / 1048576, bytes / 1024, bytes, bytes / seconds);
}

// Differs from RecvLine in the word Count after the packet count; the two directions do not share
// one layout.
std::string SendLine(int command, double count, double bytes, double seconds)
{
    return Format("\t %3d(0x%02X) : %16.4fCount : (%16.4fMb / %16.4fKb / %16.4fBytes) : %16.4fBytes/Sec\n", command,
                  command, count, bytes / 1048576, bytes / 1024, bytes, bytes / seconds);
}

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

class PacketStatisticsTest : public ::testing::Test
{
protected:
    std::string FileNumber(int n) const { return m_dir.File(Format("stats/Statistics-castellan-%05d.log", n)); }

    TempDir m_dir;
    // Built from m_dir, which must therefore stay declared before it.
    std::string m_statsDir = m_dir.File("stats");
};

TEST_F(PacketStatisticsTest, ReportOfKnownCounts)
{
    CPacketStatistics stats(Start);
    // Command 1 adds up to 2 packets and 400 bytes, and 255 covers the last array entry. The
    // received total is 400 + 1048576 = 1048976 bytes in 3 packets.
    stats.Recv(1, 100);
    stats.Recv(1, 300);
    stats.Recv(255, 1048576);
    stats.Send(255, 10);
    // A packet of no bytes must still get its line and raise the sent count to 2.
    stats.Send(0, 0);
    const std::time_t now = Start + 3725; // 1 h 2 min 5 s
    const double t = 3725;

    std::string expected = Header(Start, now) + RecvLine(1, 2, 400, t) + RecvLine(255, 1, 1048576, t) +
                           Totals("Recv", 1048976, 3, t, "\n") + SendLine(0, 1, 0, t) + SendLine(255, 1, 10, t) +
                           Totals("Send", 10, 2, t, "\n\n");
    EXPECT_EQ(stats.FormatReport(now), expected);
    // Compares with a literal, since Header does the same arithmetic as the report and would
    // repeat a mistake in it.
    ASSERT_NE(expected.find("Log Duration      : 01hour 02min 05sec"), std::string::npos);

    // Each run appends one report, lines ending with CR LF.
    ASSERT_TRUE(stats.ReportTo(m_statsDir.c_str(), "castellan", now));
    // The first report leaves file 0 far below the size limit, so the second must land in the same
    // file.
    ASSERT_TRUE(stats.ReportTo(m_statsDir.c_str(), "castellan", now));
    EXPECT_EQ(ReadFile(FileNumber(0)), WithCrLf(expected) + WithCrLf(expected));
}

TEST_F(PacketStatisticsTest, RunWithoutTrafficHasOnlyHeaderAndZeroTotals)
{
    CPacketStatistics stats(Start);
    EXPECT_EQ(stats.FormatReport(Start + 59),
              Header(Start, Start + 59) + Totals("Recv", 0, 0, 59, "\n") + Totals("Send", 0, 0, 59, "\n\n"));
    // A run of no whole second divides its per-second figures by one second.
    stats.Recv(7, 500);
    EXPECT_EQ(stats.FormatReport(Start), Header(Start, Start) + RecvLine(7, 1, 500, 1) + Totals("Recv", 500, 1, 1, "\n") +
                                             Totals("Send", 0, 0, 1, "\n\n"));
}

TEST_F(PacketStatisticsTest, FullFileSwitchesToTheNextNumber)
{
    // The cases sit on both sides of the limit: one byte below it still takes a report, exactly at
    // it moves on to number 1.
    struct Case
    {
        std::intmax_t firstFileSize;   // -1: no file yet
        int expectedNumber;
    } cases[] = {
        {-1, 0},
        {static_cast<std::intmax_t>(CPacketStatistics::MaxFileBytes) - 1, 0},
        {static_cast<std::intmax_t>(CPacketStatistics::MaxFileBytes), 1},
    };
    for (const Case& c : cases)
    {
        // Clears the files of the previous case, which would otherwise affect the number chosen.
        fs::remove_all(m_statsDir);
        fs::create_directory(m_statsDir);
        if (c.firstFileSize >= 0)
        {
            ZirTest::WriteFile(FileNumber(0), "");
            fs::resize_file(FileNumber(0), static_cast<std::uintmax_t>(c.firstFileSize)); // sparse
        }
        CPacketStatistics stats(Start);
        ASSERT_TRUE(stats.ReportTo(m_statsDir.c_str(), "castellan", Start + 1));
        // Nothing is counted in between and the end time is the same, so formatting again gives
        // the size of the text just written.
        std::uintmax_t reportSize = WithCrLf(stats.FormatReport(Start + 1)).size();
        std::uintmax_t before = c.firstFileSize < 0 ? 0 : static_cast<std::uintmax_t>(c.firstFileSize);
        if (c.expectedNumber == 0)
        {
            EXPECT_EQ(fs::file_size(FileNumber(0)), before + reportSize) << c.firstFileSize;
        }
        else
        {
            // The full file must keep its size, with the whole report in the next one.
            EXPECT_EQ(fs::file_size(FileNumber(0)), before) << c.firstFileSize;
            EXPECT_EQ(fs::file_size(FileNumber(1)), reportSize) << c.firstFileSize;
        }
    }
}

TEST_F(PacketStatisticsTest, UnusableDirectoryWritesNothing)
{
    // A plain file takes the directory's place, so ReportTo has to give up before it opens
    // anything, leaving the content as it was.
    ZirTest::WriteFile(m_statsDir, "plain file");
    CPacketStatistics stats(Start);
    EXPECT_FALSE(stats.ReportTo(m_statsDir.c_str(), "castellan", Start));
    EXPECT_EQ(ReadFile(m_statsDir), "plain file");
}

TEST_F(PacketStatisticsTest, ConcurrentUpdatesAreAllCounted)
{
    // All threads hit the same two counters: 8 * 20000 = 160000 packets each way, 480000 bytes
    // received and 800000 sent. A lost update would make a sum too small.
    constexpr int Threads = 8;
    constexpr int PerThread = 20000;
    CPacketStatistics stats(Start);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back([&stats] {
            for (int i = 0; i < PerThread; ++i)
            {
                stats.Recv(255, 3);
                stats.Send(255, 5);
            }
        });
    }
    // Joining makes each thread's relaxed additions visible here, so the exact comparisons below
    // hold.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(stats.GetRecv(255).count, Threads * PerThread);
    EXPECT_EQ(stats.GetRecv(255).bytes, 3.0 * Threads * PerThread);
    EXPECT_EQ(stats.GetSend(255).count, Threads * PerThread);
    EXPECT_EQ(stats.GetSend(255).bytes, 5.0 * Threads * PerThread);
    EXPECT_EQ(stats.GetRecv(254).count, 0);
}

TEST_F(PacketStatisticsTest, SharedStatisticsReportAtProcessExit)
{
    // The exit handlers run in a child process, so the test program itself goes on and can read
    // the file afterwards.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Report uses a path relative to the working directory, so the child moves into the
        // temporary one first. _exit skips the exit handlers, and status 2 fails the check in the
        // parent.
        if (::chdir(m_dir.Path().c_str()) != 0)
            ::_exit(2);
        CPacketStatistics::GetInstance().Send(9, 1234);
        std::exit(0); // runs the exit handlers, as a returning main() does
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Directory and file name both come from the program's base name, so renaming the test program
    // means changing this path.
    std::string report = ReadFile(m_dir.File("BaseLibrary_Buffer_test/Statistics-BaseLibrary_Buffer_test-00000.log"));
    EXPECT_NE(report.find("\t   9(0x09) : "), std::string::npos) << report;
    EXPECT_NE(report.find("Total Data Send"), std::string::npos);
}
} // namespace
