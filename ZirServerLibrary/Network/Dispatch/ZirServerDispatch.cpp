#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

#include "BaseLibrary/Log/LogFold.h"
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

namespace
{
// Read by every receive: atomics, not a lock. Set by tests and at start-up, before traffic.
std::atomic<std::size_t> g_perSession{CZirServerDispatch::ByteBudgets{}.perSession};
std::atomic<std::size_t> g_perGuest{CZirServerDispatch::ByteBudgets{}.perGuest};
std::atomic<std::size_t> g_allGuests{CZirServerDispatch::ByteBudgets{}.allGuests};
std::atomic<std::size_t> g_guestBytes{0};
} // namespace

CZirServerDispatch::ByteBudgets CZirServerDispatch::GetByteBudgets()
{
    ByteBudgets budgets;
    budgets.perSession = g_perSession.load(std::memory_order_relaxed);
    budgets.perGuest = g_perGuest.load(std::memory_order_relaxed);
    budgets.allGuests = g_allGuests.load(std::memory_order_relaxed);
    return budgets;
}

void CZirServerDispatch::SetByteBudgets(const ByteBudgets& budgets)
{
    g_perSession.store(budgets.perSession, std::memory_order_relaxed);
    g_perGuest.store(budgets.perGuest, std::memory_order_relaxed);
    g_allGuests.store(budgets.allGuests, std::memory_order_relaxed);
}

std::size_t CZirServerDispatch::GetGuestBytes() { return g_guestBytes.load(); }

std::size_t CZirServerDispatch::BudgetSize(const CBuffer* packet)
{
    const int cls = CBufferFactory::ClassOf(packet->capacity());
    return cls >= 0 ? CBufferFactory::ClassSizes[static_cast<std::size_t>(cls)] : packet->capacity();
}

CZirServerDispatch::CZirServerDispatch(CSession& session, unsigned maxPacketsPerDispatch)
    : CPacketDispatch(session), m_maxPacketsPerDispatch(maxPacketsPerDispatch), m_sendStream(session)
{
}

CZirServerDispatch::~CZirServerDispatch()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.Clear();
    Uncount(m_pendingBytes.load(std::memory_order_relaxed));
}

void CZirServerDispatch::Uncount(std::size_t bytes)
{
    m_pendingBytes -= bytes;
    if (m_guest.load(std::memory_order_relaxed))
        g_guestBytes -= bytes;
}

void CZirServerDispatch::SetGuest(bool guest)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (guest == m_guest.load(std::memory_order_relaxed))
        return;
    if (guest)
        g_guestBytes += m_pendingBytes.load(std::memory_order_relaxed);
    else
        g_guestBytes -= m_pendingBytes.load(std::memory_order_relaxed);
    m_guest.store(guest, std::memory_order_relaxed);
}

std::size_t CZirServerDispatch::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending.GetCount();
}

std::size_t CZirServerDispatch::GetPendingBytes()
{
    return m_pendingBytes.load(std::memory_order_relaxed);
}

namespace
{
// Gives the unwrap procedure packet buffers from the session's buffer factory and collects the
// finished packets in a local queue, so the dispatch lock is taken once per receive.
class CPacketCollector final : public PacketWrap::IUnwrapSink
{
public:
    // `room`: budget bytes this receive may still take; `guestRoom`: the same for the shared
    // guest budget (SIZE_MAX when not a guest).
    CPacketCollector(CBufferFactory& factory, std::size_t room, std::size_t guestRoom)
        : m_factory(factory), m_room(room), m_guestRoom(guestRoom)
    {
    }
    ~CPacketCollector() override = default;
    CPacketCollector(const CPacketCollector&) = delete;
    CPacketCollector& operator=(const CPacketCollector&) = delete;

    char* AllocatePacket(std::size_t size, bool /*compressed*/) override
    {
        const int cls = CBufferFactory::ClassOf(size);
        const std::size_t cost = cls >= 0 ? CBufferFactory::ClassSizes[static_cast<std::size_t>(cls)] : size;
        // Checked before the buffer is taken: a flood is stopped at the packet that would pass
        // the budget, not after the whole receive has been unwrapped.
        if (m_bytes + cost > m_room || m_bytes + cost > m_guestRoom)
        {
            m_overBudget = true;
            return nullptr;
        }
        m_current.reset(m_factory.Create(size));
        if (m_current)
            m_bytes += cost;
        return m_current ? m_current->wr_ptr() : nullptr;
    }
    bool IsOverBudget() const { return m_overBudget; }
    std::size_t Bytes() const { return m_bytes; }

    void DeliverPacket(char* packet, std::size_t length) override
    {
        if (!m_current || packet != m_current->wr_ptr())
            return;
        m_current->wr_ptr(length);
        // The local queue has no byte limit that a packet could reach.
        if (m_packets.Push(m_current.get()))
            (void)m_current.release();
        m_current.reset();
    }

    void FreePacket(char* packet) override
    {
        if (m_current && packet == m_current->wr_ptr())
            m_current.reset();
    }

    CBufferQueue& Packets() { return m_packets; }

private:
    CBufferFactory& m_factory;
    const std::size_t m_room;
    const std::size_t m_guestRoom;
    std::size_t m_bytes = 0;       // budget bytes of the packets allocated in this receive
    bool m_overBudget = false;
    CBufferPtr m_current; // allocated, not yet delivered
    CBufferQueue m_packets;
};

std::size_t RoomIn(std::size_t budget, std::size_t used) { return used >= budget ? 0 : budget - used; }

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
    const ByteBudgets budgets = GetByteBudgets();
    const bool guest = IsGuest();
    // Only this receive adds to the waiting bytes; the process thread may take some away
    // meanwhile, which leaves more room than this reading says.
    const std::size_t room =
        RoomIn(guest ? budgets.perGuest : budgets.perSession, m_pendingBytes.load(std::memory_order_relaxed));
    const std::size_t guestRoom = guest ? RoomIn(budgets.allGuests, g_guestBytes.load()) : SIZE_MAX;
    CPacketCollector collector(GetSession().GetPolicy().GetBufferFactory(), room, guestRoom);
    std::size_t consumed = 0;
    const PacketWrap::UnwrapError error = PacketWrap::UnwrapStream(data, length, consumed, collector);
    if (collector.IsOverBudget())
    {
        LogErrorPacket(guest && collector.Bytes() < room ? "Waiting packets of unauthorised sessions over budget"
                                                         : "Waiting packets over budget",
                       0);
        return false; // the collector releases what this receive unwrapped
    }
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
            {
                m_pending.Splice(collector.Packets());
                m_pendingBytes += collector.Bytes();
                if (m_guest.load(std::memory_order_relaxed))
                    g_guestBytes += collector.Bytes();
            }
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
    std::size_t doneBytes = 0;
    bool held = false;
    for (unsigned handed = 0; handed < m_maxPacketsPerDispatch && !batch.IsEmpty(); ++handed)
    {
        if (HoldsPackets())
        {
            held = true;
            break;
        }
        CBuffer* packet = batch.Pop();
        doneBytes += BudgetSize(packet);
        auto* header = reinterpret_cast<PacketHeader*>(packet->rd_ptr());
        CPacketStatistics::GetInstance().Recv(header->Cmd, header->Len & PacketHeader::LengthMask);
        const bool handled = DispatchPacket(header);
        // A packet is always a single buffer and the done queue has no limit.
        (void)done.Push(packet);
        if (!handled)
        {
            // The processing flag stays set: this dispatch hands on nothing more, and its
            // session closes on the false result.
            std::lock_guard<std::mutex> guard(m_lock);
            Uncount(m_pendingBytes.load(std::memory_order_relaxed));
            return false; // done and batch release their buffers
        }
    }

    if (!batch.IsEmpty())
    {
        if (!held)
            LogRemainPackets(batch);
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.Splice(batch, true);
    }

    {
        std::lock_guard<std::mutex> guard(m_lock);
        Uncount(doneBytes);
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
    // Folded per peer: a peer that sends nothing but garbage must not be able to fill the disk.
    ZIR_LOG_PEER_AS(SessionLog, session.GetRemoteAddr(), session.GetRemoteAddrText(), LOG_ERR,
                    "CZirServerDispatch::LogErrorPacket", "SP:0x%p/DP:0x%p/IP:%15s/PktCmd:0x%02x/%s",
                    static_cast<void*>(&session), static_cast<void*>(this), session.GetRemoteAddrText(),
                    static_cast<unsigned>(command), text);
}
