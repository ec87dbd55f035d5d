/*
 * Runs the two packet length checks over tables of hand-made packets. Each row goes into a zeroed
 * buffer of MANAGE_PACKET_MAX bytes in which only the length word and the data length or record
 * count are set, and is checked with a LogCapture of its own. The returned verdict is compared
 * first, then the captured text: a row with an expected message must find it next to the checker's
 * name, and a row without one must find no size complaint.
 */
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport/LogCapture.h"

namespace
{
using namespace ServerManage;

// The masked length must equal 32 plus usDataLen: 40 passes with 8 data bytes and fails with 9,
// and 33 fails with none.
TEST(ManagePacketLength, AcceptsExactlyFixedPartPlusData)
{
    struct Case
    {
        // Wider than the 16-bit Len, so a row can write a length or'ed with a flag bit; the cast
        // below narrows it.
        unsigned lengthWord;
        std::uint16_t dataLength;
        bool ok;
        const char* logged; // expected log text on failure
    } cases[] = {
        {32, 0, true, nullptr},
        {33, 0, false, "Invalid packet size : DataLen : 0, Packet size : 33"},
        {40, 8, true, nullptr},
        {40, 9, false, "Invalid packet size : DataLen : 9, Packet size : 40"},
        {32 | 0x8000, 0, true, nullptr},                 // flag bits are masked off
        {MANAGE_PACKET_MAX, MANAGE_DATA_MAX, true, nullptr},
        {20, 0, false, "Invalid packet size : DataLen : 0, Packet size : 20"}, // fixed part missing
    };
    for (const Case& c : cases)
    {
        std::vector<char> bytes(MANAGE_PACKET_MAX, 0);
        auto* packet = reinterpret_cast<ManagePacket*>(bytes.data());
        packet->Len = static_cast<std::uint16_t>(c.lengthWord);
        packet->usDataLen = c.dataLength;
        ZirTest::LogCapture capture;
        EXPECT_EQ(CheckManagePacketLength(packet, capture.LogPtr()), c.ok) << c.lengthWord;
        const std::string log = capture.Text();
        if (c.logged)
        {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_NE(log.find("ServerManage::CheckManagePacketLength"), std::string::npos) << log;
        }
        else
        {
            EXPECT_EQ(log.find("Invalid packet size"), std::string::npos) << log;
        }
    }
}

// The lengths follow 13 + 72 * count: 13 for none, 85 for one, 157 for two and 16357 for 227.
// Length, count and the caller's expectation must agree, so 157 with 2 records fails when 1 is
// expected.
TEST(UserPacketLength, CountAndLengthMustAgreeWithExpectation)
{
    struct Case
    {
        unsigned lengthWord;
        std::uint8_t count;
        int expected;
        bool ok;
        // Null does not mean success here: some rows are rejected and must still log nothing,
        // which the else branch below checks.
        const char* logged;
    } cases[] = {
        {157, 2, 2, true, nullptr},
        {157, 2, 1, false, "Invalid packet size : userinfo num : 2, packet size : 157"},
        {157 | 0x4000, 2, 2, true, nullptr},
        {85, 2, 2, false, "Invalid packet size : userinfo num : 2, packet size : 85"},
        {13, 0, 0, true, nullptr},       // empty request
        {85, 1, 0, false, nullptr},      // not empty, but n = 0 logs nothing
        {13, 0, -1, true, nullptr},
        {12, 0, 0, false, nullptr},      // bare header
        {12, 1, 1, false, nullptr},
        {16357, 227, 227, true, nullptr},
    };
    for (const Case& c : cases)
    {
        std::vector<char> bytes(MANAGE_PACKET_MAX, 0);
        auto* packet = reinterpret_cast<UserPacket*>(bytes.data());
        packet->Len = static_cast<std::uint16_t>(c.lengthWord);
        packet->cUserInfoNum = c.count;
        ZirTest::LogCapture capture;
        EXPECT_EQ(CheckUserPacketLength(packet, c.expected, capture.LogPtr()), c.ok) << c.lengthWord << "/" << c.expected;
        const std::string log = capture.Text();
        if (c.logged)
        {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_NE(log.find("ServerManage::CheckUserPacketLength"), std::string::npos) << log;
        }
        else
        {
            EXPECT_EQ(log.find("Invalid packet size"), std::string::npos) << log;
        }
    }
}
} // namespace
