/*
 * Tests the factory, the buffer positions, the queue and the pooled map, with the global operator
 * new replaced by a counting one. The allocation tests first warm a pool, then compare the
 * thread's count before and after the work. The queue tests build small text buffers with Filled
 * and read the list back with Contents. The trim test passes its own times to TrimIfQuiet, so it
 * needs no waiting. Factories are declared before the queues that use them, because a queue's
 * destructor releases into the factory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "BaseLibrary/Network/Buffer/BufferQueue.h"
#include "BaseLibrary/Network/Buffer/PoolAllocator.h"

// Every operator new of this test binary is counted per thread, so a test can show that a
// code path allocates nothing from the heap.
namespace
{
// Kept per thread so that allocations made by other threads cannot disturb a test's before and
// after difference.
thread_local std::size_t t_heapAllocations = 0;

// Returns null on failure; the throwing forms below turn that into bad_alloc, while the nothrow
// forms pass it on as the factory's heap fallback expects.
void* CountedAlloc(std::size_t size)
{
    ++t_heapAllocations;
    // malloc(0) may return null, which the throwing forms would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace

void* operator new(std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
// All forms of delete must end in free, because every replaced new gets its memory from malloc.
// Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace
{
// Makes a buffer whose unread bytes are the text without its terminator. The text must fit into
// 1024 bytes, and the caller owns the result until a queue accepts it.
CBuffer* Filled(CBufferFactory& factory, const char* text)
{
    CBuffer* buffer = factory.Create(1024);
    const std::size_t n = std::strlen(text);
    std::memcpy(buffer->wr_ptr(), text, n);
    buffer->wr_ptr(n);
    return buffer;
}

// Walks the links without popping, so the queue is unchanged. The bar after each buffer shows
// where one ends: "a" and "cc" give "a|cc|".
std::string Contents(const CBufferQueue& queue)
{
    std::string all;
    for (CBuffer* b = queue.Front(); b != nullptr; b = b->GetNext())
        all.append(b->rd_ptr(), b->length()).append("|");
    return all;
}
} // namespace

// Takes sizes on both sides of the class limits, such as 1024 (class 0) against 1025 (class 1),
// and 65535 (class 6) against 65536 (heap). Each buffer is released before the next is made, so
// the expected count in use is one and then zero.
TEST(BufferFactory, SizeClassesAndHeap)
{
    struct Case
    {
        std::size_t size;
        int cls;
    } const cases[] = {
        {0, 0}, {1024, 0}, {1025, 1}, {32768, 5}, {32769, 6}, {65535, 6}, {65536, -1}, {200000, -1},
    };
    CBufferFactory factory;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(CBufferFactory::ClassOf(c.size), c.cls);
        CBuffer* buffer = factory.Create(c.size);
        ASSERT_NE(buffer, nullptr);
        // Capacity is the size asked for, not the class size: a request for 1025 reports 1025
        // although its data area comes from the 2048 class.
        EXPECT_EQ(buffer->capacity(), c.size);
        EXPECT_EQ(buffer->length(), 0u);
        EXPECT_EQ(buffer->remain(), c.size);
        EXPECT_EQ(buffer->end() - buffer->begin(), static_cast<std::ptrdiff_t>(c.size));
        EXPECT_EQ(&buffer->GetFactory(), &factory);
        if (c.cls >= 0)
            EXPECT_EQ(factory.InUse(c.cls), 1u);
        else
            EXPECT_EQ(factory.HeapInUse(), 1u);
        // The whole data area is writable (an undersized area shows up under the sanitizers).
        std::memset(buffer->begin(), 0x5A, c.size);
        buffer->Release();
        // For the heap cases the class is -1, which InUse answers with 0, so the check holds for
        // each case.
        EXPECT_EQ(factory.InUse(c.cls), 0u);
        EXPECT_EQ(factory.HeapInUse(), 0u);
    }
}

TEST(BufferFactory, WarmPoolAllocatesNothing)
{
    CBufferFactory factory;
    // Warm every class past its first block's worth of concurrent buffers.
    std::vector<CBuffer*> held;
    // 40 buffers held at once exceed the first block of 32, so each data pool has to grow during
    // the warm-up. The object pool grows too, as it serves all 280.
    for (std::size_t size : CBufferFactory::ClassSizes)
        for (int i = 0; i < 40; ++i)
            held.push_back(factory.Create(size));
    for (CBuffer* b : held)
        b->Release();

    // Taken after the warm-up, so neither the pools' growth nor that of the vector is counted.
    const std::size_t before = t_heapAllocations;
    for (int round = 0; round < 100; ++round)
        for (std::size_t size : CBufferFactory::ClassSizes)
        {
            CBuffer* b = factory.Create(size);
            ASSERT_NE(b, nullptr);
            b->Release();
        }
    EXPECT_EQ(t_heapAllocations - before, 0u);

    // Above the largest class every buffer goes to the heap and back.
    const std::size_t beforeHeap = t_heapAllocations;
    for (int i = 0; i < 3; ++i)
        factory.Create(65536)->Release();
    // One allocation per buffer, for the data area only; the CBuffer object still comes from its
    // warm pool.
    EXPECT_EQ(t_heapAllocations - beforeHeap, 3u);
}

// Four threads share one factory, each starting at a different size. A lost update of a counter
// would show as a nonzero count at the end.
TEST(BufferFactory, ConcurrentCreateRelease)
{
    CBufferFactory factory;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&factory, t] {
            for (int i = 0; i < 2000; ++i)
            {
                // The shift runs from 0 to 6, giving 1024 to 65536. The last is one above the
                // largest class, so the heap path runs alongside classes 0 to 5.
                CBuffer* b = factory.Create(1024u << ((i + t) % 7));
                ASSERT_NE(b, nullptr);
                *b->wr_ptr() = static_cast<char>(i);
                b->wr_ptr(1);
                b->Release();
            }
        });
    // All threads must be done before the counts are read, or buffers still held would be counted.
    for (std::thread& th : threads)
        th.join();
    for (int cls = 0; cls < 7; ++cls)
        EXPECT_EQ(factory.InUse(cls), 0u);
    EXPECT_EQ(factory.HeapInUse(), 0u);
}

// Follows a 16-byte buffer: 8 bytes written and 5 read leave 3 unread and 8 free. Compact wins
// back the 5 read bytes, so 13 are free.
TEST(Buffer, PositionsAndCompact)
{
    CBufferFactory factory;
    CBuffer* b = factory.Create(16);
    std::memcpy(b->wr_ptr(), "abcdefgh", 8);
    b->wr_ptr(8);
    b->rd_ptr(5);
    EXPECT_EQ(b->length(), 3u);
    EXPECT_EQ(b->remain(), 8u);
    b->Compact();
    EXPECT_EQ(b->rd_ptr(), b->begin());
    EXPECT_EQ(std::string(b->rd_ptr(), b->length()), "fgh");
    EXPECT_EQ(b->remain(), 13u);
    // Reading the last 3 bytes leaves nothing unread, the case in which Compact only resets the
    // positions.
    b->rd_ptr(3);
    b->Compact();
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->wr_ptr(), b->begin());
    b->Release();
}

TEST(BufferQueue, PushPopOrderAndCounts)
{
    CBufferFactory factory;
    CBufferQueue queue;
    EXPECT_FALSE(queue.Push(nullptr));
    ASSERT_TRUE(queue.Push(Filled(factory, "b")));
    ASSERT_TRUE(queue.Push(Filled(factory, "cc")));
    // Pushed last but at the head, so "a" comes out first.
    ASSERT_TRUE(queue.Push(Filled(factory, "a"), true));
    EXPECT_EQ(Contents(queue), "a|b|cc|");
    EXPECT_EQ(queue.GetCount(), 3u);
    // Counts unread bytes, not capacities: 1 + 1 + 2.
    EXPECT_EQ(queue.GetBytes(), 4u);

    CBuffer* first = queue.Pop();
    EXPECT_EQ(std::string(first->rd_ptr(), 1), "a");
    // Pop must clear both links, or the buffer would still point into a list it has left.
    EXPECT_EQ(first->GetNext(), nullptr);
    EXPECT_EQ(first->GetPrev(), nullptr);
    first->Release();
    EXPECT_EQ(queue.Front()->GetPrev(), nullptr);
    queue.Pop()->Release();
    // Removing the only buffer left must reset the tail as well as the head.
    CBuffer* last = queue.Pop();
    EXPECT_EQ(queue.Front(), nullptr);
    EXPECT_EQ(queue.Back(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(queue.GetBytes(), 0u);
    EXPECT_EQ(queue.Pop(), nullptr);
    // A popped buffer can go into a queue again.
    ASSERT_TRUE(queue.Push(last));
    // The buffer is left in the queue, whose destructor gives it back before the factory goes.
    EXPECT_EQ(Contents(queue), "cc|");
}

// Covers both ends with a filled and an empty target. With an empty target the order is "1|2|"
// whichever end is asked for.
TEST(BufferQueue, SpliceKeepsOrderAndEmptiesSource)
{
    struct Case
    {
        bool atHead;
        bool targetEmpty;
        const char* expected;
    } const cases[] = {
        {false, false, "x|y|1|2|"}, {true, false, "1|2|x|y|"}, {false, true, "1|2|"}, {true, true, "1|2|"},
    };
    CBufferFactory factory;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // Both queues end with each round of the loop, so what the target took over is released
        // before the next case.
        CBufferQueue target, other;
        if (!c.targetEmpty)
        {
            ASSERT_TRUE(target.Push(Filled(factory, "x")));
            ASSERT_TRUE(target.Push(Filled(factory, "y")));
        }
        ASSERT_TRUE(other.Push(Filled(factory, "1")));
        ASSERT_TRUE(other.Push(Filled(factory, "2")));
        target.Splice(other, c.atHead);
        EXPECT_EQ(Contents(target), c.expected);
        EXPECT_EQ(target.GetCount(), c.targetEmpty ? 2u : 4u);
        EXPECT_EQ(target.GetBytes(), c.targetEmpty ? 2u : 4u);
        // The source must forget the buffers it handed over; otherwise both queues would release
        // them.
        EXPECT_EQ(other.GetCount(), 0u);
        EXPECT_EQ(other.GetBytes(), 0u);
        EXPECT_EQ(other.Front(), nullptr);
        // Links stay consistent backwards too.
        std::string backwards;
        // Walks from the tail and puts each text in front, so correct back links rebuild the
        // forward order.
        for (CBuffer* b = target.Back(); b != nullptr; b = b->GetPrev())
            backwards.insert(0, std::string(b->rd_ptr(), b->length()) + "|");
        EXPECT_EQ(backwards, c.expected);
    }
    EXPECT_EQ(factory.InUse(0), 0u);   // the queues released everything when they went away
}

// Checks that a refused buffer changes nothing in the queue, at either end, and that the holder
// can still give it back.
TEST(BufferQueue, LimitRefusesAndClearReleases)
{
    CBufferFactory factory;
    CBufferQueue queue;
    queue.SetLimit(5);
    ASSERT_TRUE(queue.Push(Filled(factory, "abcd")));
    // 4 + 1 would reach the limit of 5: refused, and the buffer stays with the caller.
    CBufferPtr refused(Filled(factory, "e"));
    EXPECT_FALSE(queue.Push(refused.get()));
    EXPECT_FALSE(queue.Push(refused.get(), true));
    EXPECT_EQ(queue.GetCount(), 1u);
    EXPECT_EQ(queue.GetBytes(), 4u);
    refused.reset();   // the holder gives it back to its factory
    // Only "abcd" is still out, held by the queue.
    EXPECT_EQ(factory.InUse(0), 1u);
    // An empty buffer adds nothing and fits.
    ASSERT_TRUE(queue.Push(factory.Create(10)));
    // A 10-byte buffer is served by class 0 as well, so it adds to the same count.
    EXPECT_EQ(factory.InUse(0), 2u);
    queue.Clear();
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(queue.GetBytes(), 0u);
    EXPECT_EQ(factory.InUse(0), 0u);
}

// Fills the map, clears it and fills it again with the same 100 keys. The second fill may add
// nothing to the thread's count, so the nodes must reuse memory kept from the first.
TEST(PoolAllocator, WarmMapAllocatesNothing)
{
    ZirPooledMap<unsigned, int> map;
    for (unsigned i = 0; i < 100; ++i)
        map[i] = static_cast<int>(i);
    map.clear();
    const std::size_t before = t_heapAllocations;
    for (unsigned i = 0; i < 100; ++i)
        map[i] = static_cast<int>(i);
    EXPECT_EQ(t_heapAllocations - before, 0u);
    EXPECT_EQ(map.size(), 100u);
    EXPECT_EQ(map[42], 42);
}

namespace
{
// Makes a burst, releases all but four buffers, and trims with chosen times. It checks that idle
// blocks go, that kept buffers retain their bytes, and that the pool can grow and be trimmed
// again.
TEST(BufferFactoryTrim, QuietFactoryGivesBackIdleBlocksAndKeepsBuffersInUse)
{
    CBufferFactory factory;
    const auto start = std::chrono::steady_clock::now();
    // A few buffers that live on (made before the burst, as the receive buffers of the sessions
    // that stay), a burst of compressed-packet buffers, then the burst given back.
    std::vector<CBuffer*> burst;
    // 16383 bytes fall into the 16384 class, so the burst counts as 2000 * 16384 = 32,768,000
    // bytes in use.
    for (int i = 0; i < 2000; ++i)
        burst.push_back(factory.Create(16383));
    std::vector<CBuffer*> kept;
    for (std::size_t i = 0; i < burst.size(); ++i)
    {
        // Keeps buffers 0, 25, 50 and 75. As they were among the first made, they should hold back
        // only a few blocks.
        if (i < 100 && i % 25 == 0)
        {
            kept.push_back(burst[i]);
            // Fills the area without moving the write position, so the later check finds the bytes
            // at the same wr_ptr.
            std::memset(burst[i]->wr_ptr(), static_cast<int>(i & 0x7F), 16383);
        }
        else
            burst[i]->Release();
    }
    // Not while the burst is recent; once quiet, the blocks without a kept buffer go.
    EXPECT_EQ(factory.TrimIfQuiet(start), 0u);
    // The peak was set a little after start, during the burst; the extra second makes up for that.
    const std::size_t released = factory.TrimIfQuiet(start + CBufferFactory::QuietPeriod + std::chrono::seconds(1));
    // 28 MiB is 29,360,128 bytes, so most of the burst's 32,768,000 must come back.
    EXPECT_GT(released, 28u * 1024 * 1024);
    EXPECT_LT(released, 2000u * 16384);  // the blocks holding a kept buffer stay
    EXPECT_EQ(factory.InUse(CBufferFactory::ClassOf(16383)), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(kept[i]->wr_ptr());
        // The kept buffer at index i was number i * 25 of the burst, which gives the byte it was
        // filled with. The first and last bytes are checked.
        EXPECT_EQ(data[0], (i * 25) & 0x7F);
        EXPECT_EQ(data[16382], (i * 25) & 0x7F);
    }
    // The pool grows again from what is left, and a second trim with nothing new does nothing.
    std::vector<CBuffer*> again;
    // 300 buffers of the same class add 4,915,200 bytes, enough to raise a new peak well over
    // MinTrimBytes.
    for (int i = 0; i < 300; ++i)
        again.push_back(factory.Create(16000));
    for (CBuffer* b : again)
        b->Release();
    for (CBuffer* b : kept)
        b->Release();
    EXPECT_EQ(factory.InUse(CBufferFactory::ClassOf(16383)), 0u);
    // Nothing is in use now and the new peak is over a MiB higher, so this trim goes ahead.
    EXPECT_GT(factory.TrimIfQuiet(start + std::chrono::minutes(1)), 0u);
    // The trim before set the peak to zero, so the gap is below MinTrimBytes however much time has
    // passed.
    EXPECT_EQ(factory.TrimIfQuiet(start + std::chrono::minutes(2)), 0u);
}
} // namespace
