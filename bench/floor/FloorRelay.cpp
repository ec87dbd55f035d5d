// zir_floor_relay: the floor of castellan's relay design, for the fan-out load to measure
// against. Agents send fixed-size messages; every pulse (200 ms) everything gathered since the
// last pulse goes to every console in one write. It does nothing else: no unwrapping, no
// cipher, no per-session processing pass, no logging, one thread on one epoll set, so the CPU
// it spends per delivery is what the batched design costs at least on this machine.
// Loopback only; it ends after --seconds (default 600) or on SIGTERM / SIGINT.
//
//   zir_floor_relay [--message-size 124] [--pulse-ms 200] [--seconds 600]
// prints "floor ports: console=<N> agent=<N>" once both listeners are open.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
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
#include <unordered_map>
#include <vector>

#include "ZirVersion.h"

namespace
{
volatile std::sig_atomic_t g_quit = 0;

struct Options
{
    std::size_t messageSize = 124;
    int pulseMs = 200;
    int seconds = 600;
};

struct Peer
{
    bool console = false;
    std::string partial;   // an agent's bytes short of a whole message
    std::string backlog;   // what a console's socket did not take yet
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

// Writes what the socket takes; the rest stays in the backlog for the next pulse.
void Deliver(int fd, Peer& console, const std::string& pulse)
{
    const std::string* data = &pulse;
    if (!console.backlog.empty())
    {
        console.backlog += pulse;
        data = &console.backlog;
    }
    const ssize_t written = ::send(fd, data->data(), data->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (data == &console.backlog)
        console.backlog.erase(0, taken);
    else if (taken < pulse.size())
        console.backlog.assign(pulse, taken, std::string::npos);
}

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help")
        {
            std::printf("usage: zir_floor_relay [--message-size N] [--pulse-ms T] [--seconds S]\n");
            std::exit(0);
        }
        if (a == "--version")
        {
            std::printf("zir_floor_relay %s\n", ZIR_VERSION_STRING);
            std::exit(0);
        }
        if (i + 1 >= argc)
            return false;
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (value <= 0)
            return false;
        if (a == "--message-size")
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
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGTERM, [](int) { g_quit = 1; });
    std::signal(SIGINT, [](int) { g_quit = 1; });

    unsigned short consolePort = 0;
    unsigned short agentPort = 0;
    const int consoleListener = Listen(consolePort);
    const int agentListener = Listen(agentPort);
    if (consoleListener < 0 || agentListener < 0)
    {
        std::fprintf(stderr, "zir_floor_relay: cannot listen on loopback: %s\n", std::strerror(errno));
        return 1;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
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

    std::unordered_map<int, Peer> peers;
    std::string pulse;
    std::vector<char> chunk(65536);
    long pulses = 0;
    const long lastPulse = static_cast<long>(o.seconds) * 1000 / o.pulseMs;
    while (!g_quit && pulses < lastPulse)
    {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll, events, 256, 1000);
        for (int e = 0; e < n; ++e)
        {
            const int fd = events[e].data.fd;
            if (fd == consoleListener || fd == agentListener)
            {
                for (int peer; (peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                {
                    peers[peer].console = fd == consoleListener;
                    Watch(epoll, peer);
                }
                continue;
            }
            if (fd == timer)
            {
                std::uint64_t expirations = 0;
                (void)!::read(timer, &expirations, sizeof(expirations));
                ++pulses;
                if (pulse.empty())
                    continue;
                for (auto& [peerFd, peer] : peers)
                    if (peer.console)
                        Deliver(peerFd, peer, pulse);
                pulse.clear();
                continue;
            }
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            {
                ::close(fd);
                peers.erase(fd);
                continue;
            }
            if (got < 0)
                continue;
            Peer& peer = peers[fd];
            if (peer.console)
                continue;   // consoles have nothing to say here
            peer.partial.append(chunk.data(), static_cast<std::size_t>(got));
            const std::size_t whole = peer.partial.size() / o.messageSize * o.messageSize;
            pulse.append(peer.partial, 0, whole);
            peer.partial.erase(0, whole);
        }
    }
    for (auto& [fd, peer] : peers)
        ::close(fd);
    ::close(timer);
    ::close(epoll);
    ::close(agentListener);
    ::close(consoleListener);
    return 0;
}
