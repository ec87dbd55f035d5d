#pragma once
// Pooled byte buffers in seven size classes (1024 .. 65535 bytes); larger buffers come from the
// general heap. Once warm, Create/Release allocate nothing. Pools grow with the load and give
// back what a burst left idle once things are quiet again (TrimIfQuiet), so a flood's memory
// does not stay with the process. Each server port or connection has its own factory inside its
// CSessionPolicy. Any thread may call; the factory must outlive every buffer it made.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/TrimmablePool.h"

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

    // Gives back the pool blocks that hold no buffer in use, if the bytes in use have stayed at
    // least MinTrimBytes below their peak for QuietPeriod. Returns the bytes given back. Any
    // thread (the session manager's pass calls TrimAllIfQuiet every few seconds).
    static constexpr std::chrono::milliseconds QuietPeriod{5000};
    static constexpr std::size_t MinTrimBytes = 1024 * 1024;
    std::size_t TrimIfQuiet(std::chrono::steady_clock::time_point now);
    // Trims every factory of the process that is quiet; afterwards the heap is asked to give
    // freed pages back to the system. Returns the bytes the pools gave back.
    static std::size_t TrimAllIfQuiet();
    // Bytes of pooled buffers in use now (counted at their class size).
    std::size_t BytesInUse() const;

private:
    mutable std::mutex m_lock;   // guards every field below
    CTrimmablePool m_bufferPool;  // CBuffer objects
    std::array<std::unique_ptr<CTrimmablePool>, ClassCount> m_dataPools;
    std::array<std::size_t, ClassCount> m_inUse = {};
    std::size_t m_heapInUse = 0;
    std::size_t m_bytesInUse = 0;     // pooled data bytes in use
    std::size_t m_peakBytes = 0;      // the most in use since the last trim
    std::chrono::steady_clock::time_point m_peakTime{};
};
