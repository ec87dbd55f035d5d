// Received bytes on a port that offers TLS, where a handshake is part of each input: raw bytes
// from a would-be client (the first byte's verdict, then ClientHello parsing by a fresh server
// channel), raw records thrown at a freshly established channel (nothing may come out that was
// not sent), and a client's last handshake flight with its first records behind it, fed in
// pieces (the server finishes the handshake and hands every plain byte over, exactly). Every
// input pays for a key exchange, so this target is slow; fuzz_tls_stream does the sniff and the
// hand-over of an established channel millions of times. Any crash, leak, out-of-bounds access
// or broken invariant is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BaseLibrary/Network/Tls/TransportSecurity.h"
#include "ZirServerLibrary/Network/Packet/TlsFuzzSupport.h"

namespace
{
using namespace TlsFuzz;

void RawFromAClient(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    if (ClassifyFirstByte(data[0]) != FirstByte::TlsHandshake)
    {
        std::vector<char> stream(data, data + size);
        std::size_t consumed = 0;
        CountingSink sink;
        (void)PacketWrap::UnwrapStream(stream.data(), stream.size(), consumed, sink);
        Check(consumed <= size);
        return;
    }
    std::string error;
    auto server = CTlsChannel::Accept(*Farm().server, error);
    Check(server != nullptr);
    const std::size_t piece = size > 1 ? 1 + data[size - 1] * 16 : size;
    for (std::size_t at = 0; at < size; at += piece)
    {
        server->Feed(data + at, std::min(piece, size - at));
        // No handshake can finish with bytes made without the server's fresh key share: the
        // channel never opens, and nothing plain comes out.
        Check(!server->IsOpen());
        char probe[64];
        Check(server->ReadPlain(probe, sizeof(probe)) == 0);
        char wire[4096];
        while (server->TakeWire(wire, sizeof(wire)) != 0)
        {
        }
        if (server->GetStatus() == CTlsChannel::Status::Failed)
            return;
    }
}

void RecordsAtAChannel(const std::uint8_t* data, std::size_t size)
{
    CPair pair = Established();
    CHandOver handOver;
    std::string seen;
    pair.server->Feed(data, size);
    (void)handOver.Drain(*pair.server, 4096, &seen);
    // Without the keys no record decrypts: nothing plain comes out of bytes the client did not seal.
    Check(seen.empty());
}

void FinishedWithFirstRecords(const std::uint8_t* data, std::size_t size)
{
    // As a client sends them at once: its Finished and its first packets, in one stream that
    // arrives in pieces of any size, so the handshake ends in the middle of a receive.
    CPair pair = Established(true);
    const std::size_t piece = Piece(data, size);
    std::string sent(reinterpret_cast<const char*>(data), size);
    Check(pair.client->WritePlain(data, size));
    std::string wire;
    char chunk[16384];
    while (std::size_t n = pair.client->TakeWire(chunk, sizeof(chunk)))
        wire.append(chunk, n);
    CHandOver handOver;
    std::string seen;
    bool intact = true;
    for (std::size_t at = 0; at < wire.size(); at += piece)
    {
        pair.server->Feed(wire.data() + at, std::min(piece, wire.size() - at));
        Check(pair.server->GetStatus() != CTlsChannel::Status::Failed);
        intact = handOver.Take(*pair.server, piece, intact, seen);
    }
    Check(pair.server->IsOpen());
    Check(seen == sent);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 8)
    {
    case 0:
        FinishedWithFirstRecords(data + 1, size - 1);
        break;
    case 1:
        RecordsAtAChannel(data + 1, size - 1);
        break;
    default:
        RawFromAClient(data + 1, size - 1);
        break;
    }
    return 0;
}
