// Received bytes on a port that offers TLS: the first byte's verdict, then either the plain
// unwrap or a TLS server channel whose deciphered bytes go to the same unwrap, in the pieces the
// engine hands over (a receive's worth at a time, read out in bounded amounts, the unparsed rest
// kept). Three kinds of input, chosen by the first byte: raw bytes from a would-be client
// (ClientHello parsing), plain bytes sent through an established channel (what comes out must be
// exactly what went in), and raw records thrown at an established channel (nothing may come out
// that was not sent). Any crash, leak, out-of-bounds access or broken invariant is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TransportSecurity.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class CountingSink : public PacketWrap::IUnwrapSink
{
public:
    ~CountingSink() override { delete[] m_outstanding; }
    char* AllocatePacket(std::size_t size, bool) override
    {
        Check(m_outstanding == nullptr);
        m_outstanding = new char[size];
        return m_outstanding;
    }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        Check(packet == m_outstanding && length >= PacketLimits::HeaderSize);
        delete[] packet;
        m_outstanding = nullptr;
    }
    void FreePacket(char* packet) override
    {
        Check(packet == m_outstanding);
        delete[] packet;
        m_outstanding = nullptr;
    }

private:
    char* m_outstanding = nullptr;
};

// The engine's side: deciphered bytes into a receive-sized buffer, parsed, the rest kept.
class CHandOver
{
public:
    static constexpr std::size_t BufferSize = 32768;
    // Reads what the channel has in pieces of at most `piece`; false once the stream is broken.
    bool Drain(CTlsChannel& channel, std::size_t piece, std::string* seen)
    {
        for (;;)
        {
            const std::size_t room = std::min(piece, BufferSize - m_used);
            const std::size_t got = channel.ReadPlain(m_buffer + m_used, room);
            Check(got <= room);
            if (got == 0)
                return channel.GetStatus() != CTlsChannel::Status::Failed;
            if (seen)
                seen->append(m_buffer + m_used, got);
            m_used += got;
            std::size_t consumed = 0;
            CountingSink sink;
            const PacketWrap::UnwrapError error = PacketWrap::UnwrapStream(m_buffer, m_used, consumed, sink);
            Check(consumed <= m_used);
            std::memmove(m_buffer, m_buffer + consumed, m_used - consumed);
            m_used -= consumed;
            if (error != PacketWrap::UnwrapError::None || m_used == BufferSize)
                return false;
        }
    }

private:
    char m_buffer[BufferSize];
    std::size_t m_used = 0;
};

struct CFarm
{
    std::unique_ptr<CTlsContext> server;
    std::unique_ptr<CTlsContext> client;
};

const CFarm& Farm()
{
    static const CFarm farm = [] {
        char pattern[] = "/tmp/zir-fuzz-tls-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        Check(dir != nullptr);
        CFarmCertificates ca(dir);
        bool created = false;
        std::string error;
        Check(ca.Init({"127.0.0.1"}, created, error));
        CFarm made;
        made.server = CTlsContext::ForServer({ca.PathOf("castellan.pem"), ca.PathOf("castellan.key"), "", ""}, error);
        made.client = CTlsContext::ForClient({ca.PathOf("farm-ca.pem"), "", "", ""}, error);
        Check(made.server && made.client);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return made;
    }();
    return farm;
}

void Move(CTlsChannel& from, CTlsChannel& to)
{
    char chunk[16384];
    while (std::size_t n = from.TakeWire(chunk, sizeof(chunk)))
        to.Feed(chunk, n);
}

struct CPair
{
    std::unique_ptr<CTlsChannel> client;
    std::unique_ptr<CTlsChannel> server;
};

CPair Established()
{
    std::string error;
    CPair pair{CTlsChannel::Connect(*Farm().client, "127.0.0.1", error), CTlsChannel::Accept(*Farm().server, error)};
    for (int round = 0; round < 10 && !(pair.client->IsOpen() && pair.server->IsOpen()); ++round)
    {
        Move(*pair.client, *pair.server);
        Move(*pair.server, *pair.client);
    }
    Check(pair.client->IsOpen() && pair.server->IsOpen());
    return pair;
}

// Piece sizes from the input: 1 to 4096 bytes.
std::size_t Piece(const std::uint8_t*& data, std::size_t& size)
{
    if (size < 2)
        return 4096;
    const std::size_t piece = 1 + ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % 4096);
    data += 2;
    size -= 2;
    return piece;
}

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

void PlainThroughAChannel(const std::uint8_t* data, std::size_t size)
{
    // One established pair for the process: what goes through must come out, whatever came before.
    static CPair pair = Established();
    static CHandOver handOver;
    const std::size_t writePiece = Piece(data, size);
    const std::size_t readPiece = Piece(data, size);
    std::string sent(reinterpret_cast<const char*>(data), size);
    std::string seen;
    for (std::size_t at = 0; at < size; at += writePiece)
        Check(pair.client->WritePlain(data + at, std::min(writePiece, size - at)));
    char chunk[4096];
    bool intact = true;
    while (std::size_t n = pair.client->TakeWire(chunk, std::min(readPiece, sizeof(chunk))))
    {
        pair.server->Feed(chunk, n);
        if (intact)
            intact = handOver.Drain(*pair.server, readPiece, &seen);
        // Behind a stream the unwrap refused the session would close; the channel still owes
        // every byte that was sent.
        while (!intact)
        {
            char rest[4096];
            const std::size_t got = pair.server->ReadPlain(rest, sizeof(rest));
            if (got == 0)
                break;
            seen.append(rest, got);
        }
    }
    Check(pair.server->IsOpen());
    Check(seen == sent);
    if (!intact)
    {
        // A stream the unwrap refused closes the session; the next input starts afresh.
        pair = Established();
        handOver = CHandOver();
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 8)
    {
    case 0:
        PlainThroughAChannel(data + 1, size - 1);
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
