#include "BaseLibrary/Network/Session/SessionPolicy.h"

CSessionPolicy::CSessionPolicy(CSocketFactory* socketFactory, CBufferFactory* bufferFactory,
                               CDispatchFactory* dispatchFactory, COverlappedFactory* overlappedFactory)
    : m_socketFactory(socketFactory), m_bufferFactory(bufferFactory), m_dispatchFactory(dispatchFactory),
      m_overlappedFactory(overlappedFactory)
{
}

CSessionPolicy::~CSessionPolicy()
{
    delete m_socketFactory;
    delete m_bufferFactory;
    delete m_dispatchFactory;
    delete m_overlappedFactory;
}

CSessionPolicy* CSessionPolicy::Create(CDispatchFactory* dispatchFactory)
{
    CSocketFactory* socketFactory = new (std::nothrow) CTCPFactory;
    CBufferFactory* bufferFactory = new (std::nothrow) CBufferFactory;
    COverlappedFactory* overlappedFactory = new (std::nothrow) COverlappedFactory;
    CSessionPolicy* policy =
        new (std::nothrow) CSessionPolicy(socketFactory, bufferFactory, dispatchFactory, overlappedFactory);
    if (policy == nullptr)
    {
        delete socketFactory;
        delete bufferFactory;
        delete dispatchFactory;
        delete overlappedFactory;
        return nullptr;
    }
    if (!policy->IsValid())
    {
        policy->Release();
        return nullptr;
    }
    return policy;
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
    const long count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}
