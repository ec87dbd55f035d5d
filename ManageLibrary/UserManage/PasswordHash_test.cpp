#include "ManageLibrary/UserManage/PasswordHash.h"

#include <gtest/gtest.h>

#include <string>

#include <sodium.h>

namespace
{
TEST(PasswordHash, HashVerifiesAndIsSaltedPerCall)
{
    std::string first, second;
    ASSERT_TRUE(CPasswordHash::Hash("s3cret", first));
    ASSERT_TRUE(CPasswordHash::Hash("s3cret", second));
    EXPECT_EQ(first.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(CPasswordHash::IsHashForm(first));
    EXPECT_NE(first, second);  // fresh salt each time
    EXPECT_TRUE(CPasswordHash::Matches(first, "s3cret"));
    EXPECT_TRUE(CPasswordHash::Matches(second, "s3cret"));
    EXPECT_FALSE(CPasswordHash::Matches(first, "s3cre"));
    EXPECT_FALSE(CPasswordHash::Matches(first, "s3cretX"));
    EXPECT_FALSE(CPasswordHash::Matches(first, ""));
    std::string ofEmpty;
    ASSERT_TRUE(CPasswordHash::Hash("", ofEmpty));
    EXPECT_FALSE(CPasswordHash::Matches(ofEmpty, ""));  // an empty password opens no account
}

TEST(PasswordHash, OnlySixteenBytesOfTheFieldCount)
{
    // A full 16-byte field has no terminating zero; the bytes after it must not be read.
    const char field[] = "0123456789abcdefTRAILING";
    std::string stored;
    ASSERT_TRUE(CPasswordHash::Hash(field, stored));
    EXPECT_TRUE(CPasswordHash::Matches(stored, "0123456789abcdef"));
    EXPECT_TRUE(CPasswordHash::Matches(stored, "0123456789abcdefOTHER"));
    EXPECT_EQ(CPasswordHash::FromField(field), "0123456789abcdef");
}

TEST(PasswordHash, ClearTextValuesCompareOverSixteenCharacters)
{
    struct Case
    {
        const char* stored;
        const char* given;
        bool match;
    } cases[] = {
        {"plain", "plain", true},
        {"plain", "Plain", false},
        {"plain", "plai", false},
        {"plain", "plainer", false},
        {"", "", false},  // an empty password opens no account
        {"", "x", false},
        {"0123456789abcdefXYZ", "0123456789abcdef", true},  // longer stored text: first 16 count
        {"$argon2id$short", "$argon2id$short", true},       // too short to be a hash: clear text
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(CPasswordHash::IsHashForm(c.stored)) << c.stored;
        EXPECT_EQ(CPasswordHash::Matches(c.stored, c.given), c.match) << c.stored << " / " << c.given;
    }
}

TEST(PasswordHash, DamagedHashNeverMatches)
{
    std::string stored;
    ASSERT_TRUE(CPasswordHash::Hash("pw", stored));
    std::string damaged = stored;
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(CPasswordHash::Matches(damaged, "pw"));
    EXPECT_FALSE(CPasswordHash::Matches(stored + std::string(200, 'x'), "pw"));
}

TEST(PasswordHash, HashAskingForMoreWorkThanOursIsRefused)
{
    std::string stored;
    ASSERT_TRUE(CPasswordHash::Hash("pw", stored));
    EXPECT_TRUE(CPasswordHash::IsWithinCost(stored));
    // A real hash of "pw" at a higher cost, as an edited row would hold it: it verifies with the
    // library, but must not be run here.
    char costly[crypto_pwhash_STRBYTES] = {};
    ASSERT_EQ(crypto_pwhash_str(costly, "pw", 2, CPasswordHash::OpsLimit + 1, CPasswordHash::MemLimit), 0);
    EXPECT_FALSE(CPasswordHash::IsWithinCost(costly));
    EXPECT_FALSE(CPasswordHash::Matches(costly, "pw"));
    const std::string edited[] = {
        "$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",  // 4 GiB
        "$argon2id$v=19$m=16384,t=2,p=8$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",    // 8 lanes
        "$argon2id$v=19$m=16384$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",            // unreadable
    };
    for (const std::string& text : edited)
    {
        EXPECT_FALSE(CPasswordHash::IsWithinCost(text)) << text;
        EXPECT_FALSE(CPasswordHash::Matches(text, "pw")) << text;
    }
    EXPECT_TRUE(CPasswordHash::IsWithinCost("plain"));
}
} // namespace
