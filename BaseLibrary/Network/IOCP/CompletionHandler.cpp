#include "BaseLibrary/Network/IOCP/CompletionHandler.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "BaseLibrary/Network/Asio/Asio.h"
#include "BaseLibrary/Network/IOCP/Socket.h"

namespace
{
// Set by the stop packet on the worker that runs it.
thread_local bool t_stopPacket = false;

// One shard: an I/O context run by exactly one worker, kept alive by a work guard.
struct CShard
{
    // One thread runs the context: the hint lets it keep handlers that it posts to itself off
    // the shared queue.
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard{context.get_executor()};
    // A timer makes the context build its reactor (epoll and wake-up descriptors) now, at
    // start, and not lazily when its first socket arrives: that may be while the process is
    // out of descriptors, and a shard without a reactor could never serve a socket.
    boost::asio::steady_timer reactorAnchor{context};
};
} // namespace

struct CCompletionHandler::Impl
{
    std::vector<std::unique_ptr<CShard>> shards;
};

CCompletionHandler::CCompletionHandler() = default;

CCompletionHandler::~CCompletionHandler() = default;

bool CCompletionHandler::Initialize(unsigned shards, std::uint32_t waitTimeMs)
{
    if (m_impl)
        return false;
    auto impl = std::make_unique<Impl>();
    const unsigned count = std::max(shards, 1u);
    impl->shards.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        impl->shards.push_back(std::make_unique<CShard>());
    m_impl = std::move(impl);
    m_waitTimeMs = waitTimeMs;
    return true;
}

bool CCompletionHandler::IsInitialized() const
{
    return m_impl != nullptr;
}

unsigned CCompletionHandler::GetShardCount() const
{
    return m_impl ? static_cast<unsigned>(m_impl->shards.size()) : 0;
}

bool CCompletionHandler::Owns(const boost::asio::io_context& context) const
{
    if (!m_impl)
        return false;
    return std::any_of(m_impl->shards.begin(), m_impl->shards.end(),
                       [&](const std::unique_ptr<CShard>& shard) { return &shard->context == &context; });
}

bool CCompletionHandler::AttachToHandler(const CSocket& socket, std::uintptr_t key) const
{
    if (!m_impl || key == 0)
        return false;
    CSocket& mutableSocket = const_cast<CSocket&>(socket);
    return Owns(static_cast<boost::asio::io_context&>(mutableSocket.Get().get_executor().context()));
}

bool CCompletionHandler::RunOne(unsigned shard, bool& stopPacket)
{
    stopPacket = false;
    boost::asio::io_context& context = GetContext(shard);
    std::size_t ran = 0;
    if (m_waitTimeMs == Infinite)
        ran = context.run_one();
    else
        ran = context.run_one_for(std::chrono::milliseconds(m_waitTimeMs));
    if (t_stopPacket)
    {
        t_stopPacket = false;
        stopPacket = true;
    }
    return ran != 0;
}

bool CCompletionHandler::IsStopped(unsigned shard) const
{
    return m_impl->shards[shard % m_impl->shards.size()]->context.stopped();
}

void CCompletionHandler::PostStop(unsigned shard)
{
    boost::asio::post(GetContext(shard), [] { t_stopPacket = true; });
}

std::size_t CCompletionHandler::Drain()
{
    if (!m_impl)
        return 0;
    for (const std::unique_ptr<CShard>& shard : m_impl->shards)
        shard->context.restart();
    std::size_t total = 0;
    // A closed socket's operations become ready at once; what they run may start more (which
    // fail at once on closed sockets), possibly on another shard, so poll every shard until a
    // few rounds in a row find nothing.
    for (int idle = 0, round = 0; idle < 3 && round < 10000; ++round)
    {
        std::size_t ran = 0;
        for (const std::unique_ptr<CShard>& shard : m_impl->shards)
            ran += shard->context.poll();
        total += ran;
        idle = ran == 0 ? idle + 1 : 0;
    }
    return total;
}

boost::asio::io_context& CCompletionHandler::GetContext()
{
    const unsigned next = m_nextShard.fetch_add(1, std::memory_order_relaxed);
    return GetContext(next);
}

boost::asio::io_context& CCompletionHandler::GetContext(unsigned shard)
{
    return m_impl->shards[shard % m_impl->shards.size()]->context;
}
