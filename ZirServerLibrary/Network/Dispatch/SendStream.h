#pragma once
// Wraps or copies outgoing packets into buffers from a session's buffer factory and queues them
// on that session. Owned by one dispatch (CZirServerDispatch), bound to its session for life.
// No lock of its own: use it from one thread at a time (in castellan, the process thread); the
// session's lock guards the hand-over to its send queue.

#include <cstddef>
#include <cstdint>

#include "BaseLibrary/Network/Buffer/BufferPtr.h"

class CBuffer;
class CSession;

class CSendStream
{
public:
    // The session must outlive the stream.
    explicit CSendStream(CSession& session);
    // Releases a buffer that was filled but never flushed.
    ~CSendStream() = default;
    CSendStream(const CSendStream&) = delete;
    CSendStream& operator=(const CSendStream&) = delete;

    // Where the caller may write `size` bytes, or null when no buffer can be had. A current
    // buffer with too little space is queued first (or released when it holds nothing or the
    // session refuses it).
    [[nodiscard]] char* GetBuffer(std::size_t size);

    // Compresses and wraps `packet` (`length` bytes, body from offset 12, header ignored) as
    // `command`, counts it as sent and queues it. False when no buffer, the wrap failed or the
    // session no longer accepts buffers.
    [[nodiscard]] bool WrapCompressAndSend(const char* packet, std::uint16_t length, std::uint8_t command,
                                           std::uint16_t spare, std::uint16_t error);

    // Copies `length` bytes (an already wrapped packet) as they are, counts them as a sent
    // packet of `command` and queues them. False as above.
    [[nodiscard]] bool PutAndSend(const char* data, std::size_t length, std::uint8_t command);

    // Queues what the current buffer holds and starts sending it. False without a current
    // buffer or when the session refuses it (the buffer is released); true for an empty one.
    [[nodiscard]] bool Flush();

    CSession& GetSession() { return m_session; }

private:
    CSession& m_session;
    CBufferPtr m_buffer; // being filled; owned until queued
};
