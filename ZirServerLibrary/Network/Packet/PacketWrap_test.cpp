/*
 * Checks the packet wraps and the LZO functions by undoing their work: headers are decoded, bodies
 * deciphered or decompressed, and the result compared with the input. Overruns are caught by
 * filling the memory behind a stated capacity with a known byte and looking for changes there.
 * Some failures are also recognized by their text in DefaultLog, which accumulates across tests,
 * so the searched lines include the command number the test used.
 */
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Log/ServerLog.h"
#include "TestSupport/PacketBytes.h"
#include "TestSupport/TempDir.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"

namespace
{
constexpr char Canary = '\xAB';
// Wide enough to catch an unchecked compress wrap inside the allocation: a 16371-byte body has a
// worst case of 17461 bytes, 1090 more than its own size.
constexpr std::size_t CanaryBytes = 4096;

using ZirTest::DecodedHeader;
using ZirTest::RandomBytes;

// Everything DefaultLog has written so far.
std::string DefaultLogText()
{
    // Must precede the reading, so that lines still held by the logger are in the files.
    DefaultLog.Flush();
    std::string text;
    std::error_code ec;
    // With the error code overload, a directory that cannot be opened gives an empty range and
    // thus an empty text instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(DefaultLog.Directory(), ec))
    {
        text += ZirTest::ReadFile(entry.path());
    }
    return text;
}

// A packet of n bytes (zero header) with a random body, and a destination with a guard area
// behind the capacity the wrap is given.
struct CompressCase
{
    // n must be at least 12, or n - 12 wraps around. For n = 100 and capacity 100, dst has 4196
    // bytes while the wrap is told of only 100.
    explicit CompressCase(std::size_t n, std::size_t capacity)
        : source(std::string(12, '\0') + RandomBytes(n - 12, static_cast<unsigned>(n))),
          dst(capacity + CanaryBytes, Canary), size(capacity)
    {
    }
    bool Wrap(std::uint8_t cmd)
    {
        // A successful wrap replaces size with the wrapped length, so GuardIntact takes the
        // original capacity as an argument.
        return PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), cmd, 0, 0);
    }
    bool GuardIntact(std::size_t capacity) const
    {
        return dst.find_first_not_of(Canary, capacity) == std::string::npos;
    }

    std::string source;
    std::string dst;
    std::size_t size;
};
} // namespace

TEST(PacketWrap, CryptWrapWritesTheHeaderAndEnciphersTheBody)
{
    const std::string body = RandomBytes(200, 1);
    std::string packet = std::string(12, '\0') + body;
    ASSERT_TRUE(PacketWrap::WrapCrypt(packet.data(), packet.size(), 0x5C, 0x1234, 0x0009));

    // The first byte is readable without decoding, because the header cipher starts at byte 1.
    EXPECT_EQ(static_cast<std::uint8_t>(packet[0]), 0xFF);
    const PacketHeader h = DecodedHeader(packet.data());
    EXPECT_EQ(h.Cmd, 0x5C);
    // The length word counts the header too: 12 + 200 = 212, with the flag in the bits above.
    EXPECT_EQ(h.Len, 212 | PacketHeader::EncipheredFlag);
    EXPECT_EQ(h.BodyKey >> 16, 1u);
    EXPECT_TRUE(CPacketCipher::IsValidKey(h.BodyKey));
    EXPECT_EQ(h.Error, 0x0009);
    EXPECT_EQ(h.Spare, 0x1234);
    EXPECT_NE(packet.substr(12), body);
    // Deciphering with the key taken from the decoded header proves that the header names the key
    // the body was really enciphered with.
    ASSERT_TRUE(CPacketCipher::DecodeBody(packet.data() + 12, body.size(), h.BodyKey));
    EXPECT_EQ(packet.substr(12), body);
}

TEST(PacketWrap, LengthLimitsOfBothWraps)
{
    struct Case
    {
        std::size_t length;
        // Each limit is tested on both sides: 11 and 12 around a packet that is only a header,
        // 16383 and 16384 around the largest value of the 14-bit field.
        bool accepted;
    } cases[] = {{0, false}, {11, false}, {12, true}, {13, true}, {16383, true}, {16384, false}};
    for (const Case& c : cases)
    {
        std::string packet(c.length, '\x11');
        const std::string before = packet;
        EXPECT_EQ(PacketWrap::WrapCrypt(packet.data(), packet.size(), 1, 0, 0), c.accepted) << c.length;
        if (!c.accepted)
        {
            EXPECT_EQ(packet, before) << c.length;
        }

        // The zero body shrinks, so at 16383 bytes only the length check decides; a random body of
        // that size would fail for its compressed size.
        std::string source(c.length, '\0');
        std::string dst(PacketLimits::CompressBound(c.length), '\0');
        std::size_t size = dst.size();
        EXPECT_EQ(PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), 1, 0, 0), c.accepted)
            << c.length;
    }
    EXPECT_NE(DefaultLogText().find("Cmd:0x01 Invalid packet size, Can't compress now."), std::string::npos);
}

TEST(PacketWrap, CompressWrapHeaderAndDestinationTooSmall)
{
    std::string source = std::string(12, '\0') + std::string(1000, 'z');
    std::string dst(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = dst.size();
    ASSERT_TRUE(PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), 0x44, 3, 2));
    const PacketHeader h = DecodedHeader(dst.data());
    // size now holds the wrapped length, so this ties the value returned to the caller to the one
    // sent in the header.
    EXPECT_EQ(h.Len, size | PacketHeader::CompressedFlag);
    EXPECT_EQ(h.BodyKey, 0u);
    EXPECT_EQ(h.Error, 2);
    EXPECT_EQ(h.Spare, 3);
    std::string out(1000, '\0');
    std::size_t outSize = out.size();
    ASSERT_TRUE(PacketWrap::Decompress(dst.data() + 12, size - 12, out.data(), outSize));
    EXPECT_EQ(out, std::string(1000, 'z'));

    // 1011 bytes for a 1012-byte packet: refused before compressing, although the run of 'z' was
    // just shown to fit in far less.
    size = source.size() - 1;
    EXPECT_FALSE(PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), 0x44, 0, 0));
    EXPECT_NE(DefaultLogText().find("Cmd:0x44 Insufficient buffer size, Can't compress now."), std::string::npos);
}

// The compressor has no output limit of its own and random bytes grow when compressed: a
// destination just as large as the source must make the wrap fail, not overflow.
TEST(PacketWrap, IncompressibleBodyNeverWritesPastTheDestination)
{
    for (std::size_t n : {std::size_t{100}, std::size_t{5000}, std::size_t{16383}})
    {
        // The body capacity equals the body length, which is below the worst case, so the output
        // goes to the scratch area and is then refused. For n = 100 that is 88 bytes of room
        // against a worst case of 88 + 5 + 67 = 160.
        CompressCase c(n, n);
        EXPECT_FALSE(c.Wrap(0x21)) << n;
        EXPECT_TRUE(c.GuardIntact(n)) << n;

        std::string out(n / 2 + CanaryBytes, Canary);
        // Compress has its own fit check, so it is tested separately, with room for only half of a
        // mostly random input.
        std::size_t capacity = n / 2;
        EXPECT_FALSE(PacketWrap::Compress(c.source.data(), n, out.data(), capacity)) << n;
        EXPECT_EQ(out.find_first_not_of(Canary, n / 2), std::string::npos) << n;
    }
    EXPECT_NE(DefaultLogText().find("Cmd:0x21 Compressed size over than buffer size. buffer_size:88, compressed_size:"),
              std::string::npos);
}

// 16371 random bytes compress to more than 16371: within the usual destination size, but the
// length would no longer fit the 14-bit field.
TEST(PacketWrap, CompressedPacketMustFitTheLengthField)
{
    const std::size_t n = PacketLimits::MaxPacketLength;
    CompressCase c(n, PacketLimits::CompressBound(n));
    EXPECT_FALSE(c.Wrap(0x22));
    EXPECT_TRUE(c.GuardIntact(PacketLimits::CompressBound(n)));
    // 16372 is the exclusive limit set by the length field (16383 - 12 + 1), which shows that the
    // field and not the destination size caused the refusal.
    EXPECT_NE(DefaultLogText().find("Cmd:0x22 Compressed size over than buffer size. buffer_size:16372"),
              std::string::npos);

    // The largest body that still compresses into the field is accepted.
    std::string source = std::string(12, '\0') + std::string(n - 12, '\0');
    std::string dst(PacketLimits::CompressBound(n), '\0');
    std::size_t size = dst.size();
    EXPECT_TRUE(PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), 0x22, 0, 0));
    // The same source length passes here, so the limit applies to the compressed size and not to
    // the input.
    EXPECT_LT(size, 200u);
}

// A thread_local made before the thread's first compression is destroyed after the
// compressor's own per-thread memory; a packet compressed from its destructor fails cleanly.
TEST(PacketWrap, CompressFromALateThreadLocalDestructorFailsCleanly)
{
    struct CLateSender
    {
        int* compressed = nullptr;
        ~CLateSender()
        {
            const std::string body(3000, 'b');
            std::vector<char> out(PacketLimits::CompressBound(body.size()));
            std::size_t capacity = out.size();
            *compressed = PacketWrap::Compress(body.data(), body.size(), out.data(), capacity);
        }
    };
    // Three outcomes stay distinct: -1 if the destructor never ran, 0 if its compression failed, 1
    // if it succeeded.
    int compressed = -1;
    std::thread([&compressed] {
        // Has to be reached before the Compress call below, since thread_locals are destroyed in
        // reverse order of construction; the other way round, the scratch memory would still exist
        // in the destructor.
        thread_local CLateSender late;
        late.compressed = &compressed;
        const std::string body(2000, 'a');
        std::vector<char> out(PacketLimits::CompressBound(body.size()));
        std::size_t capacity = out.size();
        EXPECT_TRUE(PacketWrap::Compress(body.data(), body.size(), out.data(), capacity));
    }).join();
    // join returns only after the thread's thread_local destructors have finished, so the value is
    // final and can be read without a race.
    EXPECT_EQ(compressed, 0);
}

TEST(PacketWrap, DecompressStaysInsideItsBuffers)
{
    // A long run followed by random bytes makes the stream contain both back-references and
    // literal data.
    const std::string clear = std::string(3000, 'a') + RandomBytes(500, 3);
    std::string compressed(PacketLimits::CompressBound(clear.size()), '\0');
    std::size_t size = compressed.size();
    ASSERT_TRUE(PacketWrap::Compress(clear.data(), clear.size(), compressed.data(), size));
    // Cuts the string to the stream itself, so that its size is the exact input length and size -
    // 1 removes the last byte of the end marker.
    compressed.resize(size);

    struct Case
    {
        const char* name;
        std::size_t inputLength;
        std::size_t capacity;
        bool ok;
    } cases[] = {
        {"exact capacity", compressed.size(), clear.size(), true},
        {"one byte short", compressed.size(), clear.size() - 1, false},
        {"truncated input", compressed.size() - 1, clear.size(), false},
        {"empty input", 0, clear.size(), false},
    };
    for (const Case& c : cases)
    {
        std::string out(c.capacity + CanaryBytes, Canary);
        std::size_t capacity = c.capacity;
        EXPECT_EQ(PacketWrap::Decompress(compressed.data(), c.inputLength, out.data(), capacity), c.ok) << c.name;
        // Checked for the failing cases as well, since a decompression may have produced output
        // before it detects the error.
        EXPECT_EQ(out.find_first_not_of(Canary, c.capacity), std::string::npos) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(capacity, clear.size());
            EXPECT_EQ(out.substr(0, capacity), clear);
        }
    }
}

TEST(PacketWrap, BufferWrapsAdvanceOnlyOnSuccess)
{
    std::vector<char> buffer(4000, '\0');
    char* begin = buffer.data();
    char* end = begin + buffer.size();
    char* write = begin + 10;

    // The payload goes behind the space for the header; 12 + 7 gives the 19 bytes passed below,
    // and write moves from 10 to 29.
    std::memcpy(write + 12, "payload", 7);
    ASSERT_TRUE(PacketWrap::WrapCryptBuffer(begin, write, end, 19, 0x31, 0, 0));
    EXPECT_EQ(write, begin + 29);
    EXPECT_EQ(DecodedHeader(begin + 10).Len, 19 | PacketHeader::EncipheredFlag);

    const std::string source = std::string(12, '\0') + std::string(2000, 'k');
    ASSERT_TRUE(PacketWrap::WrapCompressBuffer(begin, write, end, source.data(), source.size(), 0x32, 0, 0));
    const PacketHeader h = DecodedHeader(begin + 29);
    EXPECT_EQ(h.Cmd, 0x32);
    // The mask strips the compressed flag, leaving the wrapped length by which write must have
    // advanced.
    EXPECT_EQ(write, begin + 29 + (h.Len & PacketHeader::LengthMask));

    // Too little room: nothing moves.
    char* full = end - 18;
    // 18 bytes are free for a packet of 19, the closest miss.
    EXPECT_FALSE(PacketWrap::WrapCryptBuffer(begin, full, end, 19, 0x31, 0, 0));
    EXPECT_EQ(full, end - 18);
    char* near = end - 1000;
    // 1000 free bytes are fewer than the 2012 of the uncompressed packet, so WrapCompress refuses
    // before compressing.
    EXPECT_FALSE(PacketWrap::WrapCompressBuffer(begin, near, end, source.data(), source.size(), 0x32, 0, 0));
    EXPECT_EQ(near, end - 1000);
}
