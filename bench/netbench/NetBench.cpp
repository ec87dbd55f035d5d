// zir_netbench: load program for the network engine and the server dispatch base, on loopback
// only. An echoing CZirServerDispatch serves many concurrent connections that each send a
// train of enciphered packets; the program measures packets per second, CPU per packet,
// resident memory per idle session and heap allocations per packet once warm, and checks that
// every packet came back intact. A second phase opens and closes connections from many threads
// and checks that the engine ends with no session and the pools stop growing.
// Every loop is bounded in count and time; the program stops by itself.
//
// Exit code: 0 all well, 1 something was lost or did not finish, 2 a goal was missed (with
// --quick only allocations per packet count, since small runs give noisy memory figures).

#include "BaseLibrary/Network/Asio/Asio.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// ---- heap allocation counter ----------------------------------------------------------------
// Every operator new of the process is counted, so a warm echo round can show that neither the
// engine nor the dispatch allocates per packet.

namespace
{
// The counter only goes up: frees are not counted. Relaxed order is enough for the total itself,
// and the echo phase takes the difference of two readings around a round. Client threads count
// too, so they must not allocate during the measured round either.
std::atomic<unsigned long long> g_allocations{0};
// With --trace-allocations: how many more allocations print their call stack.
std::atomic<int> g_tracesLeft{0};
// Set while this thread prints a stack, so an allocation made by the tracing itself does not start
// another trace and recurse.
thread_local bool t_tracing = false;

// Prints the call stack of the current allocation while traces are left. It runs inside operator
// new, so it keeps to a stack array and writes straight to the stderr descriptor.
void TraceAllocation()
{
    // The plain load spares the usual case a write to a shared counter. The fetch_sub then settles
    // races: with 1 left and two threads past the load, one gets 1 and prints, the other gets 0
    // and returns.
    if (t_tracing || g_tracesLeft.load(std::memory_order_relaxed) <= 0 || g_tracesLeft.fetch_sub(1) <= 0)
        return;
    t_tracing = true; // backtrace() may allocate on its first call
    void* frames[24];
    // The array limits a trace to 24 frames; the outermost callers of a deeper stack are left out.
    const int count = ::backtrace(frames, 24);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    static const char separator[] = "---- allocation in the measured round\n";
    (void)!::write(STDERR_FILENO, separator, sizeof(separator) - 1);
    t_tracing = false;
}

// Returns null on failure and leaves the reaction to the operators below: the throwing forms raise
// std::bad_alloc, the nothrow forms pass the null on.
void* CountedAlloc(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    TraceAllocation();
    // operator new must give a non-null pointer even for size 0, while malloc(0) may return null,
    // which the callers would take for lack of memory.
    return std::malloc(size ? size : 1);
}

// Out of line, so the compiler does not pair an inlined free() with a new-expression.
__attribute__((noinline)) void CountedFree(void* p) noexcept
{
    std::free(p);
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    TraceAllocation();
    const std::size_t alignment = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks for in the C
    // standard. Size 100 with alignment 64 gives 163 / 64 = 2, so 128 bytes.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
} // namespace

void* operator new(std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return CountedAlloc(size);
}
void* operator new(std::size_t size, std::align_val_t align)
{
    if (void* p = CountedAlignedAlloc(size, align))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align)
{
    if (void* p = CountedAlignedAlloc(size, align))
        return p;
    throw std::bad_alloc();
}
// One free() serves all the delete forms because malloc and aligned_alloc memory are both released
// by it. If an allocation function above changes its source, these must change with it.
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }

namespace
{
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t EchoCommand = 0x31;
// Bytes 12 to 15 carry the connection number, 16 to 19 the sequence number and 20 to 123 a
// pattern. Sender, checker and plain echo all rely on this one size, and it must not drop below
// 20.
constexpr std::size_t PacketSize = 124;
// Bounds each blocking connect, send and receive of a client, so a server that stops answering
// ends a round with failures instead of hanging the program.
constexpr int SocketTimeoutSec = 10;

struct Options
{
    unsigned connections = 2000;
    unsigned packets = 50;
    unsigned cycles = 10000;
    unsigned cycleThreads = 50;
    unsigned clientThreads = 0; // 0: chosen from the processors
    bool quick = false;         // report only; goals do not decide the exit code
    int traceAllocations = 0;   // call stacks of the first N allocations of the measured round
    bool plainAsio = false;     // the echo phase against a plain one-thread Asio echo instead
};

// ---- server side ------------------------------------------------------------------------------

std::atomic<unsigned> g_connected{0};
// Counted when a reply is about to be sent, so it shows how far the server got. Compared with the
// clients' count, it tells whether a missing packet was lost before or after the server handled
// it.
std::atomic<unsigned long long> g_echoed{0};

// Sends every packet straight back, enciphered afresh.
class CEchoDispatch : public CZirServerDispatch
{
public:
    explicit CEchoDispatch(CSession& session) : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch) {}

    // The count never goes down when a session ends. It is a total of connections made, so the
    // echo phase waits for it to reach the number of clients and uses another figure to see
    // sessions leave.
    void Connected() override { g_connected.fetch_add(1, std::memory_order_relaxed); }

    bool DispatchPacket(PacketHeader* packet) override
    {
        // Len holds more than the length, so the mask must be applied before the value is used as
        // a byte count.
        const std::size_t length = packet->Len & PacketHeader::LengthMask;
        // The reply is built in a stack buffer because WrapCrypt changes the bytes it is given.
        // This leaves the received packet alone and costs no heap allocation per packet.
        char reply[PacketLimits::MaxPacketLength];
        std::memcpy(reply, packet, length);
        if (!PacketWrap::WrapCrypt(reply, length, packet->Cmd, 0, 0))
            return false;
        g_echoed.fetch_add(1, std::memory_order_relaxed);
        return GetSendStream().PutAndSend(reply, length, packet->Cmd);
    }
};

// Plays the server's process thread: one engine pass every millisecond.
class CProcessLoop
{
public:
    explicit CProcessLoop(CIOCPNet& engine) : m_engine(engine), m_thread([this] { Run(); }) {}
    // Waits for the pass in progress and the sleep after it. Once this returns, the loop makes no
    // further Process() call, so the engine may be taken down.
    ~CProcessLoop()
    {
        m_stop.store(true);
        m_thread.join();
    }
    CProcessLoop(const CProcessLoop&) = delete;
    CProcessLoop& operator=(const CProcessLoop&) = delete;

private:
public:
    // Passes and time spent in them since the last reset. Any thread.
    struct Load
    {
        unsigned long long passes;
        double busySec;
        double longestSec;
    };
    Load TakeLoad()
    {
        // Each exchange reads a counter and sets it to zero, so the next call covers only what
        // came after this one. Nanoseconds become seconds: 2,500,000 / 1e9 = 0.0025.
        return {m_passes.exchange(0), m_busyNs.exchange(0) / 1e9, m_longestNs.exchange(0) / 1e9};
    }

private:
    void Run()
    {
        ::pthread_setname_np(::pthread_self(), "process"); // findable in profiles
        while (!m_stop.load(std::memory_order_relaxed))
        {
            // Only the pass is timed, not the sleep after it, so the busy share printed later is
            // the time really spent in Process().
            const auto start = Clock::now();
            m_engine.Process();
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            m_passes.fetch_add(1, std::memory_order_relaxed);
            m_busyNs.fetch_add(ns, std::memory_order_relaxed);
            // A load followed by a store is enough because only this thread ever raises the
            // maximum; TakeLoad() just resets it.
            if (ns > m_longestNs.load(std::memory_order_relaxed))
                m_longestNs.store(ns, std::memory_order_relaxed);
            // The sleep follows the pass, so the pause is at least 1 ms whatever the pass took.
            // With passes of 3 ms, at most about 250 fit in a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    CIOCPNet& m_engine;
    std::atomic<unsigned long long> m_passes{0};
    std::atomic<long long> m_busyNs{0};
    std::atomic<long long> m_longestNs{0};
    std::atomic<bool> m_stop{false};
    // Must stay the last member. Members are initialised in the order they are declared, and Run()
    // uses the counters and the stop flag as soon as the thread starts.
    std::thread m_thread;
};

// The reference the engine is measured against: a plain Asio echo on one thread, one read per
// readiness and one write per packet, with none of the engine's sessions, pools, queues or
// process thread. It echoes the bytes of each whole packet as they came (the engine's echo
// re-wraps the same plain packet, which gives the same bytes), so the same clients check it.
class CPlainEcho
{
public:
    // Port 0 lets the system pick a free port, which Port() reads back. The first accept is queued
    // before the thread starts, because run() returns at once when the context has no work.
    CPlainEcho() : m_acceptor(m_context, {boost::asio::ip::address_v4::loopback(), 0})
    {
        Accept();
        m_thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "plain-echo");
            m_context.run();
        });
    }
    // stop() makes run() return even though accepts and reads are still pending. The join must
    // come before the members are destroyed, since the handlers use them.
    ~CPlainEcho()
    {
        m_context.stop();
        m_thread.join();
    }
    CPlainEcho(const CPlainEcho&) = delete;
    CPlainEcho& operator=(const CPlainEcho&) = delete;

    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }
    std::size_t Connections() const { return m_open.load(); }

private:
    // Kept alive by the shared pointer inside its pending read handler. When a read fails, no new
    // one is started, the last pointer goes away and the socket closes with the object.
    struct CConnection
    {
        explicit CConnection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
        boost::asio::ip::tcp::socket socket;
        // Leftover bytes number at most 123, one less than a packet, so the next read has at least
        // 65413 bytes of room and is never asked for zero bytes.
        std::array<char, 65536> buffer{};
        std::size_t held = 0;
    };

    void Accept()
    {
        // Each accept starts the next one, so exactly one is outstanding. An error ends the chain,
        // and no further connections are taken.
        m_acceptor.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            if (ec)
                return;
            auto connection = std::make_shared<CConnection>(std::move(socket));
            m_open.fetch_add(1);
            g_connected.fetch_add(1, std::memory_order_relaxed);
            Read(connection);
            Accept();
        });
    }

    void Read(const std::shared_ptr<CConnection>& c)
    {
        // New bytes are added behind the incomplete packet of the last read. If 300 bytes are
        // held, two packets (248 bytes) go back, the remaining 52 move to the front, and the next
        // read continues at offset 52.
        c->socket.async_read_some(boost::asio::buffer(c->buffer.data() + c->held, c->buffer.size() - c->held),
                                  [this, c](const boost::system::error_code& ec, std::size_t n) {
                                      if (ec)
                                      {
                                          m_open.fetch_sub(1);
                                          return;
                                      }
                                      c->held += n;
                                      std::size_t at = 0;
                                      boost::system::error_code writeError;
                                      for (; c->held - at >= PacketSize && !writeError; at += PacketSize)
                                      {
                                          // This write blocks the only thread until the packet is
                                          // handed to the socket. No other connection is served
                                          // meanwhile, which is part of what the reference
                                          // measures.
                                          boost::asio::write(c->socket, boost::asio::buffer(c->buffer.data() + at, PacketSize),
                                                             writeError);
                                          g_echoed.fetch_add(1, std::memory_order_relaxed);
                                      }
                                      std::memmove(c->buffer.data(), c->buffer.data() + at, c->held - at);
                                      c->held -= at;
                                      Read(c);
                                  });
    }

    // Declared before the acceptor because the acceptor is built on it and must be destroyed
    // first. The 1 is Asio's concurrency hint: a single thread runs this context.
    boost::asio::io_context m_context{1};
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<std::size_t> m_open{0};
    std::thread m_thread;
};

// ---- measurements ------------------------------------------------------------------------------

long ResidentKiB()
{
    // Reads the resident size of the whole process, clients included, which is why callers work
    // with differences. The result is -1 when the file cannot be opened or has no VmRSS line.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kib;
}

// User plus system time in microseconds. RUSAGE_SELF covers the whole process; RUSAGE_THREAD
// covers only the calling thread, so a client thread must take its own reading.
double CpuMicros(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Polls `done` every 5 ms for at most `limit`; true when it held.
template <class Fn>
bool WaitUntil(Fn done, std::chrono::milliseconds limit)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping, and one that comes true during the last sleep still counts.
    const auto deadline = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- client side ------------------------------------------------------------------------------

int ConnectLoopback(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{SocketTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)); // also bounds connect
    // Without TCP_NODELAY the kernel may hold back small segments while earlier ones await
    // acknowledgement, and that delay would show up in the measured times.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send() may take only part of the data. False means an error or the send time-out,
// and part of the data may already be on its way.
bool SendAll(int fd, const char* data, std::size_t length)
{
    while (length > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole program.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Checks each echoed packet of one connection in place: command, length, connection number and
// sequence number. Allocates nothing.
class CEchoChecker final : public PacketWrap::IUnwrapSink
{
public:
    // Hands out the same buffer every time. This works because DeliverPacket is done with a packet
    // when it returns and keeps no pointer to it, which is also why FreePacket has nothing to do.
    char* AllocatePacket(std::size_t size, bool) override { return size <= sizeof(m_scratch) ? m_scratch : nullptr; }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        const auto* header = reinterpret_cast<const PacketHeader*>(packet);
        std::uint32_t connection = 0, sequence = 0;
        // memcpy reads the numbers whatever the alignment of the buffer. They were written the
        // same way in the CClientGroup constructor, so both places must use the same offsets.
        std::memcpy(&connection, packet + 12, 4);
        std::memcpy(&sequence, packet + 16, 4);
        bool good = length == PacketSize && header->Cmd == EchoCommand && connection == m_connection &&
                    sequence == m_nextSequence;
        for (std::size_t i = 20; good && i < length; ++i)
            good = packet[i] == static_cast<char>(i + connection);
        // Advances after a bad packet too, so one with damaged contents spoils only itself. A
        // missing packet shifts the order instead: if 5 never comes, 6 is compared with 5 and
        // every later one counts as bad.
        ++m_nextSequence;
        ++(good ? m_good : m_bad);
    }
    void FreePacket(char*) override {}

    // Begins the sequence again for another connection but keeps the good and bad totals, which
    // add up over all connections of the group in a round.
    void Start(std::uint32_t connection)
    {
        m_connection = connection;
        m_nextSequence = 0;
    }
    unsigned long long m_good = 0;
    unsigned long long m_bad = 0;

private:
    char m_scratch[PacketLimits::MaxPacketLength];
    std::uint32_t m_connection = 0;
    std::uint32_t m_nextSequence = 0;
};

// One client thread's share of the connections. Rounds are started and ended by the main
// thread through a barrier; a round sends every connection's packets, then reads every echo.
class CClientGroup
{
public:
    // The train buffer holds every packet of every connection: 250 connections of 50 packets take
    // 250 * 50 * 124 = 1,550,000 bytes. Descriptors start at -1, meaning not open, which the
    // sending, receiving and closing code tests for.
    CClientGroup(unsigned first, unsigned count, unsigned packets)
        : m_first(first), m_count(count), m_packets(packets), m_fds(count, -1),
          m_train(static_cast<std::size_t>(count) * packets * PacketSize), m_stream(64 * 1024)
    {
        // Each connection's train is wrapped once, up front: rounds resend the same bytes.
        for (unsigned c = 0; c < count; ++c)
            for (unsigned s = 0; s < packets; ++s)
            {
                char* packet = Train(c) + static_cast<std::size_t>(s) * PacketSize;
                const std::uint32_t connection = first + c;
                std::memcpy(packet + 12, &connection, 4);
                std::memcpy(packet + 16, &s, 4);
                // The pattern depends on the connection, so bytes that reach the wrong client are
                // noticed. Connection 3 has 23 at offset 20; larger sums keep only their low 8
                // bits, so 300 becomes 44. DeliverPacket repeats the formula.
                for (std::size_t i = 20; i < PacketSize; ++i)
                    packet[i] = static_cast<char>(i + connection);
                // Wrapping comes last because it enciphers the packet in place; the numbers and
                // the pattern must be there first. A failure is only noted, and the echo phase
                // asks for it before connecting.
                if (!PacketWrap::WrapCrypt(packet, PacketSize, EchoCommand, 0, 0))
                    m_wrapFailed = true;
            }
    }
    ~CClientGroup() { CloseAll(); }
    CClientGroup(const CClientGroup&) = delete;
    CClientGroup& operator=(const CClientGroup&) = delete;

    unsigned ConnectAll(unsigned short port)
    {
        unsigned connected = 0;
        for (int& fd : m_fds)
            if ((fd = ConnectLoopback(port)) >= 0)
                ++connected;
        return connected;
    }

    void CloseAll()
    {
        for (int& fd : m_fds)
            if (fd >= 0)
            {
                ::close(fd);
                fd = -1;
            }
    }

    // Sends all trains before reading anything, so the server has many connections busy at once.
    // Echoes wait in the socket buffers until their connection's turn comes, so a larger packet
    // count needs more room there.
    void RunRound()
    {
        const double cpuStart = CpuMicros(RUSAGE_THREAD);
        for (unsigned c = 0; c < m_count; ++c)
            if (m_fds[c] < 0 || !SendAll(m_fds[c], Train(c), TrainBytes()))
                ++m_failures;
        for (unsigned c = 0; c < m_count; ++c)
            ReceiveEchoes(c);
        m_cpuMicros = CpuMicros(RUSAGE_THREAD) - cpuStart;
    }

    bool WrapFailed() const { return m_wrapFailed; }
    unsigned long long Good() const { return m_checker.m_good; }
    unsigned long long Bad() const { return m_checker.m_bad; }
    unsigned Failures() const { return m_failures; }
    double CpuMicrosOfLastRound() const { return m_cpuMicros; }
    // To be called only between rounds, while the group's thread waits at the barrier, because the
    // counters are plain variables.
    void ResetCounts()
    {
        m_checker.m_good = m_checker.m_bad = 0;
        m_failures = 0;
    }

private:
    char* Train(unsigned c) { return m_train.data() + static_cast<std::size_t>(c) * TrainBytes(); }
    std::size_t TrainBytes() const { return static_cast<std::size_t>(m_packets) * PacketSize; }

    // Reads one connection until all its packets are accounted for. Bytes may arrive cut at any
    // point, so an incomplete packet is kept at the front of the stream buffer for the next read.
    void ReceiveEchoes(unsigned c)
    {
        if (m_fds[c] < 0)
            return;
        m_checker.Start(m_first + c);
        // The totals run on from earlier connections, so the target is relative: with 100 packets
        // already counted and 50 per connection, reading stops at 150. Good and bad both count, so
        // damaged packets do not keep the loop waiting.
        const unsigned long long target = m_checker.m_good + m_checker.m_bad + m_packets;
        std::size_t held = 0;
        while (m_checker.m_good + m_checker.m_bad < target)
        {
            ssize_t n = ::recv(m_fds[c], m_stream.data() + held, m_stream.size() - held, 0);
            if (n <= 0)
            {
                ++m_failures; // closed, error or time-out: the rest counts as lost
                return;
            }
            held += static_cast<std::size_t>(n);
            std::size_t consumed = 0;
            if (PacketWrap::UnwrapStream(m_stream.data(), held, consumed, m_checker) != PacketWrap::UnwrapError::None)
            {
                ++m_failures;
                return;
            }
            std::memmove(m_stream.data(), m_stream.data() + consumed, held - consumed);
            held -= consumed;
        }
    }

    const unsigned m_first;
    const unsigned m_count;
    const unsigned m_packets;
    std::vector<int> m_fds;
    std::vector<char> m_train;
    std::vector<char> m_stream;
    CEchoChecker m_checker;
    unsigned m_failures = 0;
    double m_cpuMicros = 0;
    bool m_wrapFailed = false;
};

// Returns false after printing the reason, and main then exits with 1. An unknown option or a
// missing value is an error.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&](unsigned& out) {
            if (i + 1 >= argc)
                return false;
            // Steps the index of the outer loop, so the value is not taken for an option
            // afterwards. Text without a number reads as 0.
            out = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            return true;
        };
        bool ok = true;
        if (arg == "--connections")
            ok = value(options.connections);
        else if (arg == "--packets")
            ok = value(options.packets);
        else if (arg == "--cycles")
            ok = value(options.cycles);
        else if (arg == "--cycle-threads")
            ok = value(options.cycleThreads);
        else if (arg == "--client-threads")
            ok = value(options.clientThreads);
        else if (arg == "--quick")
            options.quick = true;
        else if (arg == "--plain-asio")
            options.plainAsio = true;
        else if (arg == "--trace-allocations")
        {
            unsigned n = 0;
            ok = value(n);
            options.traceAllocations = static_cast<int>(n);
        }
        else
            ok = false;
        if (!ok)
        {
            std::fprintf(stderr,
                         "usage: zir_netbench [--connections N] [--packets N] [--cycles N] [--cycle-threads N]"
                         " [--client-threads N] [--quick] [--trace-allocations N] [--plain-asio]\n");
            return false;
        }
    }
    // These three are used as divisors or thread counts and must not be 0. Zero cycles is accepted
    // and runs none; zero client threads means the number is chosen later.
    if (options.connections == 0 || options.packets == 0 || options.cycleThreads == 0)
    {
        std::fprintf(stderr, "zir_netbench: counts must be at least 1\n");
        return false;
    }
    return true;
}

const char* Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// ---- phases ---------------------------------------------------------------------------------

struct EchoResult
{
    // Starts out false, so every early return from the echo phase counts as a failure whatever the
    // other two fields say.
    bool complete = false;
    bool goalsMet = true;
    bool heapBounded = true; // checked even with --quick
};

// sessionsLeft: how many connections the server still has; processLoop: null for the plain echo.
EchoResult RunEchoPhase(const Options& options, const std::function<std::size_t()>& sessionsLeft,
                        CProcessLoop* processLoop, unsigned short port)
{
    EchoResult result;
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    // Half the processors, but from 2 to 8: 1 processor gives 2, 12 give 6 and 32 give 8. The next
    // line lowers this to the number of connections, so no group is empty.
    unsigned threads = options.clientThreads ? options.clientThreads : std::min(8u, std::max(2u, hardware / 2));
    threads = std::min(threads, options.connections);

    // Client memory is made and touched before the baseline, so the difference is the server's.
    std::vector<std::unique_ptr<CClientGroup>> groups;
    for (unsigned t = 0, first = 0; t < threads; ++t)
    {
        // The first groups take one more when the division leaves a rest: 2000 connections on 6
        // threads make two groups of 334 and four of 333. The running start number keeps
        // connection numbers unique across groups.
        const unsigned count = options.connections / threads + (t < options.connections % threads ? 1 : 0);
        groups.push_back(std::make_unique<CClientGroup>(first, count, options.packets));
        first += count;
    }
    for (auto& group : groups)
        if (group->WrapFailed())
        {
            std::printf("client: wrapping the packets failed\n");
            return result;
        }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long residentBefore = ResidentKiB();

    std::atomic<unsigned> connected{0};
    {
        std::vector<std::thread> connectors;
        for (auto& group : groups)
            connectors.emplace_back([&, g = group.get()] { connected += g->ConnectAll(port); });
        for (auto& t : connectors)
            t.join();
    }
    // A client's connect() can succeed while the connection still sits in the listener's queue.
    // Waiting for the server's own count makes sure that the memory reading covers sessions that
    // exist on the server.
    const bool allUp = connected == options.connections &&
                       WaitUntil([&] { return g_connected.load() >= options.connections; }, std::chrono::seconds(30));
    std::printf("connections: %u of %u connected, %u sessions connected on the server\n", connected.load(),
                options.connections, g_connected.load());
    if (!allUp)
        return result;

    // No packet has been sent yet, so after this pause the reading shows sessions that are
    // connected but have never carried traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long residentIdle = ResidentKiB();
    const double perSessionKiB =
        static_cast<double>(residentIdle - residentBefore) / static_cast<double>(options.connections);

    // Rounds: the threads wait at the barrier for the start and meet there again at the end.
    std::barrier<> sync(static_cast<std::ptrdiff_t>(threads) + 1);
    // Only the sign matters: 0 lets the workers go on, a negative value tells them to leave at the
    // next start.
    std::atomic<int> rounds{0};
    std::vector<std::thread> workers;
    for (auto& group : groups)
        workers.emplace_back([&, g = group.get()] {
            for (;;)
            {
                sync.arrive_and_wait(); // start (or stop)
                if (rounds.load() < 0)
                    return;
                g->RunRound();
                sync.arrive_and_wait(); // end
            }
        });

    // The first arrival releases the workers, the second returns when all have finished. Counters
    // are reset before the first and read after the second, so the barrier also orders access to
    // them.
    auto runRound = [&] {
        for (auto& group : groups)
            group->ResetCounts();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    };

    runRound(); // warm-up: pools, socket buffers and caches reach their working size
    unsigned long long warmGood = 0;
    for (auto& group : groups)
        warmGood += group->Good();

    // The readings are taken after the warm-up and just before the start, so the one-time growth
    // of the first round stays out of the result.
    const unsigned long long echoedBefore = g_echoed.load();
    const double cpuBefore = CpuMicros(RUSAGE_SELF);
    const unsigned long long allocationsBefore = g_allocations.load();
    g_tracesLeft.store(options.traceAllocations);
    if (processLoop)
        (void)processLoop->TakeLoad();
    const auto start = Clock::now();
    runRound();
    const CProcessLoop::Load load = processLoop ? processLoop->TakeLoad() : CProcessLoop::Load{};
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before any of the reporting below, so that work done to print the figures cannot add to
    // the count.
    const unsigned long long allocations = g_allocations.load() - allocationsBefore;
    g_tracesLeft.store(0);
    const double cpuTotal = CpuMicros(RUSAGE_SELF) - cpuBefore;

    // The stop value is set before the workers are released. They return right after the start
    // barrier, so the main thread arrives only once here; a second arrival would never complete.
    rounds.store(-1);
    sync.arrive_and_wait();
    for (auto& t : workers)
        t.join();

    unsigned long long good = 0, bad = 0, failures = 0;
    double clientCpu = 0;
    for (auto& group : groups)
    {
        good += group->Good();
        bad += group->Bad();
        failures += group->Failures();
        clientCpu += group->CpuMicrosOfLastRound();
    }
    const unsigned long long expected = static_cast<unsigned long long>(options.connections) * options.packets;
    // A damaged packet counts here as well as under damaged, since only good ones are subtracted.
    // The min keeps the unsigned difference from wrapping should more than expected come back.
    const unsigned long long lost = expected - std::min(expected, good);
    const double packets = static_cast<double>(expected);

    std::printf("echo: %u connections x %u packets of %zu bytes, %u client threads\n", options.connections,
                options.packets, PacketSize, threads);
    std::printf("echo: warm-up round %llu of %llu back; measured round %llu of %llu back intact, %llu damaged, "
                "%llu lost (server echoed %llu)\n",
                warmGood, expected, good, expected, bad, lost, g_echoed.load() - echoedBefore);
    std::printf("echo: %.0f packets per second (%.3f s round trip for the round)\n", packets / elapsed, elapsed);
    if (processLoop)
        std::printf("process thread: %llu passes in the round, %.1f %% of it busy, longest pass %.1f ms\n",
                    load.passes, 100.0 * load.busySec / elapsed, load.longestSec * 1e3);
    // The clients' share is measured inside their own threads. Everything else in the process, the
    // main thread included, goes to the server's side.
    std::printf("cpu: %.2f us per packet in the process (server %.2f us, clients %.2f us)\n", cpuTotal / packets,
                (cpuTotal - clientCpu) / packets, clientCpu / packets);
    const bool memoryMet = perSessionKiB <= 48.0;
    std::printf("memory: %.1f KiB resident per idle session (%ld KiB before, %ld KiB with %u sessions); "
                "goal at most 48 KiB: %s\n",
                perSessionKiB, residentBefore, residentIdle, options.connections, Verdict(memoryMet));
    const bool heapMet = allocations == 0;
    // A pool that reaches a new high-water mark grows once; anything per packet shows far above this.
    const bool heapBounded = static_cast<double>(allocations) / packets < 0.01;
    // With 100,000 packets, 999 allocations still pass the looser limit and 1000 do not, while the
    // stated goal is missed by a single one.
    std::printf("heap: %.4f allocations per packet once warm (%llu in %llu packets); goal 0: %s\n",
                static_cast<double>(allocations) / packets, allocations, expected, Verdict(heapMet));
    if (!heapBounded)
        std::printf("heap: at least one allocation per hundred packets: something allocates per packet "
                    "(--trace-allocations N shows where)\n");
    // The warm-up round must be complete too; otherwise the measured round would start with
    // something already lost.
    const bool nothingLost = lost == 0 && bad == 0 && failures == 0 && warmGood == expected;
    std::printf("loss: %s\n", nothingLost ? "none" : "PACKETS LOST OR DAMAGED");

    for (auto& group : groups)
        group->CloseAll();
    // Closing the clients only starts the server's clean-up, which runs on other threads, so the
    // session count is given time to reach zero.
    const bool drained = WaitUntil([&] { return sessionsLeft() == 0; }, std::chrono::seconds(30));
    std::printf("echo: %zu sessions left after the clients closed\n", sessionsLeft());

    result.complete = nothingLost && drained;
    result.goalsMet = memoryMet && heapMet;
    result.heapBounded = heapBounded;
    return result;
}

// One short session: connect, one packet there and back, close. Waiting for the echo keeps at
// most one connection per thread in the listener's queue, which holds only 63.
bool OneCycle(unsigned short port, std::vector<char>& packet)
{
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    // The buffer comes back filled with the last echo, so it is cleared and wrapped again for each
    // cycle. The loop below checks that as many bytes return as were sent, not what they contain.
    std::memset(packet.data(), 0, packet.size());
    bool ok = PacketWrap::WrapCrypt(packet.data(), packet.size(), EchoCommand, 0, 0) &&
              SendAll(fd, packet.data(), packet.size());
    std::size_t got = 0;
    while (ok && got < packet.size())
    {
        ssize_t n = ::recv(fd, packet.data() + got, packet.size() - got, 0);
        ok = n > 0;
        if (ok)
            got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

// Runs the cycles in two equal parts and compares memory after each. The first part lets the pools
// grow to their working size, so growth in the second points to something kept per connection.
// True means every cycle worked and no session is left; the memory goal is returned separately.
bool RunCyclePhase(const Options& options, CIOCPNet& engine, unsigned short port, bool& goalMet)
{
    std::atomic<unsigned> failed{0};
    auto runHalf = [&](unsigned cycles) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < options.cycleThreads; ++t)
        {
            // Spreads the rest over the first threads: 5000 cycles on 50 threads make 100 each,
            // and 5003 give three threads 101.
            const unsigned mine = cycles / options.cycleThreads + (t < cycles % options.cycleThreads ? 1 : 0);
            threads.emplace_back([&, mine] {
                std::vector<char> cycleBuffer(PacketSize);
                for (unsigned i = 0; i < mine; ++i)
                {
                    if (!OneCycle(port, cycleBuffer))
                        ++failed;
                }
            });
        }
        for (auto& t : threads)
            t.join();
        // Each half ends with no session open, so both memory readings are taken in the same state
        // and can be compared.
        return WaitUntil([&] { return engine.GetSessionCount() == 0; }, std::chrono::seconds(30));
    };

    const auto start = Clock::now();
    const unsigned firstHalf = options.cycles / 2;
    const bool firstDrained = runHalf(firstHalf);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long residentMiddle = ResidentKiB();
    const bool secondDrained = runHalf(options.cycles - firstHalf);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long residentEnd = ResidentKiB();

    const long growth = residentEnd - residentMiddle;
    // Only growth counts against the goal; a process that shrank meets it too.
    goalMet = growth <= 1024;
    std::printf("cycles: %u connect/echo/disconnect cycles from %u threads in %.2f s (%.0f per second), %u failed\n",
                options.cycles, options.cycleThreads, elapsed, options.cycles / elapsed, failed.load());
    std::printf("cycles: %zu sessions left; resident %ld KiB after the first half, %ld KiB after the second "
                "(%+ld KiB); goal flat (at most +1024 KiB): %s\n",
                engine.GetSessionCount(), residentMiddle, residentEnd, growth, Verdict(goalMet));
    return firstDrained && secondDrained && failed == 0 && engine.GetSessionCount() == 0;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows even when the output is a file
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 1;
    // Asked before any thread or socket exists, because both the clients and the echo dispatch
    // need the cipher to wrap packets.
    if (!CPacketCipher::Instance())
    {
        std::fprintf(stderr, "zir_netbench: no packet cipher\n");
        return 1;
    }

    if (options.plainAsio)
    {
        // Only the echo phase runs in this mode, without a process loop. The memory and heap goals
        // are still printed, but the exit code depends on lost packets and open connections alone.
        CPlainEcho plain;
        std::printf("zir_netbench: plain Asio echo on 127.0.0.1:%u, 1 thread, one write per packet\n", plain.Port());
        const EchoResult echo = RunEchoPhase(options, [&] { return plain.Connections(); }, nullptr, plain.Port());
        std::printf("zir_netbench: %s\n", echo.complete ? "done" : "FAILED (lost packets or connections left)");
        return echo.complete ? 0 : 1;
    }

    CIOCPNet engine;
    if (!engine.Initialize())
    {
        std::fprintf(stderr, "zir_netbench: the network engine did not start\n");
        return 1;
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of each connection live in this process, hence the factor 2; 256 is left for
    // everything else. The defaults need 4000 + 100 + 256 = 4356. The limit is only checked, not
    // raised.
    const unsigned long needed = 2ul * options.connections + 2ul * options.cycleThreads + 256;
    if (files.rlim_cur < needed)
    {
        std::fprintf(stderr, "zir_netbench: %lu descriptors needed, the limit is %lu\n", needed,
                     static_cast<unsigned long>(files.rlim_cur));
        return 1;
    }

    // main gives up its hold on the policy in both ways out from here: in the error branch below,
    // and at the end only after the engine has been destroyed.
    CSessionPolicy* policy = CSessionPolicy::Create<CEchoDispatch>();
    if (!policy || !engine.AddListener(policy, "127.0.0.1", 0, 64))
    {
        std::fprintf(stderr, "zir_netbench: no listener on 127.0.0.1\n");
        if (policy)
            policy->Release();
        return 1;
    }
    // The listener was added with port 0, so the real port is known only now and must be asked for
    // before any client connects.
    const unsigned short port = engine.GetListenerPort(0);
    std::printf("zir_netbench: echo server on 127.0.0.1:%u, %zu workers\n", port, engine.GetWorkerCount());

    bool complete = false;
    bool goalsMet = false;
    bool heapBounded = false;
    {
        // The block ends the process loop, and joins its thread, before engine.Destroy() is
        // called. Without it, Process() could run on an engine being destroyed.
        CProcessLoop processLoop(engine);
        const EchoResult echo =
            RunEchoPhase(options, [&] { return engine.GetSessionCount(); }, &processLoop, port);
        bool cyclesFlat = true;
        // The cycle phase is skipped when the echo phase failed, since sessions left over from it
        // would spoil the check for zero. cyclesFlat then keeps its true, and the run still fails
        // through complete.
        const bool cyclesDone = echo.complete && RunCyclePhase(options, engine, port, cyclesFlat);
        complete = echo.complete && cyclesDone;
        goalsMet = echo.goalsMet && cyclesFlat;
        heapBounded = echo.heapBounded;
    }
    (void)engine.Destroy();
    policy->Release();

    if (!complete)
    {
        std::printf("zir_netbench: FAILED (lost packets, failed cycles or sessions left)\n");
        return 1;
    }
    // Five allocations in 100,000 packets miss the goal of zero but stay within the looser limit:
    // a normal run returns 2, a quick one returns 0. Lost packets were dealt with above and take
    // precedence.
    if (!heapBounded || (!goalsMet && !options.quick))
    {
        std::printf("zir_netbench: a goal was missed\n");
        return 2;
    }
    std::printf("zir_netbench: done\n");
    return 0;
}
