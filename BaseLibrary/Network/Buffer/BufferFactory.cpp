/*
 * Serves buffers from one pool for the CBuffer objects and one pool per size class for their data,
 * with the heap as fallback, and keeps the counts that decide when idle pool memory goes back.
 * Create picks the class from the size, and Release finds it again from the capacity stored in the
 * buffer. Each factory enters itself in a process-wide list, which TrimAllIfQuiet walks under the
 * list lock while taking each factory's own lock in turn. Code that holds a factory's lock must
 * therefore not take the list lock.
 */
#include "BaseLibrary/Network/Buffer/BufferFactory.h"

#include <malloc.h>

#include <algorithm>
#include <new>
#include <vector>

namespace
{
// Every factory of the process, for the periodic trim.
std::mutex g_factoriesLock;
std::vector<CBufferFactory*> g_factories;
} // namespace

CBufferFactory::CBufferFactory()
    : m_bufferPool(sizeof(CBuffer), FirstBlockElements)
{
    for (std::size_t i = 0; i < ClassCount; ++i)
        m_dataPools[i] = std::make_unique<CTrimmablePool>(ClassSizes[i], FirstBlockElements);
    std::lock_guard<std::mutex> guard(g_factoriesLock);
    g_factories.push_back(this);
}

CBufferFactory::~CBufferFactory()
{
    // Waits for a running trim pass and leaves the list before the pools are destroyed, so the
    // pass cannot reach a factory whose pools are gone.
    std::lock_guard<std::mutex> guard(g_factoriesLock);
    g_factories.erase(std::remove(g_factories.begin(), g_factories.end(), this), g_factories.end());
}

std::size_t CBufferFactory::BytesInUse() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bytesInUse;
}

std::size_t CBufferFactory::TrimIfQuiet(std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Time counts from when the peak was last raised. With a peak of 30 MiB and 2 MiB in use the
    // gap is 28 MiB, so only the 5 seconds remain to be met.
    if (m_peakBytes < m_bytesInUse + MinTrimBytes || now - m_peakTime < QuietPeriod)
        return 0;
    std::size_t released = m_bufferPool.Trim();
    for (auto& pool : m_dataPools)
        released += pool->Trim();
    // Present use becomes the new peak, so another trim waits until use falls MinTrimBytes below
    // this or a later peak.
    m_peakBytes = m_bytesInUse;
    m_peakTime = now;
    return released;
}

std::size_t CBufferFactory::TrimAllIfQuiet()
{
    const auto now = std::chrono::steady_clock::now();
    std::size_t released = 0;
    {
        std::lock_guard<std::mutex> guard(g_factoriesLock);
        for (CBufferFactory* factory : g_factories)
            released += factory->TrimIfQuiet(now);
    }
    if (released != 0)
        ::malloc_trim(0);
    return released;
}

// The first class that fits wins, which relies on ClassSizes ascending: 1025 misses 1024 and gets
// class 1 (2048).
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
        // Without this, each failed data allocation would lose one object slot.
        m_bufferPool.free(object);
        return nullptr;
    }
    if (fromHeap)
        ++m_heapInUse;
    else
    {
        ++m_inUse[cls];
        m_bytesInUse += ClassSizes[cls];
        if (m_bytesInUse > m_peakBytes)
        {
            m_peakBytes = m_bytesInUse;
            m_peakTime = std::chrono::steady_clock::now();
        }
    }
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
        // Capacity is the requested size, so this yields the class Create used: 1025 gives class 1
        // and takes off the 2048 bytes counted for it.
        const int cls = ClassOf(buffer->m_capacity);
        m_dataPools[cls]->free(buffer->m_begin);
        --m_inUse[cls];
        m_bytesInUse -= ClassSizes[cls];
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
