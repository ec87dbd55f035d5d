#pragma once
// A byte buffer from a CBufferFactory: a data area with a read and a write position. Buffers
// travel between threads (worker, process thread) but are used by one thread at a time; the
// thread that holds one either queues it (CBufferQueue, CSession::SendPending) or releases it.
// Only the factory that made a buffer creates and destroys it.

#include <cstddef>

class CBufferFactory;
class CBufferQueue;

class CBuffer
{
public:
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Data area: [begin, end), end = begin + capacity.
    char* begin() { return m_begin; }
    char* end() { return m_begin + m_capacity; }

    // Unread bytes lie in [rd_ptr, wr_ptr).
    char* rd_ptr() { return m_rd; }
    char* wr_ptr() { return m_wr; }
    const char* rd_ptr() const { return m_rd; }
    const char* wr_ptr() const { return m_wr; }

    // Advance the read / write position by n bytes. The caller keeps rd <= wr <= end.
    void rd_ptr(std::size_t n) { m_rd += n; }
    void wr_ptr(std::size_t n) { m_wr += n; }

    std::size_t length() const { return static_cast<std::size_t>(m_wr - m_rd); }
    std::size_t remain() const { return static_cast<std::size_t>(m_begin + m_capacity - m_wr); }
    std::size_t capacity() const { return m_capacity; }

    // Forgets all data (read = write = begin).
    void Reset() { m_rd = m_wr = m_begin; }
    // Moves the unread bytes to the start of the data area.
    void Compact();
    // Gives the buffer back to the factory that made it; the buffer must not be used after.
    void Release();

    CBufferFactory& GetFactory() { return *m_factory; }

    // Links used while the buffer waits in a CBufferQueue.
    CBuffer* GetNext() const { return m_next; }
    CBuffer* GetPrev() const { return m_prev; }

private:
    friend class CBufferFactory;
    friend class CBufferQueue;

    CBuffer(CBufferFactory& factory, char* data, std::size_t capacity, bool fromHeap)
        : m_begin(data), m_rd(data), m_wr(data), m_capacity(capacity), m_factory(&factory),
          m_fromHeap(fromHeap)
    {
    }
    ~CBuffer() = default;

    char* m_begin;
    char* m_rd;
    char* m_wr;
    std::size_t m_capacity;
    CBuffer* m_next = nullptr;
    CBuffer* m_prev = nullptr;
    CBufferFactory* m_factory;
    // The data area came from the general heap (too large for any size class, or its class
    // pool could not grow) and goes back there on release.
    bool m_fromHeap;
};
