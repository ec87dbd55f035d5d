// Fan-out load: N agents each send one one-record CMD_PROCESS_STATUS per period to castellan,
// which relays every packet to M logged-in consoles; or, for comparison, N publishers and M
// subscribers of one channel of a local Redis with the same message size and rate. Prints
// deliveries per second, the server's CPU microseconds per delivery (from /proc), its
// resident memory and the send-to-receive latency, and counts lost deliveries.
// Loopback only; every phase is bounded in time and the program stops by itself.
//
//   zir_fanout --target castellan --agent-port P --console-port C --server-pid PID
//              --account-prefix fan --password-file F [--agents 1000] [--consoles 50]
//              [--seconds 30] [--period-ms 1000] [--idle-seconds S]
//   zir_fanout --target redis --port P --server-pid PID [--agents ...] [--consoles ...] ...
//   zir_fanout --target floor --agent-port P --console-port C --server-pid PID [--agents ...] ...
//              (zir_floor_relay: the same packets, consoles without a login)
//   --tls-ca FILE (castellan): every agent and console speaks TLS, castellan verified with the CA
//
// Each message carries its send time (monotonic clock, ns), the sender's index and a sequence
// number in the last 72 bytes of the status record, which castellan relays unchanged.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "RespClient.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Both sides rely on this length: the Redis receiver accepts only payloads of exactly this size,
// and the castellan sink takes it as the smallest packet that can hold a record.
constexpr std::size_t MessageSize = sizeof(ServerManage::ManagePacket) + sizeof(ServerManage::ProcessStatus); // 124
// Offset of the stamp from the start of a message. It fits any buffer laid out as one header
// followed by one record, which is why the sink rebuilds that layout for each record before
// counting it.
constexpr std::size_t StampOffset = sizeof(ServerManage::ManagePacket) + offsetof(ServerManage::ProcessStatus, rest);
const char* const RedisChannel = "zir-fanout";

// Filled by ParseArgs, which also checks the ranges Run depends on: agents and periodMs are
// divisors there and must not be zero.
struct Options
{
    std::string target = "castellan";
    unsigned short agentPort = 10117;
    unsigned short consolePort = 10118;
    unsigned short redisPort = 6379;
    int serverPid = 0;
    unsigned agents = 1000;
    unsigned consoles = 50;
    unsigned seconds = 30;
    unsigned periodMs = 1000;
    unsigned idleSeconds = 0;   // > 0: first measure the server with every peer connected and silent
    std::string accountPrefix = "fan";
    std::string passwordFile;
    std::string tlsCA;
};

// A steady clock, so a change of the wall time during the run cannot bend a latency. Sender and
// receiver are the same process, so two readings can be subtracted directly.
std::uint64_t NowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string MachineAddress(unsigned index)
{
    unsigned host = index + 2; // 127.0.0.2 upwards, as the seeded machines
    char text[32];
    std::snprintf(text, sizeof(text), "127.%u.%u.%u", (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    return text;
}

int ConnectFrom(const std::string& local, unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Without this, Nagle's algorithm could hold back a small message while an earlier one is
    // unacknowledged, and the wait would show up as server latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The port stays zero, so the kernel picks a free one; only the source address is fixed by the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, local.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        ::close(fd);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Connects while the descriptor is still blocking, so the result is final here. With
    // O_NONBLOCK set earlier, connect could return EINPROGRESS and be taken for a failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
    {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    return fd;
}

// Returns true only when the kernel has taken all the bytes. On false a part may already be out,
// so the stream can end in the middle of a message.
bool SendAll(int fd, const char* data, std::size_t length)
{
    // The deadline covers the whole call, not each attempt, and is looked at only when a send
    // could not proceed.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (length > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole load.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0)
        {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline)
        {
            // Waits for room in the socket buffer instead of spinning. The 100 ms limit brings
            // control back to the deadline check even if the peer stops reading.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

// TLS on the load's connections: one channel per descriptor, castellan verified with the CA.
class CTlsLinks
{
public:
    // Must succeed before the first connection is made, because the context is what Enabled
    // reports and so what switches all later traffic to TLS. Run stops on false, so a bad CA file
    // does not lead to a plain-text run.
    bool Open(const std::string& caFile)
    {
        std::string error;
        m_context = CTlsContext::ForClient({caFile, "", "", ""}, error);
        if (!m_context)
            std::fprintf(stderr, "zir_fanout: TLS: %s\n", error.c_str());
        return m_context != nullptr;
    }
    bool Enabled() const { return m_context != nullptr; }
    // The handshake on a connected descriptor, bounded by 10 s.
    bool Handshake(int fd)
    {
        std::string error;
        auto channel = CTlsChannel::Connect(*m_context, "127.0.0.1", error);
        if (!channel)
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        char buffer[16384];
        // Flushing comes before waiting because the TLS client speaks first: until its opening
        // message is on the wire, the server has nothing to answer and poll would only time out.
        while (channel->GetStatus() == CTlsChannel::Status::Handshaking && Clock::now() < deadline)
        {
            if (!FlushWire(fd, *channel))
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // The descriptor is non-blocking, so EAGAIN and EINTR just mean another round. A
            // closed connection or another error ends the handshake.
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
                return false;
            if (n > 0)
                channel->Feed(buffer, static_cast<std::size_t>(n));
        }
        // The loop also ends on failure or on the deadline, so the state is checked again. The
        // last Feed may have produced closing handshake bytes, and the server would keep waiting
        // for them if they were not flushed here.
        if (!channel->IsOpen() || !FlushWire(fd, *channel))
        {
            std::fprintf(stderr, "zir_fanout: TLS: %s\n", channel->GetError().c_str());
            return false;
        }
        // Stored only after a completed handshake. Send and Receive look the descriptor up with
        // at(), which throws if no handshake succeeded on it.
        m_channels[fd] = std::move(channel);
        return true;
    }
    // Encrypts and flushes in one call, so true means that the resulting wire bytes have also
    // reached the kernel.
    bool Send(int fd, const char* data, std::size_t length)
    {
        CTlsChannel& channel = *m_channels.at(fd);
        return channel.WritePlain(data, length) && FlushWire(fd, channel);
    }
    // Bytes received on fd; the plain bytes inside are appended to `plain`.
    bool Receive(int fd, const char* data, std::size_t length, std::string& plain)
    {
        // One read may hold several TLS records or only part of one. The loop below therefore
        // drains until the channel has no more plain bytes, and an incomplete record simply yields
        // nothing yet.
        CTlsChannel& channel = *m_channels.at(fd);
        channel.Feed(data, length);
        char buffer[16384];
        while (const std::size_t n = channel.ReadPlain(buffer, sizeof(buffer)))
            plain.append(buffer, n);
        // Flushes as well, since incoming bytes can make the channel produce an answer of its own.
        return channel.GetStatus() != CTlsChannel::Status::Failed && FlushWire(fd, channel);
    }

private:
    // Moves the pending encrypted bytes to the socket in chunks of up to 16 KB until none are
    // left. It is called after each step that can produce output: handshake, write and read.
    static bool FlushWire(int fd, CTlsChannel& channel)
    {
        char chunk[16384];
        while (const std::size_t n = channel.TakeWire(chunk, sizeof(chunk)))
            if (!SendAll(fd, chunk, n))
                return false;
        return true;
    }

    // Declared before the channels made from it: members are destroyed in reverse order, so the
    // channels go first.
    std::unique_ptr<CTlsContext> m_context;
    std::unordered_map<int, std::unique_ptr<CTlsChannel>> m_channels;
};

// Sends on the plain wire or inside TLS.
bool SendOn(CTlsLinks& links, int fd, const char* data, std::size_t length)
{
    return links.Enabled() ? links.Send(fd, data, length) : SendAll(fd, data, length);
}

// Server CPU time (user + system) in microseconds: the run times of its threads from
// /proc/<pid>/task/*/schedstat (nanoseconds, so a short run is not rounded to clock ticks),
// or, where that is missing, the tick counts of /proc/<pid>/stat.
double ProcessCpuUs(int pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* tasks = ::opendir((base + "/task").c_str()))
    {
        double ns = 0;
        bool any = false;
        while (const dirent* entry = ::readdir(tasks))
        {
            // Skips the "." and ".." entries; the others are named after thread ids.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(base + "/task/" + entry->d_name + "/schedstat");
            // The first number in schedstat is the time the thread has spent running; the waiting
            // time and the slice count after it are not read.
            double runNs = 0;
            if (in >> runNs)
            {
                ns += runNs;
                any = true;
            }
        }
        ::closedir(tasks);
        // If no schedstat could be read, a sum of zero would look like an idle server, so the code
        // goes on to the tick counts instead.
        if (any)
            return ns / 1e3;
    }
    std::ifstream in(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or ')'. Searching for
    // the last ')' keeps such a name from shifting the fields that follow.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    // Steps over the ')' and the space after it, to the state field.
    std::size_t p = close + 2;
    while (p < text.size())
    {
        std::size_t e = text.find(' ', p);
        fields.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    // fields[0] is field 3 (state); utime is field 14, stime field 15.
    if (fields.size() < 13)
        return 0;
    // An index here is the field number less 3, so field 14 is at 11 and field 15 at 12.
    double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    // With 100 ticks per second, 250 ticks become 2,500,000 microseconds. The value is a running
    // total, so callers subtract two readings.
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "VmRSS" or "VmHWM" of the process, in kB.
long ProcessMemoryKb(int pid, const char* key)
{
    // Looks for the line that starts with the key and reads the number after it. For "VmRSS:" the
    // extra 1 steps over the tab; strtol then skips blanks and stops before "kB". Returns 0 if the
    // process or the line is not there.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return 0;
}

// Writes 16 bytes: the time at 0, the sender at 8 and the sequence at 12, in native byte order
// since this same process reads them back. It must run after the status record is copied in, which
// would overwrite the stamp, and before the message is encrypted.
void Stamp(char* message, unsigned sender, std::uint32_t sequence)
{
    std::uint64_t now = NowNs();
    std::memcpy(message + StampOffset, &now, 8);
    std::memcpy(message + StampOffset + 8, &sender, 4);
    std::memcpy(message + StampOffset + 12, &sequence, 4);
}

// What every receiver side counts.
struct Tally
{
    std::uint64_t received = 0;
    std::uint64_t foreign = 0; // packets that were not load messages
    // One entry per received message, in order of arrival until Run sorts them for the
    // percentiles.
    std::vector<std::uint32_t> latencyUs;

    // The caller must pass at least MessageSize readable bytes and have checked that this is a
    // load message, since nothing is verified here.
    void Count(const char* message)
    {
        std::uint64_t sent;
        std::memcpy(&sent, message + StampOffset, 8);
        std::uint64_t now = NowNs();
        // Whole microseconds, rounded down: 2,500,999 ns count as 2500. A send time that is not
        // earlier than now counts as 0 rather than wrapping round. 32 bits hold about 71 minutes.
        latencyUs.push_back(static_cast<std::uint32_t>(now > sent ? (now - sent) / 1000 : 0));
        ++received;
    }
};

// ---- castellan side ---------------------------------------------------------------------------

class CCollectSink : public PacketWrap::IUnwrapSink
{
public:
    // Keeps a reference, so the tally must outlive the sink; Run declares the tally first.
    explicit CCollectSink(Tally& tally) : m_tally(tally) {}
    // One buffer that only grows serves the packets of all receivers. This works because
    // DeliverPacket is done with a packet when it returns, so nothing may keep a pointer into it
    // for later.
    char* AllocatePacket(std::size_t size, bool) override
    {
        if (m_storage.size() < size)
            m_storage.resize(size);
        return m_storage.data();
    }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        // castellan sends the records of one pulse in packets of up to 177: each record is one
        // delivered message, counted as if it had come alone.
        auto* header = reinterpret_cast<PacketHeader*>(packet);
        constexpr std::size_t Fixed = sizeof(ServerManage::ManagePacket);
        constexpr std::size_t Record = sizeof(ServerManage::ProcessStatus);
        // The length must be the header plus a whole number of records, at least one. Testing the
        // minimum first also keeps the subtraction of Fixed from wrapping below zero.
        if (header->Cmd != ServerManage::CMD_PROCESS_STATUS || length < MessageSize || (length - Fixed) % Record != 0)
        {
            ++m_tally.foreign;
            return;
        }
        // Header and one record are put together in the layout of a single message, so that
        // StampOffset points at the stamp of each record. A packet with three records gives three
        // counts.
        char one[MessageSize];
        std::memcpy(one, packet, Fixed);
        for (std::size_t at = Fixed; at < length; at += Record)
        {
            std::memcpy(one + Fixed, packet + at, Record);
            m_tally.Count(one);
        }
    }
    void FreePacket(char*) override {}

private:
    Tally& m_tally;
    std::vector<char> m_storage;
};

// State kept for one receiving connection between reads. For castellan and floor, stream holds the
// plain bytes of a packet that has not fully arrived; for Redis, the parser plays that part.
struct Receiver
{
    int fd = -1;
    std::string stream;
    Resp::CParser resp;
};

// Takes the first line only and cuts trailing carriage returns and spaces, so a file with Windows
// line ends works and a password cannot end in a space. An empty result counts as failure.
bool ReadPassword(const std::string& file, std::string& password)
{
    std::ifstream in(file);
    if (!std::getline(in, password))
        return false;
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n' || password.back() == ' '))
        password.pop_back();
    return !password.empty();
}

// Logs one console in; true on answer code 0.
bool LoginConsole(CTlsLinks& links, int fd, const std::string& id, const std::string& password)
{
    // The request is a zero-filled header followed by one user record.
    std::string source(sizeof(ServerManage::UserPacket) + sizeof(ServerManage::UserInfo), '\0');
    source[12] = 1;
    ServerManage::UserInfo record{};
    // One byte less than the field is copied into a zeroed record, so the id stays terminated. The
    // password is copied by length instead and may fill its field to the last byte without a
    // terminator.
    std::strncpy(record.szID, id.c_str(), sizeof(record.szID) - 1);
    std::memcpy(record.szPassword, password.data(), std::min(password.size(), sizeof(record.szPassword)));
    std::memcpy(source.data() + sizeof(ServerManage::UserPacket), &record, sizeof(record));
    // Sized for the worst case, since compression can make a small input larger. After wrapping,
    // only the first size bytes are sent.
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped.size();
    if (!PacketWrap::WrapCompress(wrapped.data(), size, source.data(), source.size(), ServerManage::CMD_AUTH_USER, 0, 0))
        return false;
    if (!SendOn(links, fd, wrapped.data(), size))
        return false;

    // Catches the answer to the login. The code stays at -1 until a CMD_AUTH_USER packet arrives;
    // other packets that come in between are dropped.
    struct AnswerSink : PacketWrap::IUnwrapSink
    {
        std::vector<char> storage;
        int code = -1;
        char* AllocatePacket(std::size_t size, bool) override
        {
            storage.resize(size);
            return storage.data();
        }
        void DeliverPacket(char* packet, std::size_t) override
        {
            auto* header = reinterpret_cast<PacketHeader*>(packet);
            if (header->Cmd == ServerManage::CMD_AUTH_USER)
                code = header->Error;
        }
        void FreePacket(char*) override {}
    } sink;
    std::string stream;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (sink.code < 0 && Clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        if (links.Enabled())
        {
            if (!links.Receive(fd, buffer, static_cast<std::size_t>(n), stream))
                return false;
        }
        else
            stream.append(buffer, static_cast<std::size_t>(n));
        // Only whole packets are consumed. The bytes of an incomplete one stay in the stream and
        // are completed by the next read.
        std::size_t consumed = 0;
        if (PacketWrap::UnwrapStream(stream.data(), stream.size(), consumed, sink) != PacketWrap::UnwrapError::None)
            return false;
        stream.erase(0, consumed);
    }
    // A timeout leaves the code at -1, so it is reported in the same way as a refused login.
    return sink.code == 0;
}

// ---- the run --------------------------------------------------------------------------------

int Run(const Options& o)
{
    const bool redis = o.target == "redis";
    // The floor relay speaks castellan's packets to logged-in consoles but has no login.
    const bool floor = o.target == "floor";
    const char* label = redis ? "redis" : floor ? "floor" : "castellan";
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        // Each peer needs a descriptor of its own: the default 1000 agents and 50 consoles already
        // exceed the common soft limit of 1024. The soft limit is raised to the hard one, which
        // needs no privilege.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Receivers first, so that nothing sent is missed.
    std::string password;
    // Only castellan needs a login, so the other targets run without a password file. Return code
    // 2 stands for a setup that failed, as opposed to 1 for lost deliveries.
    if (!redis && !floor && !ReadPassword(o.passwordFile, password))
    {
        std::fprintf(stderr, "[%s] cannot read the console password from '%s'\n", label, o.passwordFile.c_str());
        return 2;
    }
    CTlsLinks links;
    if (!o.tlsCA.empty() && !links.Open(o.tlsCA))
        return 2;
    std::vector<Receiver> receivers(o.consoles);
    for (unsigned i = 0; i < o.consoles; ++i)
    {
        Receiver& r = receivers[i];
        r.fd = ConnectFrom("127.0.0.1", redis ? o.redisPort : o.consolePort);
        if (r.fd < 0)
        {
            std::fprintf(stderr, "[%s] receiver %u cannot connect: %s\n", label, i, std::strerror(errno));
            return 2;
        }
        if (links.Enabled() && !links.Handshake(r.fd))
        {
            std::fprintf(stderr, "[%s] receiver %u: no TLS handshake\n", label, i);
            return 2;
        }
        // Redis does not keep channel messages for later subscribers, so each subscription must be
        // confirmed before publishing starts, or early messages would be counted as lost.
        if (redis)
        {
            std::string cmd = Resp::EncodeCommand({"SUBSCRIBE", RedisChannel});
            bool ok = SendAll(r.fd, cmd.data(), cmd.size());
            Resp::Value v;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            bool subscribed = false;
            char buffer[4096];
            while (ok && !subscribed && Clock::now() < deadline)
            {
                pollfd p{r.fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = ::recv(r.fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                // Feeds the receiver's own parser, not a temporary one, so bytes that follow the
                // confirmation are still there when the main loop reads on.
                r.resp.Feed(buffer, static_cast<std::size_t>(n));
                while (r.resp.Next(v))
                    if (v.type == '*' && !v.items.empty() && v.items[0].text == "subscribe")
                        subscribed = true;
            }
            if (!subscribed)
            {
                std::fprintf(stderr, "[%s] subscriber %u not subscribed\n", label, i);
                return 2;
            }
        }
        else if (!floor)
        {
            char id[32];
            // At least two digits: with the default prefix the accounts run fan00, fan01 and so
            // on, and fan100 after fan99. They must exist beforehand and share one password.
            std::snprintf(id, sizeof(id), "%s%02u", o.accountPrefix.c_str(), i);
            if (!LoginConsole(links, r.fd, id, password))
            {
                std::fprintf(stderr, "[%s] console %s could not log in\n", label, id);
                return 2;
            }
        }
    }

    std::vector<int> senders(o.agents, -1);
    for (unsigned i = 0; i < o.agents; ++i)
    {
        // Agents come from an address of their own each, while Redis publishers all use 127.0.0.1.
        senders[i] = ConnectFrom(redis ? "127.0.0.1" : MachineAddress(i), redis ? o.redisPort : o.agentPort);
        if (senders[i] < 0)
        {
            std::fprintf(stderr, "[%s] sender %u (%s) cannot connect: %s\n", label, i, MachineAddress(i).c_str(),
                         std::strerror(errno));
            return 2;
        }
        if (links.Enabled() && !links.Handshake(senders[i]))
        {
            std::fprintf(stderr, "[%s] sender %u: no TLS handshake\n", label, i);
            return 2;
        }
    }
    // Let the server take every connection in (castellan registers agents on its next pulses),
    // and let the receivers' login traffic pass.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (unsigned i = 0; i < o.consoles; ++i)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, receivers[i].fd, &ev);
    }
    // Senders are watched too, so that what the server sends them, such as the replies to PUBLISH,
    // is read and does not pile up, and so that a closed connection is noticed.
    for (unsigned i = 0; i < o.agents; ++i)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Bit 32 marks a sender and the low 32 bits hold the index: sender 5 is 0x100000005,
        // receiver 5 is plain 5. The event loop splits the two again.
        ev.data.u64 = 0x100000000ull | i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, senders[i], &ev);
    }

    if (o.idleSeconds > 0)
    {
        // Everyone connected, nobody talking: what the server spends on its own per second.
        const double idleStart = ProcessCpuUs(o.serverPid);
        const auto idleWall = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const double idleUs = ProcessCpuUs(o.serverPid) - idleStart;
        const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleWall).count();
        // A fully used core is 1,000,000 microseconds per second, hence the 1e4 for percent:
        // 30,000 us over 10 s is 0.3 %.
        const double percent = idleSeconds > 0 ? idleUs / 1e4 / idleSeconds : 0.0;
        std::printf("[%s] idle: server CPU %.1f ms over %.1f s with %u agents and %u consoles connected: %.3f %% of a core\n",
                    label, idleUs / 1e3, idleSeconds, o.agents, o.consoles, percent);
        std::printf("[%s] RESULT idle_cpu_pct=%.4f\n", label, percent);
        std::fflush(stdout);
    }

    Tally tally;
    // Reserved up front so that growing the vector does not stall the timed loop and distort
    // latencies. The defaults give 1000 * 30 * 50 + 1024 = 1,501,024 entries, about 6 MB.
    tally.latencyUs.reserve(static_cast<std::size_t>(o.agents) * o.seconds * 1000 / o.periodMs * o.consoles + 1024);
    CCollectSink sink(tally);
    std::uint64_t sent = 0;
    std::uint64_t sendFailures = 0;
    // Only whole rounds are sent: 30 s with a period of 700 ms gives 42 rounds, so 42,000 messages
    // from 1000 agents. A period longer than the run gives none, and the loop below ends at once.
    const std::uint64_t total = static_cast<std::uint64_t>(o.agents) * (o.seconds * 1000ull / o.periodMs);
    const std::uint64_t periodNs = o.periodMs * 1000000ull;

    char message[MessageSize];
    std::string redisFrame;
    std::vector<char> buffer(1 << 20);
    const double cpuStart = ProcessCpuUs(o.serverPid);
    const auto wallStart = Clock::now();
    const std::uint64_t startNs = NowNs();
    std::uint64_t lastDeliveryNs = startNs;
    // Zero means that the last message has not been sent yet.
    std::uint64_t drainDeadline = 0;

    for (;;)
    {
        // Sends that are due: sender g % N, round g / N, evenly spread over each period.
        std::uint64_t now = NowNs();
        // Message k is due at k * period / agents after the start. With 1000 agents and 1000 ms
        // that is one per millisecond; message 2500 is due at 2.5 s, from sender 500 in round 2.
        // Due times come from the start rather than the previous send, so delays do not add up.
        // After a delay the overdue messages go out together, up to the time read above.
        while (sent < total && startNs + sent * periodNs / o.agents <= now)
        {
            unsigned sender = static_cast<unsigned>(sent % o.agents);
            auto sequence = static_cast<std::uint32_t>(sent / o.agents);
            // Built afresh for each send, because WrapCrypt works in this same buffer and leaves
            // the previous message encrypted in it.
            std::memset(message, 0, sizeof(message));
            auto* m = reinterpret_cast<ServerManage::ManagePacket*>(message);
            m->Cmd = ServerManage::CMD_PROCESS_STATUS;
            m->usDataLen = sizeof(ServerManage::ProcessStatus);
            ServerManage::ProcessStatus status{};
            status.dwRunID = 100000 + sender;
            status.dwProcessFlags = ServerManage::ProcessStatus::RunningFlag;
            std::memcpy(m->Data(), &status, sizeof(status));
            Stamp(message, sender, sequence);
            bool ok;
            if (redis)
            {
                // The view carries an explicit length because the binary message contains zero
                // bytes. Redis gets it without castellan's wrapping, so both targets carry the
                // same payload size.
                redisFrame = Resp::EncodeCommand({"PUBLISH", RedisChannel, std::string_view(message, sizeof(message))});
                ok = SendAll(senders[sender], redisFrame.data(), redisFrame.size());
            }
            else
            {
                // Wrapping comes last, after the stamp, and the length on the wire stays that of
                // the message.
                ok = PacketWrap::WrapCrypt(message, sizeof(message), ServerManage::CMD_PROCESS_STATUS, 0, 0) &&
                     SendOn(links, senders[sender], message, sizeof(message));
            }
            if (!ok)
                ++sendFailures;
            // A failed send still moves the schedule on, so one dead connection cannot hold up the
            // others. It is left out of the expected deliveries instead.
            ++sent;
        }
        const std::uint64_t expected = (sent - sendFailures) * o.consoles;
        if (sent == total)
        {
            // Set once, on the first pass after the last send. The loop then ends as soon as all
            // expected deliveries are in; if some are missing, it waits the full 10 s.
            if (drainDeadline == 0)
                drainDeadline = now + 10ull * 1000000000ull;
            if (tally.received >= expected || now >= drainDeadline)
                break;
        }

        int timeoutMs = 50;
        if (sent < total)
        {
            std::uint64_t next = startNs + sent * periodNs / o.agents;
            // Sleeps until the next send is due, but at most 50 ms. Rounding down to whole
            // milliseconds turns a gap of 0.7 ms into 0, so the loop polls without sleeping rather
            // than sending late.
            timeoutMs = next > now ? static_cast<int>(std::min<std::uint64_t>((next - now) / 1000000, 50)) : 0;
        }
        epoll_event events[256];
        int n = ::epoll_wait(ep, events, 256, timeoutMs);
        for (int e = 0; e < n; ++e)
        {
            const bool isSender = (events[e].data.u64 >> 32) != 0;
            const unsigned index = static_cast<unsigned>(events[e].data.u64 & 0xFFFFFFFFu);
            int fd = isSender ? senders[index] : receivers[index].fd;
            // Reads until the socket is empty. An interrupted or failed epoll_wait returns -1, and
            // this part is then skipped for that pass.
            for (;;)
            {
                ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got <= 0)
                {
                    // errno means something only when recv returned -1, so the test for 0 comes
                    // first.
                    if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    {
                        // Taken out of epoll because a closed socket would otherwise be reported
                        // as readable on each wait and keep the loop spinning. The descriptor
                        // itself is closed at the end of Run.
                        std::fprintf(stderr, "[%s] %s %u: connection closed by the server\n", label,
                                     isSender ? "sender" : "receiver", index);
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    }
                    break;
                }
                if (isSender)
                    continue; // publish replies / anything castellan sends an agent
                Receiver& r = receivers[index];
                // Compared after parsing, since a read may bring only part of a packet, or foreign
                // ones, and then must not move the time of the last delivery.
                const std::uint64_t before = tally.received;
                if (redis)
                {
                    r.resp.Feed(buffer.data(), static_cast<std::size_t>(got));
                    Resp::Value v;
                    while (r.resp.Next(v))
                    {
                        // A published message arrives as three items: "message", the channel and
                        // the payload. Anything else, or a payload of another size, is counted as
                        // foreign.
                        if (v.type == '*' && v.items.size() == 3 && v.items[0].text == "message" &&
                            v.items[2].text.size() == MessageSize)
                            tally.Count(v.items[2].text.data());
                        else
                            ++tally.foreign;
                    }
                }
                else
                {
                    if (!links.Enabled())
                        r.stream.append(buffer.data(), static_cast<std::size_t>(got));
                    else if (!links.Receive(fd, buffer.data(), static_cast<std::size_t>(got), r.stream))
                    {
                        std::fprintf(stderr, "[%s] receiver %u: broken TLS stream\n", label, index);
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        // Gives up this receiver only; the others go on. What it no longer
                        // receives stays in the expected count and shows up as lost.
                        break;
                    }
                    std::size_t consumed = 0;
                    if (PacketWrap::UnwrapStream(r.stream.data(), r.stream.size(), consumed, sink) !=
                        PacketWrap::UnwrapError::None)
                    {
                        std::fprintf(stderr, "[%s] receiver %u: broken stream\n", label, index);
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        break;
                    }
                    // Removes the packets already delivered; the start of an incomplete one stays
                    // at the front for the next read.
                    r.stream.erase(0, consumed);
                }
                if (tally.received != before)
                    lastDeliveryNs = NowNs();
            }
        }
    }
    // Read before the sorting and printing below, so the interval covers the sends and the drain
    // but not the evaluation.
    const double cpuEnd = ProcessCpuUs(o.serverPid);
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    // Ends at the last delivery, so time spent waiting for lost messages does not lower the
    // delivery rate.
    const double activeSeconds = static_cast<double>(lastDeliveryNs - startNs) / 1e9;
    const long rssKb = ProcessMemoryKb(o.serverPid, "VmRSS:");
    const long hwmKb = ProcessMemoryKb(o.serverPid, "VmHWM:");

    const std::uint64_t expected = (sent - sendFailures) * o.consoles;
    // The comparison keeps the unsigned difference from wrapping if more arrived than expected;
    // that case counts as no loss.
    const std::uint64_t lost = expected > tally.received ? expected - tally.received : 0;
    std::sort(tally.latencyUs.begin(), tally.latencyUs.end());
    // Needs the sorted list. The rank is rounded down: of 1000 entries, 0.99 * 999 = 989.01 picks
    // index 989, and 1.0 picks the last. Microseconds become milliseconds; without any delivery
    // the result is 0.
    auto pct = [&](double q) {
        if (tally.latencyUs.empty())
            return 0.0;
        std::size_t i = static_cast<std::size_t>(q * static_cast<double>(tally.latencyUs.size() - 1));
        return tally.latencyUs[i] / 1000.0;
    };
    // The whole CPU use of the server process between the two readings, so its idle work is
    // included. As an example, 3 s over 1,500,000 deliveries is 2 us per delivery.
    const double cpuUs = cpuEnd - cpuStart;
    std::printf("[%s] senders %u receivers %u seconds %u period %u ms message %zu bytes\n", label, o.agents,
                o.consoles, o.seconds, o.periodMs, MessageSize);
    std::printf("[%s] sent %llu (failed %llu) expected deliveries %llu received %llu lost %llu\n", label,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sendFailures),
                static_cast<unsigned long long>(expected), static_cast<unsigned long long>(tally.received),
                static_cast<unsigned long long>(lost));
    std::printf("[%s] deliveries per second: %.1f\n", label,
                activeSeconds > 0 ? static_cast<double>(tally.received) / activeSeconds : 0.0);
    std::printf("[%s] server CPU: %.3f s over %.1f s; CPU per delivery: %.3f us\n", label, cpuUs / 1e6, wallSeconds,
                tally.received ? cpuUs / static_cast<double>(tally.received) : 0.0);
    std::printf("[%s] server resident memory: %.1f MB (peak %.1f MB)\n", label, rssKb / 1024.0, hwmKb / 1024.0);
    std::printf("[%s] latency ms: p50 %.1f p90 %.1f p99 %.1f max %.1f\n", label, pct(0.50), pct(0.90), pct(0.99),
                pct(1.0));
    std::printf("[%s] RESULT cpu_us_per_delivery=%.4f lost=%llu p99_ms=%.1f rss_mb=%.1f\n", label,
                tally.received ? cpuUs / static_cast<double>(tally.received) : 0.0,
                static_cast<unsigned long long>(lost), pct(0.99), rssKb / 1024.0);
    std::fflush(stdout);

    for (int fd : senders)
        ::close(fd);
    for (Receiver& r : receivers)
        ::close(r.fd);
    ::close(ep);
    // The exit code tells a script the outcome: 0 for no loss, 1 for lost deliveries, 2 for wrong
    // arguments or a failed setup. Failed sends do not change it, as they are not expected to
    // arrive.
    return lost == 0 ? 0 : 1;
}

// Later options override earlier ones and the defaults in Options. An unknown option fails at
// once; the ranges are checked only after all options are read.
bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. The bounds check
        // keeps an option at the very end from reading past argv.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--target")
            o.target = next();
        else if (a == "--agent-port")
            o.agentPort = static_cast<unsigned short>(std::atoi(next()));
        else if (a == "--console-port")
            o.consolePort = static_cast<unsigned short>(std::atoi(next()));
        else if (a == "--port")
            o.redisPort = static_cast<unsigned short>(std::atoi(next()));
        else if (a == "--server-pid")
            o.serverPid = std::atoi(next());
        else if (a == "--agents")
            o.agents = static_cast<unsigned>(std::atoi(next()));
        else if (a == "--consoles")
            o.consoles = static_cast<unsigned>(std::atoi(next()));
        else if (a == "--seconds")
            o.seconds = static_cast<unsigned>(std::atoi(next()));
        else if (a == "--period-ms")
            o.periodMs = static_cast<unsigned>(std::atoi(next()));
        else if (a == "--idle-seconds")
            o.idleSeconds = static_cast<unsigned>(std::atoi(next()));
        else if (a == "--account-prefix")
            o.accountPrefix = next();
        else if (a == "--password-file")
            o.passwordFile = next();
        else if (a == "--tls-ca")
            o.tlsCA = next();
        else
            return false;
    }
    // Zero agents or a zero period would be a division by zero in Run. The upper limit on agents
    // also rejects a negative count, which becomes a huge number when cast to unsigned.
    return (o.target == "castellan" || o.target == "redis" || o.target == "floor") && o.serverPid > 0 && o.agents > 0 && o.consoles > 0 &&
           o.seconds > 0 && o.periodMs > 0 && o.agents < 60000;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::fprintf(stderr,
                     "usage: zir_fanout --target castellan|floor|redis --server-pid PID [--agent-port P --console-port C "
                     "--account-prefix X --password-file F | --port P] [--agents N] [--consoles M] [--seconds S] "
                     "[--period-ms T] [--idle-seconds S]\n");
        return 2;
    }
    return Run(o);
}
