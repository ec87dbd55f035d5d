#pragma once
// Engine-internal: the completion handler every asynchronous operation of the engine gets. It
// carries the operation's COverlapped record and the completion key (session or listener),
// hands the I/O library the record's own memory for the operation's state (so a warm engine
// allocates nothing per operation), and on completion calls Dispatch and gives the record back.

#include <cstddef>
#include <cstdint>
#include <new>

#include "BaseLibrary/Network/Asio/Asio.h"
#include "BaseLibrary/Network/IOCP/Overlapped.h"

template <class T>
class COverlappedAllocator
{
public:
    using value_type = T;

    explicit COverlappedAllocator(COverlapped* overlapped) noexcept : m_overlapped(overlapped) {}
    template <class U>
    COverlappedAllocator(const COverlappedAllocator<U>& other) noexcept : m_overlapped(other.m_overlapped)
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(m_overlapped->AllocateOperation(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { m_overlapped->DeallocateOperation(p); }

    template <class U>
    bool operator==(const COverlappedAllocator<U>& other) const noexcept
    {
        return m_overlapped == other.m_overlapped;
    }
    template <class U>
    bool operator!=(const COverlappedAllocator<U>& other) const noexcept
    {
        return m_overlapped != other.m_overlapped;
    }

private:
    template <class U>
    friend class COverlappedAllocator;
    COverlapped* m_overlapped;
};

class COverlappedHandler
{
public:
    using allocator_type = COverlappedAllocator<void>;

    COverlappedHandler(COverlapped* overlapped, std::uintptr_t key) noexcept : m_overlapped(overlapped), m_key(key) {}

    allocator_type get_allocator() const noexcept { return allocator_type(m_overlapped); }

    // Every operation of the engine continues the work of a completion or of a process pass.
    // Started on a worker, its immediate completion then stays in that worker's own queue
    // instead of taking the port's lock and waking another worker; started elsewhere (a process
    // thread, the main thread) it is queued and a worker is woken as usual.
    friend bool asio_handler_is_continuation(COverlappedHandler*) noexcept { return true; }

    // Receive and send completions.
    void operator()(const boost::system::error_code& error, std::size_t bytes) const
    {
        Complete(m_overlapped, m_key, error, bytes);
    }
    // Accept completions.
    void operator()(const boost::system::error_code& error) const { Complete(m_overlapped, m_key, error, 0); }

    // Compares the category by address: a call on the category object itself would be checked
    // by the undefined-behaviour sanitizer, whose check needs a free descriptor, and completions
    // also arrive while the process has run out of descriptors.
    static bool IsEndOfStream(const boost::system::error_code& error)
    {
        return error.value() == boost::asio::error::eof &&
               &error.category() == &boost::asio::error::get_misc_category();
    }

    static void Complete(COverlapped* overlapped, std::uintptr_t key, const boost::system::error_code& error,
                         std::size_t bytes)
    {
        // A peer that closed in order is the end of the stream, not an error: the I/O library's
        // own end-of-file code (2 in its own category) would read as a system error code.
        overlapped->SetError(IsEndOfStream(error) ? 0 : error.value());
        overlapped->Dispatch(!error, key, static_cast<std::uint32_t>(bytes));
        overlapped->GetFactory().Release(overlapped);
    }

private:
    COverlapped* m_overlapped;
    std::uintptr_t m_key;
};
