/*
 * Owns the agent's end of the channel as a non-blocking Unix sequenced-packet socket plus a list
 * of accepted connections. Open makes the socket; after that the owner repeats a cycle of
 * AddPollFds, poll and HandlePoll. HandlePoll accepts new peers and passes received blocks and
 * closures to IEvents. Connections are known to the owner by a growing id, because the system
 * reuses descriptor numbers. The connection list and the receive buffer are shared without a lock,
 * so calls must come from one thread, though handlers may call Close from inside HandlePoll.
 */
#include "BaseLibrary/Platform/AgentChannel/AgentChannelListener.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
std::string DefaultSocketPath()
{
    return ZirRuntime::GetRuntimeDir() + "/" + CAgentChannel::SocketName;
}
} // namespace

CAgentChannelListener::CAgentChannelListener(std::string socketPath)
    : m_socketPath(socketPath.empty() ? DefaultSocketPath() : std::move(socketPath)), m_block(MaxBlock)
{
}

CAgentChannelListener::~CAgentChannelListener()
{
    for (const Connection& c : m_connections)
        close(c.fd);
    m_connections.clear();
    // Only an object whose Open succeeded removes the socket file. One that was turned away
    // because another agent listens there must leave that agent's file in place.
    if (m_listenFd >= 0)
    {
        close(m_listenFd);
        unlink(m_socketPath.c_str());
    }
}

bool CAgentChannelListener::Open()
{
    // A second call on an open listener changes nothing. Without this the probe below would find
    // our own socket answering and report it as taken.
    if (m_listenFd >= 0)
        return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, so a path exactly as long as sun_path is
    // refused too. The copy below takes size() + 1 bytes and relies on this.
    if (m_socketPath.size() >= sizeof(address.sun_path))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket path too long (%zu characters, at most %zu): %s",
                m_socketPath.size(), sizeof(address.sun_path) - 1, m_socketPath.c_str());
        return false;
    }
    std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);

    // The runtime directory is created when missing and must be ours (or root's), so that nobody
    // else can plant or replace the socket there. A socket elsewhere needs an existing directory.
    const std::size_t slash = m_socketPath.rfind('/');
    // The lower bound of 1 keeps the slash for a socket in the root directory: "/a.sock" has its
    // slash at 0 and yields "/", not an empty string. A name without a slash yields ".".
    const std::string dir = slash == std::string::npos ? std::string(".") : m_socketPath.substr(0, std::max<std::size_t>(slash, 1));
    std::string runtimeDir = ZirRuntime::GetRuntimeDir();
    if (dir == runtimeDir && !ZirRuntime::PrepareRuntimeDir(runtimeDir))
        return false;

    struct stat existing = {};
    // lstat looks at the entry itself, so a symbolic link counts as something that is not a socket
    // and is left alone, even if it points to one.
    if (lstat(m_socketPath.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode))
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket path %s exists and is not a socket; not replaced",
                    m_socketPath.c_str());
            return false;
        }
        // Left by an agent that ended without cleaning up, unless something still answers there.
        const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool answered =
            probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0)
            close(probe);
        if (answered)
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket %s is in use by another process; not replaced",
                    m_socketPath.c_str());
            return false;
        }
        // bind fails on a path that already exists, so the old file has to go first.
        unlink(m_socketPath.c_str());
    }

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket creation failed. ErrorCode:%d", errno);
        return false;
    }
    // Only this user may connect at all; the peer check on accept covers root and races.
    const mode_t previous = umask(0177);
    // bind creates the socket file with the permissions the mask leaves: 0777 without 0177 is
    // 0600. The mask belongs to the whole process, so it is put back right after the call.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const int bindError = errno;
    umask(previous);
    if (!bound || listen(fd, 64) != 0)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket %s: %s failed. ErrorCode:%d", m_socketPath.c_str(),
                bound ? "listen" : "bind", bound ? errno : bindError);
        close(fd);
        return false;
    }
    // Set only once listen has succeeded, so IsOpen and the destructor never see a half-made
    // socket.
    m_listenFd = fd;
    return true;
}

// The list has to be built anew for each poll, since HandlePoll and Close change the set of
// connections. Entries are appended, so the owner can keep its own descriptors in the same vector.
void CAgentChannelListener::AddPollFds(std::vector<pollfd>& fds) const
{
    if (m_listenFd >= 0)
        fds.push_back({m_listenFd, POLLIN, 0});
    for (const Connection& c : m_connections)
        fds.push_back({c.fd, POLLIN, 0});
}

void CAgentChannelListener::HandlePoll(const std::vector<pollfd>& fds, IEvents& events)
{
    for (const pollfd& p : fds)
    {
        // Any event leads to a read, not just POLLIN: poll also reports hang-ups and errors
        // unasked, and recv then tells which it was.
        if (p.revents == 0)
            continue;
        if (p.fd == m_listenFd && m_listenFd >= 0)
        {
            AcceptAll();
            continue;
        }
        auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const Connection& c) { return c.fd == p.fd; });
        if (it == m_connections.end())
            continue;
        // Works on a copy because OnBlock may call Close, which erases from the vector and would
        // leave a reference into it dangling.
        Connection connection = *it;
        if (!ReceiveFrom(connection, events))
        {
            auto gone = std::find_if(m_connections.begin(), m_connections.end(),
                                     [&](const Connection& c) { return c.id == connection.id; });
            if (gone != m_connections.end())
            {
                close(gone->fd);
                m_connections.erase(gone);
            }
            // Reported after the entry is erased, so within OnClosed a Send to this id already
            // returns false and the connection count no longer includes it.
            events.OnClosed(connection.id, connection.pid);
        }
    }
}

// Takes every waiting peer in one go; the non-blocking listening socket ends the loop with EAGAIN.
// Refused peers are accepted first and then closed, which takes them out of the queue instead of
// leaving the descriptor readable.
void CAgentChannelListener::AcceptAll()
{
    for (;;)
    {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            // The call was interrupted or the peer gave up before it was accepted; others may
            // still be waiting.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket accept failed. ErrorCode:%d", errno);
            return;
        }
        struct ucred peer = {};
        socklen_t size = sizeof(peer);
        // The result of getsockopt must be tested first: on failure peer is still all zero, and
        // uid 0 would pass as root.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != geteuid() && peer.uid != 0))
        {
            ++m_refused;
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket: peer PID:%d (uid %u) refused: it runs as another user",
                    static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
            close(fd);
            continue;
        }
        if (m_connections.size() >= MaxConnections)
        {
            ++m_refused;
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket: peer PID:%d refused: %zu connections open already",
                    static_cast<int>(peer.pid), m_connections.size());
            close(fd);
            continue;
        }
        m_connections.push_back({m_nextId++, fd, peer.pid});
    }
}

bool CAgentChannelListener::ReceiveFrom(Connection& connection, IEvents& events)
{
    // A few blocks per round, so that one chatty process cannot starve the others.
    for (int i = 0; i < 16; ++i)
    {
        // MSG_TRUNC makes recv return the packet's real length even when it exceeds the buffer. A
        // packet of 70000 bytes gives 70000, more than the 65536 of m_block, and is dropped below
        // while the connection stays open.
        const ssize_t n = recv(connection.fd, m_block.data(), m_block.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0)
            return false;
        if (static_cast<std::size_t>(n) > m_block.size())
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket: block of %zd bytes from PID:%d dropped (larger than %zu)", n,
                    static_cast<int>(connection.pid), m_block.size());
            continue;
        }
        events.OnBlock(connection.id, connection.pid, m_block.data(), static_cast<std::size_t>(n));
        // The owner may have closed this connection from its handler.
        if (Find(connection.id) == nullptr)
            return true;
    }
    // With 20 blocks queued, 16 are handled now. The other 4 keep the descriptor readable, so the
    // next poll reports it again.
    return true;
}

// The pointer is good only until m_connections next changes.
CAgentChannelListener::Connection* CAgentChannelListener::Find(std::uint64_t id)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const Connection& c) { return c.id == id; });
    return it == m_connections.end() ? nullptr : &*it;
}

bool CAgentChannelListener::Send(std::uint64_t connection, const void* data, std::size_t length)
{
    Connection* c = Find(connection);
    if (c == nullptr || data == nullptr || length == 0 || length > MaxBlock)
        return false;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. A failed send leaves the connection listed; a closure is picked up by HandlePoll.
    const ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(length);
}

void CAgentChannelListener::Close(std::uint64_t connection)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const Connection& c) { return c.id == connection; });
    if (it != m_connections.end())
    {
        close(it->fd);
        m_connections.erase(it);
    }
}
