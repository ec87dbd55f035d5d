#include "BaseLibrary/Network/Buffer/BufferFactory.h"

#include <new>

CBufferFactory::CBufferFactory()
    : m_bufferPool(sizeof(CBuffer), FirstBlockElements)
{
    for (std::size_t i = 0; i < ClassCount; ++i)
        m_dataPools[i] = std::make_unique<boost::pool<>>(ClassSizes[i], FirstBlockElements);
}

CBufferFactory::~CBufferFactory() = default;

int CBufferFactory::ClassOf(std::size_t size)
{
    for (std::size_t i = 0; i < ClassCount; ++i)
        if (size <= ClassSizes[i])
            return static_cast<int>(i);
    return -1;
}

CBuffer* CBufferFactory::Create(std::size_t size)
{
    std::lock_guard<std::mutex> guard(m_lock);
    void* object = m_bufferPool.malloc();
    if (object == nullptr)
        return nullptr;

    char* data = nullptr;
    bool fromHeap = false;
    const int cls = ClassOf(size);
    if (cls >= 0)
        data = static_cast<char*>(m_dataPools[cls]->malloc());
    if (data == nullptr)
    {
        data = new (std::nothrow) char[size == 0 ? 1 : size];
        fromHeap = true;
    }
    if (data == nullptr)
    {
        m_bufferPool.free(object);
        return nullptr;
    }
    if (fromHeap)
        ++m_heapInUse;
    else
        ++m_inUse[cls];
    return new (object) CBuffer(*this, data, size, fromHeap);
}

void CBufferFactory::Release(CBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    // A class-sized buffer whose pool could not grow was served from the heap; the flag sends
    // it back there instead of onto a free list it never came from.
    if (buffer->m_fromHeap)
    {
        delete[] buffer->m_begin;
        --m_heapInUse;
    }
    else
    {
        const int cls = ClassOf(buffer->m_capacity);
        m_dataPools[cls]->free(buffer->m_begin);
        --m_inUse[cls];
    }
    buffer->~CBuffer();
    m_bufferPool.free(buffer);
}

std::size_t CBufferFactory::InUse(int classIndex) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (classIndex < 0 || static_cast<std::size_t>(classIndex) >= ClassCount)
        return 0;
    return m_inUse[classIndex];
}

std::size_t CBufferFactory::HeapInUse() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heapInUse;
}
