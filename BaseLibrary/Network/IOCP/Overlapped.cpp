/*
 * Turns finished socket operations into calls on their session or listener, and makes and recycles
 * the records that carry them. The factory builds a record in a pool chunk under its lock; the I/O
 * library then borrows the record's inline memory for its own state, and on completion Dispatch
 * casts the key back to the owner. Release must come last, since it destroys the record together
 * with any buffer still held.
 */
#include "BaseLibrary/Network/IOCP/Overlapped.h"

#include <algorithm>
#include <new>
#include <utility>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/IOCP/Socket.h"
#include "BaseLibrary/Network/Listener/Listener.h"
#include "BaseLibrary/Network/Session/Session.h"

namespace
{
std::atomic<std::uint64_t> g_heapFallbacks{0};
} // namespace

std::uint64_t COverlapped::GetHeapFallbackCount()
{
    return g_heapFallbacks.load();
}

// A request gets the inline block only if that is free and large enough: 512 bytes fit, 513 go to
// the heap. A second request while the block is taken also goes to the heap, and both cases raise
// the counter.
void* COverlapped::AllocateOperation(std::size_t size)
{
    if (!m_operationMemoryInUse && size <= OperationMemorySize)
    {
        m_operationMemoryInUse = true;
        return m_operationMemory;
    }
    ++g_heapFallbacks;
    return ::operator new(size);
}

// The address alone tells where the memory came from, so no size or flag has to be passed back.
void COverlapped::DeallocateOperation(void* memory)
{
    if (memory == m_operationMemory)
        m_operationMemoryInUse = false;
    else
        ::operator delete(memory);
}

void CSendOverlapped::Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes)
{
    reinterpret_cast<CSession*>(key)->SendCompleted(result, bytes, GetError(), this);
}

void CRecvOverlapped::Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes)
{
    // A failed receive counts as the end of the stream.
    reinterpret_cast<CSession*>(key)->Dispatch(result ? bytes : 0, GetError());
}

// The buffer is only lent to ProcessAccept: it stays with the record and goes when the record is
// released.
void CAcceptOverlapped::Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes)
{
    CBuffer* buffer = GetBuffer();
    if (result)
    {
        // The addresses of the new connection, local first, 32 bytes each, at the write position.
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint local = m_socket->Get().local_endpoint(ec);
        boost::asio::ip::tcp::endpoint remote;
        if (!ec)
            remote = m_socket->Get().remote_endpoint(ec);
        // An accept that succeeded is turned into a failure here if an address cannot be read, for
        // instance because the peer has already gone, or is not IPv4. GetError() may then still be
        // 0, so the listener must go by the result.
        if (ec || !local.address().is_v4() || !remote.address().is_v4())
            result = false;
        else
        {
            CINETAddr(htonl(local.address().to_v4().to_uint()), local.port()).ToSockAddr(buffer->wr_ptr());
            CINETAddr(htonl(remote.address().to_v4().to_uint()), remote.port())
                .ToSockAddr(buffer->wr_ptr() + AddressSlot);
        }
    }
    CSocket* socket = m_socket;
    m_socket = nullptr;
    reinterpret_cast<CListener*>(key)->ProcessAccept(result, socket, buffer, bytes, GetError());
}

COverlappedFactory::COverlappedFactory()
    : m_pool(std::max({sizeof(CSendOverlapped), sizeof(CRecvOverlapped), sizeof(CAcceptOverlapped)}), 32)
{
    static_assert(sizeof(COverlapped) % alignof(std::max_align_t) == 0,
                  "pool chunks must keep the operation memory aligned");
}

COverlappedFactory::~COverlappedFactory() = default;

template <class T, class... Args>
COverlapped* COverlappedFactory::Construct(Args&&... args)
{
    // When the pool gives no memory, no record takes over the buffer, so it still belongs to the
    // caller.
    std::lock_guard<std::mutex> guard(m_lock);
    void* memory = m_pool.malloc();
    if (memory == nullptr)
        return nullptr;
    ++m_inUse;
    return new (memory) T(std::forward<Args>(args)...);
}

COverlapped* COverlappedFactory::CreateSend(CSession* session, CBuffer* buffer)
{
    if (session == nullptr || buffer == nullptr)
        return nullptr;
    return Construct<CSendOverlapped>(*this, buffer);
}

COverlapped* COverlappedFactory::CreateRecv(CSession* session, CBuffer* buffer)
{
    if (session == nullptr || buffer == nullptr)
        return nullptr;
    return Construct<CRecvOverlapped>(*this);
}

COverlapped* COverlappedFactory::CreateAccept(CListener* listener, CSocket* socket, CBuffer* buffer)
{
    if (listener == nullptr || buffer == nullptr)
        return nullptr;
    return Construct<CAcceptOverlapped>(*this, *listener, socket, buffer);
}

void COverlappedFactory::Release(COverlapped* overlapped)
{
    if (overlapped == nullptr)
        return;
    // The destructor hands a held buffer back while m_lock is taken; that path must not call into
    // this factory again, as the mutex is not recursive.
    std::lock_guard<std::mutex> guard(m_lock);
    overlapped->~COverlapped();
    m_pool.free(overlapped);
    --m_inUse;
}

std::size_t COverlappedFactory::InUse() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inUse;
}
