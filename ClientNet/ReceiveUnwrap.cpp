/*
 * Connects the shared unwrap procedure to the console's message blocks. UnwrapReceived runs
 * UnwrapStream over the unread bytes; for each packet an adapter borrows a block from the sink,
 * lets the packet be written into it, and then either queues the block or gives it back.
 * Afterwards the read position moves past what was consumed, and a failure is turned into one
 * printed line and a result code.
 */
#include "ClientNet/ReceiveUnwrap.h"

#include <cstdio>

#include "ClientNet/NetworkMsgBlock.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

namespace ClientNet
{
namespace
{
// Lends message blocks to the shared unwrap procedure, which has at most one packet
// outstanding at a time.
class CBlockUnwrapSink : public PacketWrap::IUnwrapSink
{
public:
    explicit CBlockUnwrapSink(IReceivedBlockSink& sink) : m_sink(sink) {}

    char* AllocatePacket(std::size_t size, bool compressed) override
    {
        m_compressed = compressed;
        m_block = m_sink.CreateBlock(size);
        // The packet is written straight into the block, so one with too little room goes back to
        // the sink and counts as a failed allocation. Otherwise the write would run past its
        // capacity.
        if (m_block != nullptr && (!m_block->IsValid() || m_block->Remaining() < size))
        {
            m_sink.ReleaseBlock(m_block);
            m_block = nullptr;
        }
        return m_block != nullptr ? m_block->WritePtr() : nullptr;
    }
    void DeliverPacket(char*, std::size_t length) override
    {
        // The bytes were written through the raw pointer, so the block learns its length only
        // here, before it is queued.
        m_block->AdvanceWrite(length);
        m_sink.EnqueueBlock(m_block);
        m_block = nullptr;
    }
    void FreePacket(char*) override
    {
        m_sink.ReleaseBlock(m_block);
        m_block = nullptr;
    }

    bool LastAllocationCompressed() const { return m_compressed; }

private:
    IReceivedBlockSink& m_sink;
    CNetworkMsgBlock* m_block = nullptr;
    // Kept from the last allocation only to choose between the two lines for a missing block.
    bool m_compressed = false;
};

const char* ErrorLine(PacketWrap::UnwrapError error, bool compressed)
{
    switch (error)
    {
    case PacketWrap::UnwrapError::StartBit:
        return "ClientNet::CClientEventHandler::OnReceived - Packet header is invalid. Not equal startbit";
    case PacketWrap::UnwrapError::Allocate:
        return compressed ? "ClientNet::CClientEventHandler::OnReceived - Create NetworkMsgBlock Failed for Decompress"
                          : "ClientNet::CClientEventHandler::OnReceived - Create NetworkMsgBlock Failed for Enqueue";
    case PacketWrap::UnwrapError::Decompress:
        return "ClientNet::CClientEventHandler::OnReceived - Decompress Packet Failed";
    case PacketWrap::UnwrapError::Length:
        return "ClientNet::CClientEventHandler::OnReceived - Packet header is invalid. Length is below header size";
    case PacketWrap::UnwrapError::None:
        break;
    }
    return nullptr;
}
} // namespace

int UnwrapReceived(CNetworkMsgBlock& received, IReceivedBlockSink& sink)
{
    if (!received.IsValid())
    {
        return 0;
    }
    CBlockUnwrapSink blocks(sink);
    std::size_t consumed = 0;
    const PacketWrap::UnwrapError error =
        PacketWrap::UnwrapStream(received.ReadPtr(), received.Length(), consumed, blocks);
    // Done before the error is looked at: packets queued ahead of a bad one must be skipped, or
    // the next receive would deliver them again.
    received.AdvanceRead(consumed);
    if (error == PacketWrap::UnwrapError::None)
    {
        return 0;
    }
    // The reason describes the last CreateBlock, so it is asked for only when the allocation was
    // what failed.
    if (error == PacketWrap::UnwrapError::Allocate && sink.RefusalReason() != nullptr)
    {
        std::fprintf(stderr, "ClientNet::CClientEventHandler::OnReceived - %s\n", sink.RefusalReason());
        return ReceiveRefused;
    }
    std::fprintf(stderr, "%s\n", ErrorLine(error, blocks.LastAllocationCompressed()));
    return -1;
}
} // namespace ClientNet
