#pragma once
// The console's receive step: cuts the packets out of the bytes a connection has received,
// undoes their wrapping and queues them, one new message block per packet. It is what the
// event handler's OnReceived does on every received chunk. Console network thread only.

#include <cstddef>

class CNetworkMsgBlock;

namespace ClientNet
{
// Where the receive step gets its blocks and puts the packets. Blocks are lent by the session
// manager's pool; the pointers stay owned by it.
class IReceivedBlockSink
{
public:
    virtual ~IReceivedBlockSink() = default;
    // A block with at least size bytes of free capacity (the session manager's AllocBlock,
    // carrying the connection's peer address); null when none can be made.
    virtual CNetworkMsgBlock* CreateBlock(std::size_t size) = 0;
    // Appends a block holding one unwrapped packet at the tail of the received queue.
    virtual void EnqueueBlock(CNetworkMsgBlock* block) = 0;
    // Returns a block that is not queued to the pool.
    virtual void ReleaseBlock(CNetworkMsgBlock* block) = 0;
    // Why the last CreateBlock gave no block, when that was the sink's own choice (a budget),
    // not a failure; null otherwise.
    virtual const char* RefusalReason() const { return nullptr; }
};

// UnwrapReceived's result when the sink refused a block (RefusalReason): the connection is to
// be closed.
constexpr int ReceiveRefused = -2;

// Unwraps the packets between received's read and write positions, queues each through sink
// and advances the read position past the packets queued. Returns 0 when it stopped to wait
// for more data; -1 after a stream error (bad start byte, declared length below 12, no block,
// failed decompression), ReceiveRefused when the sink refused a block; each with one line on
// standard error. The bytes of the bad packet stay in
// received as they came, so the same error repeats on the next receive.
int UnwrapReceived(CNetworkMsgBlock& received, IReceivedBlockSink& sink);
} // namespace ClientNet
