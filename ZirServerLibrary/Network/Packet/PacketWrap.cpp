/*
 * Turns a plain packet into its wire form by enciphering or compressing the body and then placing
 * an enciphered header in front. Both wraps check lengths first, transform the body next and write
 * the header last, since its length word and key are known only then. The buffer variants add a
 * bounds check and move the caller's write pointer once the wrap has succeeded. Compression runs
 * through per-thread scratch memory whose teardown is recorded in a separate flag, while
 * decompression needs no scratch.
 */
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "BaseLibrary/Log/ServerLog.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketWrapCore.h"

namespace
{
using PacketLimits::HeaderSize;
using PacketLimits::MaxPacketLength;

// Per-thread memory of the compressor, made at a thread's first compression and kept: the LZO
// work area and a scratch output area for results that may not fit the caller's buffer.
struct CompressScratch
{
    ~CompressScratch();
    std::unique_ptr<lzo_align_t[]> work;
    std::unique_ptr<unsigned char[]> output;
    std::size_t outputSize = 0;
};
thread_local CompressScratch t_scratch;
// Set once the thread's scratch memory is gone: a compression from a thread_local destructor
// that runs later fails instead of writing through the freed (null) area. Trivial type, so it
// stays readable until the thread ends.
thread_local bool t_scratchGone = false;

CompressScratch::~CompressScratch()
{
    // A destructor body runs before the members are destroyed, so the flag is already set when the
    // two areas are freed.
    t_scratchGone = true;
}

bool LzoReady()
{
    // A function-local static is initialized once even when several threads arrive together, so
    // lzo_init runs a single time and a failure is remembered for the whole process.
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

} // namespace

namespace PacketWrapCore
{
void WriteHeader(char* packet, std::uint8_t cmd, std::uint16_t lengthWord, std::uint32_t key,
                 std::uint16_t spare, std::uint16_t error)
{
    PacketHeader header{};
    header.StartBit = PacketHeader::StartBitValue;
    header.Cmd = cmd;
    header.Len = lengthWord;
    header.BodyKey = key;
    header.Error = error;
    header.Spare = spare;
    // The header is built in a local and copied, so packet needs no particular alignment;
    // EncodeHeader then works on the copied bytes and must come after the copy.
    std::memcpy(packet, &header, sizeof(header));
    CPacketCipher::EncodeHeader(packet);
}
std::size_t WorstCase(std::size_t length)
{
    return length + length / 16 + 64 + 3;
}

bool CompressToScratch(const char* source, std::size_t length, char* dst, std::size_t capacity,
                       const char*& result, std::size_t& resultLength)
{
    // The flag is tested before t_scratch is touched, because reading a destroyed thread_local is
    // undefined behaviour.
    if (!LzoReady() || t_scratchGone)
    {
        return false;
    }
    CompressScratch& scratch = t_scratch;
    if (!scratch.work)
    {
        // Rounds the byte count up to whole lzo_align_t elements, so the work area is never
        // smaller than LZO asks for and is aligned for it.
        constexpr std::size_t words =
            (LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t);
        scratch.work.reset(new (std::nothrow) lzo_align_t[words]);
        if (!scratch.work)
        {
            return false;
        }
    }

    // lzo1x_1_compress takes no output limit, so it writes straight into dst only when dst can
    // hold the worst case; otherwise into the scratch area, and the caller copies what fits.
    const std::size_t worst = WorstCase(length);
    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    if (capacity < worst)
    {
        if (scratch.outputSize < worst)
        {
            // Grow in steps of 16 KiB so that packets of similar size reuse one area.
            const std::size_t size = (worst + 0x3FFF) & ~static_cast<std::size_t>(0x3FFF);
            // The size has to follow the pointer: after a failed allocation the old area is gone
            // too, and a size of 0 makes the next call try again. A 16371-byte body has a worst
            // case of 16371 + 1023 + 67 = 17461 bytes, which rounds up to 32768.
            scratch.output.reset(new (std::nothrow) unsigned char[size]);
            scratch.outputSize = scratch.output ? size : 0;
            if (!scratch.output)
            {
                return false;
            }
        }
        out = scratch.output.get();
    }

    lzo_uint produced = 0;
    if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(source), length, out, &produced,
                         scratch.work.get()) != LZO_E_OK)
    {
        return false;
    }
    result = reinterpret_cast<const char*>(out);
    resultLength = produced;
    return true;
}
bool Encipher(char* packet, std::size_t totalLength, std::uint8_t cmd, std::uint16_t spare,
              std::uint16_t error, std::uint32_t& key)
{
    // Stays 0 when there is no cipher, so the caller's log line can tell that case from a key that
    // EncodeBody refused.
    key = 0;
    CPacketCipher* cipher = CPacketCipher::Instance();
    if (cipher == nullptr)
    {
        return false;
    }
    key = cipher->GetNextKey();
    if (!CPacketCipher::EncodeBody(packet + HeaderSize, totalLength - HeaderSize, key))
    {
        return false;
    }
    // The header goes in only after the body was enciphered, so a refused key leaves the old
    // header bytes in place. The caller has limited totalLength to 16383 (0x3FFF), so OR-ing in
    // the flag cannot disturb the length.
    WriteHeader(packet, cmd, static_cast<std::uint16_t>(totalLength | PacketHeader::EncipheredFlag), key, spare,
                error);
    return true;
}

std::size_t CompressedLimit(std::size_t capacity)
{
    // The limit is exclusive, hence the + 1: with a maximum body of 16371 bytes and ample capacity
    // it is 16372, and 16371 + 12 is exactly the 16383 the length field can hold.
    return std::min(capacity, PacketLimits::MaxBodyLength + 1);
}
} // namespace PacketWrapCore

namespace PacketWrap
{
bool Compress(const char* source, std::size_t length, char* dst, std::size_t& capacity)
{
    const char* result = nullptr;
    std::size_t produced = 0;
    // The output may fill dst completely here, unlike in WrapCompress, which requires it to stay
    // below the capacity. On failure capacity keeps its entry value.
    if (!PacketWrapCore::CompressToScratch(source, length, dst, capacity, result, produced) ||
        produced > capacity)
    {
        return false;
    }
    // The pointers differ only when the output went to the scratch area; in the direct case it is
    // already in place and a copy would be onto itself.
    if (result != dst)
    {
        std::memcpy(dst, result, produced);
    }
    capacity = produced;
    return true;
}

bool Decompress(const char* source, std::size_t length, char* dst, std::size_t& capacity)
{
    if (!LzoReady())
    {
        return false;
    }
    // LZO reads this variable as the output limit and overwrites it with the decompressed length,
    // so it must start as the capacity.
    lzo_uint produced = capacity;
    if (lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(source), length,
                              reinterpret_cast<unsigned char*>(dst), &produced, nullptr) != LZO_E_OK)
    {
        return false;
    }
    capacity = produced;
    return true;
}

bool WrapCrypt(char* buffer, std::size_t totalLength, std::uint8_t cmd, std::uint16_t spare,
               std::uint16_t error)
{
    if (totalLength < HeaderSize || totalLength > MaxPacketLength)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Cmd:0x%02x Invalid packet size, Can't encrypt now. Packet length is %zu.",
                cmd, totalLength);
        return false;
    }
    std::uint32_t key = 0;
    if (!PacketWrapCore::Encipher(buffer, totalLength, cmd, spare, error, key))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Cmd:0x%02x Packet encrypt failed. Key:0x%08x", cmd, key);
        return false;
    }
    return true;
}

bool WrapCompress(char* dst, std::size_t& dstSize, const char* source, std::size_t sourceLength,
                  std::uint8_t cmd, std::uint16_t spare, std::uint16_t error)
{
    if (sourceLength < HeaderSize || sourceLength > MaxPacketLength)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Cmd:0x%02x Invalid packet size, Can't compress now.", cmd);
        return false;
    }
    // The destination must have room for the uncompressed packet, even if the result would be much
    // smaller. Together with the check above this guarantees dstSize >= 12, so the subtraction
    // below cannot wrap around.
    if (dstSize < sourceLength)
    {
        ZIR_LOG(DefaultLog, LOG_SER, "Cmd:0x%02x Insufficient buffer size, Can't compress now.", cmd);
        return false;
    }

    const std::size_t capacity = dstSize - HeaderSize;
    const char* result = nullptr;
    std::size_t compressed = 0;
    if (!PacketWrapCore::CompressToScratch(source + HeaderSize, sourceLength - HeaderSize,
                                           dst + HeaderSize, capacity, result, compressed))
    {
        ZIR_LOG(DefaultLog, LOG_SER, "Cmd:0x%02x Packet compress failed. Packet length is %d.", cmd,
                static_cast<int>(sourceLength));
        return false;
    }
    // The result must be below the capacity and must also fit the 14-bit length field, or the
    // length would spill into the flag bits.
    const std::size_t limit = PacketWrapCore::CompressedLimit(capacity);
    // Depending on the capacity, the compressor may already have written into dst behind the
    // header area, so after this failure dst's content is not to be relied on; dstSize is
    // unchanged.
    if (compressed >= limit)
    {
        ZIR_LOG(DefaultLog, LOG_SER,
                "Cmd:0x%02x Compressed size over than buffer size. buffer_size:%d, compressed_size:%d", cmd,
                static_cast<int>(limit), static_cast<int>(compressed));
        return false;
    }
    if (result != dst + HeaderSize)
    {
        std::memcpy(dst + HeaderSize, result, compressed);
    }
    // Compressed packets carry key 0, since their body is not enciphered.
    PacketWrapCore::WriteHeader(dst, cmd, static_cast<std::uint16_t>((compressed + HeaderSize) | PacketHeader::CompressedFlag),
                0, spare, error);
    dstSize = compressed + HeaderSize;
    return true;
}

bool WrapCryptBuffer(char* begin, char*& write, char* end, std::size_t totalLength, std::uint8_t cmd,
                     std::uint16_t spare, std::uint16_t error)
{
    // The pointer order is tested before the subtraction, so the difference is not negative when
    // it is cast to an unsigned size. A totalLength below 12 can pass here and is refused by
    // WrapCrypt.
    if (begin == nullptr || write < begin || end < write ||
        static_cast<std::size_t>(end - write) < totalLength)
    {
        ZIR_LOG(DefaultLog, LOG_SER, "Cmd:0x%02x Insufficient buffer size, Can't encrypt now. Packet length is %zu.",
                cmd, totalLength);
        return false;
    }
    if (!WrapCrypt(write, totalLength, cmd, spare, error))
    {
        return false;
    }
    write += totalLength;
    return true;
}

bool WrapCompressBuffer(char* begin, char*& write, char* end, const char* source,
                        std::size_t sourceLength, std::uint8_t cmd, std::uint16_t spare,
                        std::uint16_t error)
{
    if (begin == nullptr || write < begin || end < write)
    {
        ZIR_LOG(DefaultLog, LOG_SER, "Cmd:0x%02x Insufficient buffer size, Can't compress now.", cmd);
        return false;
    }
    // A local copy receives the wrapped length, so write moves only after success and by the
    // compressed size, not by sourceLength.
    std::size_t size = static_cast<std::size_t>(end - write);
    if (!WrapCompress(write, size, source, sourceLength, cmd, spare, error))
    {
        return false;
    }
    write += size;
    return true;
}
} // namespace PacketWrap
