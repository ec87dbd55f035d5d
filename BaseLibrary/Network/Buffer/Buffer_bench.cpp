/*
 * Times the two hot paths of the buffer code: a create and release pair on a warm factory, and a
 * queue filled with 16 buffers and drained again.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/BufferQueue.h"

// Create and release one buffer of the given size from a warm factory.
static void BM_BufferCreateRelease(benchmark::State& state)
{
    CBufferFactory factory;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // The pool takes its first block here, outside the timed loop.
    factory.Create(size)->Release();
    for (auto _ : state)
    {
        CBuffer* buffer = factory.Create(size);
        benchmark::DoNotOptimize(buffer);
        buffer->Release();
    }
}
// 65535 is the largest pooled size; 65536 is one above it and measures the heap path.
BENCHMARK(BM_BufferCreateRelease)->Arg(1024)->Arg(32768)->Arg(65535)->Arg(65536);

// A send queue's life: 16 buffers in, 16 out.
static void BM_BufferQueuePushPop(benchmark::State& state)
{
    CBufferFactory factory;
    CBuffer* buffers[16];
    for (CBuffer*& buffer : buffers)
    {
        buffer = factory.Create(1024);
        // Only the length matters to the queue, so the 100 bytes are never filled in.
        buffer->wr_ptr(100);
    }
    CBufferQueue queue;
    for (auto _ : state)
    {
        for (CBuffer* buffer : buffers)
            benchmark::DoNotOptimize(queue.Push(buffer));
        while (CBuffer* buffer = queue.Pop())
            benchmark::DoNotOptimize(buffer);
    }
    for (CBuffer* buffer : buffers)
        buffer->Release();
}
BENCHMARK(BM_BufferQueuePushPop);
