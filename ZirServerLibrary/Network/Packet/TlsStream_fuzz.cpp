// Received bytes on a port that offers TLS, without a handshake per input: the first byte's
// verdict (a plain stream goes to the packet unwrap as the engine gives it), and plain bytes
// sealed by the client of one channel pair established per process, in records of the sizes the
// input picks, arriving at the server in pieces of the sizes it picks and handed over to the
// unwrap as the engine does (a receive-sized buffer, bounded reads, the unparsed rest kept).
// What comes out of the channel must be exactly what went in, whatever came before and whatever
// the unwrap makes of it. Fast enough for millions of inputs a minute; the handshake itself is
// fuzz_tls_handover's. Any crash, leak, out-of-bounds access or broken invariant is a finding.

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

// At most this many records and this many arrivals per input: each record costs a cipher call
// on both sides, and tiny pieces of a long input would only repeat what short inputs try.
constexpr std::size_t MaxRecordsPerInput = 4;
constexpr std::size_t MaxArrivalsPerInput = 16;

void Sniffed(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || ClassifyFirstByte(data[0]) == FirstByte::TlsHandshake)
        return;
    // Not a TLS record: the plain parser decides, on the bytes as they came.
    std::vector<char> stream(data, data + size);
    std::size_t consumed = 0;
    CountingSink sink;
    (void)PacketWrap::UnwrapStream(stream.data(), stream.size(), consumed, sink);
    Check(consumed <= size);
}

void PlainThroughAChannel(const std::uint8_t* data, std::size_t size)
{
    // One established pair for the process: every input's bytes go through it after all the
    // earlier ones, as on a long-lived connection.
    static CPair pair = Established();
    static CHandOver handOver;
    std::size_t writePiece = Piece(data, size);
    std::size_t readPiece = Piece(data, size);
    writePiece = std::max(writePiece, size / MaxRecordsPerInput + 1);
    readPiece = std::max(readPiece, size / MaxArrivalsPerInput + 1);
    std::string seen;
    for (std::size_t at = 0; at < size; at += writePiece)
        Check(pair.client->WritePlain(data + at, std::min(writePiece, size - at)));
    char chunk[4096];
    bool intact = true;
    while (std::size_t n = pair.client->TakeWire(chunk, std::min(readPiece, sizeof(chunk))))
    {
        Check(pair.server->Feed(chunk, n) == CTlsChannel::Status::Open);
        intact = handOver.Take(*pair.server, readPiece, intact, seen);
    }
    Check(pair.server->IsOpen() && pair.server->PendingWire() == 0);
    Check(seen.size() == size && std::equal(seen.begin(), seen.end(), reinterpret_cast<const char*>(data)));
    // A stream the unwrap refused closes that session; the channel is intact, so the next input
    // takes the same channel with an empty hand-over buffer, as a new session's would be.
    if (!intact)
        handOver = CHandOver();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] % 4 == 0)
        Sniffed(data + 1, size - 1);
    else
        PlainThroughAChannel(data + 1, size - 1);
    return 0;
}
