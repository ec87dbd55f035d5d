#pragma once
// The four factories one listening port or outgoing connection works with: sockets, buffers,
// packet dispatches and overlapped records. Reference counted (1 when created): the engine, each
// listener and each session hold one; the last Release deletes the factories and the policy.
// Any thread. A server usually writes
//
//     CSessionPolicy* policy = CSessionPolicy::Create<CMyDispatch>();   // null on failure
//
// or builds one from factories it made itself:
//
//     new CSessionPolicy(new CTCPFactory, new CBufferFactory,
//                        new CPoolDispatchFactory<CMyDispatch>, new COverlappedFactory);

#include <atomic>
#include <memory>
#include <new>

#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/IOCP/Overlapped.h"
#include "BaseLibrary/Network/IOCP/SocketFactory.h"
#include "BaseLibrary/Network/Session/DispatchFactory.h"

class CTransportSecurity;

class CSessionPolicy
{
public:
    // Takes ownership of the factories; any may be null (the policy is then incomplete and
    // refused by listeners, connections and sessions).
    CSessionPolicy(CSocketFactory* socketFactory, CBufferFactory* bufferFactory,
                   CDispatchFactory* dispatchFactory, COverlappedFactory* overlappedFactory);
    // The same from holders; they keep the factories when the policy itself cannot be had
    // (a new (std::nothrow) that failed moves nothing out of them).
    CSessionPolicy(std::unique_ptr<CSocketFactory>&& socketFactory, std::unique_ptr<CBufferFactory>&& bufferFactory,
                   std::unique_ptr<CDispatchFactory>&& dispatchFactory,
                   std::unique_ptr<COverlappedFactory>&& overlappedFactory);
    CSessionPolicy(const CSessionPolicy&) = delete;
    CSessionPolicy& operator=(const CSessionPolicy&) = delete;

    // A complete policy with a TCP socket factory, its own buffer and overlapped factories and
    // a pooled dispatch factory for TDispatch; null (nothing left behind) when memory ran out.
    template <class TDispatch>
    [[nodiscard]] static CSessionPolicy* Create()
    {
        return Create(new (std::nothrow) CPoolDispatchFactory<TDispatch>);
    }
    // The same with a dispatch factory of the caller's (owned by the policy from now on).
    [[nodiscard]] static CSessionPolicy* Create(CDispatchFactory* dispatchFactory);

    // All four factories exist.
    bool IsValid() const;

    long AddRef();
    // The release that brings the count to 0 deletes the policy.
    long Release();
    long GetRefCount() const { return m_refCount.load(); }

    // Valid only on a complete policy.
    CSocketFactory& GetSocketFactory() { return *m_socketFactory; }
    CBufferFactory& GetBufferFactory() { return *m_bufferFactory; }
    CDispatchFactory& GetDispatchFactory() { return *m_dispatchFactory; }
    COverlappedFactory& GetOverlappedFactory() { return *m_overlappedFactory; }

    // TLS beside the plain wire on the connections this policy accepts (null: plain only, the
    // default). Set before a listener uses the policy; read by each accepted session.
    void SetTransportSecurity(std::shared_ptr<CTransportSecurity> security) { m_security = std::move(security); }
    const std::shared_ptr<CTransportSecurity>& GetTransportSecurity() const { return m_security; }

private:
    ~CSessionPolicy();

    // constant after construction
    const std::unique_ptr<CSocketFactory> m_socketFactory;
    const std::unique_ptr<CBufferFactory> m_bufferFactory;
    const std::unique_ptr<CDispatchFactory> m_dispatchFactory;
    const std::unique_ptr<COverlappedFactory> m_overlappedFactory;

    std::shared_ptr<CTransportSecurity> m_security;
    std::atomic<long> m_refCount{1};
};
