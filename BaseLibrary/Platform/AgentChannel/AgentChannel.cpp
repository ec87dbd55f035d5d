/*
 * Exchanges message blocks with a local agent over a Unix sequenced-packet socket. Send connects
 * on demand and, with the first connection, starts the thread that passes incoming blocks to the
 * receiver. Both sides share m_fd under m_lock, and m_generation changes with each connect and
 * close so the thread can tell that the socket it polled is no longer current. An eventfd
 * interrupts the thread's endless poll when the connection changes or the object is destroyed.
 */
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

CAgentChannel::CAgentChannel(Receiver receiver, std::string socketPath)
    : m_receiver(std::move(receiver)),
      m_socketPath(socketPath.empty() ? ZirRuntime::GetRuntimeDir() + "/" + SocketName : std::move(socketPath))
{
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CAgentChannel::~CAgentChannel()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        CloseLocked();
    }
    // The thread may sit in a poll without timeout, so it must be woken before the join; the
    // eventfd is closed only after the thread has stopped using it.
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

bool CAgentChannel::IsTrustedPeer(int fd, unsigned* peerUid)
{
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    if (peerUid != nullptr)
        *peerUid = credentials.uid;
    return credentials.uid == geteuid() || credentials.uid == 0;
}

bool CAgentChannel::IsConnected() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fd >= 0;
}

bool CAgentChannel::ConnectLocked()
{
    if (m_stopping || m_wakeFd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (m_socketPath.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);

    // Non-blocking, so that an agent that stopped accepting cannot hold up the main thread.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        // No agent listening (the usual case on a machine without one, not worth a log line),
        // or one whose backlog is full.
        close(fd);
        return false;
    }
    unsigned peerUid = 0;
    if (!IsTrustedPeer(fd, &peerUid))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Agent socket %s refused: its peer runs as uid %u", m_socketPath.c_str(), peerUid);
        close(fd);
        return false;
    }
    m_fd = fd;
    ++m_generation;
    // The thread is started once and outlives single connections. It begins by taking m_lock, so
    // it waits until the caller of this method lets go.
    if (!m_thread.joinable())
    {
        try
        {
            m_thread = std::thread(&CAgentChannel::ReceiveLoop, this);
        }
        catch (const std::system_error&)
        {
            CloseLocked();
            return false;
        }
    }
    return true;
}

// The caller holds m_lock. Closing an already closed channel does nothing and leaves the
// generation alone.
void CAgentChannel::CloseLocked()
{
    if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
        ++m_generation;
    }
}

void CAgentChannel::Wake()
{
    if (m_wakeFd >= 0)
    {
        const std::uint64_t one = 1;
        // Several wakes before the next read add up in the counter, and that one read clears them
        // all.
        ssize_t written = write(m_wakeFd, &one, sizeof(one));
        (void)written;
    }
}

bool CAgentChannel::Send(const void* data, std::size_t length)
{
    if (data == nullptr || length == 0 || length > MaxBlock)
        return false;
    bool sent = false;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The second attempt covers a restarted agent: the first send fails on the old socket and
        // closes it, then the next round connects and sends the same block.
        for (int attempt = 0; attempt < 2 && !sent; ++attempt)
        {
            if (m_fd < 0)
            {
                if (!ConnectLocked())
                    break;
                changed = true;
            }
            // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could
            // end the process.
            ssize_t n = send(m_fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(length))
                sent = true;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;   // the agent is not reading: drop this block, keep the connection
            else
            {
                CloseLocked();   // broken: connect once more
                changed = true;
            }
        }
    }
    // The thread may still be polling the old descriptor, or none, and has to pick up the current
    // one.
    if (changed)
        Wake();
    return sent;
}

void CAgentChannel::ReceiveLoop()
{
    std::vector<char> block(MaxBlock);
    for (;;)
    {
        int fd = -1;
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
            fd = m_fd;
            generation = m_generation;
        }
        pollfd watched[2] = {{m_wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a connection only the eventfd is watched, so the thread sleeps until Send
        // connects or the object goes.
        const int count = poll(watched, fd >= 0 ? 2 : 1, -1);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent channel poll failed. ErrorCode:%d", errno);
            return;
        }
        if (watched[0].revents != 0)
        {
            std::uint64_t value = 0;
            ssize_t drained = read(m_wakeFd, &value, sizeof(value));
            (void)drained;
            // Starts over to read the current descriptor; data waiting on the socket is not lost,
            // as the next poll reports it again.
            continue;
        }
        if (fd < 0 || watched[1].revents == 0)
            continue;

        ssize_t n = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The descriptor was polled without the lock, so Send may have replaced it since; its
            // number may even have been reused.
            if (generation != m_generation || m_fd < 0)
                continue;   // the connection changed while we waited
            // MSG_TRUNC returns the full length of a packet even when the buffer took only part of
            // it, which lets the check below detect oversized blocks.
            n = recv(m_fd, block.data(), block.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0)
            {
                CloseLocked();   // the agent went away; the next Send connects again
                continue;
            }
        }
        if (static_cast<std::size_t>(n) > block.size())
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "Agent block of %zd bytes dropped (larger than %zu)", n, block.size());
            continue;
        }
        // Called without the lock, so the receiver may call Send. The buffer is reused for the
        // next block.
        if (m_receiver)
            m_receiver(block.data(), static_cast<std::size_t>(n));
    }
}
