// zir_floor_relay: the floor of castellan's relay design, for the fan-out load to measure
// against. Agents send fixed-size messages; every pulse (200 ms) everything gathered since the
// last pulse goes to every console in one write. It does nothing else: no unwrapping, no
// cipher, no per-session processing pass, no logging, one thread, so the CPU it spends per
// delivery is what the batched design costs at least on this machine. Two ways to gather:
//   woken (default)  every agent socket on one epoll set; each readable agent wakes the relay,
//                    which takes its bytes with one recv straight into the pulse buffer
//   --collect        the agents are not watched between pulses: at each pulse one non-waiting
//                    epoll call lists every readable agent and one recv each takes its bytes
// Loopback only; it ends after --seconds (default 600) or on SIGTERM / SIGINT.
//
//   zir_floor_relay [--collect] [--message-size 124] [--pulse-ms 200] [--seconds 600]
// prints "floor ports: console=<N> agent=<N>" once both listeners are open.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

#include "ZirVersion.h"
#include "bench/LoadProgramStart.h"

namespace
{
using ZirBench::g_quit;

constexpr std::size_t MaxMessageSize = 512;
// Free room kept at the end of the pulse buffer for one recv.
constexpr std::size_t RecvRoom = 65536;

struct Options
{
    std::size_t messageSize = 124;
    int pulseMs = 200;
    int seconds = 600;
    bool collect = false;
};

// One connection, found by its descriptor (a flat table, no lookup structure).
struct Peer
{
    enum : std::uint8_t { Free, Agent, Console } kind = Free;
    std::uint16_t partialLength = 0;   // an agent's bytes short of a whole message (rare)
    char partial[MaxMessageSize];
    std::string backlog;               // consoles: what the socket did not take yet
};

int Listen(unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

void Watch(int epoll, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

class CRelay
{
public:
    explicit CRelay(const Options& o) : m_o(o), m_pulse(RecvRoom * 4) {}

    Peer& At(int fd)
    {
        if (static_cast<std::size_t>(fd) >= m_peers.size())
            m_peers.resize(static_cast<std::size_t>(fd) + 1024);
        return m_peers[static_cast<std::size_t>(fd)];
    }

    void Accept(int listener, bool console, int watchEpoll)
    {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        {
            Peer& peer = At(fd);
            peer.kind = console ? Peer::Console : Peer::Agent;
            peer.partialLength = 0;
            peer.backlog.clear();
            Watch(watchEpoll, fd);
            if (console)
                m_consoles.push_back(fd);
        }
    }

    // One recv of a readable peer, straight into the pulse buffer behind the whole messages
    // gathered so far.
    void Take(int fd)
    {
        Peer& peer = m_peers[static_cast<std::size_t>(fd)];
        if (m_pulse.size() - m_used < RecvRoom + MaxMessageSize)
            m_pulse.resize(m_pulse.size() * 2);
        char* at = m_pulse.data() + m_used;
        if (peer.partialLength != 0)
            std::memcpy(at, peer.partial, peer.partialLength);
        const ssize_t got = ::recv(fd, at + peer.partialLength, RecvRoom, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        {
            Drop(fd);
            return;
        }
        if (got < 0 || peer.kind != Peer::Agent)
            return;   // consoles have nothing to say here
        const std::size_t have = peer.partialLength + static_cast<std::size_t>(got);
        const std::size_t whole = have / m_o.messageSize * m_o.messageSize;
        peer.partialLength = static_cast<std::uint16_t>(have - whole);
        if (peer.partialLength != 0)
            std::memcpy(peer.partial, at + whole, peer.partialLength);
        m_used += whole;
    }

    // Everything gathered since the last pulse to every console, one write each.
    void Pulse()
    {
        if (m_used == 0)
            return;
        for (const int fd : m_consoles)
            Deliver(fd, m_peers[static_cast<std::size_t>(fd)]);
        m_used = 0;
    }

    void CloseAll()
    {
        for (std::size_t fd = 0; fd < m_peers.size(); ++fd)
            if (m_peers[fd].kind != Peer::Free)
                ::close(static_cast<int>(fd));
    }

private:
    void Drop(int fd)
    {
        Peer& peer = m_peers[static_cast<std::size_t>(fd)];
        if (peer.kind == Peer::Console)
            for (std::size_t i = 0; i < m_consoles.size(); ++i)
                if (m_consoles[i] == fd)
                {
                    m_consoles[i] = m_consoles.back();
                    m_consoles.pop_back();
                    break;
                }
        peer.kind = Peer::Free;
        peer.backlog.clear();
        ::close(fd);
    }

    // Writes what the socket takes; the rest stays in the console's backlog for the next pulse.
    void Deliver(int fd, Peer& console)
    {
        const char* data = m_pulse.data();
        std::size_t size = m_used;
        if (!console.backlog.empty())
        {
            console.backlog.append(data, size);
            data = console.backlog.data();
            size = console.backlog.size();
        }
        const ssize_t written = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        const std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
        if (!console.backlog.empty())
            console.backlog.erase(0, taken);
        else if (taken < size)
            console.backlog.assign(data + taken, size - taken);
    }

    const Options& m_o;
    std::vector<Peer> m_peers;
    std::vector<int> m_consoles;
    std::vector<char> m_pulse;
    std::size_t m_used = 0;
};

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help")
        {
            std::printf("usage: zir_floor_relay [--collect] [--message-size N] [--pulse-ms T] [--seconds S]\n");
            std::exit(0);
        }
        if (a == "--version")
        {
            std::printf("zir_floor_relay %s\n", ZIR_VERSION_STRING);
            std::exit(0);
        }
        if (a == "--collect")
        {
            o.collect = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (value <= 0)
            return false;
        if (a == "--message-size" && value <= static_cast<long>(MaxMessageSize))
            o.messageSize = static_cast<std::size_t>(value);
        else if (a == "--pulse-ms")
            o.pulseMs = static_cast<int>(value);
        else if (a == "--seconds")
            o.seconds = static_cast<int>(value);
        else
            return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::fprintf(stderr, "zir_floor_relay: bad option (see --help)\n");
        return 2;
    }
    ZirBench::StartLoadProgram();

    unsigned short consolePort = 0;
    unsigned short agentPort = 0;
    const int consoleListener = Listen(consolePort);
    const int agentListener = Listen(agentPort);
    if (consoleListener < 0 || agentListener < 0)
    {
        std::fprintf(stderr, "zir_floor_relay: cannot listen on loopback: %s\n", std::strerror(errno));
        return 1;
    }
    // The main set wakes the relay: listeners, the pulse timer and (woken) the peers. With
    // --collect the peers sit on a set of their own that is only looked at once per pulse.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int peerEpoll = o.collect ? ::epoll_create1(EPOLL_CLOEXEC) : epoll;
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll < 0 || peerEpoll < 0 || timer < 0)
    {
        std::fprintf(stderr, "zir_floor_relay: no epoll set or timer: %s\n", std::strerror(errno));
        return 1;
    }
    itimerspec tick{};
    tick.it_interval.tv_sec = o.pulseMs / 1000;
    tick.it_interval.tv_nsec = (o.pulseMs % 1000) * 1000000L;
    tick.it_value = tick.it_interval;
    ::timerfd_settime(timer, 0, &tick, nullptr);
    Watch(epoll, consoleListener);
    Watch(epoll, agentListener);
    Watch(epoll, timer);
    std::printf("floor ports: console=%u agent=%u\n", consolePort, agentPort);
    std::fflush(stdout);

    CRelay relay(o);
    long pulses = 0;
    const long lastPulse = static_cast<long>(o.seconds) * 1000 / o.pulseMs;
    epoll_event events[1024];
    epoll_event ready[1024];
    while (!g_quit && pulses < lastPulse)
    {
        const int n = ::epoll_wait(epoll, events, 1024, 1000);
        for (int e = 0; e < n; ++e)
        {
            const int fd = events[e].data.fd;
            if (fd == consoleListener || fd == agentListener)
                relay.Accept(fd, fd == consoleListener, peerEpoll);
            else if (fd == timer)
            {
                std::uint64_t expirations = 0;
                (void)!::read(timer, &expirations, sizeof(expirations));
                ++pulses;
                if (o.collect)
                {
                    // Every peer that has bytes now, one recv each.
                    for (int count = 1024; count == 1024;)
                    {
                        count = ::epoll_wait(peerEpoll, ready, 1024, 0);
                        for (int r = 0; r < count; ++r)
                            relay.Take(ready[r].data.fd);
                    }
                }
                relay.Pulse();
            }
            else
                relay.Take(fd);
        }
    }
    relay.CloseAll();
    ::close(timer);
    if (peerEpoll != epoll)
        ::close(peerEpoll);
    ::close(epoll);
    ::close(agentListener);
    ::close(consoleListener);
    return 0;
}
