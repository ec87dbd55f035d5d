#pragma once
// Decides whether a listener keeps a newly accepted connection, from its local and remote
// address. Reference counted (1 when created); each listener holds one. Called on worker
// threads, possibly several at once.

#include <atomic>

#include "BaseLibrary/Network/Session/INETAddr.h"

class CValidateConnection
{
public:
    CValidateConnection() = default;
    CValidateConnection(const CValidateConnection&) = delete;
    CValidateConnection& operator=(const CValidateConnection&) = delete;

    // True keeps the connection; false closes it without a message.
    virtual bool operator()(const CINETAddr& localAddr, const CINETAddr& remoteAddr) = 0;
    // A connection that was kept could not be made into a session after all (no session or
    // buffer could be had): a validator that counts what it keeps uncounts it here.
    virtual void Abandoned(const CINETAddr& /*localAddr*/, const CINETAddr& /*remoteAddr*/) {}

    long AddRef() { return ++m_refCount; }
    // The release that brings the count to 0 deletes the object.
    long Release()
    {
        const long count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }

protected:
    virtual ~CValidateConnection() = default;

private:
    std::atomic<long> m_refCount{1};
};
