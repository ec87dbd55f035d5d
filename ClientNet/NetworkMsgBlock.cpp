/*
 * Keeps a byte buffer with a read and a write position and builds finished packets in the free
 * space behind the write position. Reserve sets the capacity and has to succeed before bytes are
 * written. Both wrap methods work at the write position and move it only on success, so after a
 * failed wrap the block's content and Used() are as before.
 */
#include "ClientNet/NetworkMsgBlock.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrapCore.h"

using PacketLimits::HeaderSize;

CNetworkMsgBlock::CNetworkMsgBlock(std::size_t size)
{
    (void)Reserve(size);
}

CNetworkMsgBlock::~CNetworkMsgBlock() = default;

bool CNetworkMsgBlock::Reserve(std::size_t size)
{
    if (m_buffer == nullptr || m_bufferSize < size)
    {
        // With nothrow a failed allocation leaves a null buffer and both sizes 0, which the result
        // and IsValid() report. The old content is not carried over.
        m_buffer.reset(new (std::nothrow) char[size == 0 ? 1 : size]);
        m_bufferSize = m_buffer ? size : 0;
    }
    m_capacity = m_buffer ? size : 0;
    m_read = 0;
    m_write = 0;
    return m_buffer != nullptr;
}

void CNetworkMsgBlock::AdvanceRead(std::size_t n)
{
    // Comparing n with the length, not adding first, keeps a huge n from overflowing: with read
    // 100 and write 300, n = 500 stops at 300.
    m_read = n < Length() ? m_read + n : m_write;
}

void CNetworkMsgBlock::AdvanceWrite(std::size_t n)
{
    m_write = n < Remaining() ? m_write + n : m_capacity;
}

void CNetworkMsgBlock::Reset()
{
    m_read = 0;
    m_write = 0;
}

void CNetworkMsgBlock::Compact()
{
    if (m_read != 0)
    {
        // The two ranges overlap when the content is longer than the gap before it, hence memmove.
        // Positions 100 and 300 become 0 and 200.
        std::memmove(m_buffer.get(), m_buffer.get() + m_read, Length());
        m_write -= m_read;
        m_read = 0;
    }
}

bool CNetworkMsgBlock::WrapCrypt(std::size_t totalLength, std::uint8_t cmd, std::uint16_t spare,
                                 std::uint16_t error)
{
    std::uint32_t key = 0;
    // The tests run left to right, so Encipher touches the buffer only once it exists and the
    // length is known to fit.
    if (!IsValid() || totalLength < HeaderSize || totalLength > PacketLimits::MaxPacketLength ||
        Remaining() < totalLength || !PacketWrapCore::Encipher(WritePtr(), totalLength, cmd, spare, error, key))
    {
        std::fprintf(stderr, "CNetworkMsgBlock::WrapCrypt - Packet wrapping error. CMD:0x%02x, usUsed:%d, capacity:%d\n",
                     cmd, static_cast<int>(totalLength), static_cast<int>(Remaining()));
        return false;
    }
    m_write += totalLength;
    return true;
}

bool CNetworkMsgBlock::WrapCompress(const char* source, std::size_t sourceLength, std::uint8_t cmd,
                                    std::uint16_t spare, std::uint16_t error)
{
    const std::size_t free = Remaining();
    if (sourceLength < HeaderSize || sourceLength > PacketLimits::MaxPacketLength)
    {
        std::fprintf(stderr,
                     "CNetworkMsgBlock::WrapCompress - Packet wrapping error. CMD:0x%02x, usSourceLength:%d, "
                     "dwDstBufferSize:%d\n",
                     cmd, static_cast<int>(sourceLength), static_cast<int>(free));
        return false;
    }
    // A source of 100 bytes needs 100 + 1 + 19 = 120 free bytes, so 119 are refused.
    if (!IsValid() || free < HeaderSize || free < PacketLimits::CompressBound(sourceLength))
    {
        std::fprintf(stderr,
                     "CNetworkMsgBlock::WrapCompress - Too small buffer size. CMD:0x%02x, usSourceLength:%d, "
                     "dwDstBufferSize:%d\n",
                     cmd, static_cast<int>(sourceLength), static_cast<int>(free));
        return false;
    }

    char* packet = WritePtr();
    const std::size_t capacity = free - HeaderSize;
    const char* result = nullptr;
    std::size_t compressed = 0;
    if (!PacketWrapCore::CompressToScratch(source + HeaderSize, sourceLength - HeaderSize, packet + HeaderSize,
                                           capacity, result, compressed))
    {
        std::fprintf(stderr,
                     "CNetworkMsgBlock::WrapCompress - Packet Compress failed. CMD:0x%02x, usSourceLength:%d, "
                     "dwDstBufferSize:%d\n",
                     cmd, static_cast<int>(sourceLength), static_cast<int>(free));
        return false;
    }
    // For a block sized for a 16383-byte source the limit is 16372. At most 16371 compressed bytes
    // then pass, and with the 12 header bytes the packet stays within 16383.
    const std::size_t limit = PacketWrapCore::CompressedLimit(capacity);
    if (compressed >= limit)
    {
        std::fprintf(stderr,
                     "CNetworkMsgBlock::WrapCompress - Compressed size is over than buffer size.CMD:0x%02x, "
                     "dwDstBufferSize:%d, dwCompressedSize:%d\n",
                     cmd, static_cast<int>(limit), static_cast<int>(compressed));
        return false;
    }
    // The result may lie outside the packet; only then does it have to be copied in behind the
    // header.
    if (result != packet + HeaderSize)
    {
        std::memcpy(packet + HeaderSize, result, compressed);
    }
    // Written last because the length it carries, header included, is known only after
    // compression.
    PacketWrapCore::WriteHeader(packet, cmd,
                                static_cast<std::uint16_t>((compressed + HeaderSize) | PacketHeader::CompressedFlag), 0,
                                spare, error);
    m_write += compressed + HeaderSize;
    return true;
}
