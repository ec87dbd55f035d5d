/*
 * Checks the editor's text rules and the agents' setup file without opening a window or a
 * database. The text tests run tables of input and expected result through one loop where several
 * inputs share a rule, and a failing row prints its input. The setup file test works in a
 * temporary directory, compares the written file byte for byte and then reads it back through a
 * second object.
 */
#include "Registrar/Core/RegistrarEditor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Registrar/Core/BailiffSetupFile.h"
#include "TestSupport/TempDir.h"

namespace
{
TEST(RegistrarText, AddressesReadAsTheClassicParserReadsThem)
{
    struct Case
    {
        const char* text;
        std::uint32_t address;
    };
    const Case cases[] = {{"10.0.0.1", 16777226u},
                          {"10.0.0.200", static_cast<std::uint32_t>(-939524086)},
                          {"0.0.0.0", 0u},
                          {"gamebox", 0xFFFFFFFFu},
                          {"", 0xFFFFFFFFu},
                          {"255.255.255.255", 0xFFFFFFFFu}};
    for (const Case& c : cases)
        EXPECT_EQ(Registrar::ParseAddress(c.text), c.address) << c.text;
    // The strict parser reports a refusal by its return value and leaves the output alone, so the
    // 7 must survive both calls.
    std::uint32_t strict = 7;
    EXPECT_FALSE(Registrar::ParseAddressStrict("gamebox", strict));
    EXPECT_FALSE(Registrar::ParseAddressStrict("10.1", strict));
    EXPECT_EQ(strict, 7u);
    EXPECT_EQ(Registrar::AddressText(static_cast<std::uint32_t>(-939524086)), "10.0.0.200");
}

// Field cuts never split a UTF-8 character, which would store text no program can show.
TEST(RegistrarText, CutsStopBetweenCharacters)
{
    struct Case
    {
        const char* text;
        std::size_t maximum;
        const char* cut;
    };
    // The limit counts bytes. With 3, the cut would fall after \xC3, in the middle of the é, so
    // the whole character goes and "ab" is left.
    const Case cases[] = {{"abcdef", 4, "abcd"},
                          {"ab\xC3\xA9z", 3, "ab"},              // é is two bytes
                          {"ab\xC3\xA9z", 4, "ab\xC3\xA9"},
                          {"\xE6\x97\xA5\xE6\x9C\xAC", 5, "\xE6\x97\xA5"},  // three-byte characters
                          {"short", 63, "short"}};
    for (const Case& c : cases)
        EXPECT_EQ(Registrar::Cut(c.text, c.maximum), c.cut) << c.text << " / " << c.maximum;
}

TEST(RegistrarText, AccountsSortByBytesAsSignedValues)
{
    std::vector<ServerManage::UserInfo> accounts;
    for (const char* id : {"bob", "Alice", "al", "\xC3\xA9ric", "a", "al"})
    {
        ServerManage::UserInfo u{};
        std::strncpy(u.szID, id, sizeof(u.szID) - 1);
        // The level holds the position at insertion (the first "al" is 2, the second 5), which
        // shows below whether equal IDs changed places.
        u.usAdminLevel = static_cast<std::uint16_t>(accounts.size());
        accounts.push_back(u);
    }
    Registrar::SortAccounts(accounts);
    std::vector<std::string> ids;
    for (const auto& u : accounts)
        ids.push_back(u.szID);
    // As a signed byte \xC3 is -61, so "éric" comes before 'A' (65) and 'a' (97).
    EXPECT_EQ(ids, (std::vector<std::string>{"\xC3\xA9ric", "Alice", "a", "al", "al", "bob"}));
    EXPECT_EQ(accounts[3].usAdminLevel, 2);  // equal IDs keep their order
    EXPECT_EQ(accounts[4].usAdminLevel, 5);

    EXPECT_STREQ(Registrar::LevelText(0), "MASTER");
    EXPECT_STREQ(Registrar::LevelText(2), "MONITORING");
    EXPECT_STREQ(Registrar::LevelText(7), "UNKNOWN");
    // 0xFFFF is what a level of -1 becomes in 16 bits.
    EXPECT_STREQ(Registrar::LevelText(0xFFFF), "UNKNOWN");
}

TEST(RegistrarText, PrefixSearchStartsAtTheSecondItemAndWraps)
{
    const std::vector<std::string> paths = {"/opt/zir", "/opt/zir/bin", "/srv"};
    // Item 0 matches exactly, but the search begins at item 1, and "/opt/zir/bin" starts with the
    // same text.
    EXPECT_EQ(Registrar::FindPrefix(paths, "/opt/zir"), 1);
    EXPECT_EQ(Registrar::FindPrefix(paths, "/OPT/ZIR/B"), 1);
    EXPECT_EQ(Registrar::FindPrefix(paths, "/srv"), 2);
    EXPECT_EQ(Registrar::FindPrefix({"/opt/zir", "/srv"}, "/opt"), 0);  // wraps to the first
    EXPECT_EQ(Registrar::FindPrefix(paths, "/home"), -1);
    EXPECT_EQ(Registrar::FindPrefix({}, "/x"), -1);
    EXPECT_EQ(Registrar::FindPrefix({"only"}, "only"), 0);
}

TEST(BailiffSetupFile, MissingFileGivesTheAgentPortAndWritesCrLfLines)
{
    ZirTest::TempDir dir;
    const std::string path = dir.File("RegistrarClient.ini");
    CBailiffSetupFile file(path);
    EXPECT_EQ(file.GetAddress(), 0u);
    EXPECT_EQ(file.GetPort(), 10117);
    file.Set(Registrar::ParseAddress("10.0.0.1"), 10117);
    ASSERT_TRUE(file.Write());
    EXPECT_EQ(ZirTest::ReadFile(path), "[Bailiff]\r\nCastellanIP=10.0.0.1\r\nCastellanPort=10117\r\n");
    CBailiffSetupFile reread(path);
    EXPECT_EQ(reread.GetAddress(), Registrar::ParseAddress("10.0.0.1"));

    // The missing directory is not created for the file, so the write reports failure.
    CBailiffSetupFile nowhere(dir.File("missing/RegistrarClient.ini"));
    EXPECT_FALSE(nowhere.Write());
    EXPECT_FALSE(CBailiffSetupFile::IsPortAllowed(80));
    EXPECT_FALSE(CBailiffSetupFile::IsPortAllowed(49152));
    EXPECT_TRUE(CBailiffSetupFile::IsPortAllowed(1024));
}
} // namespace
