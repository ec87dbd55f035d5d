#pragma once
// The agent's side of the local agent channel: listens on the Unix sequenced-packet socket
// ($ZIR_RUNTIME_DIR/Bailiff.sock) that the server processes connect to, accepts peers that run as
// this user or as root (others are refused and logged), receives their blocks and sends blocks
// down to one of them. No thread of its own: the owner polls the descriptors it lists and hands
// the results back (one thread, the owner's event loop).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

class CAgentChannelListener
{
public:
    static constexpr std::size_t MaxBlock = 65536;
    static constexpr std::size_t MaxConnections = 1024;

    // What the owner learns from HandlePoll. Connection ids are never reused within an object.
    class IEvents
    {
    public:
        virtual ~IEvents() = default;
        // One block from a connected server process; peerPid is the process at the other end as
        // the system reports it (SO_PEERCRED), not what the block claims.
        virtual void OnBlock(std::uint64_t connection, pid_t peerPid, const char* data, std::size_t length) = 0;
        virtual void OnClosed(std::uint64_t connection, pid_t peerPid) = 0;
    };

    // socketPath: empty means $ZIR_RUNTIME_DIR/Bailiff.sock.
    explicit CAgentChannelListener(std::string socketPath = {});
    // Closes every connection and the listening socket and removes the socket file.
    ~CAgentChannelListener();
    CAgentChannelListener(const CAgentChannelListener&) = delete;
    CAgentChannelListener& operator=(const CAgentChannelListener&) = delete;

    // Creates the runtime directory when needed and listens. A socket file left by an earlier
    // agent is replaced; one on which a process still listens is not. False, with one log line,
    // when the path is too long, is taken, or the socket cannot be made.
    [[nodiscard]] bool Open();
    bool IsOpen() const { return m_listenFd >= 0; }
    const std::string& GetSocketPath() const { return m_socketPath; }

    // Appends the descriptors to watch (POLLIN) to fds.
    void AddPollFds(std::vector<pollfd>& fds) const;
    // Handles the descriptors of fds that have events (those this object listed; others are
    // skipped): accepts, receives, closes.
    void HandlePoll(const std::vector<pollfd>& fds, IEvents& events);

    // Sends one block to a connection without waiting. False when the connection is gone or
    // its peer is not reading (the block is dropped).
    [[nodiscard]] bool Send(std::uint64_t connection, const void* data, std::size_t length);
    // Closes one connection (no OnClosed for it).
    void Close(std::uint64_t connection);

    std::size_t GetConnectionCount() const { return m_connections.size(); }
    std::size_t GetRefusedCount() const { return m_refused; }

private:
    struct Connection
    {
        std::uint64_t id;
        int fd;
        pid_t pid;
    };

    void AcceptAll();
    // False when the connection was closed.
    bool ReceiveFrom(Connection& connection, IEvents& events);
    Connection* Find(std::uint64_t id);

    const std::string m_socketPath;
    int m_listenFd = -1;
    std::vector<Connection> m_connections;
    std::uint64_t m_nextId = 1;
    std::size_t m_refused = 0;
    std::vector<char> m_block;
};
