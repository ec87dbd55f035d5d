// Connect burst client: AGENTS agent connections to castellan's agent port at once, as a farm
// makes them when castellan restarts, each from its own loopback address (127.0.0.2 upwards, the
// machines bench/agent-burst.sh seeds). With --tls-ca every connection does its TLS handshake,
// castellan verified with the CA. The connections are spread over several threads, each with
// its own epoll and its share of the handshakes, so the client's own key exchanges do not set
// the figure: what is measured is castellan's side. Prints when the connects were issued and
// when the last handshake was done, then holds the connections (reading and dropping what
// castellan sends) for --hold-seconds or until SIGTERM. Loopback only; bounded in time.
//
//   zir_agent_burst --port P [--agents 3000] [--threads 8] [--tls-ca FILE] [--hold-seconds 30]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ZirVersion.h"
#include "bench/LoadProgramStart.h"

namespace
{
using Clock = std::chrono::steady_clock;

// The defaults hold for options not given. Port 0 means that none was given, and an empty tlsCA
// means plain connections.
struct Options
{
    unsigned short port = 0;
    unsigned agents = 3000;
    unsigned threads = 8;
    std::string tlsCA;
    unsigned holdSeconds = 30;
};

using ZirBench::g_quit;

// Shared by the burst threads and main, hence atomic. A connection ends up in ready or in failed
// but not in both, so main can compare their sum with the number of agents to know that all are
// settled.
struct Counters
{
    std::atomic<unsigned> issued{0};
    std::atomic<unsigned> ready{0};    // connected, and on TLS the handshake done
    std::atomic<unsigned> failed{0};
    std::atomic<long long> lastReadyNs{0};
    std::atomic<bool> stop{false};
};

// One connection, owned by the thread that opened it. Its index in m_links is what epoll hands
// back with an event. The descriptor is a plain int with no destructor behind it, so Run closes it
// explicitly.
struct Link
{
    int fd = -1;
    std::unique_ptr<CTlsChannel> tls;
    std::string unsent;   // TLS bytes the socket did not take yet
    bool ready = false;
    bool dead = false;
};

in_addr_t AgentAddress(unsigned index)
{
    const unsigned host = index + 2;   // 127.0.0.2 upwards
    return htonl((127u << 24) | (((host >> 16) & 255u) << 16) | (((host >> 8) & 255u) << 8) | (host & 255u));
}

// One thread's share of the burst. The epoll descriptor and the links are touched by that thread
// alone and need no lock; only the counters are shared.
class CBurstThread
{
public:
    CBurstThread(const Options& o, const CTlsContext* context, Counters& counters, Clock::time_point start)
        : m_options(o), m_context(context), m_counters(counters), m_start(start)
    {
    }

    // Opens the agents first, first + step, first + 2 * step and so on, with one step for all
    // threads, so that their shares do not overlap. All links are opened before the first event is
    // served, because Serve and Flush need m_links to stay where it is.
    void Run(unsigned first, unsigned step)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
        {
            std::fprintf(stderr, "zir_agent_burst: epoll: %s\n", std::strerror(errno));
            // Counts this thread's whole share as failed, so that main does not wait for it. The
            // division rounds up: 10 agents with first 1 and step 4 give (10 - 1 + 3) / 4 = 3, the
            // indices 1, 5 and 9.
            m_counters.failed += (m_options.agents - first + step - 1) / step;
            return;
        }
        for (unsigned i = first; i < m_options.agents; i += step)
            Open(i);
        std::vector<epoll_event> events(256);
        while (!m_counters.stop.load())
        {
            // The 50 ms limit makes the thread look at the stop flag even when nothing arrives. An
            // interrupted wait returns -1, and the loop over the events is then skipped.
            const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
            for (int e = 0; e < n; ++e)
                Serve(m_links[events[e].data.u32], events[e].events);
        }
        // Failed links are closed here too: Fail takes them out of epoll but leaves the descriptor
        // open.
        for (Link& link : m_links)
            if (link.fd >= 0)
                ::close(link.fd);
        ::close(m_epoll);
    }

private:
    void Open(unsigned index)
    {
        Link link;
        link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = AgentAddress(index);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_options.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding before the connect is what gives each agent its own source address; port 0 lets
        // the system choose the port. The socket is non-blocking, so EINPROGRESS is the usual
        // outcome and Serve learns the result later.
        if (link.fd < 0 || ::bind(link.fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            (::connect(link.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS))
        {
            // errno is saved first, since the calls that follow may change it.
            const int error = errno;
            char text[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            std::fprintf(stderr, "zir_agent_burst: connect from %s: %s\n", text, std::strerror(error));
            if (link.fd >= 0)
                ::close(link.fd);
            ++m_counters.failed;
            return;
        }
        if (m_context != nullptr)
        {
            std::string error;
            link.tls = CTlsChannel::Connect(*m_context, "127.0.0.1", error);
            if (!link.tls)
            {
                std::fprintf(stderr, "zir_agent_burst: TLS: %s\n", error.c_str());
                ::close(link.fd);
                ++m_counters.failed;
                return;
            }
        }
        epoll_event event{};
        // EPOLLOUT reports that the connect has finished, well or badly. On TLS it also triggers
        // the first Flush, which sends the start of the handshake.
        event.events = EPOLLIN | EPOLLOUT;
        // The index the link is about to get. A pointer would not do, because push_back may move
        // the vector's elements while more links are opened.
        event.data.u32 = static_cast<std::uint32_t>(m_links.size());
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, link.fd, &event);
        m_links.push_back(std::move(link));
        ++m_counters.issued;
    }

    // Ends a link once; a second call does nothing. A link that was already ready does not count
    // as failed when it drops later, which keeps it from being counted on both sides.
    void Fail(Link& link, const char* why)
    {
        if (link.dead)
            return;
        link.dead = true;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.fd, nullptr);
        if (!link.ready)
        {
            std::fprintf(stderr, "zir_agent_burst: a connection failed: %s\n", why);
            ++m_counters.failed;
        }
    }

    void Ready(Link& link)
    {
        link.ready = true;
        ++m_counters.ready;
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_start).count();
        long long seen = m_counters.lastReadyNs.load();
        // Raises the shared maximum without a lock. When the exchange fails, seen is reloaded with
        // the current value, so the loop ends either with ns stored or with a later time from
        // another thread in place.
        while (ns > seen && !m_counters.lastReadyNs.compare_exchange_weak(seen, ns))
        {
        }
    }

    // Writes what the channel has for the socket; keeps the rest for the next EPOLLOUT.
    bool Flush(Link& link)
    {
        char chunk[16384];
        while (const std::size_t n = link.tls->TakeWire(chunk, sizeof(chunk)))
            link.unsent.append(chunk, n);
        while (!link.unsent.empty())
        {
            const ssize_t sent = ::send(link.fd, link.unsent.data(), link.unsent.size(), MSG_NOSIGNAL);
            // These errors are no failure: the socket is full, not connected yet, or the call was
            // interrupted. The bytes stay in unsent, and the EPOLLOUT asked for below brings the
            // next try.
            if (sent < 0 && (errno == EAGAIN || errno == ENOTCONN || errno == EINTR))
                break;
            if (sent <= 0)
                return false;
            link.unsent.erase(0, static_cast<std::size_t>(sent));
        }
        epoll_event event{};
        // EPOLLOUT is asked for only while bytes are left over. Epoll is level-triggered here, so
        // a writable socket with nothing to send would otherwise wake the thread without pause.
        event.events = EPOLLIN | (link.unsent.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
        event.data.u32 = static_cast<std::uint32_t>(&link - m_links.data());
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, link.fd, &event);
        return true;
    }

    void Serve(Link& link, std::uint32_t events)
    {
        if (link.dead)
            return;
        if ((events & EPOLLOUT) != 0 && !link.tls)
        {
            // A plain agent waits for castellan to speak: connected is ready.
            int error = 0;
            // A non-blocking connect leaves its result in SO_ERROR, and EPOLLOUT is reported for a
            // refused connect as well, so this has to be read before the link counts as ready.
            socklen_t size = sizeof(error);
            ::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                return Fail(link, std::strerror(error));
            epoll_event event{};
            // The connect is settled and a plain agent sends nothing, so EPOLLOUT is dropped; it
            // would otherwise fire on every wait.
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(&link - m_links.data());
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, link.fd, &event);
            if (!link.ready)
                Ready(link);
        }
        if ((events & EPOLLOUT) != 0 && link.tls && !Flush(link))
            return Fail(link, "send");
        // Hang-ups and errors go on to recv as well, which then returns the end of the stream or
        // the error itself.
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0)
            return;
        char buffer[32768];
        for (;;)
        {
            const ssize_t n = ::recv(link.fd, buffer, sizeof(buffer), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0)
                return Fail(link, n == 0 ? "closed by castellan" : std::strerror(errno));
            if (!link.tls)
                continue;   // what castellan sends an agent is not looked at
            link.tls->Feed(buffer, static_cast<std::size_t>(n));
            char plain[16384];
            // The decrypted data is read out and dropped, as on a plain connection.
            while (link.tls->ReadPlain(plain, sizeof(plain)) != 0)
            {
            }
            if (link.tls->GetStatus() == CTlsChannel::Status::Failed)
                return Fail(link, link.tls->GetError().c_str());
            // Bytes fed in may make the channel produce an answer, such as the next handshake
            // message, so it is flushed after each read. Coming before the IsOpen test, this hands
            // the client's last handshake bytes to the socket, or queues them, before the link
            // counts as ready.
            if (!Flush(link))
                return Fail(link, "send");
            if (link.tls->IsOpen() && !link.ready)
                Ready(link);
        }
    }

    const Options& m_options;
    const CTlsContext* m_context;
    Counters& m_counters;
    Clock::time_point m_start;
    int m_epoll = -1;
    std::vector<Link> m_links;
};

// False stands for a missing value, an unknown option, a number out of range or no port. A value
// out of range fails its own branch and falls through to the last else: --port 70000 ends there.
// --help and --version leave the program at once.
bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help")
        {
            std::printf("usage: zir_agent_burst --port P [--agents 3000] [--threads 8] [--tls-ca FILE] "
                        "[--hold-seconds 30]\n");
            std::exit(0);
        }
        if (a == "--version")
        {
            std::printf("zir_agent_burst %s\n", ZIR_VERSION_STRING);
            std::exit(0);
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (a == "--tls-ca")
        {
            o.tlsCA = value;
            continue;
        }
        // Text that is no number gives 0 and is turned down with the negative values, so 0 is not
        // accepted for any of the numeric options.
        const long number = std::strtol(value.c_str(), nullptr, 10);
        if (number <= 0)
            return false;
        if (a == "--port" && number < 65536)
            o.port = static_cast<unsigned short>(number);
        else if (a == "--agents" && number < 60000)
            o.agents = static_cast<unsigned>(number);
        else if (a == "--threads" && number <= 256)
            o.threads = static_cast<unsigned>(number);
        else if (a == "--hold-seconds")
            o.holdSeconds = static_cast<unsigned>(number);
        else
            return false;
    }
    return o.port != 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::fprintf(stderr, "zir_agent_burst: bad or missing option (--port is required; see --help)\n");
        return 2;
    }
    // Comes before the connects, because each one needs a descriptor and the usual soft limit can
    // be lower than the number of agents.
    ZirBench::StartLoadProgram();
    std::unique_ptr<CTlsContext> context;
    if (!o.tlsCA.empty())
    {
        std::string error;
        context = CTlsContext::ForClient({o.tlsCA, "", "", ""}, error);
        if (!context)
        {
            std::fprintf(stderr, "zir_agent_burst: TLS: %s\n", error.c_str());
            return 1;
        }
    }

    Counters counters;
    // No more threads than agents, so each thread has at least one connection to open and first
    // stays below the number of agents in Run's count.
    const unsigned threadCount = std::min(o.threads, o.agents);
    std::vector<std::unique_ptr<CBurstThread>> workers;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    // All workers are made before the first thread starts: the threads reach into this vector, and
    // a later push_back could move its elements under them.
    for (unsigned t = 0; t < threadCount; ++t)
        workers.push_back(std::make_unique<CBurstThread>(o, context.get(), counters, start));
    for (unsigned t = 0; t < threadCount; ++t)
        threads.emplace_back([&workers, t, threadCount] { workers[t]->Run(t, threadCount); });
    while (counters.issued + counters.failed < o.agents && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double issued = std::chrono::duration<double>(Clock::now() - start).count();
    // Ends when every connection is ready or failed, 30 seconds after the start at the latest, or
    // on a signal. The workers serve their links meanwhile.
    while (counters.ready + counters.failed < o.agents && Clock::now() - start < std::chrono::seconds(30) && !g_quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("zir_agent_burst: %u connections%s from %u threads: connects issued by %.2f s, %u ready by %.2f s, "
                "%u failed\n",
                o.agents, context ? " over TLS" : "", threadCount, issued, counters.ready.load(),
                static_cast<double>(counters.lastReadyNs.load()) / 1e9, counters.failed.load());
    // The figures go out before the hold, so that a script reading them through a pipe need not
    // wait for the program to end.
    std::fflush(stdout);
    const Clock::time_point holdUntil = Clock::now() + std::chrono::seconds(o.holdSeconds);
    while (!g_quit && Clock::now() < holdUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The workers notice this within one epoll wait and close their connections. Joining them
    // comes before the return, since they use o, context and counters by reference or pointer.
    counters.stop = true;
    for (std::thread& thread : threads)
        thread.join();
    // Read after the join, so a connection that became ready during the hold counts here even
    // though the printed line did not have it yet.
    return counters.ready == o.agents ? 0 : 1;
}
