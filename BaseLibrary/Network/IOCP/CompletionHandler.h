#pragma once
// The engine's completion port: an I/O context that the worker threads run and on which every
// socket of the engine is created ("attached"). Owned by CIOCPNet; the handler must outlive
// every socket, listener and session created on it. Any thread may call, except where noted.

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

    // Creates the port; false when it exists already. The concurrency value is kept for the
    // record (the workers themselves decide how many run); the wait time is how long a worker
    // waits for one completion (Infinite: without limit).
    [[nodiscard]] bool Initialize(unsigned concurrency, std::uint32_t waitTimeMs);
    bool IsInitialized() const;

    // Checks that the socket lives on this port and that the key is usable (0 is reserved for
    // the stop packet). Sockets are created on the port already, so nothing else is to do.
    [[nodiscard]] bool AttachToHandler(const CSocket& socket, std::uintptr_t key) const;

    // Waits for one completion and runs it. Returns false when the wait ended without one
    // (time-out or a stopped port), true otherwise; `stopPacket` tells whether it was the
    // stop packet. Worker threads only.
    bool RunOne(bool& stopPacket);

    // Posts one stop packet: exactly one worker consumes it and ends.
    void PostStop();

    // Runs, on the calling thread, every completion that is ready or becomes ready while it
    // runs; used after the workers have ended so that closed sockets finish their operations.
    // Returns how many it ran.
    std::size_t Drain();

    // The I/O context (engine sources only). Valid after Initialize.
    boost::asio::io_context& GetContext();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;   // null until Initialize
    unsigned m_concurrency = 0;
    std::uint32_t m_waitTimeMs = Infinite;
};
