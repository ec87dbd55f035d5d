// Arbitrary received bytes through the server's and the console's unwrap, through the safe
// decompressor, and through both wraps and back. Any crash, leak, out-of-bounds access or
// broken invariant (trap) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "ClientNet/NetworkMsgBlock.h"
#include "ClientNet/ReceiveUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

// Exact-size heap storage per packet, so that any write past the requested size is caught.
class HeapSink : public PacketWrap::IUnwrapSink
{
public:
    ~HeapSink() override
    {
        for (char* p : m_delivered)
        {
            delete[] p;
        }
    }
    char* AllocatePacket(std::size_t size, bool compressed) override
    {
        Check(m_outstanding == nullptr);
        Check(compressed ? size == PacketLimits::MaxPacketLength : size >= PacketLimits::HeaderSize);
        m_outstanding = new char[size];
        m_size = size;
        return m_outstanding;
    }
    void DeliverPacket(char* packet, std::size_t length) override
    {
        Check(packet == m_outstanding && length <= m_size && length >= PacketLimits::HeaderSize);
        PacketHeader h;
        std::memcpy(&h, packet, sizeof(h));
        Check(h.StartBit == PacketHeader::StartBitValue && (h.Len & PacketHeader::LengthMask) == length);
        m_delivered.push_back(packet);
        m_outstanding = nullptr;
    }
    void FreePacket(char* packet) override
    {
        Check(packet == m_outstanding);
        delete[] packet;
        m_outstanding = nullptr;
    }

private:
    std::vector<char*> m_delivered;
    char* m_outstanding = nullptr;
    std::size_t m_size = 0;
};

class BlockSink : public ClientNet::IReceivedBlockSink
{
public:
    CNetworkMsgBlock* CreateBlock(std::size_t size) override
    {
        m_blocks.push_back(std::make_unique<CNetworkMsgBlock>(size));
        return m_blocks.back().get();
    }
    void EnqueueBlock(CNetworkMsgBlock* block) override { Check(block->Length() >= PacketLimits::HeaderSize); }
    void ReleaseBlock(CNetworkMsgBlock*) override {}

private:
    std::vector<std::unique_ptr<CNetworkMsgBlock>> m_blocks;
};

void ServerSide(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return;
    }
    std::vector<char> stream(data, data + size);
    HeapSink sink;
    std::size_t consumed = 0;
    const PacketWrap::UnwrapError error = PacketWrap::UnwrapStream(stream.data(), stream.size(), consumed, sink);
    Check(consumed <= size);
    // What was not consumed is left exactly as received.
    Check(std::memcmp(stream.data() + consumed, data + consumed, size - consumed) == 0);
    if (error == PacketWrap::UnwrapError::None)
    {
        Check(size - consumed < PacketLimits::MaxPacketLength);
    }
}

void ConsoleSide(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return;
    }
    CNetworkMsgBlock received(size);
    std::memcpy(received.WritePtr(), data, size);
    received.AdvanceWrite(size);
    BlockSink sink;
    const int first = ClientNet::UnwrapReceived(received, sink);
    const std::size_t left = received.Length();
    // A stream error repeats on the same bytes, and nothing more is taken.
    if (first == -1)
    {
        Check(ClientNet::UnwrapReceived(received, sink) == -1 && received.Length() == left);
    }
}

void DecompressSide(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
    {
        return;
    }
    // The first two bytes choose the output capacity.
    const std::size_t capacity = (data[0] | (data[1] << 8)) & 0x7FFF;
    std::unique_ptr<char[]> out(new char[capacity + 1]);
    std::size_t produced = capacity;
    if (PacketWrap::Decompress(reinterpret_cast<const char*>(data) + 2, size - 2, out.get(), produced))
    {
        Check(produced <= capacity);
    }
}

// Builds a stream of well-formed packets from the input and damages one byte of it, so that
// the deeper paths (decompression, split packets) are reached. Layout: damage position (2
// bytes), damage mask (1 byte), then per packet: kind, size byte, up to 32 bytes of pattern.
std::vector<char> WrappedStream(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> stream;
    if (size < 3)
    {
        return stream;
    }
    std::size_t p = 3;
    while (p + 2 <= size && stream.size() < 4 * PacketLimits::MaxPacketLength)
    {
        const std::uint8_t kind = data[p] % 3;
        const std::size_t bodySize = kind == 1 ? data[p + 1] * 65u : data[p + 1];
        p += 2;
        const std::size_t patternSize = std::min<std::size_t>(32, size - p);
        std::vector<char> packet(PacketLimits::HeaderSize + std::min(bodySize, PacketLimits::MaxBodyLength));
        for (std::size_t i = PacketLimits::HeaderSize; i < packet.size(); ++i)
        {
            packet[i] = patternSize ? static_cast<char>(data[p + (i % patternSize)]) : '\0';
        }
        p += patternSize;

        if (kind == 1)
        {
            std::vector<char> wrapped(PacketLimits::CompressBound(packet.size()));
            std::size_t length = wrapped.size();
            if (PacketWrap::WrapCompress(wrapped.data(), length, packet.data(), packet.size(), 2, 0, 0))
            {
                stream.insert(stream.end(), wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(length));
            }
        }
        else
        {
            Check(PacketWrap::WrapCrypt(packet.data(), packet.size(), 1, 0, 0));
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
    }
    const std::size_t damageAt = data[0] | (data[1] << 8);
    if (damageAt < stream.size())
    {
        stream[damageAt] = static_cast<char>(stream[damageAt] ^ data[2]);
    }
    return stream;
}

void RoundTrip(const std::uint8_t* data, std::size_t size)
{
    if (size < PacketLimits::HeaderSize || size > PacketLimits::MaxPacketLength)
    {
        return;
    }
    const char* source = reinterpret_cast<const char*>(data);
    std::vector<char> compressed(PacketLimits::CompressBound(size));
    std::size_t wrapped = compressed.size();
    std::vector<char> crypt(source, source + size);
    Check(PacketWrap::WrapCrypt(crypt.data(), size, 0x7E, 0, 0));

    HeapSink sink;
    std::size_t consumed = 0;
    Check(PacketWrap::UnwrapStream(crypt.data(), size, consumed, sink) == PacketWrap::UnwrapError::None &&
          consumed == size);
    if (PacketWrap::WrapCompress(compressed.data(), wrapped, source, size, 0x7F, 0, 0))
    {
        Check(wrapped <= PacketLimits::MaxPacketLength);
        std::vector<char> body(size);
        std::size_t produced = body.size();
        Check(PacketWrap::Decompress(compressed.data() + 12, wrapped - 12, body.data(), produced));
        Check(produced == size - 12 && std::memcmp(body.data(), source + 12, produced) == 0);
        Check(PacketWrap::UnwrapStream(compressed.data(), wrapped, consumed, sink) == PacketWrap::UnwrapError::None &&
              consumed == wrapped);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The console side reports stream errors on standard error; keep them out of the fuzzer's
    // output (which writes through its own stream, and the sanitizers to the descriptor).
    if (std::FILE* quiet = std::fopen("/dev/null", "w"))
    {
        stderr = quiet;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ServerSide(data, size);
    ConsoleSide(data, size);
    DecompressSide(data, size);
    RoundTrip(data, size);

    const std::vector<char> stream = WrappedStream(data, size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
    ServerSide(bytes, stream.size());
    ConsoleSide(bytes, stream.size());
    return 0;
}
