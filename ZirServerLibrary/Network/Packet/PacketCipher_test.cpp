/*
 * Tests the header cipher, the body cipher and the key sequence of CPacketCipher, and the table
 * they read. ReferenceBody recomputes the body cipher one byte at a time, so the vector loop is
 * checked against a separate calculation on bytes from Pattern. The key tests build ciphers from
 * CountingDigits, whose digits follow from their positions, so expected keys can be worked out by
 * hand. The digits of the process-wide instance are drawn at random and can only be checked for
 * their rules.
 */
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZirServerLibrary/Network/Packet/CipherTable.h"

namespace
{
// Byte-at-a-time form of the body cipher, to check the wide loop against.
std::vector<char> ReferenceBody(std::vector<char> bytes, std::uint32_t key)
{
    const std::uint8_t* a = CipherTable::Row(key >> 16, (key >> 8) & 0xFF);
    const std::uint8_t* b = CipherTable::Row(key >> 16, key & 0xFF);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<char>(bytes[i] ^ a[i % 40] ^ b[i % 40]);
    }
    return bytes;
}

std::vector<char> Pattern(std::size_t n, unsigned seed)
{
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // The factor 131 is odd, so i * 131 alone would repeat after 256 bytes; i >> 5 adds 8 more
        // per 256 bytes and delays the repeat to 8192.
        v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 5)) & 0xFF);
    }
    return v;
}

CPacketCipher::Digits CountingDigits()
{
    CPacketCipher::Digits d{};
    for (std::size_t i = 0; i < d.size(); ++i)
    {
        d[i] = static_cast<std::uint8_t>(i % 10);
    }
    return d;
}
} // namespace

TEST(CipherTable, MatchesSharedTableFile)
{
    std::ifstream in(ZIR_SOURCE_DIR "/../shared/cipher-table.txt");
    if (!in)
    {
        GTEST_SKIP() << "shared cipher table file not present";
    }
    std::string hex;
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line[0] != '#')
        {
            for (char c : line)
            {
                if (std::isxdigit(static_cast<unsigned char>(c)))
                {
                    hex += c;
                }
            }
        }
    }
    // Two hex digits per byte make 1600 for 800 bytes. The fatal check ends the test before substr
    // could run past a shorter string.
    ASSERT_EQ(hex.size(), CipherTable::Size * 2);
    for (std::size_t i = 0; i < CipherTable::Size; ++i)
    {
        ASSERT_EQ(std::stoul(hex.substr(i * 2, 2), nullptr, 16), CipherTable::Values[i]) << "byte " << i;
    }
}

TEST(PacketCipher, HeaderEncodeIsXorThenRotateLeftAndByteZeroStays)
{
    char header[12] = {};
    header[0] = static_cast<char>(0xFF);
    // The zero bytes turn the XOR into the table row itself, so the expected result is just that
    // row rotated left by one bit.
    CPacketCipher::EncodeHeader(header);
    EXPECT_EQ(static_cast<std::uint8_t>(header[0]), 0xFF);
    const std::uint8_t* row = CipherTable::Row(0, 0);
    for (int i = 0; i < 11; ++i)
    {
        const std::uint8_t expected = static_cast<std::uint8_t>((row[i] << 1) | (row[i] >> 7));
        EXPECT_EQ(static_cast<std::uint8_t>(header[i + 1]), expected) << "byte " << i + 1;
    }

    // Every byte value survives the round trip.
    for (int v = 0; v < 256; ++v)
    {
        char h[12];
        std::memset(h, v, sizeof(h));
        char copy[12];
        std::memcpy(copy, h, sizeof(h));
        CPacketCipher::EncodeHeader(h);
        CPacketCipher::DecodeHeader(h);
        ASSERT_EQ(std::memcmp(h, copy, sizeof(h)), 0) << v;
    }
}

TEST(PacketCipher, BodyCipherMatchesByteReferenceForAllLengthsAndOffsets)
{
    const std::uint32_t keys[] = {0x10102, 0x10908, 0x10009, 0x00301};
    // The lengths sit around the 40-byte row and the 80-byte step, so that the vector loop and the
    // tail loop run alone and together: 161 is two steps and one tail byte. 16371 is the longest
    // body a packet can carry.
    const std::size_t lengths[] = {0, 1, 7, 39, 40, 41, 79, 80, 81, 159, 160, 161, 1000, 16371};
    for (std::uint32_t key : keys)
    {
        for (std::size_t n : lengths)
        {
            for (std::size_t offset : {0u, 3u})
            {
                std::vector<char> storage = Pattern(n + offset, static_cast<unsigned>(n));
                const std::vector<char> clear(storage.begin() + offset, storage.end());
                ASSERT_TRUE(CPacketCipher::EncodeBody(storage.data() + offset, n, key));
                ASSERT_EQ(std::vector<char>(storage.begin() + offset, storage.end()), ReferenceBody(clear, key))
                    << "key " << std::hex << key << std::dec << " length " << n << " offset " << offset;
                ASSERT_TRUE(CPacketCipher::DecodeBody(storage.data() + offset, n, key));
                ASSERT_EQ(std::vector<char>(storage.begin() + offset, storage.end()), clear);
            }
        }
    }
}

TEST(PacketCipher, InvalidBodyKeysFailAndLeaveBytesUntouched)
{
    // 0x1FFFF is within the upper limit but its row bytes are 255; 0x20000 has valid rows but lies
    // over the limit. 0x10A00 and 0x1000A each have one row byte of 10.
    struct Case
    {
        std::uint32_t key;
        bool valid;
    } cases[] = {
        {0x00000, true}, {0x10909, true}, {0x1FFFF, false}, {0x20000, false}, {0x10A00, false},
        {0x1000A, false}, {0xFFFFFFFF, false},
    };
    for (const Case& c : cases)
    {
        std::vector<char> bytes = Pattern(100, 1);
        const std::vector<char> before = bytes;
        EXPECT_EQ(CPacketCipher::IsValidKey(c.key), c.valid) << std::hex << c.key;
        EXPECT_EQ(CPacketCipher::EncodeBody(bytes.data(), bytes.size(), c.key), c.valid) << std::hex << c.key;
        EXPECT_EQ(CPacketCipher::DecodeBody(bytes.data(), bytes.size(), c.key), c.valid) << std::hex << c.key;
        // Holds for valid keys too, because DecodeBody undoes EncodeBody; with an invalid key
        // neither call may change a byte.
        EXPECT_EQ(bytes, before);
    }
}

TEST(PacketCipher, KeysStepTwoDigitsAndWrapAtTheEnd)
{
    CPacketCipher::Digits digits = CountingDigits();
    digits[99] = 7;   // the digit used before position 0
    struct Case
    {
        std::uint32_t cursor;
        std::vector<std::uint32_t> keys;
    } cases[] = {
        {10, {0x10201, 0x10403}},            // positions 12, 14
        {96, {0x10807, 0x10007, 0x10201}},   // 98, then 0 with position 99 before it, then 2
        {97, {0x10708, 0x10100, 0x10302}},   // 99, then 1, then 3
    };
    for (const Case& c : cases)
    {
        CPacketCipher cipher(digits, c.cursor);
        for (std::uint32_t expected : c.keys)
        {
            // Each call carries on from the cursor the last one left: from 97 it goes to 99, then
            // to (99 + 2) % 100 = 1, so position 0 supplies the low digit of that key.
            EXPECT_EQ(cipher.GetNextKey(), expected) << "from cursor " << c.cursor;
        }
    }
}

TEST(PacketCipher, ProcessInstanceHasSeparatedDigitsAndTestInstancesStayLocal)
{
    CPacketCipher* instance = CPacketCipher::Instance();
    ASSERT_NE(instance, nullptr);
    const auto& digits = instance->GetDigits();
    for (std::size_t i = 0; i < digits.size(); ++i)
    {
        EXPECT_LE(digits[i], 9);
        if (i >= 2)
        {
            EXPECT_NE(digits[i], digits[i - 1]) << "position " << i;
        }
    }
    EXPECT_LT(instance->GetCursor(), 100u);

    {
        CPacketCipher local(CountingDigits(), 0);
        // Its constructor offers itself as the instance, but the exchange fails because the slot
        // is taken; its destructor clears the slot only if it holds this very object.
        CPacketCipher drawn;
        EXPECT_EQ(CPacketCipher::Instance(), instance);
    }
    EXPECT_EQ(CPacketCipher::Instance(), instance);

    // Two positions per call make 50 calls a full round, so 200 calls cross the wrap at 100 four
    // times.
    for (int i = 0; i < 200; ++i)
    {
        const std::uint32_t key = instance->GetNextKey();
        EXPECT_TRUE(CPacketCipher::IsValidKey(key));
        EXPECT_EQ(key >> 16, 1u);
    }
}

TEST(PacketCipher, ConcurrentKeyDrawingGivesValidKeys)
{
    CPacketCipher cipher(CountingDigits(), 0);
    std::vector<std::thread> threads;
    // One set per thread, sized before the threads start, so inserting needs no lock.
    std::vector<std::set<std::uint32_t>> seen(4);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&cipher, &seen, t] {
            for (int i = 0; i < 5000; ++i)
            {
                seen[t].insert(cipher.GetNextKey());
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (const auto& keys : seen)
    {
        for (std::uint32_t key : keys)
        {
            EXPECT_TRUE(CPacketCipher::IsValidKey(key));
            EXPECT_EQ(key >> 16, 1u);
        }
    }
    EXPECT_LT(cipher.GetCursor(), 100u);
}
