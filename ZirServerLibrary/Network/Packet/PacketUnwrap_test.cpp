/*
 * Checks UnwrapStream by feeding it streams built packet by packet. UnwrapTest appends wrapped
 * packets, or raw ones with a chosen header, to m_stream; Read offers the first bytes of it to
 * UnwrapStream; RecordingSink provides the storage and copies what is delivered. The tests then
 * compare the result, m_consumed, the delivered packets and the bytes left in m_stream. The sink
 * keeps one buffer and one outstanding pointer, which lets it report a breach of the order
 * allocate, then deliver or free.
 */
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport/PacketBytes.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

using PacketWrap::UnwrapError;

namespace
{
// Records delivered packets and checks the sink contract: one outstanding packet at a time,
// each allocation delivered or freed.
class RecordingSink : public PacketWrap::IUnwrapSink
{
public:
    char* AllocatePacket(std::size_t size, bool compressed) override
    {
        EXPECT_EQ(m_outstanding, nullptr) << "a second packet allocated before the first was handed on";
        // Noted before the failure return, so that a refused request still shows which kind of
        // packet asked.
        m_lastCompressed = compressed;
        if (m_failAllocation)
        {
            return nullptr;
        }
        // The 0x5A fill makes bytes that UnwrapStream left unwritten show up as a mismatch instead
        // of passing as zeros or as remains of the last packet.
        m_storage.assign(size, '\x5A');
        m_outstanding = m_storage.data();
        return m_outstanding;
    }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        EXPECT_EQ(packet, m_outstanding);
        EXPECT_LE(length, m_storage.size());
        // Copied because the next AllocatePacket overwrites m_storage.
        packets.emplace_back(packet, length);
        m_outstanding = nullptr;
    }
    void FreePacket(char* packet) override
    {
        EXPECT_EQ(packet, m_outstanding);
        ++freed;
        m_outstanding = nullptr;
    }

    bool Idle() const { return m_outstanding == nullptr; }

    std::vector<std::string> packets;
    int freed = 0;
    bool m_failAllocation = false;
    bool m_lastCompressed = false;

private:
    std::vector<char> m_storage;
    char* m_outstanding = nullptr;
};

std::string Body(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
    {
        // The pattern repeats every 251 bytes, a prime, so its repeats do not fall in step with
        // the 40-byte rows of the cipher.
        s[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return s;
}

PacketHeader DecodedHeader(const std::string& packet)
{
    return ZirTest::DecodedHeader(packet.data());
}

// Builds a received stream from wrapped packets and damages it where a test asks.
class UnwrapTest : public ::testing::Test
{
protected:
    // Appends an enciphered packet; returns its offset in the stream.
    std::size_t WriteCrypt(std::uint8_t cmd, const std::string& body, std::uint16_t error = 0)
    {
        std::string packet(12, '\0');
        packet += body;
        EXPECT_TRUE(PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, error));
        return Append(packet);
    }
    std::size_t WriteCompressed(std::uint8_t cmd, const std::string& body)
    {
        std::string source(12, '\0');
        source += body;
        std::string dst(PacketLimits::CompressBound(source.size()), '\0');
        // Goes in as the capacity of dst and comes back as the real length of the packet.
        std::size_t size = dst.size();
        EXPECT_TRUE(PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), cmd, 0, 0));
        dst.resize(size);
        return Append(dst);
    }
    // Appends a packet with a header written as given (then enciphered) and a raw body.
    std::size_t WriteRaw(std::uint8_t start, std::uint8_t cmd, std::uint16_t lengthWord, std::uint32_t key,
                         const std::string& body)
    {
        PacketHeader h{start, cmd, lengthWord, key, 0, 0};
        std::string packet(reinterpret_cast<const char*>(&h), 12);
        // Byte 0 is not enciphered, so a wrong start byte reaches the stream as given. The body is
        // appended as it is, and nothing here checks it against the length word or the key.
        CPacketCipher::EncodeHeader(packet.data());
        return Append(packet + body);
    }
    // Rewrites the length word of the packet at offset, keeping the header enciphered.
    void SetLengthWord(std::size_t offset, std::uint16_t word)
    {
        CPacketCipher::DecodeHeader(m_stream.data() + offset);
        std::memcpy(m_stream.data() + offset + 2, &word, 2);
        CPacketCipher::EncodeHeader(m_stream.data() + offset);
    }

    UnwrapError Read(std::size_t available)
    {
        // A value no test expects, so a call that left consumed unset would be noticed.
        m_consumed = 12345;
        const UnwrapError e = PacketWrap::UnwrapStream(m_stream.data(), available, m_consumed, m_sink);
        EXPECT_TRUE(m_sink.Idle());
        return e;
    }
    UnwrapError ReadAll() { return Read(m_stream.size()); }

    std::size_t Append(const std::string& bytes)
    {
        const std::size_t offset = m_stream.size();
        m_stream += bytes;
        return offset;
    }

    std::string m_stream;
    std::size_t m_consumed = 0;
    RecordingSink m_sink;
};
} // namespace

TEST_F(UnwrapTest, BarePacketKeepsItsDrawnKeyAndComesBackUnchanged)
{
    WriteCrypt(0x21, "", 7);
    ASSERT_EQ(m_stream.size(), 12u);
    const PacketHeader wire = DecodedHeader(m_stream);
    // Even without body bytes the flag is set: 12 | 0x8000 = 0x800C.
    EXPECT_EQ(wire.Len, 12 | PacketHeader::EncipheredFlag);
    EXPECT_TRUE(CPacketCipher::IsValidKey(wire.BodyKey));
    EXPECT_EQ(wire.BodyKey >> 16, 1u);

    EXPECT_EQ(ReadAll(), UnwrapError::None);
    EXPECT_EQ(m_consumed, 12u);
    ASSERT_EQ(m_sink.packets.size(), 1u);
    PacketHeader h;
    std::memcpy(&h, m_sink.packets[0].data(), 12);
    EXPECT_EQ(h.StartBit, 0xFF);
    EXPECT_EQ(h.Cmd, 0x21);
    EXPECT_EQ(h.Len, wire.Len);
    EXPECT_EQ(h.BodyKey, wire.BodyKey);
    EXPECT_EQ(h.Error, 7);
    EXPECT_EQ(h.Spare, 0);
}

TEST_F(UnwrapTest, MixedPacketsComeOutInOrderWithClearBodies)
{
    const std::string a = Body(100, 1);
    const std::string b = std::string(3000, '\0') + Body(500, 2);
    // With its header this packet is 16383 bytes, the largest length that 14 bits hold.
    const std::string c = Body(16371, 3);
    WriteCrypt(1, a);
    WriteCompressed(2, b);
    WriteRaw(0xFF, 3, static_cast<std::uint16_t>(12 + 5), 0, "plain");
    WriteCrypt(4, c);

    EXPECT_EQ(ReadAll(), UnwrapError::None);
    EXPECT_EQ(m_consumed, m_stream.size());
    ASSERT_EQ(m_sink.packets.size(), 4u);
    EXPECT_EQ(m_sink.packets[0].substr(12), a);
    EXPECT_EQ(m_sink.packets[1].substr(12), b);
    EXPECT_EQ(m_sink.packets[2].substr(12), "plain");
    EXPECT_EQ(m_sink.packets[3].substr(12), c);
    EXPECT_EQ(DecodedHeader(m_stream).Cmd, 1) << "header bytes must be deciphered only in copies";
}

TEST_F(UnwrapTest, CompressedPacketKeepsFlagAndGetsUncompressedLength)
{
    const std::string body = std::string(8000, 'x') + Body(371, 9);
    WriteCompressed(0x40, body);
    EXPECT_LT(m_stream.size(), 1000u);
    ASSERT_EQ(ReadAll(), UnwrapError::None);
    ASSERT_EQ(m_sink.packets.size(), 1u);
    PacketHeader h;
    std::memcpy(&h, m_sink.packets[0].data(), 12);
    // The length word on the wire held the compressed size; the delivered one holds 12 + 8371 =
    // 8383 with bit 14 set, 0x60BF.
    EXPECT_EQ(h.Len, (12 + body.size()) | PacketHeader::CompressedFlag);
    EXPECT_EQ(h.Cmd, 0x40);
    EXPECT_EQ(h.BodyKey, 0u);
    EXPECT_EQ(m_sink.packets[0].substr(12), body);
    EXPECT_TRUE(m_sink.m_lastCompressed);
}

TEST_F(UnwrapTest, HalfPacketStaysUnconsumedAndByteIdenticalUntilCompleted)
{
    WriteCrypt(1, Body(200, 4));
    const std::size_t second = WriteCrypt(2, Body(300, 5));
    // The second packet is 312 bytes long. With 150 of them there its header is complete, so the
    // reader learns the length and must still wait.
    const std::size_t cut = second + 150;
    const std::string received = m_stream.substr(0, cut);

    EXPECT_EQ(Read(cut), UnwrapError::None);
    EXPECT_EQ(m_consumed, second);
    ASSERT_EQ(m_sink.packets.size(), 1u);
    // Only the unconsumed bytes are compared, as those of a delivered packet may change.
    EXPECT_EQ(m_stream.substr(second, cut - second), received.substr(second));

    // The rest arrives: the receiver resumes at the unconsumed bytes.
    m_stream.erase(0, second);
    EXPECT_EQ(ReadAll(), UnwrapError::None);
    EXPECT_EQ(m_consumed, m_stream.size());
    ASSERT_EQ(m_sink.packets.size(), 2u);
    EXPECT_EQ(m_sink.packets[1].substr(12), Body(300, 5));
}

TEST_F(UnwrapTest, EveryPrefixOfAPacketNeedsMore)
{
    WriteCrypt(1, Body(90, 6));
    WriteCompressed(2, std::string(2000, 'q'));
    const std::string original = m_stream;
    const std::size_t firstLength = 102;
    // Below 12 bytes no header is read; from 12 to 101 the length 102 is known but not reached;
    // from 102 on the first packet is delivered and the second, never whole in this loop, waits.
    // One stream serves every pass because UnwrapPlain deciphers the sink's copy, not the stream.
    for (std::size_t n = 0; n < m_stream.size(); ++n)
    {
        m_sink.packets.clear();
        ASSERT_EQ(Read(n), UnwrapError::None) << n;
        const std::size_t expected = n < firstLength ? 0 : firstLength;
        ASSERT_EQ(m_consumed, expected) << n;
        ASSERT_EQ(m_sink.packets.size(), expected ? 1u : 0u) << n;
        ASSERT_EQ(m_stream.substr(expected), original.substr(expected)) << n;
    }
}

TEST_F(UnwrapTest, BadHeadersEndTheStreamWithoutTouchingItsBytes)
{
    // The start byte cases have a length that fits their 20-byte body, so only the start byte is
    // wrong. In the last two the flag bits are masked off, leaving 11, and the length check comes
    // before the choice between compressed and plain.
    struct Case
    {
        const char* name;
        std::uint8_t start;
        std::uint16_t lengthWord;
        UnwrapError expected;
    } cases[] = {
        {"start byte", 0xFE, 12 + 20, UnwrapError::StartBit},
        {"start byte zero", 0x00, 12 + 20, UnwrapError::StartBit},
        {"length zero", 0xFF, 0, UnwrapError::Length},
        {"length 11 enciphered", 0xFF, 11 | PacketHeader::EncipheredFlag, UnwrapError::Length},
        {"length 11 compressed", 0xFF, 11 | PacketHeader::CompressedFlag, UnwrapError::Length},
    };
    for (const Case& c : cases)
    {
        m_stream.clear();
        m_sink.packets.clear();
        WriteCrypt(1, Body(30, 1));
        const std::size_t bad = WriteRaw(c.start, 9, c.lengthWord, 0x10102, Body(20, 2));
        WriteCrypt(3, Body(30, 3));
        const std::string before = m_stream;

        EXPECT_EQ(ReadAll(), c.expected) << c.name;
        // The bad packet starts at 12 + 30 = 42. The good one after it is not reached, since the
        // stream ends at the first error.
        EXPECT_EQ(m_consumed, bad) << c.name;
        EXPECT_EQ(m_sink.packets.size(), 1u) << c.name;
        EXPECT_EQ(m_stream.substr(bad), before.substr(bad)) << c.name;
        // The same bytes give the same answer again, so a receive loop never stalls silently.
        EXPECT_EQ(Read(m_stream.size()), c.expected) << c.name;
    }
}

TEST_F(UnwrapTest, OtherwiseValidPacketWithWrongStartByteIsRejected)
{
    WriteCrypt(5, Body(40, 8));
    // The start byte travels in clear, so it can be changed without deciphering the header.
    m_stream[0] = '\x7F';
    EXPECT_EQ(ReadAll(), UnwrapError::StartBit);
    EXPECT_EQ(m_consumed, 0u);
    EXPECT_TRUE(m_sink.packets.empty());
}

TEST_F(UnwrapTest, InvalidBodyKeyDeliversTheBodyAsReceived)
{
    const std::string body = Body(64, 3);
    // The key 0x10A01 names row 10, beyond the last row 9. DecodeBody refuses it and UnwrapPlain
    // delivers regardless, so the body, which was never enciphered, must come out as written.
    WriteRaw(0xFF, 7, static_cast<std::uint16_t>((12 + body.size()) | PacketHeader::EncipheredFlag), 0x10A01, body);
    EXPECT_EQ(ReadAll(), UnwrapError::None);
    ASSERT_EQ(m_sink.packets.size(), 1u);
    EXPECT_EQ(m_sink.packets[0].substr(12), body);
}

TEST_F(UnwrapTest, DecompressionErrorsFreeThePacketAndKeepTheBytes)
{
    // A body that decompresses to one byte more than a packet can hold.
    std::string big(PacketLimits::MaxBodyLength + 1, '\0');
    std::string compressed(PacketLimits::CompressBound(big.size()), '\0');
    std::size_t size = compressed.size();
    ASSERT_TRUE(PacketWrap::Compress(big.data(), big.size(), compressed.data(), size));
    compressed.resize(size);

    std::string garbage = Body(50, 1);
    struct Case
    {
        const char* name;
        std::string body;
        std::uint16_t extraFlags;
    } cases[] = {
        {"beyond 16371 bytes", compressed, 0},
        {"garbage", garbage, 0},
        {"truncated", compressed.substr(0, compressed.size() - 3), 0},
        {"enciphered garbage", garbage, PacketHeader::EncipheredFlag},
    };
    for (const Case& c : cases)
    {
        m_stream.clear();
        m_sink.freed = 0;
        m_sink.packets.clear();
        WriteRaw(0xFF, 2,
                 static_cast<std::uint16_t>((12 + c.body.size()) | PacketHeader::CompressedFlag | c.extraFlags),
                 0x10203, c.body);
        const std::string before = m_stream;
        EXPECT_EQ(ReadAll(), UnwrapError::Decompress) << c.name;
        EXPECT_EQ(m_consumed, 0u) << c.name;
        // The storage is taken before decompression starts, so each failure has one packet to give
        // back.
        EXPECT_EQ(m_sink.freed, 1) << c.name;
        EXPECT_TRUE(m_sink.packets.empty()) << c.name;
        // 0x10203 is a valid key, so in the enciphered case DecodeBody does change the body in the
        // stream. UnwrapCompressed must encipher it again after the failure, or this comparison
        // would fail. The other cases lack the flag and leave the body alone.
        EXPECT_EQ(m_stream, before) << c.name;
    }
}

TEST_F(UnwrapTest, AllocationFailureNamesTheKindOfPacket)
{
    for (bool compressed : {false, true})
    {
        m_stream.clear();
        compressed ? WriteCompressed(1, Body(100, 1)) : WriteCrypt(1, Body(100, 1));
        const std::string before = m_stream;
        m_sink.m_failAllocation = true;
        EXPECT_EQ(ReadAll(), UnwrapError::Allocate);
        EXPECT_EQ(m_sink.m_lastCompressed, compressed);
        EXPECT_EQ(m_consumed, 0u);
        // UnwrapStream asks for storage before it deciphers or decompresses any of the body, so a
        // refusal leaves the stream as it was and the call can be repeated.
        EXPECT_EQ(m_stream, before);
    }
}
