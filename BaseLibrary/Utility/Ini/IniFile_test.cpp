/*
 * Runs the readers and the writer of initialization files against real files in a temporary
 * directory. The reading tests share one sample text, which their fixture writes before each test,
 * and look values up through the free functions as well as through a parsed CIniFile. The writing
 * tests compare whole file contents, so a change to a neighbouring line or line end shows up too.
 * They also cover refused and failed writes, which must leave the old content, and look for
 * leftover temporary files.
 */
#include "BaseLibrary/Utility/Ini/IniFile.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>

namespace
{
using ZirTest::ReadFile;
using ZirTest::TempDir;
using ZirTest::WriteFile;

// Mixed line ends, comments, blanks around '=', duplicates and a byte-order mark.
const char* const Sample = "\xEF\xBB\xBF"
                           "orphan=1\n"
                           "; comment line\r\n"
                           "[General]\r\n"
                           "Port = 10118 \r\n"
                           "Name=\t castellan  \n"
                           "Empty=\n"
                           "Minus=-1\n"
                           "Big=4294967295\n"
                           "Plus=+42\n"
                           "Wrap=4294967297\n"
                           "Junk=12abc\n"
                           "Word=abc\n"
                           "NoEquals\n"
                           "Text=first\n"
                           "TEXT=second\n"
                           "  ;Hidden=1\n"
                           "[general]\n"
                           "Other=5\n"
                           "[ Spaced ]\n"
                           "Key=v=w\n"
                           "[Last]\n"
                           "Tail=end";

class IniRead : public ::testing::Test
{
protected:
    void SetUp() override { WriteFile(m_path, Sample); }

    // Must stay declared before m_path, whose initializer calls File() on it; members are
    // constructed in declaration order.
    TempDir m_dir;
    std::string m_path = m_dir.File("sample.ini");
};

TEST_F(IniRead, Integers)
{
    struct Case
    {
        const char* section;
        const char* key;
        int expected;
    } cases[] = {
        {"General", "Port", 10118},   {"GENERAL", "port", 10118}, // names without regard to case
        {"General", "Minus", -1},     {"General", "Big", -1},      // 32-bit wrap: the same value
        {"General", "Plus", 42},      {"General", "Wrap", 1},
        {"General", "Junk", 12},      {"General", "Word", 0},      // number read up to the first non-digit
        {"General", "Empty", 77},     {"General", "Missing", 77},  // empty and absent give the default
        {"Nowhere", "Port", 77},      {"General", "Other", 77},    // only the first [General] counts
        {"General", "orphan", 77},    {"General", ";Hidden", 77},  // entries outside sections, comments
        {"General", "NoEquals", 77},
    };
    // The default 77 occurs nowhere in the sample, so a result of 77 can only be the default and
    // not a value read from some other line.
    for (const Case& c : cases)
        EXPECT_EQ(Ini::GetInt(c.section, c.key, 77, m_path.c_str()), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(Ini::GetInt("General", "Port", 5, m_dir.File("absent.ini").c_str()), 5);
}

TEST_F(IniRead, Texts)
{
    struct Case
    {
        const char* section;
        const char* key;
        const char* defaultValue;
        // Passed to GetString as the buffer size, so it must not exceed the 300 characters of the
        // buffer in the loop below.
        unsigned size;
        const char* expected;
    } cases[] = {
        {"General", "Name", "x", 260, "castellan"}, // blanks at both ends removed
        {"General", "Name", "x", 4, "cas"},         // cut to size - 1
        {"General", "Name", "x", 1, ""},
        {"general", "TEXT", "x", 260, "first"},     // first matching key wins
        {"General", "Empty", "x", 260, ""},         // empty value is a value
        {"General", "Missing", "dflt", 260, "dflt"},
        {"General", "Missing", "dflt", 3, "df"},    // the default is cut as well
        {"General", "Missing", nullptr, 260, ""},
        {"spaced", "key", nullptr, 260, "v=w"},     // first '=' separates
        {"Last", "Tail", nullptr, 260, "end"},      // last line without line end
    };
    for (const Case& c : cases)
    {
        char out[300];
        // The filler makes a missing terminator or an untouched buffer show up as '#' characters;
        // a zeroed buffer would hide both.
        std::memset(out, '#', sizeof(out));
        unsigned n = Ini::GetString(c.section, c.key, c.defaultValue, out, c.size, m_path.c_str());
        EXPECT_STREQ(out, c.expected) << c.section << "/" << c.key << " size " << c.size;
        // The count is that of the characters copied, not of the stored value: "castellan" cut to
        // size 4 gives "cas" and 3.
        EXPECT_EQ(n, std::strlen(c.expected)) << c.section << "/" << c.key;
    }

    // With size 0 there is no room even for a terminator, so the buffer must keep its text and the
    // count is 0.
    char untouched[4] = "abc";
    EXPECT_EQ(Ini::GetString("General", "Name", "x", untouched, 0, m_path.c_str()), 0u);
    EXPECT_STREQ(untouched, "abc");
    char out[16];
    EXPECT_EQ(Ini::GetString("General", "Name", "absent", out, sizeof(out), m_dir.File("none.ini").c_str()), 6u);
    EXPECT_STREQ(out, "absent");
}

TEST_F(IniRead, ParsedOnceCountsSectionEntries)
{
    CIniFile file;
    ASSERT_TRUE(file.Load(m_path.c_str()));
    // Eleven entries: the duplicate TEXT counts, while NoEquals, the indented comment and the
    // entry of the second [general] do not.
    EXPECT_EQ(file.KeyCount("GENERAL"), 11u);
    EXPECT_EQ(file.KeyCount("Nowhere"), 0u);
    ASSERT_NE(file.Find("Spaced", "Key"), nullptr);
    EXPECT_EQ(*file.Find("Spaced", "Key"), "v=w");
    // A failed Load must also drop what the earlier one parsed, so the eleven entries of General
    // are gone afterwards.
    EXPECT_FALSE(file.Load(m_dir.File("none.ini").c_str()));
    EXPECT_EQ(file.KeyCount("General"), 0u);
}

class IniWrite : public ::testing::Test
{
protected:
    // Only the named file may remain in the directory: no temporary file is left behind.
    void ExpectOnlyFile()
    {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
        {
            EXPECT_EQ(entry.path().filename(), "setup.ini");
            ++count;
        }
        // Checked apart from the names, because the loop passes without a single check when the
        // directory is empty.
        EXPECT_EQ(count, 1);
    }

    TempDir m_dir;
    std::string m_path = m_dir.File("setup.ini");
};

TEST_F(IniWrite, EditsKeepEveryOtherByte)
{
    // Mixes LF and CR LF and leaves the last line open, so a writer that normalised line ends
    // would fail the comparisons.
    const std::string original = "; agent setup\n"
                                 "[Bailiff]\n"
                                 "CastellanIP = 10.0.0.1\n"
                                 "castellanport=10117\r\n"
                                 "\n"
                                 "[Other]\n"
                                 "X=1";
    struct Case
    {
        const char* name;
        const char* section;
        const char* key;
        const char* value;
        // The whole file after the edit. A replaced line takes the caller's spelling of the key,
        // an open last line gets its CR LF before anything is appended, and removing a section
        // takes its lines up to the next header, blank line included.
        std::string expected;
    } cases[] = {
        {"replace", "BAILIFF", "CastellanPort", "2000",
         "; agent setup\n[Bailiff]\nCastellanIP = 10.0.0.1\nCastellanPort=2000\r\n\n[Other]\nX=1"},
        {"add key before blank line", "Bailiff", "Extra", "yes",
         "; agent setup\n[Bailiff]\nCastellanIP = 10.0.0.1\ncastellanport=10117\r\nExtra=yes\r\n\n[Other]\nX=1"},
        {"add key after unterminated last line", "other", "Y", "2",
         "; agent setup\n[Bailiff]\nCastellanIP = 10.0.0.1\ncastellanport=10117\r\n\n[Other]\nX=1\r\nY=2\r\n"},
        {"add section", "New", "K", "",
         "; agent setup\n[Bailiff]\nCastellanIP = 10.0.0.1\ncastellanport=10117\r\n\n[Other]\nX=1\r\n[New]\r\nK=\r\n"},
        {"remove key", "Bailiff", "CASTELLANIP", nullptr,
         "; agent setup\n[Bailiff]\ncastellanport=10117\r\n\n[Other]\nX=1"},
        {"remove section", "Bailiff", nullptr, nullptr, "; agent setup\n[Other]\nX=1"},
        {"remove absent key", "Bailiff", "Nope", nullptr, original},
    };
    for (const Case& c : cases)
    {
        // Each case starts from the original text, so no expected content depends on the cases
        // before it.
        WriteFile(m_path, original);
        EXPECT_TRUE(Ini::WriteString(c.section, c.key, c.value, m_path.c_str())) << c.name;
        EXPECT_EQ(ReadFile(m_path), c.expected) << c.name;
    }
    ExpectOnlyFile();
}

TEST_F(IniWrite, CreatesFileAndReadsBack)
{
    ASSERT_TRUE(Ini::WriteString("Bailiff", "CastellanIP", "192.168.0.7", m_path.c_str()));
    ASSERT_TRUE(Ini::WriteString("Bailiff", "CastellanPort", "10117", m_path.c_str()));
    // Differs from the first write only in case, so it must replace that line where it stands: the
    // key takes the new spelling, the header keeps [Bailiff], and no second entry appears.
    ASSERT_TRUE(Ini::WriteString("bailiff", "castellanip", "192.168.0.8", m_path.c_str()));
    EXPECT_EQ(ReadFile(m_path), "[Bailiff]\r\ncastellanip=192.168.0.8\r\nCastellanPort=10117\r\n");
    EXPECT_EQ(Ini::GetInt("Bailiff", "CastellanPort", 0, m_path.c_str()), 10117);
    ExpectOnlyFile();
}

TEST_F(IniWrite, RefusesTextsThatWouldNotReadBack)
{
    WriteFile(m_path, "[A]\nK=1\n");
    // Each row has one flaw. The first value, for instance, would end its line early and open a
    // section [B] if it were written as it is.
    struct Case
    {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"A", "K", "1\r\n[B]"}, {"A", "K=", "1"}, {"A", "", "1"},    {"A", ";K", "1"},
        {"A", "[K", "1"},       {"A]", "K", "1"}, {"A\nB", "K", "1"}, {nullptr, "K", "1"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(Ini::WriteString(c.section, c.key, c.value, m_path.c_str())) << (c.key ? c.key : "");
    // Compared once after all cases, since any single write that got through would have changed
    // the file.
    EXPECT_EQ(ReadFile(m_path), "[A]\nK=1\n");
}

TEST_F(IniWrite, FailedWriteKeepsOldFile)
{
    WriteFile(m_path, "[A]\nK=1\n");
    // A file-size limit makes the write of the new content fail half-way.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
    // the write call fails with an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. 16 bytes hold
    // the old 8-byte content but not the new one, which has over 100.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = Ini::WriteString("A", "K", std::string(100, 'x').c_str(), m_path.c_str());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handling apply to the whole process, so both are put back before the
    // checks, whose output might itself go to a file.
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(m_path), "[A]\nK=1\n");
    ExpectOnlyFile();
    // setup.ini is a regular file here, so a path that uses it as a directory cannot be created.
    EXPECT_FALSE(Ini::WriteString("A", "K", "1", m_dir.File("setup.ini/below.ini").c_str()));
}
} // namespace
