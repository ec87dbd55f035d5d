#pragma once
// Base of castellan's packet dispatches. One object per session, made and deleted by the
// session policy's dispatch factory. Received bytes are cut and unwrapped into whole packets on
// the I/O worker thread (ParseData) and queued; the process thread hands them one at a time to
// the derived class's DispatchPacket (Dispatch), at most max-per-dispatch per call. Outgoing
// packets go through the send stream. ParseData runs on a worker; Dispatch, the handlers and the
// send stream run on the process thread; the pending queue is the only thing both touch.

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

private:
    static constexpr unsigned ProcessingFlag = 1u;

    // Constant after construction.
    const unsigned m_maxPacketsPerDispatch;

    // Process thread only (see CSendStream).
    CSendStream m_sendStream;

    // Guards the two fields below; never held while packets are unwrapped or handled.
    std::mutex m_lock;
    CBufferQueue m_pending;
    unsigned m_flags = 0;
};
