/*
 * Runs a Unix sequenced-packet listener whose background thread accepts peers and stores each
 * block they send. The constructor does the socket setup and starts the thread only once listening
 * works; the destructor stops and joins it before closing the descriptors it polls. The connection
 * and block lists are shared with the calling thread under one mutex, and a condition variable
 * signals changes to the waiting methods.
 */
#include "TestSupport/FakeAgent.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ZirTest
{
FakeAgent::FakeAgent(std::string socketPath)
    : m_path(std::move(socketPath))
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating null. A longer one leaves the object without socket
    // or thread, so IsListening() is false.
    if (m_path.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    unlink(m_path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0)
    {
        close(fd);
        return;
    }
    // Set before the thread starts, because Loop reads both descriptors without the lock.
    m_listenFd = fd;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread(&FakeAgent::Loop, this);
}

FakeAgent::~FakeAgent()
{
    // The flag goes up before the wake-up write, so Loop finds it set when poll returns.
    m_stop = true;
    if (m_wakeFd >= 0)
    {
        const std::uint64_t one = 1;
        ssize_t n = write(m_wakeFd, &one, sizeof(one));
        (void)n;
    }
    if (m_thread.joinable())
        m_thread.join();
    DropConnections();
    if (m_listenFd >= 0)
    {
        close(m_listenFd);
        unlink(m_path.c_str());
    }
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void FakeAgent::Loop()
{
    // A sequenced-packet recv discards what does not fit. The extra byte makes a block over 65536
    // bytes show up as 65537 instead of passing for exactly 65536.
    std::vector<char> block(65536 + 1);
    while (!m_stop)
    {
        // Slots 0 and 1 are fixed and connections start at 2. The list is rebuilt each round so
        // that poll can wait without holding the lock.
        std::vector<pollfd> watched{{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int fd : m_connections)
                watched.push_back({fd, POLLIN, 0});
        }
        // A short bound so that DropConnections from the test thread is noticed quickly.
        if (poll(watched.data(), watched.size(), 50) <= 0)
            continue;
        if (watched[1].revents & POLLIN)
        {
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
            {
                struct ucred peer = {};
                socklen_t size = sizeof(peer);
                const bool trusted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                                     (peer.uid == geteuid() || peer.uid == 0);
                if (!trusted)
                {
                    ++m_refused;
                    close(fd);
                }
                else
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_connections.push_back(fd);
                    ++m_accepted;
                    m_changed.notify_all();
                }
            }
        }
        for (std::size_t i = 2; i < watched.size(); ++i)
        {
            if (watched[i].revents == 0)
                continue;
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = std::find(m_connections.begin(), m_connections.end(), watched[i].fd);
            if (it == m_connections.end())
                continue;   // dropped meanwhile
            // MSG_DONTWAIT keeps recv from blocking while the lock is held. EAGAIN and EINTR keep
            // the connection for a later round.
            ssize_t n = recv(watched[i].fd, block.data(), block.size(), MSG_DONTWAIT);
            if (n > 0)
                m_blocks.emplace_back(block.data(), static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            {
                close(watched[i].fd);
                m_connections.erase(it);
            }
            m_changed.notify_all();
        }
    }
}

std::vector<std::string> FakeAgent::Blocks() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_blocks;
}

bool FakeAgent::WaitForBlocks(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts blocks since construction, not new ones: with 3 already stored, a wait for 2 returns
    // at once and the next block needs a count of 4.
    return m_changed.wait_for(guard, timeout, [&] { return m_blocks.size() >= count; });
}

bool FakeAgent::WaitForConnection(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return !m_connections.empty(); });
}

std::size_t FakeAgent::SendToAll(const std::string& block)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t sent = 0;
    // Each full send adds 1. MSG_NOSIGNAL turns a vanished peer into a failed send instead of a
    // SIGPIPE; Loop removes that connection later.
    for (int fd : m_connections)
        sent += send(fd, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
    return sent;
}

void FakeAgent::DropConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int fd : m_connections)
        close(fd);
    // Emptying the list makes WaitForConnection wait for a new peer, while stored blocks and the
    // accepted count stay.
    m_connections.clear();
    m_changed.notify_all();
}
} // namespace ZirTest
