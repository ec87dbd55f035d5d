/*
 * Checks what Load makes of given bytes, how Bind and Unbind keep the two maps in step, and what
 * Save leaves on disk, also while a second thread loads. Expected file contents come from LE32 and
 * Records, which encode the layout on their own, so an error that Save and Load had in common
 * would still show. Each test works in its own TempDir. The test of the shared table also changes
 * the current directory, because the default path is relative.
 */
#include "ManageLibrary/Setup/BindServerID.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ZirTest::TempDir;
using Map = CBindServerID::BindMap;

// Lowest byte first: LE32(0x04030201) gives the bytes 01 02 03 04.
std::string LE32(std::uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The count is written as passed, not taken from the list, so a case can announce more or fewer
// records than follow.
std::string Records(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records)
{
    std::string s = LE32(count);
    for (const auto& [runID, serverID] : records)
        s += LE32(runID) + LE32(serverID);
    return s;
}

// The table gives no access to its reverse map, so this asks GetRunID for each ServerID in forward
// and collects the answers. Reverse entries for other ServerIDs do not appear: in OneRunIDTwice
// the table also maps T to 5, but only S is asked for.
Map Reverse(const CBindServerID& table, const Map& forward)
{
    Map reverse;
    for (const auto& [runID, serverID] : forward)
    {
        std::uint32_t found = 0;
        if (table.GetRunID(serverID, found))
            reverse[serverID] = found;
    }
    return reverse;
}

// Four different bytes, so a wrong byte order cannot go unnoticed. T differs from it in the lowest
// byte only.
constexpr std::uint32_t S = 0x04030201u;
constexpr std::uint32_t T = 0x04030202u;

struct LoadCase
{
    const char* what;
    std::string bytes;
    bool result;
    Map forward;
    Map reverse;
};

// Printed by its description, so test names stay readable and stable.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.what;
}


class BindFileLoad : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P(BindFileLoad, ReadsWhatTheCountAnnounces)
{
    const LoadCase& c = GetParam();
    TempDir dir;
    ZirTest::WriteFile(dir.Path() / "bind.ini", c.bytes);
    CBindServerID table(dir.File("bind.ini").c_str());
    // The constructor has loaded the file already but cannot report the result. This second Load
    // returns it, and also shows that loading again replaces the maps.
    EXPECT_EQ(table.Load(), c.result);
    EXPECT_EQ(table.GetBindings(), c.forward);
    EXPECT_EQ(table.GetCount(), c.forward.size());
    EXPECT_EQ(Reverse(table, c.forward), c.reverse);
}

// The strings with embedded zero bytes pass their length, since the literal would otherwise end at
// the first zero. CutRecord announces two records but has one and a half: the 8-byte read of the
// second fails, the first stays in the maps and Load returns false.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindFileLoad,
    ::testing::Values(
        LoadCase{"CountZero", LE32(0), true, {}, {}},
        LoadCase{"ShortCount", std::string("\x01\x00", 2), false, {}, {}},
        LoadCase{"FewerRecordsThanCount", Records(3, {{1, S}, {2, T}}), false, {{1, S}, {2, T}}, {{S, 1}, {T, 2}}},
        LoadCase{"CutRecord", Records(2, {{1, S}}) + std::string(4, '\x07'), false, {{1, S}}, {{S, 1}}},
        LoadCase{"ExtraRecordsIgnored", Records(1, {{1, S}, {2, T}}), true, {{1, S}}, {{S, 1}}},
        LoadCase{"OneServerIDTwice", Records(2, {{5, S}, {6, S}}), true, {{5, S}, {6, S}}, {{S, 5}}},
        LoadCase{"OneRunIDTwice", Records(2, {{5, S}, {5, T}}), true, {{5, S}}, {{S, 5}}},
        LoadCase{"LittleEndian", std::string("\x01\0\0\0\x78\x56\x34\x12\x04\x03\x02\x01", 12), true,
                 {{0x12345678u, 0x01020304u}}, {{0x01020304u, 0x12345678u}}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.what); });

TEST(BindServerID, OneServerIDTwiceInTheFileKeepsTheFirstInReverse)
{
    TempDir dir;
    ZirTest::WriteFile(dir.Path() / "bind.ini", Records(2, {{5, S}, {6, S}}));
    CBindServerID table(dir.File("bind.ini").c_str());
    std::uint32_t runID = 0;
    ASSERT_TRUE(table.GetRunID(S, runID));
    EXPECT_EQ(runID, 5u);

    // Unbinding 6 must not take S away from 5, which still holds it.
    EXPECT_TRUE(table.Unbind(6));
    ASSERT_TRUE(table.GetRunID(S, runID));
    EXPECT_EQ(runID, 5u);
    EXPECT_TRUE(table.Unbind(5));
    // Unbind(6) left the reverse entry in place because it pointed at 5; Unbind(5) is the call
    // that removes it.
    EXPECT_FALSE(table.GetRunID(S, runID));
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST(BindServerID, BindAndUnbindRefuseWithoutChangingAnything)
{
    TempDir dir;
    CBindServerID table(dir.File("absent.ini").c_str());
    EXPECT_EQ(table.GetCount(), 0u);
    ASSERT_TRUE(table.Bind(7, S));
    ASSERT_TRUE(table.Bind(2, T));

    EXPECT_FALSE(table.Bind(7, 0x99)); // RunID taken
    EXPECT_FALSE(table.Bind(8, T));    // ServerID taken
    EXPECT_FALSE(table.Unbind(9));     // never bound
    EXPECT_EQ(table.GetBindings(), (Map{{2, T}, {7, S}}));
    std::uint32_t value = 0;
    EXPECT_FALSE(table.GetServerID(8, value));
    EXPECT_FALSE(table.GetRunID(0x99, value));
    ASSERT_TRUE(table.GetRunID(T, value));
    EXPECT_EQ(value, 2u);

    // Unbind must clear both maps. A reverse entry left behind would make the Bind of S to 8 below
    // fail.
    ASSERT_TRUE(table.Unbind(7));
    EXPECT_FALSE(table.GetServerID(7, value));
    EXPECT_FALSE(table.GetRunID(S, value));
    EXPECT_TRUE(table.Bind(8, S)); // both sides free again
}

TEST(BindServerID, SaveWritesAscendingRunIDsAndLoadReadsThemBack)
{
    TempDir dir;
    const std::string path = dir.File("bind.ini");
    CBindServerID table(path.c_str());
    // An empty table still produces a file: the four bytes of a zero count.
    ASSERT_TRUE(table.Save());
    EXPECT_EQ(ZirTest::ReadFile(path), LE32(0));

    // Bound out of order, so the ascending order in the file must come from the map. 0xFF000007
    // has its top bit set and must come back unchanged.
    ASSERT_TRUE(table.Bind(12, 0xC));
    ASSERT_TRUE(table.Bind(3, 0x3));
    ASSERT_TRUE(table.Bind(7, 0xFF000007u));
    ASSERT_TRUE(table.Save());
    EXPECT_EQ(ZirTest::ReadFile(path), Records(3, {{3, 0x3}, {7, 0xFF000007u}, {12, 0xC}}));

    CBindServerID reread(path.c_str());
    EXPECT_EQ(reread.GetBindings(), table.GetBindings());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1); // no temp file left
}

TEST(BindServerID, MissingFileAndFailedSaveLeaveTableAndFilesAlone)
{
    TempDir dir;
    CBindServerID table(dir.File("absent.ini").c_str());
    ASSERT_TRUE(table.Bind(1, S));
    EXPECT_FALSE(table.Load()); // cannot open: the bindings stay
    EXPECT_EQ(table.GetCount(), 1u);

    // Save creates its temporary file beside the target, so with the directory missing it fails
    // before anything is written.
    CBindServerID noDirectory(dir.File("missing/bind.ini").c_str());
    ASSERT_TRUE(noDirectory.Bind(1, S));
    EXPECT_FALSE(noDirectory.Save());

    // Here the temporary file is written in full and only the rename fails, since a file cannot
    // replace a directory. Save must then unlink it, leaving "taken" as the only entry.
    std::filesystem::create_directory(dir.Path() / "taken");
    CBindServerID onDirectory(dir.File("taken").c_str());
    ASSERT_TRUE(onDirectory.Bind(1, S));
    EXPECT_FALSE(onDirectory.Save());
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "taken"));
    // Only the two entries made above: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// tallyman saves while steward starts and loads: a load sees the old table or the new one,
// never a file cut in the middle of a save.
TEST(BindServerID, LoadsDuringSavesSeeWholeFiles)
{
    TempDir dir;
    const std::string path = dir.File("bind.ini");
    CBindServerID writer(path.c_str());
    for (std::uint32_t i = 0; i < 500; ++i)
        ASSERT_TRUE(writer.Bind(i, 0x10000u + i));
    // Saved before the reader starts, so the file exists for every load and a false result cannot
    // mean a missing file.
    ASSERT_TRUE(writer.Save());

    std::atomic<bool> done{false};
    std::atomic<int> badLoads{0};
    // The reader has a table of its own, as an object belongs to one thread; the two threads meet
    // only at the file.
    std::thread reader([&] {
        CBindServerID table(path.c_str());
        for (int i = 0; i < 300; ++i)
        {
            const bool ok = table.Load();
            const std::size_t n = table.GetCount();
            // A whole file holds the 500 base bindings, or 501 when it was saved with RunID 1000
            // bound.
            if (!ok || (n != 500 && n != 501))
                ++badLoads;
        }
        done = true;
    });
    for (int i = 0; i < 300 && !done; ++i)
    {
        // Even rounds add RunID 1000 and odd rounds remove it, so saved files alternate between
        // 501 and 500 records. Neither 1000 nor 0x20000 is among the base bindings, so the Bind is
        // not refused.
        if (i % 2 == 0)
            ASSERT_TRUE(writer.Bind(1000, 0x20000u));
        else
            ASSERT_TRUE(writer.Unbind(1000));
        ASSERT_TRUE(writer.Save());
    }
    reader.join();
    EXPECT_EQ(badLoads.load(), 0);
}

TEST(BindServerID, SharedTableLoadsFromTheCurrentDirectory)
{
    TempDir dir;
    // The shared table reads its file once, on the first GetInstance call, so the file and the
    // current directory must be in place before that.
    ZirTest::WriteFile(dir.Path() / "ZirSetupBindServerID.ini", Records(1, {{42, S}}));
    ZirTest::ScopedCwd cwd(dir.Path());
    CBindServerID& shared = CBindServerID::GetInstance();
    EXPECT_EQ(&shared, &CBindServerID::GetInstance());
    std::uint32_t serverID = 0;
    ASSERT_TRUE(shared.GetServerID(42, serverID));
    EXPECT_EQ(serverID, S);
    EXPECT_STREQ(shared.GetFilePath(), "./ZirSetupBindServerID.ini");
}
} // namespace
