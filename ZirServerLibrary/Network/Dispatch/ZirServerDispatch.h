#pragma once
// Base of castellan's packet dispatches. One object per session, made and deleted by the
// session policy's dispatch factory. Received bytes are cut and unwrapped into whole packets on
// the I/O worker thread (ParseData) and queued; the process thread hands them one at a time to
// the derived class's DispatchPacket (Dispatch), at most max-per-dispatch per call. Outgoing
// packets go through the send stream. ParseData runs on a worker; Dispatch, the handlers and the
// send stream run on the process thread; the pending queue is the only thing both touch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "BaseLibrary/Network/Buffer/BufferQueue.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "ZirServerLibrary/Network/Dispatch/SendStream.h"

struct PacketHeader;

class CZirServerDispatch : public CPacketDispatch
{
public:
    // Castellan's dispatches hand on 10 packets per pulse.
    static constexpr unsigned DefaultMaxPacketsPerDispatch = 10;
    // A peer that sends faster than its packets are handled is closed once this many wait:
    // about 40 s of work at 10 packets per 200 ms pulse. Each waiting packet holds a pooled
    // buffer (a compressed one 16 KiB however small it travelled), so the queue must not grow
    // at the peer's pace.
    static constexpr std::size_t MaxPendingPackets = 2048;

    // Memory that waiting packets may hold, counted at the size of the buffer each one takes (a
    // compressed packet at its unwrapped 16 KiB, however small it travelled). The receive that
    // would pass a budget stops unwrapping and closes its session, so one peer's flood costs
    // only that peer its connection. A guest is a session whose peer has not proved who it is
    // (a console before its login): guests get a small budget each and share a process-wide one.
    struct ByteBudgets
    {
        std::size_t perSession = 8u * 1024 * 1024;
        std::size_t perGuest = 64u * 1024;
        std::size_t allGuests = 4u * 1024 * 1024;
    };
    static ByteBudgets GetByteBudgets();
    static void SetByteBudgets(const ByteBudgets& budgets);
    // Bytes held now by the waiting packets of all guests. Any thread.
    static std::size_t GetGuestBytes();

    // The session must outlive the dispatch (it does: the session deletes its dispatch).
    CZirServerDispatch(CSession& session, unsigned maxPacketsPerDispatch);
    // Releases the packets still pending, unprocessed.
    ~CZirServerDispatch() override;
    CZirServerDispatch(const CZirServerDispatch&) = delete;
    CZirServerDispatch& operator=(const CZirServerDispatch&) = delete;

    // I/O worker thread: unwraps the whole packets in [data, data + length) into the pending
    // queue and sets `length` to the bytes they took; an incomplete packet stays unconsumed.
    // False (after one LogErrorPacket line, nothing queued) when the stream is invalid or more
    // than MaxPendingPackets would be waiting.
    bool ParseData(char* data, std::uint32_t& length) override;

    // Process thread: hands up to max-per-dispatch pending packets to DispatchPacket, oldest
    // first; packets left over run first on the next call. False when a handler failed: the
    // rest is discarded and this dispatch hands on nothing more.
    bool Dispatch() override;

    // Reports packets left over after a bounded Dispatch (per command, most frequent first).
    virtual void LogRemainPackets(CBufferQueue& remain);

    // Process thread: handles one unwrapped packet (header decoded; the length word may still
    // carry its flag bits, mask it with 0x3FFF). False closes the session.
    virtual bool DispatchPacket(PacketHeader* packet) = 0;

    // One SessionLog ERR line about this connection and a packet command. Any thread.
    void LogErrorPacket(const char* text, std::uint8_t command);

    // Process thread (or whichever single thread sends for this session).
    CSendStream& GetSendStream() { return m_sendStream; }

    unsigned GetMaxPacketsPerDispatch() const { return m_maxPacketsPerDispatch; }
    // Packets waiting for Dispatch. Any thread.
    std::size_t GetPendingCount();
    // Bytes their buffers take. Any thread.
    std::size_t GetPendingBytes();

protected:
    // Whether this session counts as a guest (see ByteBudgets). Set by the derived class: a
    // console dispatch is a guest from its construction until its login succeeds.
    void SetGuest(bool guest);
    bool IsGuest() const { return m_guest.load(std::memory_order_relaxed); }

    // Checked before each packet is handed on: while true, Dispatch hands on nothing more and
    // keeps the rest, in order, for a later call (a console whose login is being checked).
    virtual bool HoldsPackets() const { return false; }

private:
    // The budget bytes of one packet buffer.
    static std::size_t BudgetSize(const CBuffer* packet);
    // Takes packets out of the waiting count (m_lock held).
    void Uncount(std::size_t bytes);

    static constexpr unsigned ProcessingFlag = 1u;

    // Constant after construction.
    const unsigned m_maxPacketsPerDispatch;

    // Process thread only (see CSendStream).
    CSendStream m_sendStream;

    // Guards the fields below; never held while packets are unwrapped or handled.
    std::mutex m_lock;
    CBufferQueue m_pending;
    // Budget bytes of m_pending and of the batch being handed on; changed under m_lock, read
    // without it.
    std::atomic<std::size_t> m_pendingBytes{0};
    unsigned m_flags = 0;
    std::atomic<bool> m_guest{false};  // changed under m_lock
};
