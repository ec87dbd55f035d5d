#pragma once
// What the TLS fuzz targets share: a farm CA's server and client contexts made once per process,
// channel pairs, the engine's hand-over of deciphered bytes to the packet unwrap (a receive-sized
// buffer, parsed, the unparsed rest kept) and the checks whose failure is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"

namespace TlsFuzz
{
inline void Check(bool condition)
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

    // After the channel was fed: the hand-over while the stream is intact (false from the first
    // stream the unwrap refuses on), and behind a refused stream, where the session would close,
    // the rest the channel still owes, so that every byte that was sent is seen.
    bool Take(CTlsChannel& channel, std::size_t piece, bool intact, std::string& seen)
    {
        if (intact)
            intact = Drain(channel, piece, &seen);
        while (!intact)
        {
            char rest[4096];
            const std::size_t got = channel.ReadPlain(rest, sizeof(rest));
            if (got == 0)
                break;
            seen.append(rest, got);
        }
        return intact;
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

inline const CFarm& Farm()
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

inline void Move(CTlsChannel& from, CTlsChannel& to)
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

// A client and a server channel with the handshake done on both sides; with `holdLastFlight`
// the client is open but its last handshake bytes (its Finished) are still in its wire queue,
// so the server finishes the handshake from whatever is fed next.
inline CPair Established(bool holdLastFlight = false)
{
    std::string error;
    CPair pair{CTlsChannel::Connect(*Farm().client, "127.0.0.1", error), CTlsChannel::Accept(*Farm().server, error)};
    for (int round = 0; round < 10 && !(pair.client->IsOpen() && (holdLastFlight || pair.server->IsOpen())); ++round)
    {
        Move(*pair.client, *pair.server);
        Move(*pair.server, *pair.client);
    }
    Check(pair.client->IsOpen() && (holdLastFlight ? !pair.server->IsOpen() : pair.server->IsOpen()));
    return pair;
}

// Piece sizes from the input: 1 to 4096 bytes.
inline std::size_t Piece(const std::uint8_t*& data, std::size_t& size)
{
    if (size < 2)
        return 4096;
    const std::size_t piece = 1 + ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % 4096);
    data += 2;
    size -= 2;
    return piece;
}
} // namespace TlsFuzz
