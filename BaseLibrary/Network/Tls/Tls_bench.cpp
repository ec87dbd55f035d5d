// What one TLS record costs castellan on an established channel (the farm CA's certificates):
// sealing a small packet as an agent sends it and opening it on the other side, and sealing a
// pulse's relays to a console in full records. The fan-out over TLS pays these per delivery on
// top of the plain wire; here they are alone, without sockets.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"

namespace
{
struct CPair
{
    std::unique_ptr<CTlsContext> serverContext;
    std::unique_ptr<CTlsContext> clientContext;
    std::unique_ptr<CTlsChannel> client;
    std::unique_ptr<CTlsChannel> server;

    bool Open()
    {
        // The certificates only for the contexts' making: the directory goes at once.
        char pattern[] = "/tmp/zir-tls-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return false;
        CFarmCertificates ca(pattern);
        bool created = false;
        std::string error;
        if (ca.Init({"127.0.0.1"}, created, error))
        {
            serverContext =
                CTlsContext::ForServer({ca.PathOf("castellan.pem"), ca.PathOf("castellan.key"), "", ""}, error);
            clientContext = CTlsContext::ForClient({ca.PathOf("farm-ca.pem"), "", "", ""}, error);
        }
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        if (!serverContext || !clientContext)
            return false;
        client = CTlsChannel::Connect(*clientContext, "127.0.0.1", error);
        server = CTlsChannel::Accept(*serverContext, error);
        for (int round = 0; round < 10 && !(client->IsOpen() && server->IsOpen()); ++round)
        {
            Move(*client, *server);
            Move(*server, *client);
        }
        return client->IsOpen() && server->IsOpen();
    }
    static void Move(CTlsChannel& from, CTlsChannel& to)
    {
        char chunk[32768];
        while (std::size_t n = from.TakeWire(chunk, sizeof(chunk)))
            to.Feed(chunk, n);
    }
};

// One record of `size` plain bytes: sealed by one side, its bytes fed to the other, opened.
void RecordThroughAChannel(benchmark::State& state)
{
    CPair pair;
    if (!pair.Open())
    {
        state.SkipWithError("no TLS channel pair");
        return;
    }
    const std::vector<char> plain(static_cast<std::size_t>(state.range(0)), 'x');
    std::vector<char> wire(plain.size() + 1024);
    std::vector<char> out(plain.size());
    for (auto _ : state)
    {
        pair.client->WritePlain(plain.data(), plain.size());
        const std::size_t n = pair.client->TakeWire(wire.data(), wire.size());
        pair.server->Feed(wire.data(), n);
        benchmark::DoNotOptimize(pair.server->ReadPlain(out.data(), out.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// An agent's status packet (124 bytes with its header), and a pulse's relays to one console.
BENCHMARK(RecordThroughAChannel)->Arg(124)->Arg(16384);
} // namespace
