/*
 * Gives tests their TCP ends on loopback: a client socket with time-outs, ports that are free,
 * held or unresponsive, a peer that sends but does not read, and a receiver that records what
 * arrives. Listeners and held ports can bind port 0, which lets the kernel choose, and getsockname
 * then tells which port it was. The receiver alone has a thread: its loop owns the accepted
 * descriptors and shares the connection records with the test under m_lock, while the other
 * helpers work in the caller's thread. Failed socket calls show as false, -1, 0 or an object
 * without a descriptor.
 */
#include "TestSupport/LoopbackNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZirTest
{
namespace
{
sockaddr_in MakeAddr(const char* dotted, unsigned short port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A null or unparsable address falls back to any local address instead of reporting an error.
    if (!dotted || ::inet_pton(AF_INET, dotted, &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
}

void SetNonBlocking(int fd, bool on)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Whole milliseconds left, never negative. The cast rounds down, so with 0.9 ms to go this already
// returns 0, which callers treat as expired.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

// Returns a port that was free a moment ago, or 0 on failure. The socket is closed before
// returning, so nothing holds the port; CReservedPort keeps its socket bound instead.
unsigned short FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr = MakeAddr("127.0.0.1", 0);
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
    {
        socklen_t len = sizeof(addr);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// The caller owns the returned descriptor and must close it. On failure the result is -1 and port
// is 0.
int ListenOnLoopback(unsigned short& port, int backlog)
{
    port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = MakeAddr("127.0.0.1", 0);
    socklen_t len = sizeof(addr);
    // The order matters: getsockname can only report the chosen port once bind has assigned it.
    // Until then addr still holds port 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::string MachineAddress(unsigned index)
{
    unsigned host = index + 2; // 127.0.0.2 upwards
    char text[32];
    std::snprintf(text, sizeof(text), "127.%u.%u.%u", (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    return text;
}

std::uint32_t AddressValue(const char* dotted)
{
    in_addr addr{};
    if (::inet_pton(AF_INET, dotted, &addr) != 1)
        return 0xFFFFFFFFu;
    return addr.s_addr; // network order in memory: first component in the lowest-order byte
}

std::uint32_t MachineAddressValue(unsigned index)
{
    return AddressValue(MachineAddress(index).c_str());
}

// ---------------------------------------------------------------------------------------------

CLoopbackSocket::~CLoopbackSocket()
{
    Close();
}

CLoopbackSocket::CLoopbackSocket(CLoopbackSocket&& other) noexcept : m_fd(other.m_fd)
{
    // The source gives up the descriptor; otherwise both destructors would close it.
    other.m_fd = -1;
}

CLoopbackSocket& CLoopbackSocket::operator=(CLoopbackSocket&& other) noexcept
{
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other)
    {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

// Any earlier connection is closed first, even if the new one then fails. m_fd is set only after
// the connection is established, so a failure leaves the object closed.
bool CLoopbackSocket::Connect(const char* remoteAddress, unsigned short port, const char* localAddress, int timeoutMs)
{
    Close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Small packets go out at once instead of waiting to be joined with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (localAddress)
    {
        // Port 0 fixes only the source address and leaves the source port to the kernel.
        sockaddr_in local = MakeAddr(localAddress, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        {
            ::close(fd);
            return false;
        }
    }
    sockaddr_in remote = MakeAddr(remoteAddress, port);
    // Non-blocking lets poll bound the connect. The socket stays that way afterwards, and SendAll
    // and RecvSome depend on it for their own time-outs.
    SetNonBlocking(fd, true);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    if (rc != 0 && errno != EINPROGRESS)
    {
        ::close(fd);
        return false;
    }
    if (rc != 0)
    {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        // Being writable only means the attempt has ended; SO_ERROR tells whether it succeeded. A
        // time-out makes poll return 0 and fails here too.
        if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        {
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    return true;
}

// True only when every byte was handed to the kernel. After false, part of the data may already
// have been sent. An empty buffer succeeds on an open socket.
bool CLoopbackSocket::SendAll(const void* data, std::size_t length, int timeoutMs)
{
    if (m_fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (length > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
        if (n > 0)
        {
            p += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            pollfd pf{m_fd, POLLOUT, 0};
            int left = RemainingMs(deadline);
            if (left == 0 || ::poll(&pf, 1, left) < 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Returns the bytes of one read, 0 when the peer closed in order, and -1 on an error, a time-out
// or a closed socket. The first read comes before the deadline check, so a time-out of 0 still
// fetches data that is already there.
int CLoopbackSocket::RecvSome(void* data, std::size_t capacity, int timeoutMs)
{
    if (m_fd < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        ssize_t n = ::recv(m_fd, data, capacity, 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        pollfd pf{m_fd, POLLIN, 0};
        int left = RemainingMs(deadline);
        if (left == 0)
            return -1;
        if (::poll(&pf, 1, left) < 0 && errno != EINTR)
            return -1;
    }
}

// Reads and discards, or appends to drained if given, until the peer closes. Data still queued
// ahead of the close must be read first, because the end of the stream shows only after it.
bool CLoopbackSocket::WaitClosed(int timeoutMs, std::string* drained)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[16384];
    for (;;)
    {
        int left = RemainingMs(deadline);
        int n = RecvSome(buffer, sizeof(buffer), left);
        if (n == 0)
            return true;
        if (n < 0)
        {
            // A reset counts as closed; a time-out does not.
            if (errno == ECONNRESET || errno == EPIPE)
                return true;
            if (RemainingMs(deadline) == 0)
                return false;
            continue;
        }
        if (drained)
            drained->append(buffer, static_cast<std::size_t>(n));
    }
}

void CLoopbackSocket::Close()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

// ---------------------------------------------------------------------------------------------

CReservedPort::CReservedPort() : CReservedPort(0)
{
}

// Holds the port by staying bound without listening, so connections to it are refused while the
// object keeps its descriptor.
CReservedPort::CReservedPort(unsigned short port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = MakeAddr("127.0.0.1", port);
    socklen_t len = sizeof(addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        Release();
        return;
    }
    m_port = ntohs(addr.sin_port);
}

// Frees the port for another socket but keeps m_port, so the number can still be read. Calling it
// again does nothing.
void CReservedPort::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// ---------------------------------------------------------------------------------------------

CSilentListener::CSilentListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in addr = MakeAddr("127.0.0.1", 0);
    socklen_t len = sizeof(addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_fd, 0) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    // More than the backlog holds; the last ones time out themselves, which is what fills it.
    m_fillers.resize(4);
    // Connected fillers keep their places in the queue until the destructor clears them. With four
    // attempts of 200 ms, this loop can take up to about 800 ms.
    for (CLoopbackSocket& filler : m_fillers)
        (void)filler.Connect("127.0.0.1", m_port, nullptr, 200);
}

CSilentListener::~CSilentListener()
{
    m_fillers.clear();
    if (m_fd >= 0)
        ::close(m_fd);
}

// ---------------------------------------------------------------------------------------------

CWriteOnlyPeer::CWriteOnlyPeer(int sendTimeoutMs) : m_sendTimeoutMs(sendTimeoutMs)
{
    m_listen = ListenOnLoopback(m_port);
}

CWriteOnlyPeer::~CWriteOnlyPeer()
{
    Close();
    if (m_listen >= 0)
        ::close(m_listen);
}

// Does not wait: false when nobody is connecting. The previous client is closed only once a new
// one is waiting, so a fruitless call leaves it connected.
bool CWriteOnlyPeer::Accept()
{
    pollfd p{m_listen, POLLIN, 0};
    if (m_listen < 0 || ::poll(&p, 1, 0) != 1)
        return false;
    Close();
    m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_client < 0)
        return false;
    // The accepted socket is blocking, so this limit ends a send to a client that has stopped
    // reading. 1500 ms becomes 1 s and 500000 µs. The limit applies to each send call, not to a
    // whole Send.
    timeval limit{m_sendTimeoutMs / 1000, (m_sendTimeoutMs % 1000) * 1000};
    ::setsockopt(m_client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return true;
}

bool CWriteOnlyPeer::Send(const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();)
    {
        const ssize_t n = ::send(m_client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A timed-out send lands here as well; bytes counted in done have already gone out.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CWriteOnlyPeer::Close()
{
    if (m_client >= 0)
        ::close(m_client);
    m_client = -1;
}

// ---------------------------------------------------------------------------------------------

CTcpReceiver::CTcpReceiver(unsigned short port, const char* address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = MakeAddr(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0)
    {
        ::close(fd);
        return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Loop accepts until nothing is waiting, so the listener must not block on the last try.
    SetNonBlocking(fd, true);
    // Both ends are non-blocking: a full pipe cannot hold up the caller who wakes the loop, and
    // draining it ends when it is empty.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        ::close(fd);
        return;
    }
    m_listenFd = fd;
    // Started last, since the loop uses m_listenFd and the pipe at once.
    m_thread = std::thread([this] { Loop(); });
}

CTcpReceiver::~CTcpReceiver()
{
    Stop();
    for (int fd : m_wakePipe)
        if (fd >= 0)
            ::close(fd);
}

void CTcpReceiver::Stop()
{
    // The flag is set before the wake byte, so the loop finds it when it wakes. The join comes
    // before closing the listener, which the loop still polls. A second call finds nothing left to
    // do.
    m_stopping = true;
    if (m_wakePipe[1] >= 0)
        (void)!::write(m_wakePipe[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
    {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

// Closes the connections that are open now while the listener keeps accepting. The wait lasts at
// most about 200 x 5 ms, one second, so without a running loop it still returns.
void CTcpReceiver::DropConnections()
{
    m_dropRequested = true;
    if (m_wakePipe[1] >= 0)
        (void)!::write(m_wakePipe[1], "x", 1);
    // Wait (bounded) until the loop has done it.
    for (int i = 0; i < 200 && m_dropRequested; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void CTcpReceiver::Loop()
{
    struct Open
    {
        int fd;
        // Position in m_connections. The loop only appends there, so it stays valid, and a closed
        // connection keeps its bytes and its place in accept order.
        std::size_t index;
    };
    std::vector<Open> open;
    char buffer[65536];
    while (!m_stopping)
    {
        std::vector<pollfd> fds;
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const Open& o : open)
            fds.push_back({o.fd, POLLIN, 0});
        // The 200 ms limit lets the loop see its flags even if no wake byte arrives.
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
        {
            char drain[64];
            while (::read(m_wakePipe[0], drain, sizeof(drain)) > 0)
            {
            }
        }
        if (m_dropRequested)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const Open& o : open)
            {
                ::close(o.fd);
                m_connections[o.index].finished = true;
            }
            open.clear();
            m_dropRequested = false;
            m_changed.notify_all();
            // Starts over because fds still lists the closed descriptors, while open, which the
            // read step indexes in parallel, is now empty.
            continue;
        }
        if (fds[1].revents & POLLIN)
        {
            for (;;)
            {
                int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                std::lock_guard<std::mutex> guard(m_lock);
                m_connections.push_back({});
                // Appended behind the polled entries, so the pairing of fds and open holds; the
                // new connection is first read in a later round.
                open.push_back({fd, m_connections.size() - 1});
                m_changed.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i)
        {
            if (!fds[i].revents)
                continue;
            // The first two entries of fds are the pipe and the listener, so fds[2] belongs to
            // open[0].
            Open& o = open[i - 2];
            for (;;)
            {
                ssize_t n = ::recv(o.fd, buffer, sizeof(buffer), 0);
                std::lock_guard<std::mutex> guard(m_lock);
                if (n > 0)
                {
                    m_connections[o.index].bytes.append(buffer, static_cast<std::size_t>(n));
                    m_changed.notify_all();
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                {
                    m_connections[o.index].finished = true;
                    ::close(o.fd);
                    // Only marked here and erased after the loop, because erasing now would shift
                    // the entries that later indices refer to.
                    o.fd = -1;
                    m_changed.notify_all();
                }
                break;
            }
        }
        std::erase_if(open, [](const Open& o) { return o.fd < 0; });
    }
    for (const Open& o : open)
        ::close(o.fd);
}

// Returns a copy taken under the lock, so the caller can inspect it while the loop goes on
// receiving.
std::vector<CTcpReceiver::Connection> CTcpReceiver::Connections() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

std::size_t CTcpReceiver::AcceptedCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections.size();
}

// pred runs with m_lock held, first at once and then after changes, so it must not call
// Connections or AcceptedCount, which take the same lock. At the time-out the result is whatever
// pred says then.
bool CTcpReceiver::WaitFor(const std::function<bool(const std::vector<Connection>&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_connections); });
}
} // namespace ZirTest
