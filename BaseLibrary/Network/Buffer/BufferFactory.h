#pragma once
// Pooled byte buffers in seven size classes (1024 .. 65535 bytes); larger buffers come from the
// general heap. Pools only grow: once warm, Create/Release allocate nothing. Each server port
// or connection has its own factory inside its CSessionPolicy. Any thread may call; the
// factory must outlive every buffer it made.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/pool/pool.hpp>

#include "BaseLibrary/Network/Buffer/Buffer.h"

class CBufferFactory
{
public:
    static constexpr std::size_t ClassCount = 7;
    static constexpr std::array<std::size_t, ClassCount> ClassSizes = {
        1024, 2048, 4096, 8192, 16384, 32768, 65535};
    static constexpr std::size_t FirstBlockElements = 32;

    CBufferFactory();
    virtual ~CBufferFactory();
    CBufferFactory(const CBufferFactory&) = delete;
    CBufferFactory& operator=(const CBufferFactory&) = delete;

    // A buffer of capacity `size` with empty data, or null when memory is exhausted. Any thread.
    [[nodiscard]] virtual CBuffer* Create(std::size_t size);
    // Gives the data area and the buffer object back; null is ignored. Any thread.
    virtual void Release(CBuffer* buffer);

    // Index of the size class that serves `size`, or -1 for the general heap.
    static int ClassOf(std::size_t size);

    // Buffers now out of this factory, per size class and from the heap. Any thread.
    std::size_t InUse(int classIndex) const;
    std::size_t HeapInUse() const;

private:
    mutable std::mutex m_lock;   // guards every field below
    boost::pool<> m_bufferPool;  // CBuffer objects
    std::array<std::unique_ptr<boost::pool<>>, ClassCount> m_dataPools;
    std::array<std::size_t, ClassCount> m_inUse = {};
    std::size_t m_heapInUse = 0;
};
