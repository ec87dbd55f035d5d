#pragma once
// A doubly linked list of buffers (through their own links) with a byte limit: a session's send
// queue or a dispatch's packet queue. Not locked: the owner serialises access. Queued buffers
// belong to the queue; Clear() and the destructor release them.

#include <cstddef>
#include <cstdint>

class CBuffer;

class CBufferQueue
{
public:
    static constexpr std::uint32_t NoLimit = 0xFFFFFFFFu;

    CBufferQueue() = default;
    ~CBufferQueue();
    CBufferQueue(const CBufferQueue&) = delete;
    CBufferQueue& operator=(const CBufferQueue&) = delete;

    // Appends (or, with atHead, prepends) the buffer. Refused for null and when the queued
    // bytes plus the buffer's unread bytes would reach the limit; a refused buffer stays with
    // the caller.
    [[nodiscard]] bool Push(CBuffer* buffer, bool atHead = false);
    // Unlinks and returns the first buffer, or null when empty.
    [[nodiscard]] CBuffer* Pop();
    // Moves all of other's buffers, in order, in front of (atHead) or behind ours.
    void Splice(CBufferQueue& other, bool atHead = false);
    // Releases every buffer to its factory.
    void Clear();

    std::size_t GetCount() const { return m_count; }
    std::size_t GetBytes() const { return m_bytes; }
    bool IsEmpty() const { return m_head == nullptr; }
    void SetLimit(std::uint32_t limit) { m_limit = limit; }
    std::uint32_t GetLimit() const { return m_limit; }
    CBuffer* Front() const { return m_head; }
    CBuffer* Back() const { return m_tail; }

private:
    CBuffer* m_head = nullptr;
    CBuffer* m_tail = nullptr;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    std::uint32_t m_limit = NoLimit;
};
