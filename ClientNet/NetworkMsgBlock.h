#pragma once
// A message block of the console's client network: an owned byte buffer with a read and a
// write position; the bytes between them are the block's content. Packets are built and
// wrapped at the write position. The session manager's pool owns blocks and lends them out;
// a block is used by one thread at a time (the console's network thread). Diagnostics go to
// standard error, as everywhere in the client network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ClientNet
{
class CMsgBlockQueue;
}

class CNetworkMsgBlock
{
public:
    CNetworkMsgBlock() = default;
    // A block with size bytes reserved (IsValid() tells whether that succeeded).
    explicit CNetworkMsgBlock(std::size_t size);
    ~CNetworkMsgBlock();
    CNetworkMsgBlock(const CNetworkMsgBlock&) = delete;
    CNetworkMsgBlock& operator=(const CNetworkMsgBlock&) = delete;

    // Makes the capacity size bytes, replacing the buffer only when it is smaller, and resets
    // both positions to the start. False when there is no buffer afterwards.
    [[nodiscard]] bool Reserve(std::size_t size);
    bool IsValid() const { return m_buffer != nullptr; }

    char* Base() { return m_buffer.get(); }
    std::size_t Capacity() const { return m_capacity; }
    char* ReadPtr() { return m_buffer.get() + m_read; }
    char* WritePtr() { return m_buffer.get() + m_write; }
    std::size_t Length() const { return m_write - m_read; }       // content bytes
    std::size_t Used() const { return m_write; }                  // bytes before the write position
    std::size_t Remaining() const { return m_capacity - m_write; } // free bytes after it

    // Both clamp to what is there: the read position never passes the write position, the
    // write position never passes the capacity.
    void AdvanceRead(std::size_t n);
    void AdvanceWrite(std::size_t n);
    // Both positions back to the start.
    void Reset();
    // Moves the content to the start of the buffer.
    void Compact();

    // Enciphers the packet of totalLength bytes at the write position (body already written at
    // write position + 12) and advances the write position past it. Fails, printing the wrap
    // error line, unless totalLength is 12..16383 and fits the remaining capacity.
    [[nodiscard]] bool WrapCrypt(std::size_t totalLength, std::uint8_t cmd, std::uint16_t spare,
                                 std::uint16_t error);
    // Compresses the body of source (a packet of sourceLength bytes, 12..16383, body at offset
    // 12) into the remaining capacity behind an enciphered header and advances the write
    // position by the wrapped length. The remaining capacity must be at least
    // sourceLength + sourceLength / 64 + 19; nothing is written beyond the capacity.
    [[nodiscard]] bool WrapCompress(const char* source, std::size_t sourceLength, std::uint8_t cmd,
                                    std::uint16_t spare, std::uint16_t error);

    // The peer address of the connection the block belongs to (copied in by the session
    // manager when it lends the block out).
    void SetAddress(const sockaddr_in& address, socklen_t length)
    {
        m_address = address;
        m_addressLength = length;
    }
    const sockaddr_in& GetAddress() const { return m_address; }
    socklen_t GetAddressLength() const { return m_addressLength; }

    // When a received packet was taken in (set as it is queued for delivery), so that the
    // console can tell how old the oldest packet still waiting is.
    void SetTakenIn(std::chrono::steady_clock::time_point at) { m_takenIn = at; }
    std::chrono::steady_clock::time_point GetTakenIn() const { return m_takenIn; }

private:
    friend class ClientNet::CMsgBlockQueue;

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_bufferSize = 0;   // bytes allocated
    std::size_t m_capacity = 0;     // bytes in use as the block's capacity (<= m_bufferSize)
    std::size_t m_read = 0;
    std::size_t m_write = 0;
    sockaddr_in m_address{};
    socklen_t m_addressLength = 0;
    std::chrono::steady_clock::time_point m_takenIn{};
    CNetworkMsgBlock* m_next = nullptr; // link while the block waits in a CMsgBlockQueue
};
