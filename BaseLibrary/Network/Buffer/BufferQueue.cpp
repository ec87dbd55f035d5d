/*
 * Chains buffers through their own links, so queueing allocates nothing, and keeps a running count
 * and a total of unread bytes. Push adds a buffer's length, Pop takes it off, and Splice moves a
 * whole list by joining the ends. The destructor releases what is left, so the buffers' factories
 * must still exist then.
 */
#include "BaseLibrary/Network/Buffer/BufferQueue.h"

#include "BaseLibrary/Network/Buffer/Buffer.h"

CBufferQueue::~CBufferQueue()
{
    Clear();
}

bool CBufferQueue::Push(CBuffer* buffer, bool atHead)
{
    if (buffer == nullptr)
        return false;
    const std::uint64_t after = static_cast<std::uint64_t>(m_bytes) + buffer->length();
    // The 64-bit sum cannot wrap before the comparison, even where size_t has 32 bits.
    if (after >= m_limit)
        return false;

    buffer->m_next = buffer->m_prev = nullptr;
    if (m_head == nullptr)
        m_head = m_tail = buffer;
    else if (atHead)
    {
        buffer->m_next = m_head;
        m_head->m_prev = buffer;
        m_head = buffer;
    }
    else
    {
        buffer->m_prev = m_tail;
        m_tail->m_next = buffer;
        m_tail = buffer;
    }
    ++m_count;
    m_bytes = static_cast<std::size_t>(after);
    return true;
}

CBuffer* CBufferQueue::Pop()
{
    CBuffer* buffer = m_head;
    if (buffer == nullptr)
        return nullptr;
    m_head = buffer->m_next;
    if (m_head != nullptr)
        m_head->m_prev = nullptr;
    else
        m_tail = nullptr;
    buffer->m_next = buffer->m_prev = nullptr;
    --m_count;
    // Holders may have read from a queued buffer; never let the total wrap below zero.
    const std::size_t length = buffer->length();
    m_bytes = length < m_bytes ? m_bytes - length : 0;
    // A buffer partly read while queued takes off less than it added: 10 bytes pushed and 4 read
    // leave 4 behind, which the last Pop clears.
    if (m_count == 0)
        m_bytes = 0;
    return buffer;
}

void CBufferQueue::Splice(CBufferQueue& other, bool atHead)
{
    if (&other == this || other.m_head == nullptr)
        return;
    if (m_head == nullptr)
    {
        m_head = other.m_head;
        m_tail = other.m_tail;
    }
    else if (atHead)
    {
        other.m_tail->m_next = m_head;
        m_head->m_prev = other.m_tail;
        m_head = other.m_head;
    }
    else
    {
        m_tail->m_next = other.m_head;
        other.m_head->m_prev = m_tail;
        m_tail = other.m_tail;
    }
    // The limit is not consulted when lists are joined.
    m_count += other.m_count;
    m_bytes += other.m_bytes;
    other.m_head = other.m_tail = nullptr;
    other.m_count = 0;
    other.m_bytes = 0;
}

void CBufferQueue::Clear()
{
    while (CBuffer* buffer = Pop())
        buffer->Release();
}
