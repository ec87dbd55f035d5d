/*
 * Holds the two buffer operations that need more than pointer arithmetic: moving unread bytes to
 * the front, and handing a buffer back through the factory pointer it carries.
 */
#include "BaseLibrary/Network/Buffer/Buffer.h"

#include <cstring>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/BufferPtr.h"

void CBuffer::Compact()
{
    const std::size_t unread = length();
    if (m_rd != m_begin && unread != 0)
        std::memmove(m_begin, m_rd, unread);
    // With nothing unread, both positions end at the start and no bytes move.
    m_rd = m_begin;
    m_wr = m_begin + unread;
}

void CBuffer::Release()
{
    m_factory->Release(this);
}

void CBufferRelease::operator()(CBuffer* buffer) const
{
    if (buffer != nullptr)
        buffer->Release();
}
