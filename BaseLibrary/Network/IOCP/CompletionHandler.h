#pragma once
// The engine's completion port: a set of I/O contexts ("shards"), one per worker thread, on
// which every socket of the engine is created ("attached"). A socket lives on one shard for its
// whole life, spread round-robin, so its completions run on one worker and a completion costs no
// hand-off between threads; the workers never contend for one queue. Owned by CIOCPNet; the
// handler must outlive every socket, listener and session created on it. Any thread may call,
// except where noted.

#include <atomic>
#include <cstdint>
#include <memory>

namespace boost::asio
{
class io_context;
}
class CSocket;

class CCompletionHandler
{
public:
    static constexpr std::uint32_t Infinite = 0xFFFFFFFFu;

    CCompletionHandler();
    // Every worker must have ended: destroying the port drops the completions still queued
    // without running them.
    ~CCompletionHandler();
    CCompletionHandler(const CCompletionHandler&) = delete;
    CCompletionHandler& operator=(const CCompletionHandler&) = delete;

    // Creates the port with `shards` I/O contexts (at least one; the engine makes one per
    // worker); false when it exists already. The wait time is how long a worker waits for one
    // completion (Infinite: without limit).
    [[nodiscard]] bool Initialize(unsigned shards, std::uint32_t waitTimeMs);
    bool IsInitialized() const;
    unsigned GetShardCount() const;

    // Checks that the socket lives on this port and that the key is usable (0 is reserved for
    // the stop packet). Sockets are created on the port already, so nothing else is to do.
    [[nodiscard]] bool AttachToHandler(const CSocket& socket, std::uintptr_t key) const;
    // True when `context` is one of this port's shards.
    bool Owns(const boost::asio::io_context& context) const;

    // Waits for one completion of `shard` and runs it. Returns false when the wait ended without
    // one (time-out or a stopped port), true otherwise; `stopPacket` tells whether it was the
    // stop packet. The one worker thread of that shard only.
    bool RunOne(unsigned shard, bool& stopPacket);
    // True when the shard's context has stopped for good (nothing can run on it any more).
    bool IsStopped(unsigned shard) const;

    // Posts one stop packet to `shard`: its worker consumes it and ends.
    void PostStop(unsigned shard);

    // Runs, on the calling thread, every completion of every shard that is ready or becomes
    // ready while it runs; used after the workers have ended so that closed sockets finish their
    // operations. Returns how many it ran.
    std::size_t Drain();

    // The shard a new socket goes to, round-robin (engine sources only). Valid after Initialize.
    boost::asio::io_context& GetContext();
    boost::asio::io_context& GetContext(unsigned shard);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;   // null until Initialize
    std::uint32_t m_waitTimeMs = Infinite;
    std::atomic<unsigned> m_nextShard{0};
};
