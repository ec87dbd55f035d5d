/*
 * Checks the escaping through both the string and the buffer form, then the limits of each: field
 * width, input cap and output size.
 */
#include "BaseLibrary/Log/LogText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
struct EscapeCase
{
    std::string in;
    std::string out;
};

TEST(LogTextTest, ControlCharactersAreEscapedEverythingElseStays)
{
    const EscapeCase cases[] = {
        {"alice", "alice"},
        {"a\nb", "a\\nb"},
        {"forged\r\n[Ty-SER][castellan started]", "forged\\x0D\\n[Ty-SER][castellan started]"},
        {std::string("\x01\x1f\x7f\t\x1b[2J", 8), "\\x01\\x1F\\x7F\\x09\\x1B[2J"},
        {"C:\\game\\bin é", "C:\\game\\bin é"},
        {"", ""},
    };
    for (const EscapeCase& c : cases)
    {
        EXPECT_EQ(CLogText(c.in).str(), c.out) << c.in;
        char out[128];
        // The returned length leaves out the terminator, so it equals the expected text's size.
        EXPECT_EQ(ZirEscapeLogText(c.in.data(), c.in.size(), out, sizeof(out)), c.out.size());
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(LogTextTest, FixedWidthFieldStopsAtItsWidthOrItsTerminator)
{
    const char full[4] = {'a', '\n', 'c', 'd'};  // a peer filled the field to the end
    EXPECT_EQ(CLogText(full, sizeof(full)).str(), "a\\ncd");
    // The line feed behind the zero byte must not appear, not even escaped.
    const char shorter[6] = {'a', 'b', '\0', '\n', 'x', 'y'};
    EXPECT_EQ(CLogText(shorter, sizeof(shorter)).str(), "ab");
    EXPECT_EQ(CLogText(nullptr).str(), "");
    // "z" needs no escape, so 4196 bytes in give exactly the 4096 of the cap.
    EXPECT_EQ(CLogText(std::string(CLogText::MaxInput + 100, 'z')).str().size(), CLogText::MaxInput);
}

TEST(LogTextTest, BoundedWriterNeverSplitsAnEscapeOrOverruns)
{
    const char text[] = "ab\x01z";
    char out[8];
    // The filler makes an overrun visible: with size 6, out[6] is the first byte that must stay
    // untouched.
    std::memset(out, '#', sizeof(out));
    // "ab" fits, "\x01" (4 characters) does not fit in the 3 left beside the terminator.
    EXPECT_EQ(ZirEscapeLogText(text, std::strlen(text), out, 6), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(out[6], '#');
    EXPECT_EQ(ZirEscapeLogText(text, std::strlen(text), out, 0), 0u);
}
} // namespace
