#pragma once
// A server process's channel to the local agent: a Unix-domain sequenced-packet socket that the
// agent listens on ($ZIR_RUNTIME_DIR/Bailiff.sock). One datagram is one copy-data block: the
// server sends its process reports up, the agent sends console commands down on the same
// connection. The channel connects when it sends, and again after a failure; no agent is not an
// error (the block is dropped). A peer that runs as neither this user nor root is refused.
// Owned by the server framework. Send from one thread at a time (the main thread); the receiver
// runs on the channel's own thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CAgentChannel
{
public:
    static constexpr std::size_t MaxBlock = 65536;
    static constexpr const char* SocketName = "Bailiff.sock";

    // Called on the channel's thread with each block the agent sends.
    using Receiver = std::function<void(const char* data, std::size_t length)>;

    // socketPath: the agent's socket; empty means $ZIR_RUNTIME_DIR/Bailiff.sock. Nothing connects
    // before the first Send.
    explicit CAgentChannel(Receiver receiver, std::string socketPath = {});
    // Closes the connection and ends the channel's thread.
    ~CAgentChannel();
    CAgentChannel(const CAgentChannel&) = delete;
    CAgentChannel& operator=(const CAgentChannel&) = delete;

    // Sends one block (at most MaxBlock bytes) without waiting: connects first when not connected,
    // and once more when the connection turns out broken. False when there is no agent, the peer
    // was refused, or the agent is not reading (the block is dropped). Main thread.
    [[nodiscard]] bool Send(const void* data, std::size_t length);

    bool IsConnected() const;
    const std::string& GetSocketPath() const { return m_socketPath; }

    // True when the peer of a connected Unix socket runs as this process's user or as root.
    static bool IsTrustedPeer(int fd, unsigned* peerUid = nullptr);

private:
    bool ConnectLocked();
    void CloseLocked();
    void Wake();
    void ReceiveLoop();

    const Receiver m_receiver;          // constant after construction
    const std::string m_socketPath;     // constant after construction
    int m_wakeFd = -1;                  // eventfd; constant after construction

    mutable std::mutex m_lock;
    int m_fd = -1;                      // guarded by m_lock
    std::uint64_t m_generation = 0;     // guarded by m_lock; changes with every connect and close
    bool m_stopping = false;            // guarded by m_lock
    std::thread m_thread;               // started with the first connection
};
