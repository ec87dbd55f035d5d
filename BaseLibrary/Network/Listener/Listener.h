#pragma once
// One listening TCP socket that keeps a fixed number of accepts outstanding. Each completed
// accept becomes a session of the listener's policy, handed to the session manager; a
// replacement accept is posted at once. Created and deleted by CIOCPNet; the completion port
// and the session manager must outlive it. ProcessAccept runs on worker threads (several at
// once); the rest on the thread that owns the engine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Pattern/RefPtr.h"

class CBuffer;
class CCompletionHandler;
class CListenSocket;
class CSessionMgr;
class CSessionPolicy;
class CSocket;
class CValidateConnection;

class CListener
{
public:
    static constexpr unsigned DefaultPendingAccepts = 10;
    static constexpr std::uint32_t CloseWaitMs = 5000;
    // While the process is out of descriptors, replacement accepts wait this long.
    static constexpr std::uint32_t ExhaustedRetryMs = 100;

    // Takes a reference on the policy and, if given, on the validator.
    CListener(CCompletionHandler& handler, CSessionPolicy& policy, CSessionMgr& sessionMgr,
              CValidateConnection* validator);
    // Shutdown(CloseWaitMs), then releases the policy and the validator. The engine deletes a
    // listener only once no accept of it is outstanding (see Shutdown).
    virtual ~CListener();
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    // Opens the listening socket on `localAddress` (address 0: all; port 0: an ephemeral port)
    // and posts max(10, pendingAccepts) accepts. A second call closes the first socket.
    [[nodiscard]] bool Initialize(const CINETAddr& localAddress, unsigned pendingAccepts);

    // Accept completion; takes over `acceptedSocket`. `error` is the system error code of a
    // failed accept. Worker threads.
    void ProcessAccept(bool result, CSocket* acceptedSocket, CBuffer* buffer, std::uint32_t bytes, int error = 0);
    // Posts one accept; false when the socket is closed or the accept cannot be made.
    bool PendingAccept();

    // Closes the socket and waits up to `waitMs` for the outstanding accepts to complete.
    // True when none is outstanding any more (the listener may then be deleted).
    bool Shutdown(std::uint32_t waitMs);

    // The address the socket is bound to (the ephemeral port when opened on port 0).
    CINETAddr GetLocalAddr() const;
    std::uint32_t GetPendingCount() const;   // accepts outstanding now
    std::uint32_t GetPostedCount() const;    // accepts posted in total
    std::uint32_t GetCompletedCount() const; // accepts completed in total
    unsigned GetTarget() const;

private:
    void InternalCloseListen();                  // m_lock held
    bool InternalPendingAccept();                // m_lock held
    void DeferAccept();                          // m_lock held
    void RetryDeferred(bool cancelled);

    mutable std::recursive_mutex m_lock;   // guards every field below

    // constant after construction
    CCompletionHandler& m_handler;
    const CRefPtr<CSessionPolicy> m_policy;
    CSessionMgr& m_sessionMgr;
    const CRefPtr<CValidateConnection> m_validator;   // may be empty

    std::unique_ptr<CListenSocket> m_listenSocket;
    // Sockets of earlier Initialize calls: closed, kept until the listener goes so that their
    // cancelled accepts never meet a destroyed socket object.
    std::vector<std::unique_ptr<CListenSocket>> m_closedSockets;
    bool m_listening = false;
    CINETAddr m_localAddr;
    unsigned m_target = DefaultPendingAccepts;
    std::uint32_t m_pending = 0;
    std::uint32_t m_posted = 0;
    std::uint32_t m_completed = 0;
    std::uint32_t m_deferred = 0;     // replacement accepts waiting for the retry timer
    bool m_retryArmed = false;        // the retry timer's wait is outstanding
};
