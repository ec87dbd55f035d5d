// Throughput of the packet layer: the body cipher against memcpy, the compress wrap against
// raw LZO on an account list, one unwrap of a small packet, and the pooled buffer it needs.

#include <benchmark/benchmark.h>

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
// The user-list packet as the server sends it: header, record count, then 227 operator
// records of 72 bytes (number, ID, cleared password, name, level, address), mostly zeros.
std::string AccountListPacket()
{
    constexpr int Records = 227;
    std::string packet(12, '\0');
    packet += static_cast<char>(Records);
    for (int i = 0; i < Records; ++i)
    {
        char record[72] = {};
        const std::uint32_t number = 1000 + i;
        std::memcpy(record, &number, 4);
        std::snprintf(record + 4, 20, "operator%03d", i);
        std::snprintf(record + 57, 10, "Kim%04d", i * 7);
        record[67] = static_cast<char>(i % 3);
        const std::uint32_t address = 0x0100000A + (static_cast<std::uint32_t>(i % 40) << 24);
        std::memcpy(record + 68, &address, 4);
        packet.append(record, sizeof(record));
    }
    return packet;
}

// The copy's source and destination sit half a page apart modulo the page size (2048 bytes past
// a page multiple). Two vectors allocated one after the other end up a small offset past a page
// multiple apart (16400 bytes for 16 KiB), where the C library's fast string-copy path stalls on
// 4 KiB aliasing and reports a fraction of the machine's copy speed, which would make the cipher
// look far slower than a copy than it is.
void BM_Memcpy(benchmark::State& state)
{
    constexpr std::size_t Page = 4096;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t span = (n + Page - 1) / Page * Page;
    std::unique_ptr<char[]> arena(new char[2 * span + 2 * Page]);
    char* const aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(arena.get()) + Page - 1) / Page * Page);
    char* const src = aligned;
    char* const dst = aligned + span + Page / 2;
    std::memset(src, 'a', n);
    for (auto _ : state)
    {
        std::memcpy(dst, src, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(16384);

void BM_BodyCipher(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<char> body(n, 'b');
    for (auto _ : state)
    {
        if (!CPacketCipher::EncodeBody(body.data(), n, 0x10704))
        {
            state.SkipWithError("invalid key");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BodyCipher)->Arg(16384);

void BM_WrapCompress(benchmark::State& state)
{
    const std::string source = AccountListPacket();
    std::vector<char> dst(PacketLimits::CompressBound(source.size()));
    std::size_t size = 0;
    for (auto _ : state)
    {
        size = dst.size();
        if (!PacketWrap::WrapCompress(dst.data(), size, source.data(), source.size(), 0x12, 0, 0))
        {
            state.SkipWithError("wrap failed");
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["wrapped"] = static_cast<double>(size);
}
BENCHMARK(BM_WrapCompress)->Arg(16357);

void BM_LzoRaw(benchmark::State& state)
{
    const std::string source = AccountListPacket();
    const std::size_t body = source.size() - 12;
    if (lzo_init() != LZO_E_OK)
    {
        state.SkipWithError("lzo_init");
        return;
    }
    std::vector<lzo_align_t> work((LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t));
    std::vector<unsigned char> dst(body + body / 16 + 64 + 3);
    lzo_uint produced = 0;
    for (auto _ : state)
    {
        lzo1x_1_compress(reinterpret_cast<const unsigned char*>(source.data()) + 12, body, dst.data(), &produced,
                         work.data());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["wrapped"] = static_cast<double>(produced + 12);
}
BENCHMARK(BM_LzoRaw)->Arg(16357);

// Hands every packet into one reused area, so that only the unwrap itself is measured.
class ReusedAreaSink : public PacketWrap::IUnwrapSink
{
public:
    char* AllocatePacket(std::size_t size, bool) override { return size <= sizeof(m_area) ? m_area : nullptr; }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        benchmark::DoNotOptimize(packet);
        m_delivered += length;
    }
    void FreePacket(char*) override {}

private:
    alignas(16) char m_area[PacketLimits::MaxPacketLength];
    std::size_t m_delivered = 0;
};

void BM_Unwrap(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<char> wire(n, 'u');
    if (!PacketWrap::WrapCrypt(wire.data(), n, 0x20, 0, 0))
    {
        state.SkipWithError("wrap failed");
        return;
    }
    auto sink = std::make_unique<ReusedAreaSink>();
    for (auto _ : state)
    {
        std::size_t consumed = 0;
        if (PacketWrap::UnwrapStream(wire.data(), n, consumed, *sink) != PacketWrap::UnwrapError::None ||
            consumed != n)
        {
            state.SkipWithError("unwrap failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Unwrap)->Arg(124);

void BM_BufferCreateRelease(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    CBufferFactory factory;
    for (auto _ : state)
    {
        CBuffer* buffer = factory.Create(n);
        benchmark::DoNotOptimize(buffer);
        factory.Release(buffer);
    }
}
BENCHMARK(BM_BufferCreateRelease)->Arg(124);
} // namespace
