/*
 * Turns outgoing packets into session buffers. Both send methods reserve space through GetBuffer,
 * write at the buffer's write position, advance it, count the bytes and end in Flush, which passes
 * the buffer to the session. The current buffer is the only state between calls.
 */
#include "ZirServerLibrary/Network/Dispatch/SendStream.h"

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <cstring>
#include <utility>

CSendStream::CSendStream(CSession& session) : m_session(session)
{
}

char* CSendStream::GetBuffer(std::size_t size)
{
    if (m_buffer && m_buffer->remain() < size)
    {
        // Moving it out leaves m_buffer empty, so the check below creates a new one: with 100
        // bytes remaining and 300 asked for, the old buffer is queued first, which keeps the
        // packets in order.
        CBufferPtr full = std::move(m_buffer);
        if (full->length() != 0)
            (void)m_session.SendPending(full);   // a refused one goes with `full`
    }
    if (!m_buffer)
    {
        m_buffer.reset(m_session.GetPolicy().GetBufferFactory().Create(size));
        if (!m_buffer)
            return nullptr;
    }
    return m_buffer->wr_ptr();
}

bool CSendStream::WrapCompressAndSend(const char* packet, std::uint16_t length, std::uint8_t command,
                                      std::uint16_t spare, std::uint16_t error)
{
    if (!GetBuffer(PacketLimits::CompressBound(length)))
        return false;

    // The wrap advances this copy, so after a failure the buffer's own write position is unchanged
    // and the next call can reuse the space.
    char* write = m_buffer->wr_ptr();
    if (!PacketWrap::WrapCompressBuffer(m_buffer->begin(), write, m_buffer->end(), packet, length, command, spare,
                                        error))
        return false;

    const std::size_t wrapped = static_cast<std::size_t>(write - m_buffer->wr_ptr());
    m_buffer->wr_ptr(wrapped);
    CPacketStatistics::GetInstance().Send(command, static_cast<std::uint32_t>(wrapped));
    return Flush();
}

bool CSendStream::PutAndSend(const char* data, std::size_t length, std::uint8_t command)
{
    char* write = GetBuffer(length);
    if (!write)
        return false;
    std::memcpy(write, data, length);
    m_buffer->wr_ptr(length);
    CPacketStatistics::GetInstance().Send(command, static_cast<std::uint32_t>(length));
    return Flush();
}

bool CSendStream::Flush()
{
    if (!m_buffer)
        return false;
    if (m_buffer->length() == 0)
        return true;

    // Taken out before the hand-over, so the stream holds no current buffer afterwards, whether or
    // not the session accepts it.
    CBufferPtr ready = std::move(m_buffer);
    if (!m_session.SendPending(ready))
        return false;
    return m_session.FlushSend();
}
