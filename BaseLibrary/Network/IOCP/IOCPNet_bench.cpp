/*
 * Measures the latency of the engine with a plain blocking socket as client and a session that
 * echoes as server, both in one process. The benchmark thread sends a message and waits for the
 * whole echo, while an engine worker parses and answers it, so one message is under way at a time.
 * Process is never called, so the timing holds no pass.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/IOCP/Overlapped.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"

namespace
{
// Sends back every byte it receives straight from the worker (no pass needed).
class CEchoDispatch : public CPacketDispatch
{
public:
    explicit CEchoDispatch(CSession& session) : CPacketDispatch(session) {}
    bool ParseData(char* data, std::uint32_t& length) override
    {
        CBuffer* reply = GetSession().GetPolicy().GetBufferFactory().Create(length);
        std::memcpy(reply->wr_ptr(), data, length);
        // The copy does not move the write position; this call makes the copied bytes part of the
        // buffer's content.
        reply->wr_ptr(length);
        // A refused buffer still belongs to the caller and must be released here; an accepted one
        // is the session's.
        if (!GetSession().SendPending(reply))
            reply->Release();
        (void)GetSession().FlushSend();
        return true;
    }
    bool Dispatch() override { return true; }
};
} // namespace

// One 64-byte round trip through an engine session on loopback: receive completion, parse,
// queue, send completion. Reports the overlapped records whose state did not fit their memory.
static void BM_EngineEchoRoundTrip(benchmark::State& state)
{
    CIOCPNet net;
    CSessionPolicy* policy = CSessionPolicy::Create<CEchoDispatch>();
    if (!net.Initialize() || !net.AddListener(policy, "127.0.0.1", 0, 10))
    {
        state.SkipWithError("engine did not start");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(net.GetListenerPort(0));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        state.SkipWithError("connect failed");
        return;
    }
    char message[64] = {};
    char reply[64];
    // The count is shared by the whole process, so only its growth during the loop is reported.
    const std::uint64_t fallbacksBefore = COverlapped::GetHeapFallbackCount();
    for (auto _ : state)
    {
        if (::send(fd, message, sizeof(message), 0) != static_cast<ssize_t>(sizeof(message)))
        {
            state.SkipWithError("send failed");
            break;
        }
        std::size_t got = 0;
        // TCP may deliver the echo in pieces, say 40 bytes and then 24. A wait of 2 s without
        // data, a close or an error leaves got short of 64.
        while (got < sizeof(reply))
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1)
                break;
            const ssize_t n = ::recv(fd, reply + got, sizeof(reply) - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got != sizeof(reply))
        {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["heap_fallbacks"] =
        static_cast<double>(COverlapped::GetHeapFallbackCount() - fallbacksBefore);
    ::close(fd);
    (void)net.Destroy();
    // Gives back the reference from Create, after Destroy has returned the engine's own.
    policy->Release();
}
// Wall time is used because the workers' share and the waiting in poll do not show in this
// thread's CPU time.
BENCHMARK(BM_EngineEchoRoundTrip)->UseRealTime();
