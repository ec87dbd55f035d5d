/*
 * Keeps a listening socket supplied with accepts. Initialize opens the socket and posts the target
 * number; each completion arrives in ProcessAccept, which builds a session or releases the
 * connection and then posts a replacement. When descriptors or memory run out, replacements are
 * only counted, and a timer posts them later. One lock guards the socket and the counters, while
 * the session is built outside it. Shutdown closes the socket and polls until no accept or timer
 * wait still refers to the listener, which must hold before it is destroyed.
 */
#include "BaseLibrary/Network/Listener/Listener.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "BaseLibrary/Network/IOCP/CompletionHandler.h"
#include "BaseLibrary/Network/IOCP/OverlappedHandler.h"
#include "BaseLibrary/Network/IOCP/Socket.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Listener/ValidateConnection.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"

namespace
{
// Accept failures that mean the process or system is out of descriptors or memory: posting the
// replacement at once would fail again at once, over and over.
bool IsExhaustion(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
} // namespace

CListener::CListener(CCompletionHandler& handler, CSessionPolicy& policy, CSessionMgr& sessionMgr,
                     CValidateConnection* validator)
    : m_handler(handler), m_policy(&policy), m_sessionMgr(sessionMgr), m_validator(validator)
{
}

CListener::~CListener()
{
    if (!Shutdown(CloseWaitMs))
        ZIR_LOG(SessionLog, LOG_ERR, "this:0x%p/ Destroyed with %u accepts outstanding", static_cast<void*>(this),
                GetPendingCount());
    m_listenSocket.reset();
    m_closedSockets.clear();
}

bool CListener::Initialize(const CINETAddr& localAddress, unsigned pendingAccepts)
{
    if (!m_policy->IsValid())
    {
        ZIR_LOG(SessionLog, LOG_ERR, "CListener initialized failed : Invalid SessionPolicy");
        return false;
    }
    unsigned target = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // From here m_listening is false until the new socket has passed its checks, so after a
        // failed call PendingAccept posts nothing.
        InternalCloseListen();
        if (m_listenSocket)
            m_closedSockets.push_back(std::move(m_listenSocket));

        int error = 0;
        m_listenSocket = m_policy->GetSocketFactory().Listen(m_handler, localAddress, CSocketFactory::MaxBacklog(), error);
        if (!m_listenSocket)
        {
            ZIR_LOG(SessionLog, LOG_ERR, "CListener initialized failed : Create listen socket failed : %d", error);
            return false;
        }
        // Checked before m_listening is set, so no accept is ever posted on a socket whose
        // completions would run outside this handler.
        if (!m_handler.Owns(static_cast<boost::asio::io_context&>(m_listenSocket->Get().get_executor().context())))
        {
            ZIR_LOG(SessionLog, LOG_ERR, "CListener initialized failed : Attach to Handler failed : %d", EINVAL);
            return false;
        }
        m_listening = true;
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint bound = m_listenSocket->Get().local_endpoint(ec);
        // The bound endpoint supplies the real port when port 0 was asked for. Boost returns the
        // address in host order and CINETAddr stores network order, hence htonl; the port stays in
        // host order.
        m_localAddr = ec ? localAddress : CINETAddr(htonl(bound.address().to_v4().to_uint()), bound.port());
        // The target starts at 10 and only rises: asking for 4 leaves 10, 25 makes it 25, and a
        // later call with 15 still posts 25.
        if (pendingAccepts > m_target)
            m_target = pendingAccepts;
        target = m_target;
    }
    for (unsigned i = 0; i < target; ++i)
        (void)PendingAccept();
    return true;
}

bool CListener::PendingAccept()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return InternalPendingAccept();
}

bool CListener::InternalPendingAccept()
{
    // Refusing after a close is what lets m_pending run down to 0 while Shutdown waits.
    if (!m_listening)
        return false;
    CSocket* socket = m_policy->GetSocketFactory().CreateSocket(m_handler);
    CBufferPtr buffer(m_policy->GetBufferFactory().Create(CAcceptOverlapped::BufferSize));
    COverlapped* overlapped =
        socket != nullptr && buffer != nullptr ? m_policy->GetOverlappedFactory().CreateAccept(this, socket, buffer.get())
                                               : nullptr;
    if (overlapped == nullptr)
    {
        // The socket is a raw pointer and has to be given back by hand, whereas the buffer still
        // belongs to its CBufferPtr.
        m_policy->GetSocketFactory().ReleaseSocket(socket);
        return false;
    }
    (void)buffer.release();   // the accept record holds it now
    // A worker may pick up the completion before ++m_pending has run, but its --m_pending needs
    // m_lock, which is held here, so the count cannot drop below 0.
    m_listenSocket->Get().async_accept(socket->Get(),
                                       COverlappedHandler(overlapped, reinterpret_cast<std::uintptr_t>(this)));
    ++m_pending;
    ++m_posted;
    return true;
}

void CListener::ProcessAccept(bool result, CSocket* acceptedSocket, CBuffer* buffer, std::uint32_t, int error)
{
    CINETAddr local;
    CINETAddr remote;
    if (result)
    {
        // The buffer holds the local address first and the remote one at AddressSlot. The
        // validator is asked last, so it sees only connections whose two addresses could be read.
        if (buffer == nullptr || acceptedSocket == nullptr || !local.FromSockAddr(buffer->wr_ptr()) ||
            !remote.FromSockAddr(buffer->wr_ptr() + CAcceptOverlapped::AddressSlot))
            result = false;
        else if (m_validator != nullptr && !(*m_validator)(local, remote))
            result = false;
    }
    if (result)
    {
        // With result still true, a validator that exists has kept this connection, so it must
        // hear through Abandoned if no session comes of it.
        const bool validated = m_validator != nullptr;
        CSession* session = m_sessionMgr.CreateSession(m_policy.get());
        // A CSession can be constructed without its receive buffer or its dispatch, so both are
        // tested before the session gets the socket.
        if (session != nullptr && session->HasRecvBuffer() && session->GetDispatch() != nullptr &&
            m_handler.AttachToHandler(*acceptedSocket, reinterpret_cast<std::uintptr_t>(session)))
        {
            session->SetSocket(acceptedSocket, remote, local);
            // The session releases the socket in its destructor from now on; null leaves nothing
            // for the ReleaseSocket call below.
            acceptedSocket = nullptr;
            session->GetDispatch()->Accepted();
            ZIR_LOG(SessionLog, LOG_DET, "SP:0x%p/DP:0x%p/IP:%15s/ Accept Session Complete.",
                    static_cast<void*>(session), static_cast<void*>(session->GetDispatch()),
                    session->GetRemoteAddrText());
            (void)session->StartRecv(m_handler);
            // Added even if StartRecv failed: a session whose socket could not be watched has
            // closed itself, and its Process passes report the end and eliminate it.
            m_sessionMgr.Add(session);
        }
        else
        {
            m_sessionMgr.Delete(session);
            if (validated)
                m_validator->Abandoned(local, remote);
        }
    }
    // Not taken by a session: the connection is closed without a message.
    m_policy->GetSocketFactory().ReleaseSocket(acceptedSocket);

    // The count goes down and the replacement goes out in one step, so that a destroying
    // thread that sees no accept outstanding never races with this completion.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    --m_pending;
    ++m_completed;
    // result alone cannot decide, because a validator's refusal also makes it false, and that
    // calls for a replacement at once.
    if (!result && IsExhaustion(error))
        DeferAccept();
    else
        (void)InternalPendingAccept();
}

void CListener::DeferAccept()
{
    if (!m_listening)
        return;
    // One timer serves all the failures of a wait: if five accepts fail within it, the first arms
    // the timer, m_deferred reaches 5, and RetryDeferred posts five.
    ++m_deferred;
    if (m_retryArmed)
        return;
    m_retryArmed = true;
    boost::asio::steady_timer& timer = m_listenSocket->RetryTimer();
    timer.expires_after(std::chrono::milliseconds(ExhaustedRetryMs));
    timer.async_wait([this](const boost::system::error_code& ec) {
        RetryDeferred(ec == boost::asio::error::operation_aborted);
    });
}

void CListener::RetryDeferred(bool cancelled)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Cleared even for a cancelled wait, since Shutdown does not return true while it is set.
    m_retryArmed = false;
    const std::uint32_t deferred = m_deferred;
    m_deferred = 0;
    if (cancelled)
        return;
    // A timer that ran out just before the close arrives here uncancelled; each post is then
    // refused because m_listening is false.
    for (std::uint32_t i = 0; i < deferred; ++i)
        (void)InternalPendingAccept();
}

void CListener::InternalCloseListen()
{
    if (!m_listening)
        return;
    boost::system::error_code ec;
    m_listenSocket->RetryTimer().cancel(ec);
    // The outstanding accepts now end with an error but still pass through ProcessAccept, which
    // releases their sockets and lowers m_pending.
    m_listenSocket->Get().close(ec);
    if (ec)
        ZIR_LOG(SessionLog, LOG_ERR, "closesocket failed : %d", ec.value());
    // Set under the same lock as the close, so those completions post no replacements.
    m_listening = false;
}

bool CListener::Shutdown(std::uint32_t waitMs)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        InternalCloseListen();
    }
    const auto start = std::chrono::steady_clock::now();
    // The lock is taken afresh for each look, because completions need it to lower m_pending. The
    // count is tested before the time, so a waitMs of 0 still gets one look.
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // The timer's handler captures this listener, so an armed retry blocks deletion just
            // as an accept does.
            if (m_pending == 0 && !m_retryArmed)
                return true;
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(waitMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CINETAddr CListener::GetLocalAddr() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_localAddr;
}

std::uint32_t CListener::GetPendingCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_pending;
}

// Posted minus completed equals pending under the lock, across repeated Initialize calls too.
// Separate getter calls lock separately, so their results may belong to different moments.
std::uint32_t CListener::GetPostedCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_posted;
}

std::uint32_t CListener::GetCompletedCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_completed;
}

unsigned CListener::GetTarget() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_target;
}
