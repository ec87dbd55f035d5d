/*
 * Checks the block's position arithmetic and its two wrap methods against exact boundary lengths.
 * Wrapped packets are decoded again with the server library, so header fields and body are
 * compared after a full round trip. The failure cases capture standard error and compare the
 * printed line, then check that the write position has not moved.
 */
#include "ClientNet/NetworkMsgBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport/PacketBytes.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{
using ZirTest::DecodedHeader;

// A packet of n bytes: a header left for the wrapper to fill and a random body.
std::string RandomPacket(std::size_t n)
{
    // The body is random so that it does not shrink when compressed, which the length field case
    // below depends on.
    return std::string(12, '\0') + ZirTest::RandomBytes(n - 12, static_cast<unsigned>(n));
}
} // namespace

TEST(NetworkMsgBlock, ReserveKeepsALargerBufferAndResetsPositions)
{
    // Written to 300 and read to 100, the block holds 200 bytes, which Compact moves to the base.
    CNetworkMsgBlock block(1000);
    ASSERT_TRUE(block.IsValid());
    char* base = block.Base();
    block.AdvanceWrite(300);
    block.AdvanceRead(100);
    block.Compact();
    EXPECT_EQ(block.Length(), 200u);
    EXPECT_EQ(block.ReadPtr(), base);

    // A smaller reservation keeps the 1000-byte buffer, so the base address is the same while the
    // capacity drops to 500.
    ASSERT_TRUE(block.Reserve(500));
    EXPECT_EQ(block.Base(), base);
    EXPECT_EQ(block.Capacity(), 500u);
    EXPECT_EQ(block.Used(), 0u);
    EXPECT_EQ(block.Length(), 0u);
    block.AdvanceWrite(600);
    EXPECT_EQ(block.Used(), 500u) << "the write position stays inside the capacity";

    ASSERT_TRUE(block.Reserve(4000));
    EXPECT_EQ(block.Capacity(), 4000u);
}

TEST(NetworkMsgBlock, CryptWrapAtTheWritePositionAndItsErrors)
{
    CNetworkMsgBlock block(100);
    // Starts the packet at offset 20 to show that wrapping follows the write position, not the
    // base. The body goes to 20 + 12 = 32, and the 17-byte packet ends at 37.
    block.AdvanceWrite(20);
    std::memcpy(block.WritePtr() + 12, "hello", 5);
    ASSERT_TRUE(block.WrapCrypt(17, 0x0A, 0, 4));
    EXPECT_EQ(block.Used(), 37u);
    const PacketHeader h = DecodedHeader(block.Base() + 20);
    EXPECT_EQ(h.Cmd, 0x0A);
    EXPECT_EQ(h.Len, 17 | PacketHeader::EncipheredFlag);
    EXPECT_EQ(h.Error, 4);
    // The body can be deciphered only with the key from the decoded header, so this also checks
    // that the two belong together.
    ASSERT_TRUE(CPacketCipher::DecodeBody(block.Base() + 32, 5, h.BodyKey));
    EXPECT_EQ(std::string(block.Base() + 32, 5), "hello");

    struct Case
    {
        // With 37 of 100 bytes used, 63 remain. 11 is one below the header size, 64 is one more
        // than remains, and 16384 is one above the longest packet.
        std::size_t length;
        const char* line;
    } cases[] = {
        {11, "CNetworkMsgBlock::WrapCrypt - Packet wrapping error. CMD:0x0a, usUsed:11, capacity:63\n"},
        {64, "CNetworkMsgBlock::WrapCrypt - Packet wrapping error. CMD:0x0a, usUsed:64, capacity:63\n"},
        {16384, "CNetworkMsgBlock::WrapCrypt - Packet wrapping error. CMD:0x0a, usUsed:16384, capacity:63\n"},
    };
    for (const Case& c : cases)
    {
        CaptureStderr();
        EXPECT_FALSE(block.WrapCrypt(c.length, 0x0A, 0, 0));
        EXPECT_EQ(GetCapturedStderr(), c.line);
        EXPECT_EQ(block.Used(), 37u);
    }
    // Exactly the remaining 63 bytes still fit, and the failed attempts before have not spoiled
    // the block.
    ASSERT_TRUE(block.WrapCrypt(63, 0x0B, 0, 0));
    EXPECT_EQ(block.Remaining(), 0u);
}

TEST(NetworkMsgBlock, CompressWrapAcceptsTheFullLengthRange)
{
    // 12 is a bare header with an empty body; 16383 is the longest packet.
    for (std::size_t n : {std::size_t{12}, std::size_t{16383}})
    {
        const std::string source(n, '\0');
        CNetworkMsgBlock block(PacketLimits::CompressBound(n));
        ASSERT_TRUE(block.WrapCompress(source.data(), source.size(), 0x50, 0, 0)) << n;
        const PacketHeader h = DecodedHeader(block.Base());
        EXPECT_EQ(h.Len & PacketHeader::CompressedFlag, PacketHeader::CompressedFlag);
        EXPECT_EQ(block.Used(), h.Len & PacketHeader::LengthMask);

        // Filled with a value the source does not contain, so that bytes left unwritten by the
        // decompression show up in the comparison.
        std::string body(n - 12, '\x01');
        std::size_t size = body.size();
        ASSERT_TRUE(PacketWrap::Decompress(block.Base() + 12, block.Used() - 12, body.data(), size));
        EXPECT_EQ(body, source.substr(12));
    }
}

TEST(NetworkMsgBlock, CompressWrapErrorLines)
{
    const std::string small(100, '\0');
    const std::string random = RandomPacket(16383);
    struct Case
    {
        const char* name;
        const std::string* source;
        // The length passed to the wrapper, not the string's size. The 16384 case claims one byte
        // more than the string has, which does no harm because the range check rejects it before
        // the source is read.
        std::size_t sourceLength;
        // Chosen so that just one check can fail: 119 is one below the 120 that a 100-byte source
        // needs, while 20000 leaves the length as the only reason.
        std::size_t capacity;
        const char* line;
    } cases[] = {
        {"short source", &small, 11, 200,
         "CNetworkMsgBlock::WrapCompress - Packet wrapping error. CMD:0x51, usSourceLength:11, dwDstBufferSize:200\n"},
        {"long source", &random, 16384, 20000,
         "CNetworkMsgBlock::WrapCompress - Packet wrapping error. CMD:0x51, usSourceLength:16384, dwDstBufferSize:20000\n"},
        {"small block", &small, 100, 119,
         "CNetworkMsgBlock::WrapCompress - Too small buffer size. CMD:0x51, usSourceLength:100, dwDstBufferSize:119\n"},
        {"length field", &random, 16383, PacketLimits::CompressBound(16383),
         "CNetworkMsgBlock::WrapCompress - Compressed size is over than buffer size.CMD:0x51, dwDstBufferSize:16372, "
         "dwCompressedSize:"},
    };
    for (const Case& c : cases)
    {
        CNetworkMsgBlock block(c.capacity);
        CaptureStderr();
        EXPECT_FALSE(block.WrapCompress(c.source->data(), c.sourceLength, 0x51, 0, 0)) << c.name;
        const std::string err = GetCapturedStderr();
        // Compared as a prefix, because the length field case ends before the compressed size,
        // which depends on the data.
        EXPECT_EQ(err.substr(0, std::strlen(c.line)), c.line) << c.name;
        EXPECT_EQ(block.Used(), 0u) << c.name;
    }
}
