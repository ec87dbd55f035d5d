#pragma once
// The record of one asynchronous socket operation (send, receive, accept). A worker delivers
// its completion through Dispatch(), then gives it back to the COverlappedFactory that made it,
// which also releases the buffer it holds. Each object carries the memory its one operation
// needs inside the I/O library, so a warm engine allocates nothing per operation.
// Factory methods may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <boost/pool/pool.hpp>

#include "BaseLibrary/Network/Buffer/BufferPtr.h"

class CBuffer;
class CSession;
class CListener;
class CSocket;
class COverlappedFactory;

class COverlapped
{
public:
    enum class Kind : std::uint8_t { Send, Recv, Accept };

    // Room for the I/O library's state of one operation; larger states fall back to the heap.
    static constexpr std::size_t OperationMemorySize = 512;

    COverlapped(const COverlapped&) = delete;
    COverlapped& operator=(const COverlapped&) = delete;

    // Delivers the completion to the owner. `key` is the session (send, receive) or the
    // listener (accept) the operation was started for. Worker threads.
    virtual void Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes) = 0;

    Kind GetKind() const { return m_kind; }
    COverlappedFactory& GetFactory() { return m_factory; }
    CBuffer* GetBuffer() { return m_buffer.get(); }
    // Takes the held buffer out (the object then releases nothing), e.g. to send its rest again.
    CBuffer* DetachBuffer() { return m_buffer.release(); }
    // The system error code of the completion (0 on success), set before Dispatch.
    int GetError() const { return m_error; }
    void SetError(int error) { m_error = error; }

    // Memory for the operation's state inside the I/O library (at most one at a time).
    void* AllocateOperation(std::size_t size);
    void DeallocateOperation(void* memory);
    // How many operation states did not fit and came from the heap, process-wide.
    static std::uint64_t GetHeapFallbackCount();

protected:
    friend class COverlappedFactory;
    COverlapped(Kind kind, COverlappedFactory& factory, CBuffer* buffer)
        : m_kind(kind), m_factory(factory), m_buffer(buffer)
    {
    }
    // Releases the held buffer to its own factory.
    virtual ~COverlapped() = default;

private:
    alignas(std::max_align_t) unsigned char m_operationMemory[OperationMemorySize];
    bool m_operationMemoryInUse = false;
    const Kind m_kind;
    COverlappedFactory& m_factory;
    CBufferPtr m_buffer;
    int m_error = 0;
};

// Holds the buffer being sent; the completion goes to CSession::SendCompleted, which sends
// the rest of a partly written buffer before the next queued one.
class CSendOverlapped final : public COverlapped
{
public:
    CSendOverlapped(COverlappedFactory& factory, CBuffer* buffer) : COverlapped(Kind::Send, factory, buffer) {}
    void Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes) override;
};

// Holds nothing (the session owns its receive buffer); the completion goes to
// CSession::Dispatch, which also posts the next receive.
class CRecvOverlapped final : public COverlapped
{
public:
    explicit CRecvOverlapped(COverlappedFactory& factory) : COverlapped(Kind::Recv, factory, nullptr) {}
    void Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes) override;
};

// Holds the 64-byte address buffer, the socket being accepted and the listener; on success the
// completion writes the local and remote address into the buffer (32 bytes each) and calls
// CListener::ProcessAccept.
class CAcceptOverlapped final : public COverlapped
{
public:
    static constexpr std::size_t AddressSlot = 32;
    static constexpr std::size_t BufferSize = 2 * AddressSlot;

    CAcceptOverlapped(COverlappedFactory& factory, CListener& listener, CSocket* socket, CBuffer* buffer)
        : COverlapped(Kind::Accept, factory, buffer), m_listener(listener), m_socket(socket)
    {
    }
    void Dispatch(bool result, std::uintptr_t key, std::uint32_t bytes) override;

    CListener& GetListener() { return m_listener; }
    CSocket* GetSocket() { return m_socket; }

private:
    CListener& m_listener;
    CSocket* m_socket;   // handed to the listener by Dispatch
};

class COverlappedFactory
{
public:
    COverlappedFactory();
    // Every object made must have been released.
    virtual ~COverlappedFactory();
    COverlappedFactory(const COverlappedFactory&) = delete;
    COverlappedFactory& operator=(const COverlappedFactory&) = delete;

    // Null when an argument is missing or the pool cannot grow. Any thread.
    [[nodiscard]] virtual COverlapped* CreateSend(CSession* session, CBuffer* buffer);
    [[nodiscard]] virtual COverlapped* CreateRecv(CSession* session, CBuffer* buffer);
    [[nodiscard]] virtual COverlapped* CreateAccept(CListener* listener, CSocket* socket, CBuffer* buffer);
    // Destroys the object (releasing a held buffer) and returns it to the pool; null ignored.
    virtual void Release(COverlapped* overlapped);

    // Objects now out of this factory. Any thread.
    std::size_t InUse() const;

private:
    // Takes one element of the pool under the lock and builds a T in it; null when the pool
    // cannot grow.
    template <class T, class... Args>
    COverlapped* Construct(Args&&... args);

    mutable std::mutex m_lock;   // guards the fields below
    boost::pool<> m_pool;
    std::size_t m_inUse = 0;
};
