#pragma once
// CBufferPtr: one owner's hold on a buffer; the buffer goes back to its factory (CBuffer::Release)
// when the holder goes, on every path. Hand it on with release() once a queue or a session has
// taken it (CSession::SendPending(CBufferPtr&) does that itself).

#include <memory>

class CBuffer;

struct CBufferRelease
{
    void operator()(CBuffer* buffer) const;
};

using CBufferPtr = std::unique_ptr<CBuffer, CBufferRelease>;
