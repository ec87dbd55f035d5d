/*
 * Bundles four factories under one reference count. Each way of building a policy ends in the
 * constructor that takes unique_ptr holders, so the factories have an owner throughout. Create
 * gives back either a full set or null, while the public constructors accept gaps that IsValid
 * reports.
 */
#include "BaseLibrary/Network/Session/SessionPolicy.h"

CSessionPolicy::CSessionPolicy(CSocketFactory* socketFactory, CBufferFactory* bufferFactory,
                               CDispatchFactory* dispatchFactory, COverlappedFactory* overlappedFactory)
    : CSessionPolicy(std::unique_ptr<CSocketFactory>(socketFactory), std::unique_ptr<CBufferFactory>(bufferFactory),
                     std::unique_ptr<CDispatchFactory>(dispatchFactory),
                     std::unique_ptr<COverlappedFactory>(overlappedFactory))
{
}

CSessionPolicy::CSessionPolicy(std::unique_ptr<CSocketFactory>&& socketFactory,
                               std::unique_ptr<CBufferFactory>&& bufferFactory,
                               std::unique_ptr<CDispatchFactory>&& dispatchFactory,
                               std::unique_ptr<COverlappedFactory>&& overlappedFactory)
    : m_socketFactory(std::move(socketFactory)), m_bufferFactory(std::move(bufferFactory)),
      m_dispatchFactory(std::move(dispatchFactory)), m_overlappedFactory(std::move(overlappedFactory))
{
}

CSessionPolicy::~CSessionPolicy() = default;

CSessionPolicy* CSessionPolicy::Create(CDispatchFactory* dispatchFactory)
{
    // Owned from the first line, so a failure further down deletes the caller's factory too; after
    // a null result the caller must not delete it again.
    std::unique_ptr<CDispatchFactory> dispatches(dispatchFactory);
    std::unique_ptr<CSocketFactory> sockets(new (std::nothrow) CTCPFactory);
    std::unique_ptr<CBufferFactory> buffers(new (std::nothrow) CBufferFactory);
    std::unique_ptr<COverlappedFactory> overlapped(new (std::nothrow) COverlappedFactory);
    if (!dispatches || !sockets || !buffers || !overlapped)
        return nullptr;
    // When this allocation fails the constructor does not run, nothing is moved, and the four
    // locals delete their factories on return.
    return new (std::nothrow)
        CSessionPolicy(std::move(sockets), std::move(buffers), std::move(dispatches), std::move(overlapped));
}

bool CSessionPolicy::IsValid() const
{
    return m_socketFactory != nullptr && m_bufferFactory != nullptr && m_dispatchFactory != nullptr &&
           m_overlappedFactory != nullptr;
}

long CSessionPolicy::AddRef()
{
    return ++m_refCount;
}

long CSessionPolicy::Release()
{
    // Kept in a local because m_refCount no longer exists after the delete, and a separate read
    // could see another thread's change.
    const long count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}
