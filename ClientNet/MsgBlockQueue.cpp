/*
 * Links blocks into a list through their own m_next, so queueing allocates nothing and a block can
 * wait in only one queue at a time.
 */
#include "ClientNet/MsgBlockQueue.h"

#include "ClientNet/NetworkMsgBlock.h"

namespace ClientNet
{
void CMsgBlockQueue::Push(CNetworkMsgBlock* block, bool requeue)
{
    if (block == nullptr)
        return;
    if (requeue)
    {
        block->m_next = m_head;
        m_head = block;
        if (m_tail == nullptr)
            m_tail = block;
    }
    else
    {
        block->m_next = nullptr;
        if (m_tail != nullptr)
            m_tail->m_next = block;
        else
            m_head = block;
        m_tail = block;
    }
    ++m_count;
}

CNetworkMsgBlock* CMsgBlockQueue::Pop()
{
    CNetworkMsgBlock* block = m_head;
    if (block == nullptr)
        return nullptr;
    m_head = block->m_next;
    // Taking the last block must clear the tail too, or the next Push would link onto a block
    // already handed out.
    if (m_head == nullptr)
        m_tail = nullptr;
    block->m_next = nullptr;
    --m_count;
    return block;
}
} // namespace ClientNet
