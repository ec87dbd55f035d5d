#pragma once
// A first-in-first-out queue of message blocks linked through the blocks themselves: the free
// pool of the session manager, a session's send queue and an event handler's received queue.
// The queue does not own its blocks; whoever pops one decides where it goes next. Console
// network thread only.

#include <cstddef>
#include <cstdint>

class CNetworkMsgBlock;

namespace ClientNet
{
class CMsgBlockQueue
{
public:
    CMsgBlockQueue() = default;
    CMsgBlockQueue(const CMsgBlockQueue&) = delete;
    CMsgBlockQueue& operator=(const CMsgBlockQueue&) = delete;

    // Appends at the tail, or puts the block back at the head when requeue is set (a block
    // that was only partly sent). A null block is ignored.
    void Push(CNetworkMsgBlock* block, bool requeue = false);
    // The head block, or null when the queue is empty.
    CNetworkMsgBlock* Pop();
    // The head block without taking it, or null.
    const CNetworkMsgBlock* Front() const { return m_head; }

    bool IsEmpty() const { return m_head == nullptr; }
    std::uint32_t GetCount() const { return m_count; }

private:
    CNetworkMsgBlock* m_head = nullptr;
    CNetworkMsgBlock* m_tail = nullptr;
    std::uint32_t m_count = 0;
};
} // namespace ClientNet
