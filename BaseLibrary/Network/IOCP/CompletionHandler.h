#pragma once
// The engine's completion port: a set of I/O contexts ("shards"), one per worker thread, on
// which every socket of the engine is created ("attached"). A socket lives on one shard for its
// whole life, spread round-robin, so its completions run on one worker and a completion costs no
// hand-off between threads; the workers never contend for one queue. Owned by CIOCPNet; the
// handler must outlive every socket, listener and session created on it. Any thread may call,
// except where noted.
//
// With a tick, the session shards are not served per completion: a worker that finds work
// takes every completion that is ready, then sleeps one tick and takes what arrived meanwhile,
// so a busy shard costs one wake-up per tick instead of one per packet. A shard with nothing to
// do for a whole tick goes back to waiting for its next completion (an idle engine sleeps), and
// the first packet after a quiet spell runs at once. Listening sockets then live on a shard of
// their own that is served per completion, so accepts keep their pace. Before each pass the
// process thread has every ticking shard take what is ready (PollBeforePass), so a packet that
// arrived before the pass is handled by it, as without a tick.

#include <atomic>
#include <cstdint>
#include <memory>

namespace boost::asio
{
class io_context;
}
class CSocket;

// A connected socket whose bytes its owner takes itself: each shard keeps one set of readable
// sockets (level-triggered), looked at in one go when any of them has bytes, so a packet costs
// one receive call and the sockets are not watched again per packet.
class CReadableTarget
{
public:
    // The socket has bytes (or was closed by its peer). The shard's worker, once per batch
    // while bytes wait.
    virtual void OnReadable() = 0;

protected:
    ~CReadableTarget() = default;
};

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

    // Creates the port with `shards` I/O contexts for sessions (at least one; the engine makes
    // one per worker) and, with a tick, one more for the listening sockets; false when it exists
    // already. The wait time is how long a worker waits for one completion (Infinite: without
    // limit); `tickMs` 0 serves every completion at once, otherwise in batches every tickMs.
    [[nodiscard]] bool Initialize(unsigned shards, std::uint32_t waitTimeMs, unsigned tickMs = 0);
    bool IsInitialized() const;
    // Every shard, the listeners' one included (one worker each).
    unsigned GetShardCount() const;
    unsigned GetTickMs() const { return m_tickMs; }

    // Checks that the socket lives on this port and that the key is usable (0 is reserved for
    // the stop packet). Sockets are created on the port already, so nothing else is to do.
    [[nodiscard]] bool AttachToHandler(const CSocket& socket, std::uintptr_t key) const;
    // True when `context` is one of this port's shards.
    bool Owns(const boost::asio::io_context& context) const;

    // Adds the socket to the readable set of its shard: `target` hears of its bytes until
    // Unwatch (or the socket's close). False when the system refuses (errno tells why).
    [[nodiscard]] bool WatchReadable(CSocket& socket, CReadableTarget& target);
    // Takes it out again; after this no batch that starts later calls its target.
    void UnwatchReadable(CSocket& socket);

    // Waits for one completion of `shard` and runs it. Returns false when the wait ended without
    // one (time-out or a stopped port), true otherwise; `stopPacket` tells whether it was the
    // stop packet. The one worker thread of that shard only.
    bool RunOne(unsigned shard, bool& stopPacket);
    // The worker loop's step: RunOne on a shard served per completion; on a ticking shard one
    // batch (after the tick's sleep, or the wait for the first completion when it was idle).
    // Returns false when nothing ran and the wait ended (time-out or a stopped port).
    bool RunBatch(unsigned shard, bool& stopPacket);
    // Process thread, before a pass: every ticking shard that is between batches takes what is
    // ready now; returns once each has (at most one tick later; idle shards run at once anyway).
    void PollBeforePass();
    // From now on every shard is served per completion; a worker sleeping out its tick wakes at
    // once. For the shutdown, whose closes and stop packets must not wait for a tick.
    void StopTicking();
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
    // The shard a new listening socket goes to: the listeners' own shard with a tick.
    boost::asio::io_context& GetListenContext();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;   // null until Initialize
    std::uint32_t m_waitTimeMs = Infinite;
    unsigned m_tickMs = 0;
    std::atomic<bool> m_ticking{false};
    unsigned m_sessionShards = 0;   // shards [0, m_sessionShards) take sessions
    std::atomic<unsigned> m_nextShard{0};
};
