#include "BaseLibrary/Network/IOCP/CompletionHandler.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

    // The readable set of the shard's sessions: a level-triggered epoll set whose own
    // descriptor the context watches; a batch takes every socket that has bytes.
    int readableSet = ::epoll_create1(EPOLL_CLOEXEC);
    boost::asio::posix::stream_descriptor readableWatch{context};

    CShard()
    {
        if (readableSet >= 0)
        {
            boost::system::error_code ec;
            readableWatch.assign(readableSet, ec);
            if (ec)
            {
                ::close(readableSet);
                readableSet = -1;
            }
            else
                WatchSet();
        }
    }
    ~CShard()
    {
        boost::system::error_code ec;
        readableWatch.close(ec);   // closes the set
    }
    CShard(const CShard&) = delete;
    CShard& operator=(const CShard&) = delete;

    void WatchSet()
    {
        readableWatch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [this](const boost::system::error_code& error) {
                                     if (error)
                                         return;   // the shard goes
                                     TakeReadable();
                                     WatchSet();
                                 });
    }

    void TakeReadable()
    {
        epoll_event events[256];
        for (int count = 256; count == 256;)
        {
            count = ::epoll_wait(readableSet, events, 256, 0);
            for (int i = 0; i < count; ++i)
                static_cast<CReadableTarget*>(events[i].data.ptr)->OnReadable();
        }
    }

    // Ticking shards only. The worker sleeps between batches on `wake`; the process thread
    // asks for a batch now by raising `asked` and waits on `done` until `served` reaches it.
    std::mutex lock;   // guards the three fields below
    bool idle = true;          // waiting for a completion (not between batches): runs at once
    std::uint64_t asked = 0;   // batches asked for before a pass
    std::uint64_t served = 0;  // the last asked batch taken
    std::condition_variable wake;
    std::condition_variable done;
};
} // namespace

struct CCompletionHandler::Impl
{
    std::vector<std::unique_ptr<CShard>> shards;
};

CCompletionHandler::CCompletionHandler() = default;

CCompletionHandler::~CCompletionHandler() = default;

bool CCompletionHandler::Initialize(unsigned shards, std::uint32_t waitTimeMs, unsigned tickMs)
{
    if (m_impl)
        return false;
    auto impl = std::make_unique<Impl>();
    const unsigned sessionShards = std::max(shards, 1u);
    // With a tick the listeners get a shard of their own, the last one.
    const unsigned count = sessionShards + (tickMs != 0 ? 1 : 0);
    impl->shards.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        impl->shards.push_back(std::make_unique<CShard>());
    m_impl = std::move(impl);
    m_waitTimeMs = waitTimeMs;
    m_tickMs = tickMs;
    m_ticking = tickMs != 0;
    m_sessionShards = sessionShards;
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

bool CCompletionHandler::WatchReadable(CSocket& socket, CReadableTarget& target)
{
    auto& context = static_cast<boost::asio::io_context&>(socket.Get().get_executor().context());
    for (const std::unique_ptr<CShard>& shard : m_impl->shards)
    {
        if (&shard->context != &context)
            continue;
        if (shard->readableSet < 0)
        {
            errno = EMFILE;
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.ptr = &target;
        return ::epoll_ctl(shard->readableSet, EPOLL_CTL_ADD, socket.Get().native_handle(), &event) == 0;
    }
    errno = EINVAL;
    return false;
}

void CCompletionHandler::UnwatchReadable(CSocket& socket)
{
    auto& context = static_cast<boost::asio::io_context&>(socket.Get().get_executor().context());
    for (const std::unique_ptr<CShard>& shard : m_impl->shards)
        if (&shard->context == &context && shard->readableSet >= 0)
        {
            epoll_event event{};
            (void)::epoll_ctl(shard->readableSet, EPOLL_CTL_DEL, socket.Get().native_handle(), &event);
            return;
        }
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

bool CCompletionHandler::RunBatch(unsigned shard, bool& stopPacket)
{
    if (!m_ticking.load(std::memory_order_relaxed) || shard >= m_sessionShards)
        return RunOne(shard, stopPacket);
    CShard& s = *m_impl->shards[shard];
    bool idle;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        idle = s.idle;
    }
    if (idle)
    {
        // Nothing came for a whole tick: wait for the next completion and run it at once.
        // The batches start again with the tick after it.
        const bool ran = RunOne(shard, stopPacket);
        if (ran && !stopPacket)
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.idle = false;
        }
        return ran;
    }
    std::uint64_t asked;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        s.wake.wait_for(guard, std::chrono::milliseconds(m_tickMs),
                        [&] { return s.asked != s.served || !m_ticking.load(std::memory_order_relaxed); });
        asked = s.asked;
    }
    stopPacket = false;
    const std::size_t ran = s.context.poll();
    if (t_stopPacket)
    {
        t_stopPacket = false;
        stopPacket = true;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.served = asked;
        // A tick without a completion: the shard sleeps until the next one.
        if (ran == 0)
            s.idle = true;
    }
    s.done.notify_all();
    // Polling a stopped context runs nothing and would spin: the caller ends then.
    return ran != 0 || !s.context.stopped();
}

void CCompletionHandler::StopTicking()
{
    if (!m_impl)
        return;
    m_ticking = false;
    for (unsigned i = 0; i < m_sessionShards; ++i)
    {
        CShard& s = *m_impl->shards[i];
        std::lock_guard<std::mutex> guard(s.lock);   // a worker between its check and its sleep
        s.wake.notify_all();
    }
}

void CCompletionHandler::PollBeforePass()
{
    if (!m_impl || !m_ticking.load(std::memory_order_relaxed))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_tickMs);
    for (unsigned i = 0; i < m_sessionShards; ++i)
    {
        CShard& s = *m_impl->shards[i];
        std::unique_lock<std::mutex> guard(s.lock);
        if (s.idle)
            continue;
        const std::uint64_t target = ++s.asked;
        s.wake.notify_one();
        // Bounded: a worker busy in a long completion is not waited for beyond one tick.
        (void)s.done.wait_until(guard, deadline, [&] { return s.idle || s.served >= target; });
    }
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
    return GetContext(next % m_sessionShards);
}

boost::asio::io_context& CCompletionHandler::GetListenContext()
{
    if (m_tickMs != 0)
        return GetContext(m_sessionShards);
    return GetContext();
}

boost::asio::io_context& CCompletionHandler::GetContext(unsigned shard)
{
    return m_impl->shards[shard % m_impl->shards.size()]->context;
}
