#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

#include <algorithm>
#include <cstdio>

CZirServerDispatch::CZirServerDispatch(CSession& session, unsigned maxPacketsPerDispatch)
    : CPacketDispatch(session), m_maxPacketsPerDispatch(maxPacketsPerDispatch), m_sendStream(session)
{
}

CZirServerDispatch::~CZirServerDispatch()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.Clear();
}

std::size_t CZirServerDispatch::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending.GetCount();
}

namespace
{
// Gives the unwrap procedure packet buffers from the session's buffer factory and collects the
// finished packets in a local queue, so the dispatch lock is taken once per receive.
class CPacketCollector final : public PacketWrap::IUnwrapSink
{
public:
    explicit CPacketCollector(CBufferFactory& factory) : m_factory(factory) {}
    ~CPacketCollector() override
    {
        if (m_current)
            m_current->Release();
    }
    CPacketCollector(const CPacketCollector&) = delete;
    CPacketCollector& operator=(const CPacketCollector&) = delete;

    char* AllocatePacket(std::size_t size, bool /*compressed*/) override
    {
        m_current = m_factory.Create(size);
        return m_current ? m_current->wr_ptr() : nullptr;
    }

    void DeliverPacket(char* packet, std::size_t length) override
    {
        if (!m_current || packet != m_current->wr_ptr())
            return;
        m_current->wr_ptr(length);
        // The local queue has no byte limit that a packet could reach.
        if (!m_packets.Push(m_current))
            m_current->Release();
        m_current = nullptr;
    }

    void FreePacket(char* packet) override
    {
        if (m_current && packet == m_current->wr_ptr())
        {
            m_current->Release();
            m_current = nullptr;
        }
    }

    CBufferQueue& Packets() { return m_packets; }

private:
    CBufferFactory& m_factory;
    CBuffer* m_current = nullptr; // allocated, not yet delivered
    CBufferQueue m_packets;
};

const char* UnwrapErrorText(PacketWrap::UnwrapError error)
{
    switch (error)
    {
    case PacketWrap::UnwrapError::StartBit:
        return "Invalid packet startbit";
    case PacketWrap::UnwrapError::Allocate:
        return "Allocate packetbuffer failed";
    case PacketWrap::UnwrapError::Decompress:
        return "Decompress packet failed";
    case PacketWrap::UnwrapError::Length:
        return "Invalid packet length";
    default:
        return "Unknown error occured";
    }
}
} // namespace

bool CZirServerDispatch::ParseData(char* data, std::uint32_t& length)
{
    CPacketCollector collector(GetSession().GetPolicy().GetBufferFactory());
    std::size_t consumed = 0;
    const PacketWrap::UnwrapError error = PacketWrap::UnwrapStream(data, length, consumed, collector);
    if (error != PacketWrap::UnwrapError::None)
    {
        LogErrorPacket(UnwrapErrorText(error), 0);
        return false; // the collector releases what this receive unwrapped
    }

    if (!collector.Packets().IsEmpty())
    {
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            full = m_pending.GetCount() + collector.Packets().GetCount() > MaxPendingPackets;
            if (!full)
                m_pending.Splice(collector.Packets());
        }
        if (full)
        {
            LogErrorPacket("Too many packets pending", 0);
            return false; // the collector releases what this receive unwrapped
        }
    }
    length = static_cast<std::uint32_t>(consumed);
    return true;
}

bool CZirServerDispatch::Dispatch()
{
    CBufferQueue batch;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_flags & ProcessingFlag)
            return true;
        m_flags |= ProcessingFlag;
        batch.Splice(m_pending);
    }

    CBufferQueue done;
    for (unsigned handed = 0; handed < m_maxPacketsPerDispatch && !batch.IsEmpty(); ++handed)
    {
        CBuffer* packet = batch.Pop();
        auto* header = reinterpret_cast<PacketHeader*>(packet->rd_ptr());
        CPacketStatistics::GetInstance().Recv(header->Cmd, header->Len & PacketHeader::LengthMask);
        const bool handled = DispatchPacket(header);
        // A packet is always a single buffer and the done queue has no limit.
        (void)done.Push(packet);
        if (!handled)
        {
            // The processing flag stays set: this dispatch hands on nothing more, and its
            // session closes on the false result.
            return false; // done and batch release their buffers
        }
    }

    if (!batch.IsEmpty())
    {
        LogRemainPackets(batch);
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.Splice(batch, true);
    }

    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_flags &= ~ProcessingFlag;
    }
    return true; // done releases the handled packets
}

void CZirServerDispatch::LogRemainPackets(CBufferQueue& remain)
{
    struct CommandCount
    {
        unsigned command;
        unsigned count;
    };
    CommandCount counts[256];
    for (unsigned i = 0; i < 256; ++i)
        counts[i] = {i, 0};
    for (CBuffer* packet = remain.Front(); packet; packet = packet->GetNext())
        ++counts[reinterpret_cast<const PacketHeader*>(packet->rd_ptr())->Cmd].count;
    // Most frequent first, equal counts by command. (std::sort: a stable sort would take a
    // heap buffer, and this runs on every backlogged pass.)
    std::sort(counts, counts + 256, [](const CommandCount& a, const CommandCount& b) {
        return a.count != b.count ? a.count > b.count : a.command < b.command;
    });

    char text[3072];
    int used = std::snprintf(text, sizeof(text), "Processed:%d/Remain:%d/Remain packets(cmd:num)/",
                             static_cast<int>(m_maxPacketsPerDispatch), static_cast<int>(remain.GetCount()));
    for (const CommandCount& entry : counts)
    {
        if (entry.count == 0 || used < 0)
            break;
        char part[32];
        int n = std::snprintf(part, sizeof(part), "0x%02x:%5d/", entry.command, static_cast<int>(entry.count));
        if (n < 0 || static_cast<std::size_t>(used + n) >= sizeof(text))
            break; // a part that no longer fits is dropped
        std::copy(part, part + n + 1, text + used);
        used += n;
    }
    LogErrorPacket(text, 0);
}

void CZirServerDispatch::LogErrorPacket(const char* text, std::uint8_t command)
{
    CSession& session = GetSession();
    ZIR_LOG_AS(SessionLog, LOG_ERR, "CZirServerDispatch::LogErrorPacket", "SP:0x%p/DP:0x%p/IP:%15s/PktCmd:0x%02x/%s",
               static_cast<void*>(&session), static_cast<void*>(this), session.GetRemoteAddrText(),
               static_cast<unsigned>(command), text);
}
