/*
 * Feeds wrapped packets through UnwrapReceived and compares what is queued, what is printed and
 * which bytes stay behind. The fixture builds a wire string with the block's own wrap methods,
 * copies parts of it into a receive block and runs the receive step against a small pool. The pool
 * can refuse blocks or hand out short ones from a chosen creation on. Each run compacts the
 * receive block afterwards, so unread bytes stay at its start and the next piece is appended
 * behind them.
 */
#include "ClientNet/ReceiveUnwrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClientNet/NetworkMsgBlock.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{
// A small block pool standing in for the session manager, with the received queue.
class BlockPool : public ClientNet::IReceivedBlockSink
{
public:
    CNetworkMsgBlock* CreateBlock(std::size_t size) override
    {
        ++created;
        // Counts from 1 and stays in force for later creations, so a repeated receive fails in the
        // same way.
        if (failFrom != 0 && created >= failFrom)
        {
            return nullptr;
        }
        // One byte less than asked is enough for the receive step to turn the block down.
        const bool tooShort = shortFrom != 0 && created >= shortFrom;
        auto block = std::make_unique<CNetworkMsgBlock>(tooShort ? size - 1 : size);
        // Held by unique_ptr so that the addresses in the queue stay valid when the vector grows.
        m_all.push_back(std::move(block));
        return m_all.back().get();
    }
    void EnqueueBlock(CNetworkMsgBlock* block) override { queue.push_back(block); }
    // Only counts. The block itself lives until the pool is destroyed.
    void ReleaseBlock(CNetworkMsgBlock*) override { ++released; }

    // The whole packet with its 12 header bytes, which is why the tests compare from offset 12.
    std::string Packet(std::size_t i) const { return std::string(queue[i]->ReadPtr(), queue[i]->Length()); }

    std::vector<CNetworkMsgBlock*> queue;
    int created = 0;
    int released = 0;
    int failFrom = 0;    // the creations from this one on fail (0: none)
    int shortFrom = 0;   // the blocks from this one on are one byte too small (0: none)

private:
    std::vector<std::unique_ptr<CNetworkMsgBlock>> m_all;
};

class ReceiveTest : public ::testing::Test
{
protected:
    ReceiveTest() : m_received(65535) {}

    void AppendCrypt(std::uint8_t cmd, const std::string& body)
    {
        CNetworkMsgBlock block(12 + body.size());
        std::memcpy(block.WritePtr() + 12, body.data(), body.size());
        ASSERT_TRUE(block.WrapCrypt(12 + body.size(), cmd, 0, 0));
        m_wire.append(block.ReadPtr(), block.Length());
    }
    void AppendCompressed(std::uint8_t cmd, const std::string& body)
    {
        // WrapCompress skips the first 12 bytes of its source, so zeros stand in for the header
        // there.
        const std::string source = std::string(12, '\0') + body;
        CNetworkMsgBlock block(PacketLimits::CompressBound(source.size()));
        ASSERT_TRUE(block.WrapCompress(source.data(), source.size(), cmd, 0, 0));
        m_wire.append(block.ReadPtr(), block.Length());
    }
    // Puts the next n bytes of the wire into the receive block, as a receive would.
    void Receive(std::size_t n)
    {
        std::memcpy(m_received.WritePtr(), m_wire.data() + m_sent, n);
        m_received.AdvanceWrite(n);
        m_sent += n;
    }
    void ReceiveRest() { Receive(m_wire.size() - m_sent); }

    // Runs the receive step and returns its result and what it printed.
    int Unwrap(std::string& err)
    {
        CaptureStderr();
        const int result = ClientNet::UnwrapReceived(m_received, m_pool);
        err = GetCapturedStderr();
        // Moves the unread rest to the front; without it the room already read would be lost to
        // later receives.
        m_received.Compact();
        return result;
    }

    std::string m_wire;
    std::size_t m_sent = 0;
    CNetworkMsgBlock m_received;
    BlockPool m_pool;
};

const std::string Prefix = "ClientNet::CClientEventHandler::OnReceived - ";
} // namespace

TEST_F(ReceiveTest, PacketSplitOverTwoReceivesIsDeliveredUnchanged)
{
    AppendCrypt(0x10, "first packet");
    AppendCompressed(0x11, std::string(5000, 'c'));
    Receive(m_wire.size() - 10);
    // The first packet takes 12 + 12 = 24 bytes and the last 10 are held back, so the unread rest
    // begins at 24 and is size - 34 bytes long.
    const std::string pending = m_wire.substr(24, m_wire.size() - 34);

    std::string err;
    EXPECT_EQ(Unwrap(err), 0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(m_pool.queue.size(), 1u);
    EXPECT_EQ(m_pool.Packet(0).substr(12), "first packet");
    EXPECT_EQ(std::string(m_received.ReadPtr(), m_received.Length()), pending);

    ReceiveRest();
    EXPECT_EQ(Unwrap(err), 0);
    EXPECT_EQ(m_received.Length(), 0u);
    ASSERT_EQ(m_pool.queue.size(), 2u);
    PacketHeader h;
    std::memcpy(&h, m_pool.Packet(1).data(), 12);
    // The delivered header gives the unwrapped length, 5012, yet keeps the compressed flag.
    EXPECT_EQ(h.Len, (12 + 5000) | PacketHeader::CompressedFlag);
    EXPECT_EQ(m_pool.Packet(1).substr(12), std::string(5000, 'c'));
    // Nothing was given back, so the incomplete packet did not cost a block on the first receive.
    EXPECT_EQ(m_pool.released, 0);
}

TEST_F(ReceiveTest, StreamErrorsPrintTheirLineAndKeepTheBytes)
{
    enum Damage
    {
        Intact,
        StartByte,
        ShortLength,
        EndMarker,
    };
    struct Case
    {
        const char* name;
        Damage damage;
        bool compressed;
        bool failCreate;
        bool shortBlocks;
        std::string line;
    } cases[] = {
        {"start byte", StartByte, false, false, false, Prefix + "Packet header is invalid. Not equal startbit\n"},
        {"length below 12", ShortLength, false, false, false,
         Prefix + "Packet header is invalid. Length is below header size\n"},
        {"decompression", EndMarker, true, false, false, Prefix + "Decompress Packet Failed\n"},
        {"no block for a compressed packet", Intact, true, true, false,
         Prefix + "Create NetworkMsgBlock Failed for Decompress\n"},
        {"no block for a packet", Intact, false, true, false, Prefix + "Create NetworkMsgBlock Failed for Enqueue\n"},
        {"block too small", Intact, false, false, true, Prefix + "Create NetworkMsgBlock Failed for Enqueue\n"},
    };
    for (const Case& c : cases)
    {
        m_wire.clear();
        m_sent = 0;
        // The case before leaves its bad packet unread, so the receive block has to be emptied.
        m_received.Reset();
        m_pool.queue.clear();
        AppendCrypt(1, "good");
        // The good packet takes 12 + 4 = 16 bytes, so the bad one starts at offset 16.
        const std::size_t bad = m_wire.size();
        c.compressed ? AppendCompressed(2, std::string(3000, 'z')) : AppendCrypt(2, std::string(40, 'y'));
        if (c.damage == StartByte)
        {
            m_wire[bad] = '\x00';
        }
        else if (c.damage == ShortLength)
        {
            // The header is enciphered on the wire, so it is decoded, given its new length and
            // encoded again. Changing the raw bytes would not give a chosen length.
            CPacketCipher::DecodeHeader(m_wire.data() + bad);
            // 5 is below the 12 bytes of the header, which no packet can be.
            const std::uint16_t word = 5 | PacketHeader::EncipheredFlag;
            std::memcpy(m_wire.data() + bad + 2, &word, 2);
            CPacketCipher::EncodeHeader(m_wire.data() + bad);
        }
        else if (c.damage == EndMarker)
        {
            // Breaks the end marker of the compressed stream.
            m_wire.back() = static_cast<char>(0xFF);
        }
        ReceiveRest();
        const std::string badBytes = m_wire.substr(bad);

        // The first packet gets its block; the second fails.
        m_pool.created = 0;
        // Creation 1 serves the good packet and creation 2 the bad one. The repeated run makes
        // creation 3, which fails as well.
        m_pool.failFrom = c.failCreate ? 2 : 0;
        m_pool.shortFrom = c.shortBlocks ? 2 : 0;
        std::string err;
        EXPECT_EQ(Unwrap(err), -1) << c.name;
        EXPECT_EQ(err, c.line) << c.name;
        // The good packet ahead of the damage is still delivered, and only once, although the
        // stream fails behind it.
        ASSERT_EQ(m_pool.queue.size(), 1u) << c.name;
        EXPECT_EQ(m_pool.Packet(0).substr(12), "good") << c.name;
        // The bad packet must be left exactly as it arrived, still enciphered, since the second
        // run reads the same bytes again.
        EXPECT_EQ(std::string(m_received.ReadPtr(), m_received.Length()), badBytes) << c.name;
        // The same bytes give the same error on the next receive.
        EXPECT_EQ(Unwrap(err), -1) << c.name;
        EXPECT_EQ(err, c.line) << c.name;
    }
    // Counted over all cases, as it is not reset between them. Each of the two cases runs twice,
    // giving 2 + 2 = 4; a refused creation leaves no block to give back, and the header errors are
    // found before one is taken.
    EXPECT_EQ(m_pool.released, 4) << "each undelivered block goes back: two decompressions, two short blocks";
}
